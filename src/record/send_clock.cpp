/*
 * Turns readings of the processor's counter into wall-clock nanoseconds along a straight line. Two
 * pairs of simultaneous readings drive it: the one taken at start stays fixed as the base for
 * measuring the rate, and the latest, replaced by each anchor(), is the point conversions run
 * from. start() has to come first, as it decides whether readings are ticks or already wall time.
 */
#include "record/send_clock.hpp"

#include <chrono>
#include <fstream>
#include <string>

namespace qn::record::detail {

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool kernelKeepsTimeWithTheCounter() {
#if defined(__x86_64__)
    std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    return static_cast<bool>(in >> source) && source == "tsc";
#else
    return false;
#endif
}

// How long start() measures the counter's rate before the first pass refines it.
constexpr std::int64_t kFirstRateNs = 200'000;
// From this long after start the rate is measured from the first pair.
constexpr std::int64_t kLongRateNs = 10'000'000;

} // namespace

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

SendClock::Pair SendClock::pair() noexcept {
    Pair best;
#if defined(__x86_64__)
    // The pair read closest together of three (a thread may be interrupted between the reads).
    std::uint64_t bestGap = ~std::uint64_t{0};
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t before = __rdtsc();
        const std::int64_t steady = steadyNs();
        const std::uint64_t wall = nowNs();
        const std::uint64_t after = __rdtsc();
        if (after - before < bestGap) {
            bestGap = after - before;
            // The middle of the two counter reads stands for the moment of the clock reads: 1000
            // before and 1060 after give 1030.
            best = Pair{before + (after - before) / 2, steady, wall};
        }
    }
#endif
    return best;
}

void SendClock::start() {
    counter_ = kernelKeepsTimeWithTheCounter();
    if (!counter_) {
        return;
    }
    first_ = pair();
    Pair p;
    // Spins for at least 200 µs, so that the rate rests on more than the few ticks between two
    // neighbouring pairs. It is measured on the steady clock, which does not jump when the wall
    // clock is set.
    do {
        p = pair();
    } while (p.steadyNs - first_.steadyNs < kFirstRateNs);
    nsPerTick_ = static_cast<double>(p.steadyNs - first_.steadyNs) /
                 static_cast<double>(p.reading - first_.reading);
    last_ = p;
}

void SendClock::anchor() {
    if (!counter_) {
        return;
    }
    last_ = pair();
    // The second condition keeps the unsigned difference below from wrapping or being zero.
    if (last_.steadyNs - first_.steadyNs >= kLongRateNs && last_.reading > first_.reading) {
        nsPerTick_ = static_cast<double>(last_.steadyNs - first_.steadyNs) /
                     static_cast<double>(last_.reading - first_.reading);
    }
}

std::uint64_t SendClock::wallNs(std::uint64_t reading) const noexcept {
    if (!counter_) {
        return reading;
    }
    // The cast to signed lets a reading taken before the last pair count backwards: 300 ticks
    // earlier at 0.5 ns per tick gives 150 ns less.
    const auto ticks = static_cast<double>(static_cast<std::int64_t>(reading - last_.reading));
    return last_.wallNs + static_cast<std::uint64_t>(static_cast<std::int64_t>(ticks * nsPerTick_));
}

} // namespace qn::record::detail
