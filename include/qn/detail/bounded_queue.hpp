// Internal: the bounded, closable queue behind qn::QueuedInput. Included by
// <qn/queued_input.hpp>; never include it directly.
//
// BoundedQueue<T> holds at most capacity() items, oldest first. Every operation is safe from any
// thread at any time; one mutex guards the items, the closed flag, the settings and the counters.
//
//   push(item)   appends. When the queue is full the policy decides: drop the oldest queued item
//                (DropOldest) or the pushed one (DropNewest), or wait for room up to the block
//                timeout and then drop the pushed one (Block; a closed queue drops at once; the
//                wait ends once pops have freed half the queue, or at the timeout if there is
//                room by then);
//                KeepLatest drops everything queued at every push. Only Block ever blocks. A
//                closed queue still takes items. Every drop is counted and reported to the drop
//                handler with the total so far, on the pushing thread, with the lock released.
//   pop(timeout) takes the oldest item. Blocks while the queue is open and empty, up to
//                `timeout` (a century or more, duration::max() included, waits without limit;
//                zero or negative does not wait). Returns nothing when the time runs out, or at
//                once when the queue is closed and empty. With a spin set (setSpin, none by
//                default) it first watches the queue without the lock and without sleeping, up to
//                the spin or the timeout, whichever is shorter, and blocks only after that.
//   close()      wakes every blocked pop and push, also when open() follows at once; later
//                pops return what is left, then nothing at once.
//   open()       lets pop block again (a queue is open when made).
//   clear()      discards every item (not counted as dropped); wakes blocked pushes.
//   setCapacity, setPolicy, setBlockTimeout, setDropHandler, setSpin: change the settings at any
//                time; a capacity below the queued count drops the oldest items beyond it.
//
// Items leave the queue (dropped, cleared) with the lock released, so a heavy destructor never
// runs under it. What happens to an item that does not fit is the overflow policy's business,
// in one place (`makeRoom`); how a pop waits is `waitForItem`'s.
#pragma once

#ifndef QN_QUEUED_INPUT_HPP_
#error "qn/detail/bounded_queue.hpp is internal: include <qn/queued_input.hpp> instead"
#endif

#include <qn/queuepolicy.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace qn {
namespace detail {

template <class T>
class BoundedQueue {
public:
    /// What `push` does when the queue is full (`qn::QueuePolicy`).
    using Overflow = QueuePolicy;
    /// Called with the total of dropped items after every drop.
    using DropHandler = std::function<void(unsigned long dropped)>;
    using Duration = std::chrono::steady_clock::duration;

    /// An open, empty queue of at most `capacity` items. Throws `std::invalid_argument` ("queue
    /// capacity must be at least 1") for 0.
    explicit BoundedQueue(std::size_t capacity, Overflow overflow = Overflow::DropOldest)
        : capacity_(checkedCapacity(capacity)), overflow_(overflow) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    /// Appends `item`, making room first as the overflow policy says; wakes one blocked `pop`.
    void push(T item) {
        Drops drops;
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++counters_.received;
            if (makeRoom(lock, item, drops.items)) {
                items_.push_back(std::move(item));
                counters_.peak = std::max(counters_.peak, items_.size());
                bumpWakeups();
                // Only a pop that sleeps needs the call; one that spins watches `wakeups_`.
                wake = waitingPops_ != 0;
            }
            count(drops);
        }
        if (wake) {
            ready_.notify_one();
        }
        if (!drops.items.empty()) {
            report(drops);
        }
    }

    /// The oldest item, waiting up to `timeout` for one while the queue is open; nothing when
    /// the time runs out or the queue is closed and empty.
    template <class Rep, class Period>
    std::optional<T> pop(const std::chrono::duration<Rep, Period>& timeout) {
        std::optional<T> item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            waitForItem(lock, timeout);
            if (items_.empty()) {
                return std::nullopt;
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            ++counters_.taken;
            // A blocked push is woken once half the queue is free, not at every pop: a saturated
            // hand-off then wakes its sender once per half queue instead of once per item.
            if (waitingPushes_ == 0 || items_.size() > capacity_ / 2) {
                return item;
            }
        }
        room_.notify_one();
        return item;
    }

    /// Wakes every blocked `pop` and makes later ones return without waiting; a blocked push
    /// drops its item at once. Whoever waits when it is called returns, even when `open()`
    /// follows at once.
    void close() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closed_ = true;
            ++closings_;
            bumpWakeups();
        }
        ready_.notify_all();
        room_.notify_all();
    }
    /// Lets `pop` wait again.
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = false;
    }
    /// Whether `close()` was called after the last `open()`.
    bool isClosed() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return closed_;
    }
    /// The number of pops blocked now (for tests and diagnostics).
    std::size_t waitingPops() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return waitingPops_;
    }

    /// Whether nothing is queued and, once a pop with a timeout has been made (a thread empties
    /// the queue by waiting on it), such a pop sleeps waiting for an item, or the queue is
    /// closed; with the number of items received so far, read at the same instant.
    bool atRest(unsigned long& received) const {
        std::lock_guard<std::mutex> guard(mutex_);
        received = counters_.received;
        return items_.empty() && (!awaited_ || waitingPops_ != 0 || closed_);
    }

    /// Discards every item; their destructors run after the lock is released.
    void clear() {
        std::deque<T> discarded;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            discarded.swap(items_);
        }
        room_.notify_all();
    }

    /// The number of items queued now.
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }
    /// The most items the queue holds.
    std::size_t capacity() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return capacity_;
    }
    /// Replaces the capacity; throws like the constructor for 0. Items beyond a smaller
    /// capacity are dropped, oldest first.
    void setCapacity(std::size_t capacity) {
        checkedCapacity(capacity);
        Drops drops;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            capacity_ = capacity;
            while (items_.size() > capacity_) {
                drops.items.push_back(std::move(items_.front()));
                items_.pop_front();
            }
            count(drops);
        }
        room_.notify_all();
        report(drops);
    }
    /// The overflow policy.
    Overflow overflow() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return overflow_;
    }
    /// Replaces the overflow policy; pushes blocked under `Block` look again.
    void setOverflow(Overflow overflow) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            overflow_ = overflow;
        }
        room_.notify_all();
    }
    /// How long a push waits for room under `Block`.
    Duration blockTimeout() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return blockTimeout_;
    }
    /// Replaces the block timeout (zero or negative: no wait); pushes already waiting keep theirs.
    void setBlockTimeout(Duration timeout) {
        std::lock_guard<std::mutex> guard(mutex_);
        blockTimeout_ = timeout;
    }
    /// Replaces the drop handler (empty: none).
    void setDropHandler(DropHandler handler) {
        std::shared_ptr<const DropHandler> next;
        if (handler) {
            next = std::make_shared<const DropHandler>(std::move(handler));
        }
        std::lock_guard<std::mutex> guard(mutex_);
        dropHandler_.swap(next);
    }

    /// How long a pop spins before it blocks (zero: it never spins).
    Duration spin() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return spin_;
    }
    /// Replaces the spin (zero or negative: none); pops already waiting keep theirs.
    void setSpin(Duration spin) {
        std::lock_guard<std::mutex> guard(mutex_);
        spin_ = std::max(spin, Duration::zero());
    }

    /// How many items the overflow policy dropped since construction.
    unsigned long droppedCount() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return counters_.dropped;
    }
    /// All counters, read at one instant.
    QueueCounters counters() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return counters_;
    }

private:
    static constexpr double kUnlimitedSeconds = 100.0 * 365 * 24 * 3600;

    // Items dropped under the lock, destroyed and reported once it is released. A vector, which
    // takes no memory until a drop fills it (a deque allocates as it is made, at every push).
    struct Drops {
        std::vector<T> items;
        std::shared_ptr<const DropHandler> handler;
        unsigned long total = 0;
    };
    // Called with `mutex_` held: counts the drops and takes the handler to report them to.
    void count(Drops& drops) {
        if (!drops.items.empty()) {
            counters_.dropped += drops.items.size();
            drops.total = counters_.dropped;
            drops.handler = dropHandler_;
        }
    }
    // Called with the lock released: the dropped items go, then the handler hears of them.
    static void report(Drops& drops) {
        drops.items.clear();
        if (drops.handler) {
            (*drops.handler)(drops.total);
        }
    }

    static std::size_t checkedCapacity(std::size_t capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("queue capacity must be at least 1");
        }
        return capacity;
    }

    // Called with `lock` held on `mutex_`, before `item` is appended: leaves room for it as the
    // policy says, moving what it drops (`item` included) into `dropped`, to be destroyed after
    // the lock. False when `item` itself is dropped.
    bool makeRoom(std::unique_lock<std::mutex>& lock, T& item, std::vector<T>& dropped) {
        if (overflow_ == Overflow::KeepLatest) {
            dropped.reserve(items_.size());
            std::move(items_.begin(), items_.end(), std::back_inserter(dropped));
            items_.clear();
            return true;
        }
        if (items_.size() < capacity_) {
            return true;
        }
        switch (overflow_) {
        case Overflow::DropOldest:
            dropped.push_back(std::move(items_.front()));
            items_.pop_front();
            return true;
        case Overflow::Block:
            if (waitForRoom(lock)) {
                return makeRoom(lock, item, dropped); // the policy may have changed meanwhile
            }
            break;
        case Overflow::DropNewest:
        case Overflow::KeepLatest:
            break;
        }
        dropped.push_back(std::move(item));
        return false;
    }

    // Called with `lock` held on a full queue under `Block`: waits up to the block timeout while
    // it stays open, full and under `Block`. True when there is room or the policy changed.
    bool waitForRoom(std::unique_lock<std::mutex>& lock) {
        if (closed_ || blockTimeout_ <= Duration::zero()) {
            return false;
        }
        ++counters_.waited;
        // A close during the wait releases it, even when the queue is opened again at once.
        const unsigned long closing = closings_;
        const auto settled = [this, closing] {
            return closed_ || closings_ != closing || items_.size() < capacity_ ||
                   overflow_ != Overflow::Block;
        };
        ++waitingPushes_;
        room_.wait_for(lock, blockTimeout_, settled);
        --waitingPushes_;
        return !closed_ && closings_ == closing &&
               (items_.size() < capacity_ || overflow_ != Overflow::Block);
    }

    // Called with `lock` held on `mutex_`: returns once an item is queued, the queue is closed
    // or `timeout` has passed, having spun first if a spin is set.
    template <class Rep, class Period>
    void waitForItem(std::unique_lock<std::mutex>& lock,
                     const std::chrono::duration<Rep, Period>& timeout) {
        // A close during the wait ends it, even when the queue is opened again at once.
        const unsigned long closing = closings_;
        const auto ready = [this, closing] {
            return !items_.empty() || closed_ || closings_ != closing;
        };
        // Adding a timeout of a century or more to the clock would overflow inside wait_for.
        const bool unlimited = std::chrono::duration<double>(timeout).count() >= kUnlimitedSeconds;
        if (unlimited || timeout > timeout.zero()) {
            awaited_ = true;
        }
        if (ready() || (!unlimited && timeout <= timeout.zero())) {
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const Duration limit = unlimited ? Duration::max() : std::chrono::ceil<Duration>(timeout);
        if (spin_ > Duration::zero()) {
            spinForItem(lock, std::min(spin_, limit));
            if (ready()) {
                return;
            }
        }
        ++waitingPops_;
        if (unlimited) {
            ready_.wait(lock, ready);
        } else {
            ready_.wait_until(lock, start + limit, ready);
        }
        --waitingPops_;
    }

    // Called with `lock` held on `mutex_`: releases it and watches `wakeups_` for a push or a
    // close, for up to `budget`, without sleeping; holds the lock again when it returns.
    void spinForItem(std::unique_lock<std::mutex>& lock, Duration budget) {
        const unsigned long seen = wakeups_.load(std::memory_order_relaxed);
        lock.unlock();
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const auto deadline =
            budget < Clock::time_point::max() - now ? now + budget : Clock::time_point::max();
        do {
            // A few rounds between readings of the clock, which costs more than one of them.
            for (int i = 0; i < 64; ++i) {
                if (wakeups_.load(std::memory_order_acquire) != seen) {
                    lock.lock();
                    return;
                }
                relaxProcessor();
            }
        } while (Clock::now() < deadline);
        lock.lock();
    }

    static void relaxProcessor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause(); // lets the other hyper-thread run and eases the memory order
#else
        std::this_thread::yield();
#endif
    }

    // Called with `mutex_` held, so only one thread at a time writes the counter.
    void bumpWakeups() noexcept {
        wakeups_.store(wakeups_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::size_t capacity_;
    Overflow overflow_;
    Duration blockTimeout_ = std::chrono::milliseconds(100);
    Duration spin_ = Duration::zero();
    std::shared_ptr<const DropHandler> dropHandler_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_; // notified when room is made for a blocked push
    std::deque<T> items_;
    QueueCounters counters_;
    bool closed_ = false;
    unsigned long closings_ = 0;    // how many times close() was called
    std::size_t waitingPops_ = 0;   // pops asleep on `ready_`
    bool awaited_ = false;          // a pop with a timeout was made
    std::size_t waitingPushes_ = 0; // pushes asleep on `room_`
    // Bumped by every push that queues an item and by close(), always under `mutex_`: what a
    // spinning pop watches without the lock.
    std::atomic<unsigned long> wakeups_{0};
};

} // namespace detail
} // namespace qn
