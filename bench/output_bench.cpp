// Delivery through OutputBase::send against a plain loop over the same subscriber functions (the
// limit), Boost.Signals2 and a oneTBB flow graph handing the same shared pointer to N receivers.
#include "allocation_counter.hpp"

#include <qn/message.hpp>
#include <qn/output.hpp>

#include <benchmark/benchmark.h>
#include <boost/signals2/signal.hpp>
#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct BenchMessage : qn::MessageBase {
    std::string messageType() const override { return "BenchMessage"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    long value = 1;
};

struct BenchOutput : qn::OutputBase {
    std::string messageType() const override { return "BenchMessage"; }
};

using MessagePtr = std::shared_ptr<qn::MessageBase>;
using Subscriber = std::function<void(const MessagePtr&)>;

Subscriber counting(long& total) {
    return [&total](const MessagePtr& m) { total += static_cast<const BenchMessage&>(*m).value; };
}

void BM_PlainLoop_Deliver(benchmark::State& state) {
    long total = 0;
    const std::vector<Subscriber> subscribers(static_cast<std::size_t>(state.range(0)),
                                              counting(total));
    const MessagePtr message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        for (const auto& f : subscribers) {
            f(message);
        }
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_PlainLoop_Deliver)->Arg(1)->Arg(8)->Arg(64);

void BM_Output_Send(benchmark::State& state) {
    long total = 0;
    BenchOutput output;
    for (long i = 0; i < state.range(0); ++i) {
        output.subscribe(counting(total));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        output.send(message);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Output_Send)->Arg(1)->Arg(8)->Arg(64);

void BM_Signals2_Deliver(benchmark::State& state) {
    long total = 0;
    boost::signals2::signal<void(const MessagePtr&)> signal;
    for (long i = 0; i < state.range(0); ++i) {
        signal.connect(counting(total));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal(message);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Signals2_Deliver)->Arg(1)->Arg(8)->Arg(64);

// One counter per receiver, on its own cache line: with worker threads the receivers run at once.
struct alignas(64) ReceiverTotal {
    long value = 0;
};

// A broadcast node feeding N serial function nodes; one delivery is try_put + wait_for_all.
void runFlowGraph(benchmark::State& state) {
    namespace flow = tbb::flow;
    std::vector<ReceiverTotal> totals(static_cast<std::size_t>(state.range(0)));
    flow::graph graph;
    flow::broadcast_node<MessagePtr> source(graph);
    std::vector<std::unique_ptr<flow::function_node<MessagePtr, flow::continue_msg>>> receivers;
    for (auto& total : totals) {
        receivers.push_back(std::make_unique<flow::function_node<MessagePtr, flow::continue_msg>>(
            graph, flow::serial, [&total](const MessagePtr& m) {
                total.value += static_cast<const BenchMessage&>(*m).value;
                return flow::continue_msg();
            }));
        flow::make_edge(source, *receivers.back());
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    const qn_bench::AllocationCounter allocations; // this thread's share only
    for (auto _ : state) {
        source.try_put(message);
        graph.wait_for_all();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(totals.data());
}

void BM_FlowGraph_Deliver_OneThread(benchmark::State& state) {
    tbb::task_arena arena(1);
    arena.execute([&state] { runFlowGraph(state); });
}
BENCHMARK(BM_FlowGraph_Deliver_OneThread)->Arg(1)->Arg(8)->Arg(64);

void BM_FlowGraph_Deliver_Workers(benchmark::State& state) { runFlowGraph(state); }
BENCHMARK(BM_FlowGraph_Deliver_Workers)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

} // namespace
