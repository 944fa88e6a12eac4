// The interface of a node's input port.
#pragma once

#include <qn/export.hpp>
#include <qn/object.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace qn {

class MessageBase;

namespace detail {
struct PortTrace;
struct TraceAccess;
} // namespace detail

/// An input: takes in the messages that connected outputs send.
///
/// Concrete inputs decide what `receive` does (handle the message at once or queue it).
class QN_API InputBase : public Object {
public:
    InputBase();
    virtual ~InputBase();

    /// Takes in one message. Called on the sending thread while the sending output is locked:
    /// it must not subscribe to, unsubscribe from or send on that output.
    virtual void receive(const std::shared_ptr<MessageBase>& message) = 0;
    /// The qualified name of the message type this input requires ("qn::MessageBase" for any).
    virtual std::string messageType() const = 0;

    /// Free text describing the input.
    virtual std::string description() const = 0;
    /// Replaces the description.
    virtual void setDescription(const std::string& description) = 0;
    /// A name for display to people.
    virtual std::string displayName() const = 0;
    /// Replaces the display name.
    virtual void setDisplayName(const std::string& displayName) = 0;

private:
    friend struct detail::TraceAccess;
    // What tracing measured here; made when the input is first traced, owned by this input.
    mutable std::atomic<detail::PortTrace*> trace_{nullptr};
};

/// What an input that queues messages for a thread of its node tells about its queue, so that
/// describing the tree can show it. `qn::QueuedInput` implements it; an input class of one's own
/// derives from it beside `qn::InputBase` to be shown the same way. Each operation may be called
/// from any thread.
class QN_API QueuedPort {
public:
    virtual ~QueuedPort();

    /// The most messages the queue holds.
    virtual std::size_t capacity() const = 0;
    /// The number of messages queued now.
    virtual std::size_t size() const = 0;
    /// How many messages were dropped because the queue was full.
    virtual unsigned long droppedCount() const = 0;
    /// Whether every message handed to the input has been handled: none is queued, and the
    /// thread that empties it waits for the next one (so the last one it took is done), or the
    /// queue is closed. `received` is set to the number of messages handed to the input so far,
    /// read at the same instant, so that two readings at rest with the same count saw nothing
    /// arrive between them. By default: at rest when nothing is queued, `received` 0.
    virtual bool atRest(unsigned long& received) const;
};

} // namespace qn
