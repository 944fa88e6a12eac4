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

class Connection;
class NodeBase;

namespace detail {
struct PortTrace;
struct TraceAccess;
class RateWatch;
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

    /// Expects the messages that connections deliver here at `rate` a second: while the node
    /// holding this input runs, its health (`NodeBase::health()`) is degraded when they stop or
    /// come slower than `rate` less `tolerance` (a fraction: 0.2 accepts 80 % of the rate), with
    /// a reason naming the input (`input "frames": no messages for 2.0 s, expected 30/s`,
    /// `input "frames": messages at 12.5/s, expected 30/s`), and ok again once they come as
    /// expected. The rate is measured over windows of at least a second and three periods,
    /// whenever the health is read; the first window after the node starts tells nothing.
    /// Calling it again replaces the expectation. Any thread; each delivery then costs two
    /// relaxed atomic operations and a coarse clock reading, and nothing without an expectation.
    ///
    /// Throws `std::invalid_argument` for a rate that is not a finite number above 0 ("expected
    /// rate must be a finite number above 0, not 0") or a tolerance outside 0 to 1, 1 excluded
    /// ("rate tolerance must be at least 0 and below 1, not 1"); the expectation is unchanged.
    void expectRate(double rate, double tolerance);

private:
    friend struct detail::TraceAccess;
    friend class Connection;
    friend class NodeBase;
    // What tracing measured here; made when the input is first traced, owned by this input.
    mutable std::atomic<detail::PortTrace*> trace_{nullptr};
    // The rate expected by expectRate; made at its first call, owned by this input.
    std::atomic<detail::RateWatch*> rate_{nullptr};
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
