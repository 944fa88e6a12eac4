// What each route of the endpoint answers (internal to the endpoint).
#pragma once

#include "http_server.hpp"

#include <qn/application.hpp>
#include <qn/control/control.hpp>
#include <qn/describe.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn::control::detail {

// The page served at "/", plain HTML with its script.
extern const char* const kPage;

// The messages one output has sent since the endpoint began to count them.
struct OutputCounter {
    std::string path;
    std::shared_ptr<std::atomic<unsigned long>> messages;
};

// What tracing measured in `tree`, in the Prometheus text format: each input's latencies (send to
// handling, in the queue, handling) and each chain end's age as summaries with a gauge of their
// maximum, each output's rate as a gauge. Empty for a tree that is not traced.
std::string tracingMetrics(const TreeDescription& tree);

// The routes over one application's tree. Called on the endpoint's thread only, while the tree
// runs (its composition and its nodes' states then stay as they are).
class Routes {
public:
    Routes(Application& app, const SnapshotHook& snapshot) : app_(app), snapshot_(snapshot) {}

    Reply operator()(const Request& request);

    // The tree in the Prometheus text format.
    std::string metrics() const;

    // The outputs' counters, read while serving; set before the server starts.
    void setCounters(const std::vector<OutputCounter>* counters) { counters_ = counters; }

private:
    // The description with each property's "live": whether it may be set while the tree runs.
    nlohmann::json liveTree();
    Reply tree();
    Reply property(const std::string& path);
    Reply setProperties(const std::string& body);
    Reply save();
    Reply quit();
    Reply snapshot();

    // Each output's messages a second, measured over a second or more between two readings.
    struct Sample {
        std::chrono::steady_clock::time_point time;
        unsigned long messages = 0;
        std::optional<double> rate;
    };
    std::optional<double> rateOf(const OutputCounter& counter);

    Application& app_;
    const SnapshotHook& snapshot_;
    const std::vector<OutputCounter>* counters_ = nullptr;
    std::map<std::string, Sample> samples_;
};

} // namespace qn::control::detail
