// Delivery: OutputBase::send through connections to N inputs, against a plain loop over the same
// subscriber functions (the limit), Boost.Signals2 and a oneTBB flow graph handing the same shared
// pointer to N receivers.
#include "allocation_counter.hpp"

#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>
#include <boost/signals2/signal.hpp>
#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

namespace {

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

// N inputs, each its own object, as the receivers of a real output are.
std::vector<std::unique_ptr<CountingInput>> makeInputs(const benchmark::State& state) {
    std::vector<std::unique_ptr<CountingInput>> inputs;
    for (long i = 0; i < state.range(0); ++i) {
        inputs.push_back(std::make_unique<CountingInput>());
    }
    return inputs;
}

// What a connection subscribes on the output: a function handing the message to its input.
std::function<void(const MessagePtr&)> receiveBy(qn::InputBase* input) {
    return [input](const MessagePtr& m) { input->receive(m); };
}

void BM_PlainLoop_Deliver(benchmark::State& state) {
    const auto inputs = makeInputs(state);
    std::vector<std::function<void(const MessagePtr&)>> subscribers;
    for (const auto& input : inputs) {
        subscribers.push_back(receiveBy(input.get()));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        for (const auto& f : subscribers) {
            f(message);
        }
    }
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_PlainLoop_Deliver)->Arg(1)->Arg(8)->Arg(64);

// The floor the design sets for send: the same functions in an ordered map under a mutex.
void BM_MapUnderMutex_Deliver(benchmark::State& state) {
    const auto inputs = makeInputs(state);
    std::map<unsigned long, std::function<void(const MessagePtr&)>> subscribers;
    std::mutex mutex;
    unsigned long id = 0;
    for (const auto& input : inputs) {
        subscribers.emplace(id++, receiveBy(input.get()));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : subscribers) {
            entry.second(message);
        }
    }
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_MapUnderMutex_Deliver)->Arg(1)->Arg(8)->Arg(64);

void BM_Output_Send(benchmark::State& state) {
    const auto inputs = makeInputs(state);
    BenchOutput output;
    std::vector<qn::ScopedConnection> connections;
    for (const auto& input : inputs) {
        connections.emplace_back(qn::connect(&output, input.get()));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        output.send(message);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_Output_Send)->Arg(1)->Arg(8)->Arg(64);

// The same delivery with every input expecting a rate: each delivery also counts the message.
void BM_Output_Send_RateExpected(benchmark::State& state) {
    const auto inputs = makeInputs(state);
    BenchOutput output;
    std::vector<qn::ScopedConnection> connections;
    for (const auto& input : inputs) {
        input->expectRate(30.0, 0.2);
        connections.emplace_back(qn::connect(&output, input.get()));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        output.send(message);
    }
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_Output_Send_RateExpected)->Arg(8);

// The same delivery to the library's typed inputs, as users wire them: each checks the message's
// type, then calls its handler, taking the message by reference or as a shared pointer.
struct TypedMessage : qn::Message<TypedMessage> {
    static constexpr const char* typeName = "bench::TypedMessage";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    long value = 1;
};

template <class Handler>
void typedDelivery(benchmark::State& state, Handler handler) {
    qn::Output<TypedMessage> output;
    std::vector<std::unique_ptr<qn::Input<TypedMessage>>> inputs;
    std::vector<qn::ScopedConnection> connections;
    for (long i = 0; i < state.range(0); ++i) {
        inputs.push_back(std::make_unique<qn::Input<TypedMessage>>(handler));
        connections.emplace_back(qn::connect(&output, inputs.back().get()));
    }
    const MessagePtr message = std::make_shared<TypedMessage>();
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        output.send(message);
    }
    allocations.report(state);
}

void BM_Output_Send_TypedInputs(benchmark::State& state) {
    long total = 0;
    typedDelivery(state, [&total](const TypedMessage& m) { total += m.value; });
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Output_Send_TypedInputs)->Arg(1)->Arg(8)->Arg(64);

void BM_Output_Send_TypedSharedInputs(benchmark::State& state) {
    long total = 0;
    typedDelivery(state,
                  [&total](const std::shared_ptr<const TypedMessage>& m) { total += m->value; });
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Output_Send_TypedSharedInputs)->Arg(1)->Arg(8)->Arg(64);

void BM_Signals2_Deliver(benchmark::State& state) {
    const auto inputs = makeInputs(state);
    boost::signals2::signal<void(const MessagePtr&)> signal;
    for (const auto& input : inputs) {
        signal.connect(receiveBy(input.get()));
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        signal(message);
    }
    allocations.report(state);
    benchmark::DoNotOptimize(inputs.front()->total);
}
BENCHMARK(BM_Signals2_Deliver)->Arg(1)->Arg(8)->Arg(64);

// A broadcast node feeding N serial function nodes, each handing the message to its input. The
// messages stream in as a source would send them, and the graph is waited for once per batch, not
// after every message: the time per message is what a stream through the graph costs.
void runFlowGraph(benchmark::State& state) {
    namespace flow = tbb::flow;
    using Receiver = flow::function_node<MessagePtr, flow::continue_msg>;
    const auto inputs = makeInputs(state);
    flow::graph graph;
    flow::broadcast_node<MessagePtr> source(graph);
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (const auto& input : inputs) {
        receivers.push_back(std::make_unique<Receiver>(graph, flow::serial,
                                                       [input = input.get()](const MessagePtr& m) {
                                                           input->receive(m);
                                                           return flow::continue_msg();
                                                       }));
        flow::make_edge(source, *receivers.back());
    }
    // Distinct messages, as a source sends them, so that workers handling different messages do
    // not share one reference count.
    constexpr benchmark::IterationCount kBatch = 1000;
    std::vector<MessagePtr> messages;
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) {
        messages.push_back(std::make_shared<BenchMessage>());
    }
    const qn_bench::AllocationCounter allocations; // this thread's share only
    while (state.KeepRunningBatch(kBatch)) {
        for (const MessagePtr& message : messages) {
            source.try_put(message);
        }
        graph.wait_for_all();
    }
    allocations.report(state);
    benchmark::DoNotOptimize(inputs.front()->total);
}

void BM_FlowGraph_Deliver_OneThread(benchmark::State& state) {
    tbb::task_arena arena(1);
    arena.execute([&state] { runFlowGraph(state); });
}
BENCHMARK(BM_FlowGraph_Deliver_OneThread)->Arg(1)->Arg(8)->Arg(64);

void BM_FlowGraph_Deliver_Workers(benchmark::State& state) { runFlowGraph(state); }
BENCHMARK(BM_FlowGraph_Deliver_Workers)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Several threads sending on one output at once. The output holds its lock for the whole delivery,
// so sends are serialised. The time per send is the wall time over all threads' sends: against
// one thread, 1/T would be fully parallel, 1 serialised at no cost, more than 1 what contention
// for the lock adds.
void BM_Output_Send_Threads(benchmark::State& state) {
    struct Shared {
        std::vector<std::unique_ptr<CountingInput>> inputs;
        BenchOutput output;
        std::vector<qn::ScopedConnection> connections;
    };
    static Shared* shared = nullptr; // set up by thread 0 before the threads start together
    if (state.thread_index() == 0) {
        shared = new Shared{makeInputs(state), {}, {}};
        for (const auto& input : shared->inputs) {
            shared->connections.emplace_back(qn::connect(&shared->output, input.get()));
        }
    }
    const MessagePtr message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        shared->output.send(message);
    }
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_Output_Send_Threads)->Arg(8)->ThreadRange(1, 4)->UseRealTime();

} // namespace
