// Signal emission against the plain loop over std::function that it replaces (the limit) and
// against Boost.Signals2, what a user would otherwise pick.
#include "allocation_counter.hpp"

#include <qn/signal.hpp>

#include <benchmark/benchmark.h>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

void BM_PlainLoop_NoArg(benchmark::State& state) {
    long counter = 0;
    std::vector<std::function<void()>> slots(static_cast<std::size_t>(state.range(0)),
                                             [&counter] { ++counter; });
    for (auto _ : state) {
        for (const auto& f : slots) {
            f();
        }
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PlainLoop_NoArg)->Arg(1)->Arg(8)->Arg(64);

void BM_Signal_NoArg(benchmark::State& state) {
    long counter = 0;
    sigslot::signal<> signal;
    const std::function<void()> f = [&counter] { ++counter; };
    for (long i = 0; i < state.range(0); ++i) {
        signal.connect(f);
    }
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_Signal_NoArg)->Arg(1)->Arg(8)->Arg(64);

void BM_Signals2_NoArg(benchmark::State& state) {
    long counter = 0;
    boost::signals2::signal<void()> signal;
    const std::function<void()> f = [&counter] { ++counter; };
    for (long i = 0; i < state.range(0); ++i) {
        signal.connect(f);
    }
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_Signals2_NoArg)->Arg(1)->Arg(8)->Arg(64);

// A name long enough to live on the heap, as the node's element names of real trees often do.
const std::string kName = "camera.left.image_rectified";

void BM_PlainLoop_String(benchmark::State& state) {
    std::size_t total = 0;
    std::vector<std::function<void(std::string)>> slots(
        static_cast<std::size_t>(state.range(0)), [&total](std::string s) { total += s.size(); });
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        for (const auto& f : slots) {
            f(kName); // the plain loop also hands each callee its own copy
        }
    }
    allocations.report(state);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_PlainLoop_String)->Arg(1)->Arg(8)->Arg(64);

void BM_Signal_String(benchmark::State& state) {
    std::size_t total = 0;
    sigslot::signal<std::string> signal;
    const std::function<void(std::string)> f = [&total](std::string s) { total += s.size(); };
    for (long i = 0; i < state.range(0); ++i) {
        signal.connect(f);
    }
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal(kName);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Signal_String)->Arg(1)->Arg(8)->Arg(64);

void BM_Signals2_String(benchmark::State& state) {
    std::size_t total = 0;
    boost::signals2::signal<void(std::string)> signal;
    const std::function<void(std::string)> f = [&total](std::string s) { total += s.size(); };
    for (long i = 0; i < state.range(0); ++i) {
        signal.connect(f);
    }
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal(kName);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Signals2_String)->Arg(1)->Arg(8)->Arg(64);

// Several threads emitting one signal at once. A signal locks its slot list only to take a snapshot
// and calls the slots unlocked, so emissions may overlap; but every emission takes the one lock
// and shares the snapshot's reference count. The time per emission is the wall time over all
// threads' emissions: against one thread, 1/T would be fully parallel, 1 serialised at no cost,
// more than 1 what contention adds.
thread_local long threadCounter = 0;

void BM_Signal_NoArg_Threads(benchmark::State& state) {
    static sigslot::signal<>* signal = nullptr; // set up by thread 0 before the threads start
    if (state.thread_index() == 0) {
        signal = new sigslot::signal<>;
        for (long i = 0; i < state.range(0); ++i) {
            signal->connect([] { ++threadCounter; });
        }
    }
    for (auto _ : state) {
        (*signal)();
    }
    benchmark::DoNotOptimize(threadCounter);
    if (state.thread_index() == 0) {
        delete signal;
        signal = nullptr;
    }
}
BENCHMARK(BM_Signal_NoArg_Threads)->Arg(8)->ThreadRange(1, 4)->UseRealTime();

} // namespace
