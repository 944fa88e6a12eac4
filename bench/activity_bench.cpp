// A periodic activity running as fast as it can against two hand-written thread loops: one that
// reads its stop flag under a mutex each time round, as a loop that a stop must be able to wake
// does, and a bare one reading an atomic flag (the floor). The cost of one run around the function
// itself; each iteration starts the thread, lets the function run `calls` times and joins.
#include <qn/activity.hpp>

#include "latch.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

void BM_PeriodicActivity_AsFastAsItCan(benchmark::State& state) {
    const long calls = state.range(0);
    qn::NodeBase node;
    qn::test::Latch done;
    long n = 0;
    qn::PeriodicActivity activity(node, [&] {
        benchmark::DoNotOptimize(++n);
        if (n == calls) {
            done.open();
            return false;
        }
        return true;
    });
    for (auto _ : state) {
        n = 0;
        done.reset();
        node.start();
        done.wait();
        node.stop();
    }
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_PeriodicActivity_AsFastAsItCan)->Arg(100000);

template <bool underMutex>
void handWrittenLoop(benchmark::State& state) {
    const long calls = state.range(0);
    qn::test::Latch done;
    std::mutex mutex;
    bool stopping = false;
    std::atomic<bool> stop{false};
    for (auto _ : state) {
        done.reset();
        stopping = false;
        stop = false;
        std::thread thread([&] {
            for (long n = 1;; ++n) {
                if constexpr (underMutex) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stopping) {
                        return;
                    }
                } else if (stop.load(std::memory_order_relaxed)) {
                    return;
                }
                benchmark::DoNotOptimize(n);
                if (n == calls) {
                    done.open();
                    return;
                }
            }
        });
        done.wait();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        stop = true;
        thread.join();
    }
    state.SetItemsProcessed(state.iterations() * calls);
}

void BM_MutexLoop_AsFastAsItCan(benchmark::State& state) { handWrittenLoop<true>(state); }
BENCHMARK(BM_MutexLoop_AsFastAsItCan)->Arg(100000);

void BM_BareLoop_AsFastAsItCan(benchmark::State& state) { handWrittenLoop<false>(state); }
BENCHMARK(BM_BareLoop_AsFastAsItCan)->Arg(100000);

} // namespace
