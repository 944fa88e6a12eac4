/*
 * Turns the frames of one received message into a filled message object or an error text. The
 * checks run in order, frames, topic, type name, and the first that fails ends the call, so a
 * factory is run only for a message that passed them all. The payload is read in place through a
 * buffer and a stream that later calls use again, so one decoder serves one thread at a time.
 */
#include "message_decoder.hpp"

#include "failure_report.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace qn::zmq::detail {

MessageDecoder::MessageDecoder(std::string typeName, std::shared_ptr<MessageFactory> factory,
                               bool topicFrame, std::string topic)
    : typeName_(std::move(typeName)), factory_(std::move(factory)), topicFrame_(topicFrame),
      topic_(std::move(topic)) {}

MessageDecoder::Result MessageDecoder::decode(const FrameView* frames, std::size_t count) {
    Result result;
    result.decoded = decodeMessage(frames, count, topicFrame_);
    if (!result.decoded.error.empty()) {
        result.error = result.decoded.error;
        return result;
    }
    // A subscription matches a prefix; another topic that starts alike is not ours.
    if (topicFrame_ && !topic_.empty() && result.decoded.topic != topic_) {
        result.otherTopic = true;
        return result;
    }
    // Set before the type is checked: a message refused further down still has a header the caller
    // can use to name its sender and follow its sequence.
    result.headerRead = true;
    const std::string_view name = result.decoded.header.typeName;
    std::shared_ptr<MessageFactory> factory;
    if (!factory_) {
        factory = factoryFor(name, result.error);
    } else if (name != typeName_) {
        result.error = "type \"" + printable(name) + "\", expected \"" + typeName_ + "\"";
    } else {
        factory = factory_;
    }
    if (!factory) {
        return result;
    }
    try {
        std::shared_ptr<MessageBase> message = factory->create();
        if (!message) {
            result.error = "the factory of \"" + std::string(name) + "\" made no message";
            return result;
        }
        span_.reset(result.decoded.payload.data, result.decoded.payload.size);
        // The stream outlives each message, so the end or error state left by the last payload
        // must not carry over into this read.
        resetStream(in_);
        message->deserialize(in_);
        // A layout changed on one side only reads wrong without a sign but this one.
        if (const std::size_t left = span_.left(); left != 0) {
            result.error = std::to_string(left) + (left == 1 ? " byte" : " bytes") +
                           " left over after the fields of " + std::string(name);
            return result;
        }
        result.message = std::move(message);
    } catch (const std::exception& e) {
        result.error =
            "deserialize of " + std::string(name) + " threw: " + printable(e.what(), 200);
    }
    return result;
}

std::shared_ptr<MessageFactory> MessageDecoder::factoryFor(std::string_view name,
                                                           std::string& error) {
    const auto it = factories_.find(name);
    if (it != factories_.end()) {
        return it->second;
    }
    // The map compares with std::less<>, so a hit needs no string; one is built only on a miss. An
    // unknown name is not stored, so a type registered later is still found.
    const std::string key(name);
    try {
        std::shared_ptr<MessageFactory> factory = MessageRegistry::defaultRegistry()->factory(key);
        factories_.emplace(key, factory);
        return factory;
    } catch (const std::out_of_range&) {
        error = "type \"" + printable(name) + "\" is not registered";
        return nullptr;
    }
}

} // namespace qn::zmq::detail
