/*
 * Runs an HTTP endpoint as a node of the application's tree, through which the running program can
 * be reached. The node's start callback checks the settings and binds the server, but serving
 * begins only when the application extension's afterStart hook calls announce(), which subscribes
 * counters to the outputs and publishes the address. The beforeStop hook, the stop and deinit
 * callbacks and the destructor all end in close(), which undoes this in reverse. One mutex guards
 * the server pointer and the URL, which address() may read meanwhile.
 */
#include <qn/control/control.hpp>

#include "http_server.hpp"
#include "routes.hpp"
#include "runtime_dir.hpp"

#include <qn/extension.hpp>
#include <qn/log.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qn::control {

namespace {

const char* const kUnix = "unix";

// The name goes into the socket's file name and the announcement, so an empty one is replaced:
// with process 4242 the socket would be "application-4242.sock".
std::string programName() {
    const std::string name = program_invocation_short_name;
    return name.empty() ? "application" : name;
}

} // namespace

// The settings, and the server that lives while the tree runs: bound when this node starts,
// serving from the moment the whole tree runs until it is about to stop (the application's
// hooks, before any node changes state again: a description never meets a node changing state).
struct ControlNode::Endpoint {
    Application& app;
    std::string address = "127.0.0.1";
    int port = 0;
    std::string tokenFile;
    SnapshotHook snapshot;
    // Built from `app` and `snapshot`, so both must stay declared above it: members are
    // initialized in declaration order.
    detail::Routes routes{app, snapshot};

    // Subscribed while the endpoint serves: every output's count of messages.
    struct Subscription {
        // Not owned: the output must still exist when close() unsubscribes from it.
        OutputBase* output;
        unsigned long id;
    };
    // The routes hold a pointer to this vector while serving, so it is filled before the server
    // starts and cleared only after its thread has ended.
    std::vector<detail::OutputCounter> counters;
    std::vector<Subscription> subscriptions;

    mutable std::mutex mutex; // guards `server` and `url` against `address()`
    std::unique_ptr<detail::HttpServer> server;
    std::string url;
    // The path of the announcement file; empty when none was written, and close() then removes
    // nothing.
    std::string announcement;

    explicit Endpoint(Application& application) : app(application) {}

    // Every check and the token's reading come before the server is made, so a refused setting
    // throws with no socket opened.
    void bind() {
        detail::Policy policy;
        std::string unixPath;
        if (address == kUnix) {
            unixPath = detail::ensureRuntimeDirectory() + "/" + programName() + "-" +
                       std::to_string(::getpid()) + ".sock";
        } else {
            boost::system::error_code ec;
            const auto ip = boost::asio::ip::make_address(address, ec);
            if (ec) {
                throw std::invalid_argument("control: \"" + address +
                                            "\" is no IP address (nor \"unix\")");
            }
            if (!ip.is_loopback() && tokenFile.empty()) {
                throw std::invalid_argument(
                    "control: the address " + address +
                    " is off the loopback; serving it needs a token file (control.token_file)");
            }
        }
        if (!tokenFile.empty()) {
            policy.token = detail::readToken(tokenFile);
        }
        // Built outside the lock and moved in below, so a constructor that throws leaves `server`
        // as it was. The handler captures `this`, which stays valid because the node keeps the
        // endpoint on the heap.
        auto bound = std::make_unique<detail::HttpServer>(
            address, static_cast<unsigned short>(port), unixPath, std::move(policy),
            [this](const detail::Request& request) { return routes(request); });
        std::lock_guard<std::mutex> lock(mutex);
        server = std::move(bound);
    }

    void announce() {
        std::string where;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Nothing was bound, or the endpoint already serves: a second call would subscribe
            // every output twice.
            if (!server || !url.empty()) {
                return;
            }
            // The counters must be complete before start(), since requests can be answered from
            // then on.
            countOutputs(*app.rootNode(), "");
            routes.setCounters(&counters);
            server->start();
            url = server->url();
            where = url;
        }
        // The endpoint serves without its announcement too, so a failure here is only logged.
        try {
            announcement = detail::announce(programName(), where);
        } catch (const std::exception& e) {
            logLine(LogKind::Warning, std::string(e.what()) + "; quenor_ctl list will not show it");
        }
        logLine(LogKind::Progress, "control: " + where);
    }

    // Walks the tree depth first. The root's own outputs keep their bare names; output "frames" of
    // child "camera" becomes "camera.frames".
    void countOutputs(NodeBase& node, const std::string& path) {
        for (auto& [name, output] : node.outputs()) {
            // Shared by the callback and the `counters` entry, so the count lives as long as
            // either does. Relaxed order is enough, as no other data is published through it.
            auto messages = std::make_shared<std::atomic<unsigned long>>(0);
            const unsigned long id = output->subscribe(
                [messages](const auto&) { messages->fetch_add(1, std::memory_order_relaxed); });
            subscriptions.push_back({output.get(), id});
            counters.push_back({path.empty() ? name : path + "." + name, messages});
        }
        for (auto& [name, child] : node.nodes()) {
            countOutputs(*child, path.empty() ? name : path + "." + name);
        }
    }

    // May run several times in one life of the node: after the first, the server is null and the
    // lists and the path are empty, so nothing is left to do.
    void close() {
        std::unique_ptr<detail::HttpServer> closing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = std::move(server);
            url.clear();
        }
        closing.reset(); // joins the endpoint's thread, outside the lock `address()` takes
        // Only now, with the server's thread gone, can the subscriptions and counters be dropped
        // without a request still reading them.
        for (const Subscription& s : subscriptions) {
            s.output->unsubscribe(s.id);
        }
        subscriptions.clear();
        routes.setCounters(nullptr);
        counters.clear();
        if (!announcement.empty()) {
            ::unlink(announcement.c_str());
            announcement.clear();
        }
    }
};

ControlNode::ControlNode(Application& app) : state_(std::make_unique<Endpoint>(app)) {
    Endpoint& s = *state_;
    addProperty("address",
                bindProperty(s.address, "where the endpoint listens: an IP address, or \"unix\" "
                                        "for a socket in the runtime directory"));
    addProperty("port", bindProperty(s.port, "the TCP port; 0 takes a free one", range(0, 65535)));
    addProperty("token_file",
                bindProperty(s.tokenFile, "a file (mode 0600) holding the token every request "
                                          "must carry; needed off the loopback"));
    setStartCallback([this] {
        state_->bind();
        return true;
    });
    // Normally beforeStop has closed the endpoint already; these callbacks cover a node that was
    // bound although its tree never came to run.
    setStopCallback([this] { state_->close(); });
    setDeinitCallback([this] { state_->close(); });
}

ControlNode::~ControlNode() { state_->close(); }

std::string ControlNode::address() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->url;
}

void ControlNode::setSnapshotHook(SnapshotHook hook) { state_->snapshot = std::move(hook); }

namespace detail {

// The application's hooks around the running tree: the endpoint serves in between.
class ControlExtension final : public ApplicationExtension {
public:
    explicit ControlExtension(ControlNode& node) : node_(node) {}
    void afterStart(Application&) override { node_.state_->announce(); }
    void beforeStop(Application&) override { node_.state_->close(); }

private:
    // Not owned: the node belongs to the tree and must be alive whenever the application calls a
    // hook.
    ControlNode& node_;
};

} // namespace detail

// The node takes the name "control" under the root, hence property paths such as
// control.token_file.
ControlNode& enableControl(Application& app) {
    ControlNode& node = *app.rootNode()->emplaceNode<ControlNode>("control", app);
    app.addExtension(std::make_unique<detail::ControlExtension>(node));
    return node;
}

} // namespace qn::control
