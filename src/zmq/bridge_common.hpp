// Internal: what the sender and the receiver share: their common settings and properties, the
// read-only counters, the watch on connected peers and the once-a-second failure report.
#pragma once

#include "security.hpp"

#include <qn/node.hpp>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <thread>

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
    std::string secretKeyFile;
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

/// The socket options both sides set before binding or connecting.
void applyCommonOptions(::zmq::socket_t& socket, const CommonSettings& settings);
/// Binds or connects; throws `std::runtime_error` naming the node, the endpoint and the reason.
/// Returns the endpoint actually bound (or the one connected to).
std::string attach(const NodeBase& node, ::zmq::socket_t& socket, const CommonSettings& settings);

/// The I/O thread of a bridge node and its ZeroMQ context.
class IoThread {
public:
    /// Tells `start` the endpoint the thread's socket is attached to.
    using Attached = std::function<void(const std::string& endpoint)>;
    /// The thread's work: makes its sockets in `context`, calls `attached` once they are bound or
    /// connected, then runs until told to stop. A throw before `attached` fails the start; one
    /// after it is reported as a failure line of the library's log.
    using Body = std::function<void(::zmq::context_t& context, const Attached& attached)>;

    IoThread() = default;
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread();

    /// Starts the thread, named `name`, and waits until `body` has attached its socket: returns
    /// the endpoint, or joins the thread and throws what `body` threw (a ZeroMQ error as a
    /// `std::runtime_error` naming `node`).
    std::string start(const NodeBase& node, const char* name, Body body);
    /// Whether a started thread has not been joined yet.
    bool started() const { return thread_.joinable(); }
    /// Joins the thread (its body must have been told to end), then closes the context, which
    /// waits at most the sockets' linger for messages still on their way.
    void join();

private:
    std::unique_ptr<::zmq::context_t> context_;
    std::thread thread_;
};

/// Counts the connected peers of one socket from its monitor events. Used by the socket's thread.
class PeerWatch {
public:
    PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket,
              std::atomic<unsigned long>& peers);
    ~PeerWatch();
    /// The monitor socket, to poll for input beside the watched one.
    ::zmq::socket_t& socket() { return monitor_; }
    /// Handles every pending event without waiting.
    void drain();

private:
    ::zmq::socket_t* watched_;
    ::zmq::socket_t monitor_;
    std::set<int> connections_;
    std::atomic<unsigned long>& peers_;
};

/// Failures reported as warnings of the library's log at most once a second: the first at once,
/// later ones summed up in one line when the second has passed. Used by one thread.
class FailureReport {
public:
    using Clock = std::chrono::steady_clock;

    /// `prefix` starts every line (the node's path and ": "); `what` names the failure.
    FailureReport(std::string prefix, std::string what, std::atomic<unsigned long>& count,
                  std::mutex& lastMutex, std::string& last);
    /// Counts one failure ("<what> from <from>: <reason>", without "from" when `from` is empty);
    /// prints it now or keeps it for the next line.
    void add(const std::string& from, const std::string& reason);
    /// Prints the kept failures once their second has passed.
    void flush();
    /// How long until `flush` has something to print; a long time when nothing is kept.
    std::chrono::milliseconds untilDue() const;

private:
    void print(const std::string& line);

    std::string prefix_;
    std::string what_;
    std::atomic<unsigned long>& count_;
    std::mutex& lastMutex_;
    std::string& last_;
    Clock::time_point nextLine_{};
    unsigned long kept_ = 0;
    std::string keptLast_;
};

/// A get area over bytes owned elsewhere: the payload frame is read where it lies.
class SpanBuffer : public std::streambuf {
public:
    void reset(const void* data, std::size_t size) {
        char* begin = static_cast<char*>(const_cast<void*>(data));
        setg(begin, begin, begin + size);
    }
};

/// A growing put area; the bytes can be taken over whole, so large payloads reach ZeroMQ
/// without a copy.
class GrowBuffer : public std::streambuf {
public:
    GrowBuffer();
    ~GrowBuffer() override;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    /// Empties the buffer, keeping its block.
    void reset() { setp(begin_, begin_ + capacity_); }
    const char* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - begin_); }
    /// A ZeroMQ message owning the bytes written: a copy for small ones, the block itself for
    /// large ones (the buffer then starts a new block).
    ::zmq::message_t take();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void grow(std::size_t needed);

    char* begin_ = nullptr;
    std::size_t capacity_ = 0;
};

/// Restores the formatting state a previous message's code may have changed on a reused stream.
void resetStream(std::ios& stream);

/// A one-line, printable form of `text` (type names and reasons from the wire).
std::string printable(std::string_view text, std::size_t limit = 80);

} // namespace qn::zmq::detail
