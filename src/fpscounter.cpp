#include <qn/fpscounter.hpp>

#include <algorithm>

namespace qn {

namespace {

// Records one event at `now` (never before the last one) and returns the rate over the window;
// called with the counter's lock held.
float recordEvent(std::deque<std::chrono::steady_clock::time_point>& timestamps,
                  unsigned long windowSize, std::chrono::steady_clock::time_point now) {
    timestamps.push_back(timestamps.empty() ? now : std::max(now, timestamps.back()));
    if (timestamps.size() > windowSize) {
        timestamps.pop_front();
    }
    const std::size_t n = timestamps.size();
    if (n < 2) {
        return 0.0f;
    }
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamps.back() -
                                                                           timestamps.front());
    return static_cast<float>(static_cast<double>(n - 1) /
                              (static_cast<double>(span.count()) * 1e-9));
}

} // namespace

FpsCounter::FpsCounter(unsigned long size) : windowSize(size) {}

float FpsCounter::trigger() {
    // Read under the lock, so that the events are kept in the clock's order.
    std::lock_guard<std::mutex> lock(timestampsMutex);
    return recordEvent(timestamps, windowSize, std::chrono::steady_clock::now());
}

float FpsCounter::trigger(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(timestampsMutex);
    return recordEvent(timestamps, windowSize, now);
}

void FpsCounter::reset() {
    std::lock_guard<std::mutex> lock(timestampsMutex);
    timestamps.clear();
}

} // namespace qn
