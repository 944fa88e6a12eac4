// Plays a scene's teardown steps in every order a client may take them, checking after each step
// that the scene holds what a model of it predicts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qn::test {

/// What a step does in a given state: it runs; it is skipped, its object being gone already; or
/// it would break an ownership rule, so no client may take an order that reaches it.
enum class StepOutcome { Run, Skip, Illegal };

struct TeardownCounts {
    std::size_t steps = 0;     // steps of the scene
    int orders = 0;            // orders a client may take
    int excluded = 0;          // orders that break an ownership rule
    std::size_t sequences = 0; // distinct sequences of steps that ran
    int performed = 0;         // steps performed in all
};

/// As a test prints it: "N orders of S steps (E more break an ownership rule), Q distinct
/// sequences played, P steps run".
inline std::ostream& operator<<(std::ostream& out, const TeardownCounts& counts) {
    return out << counts.orders << " orders of " << counts.steps << " steps (" << counts.excluded
               << " more break an ownership rule), " << counts.sequences
               << " distinct sequences played, " << counts.performed << " steps run";
}

/// The steps of `order` that run from the state `start`, in their order; false when a client may
/// not take that order. Model: copyable, `StepOutcome outcome(int) const`, `void apply(int)`.
template <typename Model>
bool planSteps(const Model& start, const std::vector<int>& order, std::vector<int>& run) {
    Model m = start;
    run.clear();
    for (int step : order) {
        const StepOutcome o = m.outcome(step);
        if (o == StepOutcome::Illegal) {
            return false;
        }
        if (o == StepOutcome::Run) {
            m.apply(step);
            run.push_back(step);
        }
    }
    return true;
}

/// Builds a fresh Scene for every distinct sequence of steps that the orders of all `names`
/// steps lead to, performs the steps one by one and checks it against the Model after each.
/// Scene: default-constructible, `void perform(int step, const Model& before)`,
/// `void check(const Model&)`. Stops playing at the first failure.
template <typename Model, typename Scene, std::size_t N>
TeardownCounts playEveryOrder(const char* const (&names)[N]) {
    TeardownCounts counts;
    counts.steps = N;
    std::vector<int> order(N);
    std::iota(order.begin(), order.end(), 0);
    // Orders that differ only where a step is unreachable run the same steps: each sequence of
    // steps that run is played once.
    std::set<std::vector<int>> played;
    do {
        std::vector<int> run;
        if (!planSteps(Model(), order, run)) {
            ++counts.excluded;
            continue;
        }
        ++counts.orders;
        if (::testing::Test::HasFailure() || !played.insert(run).second) {
            continue;
        }
        std::string trace;
        for (int step : run) {
            trace += std::string(names[step]) + " ";
        }
        SCOPED_TRACE(trace);
        Model model;
        Scene scene;
        if (played.size() == 1) {
            scene.check(model); // every scene starts the same
        }
        for (int step : run) {
            SCOPED_TRACE(std::string("after ") + names[step]);
            scene.perform(step, model);
            model.apply(step);
            ++counts.performed;
            scene.check(model);
        }
    } while (std::next_permutation(order.begin(), order.end()));
    counts.sequences = played.size();
    return counts;
}

} // namespace qn::test
