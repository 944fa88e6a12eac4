// A clock for activities that only a test moves, and that tells the test which deadline an
// activity waits for: deadlines are checked by reading the clock, never by sleeping.
#pragma once

#include <qn/activity.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qn::test {

class ManualClock final : public qn::ActivityClock {
public:
    /// Starts at an arbitrary point far from the epoch, so that no deadline is near zero.
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1000))) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   TimePoint deadline) override {
        const std::uint64_t id = enter(lock.mutex(), &wake, deadline);
        // Read again once listed: a move of the clock before that found nobody to wake.
        if (now() < deadline) {
            wake.wait(lock);
        }
        leave(id);
    }

    /// Moves the clock on by `step` and wakes every waiting activity.
    void advance(Duration step) { set(now() + step); }
    /// Moves the clock to `when` (never back) and wakes every waiting activity.
    void advanceTo(TimePoint when) { set(when); }

    /// The next deadline an activity waits for that differs from the one returned before: waits
    /// (up to `limit` of real time) until a thread waits for it. Throws `std::runtime_error` when
    /// none comes, so a test that expects a wait fails instead of hanging.
    TimePoint nextDeadline(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return !deadlines_.empty(); })) {
            throw std::runtime_error("no activity waited for a new deadline");
        }
        const TimePoint deadline = deadlines_.front();
        deadlines_.pop_front();
        return deadline;
    }

private:
    struct Waiter {
        std::uint64_t id;
        std::mutex* mutex;
        std::condition_variable* wake;
    };

    std::uint64_t enter(std::mutex* mutex, std::condition_variable* wake, TimePoint deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t id = nextId_++;
        waiters_.push_back({id, mutex, wake});
        // A thread woken without reaching its deadline waits for the same one again.
        if (!hasLast_ || deadline != last_) {
            deadlines_.push_back(deadline);
            last_ = deadline;
            hasLast_ = true;
        }
        changed_.notify_all();
        return id;
    }

    void leave(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                waiters_.erase(it);
                return;
            }
        }
    }

    void set(TimePoint when) {
        std::vector<Waiter> woken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (when > now_) {
                now_ = when;
            }
            woken = waiters_;
        }
        // Under each waiter's own lock: a thread that has read the old time and is about to
        // wait cannot miss the wake-up.
        for (const Waiter& w : woken) {
            std::lock_guard<std::mutex> lock(*w.mutex);
            w.wake->notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_;
    std::vector<Waiter> waiters_;
    std::deque<TimePoint> deadlines_;
    TimePoint last_{};
    bool hasLast_ = false;
    std::uint64_t nextId_ = 0;
};

} // namespace qn::test
