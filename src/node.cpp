/*
 * Holds a node's named child nodes, inputs, outputs, methods and properties in five maps, handled
 * by shared templates. kindOf ties an element type to its map, its signals and its word in error
 * texts, so adding, removing and explained lookup are each written once. An add stores the element
 * and then announces it. A removal announces before and after the erase, and looks the element up
 * again after each step because slots may change the map meanwhile. Lookups walk a path through
 * child nodes and search the last owner's map.
 */
#include <qn/node.hpp>

#include "dotted_path.hpp"
#include "node_health.hpp"
#include "node_publishing.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qn {

// What the shared templates need to know about one type of element. The fields are pointers to
// members, not to one node's data, so the same record also serves for a descendant: findExplained
// applies `map` to whichever node the path led to.
template <typename T>
struct NodeBase::ElementKind {
    const char* word;
    ElementMap<T> NodeBase::*map;
    NameSignal NodeBase::*added;
    NameSignal NodeBase::*aboutToRemove;
    NameSignal NodeBase::*removed;
};

template <>
NodeBase::ElementKind<NodeBase> NodeBase::kindOf<NodeBase>() {
    return {"node", &NodeBase::nodes_, &NodeBase::nodeAdded, &NodeBase::nodeAboutToRemove,
            &NodeBase::nodeRemoved};
}

template <>
NodeBase::ElementKind<InputBase> NodeBase::kindOf<InputBase>() {
    return {"input", &NodeBase::inputs_, &NodeBase::inputAdded, &NodeBase::inputAboutToRemove,
            &NodeBase::inputRemoved};
}

template <>
NodeBase::ElementKind<OutputBase> NodeBase::kindOf<OutputBase>() {
    return {"output", &NodeBase::outputs_, &NodeBase::outputAdded, &NodeBase::outputAboutToRemove,
            &NodeBase::outputRemoved};
}

template <>
NodeBase::ElementKind<MethodBase> NodeBase::kindOf<MethodBase>() {
    return {"method", &NodeBase::methods_, &NodeBase::methodAdded, &NodeBase::methodAboutToRemove,
            &NodeBase::methodRemoved};
}

template <>
NodeBase::ElementKind<PropertyBase> NodeBase::kindOf<PropertyBase>() {
    return {"property", &NodeBase::properties_, &NodeBase::propertyAdded,
            &NodeBase::propertyAboutToRemove, &NodeBase::propertyRemoved};
}

namespace {

// Takes any arguments, so it can stand in for both hooks of removeElement: beforeAnnounce is
// called with the name, beforeErase with nothing.
struct NoHook {
    template <typename... Args>
    void operator()(const Args&...) const {}
};

// The parentheses build a std::string first, since two character pointers cannot be added. For
// "input" and "gain" the text is "input gain already exists".
[[noreturn]] void throwTakenName(const char* word, const std::string& name) {
    throw std::runtime_error(word + (" " + name) + " already exists");
}

// Names both the whole path asked for and the part that failed. Looking up the input "x" on a root
// node without it gives: input "x" not found (no input "x" in the root node). An owner with an
// empty object path is described as the root.
[[noreturn]] void throwNotFound(const char* word, const std::string& path, const char* partWord,
                                std::string_view part, const NodeBase& owner) {
    const std::string ownerPath = owner.objectPath();
    throw std::out_of_range(
        std::string(word) + " \"" + path + "\" not found (no " + partWord + " \"" +
        std::string(part) + "\" in " +
        (ownerPath.empty() ? std::string("the root node") : "node \"" + ownerPath + "\"") + ")");
}

} // namespace

NodeBase::NodeBase() : Object(Type::Node), health_(std::make_unique<detail::NodeHealth>()) {}

NodeBase::~NodeBase() {
    // No slot of this node may run while it is taken apart: withdrawing the publications
    // removes links through removeProperty, whose announcements must reach nobody.
    stateChanged.disconnect_all();
    // A name signal added to the class must join this list too, or its slots could still run while
    // the node is taken apart.
    for (NameSignal* signal :
         {&nodeAdded, &nodeAboutToRemove, &nodeRemoved, &propertyAdded, &propertyAboutToRemove,
          &propertyRemoved, &inputAdded, &inputAboutToRemove, &inputRemoved, &outputAdded,
          &outputAboutToRemove, &outputRemoved, &methodAdded, &methodAboutToRemove,
          &methodRemoved}) {
        signal->disconnect_all();
    }
    // With no slot left to see them go one by one, the links stay in the property map, which
    // destroys them after the publications have released their subscriptions: withdrawing each
    // would only search the map for what is about to go with it.
    detail::NodePublishing::endAllForDestruction(*this);
}

// ---- composition ----------------------------------------------------------------------------

template <typename T>
void NodeBase::refuseTakenName(const std::string& name) const {
    const ElementKind<T> kind = kindOf<T>();
    if ((this->*kind.map).count(name) != 0) {
        throwTakenName(kind.word, name);
    }
}

// The derived-element overloads of the add operations in the header call these.
template void NodeBase::refuseTakenName<NodeBase>(const std::string&) const;
// The template's body is visible only in this file, so an element type without an instantiation
// here would fail to link when the header uses it.
template void NodeBase::refuseTakenName<InputBase>(const std::string&) const;
template void NodeBase::refuseTakenName<OutputBase>(const std::string&) const;
template void NodeBase::refuseTakenName<MethodBase>(const std::string&) const;
template void NodeBase::refuseTakenName<PropertyBase>(const std::string&) const;

// The name is checked before the pointer, so a taken name is reported even for a null element.
// Both checks come before the move: when either throws, the map is unchanged and the caller still
// owns the element.
template <typename T>
void NodeBase::addElement(const ElementKind<T>& kind, const std::string& name,
                          std::unique_ptr<T>&& element) {
    ElementMap<T>& map = this->*kind.map;
    // One search serves as both the duplicate check and the insertion hint. With "a" and "c" in
    // the map, adding "b" yields the position of "c", which is just where emplace_hint wants to
    // insert.
    const auto hint = map.lower_bound(name);
    if (hint != map.end() && hint->first == name) {
        throwTakenName(kind.word, name);
    }
    if (!element) {
        throw std::invalid_argument(kind.word + (" " + name) + " is null");
    }
    // Name and parent are set before the element is stored and announced, so slots of the added
    // signal find it complete. findHeld also counts on the name matching the key.
    element->setName(name);
    element->setParent(this);
    map.emplace_hint(hint, name, std::move(element));
    (this->*kind.added)(name);
}

void NodeBase::addNode(const std::string& name, std::unique_ptr<NodeBase>&& node) {
    addElement(kindOf<NodeBase>(), name, std::move(node));
}

void NodeBase::addInput(const std::string& name, std::unique_ptr<InputBase>&& input) {
    addElement(kindOf<InputBase>(), name, std::move(input));
}

void NodeBase::addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output) {
    addElement(kindOf<OutputBase>(), name, std::move(output));
}

void NodeBase::addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method) {
    addElement(kindOf<MethodBase>(), name, std::move(method));
}

void NodeBase::addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property) {
    addElement(kindOf<PropertyBase>(), name, std::move(property));
}

// Null, or an element this node does not hold, is ignored without any signal. Otherwise the order
// is: mark as leaving, beforeAnnounce, the about-to-remove signal, beforeErase, erase, the removed
// signal. If the element disappears during beforeAnnounce, this call announces nothing; if it
// disappears during the about-to-remove signal, the erase is skipped but the removed signal is
// still sent.
template <typename T, typename BeforeAnnounce, typename BeforeErase>
void NodeBase::removeElement(const ElementKind<T>& kind, T* element,
                             BeforeAnnounce&& beforeAnnounce, BeforeErase&& beforeErase) {
    if (element == nullptr) {
        return;
    }
    ElementMap<T>& map = this->*kind.map;
    auto it = findHeld(map, element);
    if (it == map.end()) {
        return;
    }
    // Marked as leaving until it is gone, so that the slots of its removal cannot publish it
    // or link to it anew.
    leaving_.push_back(element);
    // Takes the mark back on every way out, exceptions included. It erases only the latest mark of
    // the element, so a nested removal that ends early leaves the outer call's mark in place.
    // `std::next(mark).base()` turns the reverse iterator into a forward one to the same entry:
    // with marks p, q, p it erases the third.
    struct Unmark {
        std::vector<const Object*>& leaving;
        const Object* element;
        ~Unmark() {
            const auto mark = std::find(leaving.rbegin(), leaving.rend(), element);
            if (mark != leaving.rend()) {
                leaving.erase(std::next(mark).base());
            }
        }
    } const unmark{leaving_, element};
    // A copy, and the element found again by name after each hook and signal: their slots may
    // change the map meanwhile. An element that left the map meanwhile has lost its marks, so
    // another one given its address later is not taken for it.
    const std::string name = it->first;
    // Also refreshes `it`, which a slot may have invalidated by erasing the entry. The name, the
    // address and the mark must all still match.
    const auto stillHeld = [&] {
        it = map.find(name);
        return it != map.end() && it->second.get() == element && isLeaving(element);
    };
    beforeAnnounce(name);
    if (!stillHeld()) {
        return;
    }
    (this->*kind.aboutToRemove)(name);
    // Only while it is still held: a slot may have removed or replaced it, and then its address
    // may already belong to another element.
    if (stillHeld()) {
        // `it` is used right after this hook, so beforeErase must leave the map entry in place.
        beforeErase();
        map.erase(it);
        // Drops the marks of outer removals of the same element as well. With a nested removal the
        // list holds p, p; once the inner call erases the element both go, and the outer
        // stillHeld() returns false.
        unmarkLeaving(element);
    }
    (this->*kind.removed)(name);
}

bool NodeBase::isLeaving(const Object* element) const {
    return std::find(leaving_.begin(), leaving_.end(), element) != leaving_.end();
}

void NodeBase::unmarkLeaving(const Object* element) {
    leaving_.erase(std::remove(leaving_.begin(), leaving_.end(), element), leaving_.end());
}

// Tries the cheap ways first and the full scan last. Each hit by name is confirmed by address,
// since another element may hold that key. The element's name is read, so the pointer must refer
// to a live object even if this node does not hold it.
template <typename T>
typename NodeBase::ElementMap<T>::iterator NodeBase::findHeld(ElementMap<T>& map,
                                                              const T* element) {
    // The add operations store an element under its own name.
    auto it = map.find(element->name());
    if (it != map.end() && it->second.get() == element) {
        return it;
    }
    // A property can be held under a key other than its own name; the publishing side may know
    // that key and so spare the scan.
    if constexpr (std::is_same_v<T, PropertyBase>) {
        const std::string* const linkName = detail::NodePublishing::heldName(*this, element);
        if (linkName != nullptr) {
            it = map.find(*linkName);
            if (it != map.end() && it->second.get() == element) {
                return it;
            }
        }
    }
    // Catches an element whose name no longer matches its key. The result is map.end() if the
    // element is not held, which removeElement takes as nothing to do.
    return std::find_if(map.begin(), map.end(),
                        [element](const auto& entry) { return entry.second.get() == element; });
}

// Publications that run through the child are withdrawn before its removal is announced, while the
// child is still in the map and can be reached by name.
void NodeBase::removeNode(NodeBase* node) {
    removeElement(
        kindOf<NodeBase>(), node,
        [this](const std::string& name) {
            detail::NodePublishing::withdrawPublicationsThrough(*this, name);
        },
        NoHook{});
}

void NodeBase::removeInput(InputBase* input) {
    removeElement(kindOf<InputBase>(), input, NoHook{}, NoHook{});
}

void NodeBase::removeOutput(OutputBase* output) {
    removeElement(kindOf<OutputBase>(), output, NoHook{}, NoHook{});
}

void NodeBase::removeMethod(MethodBase* method) {
    removeElement(kindOf<MethodBase>(), method, NoHook{}, NoHook{});
}

// The link is forgotten only once the erase is certain. If a slot has already taken the property
// out, this call's hook does not run.
void NodeBase::removeProperty(PropertyBase* property) {
    removeElement(kindOf<PropertyBase>(), property, NoHook{},
                  [this, property] { detail::NodePublishing::forgetLink(*this, property); });
}

// ---- lookup ---------------------------------------------------------------------------------

template <typename T>
T* NodeBase::find(ElementMap<T> NodeBase::*map, const std::string& path) const {
    // Each part before the last moves `owner` one child down. A missing part makes at() throw a
    // plain std::out_of_range; findExplained does the same walk with a message that says what is
    // missing.
    const NodeBase* owner = this;
    T* found = nullptr;
    detail::forEachPathPart(path, [&](std::string_view part, bool last) {
        // Each part before the last is a key of its own, built straight from its characters: a
        // name that fits the small-string buffer costs no allocation. A path of one part is the
        // key itself.
        if (!last) {
            owner = owner->nodes_.at(std::string(part)).get();
        } else if (part.size() == path.size()) {
            found = (this->*map).at(path).get();
        } else {
            found = (owner->*map).at(std::string(part)).get();
        }
        return true;
    });
    return found;
}

// Reports the first part that fails. For an input "x" under child "a", a missing child reads: no
// child node "a" in the root node; a missing input reads: no input "x" in node "a".
template <typename T>
T* NodeBase::findExplained(const std::string& path) const {
    const ElementKind<T> kind = kindOf<T>();
    const NodeBase* owner = this;
    T* found = nullptr;
    detail::forEachPathPart(path, [&](std::string_view part, bool last) {
        const std::string key(part);
        if (!last) {
            const auto it = owner->nodes_.find(key);
            if (it == owner->nodes_.end()) {
                throwNotFound(kind.word, path, "child node", part, *owner);
            }
            owner = it->second.get();
        } else {
            const ElementMap<T>& map = owner->*kind.map;
            const auto it = map.find(key);
            if (it == map.end()) {
                throwNotFound(kind.word, path, kind.word, part, *owner);
            }
            found = it->second.get();
        }
        return true;
    });
    return found;
}

// The typed lookups in the header call these.
template NodeBase* NodeBase::findExplained<NodeBase>(const std::string&) const;
template InputBase* NodeBase::findExplained<InputBase>(const std::string&) const;
template OutputBase* NodeBase::findExplained<OutputBase>(const std::string&) const;
template MethodBase* NodeBase::findExplained<MethodBase>(const std::string&) const;
template PropertyBase* NodeBase::findExplained<PropertyBase>(const std::string&) const;

// Throws std::invalid_argument, whereas a missing element gives std::out_of_range, so callers can
// tell a wrong type from a wrong path.
void NodeBase::throwWrongType(const char* word, const std::string& path,
                              const std::type_info& actual, const std::type_info& wanted) {
    throw std::invalid_argument(std::string(word) + " \"" + path + "\" is a " +
                                boost::core::demangle(actual.name()) + ", not a " +
                                boost::core::demangle(wanted.name()));
}

// Like the other lookups below, returns a borrowed pointer: the owning node's map keeps the
// element, and removing it there leaves the pointer dangling.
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
// Changes made directly through a non-const map send no signals and set neither name nor parent;
// the add and remove operations do that work.
NodeBase::NodeMap& NodeBase::nodes() { return nodes_; }
const NodeBase::InputMap& NodeBase::inputs() const { return inputs_; }
NodeBase::InputMap& NodeBase::inputs() { return inputs_; }
const NodeBase::OutputMap& NodeBase::outputs() const { return outputs_; }
NodeBase::OutputMap& NodeBase::outputs() { return outputs_; }
const NodeBase::MethodMap& NodeBase::methods() const { return methods_; }
NodeBase::MethodMap& NodeBase::methods() { return methods_; }
const NodeBase::PropertyMap& NodeBase::properties() const { return properties_; }
NodeBase::PropertyMap& NodeBase::properties() { return properties_; }

// ---- name signals ---------------------------------------------------------------------------

sigslot::connection NodeBase::onNodeAdded(const NameSlot& slot) { return nodeAdded.connect(slot); }

// Slots run while the child is still in the map, so they can look it up by name.
sigslot::connection NodeBase::onNodeAboutToRemove(const NameSlot& slot) {
    return nodeAboutToRemove.connect(slot);
}

sigslot::connection NodeBase::onNodeRemoved(const NameSlot& slot) {
    return nodeRemoved.connect(slot);
}

sigslot::connection NodeBase::onPropertyAdded(const NameSlot& slot) {
    return propertyAdded.connect(slot);
}

sigslot::connection NodeBase::onPropertyAboutToRemove(const NameSlot& slot) {
    return propertyAboutToRemove.connect(slot);
}

sigslot::connection NodeBase::onPropertyRemoved(const NameSlot& slot) {
    return propertyRemoved.connect(slot);
}

sigslot::connection NodeBase::onInputAdded(const NameSlot& slot) {
    return inputAdded.connect(slot);
}

sigslot::connection NodeBase::onInputAboutToRemove(const NameSlot& slot) {
    return inputAboutToRemove.connect(slot);
}

sigslot::connection NodeBase::onInputRemoved(const NameSlot& slot) {
    return inputRemoved.connect(slot);
}

sigslot::connection NodeBase::onOutputAdded(const NameSlot& slot) {
    return outputAdded.connect(slot);
}

// A slot may itself remove or replace the output: removeElement checks again before it erases.
sigslot::connection NodeBase::onOutputAboutToRemove(const NameSlot& slot) {
    return outputAboutToRemove.connect(slot);
}

sigslot::connection NodeBase::onOutputRemoved(const NameSlot& slot) {
    return outputRemoved.connect(slot);
}

sigslot::connection NodeBase::onMethodAdded(const NameSlot& slot) {
    return methodAdded.connect(slot);
}

sigslot::connection NodeBase::onMethodAboutToRemove(const NameSlot& slot) {
    return methodAboutToRemove.connect(slot);
}

// Slots get only the name, as the method has normally been destroyed by then. If an
// about-to-remove slot calls removeMethod for the same method, the nested and the outer call both
// announce the name here.
sigslot::connection NodeBase::onMethodRemoved(const NameSlot& slot) {
    return methodRemoved.connect(slot);
}

} // namespace qn
