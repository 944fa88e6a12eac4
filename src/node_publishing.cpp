#include <qn/node.hpp>

#include "dotted_path.hpp"
#include "propertylink.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qn {

PropertyBase* NodeBase::createPropertyLink(const std::string& name, PropertyBase* target) {
    if (goesWhileThisStays(target)) {
        throw std::logic_error("property link " + name + ": its target is being removed");
    }
    // The replaced property lives until the added signal has been handled (a client's own
    // link to it may be replaced from there); the publications above this node forward to the
    // new link at once and relink from there.
    const PlacedLink placed = placePropertyLink(name, target);
    propertyAdded(name);
    return placed.link;
}

void NodeBase::retargetFollowers(const std::string& name, const PropertyBase* replaced,
                                 PropertyBase* successor) {
    for (PropertyPublisher* follower : followers_) {
        const auto& above = follower->node->properties_;
        const auto link = above.find(follower->prefix + name);
        if (link != above.end() && follower->links.count(link->second.get()) != 0) {
            auto* const forwarding = static_cast<PropertyLink*>(link->second.get());
            if (forwarding->target() == replaced) {
                forwarding->retarget(successor);
            }
        }
    }
}

void NodeBase::dropLinkQuietly(PropertyBase* link) {
    // The links the publications of this node made to it go first, and theirs before them.
    for (PropertyPublisher* follower : std::vector<PropertyPublisher*>(followers_)) {
        for (PropertyBase* above :
             std::vector<PropertyBase*>(follower->links.begin(), follower->links.end())) {
            if (static_cast<const PropertyLink*>(above)->target() == link) {
                follower->node->dropLinkQuietly(above);
            }
        }
    }
    const auto record = linkRecords_.find(link);
    auto held =
        record != linkRecords_.end() ? properties_.find(record->second.name) : properties_.end();
    if (held == properties_.end() || held->second.get() != link) {
        held = std::find_if(
            properties_.begin(), properties_.end(),
            [link](const PropertyMap::value_type& entry) { return entry.second.get() == link; });
    }
    if (held != properties_.end()) {
        const std::unique_ptr<PropertyBase> dropped = std::move(held->second);
        properties_.erase(held);
        forgetLink(link);
        unmarkLeaving(link);
    }
}

NodeBase::PlacedLink NodeBase::placePropertyLink(const std::string& name, PropertyBase* target) {
    if (target == nullptr) {
        throw std::invalid_argument("property link " + name + " has no target");
    }
    auto found = properties_.find(name);
    if (found != properties_.end()) {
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
    auto link = std::make_unique<PropertyLink>(target);
    PlacedLink placed{link.get(), nullptr};
    // Recorded first: should that throw, nothing has changed.
    linkRecords_[placed.link] = LinkRecord{name, nullptr};
    if (found != properties_.end()) {
        placed.replaced = std::exchange(found->second, std::move(link));
        forgetLink(placed.replaced.get());
        unmarkLeaving(placed.replaced.get());
        retargetFollowers(name, placed.replaced.get(), placed.link);
    } else {
        try {
            properties_.emplace(name, std::move(link));
        } catch (...) {
            linkRecords_.erase(placed.link);
            throw;
        }
    }
    return placed;
}

bool NodeBase::goesWhileThisStays(const Object* element) const {
    for (; element != nullptr && element->parent() != nullptr; element = element->parent()) {
        const Object* parent = element->parent();
        if (parent->objectType() != Type::Node ||
            !static_cast<const NodeBase*>(parent)->isLeaving(element)) {
            continue;
        }
        const Object* above = this;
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
    const bool found = detail::forEachPathPart(path, [&node, &hops](std::string_view part, bool) {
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

void NodeBase::publishChildProperties(const std::string& childName, const std::string& prefix,
                                      const std::set<std::string>& names, bool exclude) {
    PathHops hops;
    NodeBase* const child = walkPath(this, childName, hops);
    for (const auto& [node, next] : hops) {
        if (node->isLeaving(node->nodes_.find(next)->second.get())) {
            throw std::logic_error("cannot publish the properties of \"" + childName +
                                   "\": node \"" + next + "\" is being removed");
        }
    }
    std::unique_ptr<PropertyPublisher> publisher(new PropertyPublisher(
        PropertyPublisher::MembersOnly{}, this, child, prefix, names, exclude));
    PropertyPublisher* const started = publisher.get();
    followPath(started, hops);
    // Filed before it links anything, so the slots of its links find it where it belongs; the
    // earlier publication goes only once the new one is complete.
    std::unique_ptr<PropertyPublisher> earlier = filePublication(childName, std::move(publisher));
    started->start(); // its slots may end it, and then it is gone
    if (earlier) {
        earlier->end(true);
    }
}

void NodeBase::followPath(PropertyPublisher* publisher, const PathHops& hops) {
    // The first step of the path is this node's own child: removeNode ends the publication
    // before it announces anything. The nodes further down announce their removals.
    for (std::size_t i = 1; i < hops.size(); ++i) {
        publisher->pathConnections_.emplace_back(hops[i].first->onNodeAboutToRemove(
            [this, publisher, next = hops[i].second](const std::string& name) {
                if (name == next) {
                    endPublication(publisher);
                }
            }));
    }
}

std::unique_ptr<NodeBase::PropertyPublisher>
NodeBase::filePublication(const std::string& childName,
                          std::unique_ptr<PropertyPublisher>&& publisher) {
    const auto filed = publishers.try_emplace(childName).first;
    return std::exchange(filed->second, std::move(publisher));
}

void NodeBase::unpublishChildProperties(const std::string& childName) {
    const auto it = publishers.find(childName);
    if (it != publishers.end()) {
        destroyPublisher(it);
    }
}

void NodeBase::withdrawPublicationsThrough(const std::string& childName) {
    // A key names a path whose first segment, up to the first ".", is a child of this node.
    auto through = [&childName](const PublisherMap::value_type& entry) {
        const std::string& key = entry.first;
        return key.compare(0, key.find('.'), childName) == 0;
    };
    for (auto it = std::find_if(publishers.begin(), publishers.end(), through);
         it != publishers.end(); it = std::find_if(publishers.begin(), publishers.end(), through)) {
        destroyPublisher(it);
    }
}

void NodeBase::endPublication(const PropertyPublisher* publisher) {
    const auto it =
        std::find_if(publishers.begin(), publishers.end(),
                     [publisher](const auto& entry) { return entry.second.get() == publisher; });
    if (it != publishers.end()) {
        destroyPublisher(it);
    }
}

void NodeBase::destroyPublisher(PublisherMap::iterator it) {
    // Taken out of the map before it ends, so whatever its withdrawal sets off finds the map
    // consistent and cannot end it a second time.
    std::unique_ptr<PropertyPublisher> publisher = std::move(it->second);
    publishers.erase(it);
    publisher->end(true);
}

void NodeBase::forgetLink(PropertyBase* property) {
    const auto record = linkRecords_.find(property);
    if (record == linkRecords_.end()) {
        return;
    }
    if (record->second.publisher != nullptr) {
        record->second.publisher->links.erase(property);
    }
    linkRecords_.erase(record);
}

NodeBase::PropertyPublisher::PropertyPublisher(NodeBase* publishing, NodeBase* published,
                                               std::string namePrefix,
                                               std::set<std::string> selected, bool leaveOut)
    : PropertyPublisher(MembersOnly{}, publishing, published, std::move(namePrefix),
                        std::move(selected), leaveOut) {
    // The object is complete here, so should publishing throw, the destructor withdraws what
    // was published.
    start();
}

NodeBase::PropertyPublisher::PropertyPublisher(MembersOnly, NodeBase* publishing,
                                               NodeBase* published, std::string namePrefix,
                                               std::set<std::string> selected, bool leaveOut)
    : node(publishing), child(published), prefix(std::move(namePrefix)), names(std::move(selected)),
      exclude(leaveOut) {
    child->followers_.push_back(this);
}

NodeBase::PropertyPublisher::~PropertyPublisher() { end(false); }

void NodeBase::PropertyPublisher::start() {
    // Subscribed first, so that what the slots of the first links add to or remove from the
    // child is followed too.
    addedConnection = child->onPropertyAdded([this](const std::string& name) {
        if (selects(name)) {
            publish(name);
        }
    });
    aboutToRemoveConnection =
        child->onPropertyAboutToRemove([this](const std::string& name) { withdraw(name); });
    // The names are taken first: the signals of the links may change the map.
    std::vector<std::string> offered;
    offered.reserve(child->properties_.size());
    for (const auto& entry : child->properties_) {
        offered.push_back(entry.first);
    }
    const std::shared_ptr<const bool> alive = alive_;
    for (const std::string& name : offered) {
        if (!*alive) {
            return; // ended by a slot, and maybe destroyed: nothing of it may be touched
        }
        if (selects(name)) {
            publish(name, true);
        }
    }
}

void NodeBase::PropertyPublisher::end(bool passOn) {
    if (!*alive_) {
        return;
    }
    *alive_ = false;
    // Nothing more is published; what the child removes meanwhile is still withdrawn, so that
    // the links not yet withdrawn never forward to a property that is gone.
    addedConnection.disconnect();
    pathConnections_.clear();
    std::exception_ptr refused;
    while (!links.empty()) {
        PropertyBase* const link = *links.begin();
        try {
            node->removeProperty(link);
        } catch (...) {
            if (!refused) {
                refused = std::current_exception();
            }
        }
        if (links.erase(link) != 0) {
            // A slot threw before the link left the map: it goes without its announcements,
            // as nothing may be left that this publication no longer follows.
            node->dropLinkQuietly(link);
        }
    }
    aboutToRemoveConnection.disconnect();
    auto& followers = child->followers_;
    followers.erase(std::remove(followers.begin(), followers.end(), this), followers.end());
    if (refused && passOn) {
        std::rethrow_exception(refused);
    }
}

bool NodeBase::PropertyPublisher::selects(const std::string& name) const {
    return names.empty() || (names.count(name) != 0) != exclude;
}

void NodeBase::PropertyPublisher::publish(const std::string& name, bool unlessLinked) {
    // The child's map is read directly: a name with a "." is published like any other.
    const auto found = child->properties_.find(name);
    if (found == child->properties_.end() || child->isLeaving(found->second.get())) {
        // Gone, or going: a publication begun by a slot of its removal would not hear of it.
        // (A node on the way that is being removed ends this publication itself.)
        return;
    }
    PropertyBase* const target = found->second.get();
    const std::string linkName = prefix + name;
    if (unlessLinked) {
        const auto held = node->properties_.find(linkName);
        if (held != node->properties_.end() && links.count(held->second.get()) != 0 &&
            static_cast<const PropertyLink*>(held->second.get())->target() == target) {
            return; // linked already, by a slot of an earlier link
        }
    }
    NodeBase* const publishing = node;
    // Recorded before it is announced: a slot that removes the target withdraws the link.
    const PlacedLink placed = node->placePropertyLink(linkName, target);
    links.insert(placed.link);
    node->linkRecords_.at(placed.link).publisher = this;
    publishing->propertyAdded(linkName);
}

void NodeBase::PropertyPublisher::withdraw(const std::string& name) {
    const auto held = node->properties_.find(prefix + name);
    if (held == node->properties_.end() || links.count(held->second.get()) == 0) {
        return;
    }
    // Forgotten as it leaves the map; kept, should a slot of its removal throw first.
    node->removeProperty(held->second.get());
}

} // namespace qn
