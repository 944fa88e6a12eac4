// A periodic activity running as fast as it can against two hand-written thread loops: one that
// reads its stop flag under a mutex each time round, as a loop that a stop must be able to wake
// does, and a bare one reading an atomic flag (the floor). The cost of one run around the function
// itself; each iteration starts the thread, lets the function run `calls` times and joins.
#include <qn/activity.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Set once the function has run its calls; the benchmark's thread waits for it.
class Done {
public:
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
    }
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        condition_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
};

void BM_PeriodicActivity_AsFastAsItCan(benchmark::State& state) {
    const long calls = state.range(0);
    qn::NodeBase node;
    Done done;
    long n = 0;
    qn::PeriodicActivity activity(node, [&] {
        benchmark::DoNotOptimize(++n);
        if (n == calls) {
            done.set();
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
    Done done;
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
                    done.set();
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
