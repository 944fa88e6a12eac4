// Lookup of an element by dotted path against walking the maps by hand.
#include "allocation_counter.hpp"

#include <qn/node.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct Tree {
    Tree() {
        root_.addNode("camera", std::make_unique<qn::NodeBase>());
        root_.node("camera")->addNode("sensor", std::make_unique<qn::NodeBase>());
        qn::NodeBase* sensor = root_.node("camera.sensor");
        sensor->addProperty("gain", qn::bindProperty(gain_));
        // Neighbours, so each map search descends a few levels as in a real tree.
        for (const char* name : {"a", "b", "d", "e", "f", "x", "y", "z"}) {
            root_.addNode(name, std::make_unique<qn::NodeBase>());
            root_.node("camera")->addNode(name, std::make_unique<qn::NodeBase>());
            sensor->addProperty(name, qn::bindProperty(gain_));
        }
    }
    qn::NodeBase root_;
    double gain_ = 0;
};

void BM_DirectMaps_ThreeLevels(benchmark::State& state) {
    Tree tree;
    const std::string camera = "camera", sensor = "sensor", gain = "gain";
    for (auto _ : state) {
        qn::PropertyBase* p =
            tree.root_.nodes().at(camera)->nodes().at(sensor)->properties().at(gain).get();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DirectMaps_ThreeLevels);

void BM_DottedLookup_ThreeLevels(benchmark::State& state) {
    Tree tree;
    const std::string path = "camera.sensor.gain";
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        qn::PropertyBase* p = tree.root_.property(path);
        benchmark::DoNotOptimize(p);
    }
    allocations.report(state);
}
BENCHMARK(BM_DottedLookup_ThreeLevels);

} // namespace
