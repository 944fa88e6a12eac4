/*
 * Turns a live tree of nodes into a TreeDescription that can be shown or exported. describeTree()
 * has forEachNode() visit the nodes, and describeNode() appends one entry for each to a flat list,
 * so the nesting remains only in the paths. Each entry gathers the node's properties, inputs,
 * outputs and methods through one helper per kind, all built on describeElement(). A load record,
 * when given, adds where values came from. The functions at the end turn origins, states, titles
 * and queues into text.
 */
#include <qn/describe.hpp>

#include "describe_render.hpp"
#include "enum_names.hpp"
#include "load_record.hpp"
#include "propertylink.hpp"
#include "tree_walk.hpp"

#include <qn/input.hpp>
#include <qn/method.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>

#include <exception>
#include <utility>

namespace qn {

namespace {

// Texts come from client classes; one that throws is shown empty rather than ending the
// description of everything else.
template <typename Read>
std::string attempt(const Read& read) {
    // Takes std::exception and what derives from it; anything else thrown still ends the whole
    // description.
    try {
        return read();
    } catch (const std::exception&) {
        return {};
    }
}

// Where an element is, as the describing reader sees it: below the described root if it lies
// there, its full path otherwise.
std::string placeOf(const Object& element, const NodeBase& root) {
    // The optional itself is tested, not its text, so an empty path still counts as found below
    // the root.
    std::optional<std::string> below = detail::pathBelow(element, root);
    return below ? *below : element.objectPath();
}

// The fields every element shares; its class gives the texts for people.
template <typename Description, typename Element>
Description describeElement(const std::string& name, const Element& element,
                            const std::string& nodePath) {
    // Works for each Description with these four fields; the callers then fill in what is
    // particular to their kind.
    Description d;
    d.name = name;
    d.path = detail::joinPath(nodePath, name);
    d.description = attempt([&] { return element.description(); });
    d.displayName = attempt([&] { return element.displayName(); });
    return d;
}

PropertyDescription describeProperty(const std::string& name, const PropertyBase& property,
                                     const std::string& nodePath, const NodeBase& root,
                                     const detail::LoadRecord* record) {
    auto d = describeElement<PropertyDescription>(name, property, nodePath);
    const ValueBase& value = property.value();
    d.type = attempt([&] { return value.typeName(); });
    // Not read through attempt(), because here the reason matters: on a throw the value stays
    // empty and the error keeps the exception's text.
    try {
        d.value = value.getAsString();
    } catch (const std::exception& e) {
        d.error = e.what();
    }
    // Must follow the reading of the value, since origin() is given its text. Without a record the
    // present value also serves as the default, so a reader who compares the two sees no change,
    // and the origin is left as initialized.
    if (record != nullptr) {
        d.defaultValue = record->defaultText(property);
        d.origin = record->origin(property, d.value);
    } else {
        d.defaultValue = d.value;
    }
    // The cast gives null for a value that is not an enumeration, and the choices then stay empty.
    if (const auto* enumeration = dynamic_cast<const EnumValue*>(&value)) {
        for (const auto& choice : enumeration->choices()) {
            d.choices.push_back(choice.second);
        }
    }
    // The constraints are copied into the description, which therefore does not point back into
    // the value.
    if (const Constraints* constraints = value.constraints()) {
        d.constraints = *constraints;
    }
    // Only a link gets a target. When no holder is found the target stays unset; a holder outside
    // the described root appears with its full path.
    if (dynamic_cast<const PropertyLink*>(&property) != nullptr) {
        if (const PropertyBase* holder = detail::datumHolder(&property)) {
            d.linkTarget = placeOf(*holder, root);
        }
    }
    return d;
}

InputDescription describeInput(const std::string& name, const InputBase& input,
                               const std::string& nodePath) {
    auto d = describeElement<InputDescription>(name, input, nodePath);
    d.messageType = attempt([&] { return input.messageType(); });
    // Only an input that is also a QueuedPort gets queue figures, so a reader has to expect inputs
    // without them.
    if (const auto* queued = dynamic_cast<const QueuedPort*>(&input)) {
        d.queue = QueueDescription{queued->capacity(), queued->size(), queued->droppedCount()};
    }
    d.latency = inputLatency(input);
    return d;
}

OutputDescription describeOutput(const std::string& name, const OutputBase& output,
                                 const std::string& nodePath, const NodeBase& root) {
    auto d = describeElement<OutputDescription>(name, output, nodePath);
    d.messageType = attempt([&] { return output.messageType(); });
    for (const InputBase* input : output.connectedInputs()) {
        // A null entry stands for a subscriber with no input to name, so it is only counted: one
        // input and two nulls add one path to the feeds and 2 to otherSubscribers.
        if (input != nullptr) {
            d.feeds.push_back(placeOf(*input, root));
        } else {
            ++d.otherSubscribers;
        }
    }
    d.rate = outputRate(output);
    return d;
}

MethodDescription describeMethod(const std::string& name, const MethodBase& method,
                                 const std::string& nodePath) {
    auto d = describeElement<MethodDescription>(name, method, nodePath);
    d.argumentType = attempt([&] { return method.argumentType(); });
    d.resultType = attempt([&] { return method.resultType(); });
    return d;
}

void describeNode(const std::string& name, const NodeBase& node, const std::string& path,
                  const NodeBase& root, const detail::LoadRecord* record, TreeDescription& tree) {
    NodeDescription d;
    d.name = name;
    d.path = path;
    d.state = node.state();
    d.health = node.health();
    // The flag is set here and never cleared, so a single node that is not ok marks the whole
    // tree, whatever the nodes after it report.
    if (d.health.health != Health::Ok) {
        tree.unhealthy = true;
    }
    // Entries put into a map by hand may be null; there is nothing to describe in them.
    for (const auto& [key, property] : node.properties()) {
        if (property) {
            d.properties.push_back(describeProperty(key, *property, path, root, record));
        }
    }
    for (const auto& [key, input] : node.inputs()) {
        if (input) {
            d.inputs.push_back(describeInput(key, *input, path));
        }
    }
    for (const auto& [key, output] : node.outputs()) {
        if (output) {
            d.outputs.push_back(describeOutput(key, *output, path, root));
        }
    }
    for (const auto& [key, method] : node.methods()) {
        if (method) {
            d.methods.push_back(describeMethod(key, *method, path));
        }
    }
    // Appended in the order of the walk, which is the order readers of the tree get.
    tree.nodes.push_back(std::move(d));
}

} // namespace

std::string originName(ValueOrigin origin) {
    static constexpr const char* names[] = {"default", "config file", "command line", "program"};
    // The list ends with the text for the enumerator named in the template argument; a new origin
    // at the end needs both changed together. A null result falls back to "unknown".
    const char* const name = detail::enumName<ValueOrigin::Program>(origin, names);
    return name != nullptr ? name : "unknown";
}

std::string stateName(NodeBase::State state) {
    static constexpr const char* names[] = {"uninitialized", "initializing", "idle",
                                            "starting",      "running",      "stopping",
                                            "deinitializing"};
    // As in originName(), the texts and the last enumerator named here belong together, and the
    // order of the texts matters.
    const char* const name = detail::enumName<NodeBase::State::Deinitializing>(state, names);
    return name != nullptr ? name : "unknown";
}

TreeDescription detail::describeTree(const NodeBase& root, const LoadRecord* record) {
    TreeDescription tree;
    detail::forEachNode(root,
                        [&](const std::string& path, const std::string& key, const NodeBase& node) {
                            // The walk hands over the path first and the key second, while
                            // describeNode() takes the key first. Both are strings, so the
                            // compiler would not notice a swap.
                            describeNode(key, node, path, root, record, tree);
                        });
    // Tracing that is active now is enough. Otherwise one latency or rate found in the finished
    // list also marks the tree as traced, so figures already measured are not overlooked when
    // tracing is inactive.
    tree.traced = Tracing::isActive();
    for (const NodeDescription& node : tree.nodes) {
        for (const InputDescription& input : node.inputs) {
            tree.traced = tree.traced || input.latency.has_value();
        }
        for (const OutputDescription& output : node.outputs) {
            tree.traced = tree.traced || output.rate.has_value();
        }
    }
    return tree;
}

// Passes no load record, so each default equals the value just read and no origin is looked up.
TreeDescription describeTree(const NodeBase& root) { return detail::describeTree(root, nullptr); }

namespace detail {

// "(root)" needs both texts empty: a root that has a name keeps it, and so does a node with a
// path.
std::string titleOf(const NodeDescription& node) {
    // How the table and the drawing name the root, whose path is empty.
    return !node.path.empty() || !node.name.empty() ? node.name : std::string("(root)");
}

// A size of 3, a capacity of 16 and 2 dropped messages give "queue 3/16, 2 dropped".
std::string queueText(const QueueDescription& queue) {
    return "queue " + std::to_string(queue.size) + "/" + std::to_string(queue.capacity) + ", " +
           std::to_string(queue.dropped) + " dropped";
}

} // namespace detail

} // namespace qn
