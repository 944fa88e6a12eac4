// Connections: one output subscribed to one input after a check of their message types.
#pragma once

#include <qn/export.hpp>

#include <string>

namespace qn {

class InputBase;
class NodeBase;
class OutputBase;

/// A handle on one subscription of an output that forwards every message to an input.
///
/// A plain value: copies stand for the same subscription, and nothing ends it unless
/// `disconnect()` is called. The output must exist whenever `disconnect()` runs, and the input
/// for as long as the subscription does. Making and ending a connection is thread-safe through
/// the output; one handle is not to be used from two threads at once.
class QN_API Connection {
public:
    /// An empty handle: no ports, id 0.
    Connection() = default;
    /// Checks that `input` takes what `output` produces, then subscribes `input->receive` on
    /// `output`. Throws `std::invalid_argument` for a null port or a type mismatch (the text
    /// names both ports and types); nothing is subscribed then.
    Connection(OutputBase* output, InputBase* input);

    /// Stands for the same subscription as `other`; subscribes nothing.
    Connection(const Connection& other) = default;
    /// Takes over `other`, which is left empty.
    Connection(Connection&& other) noexcept;
    /// Stands for the same subscription as `other`; ends nothing and subscribes nothing.
    Connection& operator=(const Connection& other) = default;
    /// Takes over `other`, which is left empty; the subscription this handle stood for stays.
    Connection& operator=(Connection&& other) noexcept;
    ~Connection() = default;

    /// Ends the subscription (unsubscribes from the output); the handle keeps its ports.
    void disconnect();

    /// The output subscribed to; null for an empty handle.
    OutputBase* output() const;
    /// The input messages are forwarded to; null for an empty handle.
    InputBase* input() const;

private:
    OutputBase* output_ = nullptr;
    InputBase* input_ = nullptr;
    unsigned long subscriberId = 0;
};

/// Owns one connection and ends it when destroyed. Move-only.
///
/// Its output must still exist when it is destroyed: keep it where it goes before the node that
/// owns the output (for a class member, declare it after the member holding that node).
class QN_API ScopedConnection {
public:
    ScopedConnection() = default;
    /// Takes over `connection`, which is left empty.
    ScopedConnection(Connection&& connection) noexcept;
    /// Takes over `other`'s connection; `other` is left empty and ends nothing.
    ScopedConnection(ScopedConnection&& other) noexcept;
    /// Ends the subscription held so far, then takes over `other`, which is left empty.
    ScopedConnection& operator=(ScopedConnection&& other);
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    ~ScopedConnection();

    /// Ends the held subscription now (the destructor ends it again, harmlessly).
    void disconnect();
    /// The held connection's output.
    OutputBase* output() const;
    /// The held connection's input.
    InputBase* input() const;

private:
    Connection connection_;
};

/// Connects `output` to `input`; see `Connection(OutputBase*, InputBase*)`.
QN_API Connection connect(OutputBase* output, InputBase* input);

/// Connects the output `outputName` of `source` to the input `inputName` of `target`; both names
/// may be dotted paths below their node. Throws `std::invalid_argument` for a null node, a
/// missing port (the text names the node and the port) or a type mismatch.
QN_API Connection connect(NodeBase* source, const std::string& outputName, NodeBase* target,
                          const std::string& inputName);

} // namespace qn
