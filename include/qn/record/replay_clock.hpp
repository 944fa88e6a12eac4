// A clock for activities that a replay moves: its time is the recording's, and it wakes the
// activities due one at a time, so that what they do can be interleaved with the messages
// played in an order that is the same at every replay.
#pragma once

#include <qn/activity.hpp>
#include <qn/record/export.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qn::record {

/// An `ActivityClock` that stands still until its driver moves it (a `Player` with its `clock`
/// property on, or a test).
///
/// The activities that follow it (periodic activities given it, or given no clock while it is
/// the program clock, see `ActivityClock::setProgramClock`) wait for their deadlines on it. The
/// driver moves it with `step`, which wakes the one activity due first; `idle` then tells when
/// every activity is back waiting for a later instant. An activity that starts counts as busy
/// until it waits for its first run's turn, which `step` gives as it gives a deadline. Every
/// operation may be called from any thread; the clock must outlive the activities that follow it.
class QN_RECORD_API ReplayClock final : public ActivityClock {
public:
    /// A clock reading `start`.
    explicit ReplayClock(TimePoint start = TimePoint());
    ~ReplayClock() override;
    ReplayClock(const ReplayClock&) = delete;
    ReplayClock& operator=(const ReplayClock&) = delete;

    /// The time the driver moved the clock to; on the thread of an activity that follows the
    /// clock, the time of its last turn (so that only a step lets it run).
    TimePoint now() const override;
    /// Waits until `step` wakes this activity at `deadline`, until `wake` is notified (a stop),
    /// or at once when `deadline` has come.
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   TimePoint deadline) override;
    /// Waits until `step` gives the activity its run due at `deadline` (which has come), or
    /// until `wake` is notified: the first runs of activities go one at a time as well.
    void waitForTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     TimePoint deadline) override;
    /// Counts the activity waiting on `wake` as busy until it waits.
    void activityStarts(std::condition_variable& wake) override;
    /// Forgets the activity waiting on `wake`.
    void activityEnds(std::condition_variable& wake) override;

    /// Sets the time, backwards too, while no activity follows the clock. Throws
    /// `std::logic_error` ("a replay clock cannot be reset while N activities follow it")
    /// otherwise.
    void reset(TimePoint start);
    /// Wakes the activity due first by `until`, moving the clock to its deadline (when that is
    /// later than now): the earliest deadline, and among equal ones the activity that started
    /// following the clock first. True when one was woken; otherwise the clock moves to `until`
    /// (never back) and the call returns false.
    bool step(TimePoint until);
    /// The earliest deadline a waiting activity waits for; none when nobody waits.
    std::optional<TimePoint> nextDeadline() const;
    /// Whether every activity that follows the clock waits (for a later instant, or for a turn).
    /// `changes` is set to a count that every start, wake and wait of an activity moves on, read at
    /// the same instant: two idle readings with the same count saw no activity run between them.
    bool idle(std::uint64_t& changes) const;
    /// Waits, up to `limit` of real time, until `idle`; false when that did not come.
    bool waitIdle(std::chrono::nanoseconds limit) const;
    /// How many activities follow the clock.
    std::size_t followers() const;

private:
    struct Waiter {
        std::uint64_t order = 0; // when it started following the clock
        bool follows = false;    // told by activityStarts (a stranger's wait counts as nothing)
        bool waiting = false;    // inside waitUntil for a later deadline
        bool due = false;        // woken by step, busy from then on
        int notifying = 0;       // steps about to take its lock to wake it
        std::mutex* mutex = nullptr;
        TimePoint deadline{};
        std::thread::id thread; // the activity's, known from its first wait
        TimePoint released{};   // the time of its last turn (or of its start)
    };

    void changed();
    void wait(std::unique_lock<std::mutex>& lock, std::unique_lock<std::mutex>& guard,
              std::condition_variable& wake, TimePoint deadline);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_;
    std::map<std::condition_variable*, Waiter> waiters_;
    std::size_t followers_ = 0;
    std::size_t busy_ = 0;
    std::uint64_t changes_ = 0;
    std::uint64_t nextOrder_ = 0;
};

} // namespace qn::record
