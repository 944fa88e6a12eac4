#include <qn/node.hpp>

#include "propertylink.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace qn {

namespace {

const char* const kInitStateError = "initializing failed: state != Uninitialized";
const char* const kStartStateError = "starting failed: state != Idle";
const char* const kStopStateError = "stopping failed: state != Running";
const char* const kDeinitStateError = "deinitializing failed: state != Idle";

// One write of one whole line, so lines from several threads do not interleave.
void reportChildFailure(const char* what, const std::string& childName) {
    std::cerr << (std::string(what) + childName + '\n') << std::flush;
}

struct NoHook {
    void operator()() const {}
};

} // namespace

NodeBase::NodeBase() : Object(Type::Node) {}

NodeBase::~NodeBase() {
    // No slot of this node may run while it is taken apart: withdrawing the publications
    // removes links through removeProperty, whose announcements must reach nobody.
    stateChanged_.disconnect_all();
    for (NameSignal* signal :
         {&nodeAdded_, &nodeAboutToRemove_, &nodeRemoved_, &propertyAdded_, &propertyAboutToRemove_,
          &propertyRemoved_, &inputAdded_, &inputAboutToRemove_, &inputRemoved_, &outputAdded_,
          &outputAboutToRemove_, &outputRemoved_, &methodAdded_, &methodAboutToRemove_,
          &methodRemoved_}) {
        signal->disconnect_all();
    }
    while (!publishers_.empty()) {
        destroyPublisher(publishers_.begin());
    }
}

// ---- composition ----------------------------------------------------------------------------

namespace {

[[noreturn]] void throwTakenName(const char* kind, const std::string& name) {
    throw std::runtime_error(kind + (" " + name) + " already exists");
}

} // namespace

void NodeBase::refuseTakenName(Kind kind, const std::string& name) const {
    switch (kind) {
    case Kind::Node:
        if (nodes_.count(name) != 0) {
            throwTakenName("node", name);
        }
        break;
    case Kind::Input:
        if (inputs_.count(name) != 0) {
            throwTakenName("input", name);
        }
        break;
    case Kind::Output:
        if (outputs_.count(name) != 0) {
            throwTakenName("output", name);
        }
        break;
    case Kind::Method:
        if (methods_.count(name) != 0) {
            throwTakenName("method", name);
        }
        break;
    case Kind::Property:
        if (properties_.count(name) != 0) {
            throwTakenName("property", name);
        }
        break;
    }
}

template <typename T>
void NodeBase::addElement(ElementMap<T>& map, const char* kind, const std::string& name,
                          std::unique_ptr<T>&& element, NameSignal& added) {
    const auto hint = map.lower_bound(name);
    if (hint != map.end() && hint->first == name) {
        throwTakenName(kind, name);
    }
    if (!element) {
        throw std::invalid_argument(kind + (" " + name) + " is null");
    }
    element->setName(name);
    element->setParent(this);
    map.emplace_hint(hint, name, std::move(element));
    added(name);
}

void NodeBase::addNode(const std::string& name, std::unique_ptr<NodeBase>&& node) {
    addElement(nodes_, "node", name, std::move(node), nodeAdded_);
}

void NodeBase::addInput(const std::string& name, std::unique_ptr<InputBase>&& input) {
    addElement(inputs_, "input", name, std::move(input), inputAdded_);
}

void NodeBase::addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output) {
    addElement(outputs_, "output", name, std::move(output), outputAdded_);
}

void NodeBase::addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method) {
    addElement(methods_, "method", name, std::move(method), methodAdded_);
}

void NodeBase::addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property) {
    addElement(properties_, "property", name, std::move(property), propertyAdded_);
}

template <typename T, typename BeforeErase>
void NodeBase::removeElement(ElementMap<T>& map, T* element, NameSignal& aboutToRemove,
                             NameSignal& removed, BeforeErase&& beforeErase) {
    auto it = map.begin();
    while (it != map.end() && it->second.get() != element) {
        ++it;
    }
    if (it == map.end() || element == nullptr) {
        return;
    }
    const std::string name = it->first;
    aboutToRemove(name);
    beforeErase();
    // Found again by name: the slots may have changed other entries of the map meanwhile.
    it = map.find(name);
    if (it != map.end() && it->second.get() == element) {
        map.erase(it);
    }
    removed(name);
}

void NodeBase::removeNode(NodeBase* node) {
    auto it = nodes_.begin();
    while (it != nodes_.end() && it->second.get() != node) {
        ++it;
    }
    if (it == nodes_.end() || node == nullptr) {
        return;
    }
    // A copy: the withdrawal announces on this node, and its slots may change the map.
    const std::string name = it->first;
    withdrawPublicationsThrough(name);
    removeElement(nodes_, node, nodeAboutToRemove_, nodeRemoved_, NoHook{});
}

void NodeBase::removeInput(InputBase* input) {
    removeElement(inputs_, input, inputAboutToRemove_, inputRemoved_, NoHook{});
}

void NodeBase::removeOutput(OutputBase* output) {
    removeElement(outputs_, output, outputAboutToRemove_, outputRemoved_, NoHook{});
}

void NodeBase::removeMethod(MethodBase* method) {
    removeElement(methods_, method, methodAboutToRemove_, methodRemoved_, NoHook{});
}

void NodeBase::removeProperty(PropertyBase* property) {
    removeElement(properties_, property, propertyAboutToRemove_, propertyRemoved_,
                  [this, property] { forgetLink(property); });
}

template <typename T>
T* NodeBase::find(ElementMap<T> NodeBase::*map, const std::string& path) const {
    const char* begin = path.data();
    const char* const end = begin + path.size();
    const char* dot = std::find(begin, end, '.');
    if (dot == end) {
        return (this->*map).at(path).get();
    }
    // Each segment is a key of its own, built straight from its characters: a name that fits
    // the small-string buffer costs no allocation, and building is cheaper than reassigning.
    const NodeBase* owner = this;
    do {
        owner = owner->nodes_.at(std::string(begin, dot)).get();
        begin = dot + 1;
        dot = std::find(begin, end, '.');
    } while (dot != end);
    return (owner->*map).at(std::string(begin, end)).get();
}

NodeBase* NodeBase::node(const std::string& path) const { return find(&NodeBase::nodes_, path); }

InputBase* NodeBase::input(const std::string& path) const { return find(&NodeBase::inputs_, path); }

OutputBase* NodeBase::output(const std::string& path) const {
    return find(&NodeBase::outputs_, path);
}

MethodBase* NodeBase::method(const std::string& path) const {
    return find(&NodeBase::methods_, path);
}

PropertyBase* NodeBase::property(const std::string& path) const {
    return find(&NodeBase::properties_, path);
}

const NodeBase::NodeMap& NodeBase::nodes() const { return nodes_; }
NodeBase::NodeMap& NodeBase::nodes() { return nodes_; }
const NodeBase::InputMap& NodeBase::inputs() const { return inputs_; }
NodeBase::InputMap& NodeBase::inputs() { return inputs_; }
const NodeBase::OutputMap& NodeBase::outputs() const { return outputs_; }
NodeBase::OutputMap& NodeBase::outputs() { return outputs_; }
const NodeBase::MethodMap& NodeBase::methods() const { return methods_; }
NodeBase::MethodMap& NodeBase::methods() { return methods_; }
const NodeBase::PropertyMap& NodeBase::properties() const { return properties_; }
NodeBase::PropertyMap& NodeBase::properties() { return properties_; }

sigslot::connection NodeBase::onNodeAdded(const NameSlot& slot) { return nodeAdded_.connect(slot); }

sigslot::connection NodeBase::onNodeAboutToRemove(const NameSlot& slot) {
    return nodeAboutToRemove_.connect(slot);
}

sigslot::connection NodeBase::onNodeRemoved(const NameSlot& slot) {
    return nodeRemoved_.connect(slot);
}

sigslot::connection NodeBase::onPropertyAdded(const NameSlot& slot) {
    return propertyAdded_.connect(slot);
}

sigslot::connection NodeBase::onPropertyAboutToRemove(const NameSlot& slot) {
    return propertyAboutToRemove_.connect(slot);
}

sigslot::connection NodeBase::onPropertyRemoved(const NameSlot& slot) {
    return propertyRemoved_.connect(slot);
}

sigslot::connection NodeBase::onInputAdded(const NameSlot& slot) {
    return inputAdded_.connect(slot);
}

sigslot::connection NodeBase::onInputAboutToRemove(const NameSlot& slot) {
    return inputAboutToRemove_.connect(slot);
}

sigslot::connection NodeBase::onInputRemoved(const NameSlot& slot) {
    return inputRemoved_.connect(slot);
}

sigslot::connection NodeBase::onOutputAdded(const NameSlot& slot) {
    return outputAdded_.connect(slot);
}

sigslot::connection NodeBase::onOutputAboutToRemove(const NameSlot& slot) {
    return outputAboutToRemove_.connect(slot);
}

sigslot::connection NodeBase::onOutputRemoved(const NameSlot& slot) {
    return outputRemoved_.connect(slot);
}

sigslot::connection NodeBase::onMethodAdded(const NameSlot& slot) {
    return methodAdded_.connect(slot);
}

sigslot::connection NodeBase::onMethodAboutToRemove(const NameSlot& slot) {
    return methodAboutToRemove_.connect(slot);
}

sigslot::connection NodeBase::onMethodRemoved(const NameSlot& slot) {
    return methodRemoved_.connect(slot);
}

// ---- lifecycle ------------------------------------------------------------------------------

NodeBase::State NodeBase::state() const { return state_; }

void NodeBase::setState(State state) {
    state_ = state;
    stateChanged_();
}

bool NodeBase::init() {
    if (state_ == State::Idle) {
        return true;
    }
    if (state_ != State::Uninitialized) {
        throw std::runtime_error(kInitStateError);
    }
    setState(State::Initializing);
    if (initCallback_ && !initCallback_()) {
        return false;
    }
    for (const auto& [name, child] : nodes_) {
        if (!child->init()) {
            reportChildFailure("failed to initialize node ", name);
            return false;
        }
    }
    setState(State::Idle);
    return true;
}

bool NodeBase::start() {
    if (state_ == State::Running) {
        return true;
    }
    if (state_ == State::Uninitialized && !init()) {
        return false;
    }
    if (state_ != State::Idle) {
        throw std::runtime_error(kStartStateError);
    }
    setState(State::Starting);
    if (startCallback_ && !startCallback_()) {
        return false;
    }
    for (const auto& [name, child] : nodes_) {
        if (!child->start()) {
            reportChildFailure("failed to start node ", name);
            return false;
        }
    }
    setState(State::Running);
    return true;
}

void NodeBase::stop() {
    if (state_ == State::Idle) {
        return;
    }
    if (state_ != State::Running) {
        throw std::runtime_error(kStopStateError);
    }
    setState(State::Stopping);
    if (stopCallback_) {
        stopCallback_();
    } else {
        for (const auto& entry : nodes_) {
            entry.second->stop();
        }
    }
    setState(State::Idle);
}

void NodeBase::deinit() {
    if (state_ == State::Uninitialized) {
        return;
    }
    if (state_ == State::Running) {
        stop();
    }
    if (state_ != State::Idle) {
        throw std::runtime_error(kDeinitStateError);
    }
    setState(State::Deinitializing);
    if (deinitCallback_) {
        deinitCallback_();
    } else {
        for (const auto& entry : nodes_) {
            entry.second->deinit();
        }
    }
    setState(State::Uninitialized);
}

void NodeBase::setInitCallback(const std::function<bool()>& callback) { initCallback_ = callback; }

void NodeBase::setStartCallback(const std::function<bool()>& callback) {
    startCallback_ = callback;
}

void NodeBase::setStopCallback(const std::function<void()>& callback) { stopCallback_ = callback; }

void NodeBase::setDeinitCallback(const std::function<void()>& callback) {
    deinitCallback_ = callback;
}

sigslot::connection NodeBase::onStateChanged(const std::function<void()>& slot) {
    return stateChanged_.connect(slot);
}

// ---- publishing -----------------------------------------------------------------------------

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
    // The replaced property lives until the added signal has been handled: the publications
    // above this node replace their links to it from there, so none of them ever reaches a
    // destroyed property.
    std::unique_ptr<PropertyBase> replaced;
    if (found != properties_.end()) {
        replaced = std::exchange(found->second, std::move(link));
        forgetLink(replaced.get());
    } else {
        properties_.emplace(name, std::move(link));
    }
    propertyAdded_(name);
    return result;
}

namespace {

[[noreturn]] void throwChildNotFound(const std::string& childName) {
    throw std::invalid_argument("child node\"" + childName + "\" not found");
}

} // namespace

void NodeBase::publishChildProperties(const std::string& childName, const std::string& prefix,
                                      const std::set<std::string>& names, bool exclude) {
    // The path as the lookups read it, keeping each node on the way with the name of the next.
    std::vector<std::pair<NodeBase*, std::string>> hops;
    NodeBase* child = this;
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type dot = childName.find('.', begin);
        std::string segment = childName.substr(begin, dot == std::string::npos ? dot : dot - begin);
        const auto it = child->nodes_.find(segment);
        if (it == child->nodes_.end()) {
            throwChildNotFound(childName);
        }
        hops.emplace_back(child, std::move(segment));
        child = it->second.get();
        if (dot == std::string::npos) {
            break;
        }
        begin = dot + 1;
    }

    auto publisher = std::make_unique<PropertyPublisher>(this, child, prefix, names, exclude);
    // The first step of the path is this node's own child: removeNode ends the publication
    // before it announces anything. The nodes further down announce their removals.
    PropertyPublisher* const raw = publisher.get();
    for (std::size_t i = 1; i < hops.size(); ++i) {
        raw->pathConnections_.emplace_back(hops[i].first->onNodeAboutToRemove(
            [this, raw, next = hops[i].second](const std::string& name) {
                if (name == next) {
                    endPublication(raw);
                }
            }));
    }

    const auto filed = publishers_.find(childName);
    if (filed == publishers_.end()) {
        publishers_.emplace(childName, std::move(publisher));
        return;
    }
    std::unique_ptr<PropertyPublisher> earlier = std::exchange(filed->second, std::move(publisher));
    earlier.reset();
}

void NodeBase::unpublishChildProperties(const std::string& childName) {
    const auto it = publishers_.find(childName);
    if (it != publishers_.end()) {
        destroyPublisher(it);
    }
}

void NodeBase::withdrawPublicationsThrough(const std::string& childName) {
    // A key names a path whose first segment, up to the first ".", is a child of this node.
    auto through = [&childName](const PublisherMap::value_type& entry) {
        const std::string& key = entry.first;
        return key.compare(0, key.find('.'), childName) == 0;
    };
    for (auto it = std::find_if(publishers_.begin(), publishers_.end(), through);
         it != publishers_.end();
         it = std::find_if(publishers_.begin(), publishers_.end(), through)) {
        destroyPublisher(it);
    }
}

void NodeBase::endPublication(const PropertyPublisher* publisher) {
    const auto it =
        std::find_if(publishers_.begin(), publishers_.end(),
                     [publisher](const auto& entry) { return entry.second.get() == publisher; });
    if (it != publishers_.end()) {
        destroyPublisher(it);
    }
}

void NodeBase::destroyPublisher(PublisherMap::iterator it) {
    // Taken out of the map before it is destroyed, so whatever its withdrawal sets off finds
    // the map consistent and cannot end it a second time.
    std::unique_ptr<PropertyPublisher> publisher = std::move(it->second);
    publishers_.erase(it);
    publisher.reset();
}

void NodeBase::forgetLink(PropertyBase* property) {
    for (PropertyPublisher* publisher : livePublishers_) {
        publisher->links_.erase(property);
    }
}

NodeBase::PropertyPublisher::PropertyPublisher(NodeBase* node, NodeBase* child, std::string prefix,
                                               std::set<std::string> names, bool exclude)
    : PropertyPublisher(Registered{}, node, child, std::move(prefix), std::move(names), exclude) {
    // The object is complete here, so should publishing throw, the destructor withdraws what
    // was published. The names are taken first: the signals of the links may change the map.
    std::vector<std::string> offered;
    offered.reserve(child_->properties_.size());
    for (const auto& entry : child_->properties_) {
        offered.push_back(entry.first);
    }
    for (const std::string& name : offered) {
        if (selects(name)) {
            publish(name);
        }
    }
    addedConnection_ = child_->onPropertyAdded([this](const std::string& name) {
        if (selects(name)) {
            publish(name);
        }
    });
    aboutToRemoveConnection_ =
        child_->onPropertyAboutToRemove([this](const std::string& name) { withdraw(name); });
}

NodeBase::PropertyPublisher::PropertyPublisher(Registered, NodeBase* node, NodeBase* child,
                                               std::string prefix, std::set<std::string> names,
                                               bool exclude)
    : node_(node), child_(child), prefix_(std::move(prefix)), names_(std::move(names)),
      exclude_(exclude) {
    node_->livePublishers_.push_back(this);
}

NodeBase::PropertyPublisher::~PropertyPublisher() {
    while (!links_.empty()) {
        PropertyBase* const link = *links_.begin();
        links_.erase(links_.begin());
        node_->removeProperty(link);
    }
    aboutToRemoveConnection_.disconnect();
    addedConnection_.disconnect();
    pathConnections_.clear();
    auto& live = node_->livePublishers_;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

bool NodeBase::PropertyPublisher::selects(const std::string& name) const {
    return names_.empty() || (names_.count(name) != 0) != exclude_;
}

void NodeBase::PropertyPublisher::publish(const std::string& name) {
    // The child's map is read directly: a name with a "." is published like any other.
    const auto found = child_->properties_.find(name);
    if (found == child_->properties_.end()) {
        return;
    }
    const std::string linkName = prefix_ + name;
    PropertyBase* const link = node_->createPropertyLink(linkName, found->second.get());
    // Recorded only if the slots of the added signal left it in place.
    const auto held = node_->properties_.find(linkName);
    if (held != node_->properties_.end() && held->second.get() == link) {
        links_.insert(link);
    }
}

void NodeBase::PropertyPublisher::withdraw(const std::string& name) {
    const auto held = node_->properties_.find(prefix_ + name);
    if (held == node_->properties_.end() || links_.count(held->second.get()) == 0) {
        return;
    }
    PropertyBase* const link = held->second.get();
    links_.erase(link);
    node_->removeProperty(link);
}

NodeFactory::~NodeFactory() = default;

NodeRegistry* NodeRegistry::defaultRegistry() {
    // Never destroyed: factories registered by static initialisers of other libraries must stay
    // usable until the very end of the process.
    static NodeRegistry* registry = new NodeRegistry;
    return registry;
}

void NodeRegistry::registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory) {
    std::unique_ptr<NodeFactory> taken = std::move(factory);
    factories.try_emplace(name, std::move(taken));
}

void NodeRegistry::unregisterNode(const std::string& name) { factories.erase(name); }

std::unique_ptr<NodeBase> NodeRegistry::createNodeInstance(const std::string& name) {
    const auto it = factories.find(name);
    if (it == factories.end()) {
        throw std::out_of_range("node type \"" + name + "\" is not registered");
    }
    return it->second->create();
}

} // namespace qn
