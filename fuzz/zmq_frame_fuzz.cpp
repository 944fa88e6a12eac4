// Feeds the bridge's decoder with received messages made of arbitrary frames: it must name a
// reason or give views inside the frames, and a header it accepts must encode back to its bytes.
#include <qn/zmq/framing.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool inside(const void* view, std::size_t size, const qn::zmq::FrameView& frame) {
    const auto* begin = static_cast<const unsigned char*>(frame.data);
    const auto* at = static_cast<const unsigned char*>(view);
    return size == 0 || (at >= begin && at + size <= begin + frame.size);
}

} // namespace

// The first byte says whether a topic frame is expected; the rest are frames, each led by a
// one-byte length (255: the rest of the input).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool topicFrame = (data[0] & 1) != 0;
    std::vector<std::string> frames;
    for (std::size_t at = 1; at < size && frames.size() < 8;) {
        std::size_t length = data[at++];
        if (length == 255 || at + length > size) {
            length = size - at;
        }
        frames.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    std::vector<qn::zmq::FrameView> views;
    for (const std::string& frame : frames) {
        views.push_back({frame.data(), frame.size()});
    }
    const qn::zmq::Decoded decoded = qn::zmq::decodeMessage(views.data(), views.size(), topicFrame);
    if (!decoded.error.empty()) {
        if (decoded.error.size() > 200) {
            qn::fuzz::fail("a reason of " + std::to_string(decoded.error.size()) + " bytes");
        }
        return 0;
    }
    const std::size_t header = topicFrame ? 1 : 0;
    if (views.size() != header + 2) {
        qn::fuzz::fail("accepted " + std::to_string(views.size()) + " frames");
    }
    if (!inside(decoded.header.typeName.data(), decoded.header.typeName.size(), views[header]) ||
        !inside(decoded.payload.data, decoded.payload.size, views[header + 1]) ||
        (topicFrame && !inside(decoded.topic.data(), decoded.topic.size(), views[0]))) {
        qn::fuzz::fail("a view points outside its frame");
    }
    if (qn::zmq::encodeHeader(decoded.header) != frames[header]) {
        qn::fuzz::fail("an accepted header does not encode back to its bytes");
    }
    return 0;
}
