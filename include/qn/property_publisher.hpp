// One publication of a node's properties on another node: `qn::NodeBase::PropertyPublisher`.
#pragma once

#include <qn/export.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>
#include <qn/signal.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qn {

/// One publication of a node's properties on another node, following the published node.
///
/// Holds plain pointers: both nodes must outlive it (a node's own publications are ended
/// before the nodes go). Withdraws only links the publishing node still holds as its own.
class QN_API NodeBase::PropertyPublisher {
public:
    /// Subscribes to the child's property-added and property-about-to-remove signals, then
    /// publishes the selected properties of `child` on `node` at once.
    PropertyPublisher(NodeBase* node, NodeBase* child, std::string prefix,
                      std::set<std::string> names, bool exclude);
    /// Stops following additions, removes every link still its own from `node`, then releases
    /// the subscriptions. An exception from a slot of the removal signals cannot leave a
    /// destructor and is dropped; the node's own publications are ended before, passing such
    /// exceptions on.
    ~PropertyPublisher();

    PropertyPublisher(const PropertyPublisher&) = delete;
    PropertyPublisher& operator=(const PropertyPublisher&) = delete;

private:
    friend class detail::NodePublishing;
    struct MembersOnly {};
    PropertyPublisher(MembersOnly, NodeBase* node, NodeBase* child, std::string prefix,
                      std::set<std::string> names, bool exclude);

    NodeBase* node;
    NodeBase* child;
    std::string prefix;
    // The links it made, in the order it made them, chained through the links themselves.
    PropertyBase* firstLink_ = nullptr;
    PropertyBase* lastLink_ = nullptr;
    sigslot::scoped_connection addedConnection;
    sigslot::scoped_connection aboutToRemoveConnection;
    std::set<std::string> names;
    bool exclude;
    // For a node further down: one subscription per node on the path, ending the
    // publication when the next node of the path is about to be removed.
    std::vector<sigslot::scoped_connection> pathConnections_;
    // True until the publication ends; shared with the loop that publishes at the start,
    // which a slot may end (and destroy) under it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qn
