/*
 * Writes Frame and Analysis to a stream and reads them back: a line of fields parted by spaces,
 * followed for a frame by its raw pixel bytes. The fields carry no labels, so each deserialize
 * must take them in the order its serialize writes them. Reading fills a local object and moves it
 * into place after the last check, so a read that throws leaves the target as it was.
 */
#include "messages.hpp"

#include <qn/memorypool.hpp>
#include <qn/utility.hpp>

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace pipeline {

namespace {

// Numbers go through the library's text form, which reads back to the very same value.
void writeNumber(std::ostream& out, double value) { out << ' ' << qn::toString(value); }

// On a failed stream this returns 0.0 without converting the text; the caller's later require
// reports the failure.
double readNumber(std::istream& in) {
    std::string text;
    in >> text;
    return in ? qn::fromString<double>(text) : 0.0;
}

template <std::size_t N>
void writeElements(std::ostream& out, const std::array<double, N>& elements) {
    for (const double e : elements) {
        writeNumber(out, e);
    }
}

template <std::size_t N>
void readElements(std::istream& in, std::array<double, N>& elements) {
    for (double& e : elements) {
        e = readNumber(in);
    }
}

void require(const std::istream& in, const char* what) {
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + what);
    }
}

} // namespace

Frame::Frame(PoolBuffer pixels, int frameWidth, int frameHeight, unsigned long frameIndex,
             std::int64_t captureTime, const Vec3& cameraOrientation)
    : width(frameWidth), height(frameHeight), index(frameIndex), timestamp(captureTime),
      orientation(cameraOrientation), pixels_(std::move(pixels)) {}

void Frame::serialize(std::ostream& out) const {
    out << width << ' ' << height << ' ' << index << ' ' << timestamp;
    writeElements(out, orientation.elements);
    out << '\n';
    out.write(pixels_.data(), static_cast<std::streamsize>(pixelCount()));
}

void Frame::deserialize(std::istream& in) {
    Frame read;
    in >> read.width >> read.height >> read.index >> read.timestamp;
    readElements(in, read.orientation.elements);
    require(in, "frame header");
    // get() takes exactly one character, since the pixels start right after the newline and may
    // themselves be whitespace bytes such as 10 or 32. A 2 x 2 frame has 4 bytes from there.
    if (read.width < 1 || read.height < 1 || in.get() != '\n') {
        throw std::runtime_error("cannot read frame header");
    }
    read.pixels_ = qn::globalMemoryPool().acquire(read.pixelCount());
    // A short read sets the fail bit, which the next line turns into an exception.
    in.read(read.pixels_.data(), static_cast<std::streamsize>(read.pixelCount()));
    require(in, "frame pixels");
    *this = std::move(read);
}

void Analysis::serialize(std::ostream& out) const {
    out << index << ' ' << timestamp << ' ' << width << ' ' << height;
    writeElements(out, rotation.elements);
    writeNumber(out, angleDegrees);
    // Read back with >>, so the name must be a single non-empty word, such as mean.
    out << ' ' << statisticName;
    writeNumber(out, statistic);
    out << '\n';
}

void Analysis::deserialize(std::istream& in) {
    Analysis read;
    in >> read.index >> read.timestamp >> read.width >> read.height;
    readElements(in, read.rotation.elements);
    read.angleDegrees = readNumber(in);
    in >> read.statisticName;
    read.statistic = readNumber(in);
    require(in, "analysis");
    *this = std::move(read);
}

} // namespace pipeline
