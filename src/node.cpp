#include <qn/node.hpp>

#include <iostream>
#include <stdexcept>
#include <utility>

namespace qn {

// Filled in by the publishing of child properties.
class NodeBase::PropertyPublisher {};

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
    withdrawPublicationsThrough(it->first);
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

void NodeBase::withdrawPublicationsThrough(const std::string&) {}

void NodeBase::forgetLink(PropertyBase*) {}

void NodeBase::destroyPublisher(
    std::map<std::string, std::unique_ptr<PropertyPublisher>>::iterator it) {
    // Taken out of the map before it is destroyed, so whatever its withdrawal sets off finds
    // the map consistent.
    std::unique_ptr<PropertyPublisher> publisher = std::move(it->second);
    publishers_.erase(it);
    publisher.reset();
}

template <typename T>
T* NodeBase::find(ElementMap<T> NodeBase::*map, const std::string& path) const {
    std::string::size_type dot = path.find('.');
    if (dot == std::string::npos) {
        return (this->*map).at(path).get();
    }
    // One buffer for every segment: names that fit the small-string buffer cost no allocation.
    std::string segment;
    const NodeBase* owner = this;
    std::string::size_type begin = 0;
    do {
        segment.assign(path, begin, dot - begin);
        owner = owner->nodes_.at(segment).get();
        begin = dot + 1;
        dot = path.find('.', begin);
    } while (dot != std::string::npos);
    segment.assign(path, begin, std::string::npos);
    return (owner->*map).at(segment).get();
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
