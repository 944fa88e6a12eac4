// One send through a connection to an input against calling the input's receive directly.
#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>

#include "fakes.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using qn::test::FakeInput;
using qn::test::FakeMessage;
using qn::test::FakeOutput;

// Shared by the output, the inputs and the messages of both benchmarks.
const char* const kSample = "bench::Sample";

void BM_Input_DirectReceive(benchmark::State& state) {
    FakeInput input(kSample);
    qn::InputBase* base = &input;
    // Hides from the compiler that base points to input, so it cannot settle the call at compile
    // time.
    benchmark::DoNotOptimize(base);
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<FakeMessage>(kSample);
    for (auto _ : state) {
        base->receive(message);
    }
    benchmark::DoNotOptimize(input.received_);
}
BENCHMARK(BM_Input_DirectReceive);

void BM_Connection_Send(benchmark::State& state) {
    FakeOutput output(kSample);
    FakeInput input(kSample);
    // Declared after both ends, so it is destroyed before them.
    qn::ScopedConnection connection = qn::connect(&output, &input);
    // Made once outside the loop, which keeps its allocation out of the timing.
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<FakeMessage>(kSample);
    for (auto _ : state) {
        output.send(message);
    }
    benchmark::DoNotOptimize(input.received_);
}
BENCHMARK(BM_Connection_Send);

} // namespace
