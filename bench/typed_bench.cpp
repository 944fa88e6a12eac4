// Delivery to a typed input through OutputBase::send, against calling the same handler directly.
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>

#include <istream>
#include <memory>
#include <ostream>

namespace {

struct BenchFrame : qn::Message<BenchFrame> {
    static constexpr const char* typeName = "bench::Frame";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    long value = 1;
};

using Handler = qn::Input<BenchFrame>::Handler;

Handler counting(long& total) {
    return [&total](const std::shared_ptr<const BenchFrame>& f) { total += f->value; };
}

// The baseline: the handler called with a pointer of the right type, nothing in between.
void BM_TypedDirect_HandlerCall(benchmark::State& state) {
    long total = 0;
    const Handler handler = counting(total);
    const std::shared_ptr<const BenchFrame> frame = std::make_shared<BenchFrame>();
    for (auto _ : state) {
        handler(frame);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_TypedDirect_HandlerCall);

// The input's own work: type check and typed pointer, then the handler.
void BM_TypedInput_Receive(benchmark::State& state) {
    long total = 0;
    qn::Input<BenchFrame> input(counting(total));
    const std::shared_ptr<qn::MessageBase> frame = std::make_shared<BenchFrame>();
    for (auto _ : state) {
        input.receive(frame);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_TypedInput_Receive);

// The whole road: the output's lock and subscriber, then the input, as a connection wires it.
void BM_TypedInput_ThroughOutputSend(benchmark::State& state) {
    long total = 0;
    qn::Input<BenchFrame> input(counting(total));
    qn::Output<BenchFrame> output;
    output.subscribe([&input](const std::shared_ptr<qn::MessageBase>& m) { input.receive(m); });
    const std::shared_ptr<qn::MessageBase> frame = std::make_shared<BenchFrame>();
    for (auto _ : state) {
        output.send(frame);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_TypedInput_ThroughOutputSend);

// A queued input on the same thread: receive then pop, the queue's cost without contention.
void BM_QueuedInput_ReceivePop(benchmark::State& state) {
    qn::QueuedInput<BenchFrame> input(16);
    const std::shared_ptr<qn::MessageBase> frame = std::make_shared<BenchFrame>();
    long total = 0;
    for (auto _ : state) {
        input.receive(frame);
        total += input.pop(std::chrono::milliseconds(0))->value;
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_QueuedInput_ReceivePop);

} // namespace
