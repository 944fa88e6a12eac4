// Rate of a recurring event (typically frames per second), averaged over the last few events.
#pragma once

#include <qn/export.hpp>

#include <chrono>
#include <deque>
#include <mutex>

namespace qn {

/// Measures how often `trigger()` is called, over a window of the most recent calls.
///
/// Time is taken from a monotonic clock, so setting the system time does not distort the rate.
/// `trigger` and `reset` may be called from any thread.
class QN_API FpsCounter {
public:
    /// An empty window spanning at most `windowSize` events (fixed for the counter's life).
    explicit FpsCounter(unsigned long windowSize);

    /// Records one event now and returns the rate over the window in events per second: the
    /// number of intervals between the remembered events divided by the time they span; 0 while
    /// fewer than two events are remembered (always, for a window of 0 or 1).
    float trigger();
    /// As `trigger()`, the event taking place at `now` (read from another clock, such as the
    /// one a node's activities run on). A time before the last event's counts as that one.
    float trigger(std::chrono::steady_clock::time_point now);

    /// Forgets every recorded event; the next `trigger` starts afresh and returns 0.
    void reset();

private:
    std::deque<std::chrono::steady_clock::time_point> timestamps;
    unsigned long windowSize;
    std::mutex timestampsMutex;
};

} // namespace qn
