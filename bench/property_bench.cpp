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

void BM_Property_SetGet(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property = qn::bindProperty(gain);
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
BENCHMARK(BM_Property_SetGet);

void BM_Property_SetGet_Range(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property =
        qn::bindProperty(gain, "gain", qn::range(-10.0, 10.0));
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
BENCHMARK(BM_Property_SetGet_Range);

void BM_Property_SetFromStringGetAsString(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property = qn::bindProperty(gain);
    const std::string texts[] = {"1.5", "-2.25"};
    std::size_t i = 0;
    for (auto _ : state) {
        property->value().setFromString(texts[i ^= 1]);
        std::string read = property->value().getAsString();
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_Property_SetFromStringGetAsString);

void BM_Property_SetFromStringGetAsString_Range(benchmark::State& state) {
    double gain = 0;
    const std::unique_ptr<qn::PropertyBase> property =
        qn::bindProperty(gain, "gain", qn::range(-10.0, 10.0));
    const std::string texts[] = {"1.5", "-2.25"};
    std::size_t i = 0;
    for (auto _ : state) {
        property->value().setFromString(texts[i ^= 1]);
        std::string read = property->value().getAsString();
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_Property_SetFromStringGetAsString_Range);

} // namespace
