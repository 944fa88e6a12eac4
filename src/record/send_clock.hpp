// The time a tapped message was sent: read on the sending thread as cheaply as the machine
// allows, turned into wall-clock nanoseconds on the writer thread.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace qn::record::detail {

// The wall clock in nanoseconds since the epoch: the messages' log times.
std::uint64_t nowNs();

// Where the kernel keeps time with the processor's time-stamp counter (its clock source is
// "tsc": the counter is then steady and the same on every core), a reading is the counter, a
// third of the cost of reading the wall clock; the writer thread turns readings into wall time
// through pairs of readings of both, taken at start and at each of its passes. Elsewhere a
// reading is the wall clock itself.
class SendClock {
public:
    // Chooses the reading and takes the first pairs; before the first send.
    void start();
    // Any sending thread.
    std::uint64_t read() const noexcept {
#if defined(__x86_64__)
        if (counter_) {
            return __rdtsc();
        }
#endif
        return nowNs();
    }
    // The writer thread: a new pair, the rate refined.
    void anchor();
    // The writer thread: the wall time of a reading.
    std::uint64_t wallNs(std::uint64_t reading) const noexcept;
    bool usesCounter() const noexcept { return counter_; }

private:
    struct Pair {
        std::uint64_t reading = 0;
        std::int64_t steadyNs = 0;
        std::uint64_t wallNs = 0;
    };
    static Pair pair() noexcept;
    bool counter_ = false;
    Pair first_;
    Pair last_;
    double nsPerTick_ = 1.0;
};

} // namespace qn::record::detail
