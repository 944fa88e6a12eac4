// Reading and writing a datum through a bound property against touching the variable directly,
// and a property with a range against one without.
#include <qn/property.hpp>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

void BM_Variable_SetGet(benchmark::State& state) {
    double gain = 0;
    double next = 1;
    for (auto _ : state) {
        // The same compare-then-store the value does, so both sides do the same work.
        if (gain != next) {
            gain = next;
        }
        benchmark::DoNotOptimize(gain);
        double read = gain;
        benchmark::DoNotOptimize(read);
        next = -next;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Variable_SetGet);

// The same loops over a property without a constraint and over one with a range the values
// stay within, so the difference is the check alone.
std::unique_ptr<qn::PropertyBase> plainGain(double& gain) { return qn::bindProperty(gain); }
std::unique_ptr<qn::PropertyBase> rangedGain(double& gain) {
    return qn::bindProperty(gain, "gain", qn::range(-10.0, 10.0));
}

template <std::unique_ptr<qn::PropertyBase> (*Make)(double&)>
void BM_Property_SetGet(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property = Make(gain);
    auto& value = dynamic_cast<qn::Value<double>&>(property->value());
    double next = 1;
    for (auto _ : state) {
        value.set(next);
        double read = value.get();
        benchmark::DoNotOptimize(read);
        next = -next;
        benchmark::ClobberMemory();
    }
}
BENCHMARK_TEMPLATE(BM_Property_SetGet, plainGain)->Name("BM_Property_SetGet");
BENCHMARK_TEMPLATE(BM_Property_SetGet, rangedGain)->Name("BM_Property_SetGet_Range");

template <std::unique_ptr<qn::PropertyBase> (*Make)(double&)>
void BM_Property_SetFromStringGetAsString(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property = Make(gain);
    const std::string texts[] = {"1.5", "-2.25"};
    std::size_t i = 0;
    for (auto _ : state) {
        property->value().setFromString(texts[i ^= 1]);
        std::string read = property->value().getAsString();
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK_TEMPLATE(BM_Property_SetFromStringGetAsString, plainGain)
    ->Name("BM_Property_SetFromStringGetAsString");
BENCHMARK_TEMPLATE(BM_Property_SetFromStringGetAsString, rangedGain)
    ->Name("BM_Property_SetFromStringGetAsString_Range");

} // namespace
