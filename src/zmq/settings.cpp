/*
 * Turns the settings a sending and a receiving node share into node properties, checks them and
 * carries them out on a ZeroMQ socket. A property constraint judges one value at a time;
 * combinations, such as a topic with pushpull, are judged later by checkCommon, which also reads
 * the key pair. After that applyCommonOptions has to come before attach, which binds or connects
 * and returns the endpoint in use. IpcFile takes that endpoint after a bind and can remove the
 * socket file at the end. Bad settings surface as std::invalid_argument and a failed bind or
 * connect as std::runtime_error, both prefixed with the node's path.
 */
#include "settings.hpp"

#include <qn/property.hpp>

#include <qn/zmq/framing.hpp>

#include <zmq.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qn::zmq::detail {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether a process listens on the socket file of an ipc endpoint. ZeroMQ replaces the file
// in its way, live or not, and the first owner would run on unreachable; a file no process
// answers on is a dead one's and may be replaced.
bool ipcPathAnswers(const std::string& endpoint) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (endpoint.rfind("ipc://", 0) != 0) {
        return false;
    }
    const std::string path = endpoint.substr(6);
    struct stat status {};
    sockaddr_un address{};
    // These cases have no socket file to probe: an abstract name ("@"), the wildcard "*", a
    // missing file, or one that is not a socket. lstat does not follow a symbolic link, so a link
    // counts as no socket. The size test uses >= to leave room for the terminating zero that the
    // memcpy below copies too: where sun_path has 108 bytes, a path of 107 characters is the
    // longest that passes.
    if (path.empty() || path[0] == '@' || path == "*" || path.size() >= sizeof address.sun_path ||
        ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The result is settled before close runs, since close may overwrite errno.
    const bool answers =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN; // a listener whose backlog is full is alive too
    ::close(probe);
    return answers;
}

// The form a binding or a connecting side may use; whether the port "*" and an address off
// this machine fit the other settings is the node's settings check's business.
bool isEndpointForm(const std::string& endpoint) {
    try {
        // Passing true applies the binding side's rules, because this constraint sees the endpoint
        // alone and cannot know the value of "bind". checkCommon repeats the check with the real
        // value.
        checkEndpoint(endpoint, true);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

} // namespace

void addCommonProperties(NodeBase& node, CommonSettings& settings) {
    node.addProperty(
        "endpoint",
        bindProperty(settings.endpoint,
                     "tcp://HOST:PORT or ipc://PATH; a tcp address off this machine "
                     "needs CURVE keys",
                     satisfies(isEndpointForm, "an endpoint tcp://HOST:PORT or ipc://PATH")));
    node.addProperty("bind", bindProperty(settings.bind, "bind the endpoint (or connect to it)"));
    node.addProperty("pattern", bindProperty(settings.pattern,
                                             "pubsub (every receiver gets every message) or "
                                             "pushpull (messages spread over the receivers)",
                                             oneOf({"pubsub", "pushpull"})));
    node.addProperty("highWaterMark",
                     bindProperty(settings.highWaterMark,
                                  "messages ZeroMQ buffers before it holds back (0: no limit)",
                                  atLeast(0)));
    node.addProperty("topic",
                     bindProperty(settings.topic, "pubsub: the topic sent, or the only one taken"));
    node.addProperty("linger", bindProperty(settings.linger,
                                            "milliseconds a stop waits for messages on their way",
                                            atLeast(0)));
    node.addProperty("reconnectInterval",
                     bindProperty(settings.reconnectInterval,
                                  "milliseconds before a lost connection is tried again",
                                  atLeast(1)));
    node.addProperty("reconnectIntervalMax",
                     bindProperty(settings.reconnectIntervalMax,
                                  "milliseconds the wait between tries doubles up to (0: no "
                                  "doubling)",
                                  atLeast(0)));
    node.addProperty("maxMessageSize",
                     bindProperty(settings.maxMessageSize,
                                  "bytes of the largest message payload: a sender refuses a larger "
                                  "one, a receiver drops a peer that announces one",
                                  atLeast(std::int64_t(1))));
    node.addProperty("secretKeyFile",
                     bindProperty(settings.secretKeyFile,
                                  "path of this side's CURVE key pair file (empty: no CURVE)"));
}

// The getter captures the counter by reference, so the counter must outlive the property. A
// relaxed load is enough for a number that is merely shown: it orders no other data between
// threads.
void addCounter(NodeBase& node, const std::string& name, const std::atomic<unsigned long>& counter,
                const std::string& description) {
    node.addProperty(name, makeProperty<unsigned long>(
                               [&counter] { return counter.load(std::memory_order_relaxed); },
                               [](const unsigned long&) {}, description, readOnly()));
}

void addReadOnlyText(NodeBase& node, const std::string& name, std::function<std::string()> get,
                     const std::string& description) {
    node.addProperty(name, makeProperty<std::string>(
                               std::move(get), [](const std::string&) {}, description, readOnly()));
}

// For a node at path "ticker", "no key" becomes "ticker: no key"; with an empty path the text
// stays as it is.
std::string prefixed(const NodeBase& node, const std::string& what) {
    const std::string path = node.objectPath();
    return path.empty() ? what : path + ": " + what;
}

void refuse(const NodeBase& node, const std::string& what) {
    throw std::invalid_argument(prefixed(node, what));
}

// Runs from the cheap checks to the file read and stops at the first problem, so a caller gets one
// message at a time. Of the other key file only the name is looked at here, to see whether it is
// empty; its contents are not read.
CheckedCommon checkCommon(const NodeBase& node, const CommonSettings& settings,
                          const std::string& otherKeyFile, const char* otherKeyName) {
    CheckedCommon result;
    // The properties' constraints keep the pattern, the high-water mark and the linger valid.
    result.pattern = settings.pattern == "pushpull" ? Pattern::PushPull : Pattern::PubSub;
    if (result.pattern == Pattern::PushPull && !settings.topic.empty()) {
        refuse(node, "topic " + quoted(settings.topic) + " needs the pattern pubsub");
    }
    checked(node, [&] { checkEndpoint(settings.endpoint, settings.bind); });
    const std::string keyNames = std::string("secretKeyFile and ") + otherKeyName;
    // One key setting is enough to turn CURVE on, and the check below then demands the second. A
    // half-configured side is therefore refused instead of running without encryption.
    result.curve = !settings.secretKeyFile.empty() || !otherKeyFile.empty();
    if (!result.curve && !isLocalEndpoint(settings.endpoint)) {
        refuse(node, "endpoint " + quoted(settings.endpoint) + " is not on this machine: give " +
                         keyNames + " to use it with CURVE");
    }
    if (result.curve) {
        if (settings.secretKeyFile.empty() || otherKeyFile.empty()) {
            refuse(node, "CURVE needs both " + keyNames);
        }
        // zmq_has gives 0 for a capability the library lacks. Asking before the key file is read
        // makes the message name the library, not the file.
        if (zmq_has("curve") == 0) {
            refuse(node, "the ZeroMQ library in use was built without CURVE: keys cannot be used");
        }
        result.keys = checked(node, [&] { return readSecretKeyFile(settings.secretKeyFile); });
    }
    return result;
}

// Call this before attach. The maximum below keeps a small maxMessageSize, such as 1, from making
// ZeroMQ drop a peer over its header frame. The high-water mark and the topic are not applied
// here.
void applyCommonOptions(::zmq::socket_t& socket, const CommonSettings& settings) {
    socket.set(::zmq::sockopt::linger, settings.linger);
    // ZeroMQ reserves what a frame announces before it arrives, during a handshake too: a peer
    // announcing more than a payload may hold is dropped before anything is reserved. The header
    // and topic frames are far smaller than any limit a payload needs.
    socket.set(
        ::zmq::sockopt::maxmsgsize,
        std::max<std::int64_t>(settings.maxMessageSize, tracedHeaderFixedSize + maxTypeNameLength));
    // Reconnect quickly after a peer comes back, without hammering a peer that stays away.
    socket.set(::zmq::sockopt::reconnect_ivl, settings.reconnectInterval);
    // With the defaults the wait starts at 100 ms and may grow to 2000 ms; 0 here keeps it from
    // growing.
    socket.set(::zmq::sockopt::reconnect_ivl_max, settings.reconnectIntervalMax);
}

// Device and inode together identify the file noted in bound(). If another process has since put
// its own socket at the same path, the numbers differ and that file stays. Without removeAtEnd(),
// or with no file noted, nothing is touched.
IpcFile::~IpcFile() {
    struct stat status {};
    if (remove_ && !path_.empty() && ::lstat(path_.c_str(), &status) == 0 &&
        status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

void IpcFile::bound(const std::string& endpoint) {
    struct stat status {};
    if (endpoint.rfind("ipc://", 0) != 0 || endpoint.size() == 6 || endpoint[6] == '@' ||
        ::lstat(endpoint.c_str() + 6, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    path_ = endpoint.substr(6);
    device_ = static_cast<unsigned long>(status.st_dev);
    inode_ = static_cast<unsigned long>(status.st_ino);
}

std::string attach(const NodeBase& node, ::zmq::socket_t& socket, const CommonSettings& settings) {
    const auto cannot = [&](const std::string& why) {
        return std::runtime_error(prefixed(node, "cannot ") +
                                  (settings.bind ? "bind " : "connect to ") +
                                  quoted(settings.endpoint) + ": " + why);
    };
    // Only the binding side probes, and it must do so before the bind, which would replace a live
    // owner's file. The error text is the system's own for an address in use.
    if (settings.bind && ipcPathAnswers(settings.endpoint)) {
        throw cannot(std::strerror(EADDRINUSE));
    }
    try {
        if (settings.bind) {
            socket.bind(settings.endpoint);
            // The socket is asked because the bound endpoint can differ from the configured one:
            // port "*" comes back as the actual port number.
            return socket.get(::zmq::sockopt::last_endpoint);
        }
        // ZeroMQ connects in the background, so a return without an exception does not mean that a
        // peer is there.
        socket.connect(settings.endpoint);
        return settings.endpoint;
    } catch (const ::zmq::error_t& e) {
        throw cannot(e.what());
    }
}

} // namespace qn::zmq::detail
