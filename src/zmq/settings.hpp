// Internal: the settings the sender and the receiver share, their properties and read-only
// counters, the checks init makes of them, and the socket options and attachment they lead to.
#pragma once

#include "security.hpp"

#include <qn/node.hpp>

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::zmq::detail {

enum class Pattern { PubSub, PushPull };

/// The settings both nodes have, as their properties hold them.
struct CommonSettings {
    std::string endpoint = "tcp://127.0.0.1:5555";
    bool bind = false;
    std::string pattern = "pubsub";
    int highWaterMark = 1000;
    std::string topic;
    int linger = 500;
    /// Milliseconds before a lost connection is tried again, doubling up to the maximum.
    int reconnectInterval = 100;
    int reconnectIntervalMax = 2000;
    std::string secretKeyFile;
    /// Bytes of the largest payload sent or taken: 256 MiB.
    std::int64_t maxMessageSize = std::int64_t(256) << 20;
};

/// Adds the properties of `settings` to `node`, with the constraints that keep them valid.
void addCommonProperties(NodeBase& node, CommonSettings& settings);
/// Adds a read-only property showing `counter` (out of the configuration file, refused on the
/// command line).
void addCounter(NodeBase& node, const std::string& name, const std::atomic<unsigned long>& counter,
                const std::string& description);
/// Adds a read-only text property read through `get`.
void addReadOnlyText(NodeBase& node, const std::string& name, std::function<std::string()> get,
                     const std::string& description);

/// What init has checked of the common settings.
struct CheckedCommon {
    Pattern pattern = Pattern::PubSub;
    /// Whether CURVE is on: this side's key pair and the other key file are both given.
    bool curve = false;
    KeyPair keys;
};

/// Checks the common settings of `node` and reads its key pair when CURVE is on. `otherKeyFile`
/// is the side's second key setting (the sender's server key, the receiver's allowed keys),
/// named `otherKeyName`; CURVE needs both or neither. Throws `std::invalid_argument` prefixed
/// with the node's path.
CheckedCommon checkCommon(const NodeBase& node, const CommonSettings& settings,
                          const std::string& otherKeyFile, const char* otherKeyName);
/// `what` prefixed by the node's path and ": " (nothing for a node without a path).
std::string prefixed(const NodeBase& node, const std::string& what);
/// Throws `std::invalid_argument` with `what` prefixed by the node's path.
[[noreturn]] void refuse(const NodeBase& node, const std::string& what);
/// Runs `check`, prefixing any `std::invalid_argument` it throws with the node's path.
template <class F>
auto checked(const NodeBase& node, F&& check) -> decltype(check()) {
    try {
        return check();
    } catch (const std::invalid_argument& e) {
        refuse(node, e.what());
    }
}

/// What `check` refuses, as a node's settings check reports it: the text of the
/// `std::invalid_argument` it throws, or nothing.
template <class F>
std::vector<std::string> problemsOf(F&& check) {
    try {
        check();
    } catch (const std::invalid_argument& e) {
        return {e.what()};
    }
    return {};
}

/// The socket file of an ipc endpoint this side bound: ZeroMQ leaves it behind, so a clean end
/// removes it, unless another process has put its own there since.
class IpcFile {
public:
    IpcFile() = default;
    IpcFile(const IpcFile&) = delete;
    IpcFile& operator=(const IpcFile&) = delete;
    /// Removes the file when `removeAtEnd` was called.
    ~IpcFile();
    /// Notes the file behind `endpoint` (nothing for another transport or an abstract name).
    void bound(const std::string& endpoint);
    /// The side ends cleanly: the file goes when this object does, after the socket.
    void removeAtEnd() { remove_ = true; }

private:
    std::string path_;
    unsigned long device_ = 0;
    unsigned long inode_ = 0;
    bool remove_ = false;
};

/// The socket options both sides set before binding or connecting.
void applyCommonOptions(::zmq::socket_t& socket, const CommonSettings& settings);
/// Binds or connects; throws `std::runtime_error` naming the node, the endpoint and the reason.
/// Returns the endpoint actually bound (or the one connected to).
std::string attach(const NodeBase& node, ::zmq::socket_t& socket, const CommonSettings& settings);

} // namespace qn::zmq::detail
