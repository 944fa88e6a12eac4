// The interface of a node's output port and the delivery of messages to its subscribers.
#pragma once

#include <qn/export.hpp>
#include <qn/object.hpp>
#include <qn/signal.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qn {

class InputBase;
class MessageBase;

namespace detail {
struct PortTrace;
struct TraceAccess;
} // namespace detail

/// An output: hands each message to its subscriber functions, in ascending subscriber id,
/// synchronously on the sending thread.
///
/// `subscribe`, `unsubscribe` and `send` may be called from any thread; they exclude each other,
/// and a delivery holds the output's mutex from the first subscriber to the last. A subscriber
/// function must therefore not call `subscribe`, `unsubscribe` or `send` on the output that is
/// delivering to it.
class QN_API OutputBase : public Object {
public:
    /// A subscriber function, called with each message delivered to it.
    using Subscriber = std::function<void(const std::shared_ptr<MessageBase>&)>;

    OutputBase();
    virtual ~OutputBase();

    /// The qualified name of the message type this output produces.
    virtual std::string messageType() const = 0;

    /// Stores a copy of `subscriber` under a new id and returns it. Ids are never reused.
    /// Emits the subscriber-added signal with the id once the subscriber is in place.
    unsigned long subscribe(const Subscriber& subscriber);
    /// As `subscribe(subscriber)`, recording `input` as the input the subscriber feeds (what a
    /// connection does), so that `connectedInputs()` reports it. `input` is not used otherwise.
    unsigned long subscribe(const Subscriber& subscriber, InputBase* input);
    /// Removes the subscriber with that id, if any; emits the subscriber-removed signal either way.
    void unsubscribe(unsigned long id);

    /// Calls every send observer, then every subscriber with `message`. An exception from a
    /// subscriber ends the delivery and reaches the caller; an empty subscriber function throws
    /// `std::bad_function_call`.
    void send(const std::shared_ptr<MessageBase>& message);
    /// Calls every send observer, then the one subscriber `id`; throws `std::out_of_range`
    /// ("map::at") for an unknown id, before any observer is called.
    void send(unsigned long id, const std::shared_ptr<MessageBase>& message);

    /// A function that sees every message sent on the output, for tools that watch a stream
    /// without taking part in it (a recorder, a tracer).
    using SendObserver = std::function<void(const std::shared_ptr<MessageBase>&)>;
    /// Stores a copy of `observer` under a new id (ids of their own, never reused) and returns it.
    ///
    /// Each `send` calls the observers first, in ascending id, on the sending thread, under the
    /// output's mutex, with the sender's own pointer (no copy is made on the way), whether or not
    /// the output has subscribers. An observer is not a subscriber: it is not counted by
    /// `subscriberCount()`, listed by `connectedInputs()` nor announced by the subscriber
    /// signals. It must be quick and must not throw (an exception would end the delivery as a
    /// subscriber's does), nor call `send`, `subscribe` or the observer operations of this
    /// output. An output without observers pays one test of an empty list per send.
    unsigned long addSendObserver(const SendObserver& observer);
    /// Removes the observer with that id, if any. Once it returns, the observer is not running
    /// and is never called again, so whatever it refers to may go.
    void removeSendObserver(unsigned long id);

    /// The number of subscribers; takes no lock, so it may be stale by the time it is read.
    std::size_t subscriberCount() const;
    /// One entry per current subscriber, in ascending id: the input recorded for it by
    /// `subscribe(subscriber, input)`, or null for a subscriber subscribed without one. Locks the
    /// output, so it waits for a running delivery and must not be called from a subscriber.
    std::vector<InputBase*> connectedInputs() const;

    /// Free text describing the output; empty unless the concrete class keeps one.
    virtual std::string description() const;
    /// A name for display to people; empty unless the concrete class keeps one.
    virtual std::string displayName() const;

    /// Connects `f` to the signal emitted with each new subscriber's id, on the thread that
    /// subscribes; releasing the connection does not wait for a call of `f` running on another
    /// thread (see `sigslot::scoped_connection`).
    sigslot::connection onSubscriberAdded(const std::function<void(unsigned long)>& f);
    /// Connects `f` to the signal emitted with the id of each `unsubscribe`.
    sigslot::connection onSubscriberRemoved(const std::function<void(unsigned long)>& f);

private:
    friend struct detail::TraceAccess;
    // Delivery while tracing is on: stamps, measurements, events (src/trace.cpp).
    void sendTraced(const unsigned long* only, const std::shared_ptr<MessageBase>& message);

    std::map<unsigned long, Subscriber> subscribers;
    unsigned long nextSubscriberId = 0;
    mutable std::mutex subscribersMutex;
    // The inputs recorded by connections, by subscriber id; under the same mutex.
    std::map<unsigned long, InputBase*> inputs_;
    // Kept beside the map under the mutex, so the count can be read without the lock (and from
    // inside a delivery) without racing on the map.
    std::atomic<std::size_t> count_{0};
    // The send observers in ascending id, under the same mutex.
    std::vector<std::pair<unsigned long, SendObserver>> observers_;
    unsigned long nextObserverId_ = 0;
    sigslot::signal<unsigned long> subscriberAdded;
    sigslot::signal<unsigned long> subscriberRemoved;
    // What tracing measured here; made at the first traced send, owned by this output.
    mutable std::atomic<detail::PortTrace*> trace_{nullptr};
};

} // namespace qn
