// Seeing inside a tree: what it holds, described as a JSON document, as a table for people and
// as a Graphviz drawing.
#pragma once

#include <qn/export.hpp>
#include <qn/node.hpp>
#include <qn/trace.hpp>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qn {

/// Where the value of a property came from.
enum class ValueOrigin : int {
    /// Nothing set it since the tree was built: the value it had before loading.
    Default = 0,
    /// The configuration file named it.
    ConfigFile = 1,
    /// The command line gave it.
    CommandLine = 2,
    /// It changed after loading, so the program set it.
    Program = 3
};

/// "default", "config file", "command line" or "program"; "unknown" for any other value.
QN_API std::string originName(ValueOrigin origin);

/// The lifecycle state as a word: "uninitialized", "initializing", "idle", "starting", "running",
/// "stopping", "deinitializing"; "unknown" for any other value.
QN_API std::string stateName(NodeBase::State state);

/// What every element of a node has: its key in its node's map, its dotted path below the
/// described root (for a property, its option name), and the texts it gives for people (empty
/// for outputs and methods whose class keeps none; `qn::Output` and `qn::Method` do).
struct ElementDescription {
    std::string name;        ///< The key in its node's map.
    std::string path;        ///< Its dotted path below the described root.
    std::string description; ///< Free text describing it.
    std::string displayName; ///< A name for display to people.
};

/// One property as it is at the moment of describing.
struct PropertyDescription : ElementDescription {
    std::string type; ///< The value's type name (`ValueBase::typeName()`).
    /// The current text; empty when reading it threw.
    std::optional<std::string> value;
    /// What reading the text threw, when `value` is empty.
    std::string error;
    /// The text before loading; empty when not known (the property came after loading).
    std::optional<std::string> defaultValue;
    /// Where the current value came from.
    ValueOrigin origin = ValueOrigin::Default;
    /// The names an enumeration accepts, by ascending value; empty for other values.
    std::vector<std::string> choices;
    /// The constraints the value enforces (range, allowed texts, read-only); none for a value
    /// without any.
    std::optional<Constraints> constraints;
    /// For a link (a published property): the path of the property it reaches at the end, below
    /// the described root, or its full path when that lies outside. Empty for other properties.
    std::string linkTarget;
};

/// The queue of an input that keeps messages for a thread of its node.
struct QueueDescription {
    std::size_t capacity = 0;  ///< The most messages it holds.
    std::size_t size = 0;      ///< The messages queued now.
    unsigned long dropped = 0; ///< Messages dropped, oldest first, because it was full.
};

/// One input.
struct InputDescription : ElementDescription {
    std::string messageType; ///< The message type it requires.
    /// Present for an input with a queue (`qn::QueuedPort`).
    std::optional<QueueDescription> queue;
    /// What tracing measured here since it was last started; empty before a traced run.
    std::optional<InputLatency> latency;
};

/// One output.
struct OutputDescription : ElementDescription {
    std::string messageType; ///< The message type it produces.
    /// The inputs its connections feed, in subscription order: paths below the described root,
    /// or full paths for inputs outside it.
    std::vector<std::string> feeds;
    /// Subscribers that no connection made (functions subscribed directly).
    std::size_t otherSubscribers = 0;
    /// What tracing counted here since it was last started; empty before a traced run.
    std::optional<OutputRate> rate;
};

/// One method.
struct MethodDescription : ElementDescription {
    std::string argumentType; ///< The message type it takes.
    std::string resultType;   ///< The message type it returns.
};

/// One node with its own elements (not its children's), each list in ascending name order.
struct NodeDescription {
    std::string name; ///< The key in its parent's node map; the root's own name for the root.
    std::string path; ///< Its dotted path below the described root; empty for the root.
    NodeBase::State state = NodeBase::State::Uninitialized; ///< Its lifecycle state.
    HealthReport health; ///< Its health (`NodeBase::health()`) at the moment of describing.
    std::vector<PropertyDescription> properties; ///< Its properties, links included.
    std::vector<InputDescription> inputs;        ///< Its inputs.
    std::vector<OutputDescription> outputs;      ///< Its outputs.
    std::vector<MethodDescription> methods;      ///< Its methods.
};

/// A whole tree: the root first, then each child subtree depth first, in ascending name order.
struct TreeDescription {
    std::vector<NodeDescription> nodes; ///< Every node, the described root first.
    /// Whether the renderings show what tracing measured (their latency and rate columns): true
    /// while tracing is on, when a port of the tree was measured, or for an application that
    /// enabled tracing. Without it they are exactly what they were before tracing existed.
    bool traced = false;
    /// Whether the renderings show every node's health: true when a node of the tree is
    /// degraded or failed. Without it they are exactly what they were before health existed.
    bool unhealthy = false;
};

/// Describes `root` and everything below it as it is now. Reads each property's text, each
/// queue's fill and each output's connections (under the output's lock); a property whose text
/// cannot be read is described with the error instead. Without a record of loading (see
/// `qn::Application::describe()`) every origin is `Default` and every default is the current
/// text. Throws only `std::bad_alloc`. Not locked: the tree must not be composed meanwhile.
QN_API TreeDescription describeTree(const NodeBase& root);

/// The description as one JSON document (UTF-8, two-space indentation, a final newline; bytes
/// that are not UTF-8 become U+FFFD). Its schema:
/// @code
/// { "nodes": [ {
///     "name": "analyzer", "path": "analyzer", "state": "running",
///     "health": { "state": "ok" | "degraded" | "failed",
///         "reason": "no frames for 2.0 s, expected 30/s" },  (unhealthy only)
///     "properties": [ { "name": "statistic", "path": "analyzer.statistic",
///         "description": "...", "displayName": "...", "type": "enum",
///         "value": "mean" | null, "error": "..." (only when value is null),
///         "default": "mean" | null,
///         "origin": "default" | "config file" | "command line" | "program",
///         "choices": ["mean", ...],            (empty for values without choices)
///         "constraints": { "minimum": "1" | null, "maximum": "120" | null,
///             "minimumOpen": false, "maximumOpen": false,  (true: that end itself is refused)
///             "allowed": ["h264", ...], "readOnly": false } | null,
///         "linkTarget": "analyzer.statistic" | null } ],
///     "inputs": [ { "name", "path", "description", "displayName", "messageType",
///         "queue": { "capacity": 8, "size": 0, "dropped": 0 } | null,
///         "latency": { "sendToHandling": L, "inQueue": L | null, "handling": L,
///             "age": L | null, "chainEnd": false } | null } ],  (traced only)
///     "outputs": [ { "name", "path", "description", "displayName", "messageType",
///         "feeds": ["monitor.analysis", ...], "otherSubscribers": 0,
///         "rate": { "sent": 90, "perSecond": 30.0 } | null } ],  (traced only)
///     "methods": [ { "name", "path", "description", "displayName", "argumentType",
///         "resultType" } ] } ] }
/// @endcode
/// where each L is { "count": 90, "p50Ns": 35000, "p90Ns": ..., "p99Ns": ..., "maxNs": ... }.
/// "latency" and "rate" are there only for a traced description (`TreeDescription::traced`),
/// null before a run. "health" is on every node only for an unhealthy description
/// (`TreeDescription::unhealthy`: some node is degraded or failed); its reason is empty for ok.
/// Members stand in the order shown.
QN_API std::string toJson(const TreeDescription& tree);

/// The description as a table for people: one heading line per node ("path: state", the root as
/// "(root)"; a node that is not ok adds its health: "analyzer: running, degraded: no frames for
/// 2.0 s, expected 30/s", or "monitor: running, failed" without a reason) followed by one aligned
/// row per property, input, output and method. A traced description has three more columns before
/// the notes: LATENCY (an input's send to handling, "p50/p99/max", and "count N"), AGE (the same of
/// the age at a chain end) and RATE (an output's messages per second over the last second); empty
/// before a run.
QN_API std::string toTable(const TreeDescription& tree);

/// The tree as a Graphviz digraph: each node a box listing its inputs and outputs (queued inputs
/// with their fill, capacity and drops), a node with children a cluster around its box and its
/// children's, every connection an edge from output to input labelled with the message type.
QN_API std::string toDot(const TreeDescription& tree);

} // namespace qn
