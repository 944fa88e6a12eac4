#include <qn/serialization.hpp>

#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>

namespace qn {

namespace {

// The most bytes one buffer field may claim when the stream cannot tell how much it holds: a
// size read from a stream that lies must not make the reader allocate without bound.
constexpr std::uint64_t kMaxUnknownBufferBytes = std::uint64_t(1) << 30;
// Sizes up to this are read in one step without asking the stream what it holds: strings and
// vectors grow in steps of this much anyway, so a lie costs no more memory than the data.
constexpr std::uint64_t kUncheckedBytes = 64 * 1024;

// What is left to read, when the stream can tell (it can seek, as string and memory streams can).
std::optional<std::uint64_t> bytesLeft(std::istream& in) {
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr) {
        return std::nullopt;
    }
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) {
        return std::nullopt;
    }
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    buffer->pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(-1) || end < here) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end - here);
}

} // namespace

void FieldWriter::writeBytes(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    const auto count = static_cast<std::streamsize>(size);
    // A field is often a number of 4 or 8 bytes, for which the sentry of a stream write (tie,
    // state, flags, then the same again as it ends) costs more than the copy. Where that sentry
    // would do nothing but check, the bytes go straight to the buffer, with the stream's own
    // handling of a failure: a short write or a throwing buffer sets badbit.
    std::streambuf* buffer = out_.rdbuf();
    if (buffer != nullptr && out_.good() && out_.tie() == nullptr &&
        out_.exceptions() == std::ios_base::goodbit && !(out_.flags() & std::ios_base::unitbuf)) {
        std::streamsize put = 0;
        try {
            put = buffer->sputn(static_cast<const char*>(data), count);
        } catch (...) {
            put = -1;
        }
        if (put != count) {
            out_.setstate(std::ios_base::badbit);
        }
    } else {
        out_.write(static_cast<const char*>(data), count);
    }
    if (!out_) {
        throw std::runtime_error(std::string("cannot write ") + typeName_ + ": the stream failed");
    }
}

std::size_t FieldReader::readSize(std::size_t bytesPerElement) {
    const auto size = readNumber<std::uint64_t>();
    const std::uint64_t most = std::numeric_limits<std::size_t>::max() / bytesPerElement;
    if (size > most) {
        fail("a size of " + std::to_string(size) + " is more than the data holds");
    }
    if (size * bytesPerElement > kUncheckedBytes) {
        const std::optional<std::uint64_t> left = bytesLeft(in_);
        if (left && size * bytesPerElement > *left) {
            fail("a size of " + std::to_string(size) + " is more than the data holds");
        }
    }
    return static_cast<std::size_t>(size);
}

void FieldReader::readBytes(void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in_.gcount()) != size) {
        fail("the data ends early");
    }
}

void FieldReader::readBuffer(PoolBuffer& buffer) {
    const std::size_t size = readSize(1);
    if (size > kMaxUnknownBufferBytes && !bytesLeft(in_)) {
        fail("a size of " + std::to_string(size) + " is more than a field may hold");
    }
    PoolBuffer read;
    if (size > 0) {
        read = globalMemoryPool().acquire(size);
        readBytes(read.data(), size);
    }
    buffer = std::move(read);
}

void FieldReader::fail(const std::string& what) const {
    throw std::runtime_error(std::string("cannot read ") + typeName_ + ": " + what);
}

void FieldReader::failBool(unsigned value) const {
    fail("a truth value must be 0 or 1, not " + std::to_string(value));
}

} // namespace qn
