// The processing node: owner of child nodes, ports, methods and properties, and its lifecycle.
#pragma once

#include <qn/export.hpp>
#include <qn/health.hpp>
#include <qn/input.hpp>
#include <qn/method.hpp>
#include <qn/node_registry.hpp>
#include <qn/object.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/signal.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qn {

namespace detail {
template <typename Base, typename T>
inline constexpr bool isDerivedElement = std::is_base_of_v<Base, T> && !std::is_same_v<Base, T>;
class NodePublishing;
struct NodeHealth;
} // namespace detail

/// A node of the processing graph.
///
/// Owns its elements in five name-keyed maps (nodes, inputs, outputs, methods, properties), each
/// ordered by name; the maps are independent namespaces. Lookups take a dotted path ("a.b.x" is
/// the element x of node b below child a). Nodes are customised through the elements they add
/// and the lifecycle callbacks, not by overriding.
///
/// Nothing here locks: a tree is built, configured and driven by one thread at a time. The
/// signals may be connected to from any thread; their slots run on the thread that triggers them.
/// Releasing a connection does not wait for a call of its slot running on another thread (see
/// `sigslot::scoped_connection` for the safe pattern).
class QN_API NodeBase : public Object {
    friend class detail::NodePublishing;

public:
    /// The lifecycle states; the transitional ones are entered at the start of an operation.
    enum class State : int {
        Uninitialized = 0,
        Initializing = 1,
        Idle = 2,
        Starting = 3,
        Running = 4,
        Stopping = 5,
        Deinitializing = 6
    };

    /// One publication of a child's properties on this node (`qn/property_publisher.hpp`).
    class PropertyPublisher;

    /// The owning maps of the five kinds of element, by name in ascending order.
    /// @{
    using NodeMap = std::map<std::string, std::unique_ptr<NodeBase>>;
    using InputMap = std::map<std::string, std::unique_ptr<InputBase>>;
    using OutputMap = std::map<std::string, std::unique_ptr<OutputBase>>;
    using MethodMap = std::map<std::string, std::unique_ptr<MethodBase>>;
    using PropertyMap = std::map<std::string, std::unique_ptr<PropertyBase>>;
    /// @}
    /// A slot of the name signals; it receives the element's name.
    using NameSlot = std::function<void(std::string)>;

    /// A free node: empty name, no parent, `Uninitialized`, no elements, no slots, no callbacks.
    NodeBase();
    /// Destroys the elements and the subtree without calling any lifecycle operation and
    /// without running any slot of this node's signals.
    virtual ~NodeBase();

    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    /// Adding: the element takes `name` and this node as parent, is stored under `name`, and
    /// then the added signal is emitted with `name`. A taken name throws `std::runtime_error`
    /// ("node NAME already exists", likewise "input", "output", "method", "property"); a null
    /// element throws `std::invalid_argument`. On a throw nothing changed and the caller still
    /// owns the element.
    ///
    /// A property's dotted path below the root is also its command-line option
    /// (`qn::Application::loadProperties`). On the root, a property named "help" or "config"
    /// clashes with the application's own option of that name: giving either on the command line
    /// is then refused as ambiguous, so neither the property nor the option can be used. A name
    /// holding "," or "*" (option syntax) is refused with `std::invalid_argument` when the
    /// options are declared.
    /// @{
    void addNode(const std::string& name, std::unique_ptr<NodeBase>&& node);
    void addInput(const std::string& name, std::unique_ptr<InputBase>&& input);
    void addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output);
    void addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method);
    void addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property);
    /// @}

    /// A pointer to a derived class would be converted into a temporary before the name is
    /// checked, so a refusal would destroy the element; these check first and keep it with
    /// the caller.
    /// @{
    template <typename T, typename = std::enable_if_t<detail::isDerivedElement<NodeBase, T>>>
    void addNode(const std::string& name, std::unique_ptr<T>&& node) {
        refuseTakenName<NodeBase>(name);
        addNode(name, std::unique_ptr<NodeBase>(std::move(node)));
    }
    template <typename T, typename = std::enable_if_t<detail::isDerivedElement<InputBase, T>>>
    void addInput(const std::string& name, std::unique_ptr<T>&& input) {
        refuseTakenName<InputBase>(name);
        addInput(name, std::unique_ptr<InputBase>(std::move(input)));
    }
    template <typename T, typename = std::enable_if_t<detail::isDerivedElement<OutputBase, T>>>
    void addOutput(const std::string& name, std::unique_ptr<T>&& output) {
        refuseTakenName<OutputBase>(name);
        addOutput(name, std::unique_ptr<OutputBase>(std::move(output)));
    }
    template <typename T, typename = std::enable_if_t<detail::isDerivedElement<MethodBase, T>>>
    void addMethod(const std::string& name, std::unique_ptr<T>&& method) {
        refuseTakenName<MethodBase>(name);
        addMethod(name, std::unique_ptr<MethodBase>(std::move(method)));
    }
    template <typename T, typename = std::enable_if_t<detail::isDerivedElement<PropertyBase, T>>>
    void addProperty(const std::string& name, std::unique_ptr<T>&& property) {
        refuseTakenName<PropertyBase>(name);
        addProperty(name, std::unique_ptr<PropertyBase>(std::move(property)));
    }
    /// @}

    /// Typed creation: constructs a `T` from `args` (or takes the ready `std::unique_ptr<U>`),
    /// adds it under `name` as the add operations do, and returns it as the type it has. The
    /// element belongs to this node; the pointer stays valid while the node holds it. A taken
    /// name is refused before anything is constructed, with the add operations' error:
    /// @code
    /// auto* frames = emplaceOutput<qn::Output<Frame>>("frames", "the frames");
    /// auto* rate = emplaceProperty("rate", qn::bindProperty(rate_, "frames per second"));
    /// @endcode
    /// @{
    template <typename T, typename... Args,
              typename = std::enable_if_t<std::is_base_of_v<NodeBase, T> &&
                                          std::is_constructible_v<T, Args&&...>>>
    T* emplaceNode(const std::string& name, Args&&... args) {
        return emplaceElement<NodeBase, T>(name, std::forward<Args>(args)...);
    }
    template <typename T, typename... Args,
              typename = std::enable_if_t<std::is_base_of_v<InputBase, T> &&
                                          std::is_constructible_v<T, Args&&...>>>
    T* emplaceInput(const std::string& name, Args&&... args) {
        return emplaceElement<InputBase, T>(name, std::forward<Args>(args)...);
    }
    template <typename T, typename... Args,
              typename = std::enable_if_t<std::is_base_of_v<OutputBase, T> &&
                                          std::is_constructible_v<T, Args&&...>>>
    T* emplaceOutput(const std::string& name, Args&&... args) {
        return emplaceElement<OutputBase, T>(name, std::forward<Args>(args)...);
    }
    template <typename T, typename... Args,
              typename = std::enable_if_t<std::is_base_of_v<MethodBase, T> &&
                                          std::is_constructible_v<T, Args&&...>>>
    T* emplaceMethod(const std::string& name, Args&&... args) {
        return emplaceElement<MethodBase, T>(name, std::forward<Args>(args)...);
    }
    template <typename T, typename... Args,
              typename = std::enable_if_t<std::is_base_of_v<PropertyBase, T> &&
                                          std::is_constructible_v<T, Args&&...>>>
    T* emplaceProperty(const std::string& name, Args&&... args) {
        return emplaceElement<PropertyBase, T>(name, std::forward<Args>(args)...);
    }
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<NodeBase, U>>>
    U* emplaceNode(const std::string& name, std::unique_ptr<U>&& node) {
        return adoptElement<NodeBase>(name, std::move(node));
    }
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<InputBase, U>>>
    U* emplaceInput(const std::string& name, std::unique_ptr<U>&& input) {
        return adoptElement<InputBase>(name, std::move(input));
    }
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<OutputBase, U>>>
    U* emplaceOutput(const std::string& name, std::unique_ptr<U>&& output) {
        return adoptElement<OutputBase>(name, std::move(output));
    }
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<MethodBase, U>>>
    U* emplaceMethod(const std::string& name, std::unique_ptr<U>&& method) {
        return adoptElement<MethodBase>(name, std::move(method));
    }
    template <typename U, typename = std::enable_if_t<std::is_base_of_v<PropertyBase, U>>>
    U* emplaceProperty(const std::string& name, std::unique_ptr<U>&& property) {
        return adoptElement<PropertyBase>(name, std::move(property));
    }
    /// @}

    /// Removing: an element this node holds is announced (about-to-remove, while it can still
    /// be looked up), destroyed, and announced again (removed). A pointer this node does not
    /// hold is ignored. A slot of the about-to-remove signal must not remove or replace that
    /// element. `removeNode` also withdraws, before any signal, the publications of properties
    /// of that child.
    /// @{
    void removeNode(NodeBase* node);
    void removeInput(InputBase* input);
    void removeOutput(OutputBase* output);
    void removeMethod(MethodBase* method);
    void removeProperty(PropertyBase* property);
    /// @}

    /// Lookup by dotted path: split at the first ".", the part before it names a child node.
    /// Every name is exact; the empty name is a name. A missing element or node on the way throws
    /// `std::out_of_range` ("map::at"). The result is never null and is not owned by the caller.
    /// @{
    NodeBase* node(const std::string& path) const;
    InputBase* input(const std::string& path) const;
    OutputBase* output(const std::string& path) const;
    MethodBase* method(const std::string& path) const;
    PropertyBase* property(const std::string& path) const;
    /// @}

    /// Typed lookup by dotted path: the element as a `T` (`node<Camera>("rig.left")`,
    /// `output<qn::Output<Frame>>("camera.frames")`). A missing element throws
    /// `std::out_of_range` naming the path and the part missing (`output "cam.frames" not found
    /// (no child node "cam" in the root node)`); an element of another type throws
    /// `std::invalid_argument` naming both types (`output "camera.frames" is a
    /// qn::Output<Frame>, not a qn::Output<Depth>`). The untyped lookups above keep "map::at".
    /// @{
    template <typename T>
    T* node(const std::string& path) const {
        return typedLookup<NodeBase, T>(path);
    }
    template <typename T>
    T* input(const std::string& path) const {
        return typedLookup<InputBase, T>(path);
    }
    template <typename T>
    T* output(const std::string& path) const {
        return typedLookup<OutputBase, T>(path);
    }
    template <typename T>
    T* method(const std::string& path) const {
        return typedLookup<MethodBase, T>(path);
    }
    template <typename T>
    T* property(const std::string& path) const {
        return typedLookup<PropertyBase, T>(path);
    }
    /// @}

    /// The maps themselves. Changes made through the mutable forms set no name or parent and
    /// emit no signal.
    /// @{
    const NodeMap& nodes() const;
    NodeMap& nodes();
    const InputMap& inputs() const;
    InputMap& inputs();
    const OutputMap& outputs() const;
    OutputMap& outputs();
    const MethodMap& methods() const;
    MethodMap& methods();
    const PropertyMap& properties() const;
    PropertyMap& properties();
    /// @}

    /// Connecting to the name signals: each slot receives the element's name.
    /// @{
    sigslot::connection onNodeAdded(const NameSlot& slot);
    sigslot::connection onNodeAboutToRemove(const NameSlot& slot);
    sigslot::connection onNodeRemoved(const NameSlot& slot);
    sigslot::connection onPropertyAdded(const NameSlot& slot);
    sigslot::connection onPropertyAboutToRemove(const NameSlot& slot);
    sigslot::connection onPropertyRemoved(const NameSlot& slot);
    sigslot::connection onInputAdded(const NameSlot& slot);
    sigslot::connection onInputAboutToRemove(const NameSlot& slot);
    sigslot::connection onInputRemoved(const NameSlot& slot);
    sigslot::connection onOutputAdded(const NameSlot& slot);
    sigslot::connection onOutputAboutToRemove(const NameSlot& slot);
    sigslot::connection onOutputRemoved(const NameSlot& slot);
    sigslot::connection onMethodAdded(const NameSlot& slot);
    sigslot::connection onMethodAboutToRemove(const NameSlot& slot);
    sigslot::connection onMethodRemoved(const NameSlot& slot);
    /// @}

    // Lifecycle. Children are driven in ascending name order, parents enter a transitional
    // state before their children and reach the resting state after them. A call in a state
    // that does not allow the step throws `std::runtime_error` ("initializing failed: state !=
    // Uninitialized", "starting failed: state != Idle", "stopping failed: state != Running",
    // "deinitializing failed: state != Idle") with the state unchanged. Nothing is rolled back.

    /// The current state.
    State state() const;
    /// Stores `state` and emits the state-changed signal, even when the value is the same.
    void setState(State state);

    /// Idle: true at once. Otherwise runs the init callback, then `init` of every child; false
    /// when the callback or a child fails (a failed child is reported on standard error), the
    /// node then stays `Initializing`.
    bool init();
    /// Running: true at once. Initializes first when `Uninitialized`; then as `init` with the
    /// start callback, ending `Running`, or staying `Starting` on failure.
    bool start();
    /// Idle: nothing. Runs the stop callback if there is one, otherwise `stop` of every child.
    void stop();
    /// Uninitialized: nothing. Stops first when `Running`; then runs the deinit callback if
    /// there is one, otherwise `deinit` of every child.
    void deinit();

    /// The node's own initialization; false makes `init` fail. Empty removes it.
    void setInitCallback(const std::function<bool()>& callback);
    /// The node's own start; false makes `start` fail. Empty removes it.
    void setStartCallback(const std::function<bool()>& callback);
    /// Replaces stopping the children: a node with a stop callback stops its children itself.
    void setStopCallback(const std::function<void()>& callback);
    /// Replaces deinitializing the children, like the stop callback.
    void setDeinitCallback(const std::function<void()>& callback);

    /// A check of this node's settings taken together, for what no single property's
    /// constraint can see (an address that needs keys, two settings that exclude each other):
    /// it returns one text per problem (none when the settings fit), each naming the node and
    /// the settings as a refusal at initialization would. Strict loading and `--check-config`
    /// run it on every node once the settings are in place, before anything starts, and refuse
    /// the settings when it finds anything; `Application::checkProperties()` runs it on the
    /// values as they are. It must not start anything. Empty removes it.
    void setSettingsCheck(const std::function<std::vector<std::string>()>& check);
    /// What the settings check finds now; nothing without one.
    std::vector<std::string> checkSettings() const;

    /// Connects `slot` to the state-changed signal; the slot reads `state()`.
    sigslot::connection onStateChanged(const std::function<void()>& slot);

    /// Reports the node's health, beside its state (ok clears what was reported before). Any
    /// thread; it stays until the next report.
    void reportHealth(Health health, const std::string& reason = {});
    /// The worst of the last report and, while the node runs, of its rate expectations (its
    /// inputs' `InputBase::expectRate` and its `qn::RateExpectation` members), with the reason;
    /// of equally bad ones, the report first. Any thread, while the node's inputs stay as they
    /// are (as while it runs).
    HealthReport health() const;

    // Publishing: a node offers properties of a node below it as its own, through links.

    /// Stores a link forwarding to `target` under `name` and emits the property-added signal.
    /// A property already under `name` is replaced and destroyed (after the signal), whatever
    /// it was. The link's own name stays empty and its parent null. `target` must outlive the
    /// link; a null target, or one that the replacement would destroy, throws
    /// `std::invalid_argument`; a property of a node that is being removed from that node (a
    /// slot of its removal signals asking), or in a node being removed, throws
    /// `std::logic_error` ("property link NAME: its target is being removed"). The result
    /// belongs to this node.
    PropertyBase* createPropertyLink(const std::string& name, PropertyBase* target);

    /// Publishes the properties of the node `childName` (a child, or a dotted path to a node
    /// further down) as links named `prefix` + property name. With `names` empty every property
    /// is published; otherwise `names` lists those to publish, or those to leave out when
    /// `exclude` is true. The publication follows the child: later additions are published if
    /// selected, announced removals withdrawn. It ends with `unpublishChildProperties`, with a
    /// later publication under the same `childName` (complete before the earlier one goes), when
    /// any node on the path is removed, or when this node is destroyed. Throws
    /// `std::invalid_argument` ("child node\"NAME\" not found") when there is no such node,
    /// and `std::logic_error` ("cannot publish the properties of \"NAME\": node \"CHILD\" is
    /// being removed") when a node on the path is being removed (a slot of its removal signals
    /// asking); nothing changes then.
    ///
    /// Slots of the signals a publication sets off (this node's property-added and -removed
    /// signals, the child's) may publish, unpublish and republish, add and remove properties
    /// here and on the child: the publication is filed before it links anything, each link is
    /// recorded as the publication's own before it is announced, and a publication ended by a
    /// slot stops at once; no link is left to a property that is gone. An exception from such a
    /// slot passes out after the publication is consistent again.
    void publishChildProperties(const std::string& childName, const std::string& prefix,
                                const std::set<std::string>& names = {}, bool exclude = false);

    /// Ends the publication filed under `childName`, withdrawing its links; none, no effect.
    /// Every link is withdrawn even when a slot of the removal signals throws; the first such
    /// exception then passes out.
    void unpublishChildProperties(const std::string& childName);

private:
    template <typename T>
    using ElementMap = std::map<std::string, std::unique_ptr<T>>;
    using NameSignal = sigslot::signal<std::string>;
    /// One kind of element: the word its messages use, its map and its three name signals.
    template <typename T>
    struct ElementKind;
    /// The kind of the elements of base class `T` (`NodeBase`, `InputBase`, ...).
    template <typename T>
    static ElementKind<T> kindOf();

    /// Throws the taken-name error when `name` is in use among the elements of base class `T`.
    template <typename T>
    void refuseTakenName(const std::string& name) const;
    template <typename Base, typename T, typename... Args>
    T* emplaceElement(const std::string& name, Args&&... args) {
        refuseTakenName<Base>(name);
        auto element = std::make_unique<T>(std::forward<Args>(args)...);
        T* typed = element.get();
        addElementOf(name, std::unique_ptr<Base>(std::move(element)));
        return typed;
    }
    template <typename Base, typename U>
    U* adoptElement(const std::string& name, std::unique_ptr<U>&& element) {
        refuseTakenName<Base>(name);
        U* typed = element.get();
        std::unique_ptr<Base> base(std::move(element));
        addElementOf(name, std::move(base));
        return typed;
    }
    void addElementOf(const std::string& name, std::unique_ptr<NodeBase>&& e) {
        addNode(name, std::move(e));
    }
    void addElementOf(const std::string& name, std::unique_ptr<InputBase>&& e) {
        addInput(name, std::move(e));
    }
    void addElementOf(const std::string& name, std::unique_ptr<OutputBase>&& e) {
        addOutput(name, std::move(e));
    }
    void addElementOf(const std::string& name, std::unique_ptr<MethodBase>&& e) {
        addMethod(name, std::move(e));
    }
    void addElementOf(const std::string& name, std::unique_ptr<PropertyBase>&& e) {
        addProperty(name, std::move(e));
    }

    /// The element of base class `T` at `path`; a missing one throws the explaining
    /// `std::out_of_range` of the typed lookups.
    template <typename T>
    T* findExplained(const std::string& path) const;
    /// Throws the typed lookups' `std::invalid_argument` for an element of type `actual` at
    /// `path` where a `wanted` was asked for.
    [[noreturn]] static void throwWrongType(const char* word, const std::string& path,
                                            const std::type_info& actual,
                                            const std::type_info& wanted);
    template <typename Base, typename T>
    T* typedLookup(const std::string& path) const {
        static_assert(std::is_base_of_v<Base, T>, "qn: a typed lookup asks for a type derived "
                                                  "from the element kind it looks up");
        Base* found = findExplained<Base>(path);
        if constexpr (std::is_same_v<Base, T>) {
            return found;
        } else {
            T* typed = dynamic_cast<T*>(found);
            if (typed == nullptr) {
                throwWrongType(wordOf<Base>(), path, typeid(*found), typeid(T));
            }
            return typed;
        }
    }
    template <typename T>
    static constexpr const char* wordOf() {
        if constexpr (std::is_same_v<T, NodeBase>) {
            return "node";
        } else if constexpr (std::is_same_v<T, InputBase>) {
            return "input";
        } else if constexpr (std::is_same_v<T, OutputBase>) {
            return "output";
        } else if constexpr (std::is_same_v<T, MethodBase>) {
            return "method";
        } else {
            return "property";
        }
    }
    template <typename T>
    T* find(ElementMap<T> NodeBase::*map, const std::string& path) const;
    template <typename T>
    void addElement(const ElementKind<T>& kind, const std::string& name,
                    std::unique_ptr<T>&& element);
    template <typename T, typename BeforeAnnounce, typename BeforeErase>
    void removeElement(const ElementKind<T>& kind, T* element, BeforeAnnounce&& beforeAnnounce,
                       BeforeErase&& beforeErase);
    /// The entry of `map` holding `element`, or the end: found under the element's own name or,
    /// for a link, the name it was stored under, else by a scan (an element renamed since).
    template <typename T>
    typename ElementMap<T>::iterator findHeld(ElementMap<T>& map, const T* element);

    using PublisherMap = std::map<std::string, std::unique_ptr<PropertyPublisher>>;
    /// Whether `element` is being removed from this node (its removal signals are running).
    bool isLeaving(const Object* element) const;
    /// Drops the marks of `element`, which has just left the map: its address is free again.
    void unmarkLeaving(const Object* element);

    // The declaration order is the destruction order in reverse: callbacks and signals go
    // first, the publications before the properties they link, the children last.
    State state_ = State::Uninitialized;
    NodeMap nodes_;
    InputMap inputs_;
    OutputMap outputs_;
    MethodMap methods_;
    PropertyMap properties_;
    PublisherMap publishers;
    sigslot::signal<> stateChanged;
    NameSignal nodeAdded;
    NameSignal nodeAboutToRemove;
    NameSignal nodeRemoved;
    NameSignal propertyAdded;
    NameSignal propertyAboutToRemove;
    NameSignal propertyRemoved;
    NameSignal inputAdded;
    NameSignal inputAboutToRemove;
    NameSignal inputRemoved;
    NameSignal outputAdded;
    NameSignal outputAboutToRemove;
    NameSignal outputRemoved;
    NameSignal methodAdded;
    NameSignal methodAboutToRemove;
    NameSignal methodRemoved;
    std::function<bool()> initCallback;
    std::function<bool()> startCallback;
    std::function<void()> stopCallback;
    std::function<void()> deinitCallback;
    std::function<std::vector<std::string>()> settingsCheck;
    // The elements whose removal from this node is under way, innermost last.
    std::vector<const Object*> leaving_;
    // The links this node holds and the publications following it, made when first needed.
    std::unique_ptr<detail::NodePublishing> publishing_;
    // What reportHealth stored and the rates expected, under a lock of their own.
    friend class RateExpectation;
    std::unique_ptr<detail::NodeHealth> health_;
};

} // namespace qn

// The nested publisher, in a header of its own; it needs the class above complete.
#include <qn/property_publisher.hpp>
