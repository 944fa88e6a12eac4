// Internal: what a receiver makes of one received multipart message: the frames checked, the
// message built through the message registry and filled from the payload where it lies.
#pragma once

#include "stream_buffers.hpp"

#include <qn/message.hpp>
#include <qn/messageregistry.hpp>
#include <qn/zmq/framing.hpp>

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qn::zmq::detail {

class MessageDecoder {
public:
    /// Takes messages named `typeName`, made by `factory`; with a null factory, every type the
    /// default message registry knows. `topicFrame`: the frames of publish/subscribe; `topic`:
    /// the only topic taken (empty: every one).
    MessageDecoder(std::string typeName, std::shared_ptr<MessageFactory> factory, bool topicFrame,
                   std::string topic);
    MessageDecoder(const MessageDecoder&) = delete;
    MessageDecoder& operator=(const MessageDecoder&) = delete;

    /// What one received message gave.
    struct Result {
        /// The header, the topic and the payload, pointing into the frames; valid when
        /// `headerRead`.
        Decoded decoded;
        /// Whether the frames were well-formed and of the topic taken.
        bool headerRead = false;
        /// A message of another topic that a subscription's prefix let through: not ours.
        bool otherTopic = false;
        /// The message, filled by its `deserialize`; null when `error` says why not.
        std::shared_ptr<MessageBase> message;
        std::string error;
    };
    /// Decodes the `count` frames; never throws for any input.
    Result decode(const FrameView* frames, std::size_t count);

private:
    std::shared_ptr<MessageFactory> factoryFor(std::string_view name, std::string& error);

    const std::string typeName_;
    const std::shared_ptr<MessageFactory> factory_;
    const bool topicFrame_;
    const std::string topic_;
    std::map<std::string, std::shared_ptr<MessageFactory>, std::less<>> factories_;
    SpanBuffer span_;
    std::istream in_{&span_};
};

} // namespace qn::zmq::detail
