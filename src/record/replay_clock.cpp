#include <qn/record/replay_clock.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

namespace qn::record {

ReplayClock::ReplayClock(TimePoint start) : now_(start) {}

ReplayClock::~ReplayClock() = default;

ActivityClock::TimePoint ReplayClock::now() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    // An activity reads the time of its last turn: woken by anything else than a step (a
    // spurious wake-up), it finds its deadline not come and waits again, even when the clock
    // has passed it on the way to another activity's turn.
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& entry : waiters_) {
        if (entry.second.follows && entry.second.thread == self) {
            return std::min(now_, entry.second.released);
        }
    }
    return now_;
}

void ReplayClock::changed() {
    ++changes_;
    changed_.notify_all();
}

void ReplayClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            TimePoint deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    // An activity's own time is that of its last turn: a deadline the clock has passed on the
    // way to another activity's turn still waits for a step of its own.
    const auto found = waiters_.find(&wake);
    const bool follows = found != waiters_.end() && found->second.follows;
    if ((follows ? std::min(now_, found->second.released) : now_) >= deadline) {
        return;
    }
    wait(lock, guard, wake, deadline);
}

void ReplayClock::waitForTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                              TimePoint deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    const auto found = waiters_.find(&wake);
    if (found == waiters_.end() || !found->second.follows) {
        return; // a thread that never said it follows the clock is not held back
    }
    wait(lock, guard, wake, deadline);
}

// Called with `guard` held on `mutex_`; returns with it released.
void ReplayClock::wait(std::unique_lock<std::mutex>& lock, std::unique_lock<std::mutex>& guard,
                       std::condition_variable& wake, TimePoint deadline) {
    // Listed while the caller's lock is held: a step takes that lock before it notifies, so it
    // cannot notify before this thread waits.
    Waiter& w = waiters_[&wake];
    w.thread = std::this_thread::get_id();
    w.waiting = true;
    w.due = false;
    w.mutex = lock.mutex();
    w.deadline = deadline;
    if (w.follows) {
        --busy_;
        changed();
    }
    guard.unlock();
    wake.wait(lock);
    guard.lock();
    w.waiting = false;
    if (w.follows && !w.due) {
        ++busy_; // woken by its own stop or change, not by a step, which counted it already
        changed();
    }
    w.due = false;
    bool relock = false;
    if (w.notifying != 0) {
        // A step is about to take the caller's lock to wake this thread: let it, and only then
        // may the entry (or the activity holding the lock) go.
        lock.unlock();
        relock = true;
        changed_.wait(guard, [&w] { return w.notifying == 0; });
    }
    if (!w.follows) {
        waiters_.erase(&wake);
    }
    guard.unlock();
    if (relock) {
        lock.lock();
    }
}

void ReplayClock::activityStarts(std::condition_variable& wake) {
    const std::lock_guard<std::mutex> guard(mutex_);
    Waiter& w = waiters_[&wake];
    if (w.follows) {
        return;
    }
    w.follows = true;
    w.order = nextOrder_++;
    w.released = now_;
    ++followers_;
    ++busy_; // it runs at once, until it first waits
    changed();
}

void ReplayClock::activityEnds(std::condition_variable& wake) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = waiters_.find(&wake);
    if (found == waiters_.end() || !found->second.follows) {
        return;
    }
    // Called on the activity's own thread, outside waitUntil: no step refers to the entry.
    if (!found->second.waiting) {
        --busy_;
    }
    --followers_;
    waiters_.erase(found);
    changed();
}

void ReplayClock::reset(TimePoint start) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (followers_ != 0) {
        throw std::logic_error("a replay clock cannot be reset while " +
                               std::to_string(followers_) + " activities follow it");
    }
    now_ = start;
    changed();
}

bool ReplayClock::step(TimePoint until) {
    std::unique_lock<std::mutex> guard(mutex_);
    std::condition_variable* wake = nullptr;
    Waiter* first = nullptr;
    for (auto& entry : waiters_) {
        Waiter& w = entry.second;
        if (!w.waiting || w.due || w.deadline > until) {
            continue;
        }
        // Earliest deadline first (a turn waits for a deadline that has come); the activities
        // that follow the clock in the order they started, before any other thread.
        if (first == nullptr ||
            std::make_tuple(w.deadline, !w.follows, w.order) <
                std::make_tuple(first->deadline, !first->follows, first->order)) {
            first = &w;
            wake = entry.first;
        }
    }
    if (first == nullptr) {
        if (until > now_) {
            now_ = until;
            changed();
        }
        return false;
    }
    if (first->deadline > now_) {
        now_ = first->deadline;
    }
    first->due = true;
    first->released = now_;
    if (first->follows) {
        ++busy_;
    }
    ++first->notifying;
    changed();
    std::mutex* mutex = first->mutex;
    guard.unlock();
    {
        // The waiter holds its lock from being listed until it waits: once this lock is had, it
        // waits (or has returned already), and the notification cannot be missed.
        const std::lock_guard<std::mutex> waiterLock(*mutex);
    }
    wake->notify_all();
    guard.lock();
    --first->notifying;
    changed_.notify_all();
    return true;
}

std::optional<ActivityClock::TimePoint> ReplayClock::nextDeadline() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::optional<TimePoint> earliest;
    for (const auto& entry : waiters_) {
        const Waiter& w = entry.second;
        if (w.waiting && !w.due && (!earliest || w.deadline < *earliest)) {
            earliest = w.deadline;
        }
    }
    return earliest;
}

bool ReplayClock::idle(std::uint64_t& changes) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    changes = changes_;
    return busy_ == 0;
}

bool ReplayClock::waitIdle(std::chrono::nanoseconds limit) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [this] { return busy_ == 0; });
}

std::size_t ReplayClock::followers() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return followers_;
}

} // namespace qn::record
