// Drives a receiver's own decoding road with received frames: the frame checks, the message
// registry, the receiver's payload stream and the type's deserialize. Any input must give a
// message or a reason, and nothing it asks to allocate may exceed what its bytes can justify:
// run with a low -malloc_limit_mb and -rss_limit_mb (fuzz/targets.txt), so a size field that
// claims more than the payload holds crashes the run instead of reserving it.
#include "zmq/message_decoder.hpp"

#include <qn/messageregistry.hpp>
#include <qn/serialization.hpp>
#include <qn/typed.hpp>

#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Reading : qn::Message<Reading> {
    static constexpr const char* typeName = "fuzz::Reading";
    template <class Fields>
    void fields(Fields& f) {
        f(stamp, name, values, pixels);
    }
    std::int64_t stamp = 0;
    std::string name;
    std::vector<double> values;
    qn::PoolBuffer pixels;
};

// Every registered type, as a receiver of qn::MessageBase takes them, with and without topics.
struct Decoders {
    Decoders() { qn::MessageRegistry::defaultRegistry()->registerMessage<Reading>(); }
    qn::zmq::detail::MessageDecoder topics{"qn::MessageBase", nullptr, true, ""};
    qn::zmq::detail::MessageDecoder plain{"qn::MessageBase", nullptr, false, ""};
};

} // namespace

// The first byte picks the decoder; the rest are frames, each led by a one-byte length (255:
// the rest of the input), as in the frame decoder's target. Its seeds hold a header frame of
// "fuzz::Reading" and a payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Decoders decoders;
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> frames;
    for (std::size_t at = 1; at < size && frames.size() < 4;) {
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
    qn::zmq::detail::MessageDecoder& decoder = (data[0] & 1) ? decoders.topics : decoders.plain;
    const qn::zmq::detail::MessageDecoder::Result result =
        decoder.decode(views.data(), views.size());
    if (!result.message && result.error.empty() && !result.otherTopic) {
        qn::fuzz::fail("no message and no reason");
    }
    if (result.message && !result.error.empty()) {
        qn::fuzz::fail("a message and a reason: " + result.error);
    }
    return 0;
}
