// The control endpoint: a running program watched and steered over HTTP with JSON.
#pragma once

#include <qn/application.hpp>
#include <qn/control/export.hpp>
#include <qn/node.hpp>

#include <functional>
#include <memory>
#include <string>

/// @file
/// `qn::control::enableControl(app)` adds the node "control" to the application's tree. While
/// the tree runs, that node serves:
/// - `GET /tree`: the tree as `qn::toJson` describes it, live;
/// - `GET /properties/PATH`: one property;
/// - `PUT /properties`: several values at once (a JSON object of texts), all or none;
/// - `POST /save`, `POST /quit`, `POST /snapshot`;
/// - `GET /metrics`: the states, queue fills and drops in the Prometheus text format;
/// - `GET /`: a page drawing the tree in the browser.
///
/// It listens on the loopback address (its properties `address`, `port`, `token_file`; port 0
/// takes a free one) or, with the address "unix", on a Unix socket in the per-user runtime
/// directory, and prints where in one line when it starts ("control: http://127.0.0.1:40123/").
/// An address off the loopback is refused unless a token file is named; every request must then
/// carry its token (`Authorization: Bearer ...`). Every request must name the endpoint in its
/// `Host` header, and every request that changes something must come from no other site (its
/// `Origin`) and carry a JSON body (`Content-Type: application/json`).

namespace qn::control {

namespace detail {
class ControlExtension;
} // namespace detail

/// What `POST /snapshot` runs: returns the path (or any text) naming what it wrote. A
/// `std::logic_error` says no snapshot can be taken now (409, its text); any other exception is a
/// failure (500). Called on the endpoint's thread.
using SnapshotHook = std::function<std::string()>;

/// The endpoint node. Created by `enableControl`; reached by `qn::control::endpoint(app)`.
class QN_CONTROL_API ControlNode : public NodeBase {
public:
    /// Serves `app`'s tree while this node runs; `app` must outlive the node (it does: the node
    /// is part of its tree).
    explicit ControlNode(Application& app);
    ~ControlNode() override;

    /// Where the endpoint listens now ("http://127.0.0.1:40123/" or "unix:/run/user/1000/...");
    /// empty while it does not run. Any thread.
    std::string address() const;

    /// Installs what `POST /snapshot` runs (a recorder does); without one, the route answers 409
    /// "recording is off". Before the tree runs.
    void setSnapshotHook(SnapshotHook hook);

private:
    friend class detail::ControlExtension;
    struct Endpoint;
    std::unique_ptr<Endpoint> state_;
};

/// Adds the endpoint node, named "control", to `app`'s root node and returns it, and an
/// extension to `app` (`qn::ApplicationExtension`) that lets it serve from the end of `start()`
/// until the tree is about to stop. Call it before `loadProperties()` (or `exec()`), so its
/// settings are options like every other (`--control.port=8080`). Throws `std::runtime_error`
/// when the root already has a node of that name.
QN_CONTROL_API ControlNode& enableControl(Application& app);

} // namespace qn::control
