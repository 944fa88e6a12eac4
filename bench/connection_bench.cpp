// One send through a connection to an input against calling the input's receive directly.
#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Sample : qn::MessageBase {
    std::string messageType() const override { return "bench::Sample"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

struct SampleOutput : qn::OutputBase {
    std::string messageType() const override { return "bench::Sample"; }
};

struct CountingInput : qn::InputBase {
    void receive(const std::shared_ptr<qn::MessageBase>& message) override {
        benchmark::DoNotOptimize(message.get());
        ++count;
    }
    std::string messageType() const override { return "bench::Sample"; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
    long count = 0;
};

void BM_Input_DirectReceive(benchmark::State& state) {
    CountingInput input;
    qn::InputBase* base = &input;
    benchmark::DoNotOptimize(base);
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<Sample>();
    for (auto _ : state) {
        base->receive(message);
    }
    benchmark::DoNotOptimize(input.count);
}
BENCHMARK(BM_Input_DirectReceive);

void BM_Connection_Send(benchmark::State& state) {
    SampleOutput output;
    CountingInput input;
    qn::ScopedConnection connection = qn::connect(&output, &input);
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<Sample>();
    for (auto _ : state) {
        output.send(message);
    }
    benchmark::DoNotOptimize(input.count);
}
BENCHMARK(BM_Connection_Send);

} // namespace
