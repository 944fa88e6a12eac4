// A node's publishing machinery (internal): the links the node holds, the publications that
// follow it, and the steps that publish and withdraw.
#pragma once

#include <qn/node.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qn {
class PropertyLink;
} // namespace qn

namespace qn::detail {

// The publishing state of one node, made the first time the node holds a link or is published
// (most nodes never are); what a link must know of the node holding it is kept in the link. The
// steps are static and take the node, as they work on the node's maps and signals. Like the
// node, nothing here locks.
class NodePublishing {
public:
    using Publisher = NodeBase::PropertyPublisher;

    // The operations of `NodeBase` and `NodeBase::PropertyPublisher` behind this state.
    static PropertyBase* createPropertyLink(NodeBase& node, const std::string& name,
                                            PropertyBase* target);
    static void publishChildProperties(NodeBase& node, const std::string& childName,
                                       const std::string& prefix,
                                       const std::set<std::string>& names, bool exclude);
    static void unpublishChildProperties(NodeBase& node, const std::string& childName);
    // Enrols a publisher just constructed among the followers of its child.
    static void follow(Publisher& publisher);
    // Subscribes to the child, then publishes what it selects, unless a slot ends it.
    static void start(Publisher& publisher);
    // Ends the publication for good: no more subscriptions, every link withdrawn. The first
    // exception of a slot is passed on when `passOn`, after everything is withdrawn.
    static void end(Publisher& publisher, bool passOn);

    // What the node's composition asks of it.
    // The name under which `node` holds its link `link`; null when `link` is none of its links.
    static const std::string* heldName(const NodeBase& node, const PropertyBase* link);
    // Forgets `property` as a link of `node` (it is leaving the map), and as its publisher's.
    static void forgetLink(NodeBase& node, PropertyBase* property);
    // Ends the publications of `node` whose path begins with its child `childName`.
    static void withdrawPublicationsThrough(NodeBase& node, const std::string& childName);
    // Ends every publication of `node`, which is being destroyed and whose slots are released:
    // the links stay in its property map, which destroys them after the publications.
    static void endAllForDestruction(NodeBase& node);

private:
    // A link stored under a name, announced by nobody yet, and what it replaced, which must live
    // until the announcement has been handled.
    struct PlacedLink {
        PropertyLink* link;
        std::unique_ptr<PropertyBase> replaced;
    };
    // The nodes on a dotted path, each with the name of the next node of the path.
    using PathHops = std::vector<std::pair<NodeBase*, std::string>>;

    static NodePublishing& stateOf(NodeBase& node);
    // `property` as a link that `node` holds in its map; null when it is none.
    static PropertyLink* heldLink(const NodeBase& node, const PropertyBase* property);
    // Whether `property` is a link `publisher` made and still holds.
    static bool madeBy(const Publisher& publisher, const PropertyBase* property);
    // Puts `link` at the end of the links of `publisher` / takes it out of its publisher's.
    static void append(Publisher& publisher, PropertyLink* link);
    static void detach(PropertyLink* link);
    static bool selects(const Publisher& publisher, const std::string& name);
    // Links the child's property `name` (unless `unlessLinked` and it is linked already),
    // recording the link before announcing it. The slots of the announcement may end the
    // publisher: nothing of it is touched after.
    static void publish(Publisher& publisher, const std::string& name, bool unlessLinked = false);
    // Removes the link to the child's property `name`; the slots of the removal may end the
    // publisher: nothing of it is touched after.
    static void withdraw(Publisher& publisher, const std::string& name);
    static void followPath(NodeBase& node, Publisher* publisher, const PathHops& hops);
    // Files `publisher` under `childName` and returns the publication it takes the place of.
    static std::unique_ptr<Publisher> filePublication(NodeBase& node, const std::string& childName,
                                                      std::unique_ptr<Publisher>&& publisher);
    static void endPublication(NodeBase& node, const Publisher* publisher);
    static void destroyPublisher(NodeBase& node, NodeBase::PublisherMap::iterator it);
    static PlacedLink placePropertyLink(NodeBase& node, const std::string& name,
                                        PropertyBase* target);
    // The links of the publications following `node` that forward to `replaced`, just replaced
    // under `name`, forward to `successor` from now on: whatever the slots of the announcement
    // do, no link reaches the replaced property while it waits to be destroyed.
    static void retargetFollowers(NodeBase& node, const std::string& name,
                                  const PropertyBase* replaced, PropertyBase* successor);
    // Removes `link` from the map without announcing it, for a removal a slot interrupted.
    static void dropLinkQuietly(NodeBase& node, PropertyBase* link);
    // Whether `element` is being removed from its node, or lies in a node being removed, so
    // that it goes while `node` stays. A link (which knows no node) is judged only by the nodes
    // its holder knows.
    static bool goesWhileThisStays(const NodeBase& node, const Object* element);

    // Every publisher that publishes this node's properties (on whichever node).
    std::vector<Publisher*> followers_;
};

} // namespace qn::detail
