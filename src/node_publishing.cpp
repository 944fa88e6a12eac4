#include "node_publishing.hpp"

#include "dotted_path.hpp"
#include "propertylink.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace qn {

PropertyBase* NodeBase::createPropertyLink(const std::string& name, PropertyBase* target) {
    return detail::NodePublishing::createPropertyLink(*this, name, target);
}

void NodeBase::publishChildProperties(const std::string& childName, const std::string& prefix,
                                      const std::set<std::string>& names, bool exclude) {
    detail::NodePublishing::publishChildProperties(*this, childName, prefix, names, exclude);
}

void NodeBase::unpublishChildProperties(const std::string& childName) {
    detail::NodePublishing::unpublishChildProperties(*this, childName);
}

NodeBase::PropertyPublisher::PropertyPublisher(NodeBase* publishing, NodeBase* published,
                                               std::string namePrefix,
                                               std::set<std::string> selected, bool leaveOut)
    : PropertyPublisher(MembersOnly{}, publishing, published, std::move(namePrefix),
                        std::move(selected), leaveOut) {
    // The object is complete here, so should publishing throw, the destructor withdraws what
    // was published.
    detail::NodePublishing::start(*this);
}

NodeBase::PropertyPublisher::PropertyPublisher(MembersOnly, NodeBase* publishing,
                                               NodeBase* published, std::string namePrefix,
                                               std::set<std::string> selected, bool leaveOut)
    : node(publishing), child(published), prefix(std::move(namePrefix)), names(std::move(selected)),
      exclude(leaveOut) {
    detail::NodePublishing::follow(*this);
}

NodeBase::PropertyPublisher::~PropertyPublisher() { detail::NodePublishing::end(*this, false); }

namespace detail {

NodePublishing& NodePublishing::stateOf(NodeBase& node) {
    if (!node.publishing_) {
        node.publishing_ = std::make_unique<NodePublishing>();
    }
    return *node.publishing_;
}

PropertyBase* NodePublishing::createPropertyLink(NodeBase& node, const std::string& name,
                                                 PropertyBase* target) {
    if (goesWhileThisStays(node, target)) {
        throw std::logic_error("property link " + name + ": its target is being removed");
    }
    // The replaced property lives until the added signal has been handled (a client's own
    // link to it may be replaced from there); the publications above this node forward to the
    // new link at once and relink from there.
    const PlacedLink placed = placePropertyLink(node, name, target);
    node.propertyAdded(name);
    return placed.link;
}

void NodePublishing::retargetFollowers(NodeBase& node, const std::string& name,
                                       const PropertyBase* replaced, PropertyBase* successor) {
    if (!node.publishing_) {
        return;
    }
    for (Publisher* follower : node.publishing_->followers_) {
        const auto& above = follower->node->properties_;
        const auto link = above.find(follower->prefix + name);
        if (link != above.end() && madeBy(*follower, link->second.get())) {
            auto* const forwarding = static_cast<PropertyLink*>(link->second.get());
            if (forwarding->target() == replaced) {
                forwarding->retarget(successor);
            }
        }
    }
}

void NodePublishing::dropLinkQuietly(NodeBase& node, PropertyBase* link) {
    // The links the publications of this node made to it go first, and theirs before them.
    if (node.publishing_) {
        for (Publisher* follower : std::vector<Publisher*>(node.publishing_->followers_)) {
            std::vector<PropertyLink*> aboveLinks;
            for (auto* above = static_cast<PropertyLink*>(follower->firstLink_); above != nullptr;
                 above = above->nextOfPublisher_) {
                if (above->target() == link) {
                    aboveLinks.push_back(above);
                }
            }
            for (PropertyLink* above : aboveLinks) {
                dropLinkQuietly(*follower->node, above);
            }
        }
    }
    auto& properties = node.properties_;
    const std::string* const name = heldName(node, link);
    auto held = name != nullptr ? properties.find(*name) : properties.end();
    if (held == properties.end() || held->second.get() != link) {
        held = std::find_if(properties.begin(), properties.end(),
                            [link](const NodeBase::PropertyMap::value_type& entry) {
                                return entry.second.get() == link;
                            });
    }
    if (held != properties.end()) {
        const std::unique_ptr<PropertyBase> dropped = std::move(held->second);
        properties.erase(held);
        forgetLink(node, link);
        node.unmarkLeaving(link);
    }
}

NodePublishing::PlacedLink
NodePublishing::placePropertyLink(NodeBase& node, const std::string& name, PropertyBase* target) {
    if (target == nullptr) {
        throw std::invalid_argument("property link " + name + " has no target");
    }
    auto& properties = node.properties_;
    auto found = properties.find(name);
    if (found != properties.end()) {
        // A link whose target (directly or through further links) is the property it replaces
        // would point at a destroyed property as soon as it is stored.
        for (PropertyBase* t = target; t != nullptr;) {
            if (t == found->second.get()) {
                throw std::invalid_argument("property link " + name +
                                            " would replace its own target");
            }
            const auto* link = dynamic_cast<const PropertyLink*>(t);
            t = link != nullptr ? link->target() : nullptr;
        }
    }
    // Told where it is held first: should that throw, nothing has changed.
    stateOf(node);
    auto link = std::make_unique<PropertyLink>(target);
    link->heldName_ = name;
    link->holder_ = &node;
    PlacedLink placed{link.get(), nullptr};
    if (found != properties.end()) {
        placed.replaced = std::exchange(found->second, std::move(link));
        forgetLink(node, placed.replaced.get());
        node.unmarkLeaving(placed.replaced.get());
        retargetFollowers(node, name, placed.replaced.get(), placed.link);
    } else {
        properties.emplace(name, std::move(link));
    }
    return placed;
}

bool NodePublishing::goesWhileThisStays(const NodeBase& node, const Object* element) {
    for (; element != nullptr && element->parent() != nullptr; element = element->parent()) {
        const Object* parent = element->parent();
        if (parent->objectType() != Object::Type::Node ||
            !static_cast<const NodeBase*>(parent)->isLeaving(element)) {
            continue;
        }
        const Object* above = &node;
        while (above != nullptr && above != element) {
            above = above->parent();
        }
        if (above == nullptr) {
            return true;
        }
    }
    return false;
}

namespace {

// The node at the end of `path` below `from`, recording each node on the way in `hops`.
NodeBase* walkPath(NodeBase* from, const std::string& path,
                   std::vector<std::pair<NodeBase*, std::string>>& hops) {
    NodeBase* node = from;
    const bool found = forEachPathPart(path, [&node, &hops](std::string_view part, bool) {
        std::string name(part);
        const auto it = node->nodes().find(name);
        if (it == node->nodes().end()) {
            return false;
        }
        hops.emplace_back(node, std::move(name));
        node = it->second.get();
        return true;
    });
    if (!found) {
        throw std::invalid_argument("child node\"" + path + "\" not found");
    }
    return node;
}

} // namespace

void NodePublishing::publishChildProperties(NodeBase& node, const std::string& childName,
                                            const std::string& prefix,
                                            const std::set<std::string>& names, bool exclude) {
    PathHops hops;
    NodeBase* const child = walkPath(&node, childName, hops);
    for (const auto& [hop, next] : hops) {
        if (hop->isLeaving(hop->nodes_.find(next)->second.get())) {
            throw std::logic_error("cannot publish the properties of \"" + childName +
                                   "\": node \"" + next + "\" is being removed");
        }
    }
    std::unique_ptr<Publisher> publisher(
        new Publisher(Publisher::MembersOnly{}, &node, child, prefix, names, exclude));
    Publisher* const started = publisher.get();
    followPath(node, started, hops);
    // Filed before it links anything, so the slots of its links find it where it belongs; the
    // earlier publication goes only once the new one is complete.
    std::unique_ptr<Publisher> earlier = filePublication(node, childName, std::move(publisher));
    start(*started); // its slots may end it, and then it is gone
    if (earlier) {
        end(*earlier, true);
    }
}

void NodePublishing::followPath(NodeBase& node, Publisher* publisher, const PathHops& hops) {
    // The first step of the path is this node's own child: removeNode ends the publication
    // before it announces anything. The nodes further down announce their removals.
    for (std::size_t i = 1; i < hops.size(); ++i) {
        publisher->pathConnections_.emplace_back(hops[i].first->onNodeAboutToRemove(
            [&node, publisher, next = hops[i].second](const std::string& name) {
                if (name == next) {
                    endPublication(node, publisher);
                }
            }));
    }
}

std::unique_ptr<NodePublishing::Publisher>
NodePublishing::filePublication(NodeBase& node, const std::string& childName,
                                std::unique_ptr<Publisher>&& publisher) {
    const auto filed = node.publishers.try_emplace(childName).first;
    return std::exchange(filed->second, std::move(publisher));
}

void NodePublishing::unpublishChildProperties(NodeBase& node, const std::string& childName) {
    const auto it = node.publishers.find(childName);
    if (it != node.publishers.end()) {
        destroyPublisher(node, it);
    }
}

void NodePublishing::withdrawPublicationsThrough(NodeBase& node, const std::string& childName) {
    // A key names a path whose first segment, up to the first ".", is a child of this node.
    auto through = [&childName](const NodeBase::PublisherMap::value_type& entry) {
        const std::string& key = entry.first;
        return key.compare(0, key.find('.'), childName) == 0;
    };
    auto& publishers = node.publishers;
    for (auto it = std::find_if(publishers.begin(), publishers.end(), through);
         it != publishers.end(); it = std::find_if(publishers.begin(), publishers.end(), through)) {
        destroyPublisher(node, it);
    }
}

void NodePublishing::endPublication(NodeBase& node, const Publisher* publisher) {
    auto& publishers = node.publishers;
    const auto it =
        std::find_if(publishers.begin(), publishers.end(),
                     [publisher](const auto& entry) { return entry.second.get() == publisher; });
    if (it != publishers.end()) {
        destroyPublisher(node, it);
    }
}

void NodePublishing::destroyPublisher(NodeBase& node, NodeBase::PublisherMap::iterator it) {
    // Taken out of the map before it ends, so whatever its withdrawal sets off finds the map
    // consistent and cannot end it a second time.
    std::unique_ptr<Publisher> publisher = std::move(it->second);
    node.publishers.erase(it);
    end(*publisher, true);
}

void NodePublishing::endAllForDestruction(NodeBase& node) {
    // Withdrawing each link would only search the map for what is about to go with it.
    for (auto& entry : node.publishers) {
        entry.second->firstLink_ = nullptr;
        entry.second->lastLink_ = nullptr;
    }
    while (!node.publishers.empty()) {
        destroyPublisher(node, node.publishers.begin());
    }
}

PropertyLink* NodePublishing::heldLink(const NodeBase& node, const PropertyBase* property) {
    // Only a node that has held a link has the state; the class is final, so its type is exact.
    if (!node.publishing_ || property == nullptr || typeid(*property) != typeid(PropertyLink)) {
        return nullptr;
    }
    auto* const link = static_cast<PropertyLink*>(const_cast<PropertyBase*>(property));
    return link->holder_ == &node ? link : nullptr;
}

const std::string* NodePublishing::heldName(const NodeBase& node, const PropertyBase* link) {
    const PropertyLink* const held = heldLink(node, link);
    return held != nullptr ? &held->heldName_ : nullptr;
}

void NodePublishing::forgetLink(NodeBase& node, PropertyBase* property) {
    PropertyLink* const link = heldLink(node, property);
    if (link == nullptr) {
        return;
    }
    if (link->publisher_ != nullptr) {
        detach(link);
    }
    link->holder_ = nullptr;
}

bool NodePublishing::madeBy(const Publisher& publisher, const PropertyBase* property) {
    const PropertyLink* const link = heldLink(*publisher.node, property);
    return link != nullptr && link->publisher_ == &publisher;
}

void NodePublishing::append(Publisher& publisher, PropertyLink* link) {
    link->publisher_ = &publisher;
    link->previousOfPublisher_ = static_cast<PropertyLink*>(publisher.lastLink_);
    link->nextOfPublisher_ = nullptr;
    if (publisher.lastLink_ != nullptr) {
        static_cast<PropertyLink*>(publisher.lastLink_)->nextOfPublisher_ = link;
    } else {
        publisher.firstLink_ = link;
    }
    publisher.lastLink_ = link;
}

void NodePublishing::detach(PropertyLink* link) {
    Publisher& publisher = *link->publisher_;
    if (link->previousOfPublisher_ != nullptr) {
        link->previousOfPublisher_->nextOfPublisher_ = link->nextOfPublisher_;
    } else {
        publisher.firstLink_ = link->nextOfPublisher_;
    }
    if (link->nextOfPublisher_ != nullptr) {
        link->nextOfPublisher_->previousOfPublisher_ = link->previousOfPublisher_;
    } else {
        publisher.lastLink_ = link->previousOfPublisher_;
    }
    link->publisher_ = nullptr;
    link->previousOfPublisher_ = nullptr;
    link->nextOfPublisher_ = nullptr;
}

void NodePublishing::follow(Publisher& publisher) {
    stateOf(*publisher.child).followers_.push_back(&publisher);
}

void NodePublishing::start(Publisher& publisher) {
    NodeBase* const child = publisher.child;
    // Subscribed first, so that what the slots of the first links add to or remove from the
    // child is followed too.
    publisher.addedConnection = child->onPropertyAdded([&publisher](const std::string& name) {
        if (selects(publisher, name)) {
            publish(publisher, name);
        }
    });
    publisher.aboutToRemoveConnection = child->onPropertyAboutToRemove(
        [&publisher](const std::string& name) { withdraw(publisher, name); });
    // The names are taken first: the signals of the links may change the map.
    std::vector<std::string> offered;
    offered.reserve(child->properties_.size());
    for (const auto& entry : child->properties_) {
        offered.push_back(entry.first);
    }
    const std::shared_ptr<const bool> alive = publisher.alive_;
    for (const std::string& name : offered) {
        if (!*alive) {
            return; // ended by a slot, and maybe destroyed: nothing of it may be touched
        }
        if (selects(publisher, name)) {
            publish(publisher, name, true);
        }
    }
}

void NodePublishing::end(Publisher& publisher, bool passOn) {
    if (!*publisher.alive_) {
        return;
    }
    *publisher.alive_ = false;
    // Nothing more is published; what the child removes meanwhile is still withdrawn, so that
    // the links not yet withdrawn never forward to a property that is gone.
    publisher.addedConnection.disconnect();
    publisher.pathConnections_.clear();
    std::exception_ptr refused;
    while (publisher.firstLink_ != nullptr) {
        auto* const link = static_cast<PropertyLink*>(publisher.firstLink_);
        try {
            publisher.node->removeProperty(link);
        } catch (...) {
            if (!refused) {
                refused = std::current_exception();
            }
        }
        if (publisher.firstLink_ == link) {
            // Still first, so still held: nothing links anew for an ended publication. A slot
            // threw before the link left the map: it goes without its announcements, as nothing
            // may be left that this publication no longer follows.
            detach(link);
            dropLinkQuietly(*publisher.node, link);
        }
    }
    publisher.aboutToRemoveConnection.disconnect();
    auto& followers = publisher.child->publishing_->followers_;
    followers.erase(std::remove(followers.begin(), followers.end(), &publisher), followers.end());
    if (refused && passOn) {
        std::rethrow_exception(refused);
    }
}

bool NodePublishing::selects(const Publisher& publisher, const std::string& name) {
    return publisher.names.empty() || (publisher.names.count(name) != 0) != publisher.exclude;
}

void NodePublishing::publish(Publisher& publisher, const std::string& name, bool unlessLinked) {
    NodeBase* const child = publisher.child;
    // The child's map is read directly: a name with a "." is published like any other.
    const auto found = child->properties_.find(name);
    if (found == child->properties_.end() || child->isLeaving(found->second.get())) {
        // Gone, or going: a publication begun by a slot of its removal would not hear of it.
        // (A node on the way that is being removed ends this publication itself.)
        return;
    }
    PropertyBase* const target = found->second.get();
    NodeBase* const publishing = publisher.node;
    const std::string linkName = publisher.prefix + name;
    if (unlessLinked) {
        const auto held = publishing->properties_.find(linkName);
        if (held != publishing->properties_.end() && madeBy(publisher, held->second.get()) &&
            static_cast<const PropertyLink*>(held->second.get())->target() == target) {
            return; // linked already, by a slot of an earlier link
        }
    }
    // Recorded before it is announced: a slot that removes the target withdraws the link.
    const PlacedLink placed = placePropertyLink(*publishing, linkName, target);
    append(publisher, placed.link);
    publishing->propertyAdded(linkName);
}

void NodePublishing::withdraw(Publisher& publisher, const std::string& name) {
    NodeBase* const publishing = publisher.node;
    const auto held = publishing->properties_.find(publisher.prefix + name);
    if (held == publishing->properties_.end() || !madeBy(publisher, held->second.get())) {
        return;
    }
    // Forgotten as it leaves the map; kept, should a slot of its removal throw first.
    publishing->removeProperty(held->second.get());
}

} // namespace detail

} // namespace qn
