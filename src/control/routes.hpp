// What each route of the endpoint answers (internal to the endpoint).
#pragma once

#include "http_server.hpp"

#include <qn/application.hpp>
#include <qn/control/control.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace qn::control::detail {

// The page served at "/", plain HTML with its script.
extern const char* const kPage;

// The routes over one application's tree. Called on the endpoint's thread only, while the tree
// runs (its composition and its nodes' states then stay as they are).
class Routes {
public:
    Routes(Application& app, const SnapshotHook& snapshot) : app_(app), snapshot_(snapshot) {}

    Reply operator()(const Request& request);

    // The tree in the Prometheus text format.
    std::string metrics() const;

private:
    // The description with each property's "live": whether it may be set while the tree runs.
    nlohmann::json liveTree() const;
    Reply tree() const;
    Reply property(const std::string& path) const;
    Reply setProperties(const std::string& body);
    Reply save();
    Reply quit();
    Reply snapshot();

    Application& app_;
    const SnapshotHook& snapshot_;
};

} // namespace qn::control::detail
