#include <qn/fpscounter.hpp>

namespace qn {

FpsCounter::FpsCounter(unsigned long size) : windowSize(size) {}

float FpsCounter::trigger() { return trigger(std::chrono::steady_clock::now()); }

float FpsCounter::trigger(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(timestampsMutex);
    timestamps.push_back(now);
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

void FpsCounter::reset() {
    std::lock_guard<std::mutex> lock(timestampsMutex);
    timestamps.clear();
}

} // namespace qn
