// What tracing costs: delivery to 8 inputs and a queued hand-off across threads, with tracing
// compiled in but off, with stamps and histograms, and with the trace file, against the same
// code as it was before tracing existed (an ordered map of functions under a mutex for the
// delivery; the bounded queue of shared pointers for the queued input).
//
// The delivery figures come from batches interleaved inside one benchmark, so each batch meets
// the same caches and the same machine load: counters `off_vs_untraced` (ratio), and
// `stats_ns_per_hop` and `file_ns_per_hop` (nanoseconds added per message handed to one input).
// Each batch sends fresh messages, so every send stamps one as a real source does. A file batch
// writes fewer events than a thread's buffer holds and lets the writer empty it afterwards,
// outside the measured time: what is measured is what a sender pays, with no event dropped.
#include "allocation_counter.hpp"

#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>
#include <qn/trace.hpp>
#include <qn/typed.hpp>

#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct BenchMessage : qn::MessageBase {
    std::string messageType() const override { return "BenchMessage"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    long value = 1;
};
using MessagePtr = std::shared_ptr<qn::MessageBase>;

struct BenchOutput : qn::OutputBase {
    std::string messageType() const override { return "BenchMessage"; }
};

struct CountingInput : qn::InputBase {
    void receive(const MessagePtr& message) override {
        total += static_cast<const BenchMessage&>(*message).value;
    }
    std::string messageType() const override { return "BenchMessage"; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
    long total = 0;
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setLevel(int level) { qn::TraceHooks::level.store(level); }

constexpr int kHops = 8;
constexpr int kBatch = 200; // 200 sends x 17 events: well within one thread's buffer

void BM_TraceCost_Delivery(benchmark::State& state) {
    std::vector<std::unique_ptr<CountingInput>> inputs;
    BenchOutput output;
    std::vector<qn::ScopedConnection> connections;
    std::map<unsigned long, std::function<void(const MessagePtr&)>> untraced;
    std::mutex untracedMutex;
    for (int i = 0; i < kHops; ++i) {
        inputs.push_back(std::make_unique<CountingInput>());
        connections.emplace_back(qn::connect(&output, inputs.back().get()));
        qn::InputBase* input = inputs.back().get();
        untraced.emplace(i, [input](const MessagePtr& m) { input->receive(m); });
    }
    qn::test::TempDir dir;
    qn::Tracing::startFile(dir / "trace.json");

    std::vector<MessagePtr> messages(kBatch);
    const auto fresh = [&messages] {
        for (auto& m : messages) {
            m = std::make_shared<BenchMessage>();
        }
    };
    double untracedNs = 0, offNs = 0, statsNs = 0, fileNs = 0;
    for (auto _ : state) {
        fresh();
        std::int64_t t = nowNs();
        for (const MessagePtr& m : messages) {
            std::lock_guard<std::mutex> lock(untracedMutex);
            for (const auto& entry : untraced) {
                entry.second(m);
            }
        }
        untracedNs += static_cast<double>(nowNs() - t);

        setLevel(0);
        fresh();
        t = nowNs();
        for (const MessagePtr& m : messages) {
            output.send(m);
        }
        offNs += static_cast<double>(nowNs() - t);

        setLevel(1);
        fresh();
        t = nowNs();
        for (const MessagePtr& m : messages) {
            output.send(m);
        }
        statsNs += static_cast<double>(nowNs() - t);

        setLevel(2);
        fresh();
        t = nowNs();
        for (const MessagePtr& m : messages) {
            output.send(m);
        }
        fileNs += static_cast<double>(nowNs() - t);
        setLevel(0);
        state.PauseTiming();
        std::this_thread::sleep_for(30ms); // the writer empties the buffer
        state.ResumeTiming();
    }
    const std::uint64_t dropped = qn::Tracing::droppedEvents();
    qn::Tracing::stop();
    const double sends = static_cast<double>(state.iterations()) * kBatch;
    state.counters["untraced_ns"] = untracedNs / sends;
    state.counters["off_ns"] = offNs / sends;
    state.counters["off_vs_untraced"] = offNs / untracedNs;
    state.counters["stats_ns_per_hop"] = (statsNs - offNs) / sends / kHops;
    state.counters["file_ns_per_hop"] = (fileNs - offNs) / sends / kHops;
    state.counters["dropped"] = static_cast<double>(dropped);
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_TraceCost_Delivery)->Iterations(30)->UseRealTime();

// --- across threads: source -> queued input -> worker -> output -> input ---

struct Stamp : qn::Message<Stamp> {
    static constexpr const char* typeName = "bench::TraceStamp";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    std::int64_t sentNs = 0;
};
using StampPtr = std::shared_ptr<const Stamp>;

// The queued input as it was before tracing: the same checks and queue, nothing kept per hop.
class UntracedQueuedInput : public qn::detail::TypedInputBase<Stamp> {
public:
    explicit UntracedQueuedInput(std::size_t capacity)
        : qn::detail::TypedInputBase<Stamp>({}, {}), queue_(capacity) {}
    void receive(const MessagePtr& message) override {
        queue_.push(qn::detail::checkedMessage<Stamp>(*this, message));
    }
    StampPtr pop(std::chrono::hours timeout) { return queue_.pop(timeout).value_or(nullptr); }
    void close() { queue_.close(); }
    void block() {
        queue_.setOverflow(qn::QueuePolicy::Block);
        queue_.setBlockTimeout(10s);
    }

private:
    qn::detail::BoundedQueue<StampPtr> queue_;
};

class TracedQueuedInput : public qn::QueuedInput<Stamp> {
public:
    explicit TracedQueuedInput(std::size_t capacity) : qn::QueuedInput<Stamp>(capacity) {}
    void block() {
        setPolicy(qn::QueuePolicy::Block);
        setBlockTimeout(10s);
    }
};

template <class Queue>
class Road {
public:
    explicit Road(std::vector<std::int64_t>& latencies)
        : sink_([&latencies](const Stamp& s) { latencies.push_back(nowNs() - s.sentNs); }),
          queue_(64) {
        queue_.block();
        connections_.emplace_back(qn::connect(&source_, &queue_));
        connections_.emplace_back(qn::connect(&forward_, &sink_));
        worker_ = std::thread([this] {
            while (StampPtr stamp = queue_.pop(std::chrono::hours::max())) {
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
    Queue queue_;
    std::vector<qn::ScopedConnection> connections_;
    std::thread worker_;
};

// range(0): 0 the queued input before tracing, 1 tracing off, 2 stamps and histograms, 3 and
// the trace file. range(1): 1 paced at one message every 50 us (the latency), 0 as fast as the
// queue lets the source go (the time per message).
template <class Queue>
void runRoad(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0)) - 1;
    const bool paced = state.range(1) != 0;
    qn::test::TempDir dir;
    if (level == 2) {
        qn::Tracing::startFile(dir / "trace.json");
    } else if (level == 1) {
        qn::Tracing::start();
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(state.max_iterations));
    {
        Road<Queue> road(latencies);
        std::int64_t next = nowNs();
        for (auto _ : state) {
            if (paced) {
                next += 50'000;
                while (nowNs() < next) {
                }
            }
            auto stamp = std::make_shared<Stamp>();
            stamp->sentNs = nowNs();
            road.send(stamp);
        }
        road.finish();
    }
    qn::Tracing::stop();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p50_ns"] = static_cast<double>(latencies[latencies.size() / 2]);
    }
}

void BM_TraceCost_Queue(benchmark::State& state) {
    if (state.range(0) == 0) {
        runRoad<UntracedQueuedInput>(state);
    } else {
        runRoad<TracedQueuedInput>(state);
    }
}
BENCHMARK(BM_TraceCost_Queue)
    ->ArgNames({"tracing", "paced"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->UseRealTime();
BENCHMARK(BM_TraceCost_Queue)
    ->ArgNames({"tracing", "paced"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Iterations(4000)
    ->UseRealTime();

} // namespace
