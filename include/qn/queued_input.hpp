// The queued input: messages of one type queued for a thread of the node, with its settings
// (capacity, overflow policy, timeouts) and the properties that expose them.
#pragma once
#define QN_QUEUED_INPUT_HPP_

#include <qn/detail/bounded_queue.hpp>
#include <qn/export.hpp>
#include <qn/message.hpp>
#include <qn/property.hpp>
#include <qn/queuepolicy.hpp>
#include <qn/trace.hpp>
#include <qn/typed_ports.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qn {

/// An input that queues messages of type `M` for a thread of its node.
///
/// `receive` (on the sending threads) checks the message as `qn::Input` does, then appends it;
/// when the queue already holds `capacity()` messages the policy decides (`qn::QueuePolicy`: by
/// default the oldest is dropped), and every drop is counted and reported to the drop handler.
/// `pop` takes the oldest message, waiting up to a timeout. Every operation may be called from
/// any thread, except the description and display name, which are plain data like `qn::Output`'s.
/// The capacity and the policy are usually set while the node is built, or through their
/// properties (`makeCapacityProperty`, `makePolicyProperty`) before it starts.
///
/// `QueuePolicy::Block` makes `receive` wait for room while the sender holds its output's lock:
/// every other subscriber of that output waits as well, up to the block timeout.
///
/// To stop a worker thread that waits in `pop`, call `close()`: waiting pops wake, and from then
/// on `pop` returns what is still queued, then empty pointers at once, until `open()`.
template <class M>
class QN_API QueuedInput : public detail::TypedInputBase<M>, public QueuedPort {
public:
    /// An open, empty queue holding at most `capacity` messages.
    /// Throws `std::invalid_argument` ("queued input capacity must be at least 1") for 0.
    explicit QueuedInput(std::size_t capacity, std::string description = {},
                         std::string displayName = {})
        : detail::TypedInputBase<M>(std::move(description), std::move(displayName)),
          queue_(checkedCapacity(capacity)) {}

    /// Checks the message and queues it, dropping the oldest one if the queue is full; wakes one
    /// waiting `pop`. Throws as `qn::Input::receive` does, queueing nothing then. A closed queue
    /// still takes messages.
    void receive(const std::shared_ptr<MessageBase>& message) override {
        Queued item{detail::checkedMessage<M>(*this, message), {}};
        if (TraceHooks::on()) {
            item.hop = TraceHooks::queuedHop();
        }
        queue_.push(std::move(item));
    }

    /// Takes the oldest queued message, waiting up to `timeout` for one while the queue is open.
    /// Returns an empty pointer when the time runs out, or at once when the queue is closed and
    /// empty. A zero or negative timeout does not wait; a century or more waits without limit.
    /// While tracing is on, the calling thread handles the message it returns until its next
    /// `pop` (what it sends meanwhile continues the message's trace, see `qn/trace.hpp`).
    template <class Rep, class Period>
    std::shared_ptr<const M> pop(const std::chrono::duration<Rep, Period>& timeout) {
        TraceHooks::handled(); // the thread's handling of its last message ends here
        std::optional<Queued> item = queue_.pop(timeout);
        if (!item) {
            return nullptr;
        }
        if (TraceHooks::on() && item->message) {
            TraceHooks::dequeued(*this, *item->message, item->hop);
        }
        return std::move(item->message);
    }

    /// Wakes every waiting `pop` and makes later ones return without waiting. Every pop
    /// waiting when it is called returns, even when `open()` follows at once.
    void close() { queue_.close(); }
    /// Lets `pop` wait again (a queue is open when made).
    void open() { queue_.open(); }
    /// Whether `close()` was called after the last `open()`.
    bool isClosed() const { return queue_.isClosed(); }

    /// Discards every queued message (not counted as dropped).
    void clear() { queue_.clear(); }

    /// The number of queued messages.
    std::size_t size() const override { return queue_.size(); }
    /// The most messages the queue holds.
    std::size_t capacity() const override { return queue_.capacity(); }
    /// How many messages the policy dropped, since construction.
    unsigned long droppedCount() const override { return queue_.droppedCount(); }
    /// Every counter, read at one instant.
    QueueCounters counters() const { return queue_.counters(); }
    /// Nothing queued and a `pop` asleep waiting for the next message (the thread emptying the
    /// queue is done with the last one), or the queue closed; see `qn::QueuedPort::atRest`.
    bool atRest(unsigned long& received) const override { return queue_.atRest(received); }

    /// Replaces the capacity; messages beyond a smaller one are dropped, oldest first. Throws
    /// `std::invalid_argument` ("queued input capacity must be at least 1") for 0.
    void setCapacity(std::size_t capacity) { queue_.setCapacity(checkedCapacity(capacity)); }
    /// What a message that does not fit makes the queue do.
    QueuePolicy policy() const { return queue_.overflow(); }
    /// Replaces the policy. Throws `std::invalid_argument` ("queue policy N is not one of
    /// qn::QueuePolicy") for a value outside the enumeration.
    void setPolicy(QueuePolicy policy) {
        if (policy != QueuePolicy::DropOldest && policy != QueuePolicy::DropNewest &&
            policy != QueuePolicy::Block && policy != QueuePolicy::KeepLatest) {
            throw std::invalid_argument("queue policy " + std::to_string(static_cast<int>(policy)) +
                                        " is not one of qn::QueuePolicy");
        }
        queue_.setOverflow(policy);
    }
    /// How long a sender waits for room under `QueuePolicy::Block` (100 ms unless set).
    std::chrono::steady_clock::duration blockTimeout() const { return queue_.blockTimeout(); }
    /// Replaces the block timeout; zero or negative drops at once, as `DropNewest` does.
    template <class Rep, class Period>
    void setBlockTimeout(const std::chrono::duration<Rep, Period>& timeout) {
        queue_.setBlockTimeout(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }
    /// How long `pop` spins before it blocks (zero unless set: it never spins).
    std::chrono::steady_clock::duration spinBeforeWait() const { return queue_.spin(); }
    /// Lets `pop` spin up to `spin` before it blocks: it watches the queue without sleeping, so
    /// a message arriving meanwhile is taken without waking a sleeping thread (which costs tens
    /// of microseconds), at the price of a processor kept busy for up to `spin` per wait. For a
    /// worker whose messages come closer together than that. Zero or negative: no spin.
    template <class Rep, class Period>
    void setSpinBeforeWait(const std::chrono::duration<Rep, Period>& spin) {
        using Duration = std::chrono::steady_clock::duration;
        // A spin beyond what the clock's duration holds is a spin without end, not an overflow.
        const bool endless =
            std::chrono::duration<double>(spin) >= std::chrono::duration<double>(Duration::max());
        queue_.setSpin(endless ? Duration::max() : std::chrono::duration_cast<Duration>(spin));
    }

    /// Calls `handler` after every drop, with the number dropped so far, on the thread whose
    /// message made the drop (a sender, under its output's lock: keep it short, and send
    /// nothing on that output). Empty removes it.
    void setDropHandler(std::function<void(unsigned long dropped)> handler) {
        queue_.setDropHandler(std::move(handler));
    }

    /// A property of type `std::size_t` reading and setting the capacity (a text of 0 is refused
    /// as `setCapacity` refuses 0), for the node that holds this input to add.
    std::unique_ptr<PropertyBase> makeCapacityProperty(std::string description = {}) {
        return makeProperty<std::size_t>([this] { return capacity(); },
                                         [this](const std::size_t& c) { setCapacity(c); },
                                         std::move(description));
    }
    /// An enumeration property reading and setting the policy, by the names "drop-oldest",
    /// "drop-newest", "block" and "keep-latest".
    std::unique_ptr<PropertyBase> makePolicyProperty(std::string description = {}) {
        return std::make_unique<ValueProperty>(
            std::make_unique<EnumValue>(
                [this] { return static_cast<int>(policy()); },
                [this](const int& p) { setPolicy(static_cast<QueuePolicy>(p)); },
                std::map<int, std::string>{
                    {static_cast<int>(QueuePolicy::DropOldest), "drop-oldest"},
                    {static_cast<int>(QueuePolicy::DropNewest), "drop-newest"},
                    {static_cast<int>(QueuePolicy::Block), "block"},
                    {static_cast<int>(QueuePolicy::KeepLatest), "keep-latest"}}),
            std::move(description));
    }

private:
    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("queued input capacity must be at least 1");
        }
        return capacity;
    }

    // A message with what tracing keeps of its hop (nothing while tracing is off).
    struct Queued {
        std::shared_ptr<const M> message;
        detail::TraceHop hop;
    };
    detail::BoundedQueue<Queued> queue_;
};

} // namespace qn
