// Cost of one FpsCounter::trigger and of one timestamp, against the bare clock reads inside them.
#include <qn/fpscounter.hpp>
#include <qn/time.hpp>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// The floor for trigger; DoNotOptimize keeps the unused result from being dropped.
void BM_SteadyClockNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
}
BENCHMARK(BM_SteadyClockNow);

void BM_FpsCounter_Trigger(benchmark::State& state) {
    // One counter serves the whole loop, so its state carries over from call to call and its
    // construction is not timed; the argument goes to its constructor.
    qn::FpsCounter counter(static_cast<unsigned long>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter.trigger());
    }
}
BENCHMARK(BM_FpsCounter_Trigger)->Arg(10)->Arg(100);

// The floor for timestamp_us, read the same way.
void BM_SystemClockNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
    }
}
BENCHMARK(BM_SystemClockNow);

void BM_TimestampUs(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(qn::timestamp_us());
    }
}
BENCHMARK(BM_TimestampUs);

} // namespace
