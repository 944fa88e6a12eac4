// Messages crossing threads, end to end as a pipeline has them: a source thread sends, a queue
// hands the message to a worker thread, and the worker passes it to an input. The library's road
// (Output -> QueuedInput -> worker -> Output -> Input, blocking or spinning before it blocks)
// against a hand-written mutex and condition-variable queue, a oneTBB flow graph and a
// single-producer queue polled without a pause (Boost.Lockfree's spsc_queue).
//
// Latency: the source sends one message every 50 us, slower than the worker takes it, so every
// message finds the worker waiting (asleep, spinning or polling); counters p50_ns and p99_ns are
// the send-to-handler times, cpu_ns the processor time per message spent outside the source
// thread (the worker's, and a flow graph's idle workers'). Throughput: the source sends as fast
// as it can into a queue of 64 that makes it wait when full; the time is per message.
#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <tbb/flow_graph.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Stamp : qn::Message<Stamp> {
    static constexpr const char* typeName = "bench::Stamp";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    std::int64_t sentNs = 0;
};
using StampPtr = std::shared_ptr<const Stamp>;

constexpr std::size_t kCapacity = 64;
constexpr std::int64_t kPeriodNs = 50'000;
constexpr auto kSpin = 100us; // longer than the period: the worker is spinning when one arrives
constexpr benchmark::IterationCount kPacedMessages = 4000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpuNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What the final input does with each message: note how long it took to come.
class Sink {
public:
    explicit Sink(std::size_t expected) { latencies_.reserve(expected); }
    void take(const Stamp& stamp) { latencies_.push_back(nowNs() - stamp.sentNs); }
    // Once the worker has finished.
    void report(benchmark::State& state, double otherCpuNs) {
        if (!latencies_.empty()) {
            std::sort(latencies_.begin(), latencies_.end());
            const std::size_t n = latencies_.size();
            state.counters["p50_ns"] = static_cast<double>(latencies_[n / 2]);
            state.counters["p99_ns"] = static_cast<double>(latencies_[n * 99 / 100]);
            state.counters["cpu_ns"] = otherCpuNs / static_cast<double>(n);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(latencies_.size()));
    }

private:
    std::vector<std::int64_t> latencies_;
};

// The library's road: the source's output feeds the worker's queued input, the worker forwards
// each message on its own output (as a pass-through node would) to the input of the next node.
class LibraryRoad {
public:
    LibraryRoad(Sink& sink, bool spin)
        : sink_([&sink](const Stamp& s) { sink.take(s); }), queue_(kCapacity) {
        queue_.setPolicy(qn::QueuePolicy::Block);
        queue_.setBlockTimeout(10s);
        if (spin) {
            queue_.setSpinBeforeWait(kSpin);
        }
        connections_.emplace_back(qn::connect(&source_, &queue_));
        connections_.emplace_back(qn::connect(&forward_, &sink_));
        worker_ = std::thread([this] {
            while (StampPtr stamp = queue_.pop(std::chrono::hours::max())) {
                // A const message forwarded as it came: the output takes a non-const pointer.
                forward_.send(std::const_pointer_cast<Stamp>(stamp));
            }
        });
    }
    void send(const std::shared_ptr<Stamp>& stamp) { source_.send(stamp); }
    void finish() {
        queue_.close();
        worker_.join();
    }

private:
    qn::Output<Stamp> source_;
    qn::Output<Stamp> forward_;
    qn::Input<Stamp> sink_;
    qn::QueuedInput<Stamp> queue_;
    std::vector<qn::ScopedConnection> connections_;
    std::thread worker_;
};

// What one would write by hand: a deque under a mutex, a condition variable each way; its worker
// hands each message to `Consumer::take`.
template <class Message, class Consumer>
class MutexQueueRoad {
    using MessagePtr = std::shared_ptr<const Message>;

public:
    explicit MutexQueueRoad(Consumer& sink) : sink_(sink) {
        worker_ = std::thread([this] {
            while (MessagePtr m = pop()) {
                sink_.take(*m);
            }
        });
    }
    void send(const std::shared_ptr<Message>& m) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return items_.size() < kCapacity; });
            items_.push_back(m);
        }
        ready_.notify_one();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
        worker_.join();
    }

private:
    MessagePtr pop() {
        MessagePtr m;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !items_.empty() || closed_; });
            if (items_.empty()) {
                return nullptr;
            }
            m = std::move(items_.front());
            items_.pop_front();
        }
        room_.notify_one();
        return m;
    }

    Consumer& sink_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<MessagePtr> items_;
    bool closed_ = false;
    std::thread worker_;
};
using MutexRoad = MutexQueueRoad<Stamp, Sink>;

// A serial function node of a flow graph: its queue and TBB's workers do the hand-off.
class FlowGraphRoad {
public:
    explicit FlowGraphRoad(Sink& sink)
        : node_(graph_, tbb::flow::serial, [&sink](const StampPtr& stamp) {
              sink.take(*stamp);
              return tbb::flow::continue_msg();
          }) {}
    void send(const std::shared_ptr<Stamp>& stamp) { node_.try_put(stamp); }
    void finish() { graph_.wait_for_all(); }

private:
    tbb::flow::graph graph_;
    tbb::flow::function_node<StampPtr, tbb::flow::continue_msg> node_;
};

// A worker polling a lock-free single-producer queue without ever sleeping.
class SpscRoad {
public:
    explicit SpscRoad(Sink& sink) : sink_(sink) {
        worker_ = std::thread([this] {
            StampPtr stamp;
            for (;;) {
                if (queue_.pop(stamp)) {
                    sink_.take(*stamp);
                    stamp.reset();
                } else if (done_.load(std::memory_order_acquire)) {
                    if (queue_.read_available() == 0) {
                        return;
                    }
                }
            }
        });
    }
    void send(const std::shared_ptr<Stamp>& stamp) {
        while (!queue_.push(stamp)) {
        }
    }
    void finish() {
        done_.store(true, std::memory_order_release);
        worker_.join();
    }

private:
    Sink& sink_;
    boost::lockfree::spsc_queue<StampPtr, boost::lockfree::capacity<kCapacity>> queue_;
    std::atomic<bool> done_{false};
    std::thread worker_;
};

// Sends one message per iteration, at the period when `paced`, and reports what the sink saw.
template <class Road, class... Args>
void runRoad(benchmark::State& state, bool paced, Args&&... args) {
    Sink sink(static_cast<std::size_t>(state.max_iterations));
    Road road(sink, std::forward<Args>(args)...);
    const double cpuBefore = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuNs(CLOCK_THREAD_CPUTIME_ID);
    std::int64_t next = nowNs();
    for (auto _ : state) {
        if (paced) {
            next += kPeriodNs;
            while (nowNs() < next) {
                // The source paces itself by the clock: a sleep would add its own lateness.
            }
        }
        auto stamp = std::make_shared<Stamp>();
        stamp->sentNs = nowNs();
        road.send(stamp);
    }
    road.finish();
    const double cpuAfter = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuNs(CLOCK_THREAD_CPUTIME_ID);
    sink.report(state, cpuAfter - cpuBefore);
}

void BM_Handoff_QueuedInput(benchmark::State& state) { runRoad<LibraryRoad>(state, true, false); }
BENCHMARK(BM_Handoff_QueuedInput)->Iterations(kPacedMessages)->UseRealTime();

void BM_Handoff_QueuedInputSpin(benchmark::State& state) {
    runRoad<LibraryRoad>(state, true, true);
}
BENCHMARK(BM_Handoff_QueuedInputSpin)->Iterations(kPacedMessages)->UseRealTime();

void BM_Handoff_MutexQueue(benchmark::State& state) { runRoad<MutexRoad>(state, true); }
BENCHMARK(BM_Handoff_MutexQueue)->Iterations(kPacedMessages)->UseRealTime();

void BM_Handoff_FlowGraph(benchmark::State& state) { runRoad<FlowGraphRoad>(state, true); }
BENCHMARK(BM_Handoff_FlowGraph)->Iterations(kPacedMessages)->UseRealTime();

void BM_Handoff_SpscPolling(benchmark::State& state) { runRoad<SpscRoad>(state, true); }
BENCHMARK(BM_Handoff_SpscPolling)->Iterations(kPacedMessages)->UseRealTime();

void BM_Pipeline_QueuedInput(benchmark::State& state) { runRoad<LibraryRoad>(state, false, false); }
BENCHMARK(BM_Pipeline_QueuedInput)->UseRealTime();

void BM_Pipeline_QueuedInputSpin(benchmark::State& state) {
    runRoad<LibraryRoad>(state, false, true);
}
BENCHMARK(BM_Pipeline_QueuedInputSpin)->UseRealTime();

void BM_Pipeline_MutexQueue(benchmark::State& state) { runRoad<MutexRoad>(state, false); }
BENCHMARK(BM_Pipeline_MutexQueue)->UseRealTime();

void BM_Pipeline_FlowGraph(benchmark::State& state) { runRoad<FlowGraphRoad>(state, false); }
BENCHMARK(BM_Pipeline_FlowGraph)->UseRealTime();

void BM_Pipeline_SpscPolling(benchmark::State& state) { runRoad<SpscRoad>(state, false); }
BENCHMARK(BM_Pipeline_SpscPolling)->UseRealTime();

// Saturated, as a user wires a worker: a source node's output feeds a node's queued input
// (capacity 64, the sender waiting when it is full), the node's worker activity forwards each
// 64-byte message on the node's output to the next node's input. Against the hand-written mutex
// and condition-variable queue whose worker calls the same final function. Time per message
// (real), and cpu_ns: the processor time per message of the whole process, every thread.
struct Small : qn::Message<Small> {
    static constexpr const char* typeName = "bench::Small";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    std::array<char, 64> bytes{};
};
using SmallPtr = std::shared_ptr<const Small>;

// What the last input does: reads the message.
struct Tally {
    void take(const Small& m) {
        sum += static_cast<unsigned char>(m.bytes[7]);
        ++count;
    }
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
};

class WorkerNodeRoad {
public:
    explicit WorkerNodeRoad(Tally& tally) : sink_([&tally](const Small& m) { tally.take(m); }) {
        queue_.setPolicy(qn::QueuePolicy::Block);
        queue_.setBlockTimeout(10s);
        connections_.emplace_back(qn::connect(&source_, &queue_));
        connections_.emplace_back(qn::connect(&forward_, &sink_));
        node_.start();
    }
    void send(const std::shared_ptr<Small>& m) { source_.send(m); }
    void finish() { node_.stop(); }

private:
    qn::Output<Small> source_;
    qn::NodeBase node_;
    qn::QueuedInput<Small> queue_{kCapacity};
    qn::Output<Small> forward_;
    qn::Input<Small> sink_;
    std::vector<qn::ScopedConnection> connections_;
    qn::WorkerActivity<Small> worker_{
        node_, queue_, [this](SmallPtr m) { forward_.send(std::const_pointer_cast<Small>(m)); }};
};

template <class Road>
void runSaturated(benchmark::State& state) {
    Tally tally;
    std::uint64_t sent = 0;
    {
        Road road(tally);
        const double cpuBefore = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        for (auto _ : state) {
            auto m = std::make_shared<Small>();
            m->bytes[7] = static_cast<char>(sent);
            road.send(m);
            ++sent;
        }
        road.finish();
        const double cpu = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
        state.counters["cpu_ns"] = cpu / static_cast<double>(sent);
    }
    if (tally.count != sent) {
        state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void BM_Saturated_WorkerActivity(benchmark::State& state) { runSaturated<WorkerNodeRoad>(state); }
BENCHMARK(BM_Saturated_WorkerActivity)->UseRealTime();

void BM_Saturated_MutexQueue(benchmark::State& state) {
    runSaturated<MutexQueueRoad<Small, Tally>>(state);
}
BENCHMARK(BM_Saturated_MutexQueue)->UseRealTime();

} // namespace
