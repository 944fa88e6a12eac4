#include <qn/node.hpp>

#include "dotted_path.hpp"
#include "propertylink.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qn {

PropertyBase* NodeBase::createPropertyLink(const std::string& name, PropertyBase* target) {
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
    PropertyBase* result = link.get();
    // Recorded first: should that throw, nothing has changed.
    linkRecords_[result] = LinkRecord{name, nullptr};
    // The replaced property lives until the added signal has been handled: the publications
    // above this node replace their links to it from there, so none of them ever reaches a
    // destroyed property.
    std::unique_ptr<PropertyBase> replaced;
    if (found != properties_.end()) {
        replaced = std::exchange(found->second, std::move(link));
        forgetLink(replaced.get());
    } else {
        try {
            properties_.emplace(name, std::move(link));
        } catch (...) {
            linkRecords_.erase(result);
            throw;
        }
    }
    propertyAdded(name);
    return result;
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
    auto publisher = std::make_unique<PropertyPublisher>(this, child, prefix, names, exclude);
    followPath(publisher.get(), hops);
    filePublication(childName, std::move(publisher));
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

void NodeBase::filePublication(const std::string& childName,
                               std::unique_ptr<PropertyPublisher>&& publisher) {
    const auto filed = publishers.find(childName);
    if (filed == publishers.end()) {
        publishers.emplace(childName, std::move(publisher));
        return;
    }
    // The earlier publication goes only once the new one is in place.
    std::unique_ptr<PropertyPublisher> earlier = std::exchange(filed->second, std::move(publisher));
    earlier.reset();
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
    // Taken out of the map before it is destroyed, so whatever its withdrawal sets off finds
    // the map consistent and cannot end it a second time.
    std::unique_ptr<PropertyPublisher> publisher = std::move(it->second);
    publishers.erase(it);
    publisher.reset();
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
    // was published. The names are taken first: the signals of the links may change the map.
    std::vector<std::string> offered;
    offered.reserve(child->properties_.size());
    for (const auto& entry : child->properties_) {
        offered.push_back(entry.first);
    }
    for (const std::string& name : offered) {
        if (selects(name)) {
            publish(name);
        }
    }
    addedConnection = child->onPropertyAdded([this](const std::string& name) {
        if (selects(name)) {
            publish(name);
        }
    });
    aboutToRemoveConnection =
        child->onPropertyAboutToRemove([this](const std::string& name) { withdraw(name); });
}

NodeBase::PropertyPublisher::PropertyPublisher(MembersOnly, NodeBase* publishing,
                                               NodeBase* published, std::string namePrefix,
                                               std::set<std::string> selected, bool leaveOut)
    : node(publishing), child(published), prefix(std::move(namePrefix)), names(std::move(selected)),
      exclude(leaveOut) {}

NodeBase::PropertyPublisher::~PropertyPublisher() {
    while (!links.empty()) {
        PropertyBase* const link = *links.begin();
        links.erase(links.begin());
        // No longer this publisher's, even should the node not hold it any more.
        const auto record = node->linkRecords_.find(link);
        if (record != node->linkRecords_.end()) {
            record->second.publisher = nullptr;
        }
        node->removeProperty(link);
    }
    aboutToRemoveConnection.disconnect();
    addedConnection.disconnect();
    pathConnections_.clear();
}

bool NodeBase::PropertyPublisher::selects(const std::string& name) const {
    return names.empty() || (names.count(name) != 0) != exclude;
}

void NodeBase::PropertyPublisher::publish(const std::string& name) {
    // The child's map is read directly: a name with a "." is published like any other.
    const auto found = child->properties_.find(name);
    if (found == child->properties_.end()) {
        return;
    }
    const std::string linkName = prefix + name;
    PropertyBase* const link = node->createPropertyLink(linkName, found->second.get());
    // Recorded only if the slots of the added signal left it in place.
    const auto held = node->properties_.find(linkName);
    if (held != node->properties_.end() && held->second.get() == link) {
        links.insert(link);
        node->linkRecords_.at(link).publisher = this;
    }
}

void NodeBase::PropertyPublisher::withdraw(const std::string& name) {
    const auto held = node->properties_.find(prefix + name);
    if (held == node->properties_.end() || links.count(held->second.get()) == 0) {
        return;
    }
    PropertyBase* const link = held->second.get();
    links.erase(link);
    node->removeProperty(link);
}

} // namespace qn
