// Internal: the count of a stream's messages and the judgement of its rate against what is
// expected, shared by qn::RateExpectation and the rate an input expects.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qn::detail {

// Nanoseconds of the monotonic clock at its coarse resolution (a few milliseconds): plenty for
// windows of a second, and a reading costs a fraction of the precise clock's.
std::int64_t rateClockNow() noexcept;

// Checks an expected rate and tolerance; throws std::invalid_argument naming the bad value.
void checkRateExpectation(double rate, double tolerance);

// Counts messages (`tick`, any thread, two relaxed atomics and a coarse clock reading) and, when
// asked (`judge`, any thread), measures their rate over windows of at least a second and three
// expected periods: the first window after the watched node starts running tells nothing.
class RateWatch {
public:
    // What a closed window found wrong.
    struct Finding {
        bool silent = false;  // no message in the last window
        double silentFor = 0; // seconds since the last message (or since watching began), if so
        double measured = 0;  // messages a second in the last window, if not silent
        double expected = 0;  // the rate expected

        // "no <what> for 2.0 s, expected 30/s" or "<what> at 12.5/s, expected 30/s".
        std::string reason(const std::string& what) const;
    };

    RateWatch(double rate, double tolerance);

    // Replaces the expectation and starts measuring afresh.
    void expect(double rate, double tolerance);

    void tick() noexcept { tickAt(rateClockNow()); }
    void tickAt(std::int64_t now) noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        last_.store(now, std::memory_order_relaxed);
    }

    // What is wrong at `now` for a node that is running or not; nothing while the messages come
    // as expected, or while the node does not run (its windows start again when it does).
    std::optional<Finding> judge(bool running, std::int64_t now);
    std::optional<Finding> judge(bool running) { return judge(running, rateClockNow()); }

private:
    std::atomic<unsigned long> count_{0};
    std::atomic<std::int64_t> last_{0}; // when the last message came; 0 before the first
    // Under `mutex_`: the expectation and the window being measured.
    std::mutex mutex_;
    double rate_;
    double tolerance_;
    bool running_ = false;
    std::int64_t openedAt_ = 0; // the first look at the running node
    std::int64_t windowStart_ = 0;
    unsigned long windowCount_ = 0;
    std::optional<double> measured_;
};

} // namespace qn::detail
