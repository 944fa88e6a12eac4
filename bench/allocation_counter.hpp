// Reports the heap allocations a benchmark makes as its counter "allocs".
#pragma once

#include <allocation_counter.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace qn_bench {

/// Counts from construction to `report`, which sets the counter "allocs" to the allocations per
/// iteration. Only the benchmark's own thread is counted (see qn::test::allocationCount).
class AllocationCounter {
public:
    AllocationCounter() noexcept : start_(qn::test::allocationCount()) {}

    void report(benchmark::State& state) const {
        state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(qn::test::allocationCount() - start_),
                               benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start_;
};

} // namespace qn_bench
