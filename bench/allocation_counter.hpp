// Counts the heap allocations a benchmark makes, through the global operator new this binary
// replaces (allocation_counter.cpp).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace qn_bench {

/// Allocations made so far by the calling thread (every form of global operator new).
std::uint64_t allocationCount() noexcept;

/// Counts from construction to `report`, which sets the counter "allocs" to the allocations per
/// iteration. Only the benchmark's own thread is counted: a thread-local counter keeps the
/// counting itself from costing an atomic operation per allocation, which would blur the very
/// timings the benchmark takes.
class AllocationCounter {
public:
    AllocationCounter() noexcept : start(allocationCount()) {}

    void report(benchmark::State& state) const {
        state.counters["allocs"] = benchmark::Counter(
            static_cast<double>(allocationCount() - start), benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start;
};

} // namespace qn_bench
