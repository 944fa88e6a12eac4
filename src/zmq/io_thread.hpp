// Internal: the I/O thread of a bridge node and its ZeroMQ context, with the start and the stop
// both nodes share.
#pragma once

#include <qn/node.hpp>
#include <qn/signal.hpp>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qn::zmq::detail {

class IoThread {
public:
    /// Tells `start` the endpoint the thread's socket is attached to.
    using Attached = std::function<void(const std::string& endpoint)>;
    /// The thread's work: makes its sockets in `context`, calls `attached` once they are bound or
    /// connected, then runs until `stopping()`. A throw before `attached` fails the start; one
    /// after it ends the thread, and is reported as a failure line of the library's log.
    using Body = std::function<void(::zmq::context_t& context, const Attached& attached)>;

    /// The thread of `node`, named `name` (shown by ps, top and debuggers).
    IoThread(const NodeBase& node, const char* name) : node_(node), name_(name) {}
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread();

    /// Starts the thread and waits until `body` has attached its socket; afterwards
    /// `boundEndpoint()` names it. Joins the thread and throws what `body` threw (a ZeroMQ error
    /// as a `std::runtime_error` naming the node) when it could not.
    void start(Body body);
    /// Tells the body to end (`stopping()` turns true, then `wake` is called so a waiting body
    /// looks), joins the thread and closes the context, which waits at most the sockets' linger
    /// for messages still on their way. Nothing happens when the thread was not started.
    void stop(const std::function<void()>& wake);
    /// Whether the body has been told to end.
    bool stopping() const { return stopping_.load(); }

    /// The endpoint of the last start.
    std::string boundEndpoint() const;
    /// Empty while the thread works; "the I/O thread ended: REASON" once it has ended on its
    /// own, until the next start (also written as a failure line of the library's log).
    std::string failure() const;
    /// Connects `slot`, called with `failure()` on the thread when it ends on its own.
    sigslot::connection onFailure(const NodeBase::NameSlot& slot) { return failed_.connect(slot); }

private:
    void ended(const std::string& reason);

    const NodeBase& node_;
    const char* name_;
    std::unique_ptr<::zmq::context_t> context_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string bound_;
    std::string failure_;
    sigslot::signal<std::string> failed_;
};

/// `zmq_poll` over `items` for up to `timeout`: the number ready, 0 also when a signal handled by
/// the program interrupted the wait (the caller's loop polls again). Throws `zmq::error_t` for
/// any other failure.
int poll(::zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout);

} // namespace qn::zmq::detail
