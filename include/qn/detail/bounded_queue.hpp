// Internal: the bounded, closable queue behind qn::QueuedInput.
//
// BoundedQueue<T> holds at most capacity() items, oldest first. Every operation is safe from any
// thread at any time; one mutex guards the items and the closed flag.
//
//   push(item)   appends; when the queue is full it first drops the oldest item and counts it.
//                Never blocks. A closed queue still takes items.
//   pop(timeout) takes the oldest item. Blocks while the queue is open and empty, up to
//                `timeout` (a century or more, duration::max() included, waits without limit;
//                zero or negative does not wait). Returns nothing when the time runs out, or at
//                once when the queue is closed and empty.
//   close()      wakes every blocked pop; later pops return what is left, then nothing at once.
//   open()       lets pop block again (a queue is open when made).
//   clear()      discards every item (not counted as dropped).
//
// Items leave the queue (dropped, cleared) with the lock released, so a heavy destructor never
// runs under it. What happens to an item that does not fit is the overflow policy's business,
// in one place (`makeRoom`); how a pop waits is `waitForItem`'s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qn {
namespace detail {

template <class T>
class BoundedQueue {
public:
    /// What `push` does when the queue is full.
    enum class Overflow {
        DropOldest, ///< drop the oldest item to make room; push never blocks
    };

    /// An open, empty queue of at most `capacity` items. Throws `std::invalid_argument` ("queue
    /// capacity must be at least 1") for 0.
    explicit BoundedQueue(std::size_t capacity, Overflow overflow = Overflow::DropOldest)
        : capacity_(capacity), overflow_(overflow) {
        if (capacity_ == 0) {
            throw std::invalid_argument("queue capacity must be at least 1");
        }
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    /// Appends `item`, making room first as the overflow policy says; wakes one blocked `pop`.
    void push(T item) {
        std::optional<T> dropped; // released after the lock
        {
            std::lock_guard<std::mutex> guard(mutex_);
            makeRoom(dropped);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    /// The oldest item, waiting up to `timeout` for one while the queue is open; nothing when
    /// the time runs out or the queue is closed and empty.
    template <class Rep, class Period>
    std::optional<T> pop(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        waitForItem(lock, timeout);
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    /// Wakes every blocked `pop` and makes later ones return without waiting.
    void close() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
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

    /// Discards every item; their destructors run after the lock is released.
    void clear() {
        std::deque<T> discarded;
        std::lock_guard<std::mutex> guard(mutex_);
        discarded.swap(items_);
    }

    /// The number of items queued now.
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }
    /// The most items the queue holds.
    std::size_t capacity() const { return capacity_; }
    /// How many items the overflow policy dropped since construction.
    unsigned long droppedCount() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return droppedCount_;
    }

private:
    static constexpr double kUnlimitedSeconds = 100.0 * 365 * 24 * 3600;

    // Called with `mutex_` held, before an item is appended: leaves room for it, handing an item
    // taken out to `dropped` so that it is destroyed after the lock.
    void makeRoom(std::optional<T>& dropped) {
        if (items_.size() < capacity_) {
            return;
        }
        switch (overflow_) {
        case Overflow::DropOldest:
            dropped.emplace(std::move(items_.front()));
            items_.pop_front();
            ++droppedCount_;
            break;
        }
    }

    // Called with `lock` held on `mutex_`: returns once an item is queued, the queue is closed
    // or `timeout` has passed.
    template <class Rep, class Period>
    void waitForItem(std::unique_lock<std::mutex>& lock,
                     const std::chrono::duration<Rep, Period>& timeout) {
        const auto ready = [this] { return !items_.empty() || closed_; };
        // Adding a timeout of a century or more to the clock would overflow inside wait_for.
        if (std::chrono::duration<double>(timeout).count() >= kUnlimitedSeconds) {
            ready_.wait(lock, ready);
        } else {
            ready_.wait_for(lock, timeout, ready);
        }
    }

    const std::size_t capacity_;
    const Overflow overflow_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    unsigned long droppedCount_ = 0;
    bool closed_ = false;
};

} // namespace detail
} // namespace qn
