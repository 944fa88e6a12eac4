/*
 * Counts messages and judges whether they come often enough. Ticks only touch atomics; `judge`
 * compares the count with the one at the start of the current window and keeps the last measured
 * rate until the next window closes. There is no timer: windows open and close only when `judge`
 * is called.
 */
#include "rate_watch.hpp"

#include <qn/utility.hpp>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qn::detail {

std::int64_t rateClockNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

std::string RateWatch::Finding::reason(const std::string& what) const {
    const std::string expectedText = ", expected " + formatted("%.3g/s", expected);
    if (silent) {
        return "no " + what + " for " + formatted("%.1f", silentFor) + " s" + expectedText;
    }
    return what + " at " + formatted("%.3g/s", measured) + expectedText;
}

void checkRateExpectation(double rate, double tolerance) {
    // Written as a negated comparison so that NaN is refused too; the tolerance check below does
    // the same.
    if (!(rate > 0) || !std::isfinite(rate)) {
        throw std::invalid_argument("expected rate must be a finite number above 0, not " +
                                    toString(rate));
    }
    if (!(tolerance >= 0 && tolerance < 1)) {
        throw std::invalid_argument("rate tolerance must be at least 0 and below 1, not " +
                                    toString(tolerance));
    }
}

RateWatch::RateWatch(double rate, double tolerance) : rate_(rate), tolerance_(tolerance) {
    checkRateExpectation(rate, tolerance);
}

void RateWatch::expect(double rate, double tolerance) {
    // Checked before locking and storing, so a bad value throws and leaves the old expectation in
    // force.
    checkRateExpectation(rate, tolerance);
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    tolerance_ = tolerance;
    running_ = false; // the next look opens a first window again
    measured_.reset();
}

std::optional<RateWatch::Finding> RateWatch::judge(bool running, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running) {
        running_ = false;
        measured_.reset();
        return std::nullopt;
    }
    const unsigned long count = count_.load(std::memory_order_relaxed);
    if (!running_) {
        running_ = true;
        openedAt_ = now;
        windowStart_ = now;
        windowCount_ = count;
        return std::nullopt;
    }
    // Three expected periods, but at least a second: a rate of 30 gives 1 s, a rate of 0.5 gives 6
    // s.
    const double window = std::max(1.0, 3.0 / rate_);
    const double elapsed = static_cast<double>(now - windowStart_) / 1e9;
    if (elapsed >= window) {
        // Divides by the time really elapsed, as a late call makes the window longer than planned.
        measured_ = static_cast<double>(count - windowCount_) / elapsed;
        windowStart_ = now;
        windowCount_ = count;
    }
    // Still inside the first window, so there is nothing to judge yet.
    if (!measured_) {
        return std::nullopt;
    }
    Finding finding;
    finding.expected = rate_;
    if (*measured_ == 0) {
        // The last message may date from before this run, or never have come (0); silence is then
        // counted from the first look at the running node.
        const std::int64_t since = std::max(last_.load(std::memory_order_relaxed), openedAt_);
        finding.silent = true;
        finding.silentFor = static_cast<double>(now - since) / 1e9;
        return finding;
    }
    // Only a rate that is too low is a finding. With 30 expected and a tolerance of 0.1, anything
    // below 27 is reported.
    if (*measured_ < rate_ * (1 - tolerance_)) {
        finding.measured = *measured_;
        return finding;
    }
    return std::nullopt;
}

} // namespace qn::detail
