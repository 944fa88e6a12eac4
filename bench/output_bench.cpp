// Delivery through OutputBase::send against a plain loop over the same subscriber functions.
#include <qn/message.hpp>
#include <qn/output.hpp>

#include <benchmark/benchmark.h>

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

using Subscriber = std::function<void(const std::shared_ptr<qn::MessageBase>&)>;

Subscriber counting(long& total) {
    return [&total](const std::shared_ptr<qn::MessageBase>& m) {
        total += static_cast<const BenchMessage&>(*m).value;
    };
}

void BM_PlainLoop_Deliver(benchmark::State& state) {
    long total = 0;
    const std::vector<Subscriber> subscribers(static_cast<std::size_t>(state.range(0)),
                                              counting(total));
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<BenchMessage>();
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
    const std::shared_ptr<qn::MessageBase> message = std::make_shared<BenchMessage>();
    for (auto _ : state) {
        output.send(message);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_Output_Send)->Arg(1)->Arg(8)->Arg(64);

} // namespace
