// Internal: what a node's health is made of, behind NodeBase's one member.
#pragma once

#include <qn/health.hpp>

#include <mutex>
#include <vector>

namespace qn::detail {

// The last report and the rate expectations of one node. Every member under `mutex`.
struct NodeHealth {
    std::mutex mutex;
    HealthReport reported;
    std::vector<const RateExpectation*> expectations;
};

} // namespace qn::detail
