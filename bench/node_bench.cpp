// Lookup of an element by dotted path against walking the maps by hand; building, publishing and
// tearing down a tree whose settings are all published on its root.
#include "allocation_counter.hpp"

#include <qn/node.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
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

// The same lookup asking for the property's class: the walk, then a check of the type.
void BM_TypedLookup_ThreeLevels(benchmark::State& state) {
    Tree tree;
    const std::string path = "camera.sensor.gain";
    const qn_bench::AllocationCounter allocations;
    for (auto _ : state) {
        qn::ValueProperty* p = tree.root_.property<qn::ValueProperty>(path);
        benchmark::DoNotOptimize(p);
    }
    allocations.report(state);
}
BENCHMARK(BM_TypedLookup_ThreeLevels);

// A tree as a large pipeline has it: ten groups of camera nodes with ten properties each; every
// group publishes its cameras' properties and the root publishes its groups' (links to links), so
// each of the N camera properties is also a property of the root, as the configuration file needs.
// Without `publish`, the same nodes and properties with no publication: what the allocator and the
// caches make of a tree of that size alone.
std::unique_ptr<qn::NodeBase> publishedTree(std::size_t properties, double& value,
                                            bool publish = true) {
    constexpr std::size_t kGroups = 10;
    constexpr std::size_t kPerCamera = 10;
    const std::size_t camerasPerGroup = properties / kGroups / kPerCamera;
    auto root = std::make_unique<qn::NodeBase>();
    for (std::size_t g = 0; g < kGroups; ++g) {
        auto group = std::make_unique<qn::NodeBase>();
        for (std::size_t c = 0; c < camerasPerGroup; ++c) {
            auto camera = std::make_unique<qn::NodeBase>();
            for (std::size_t p = 0; p < kPerCamera; ++p) {
                camera->addProperty("setting" + std::to_string(p), qn::bindProperty(value));
            }
            const std::string name = "camera" + std::to_string(c);
            group->addNode(name, std::move(camera));
            if (publish) {
                group->publishChildProperties(name, name + ".", {}, false);
            }
        }
        const std::string name = "group" + std::to_string(g);
        root->addNode(name, std::move(group));
        if (publish) {
            root->publishChildProperties(name, name + ".", {}, false);
        }
    }
    return root;
}

void treeSizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

void BM_Tree_BuildAndPublish(benchmark::State& state) {
    double value = 0;
    for (auto _ : state) {
        auto root = publishedTree(static_cast<std::size_t>(state.range(0)), value);
        state.PauseTiming();
        root.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Tree_BuildAndPublish)->Apply(treeSizes);

void teardown(benchmark::State& state, bool publish) {
    double value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto root = publishedTree(static_cast<std::size_t>(state.range(0)), value, publish);
        state.ResumeTiming();
        root.reset();
    }
}

void BM_Tree_Teardown(benchmark::State& state) { teardown(state, true); }
BENCHMARK(BM_Tree_Teardown)->Apply(treeSizes);

// A published tree holds about twice the heap of the same tree unpublished (the links, their
// names and their records): the unpublished tree of twice the properties is the one of the same
// size in memory, whose growth is what the caches make of a tree of that size.
void BM_Tree_TeardownUnpublished(benchmark::State& state) { teardown(state, false); }
BENCHMARK(BM_Tree_TeardownUnpublished)->Apply(treeSizes)->Arg(2000)->Arg(20000);

} // namespace
