// The messages of the example pipeline: camera frames in pool buffers and their analysis.
#pragma once

#include <qn/memorypool.hpp>
#include <qn/typed.hpp>
#include <qn/types.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pipeline {

using Vec3 = qn::types::Mat<double, 3, 1>;
using Mat3 = qn::types::Mat<double, 3, 3>;

/// One 8-bit grey image with the orientation of the camera that took it.
///
/// The pixels live in a block of the global memory pool owned by the frame, so the block goes
/// back to the pool only when the last receiver lets go of the message. A frame is not changed
/// after it has been sent; receivers share it read-only from any thread. Its fields make it
/// serializable; reading refuses pixels that do not fill the frame.
struct Frame : qn::Message<Frame> {
    static constexpr const char* typeName = "pipeline::Frame";

    Frame() = default;
    /// Takes over `pixels`, which holds at least `width` * `height` bytes.
    Frame(qn::PoolBuffer pixels, int frameWidth, int frameHeight, unsigned long frameIndex,
          std::int64_t stamp, const Vec3& turn)
        : width(frameWidth), height(frameHeight), index(frameIndex), timestamp(stamp),
          orientation(turn), pixels_(std::move(pixels)) {}

    const unsigned char* pixels() const {
        return reinterpret_cast<const unsigned char*>(pixels_.data());
    }
    std::size_t pixelCount() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }

    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("width", "height", "index", "timestamp", "orientation", "pixels"), width,
          height, index, timestamp, orientation, pixels_);
        f.check(width > 0 && height > 0 && pixels_.size() == pixelCount(),
                "the pixels do not fill the frame");
    }

    int width = 0;
    int height = 0;
    unsigned long index = 0;
    std::int64_t timestamp = 0; ///< microseconds since the epoch, from qn::timestamp_us()
    Vec3 orientation{};         ///< rotation vector: axis times angle in radians

private:
    qn::PoolBuffer pixels_;
};

/// What the analyzer found in one frame.
struct Analysis : qn::Message<Analysis> {
    static constexpr const char* typeName = "pipeline::Analysis";

    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("index", "timestamp", "width", "height", "rotation", "angleDegrees",
                         "statisticName", "statistic"),
          index, timestamp, width, height, rotation, angleDegrees, statisticName, statistic);
    }

    unsigned long index = 0;
    std::int64_t timestamp = 0;
    int width = 0;
    int height = 0;
    Mat3 rotation{};           ///< the frame's orientation as a rotation matrix
    double angleDegrees = 0;   ///< the rotation angle recovered from the matrix
    std::string statisticName; ///< which statistic `statistic` is
    double statistic = 0;      ///< of the frame's pixels
};

} // namespace pipeline
