/*
 * Runs a node's socket work on its own thread and hands the outcome of opening the socket back to
 * the caller of start(). Until the body calls attached, an exception travels through the promise
 * and is rethrown by start(); later ones go to ended(). The context outlives the thread, which is
 * joined before the context is closed.
 */
#include "io_thread.hpp"

#include "settings.hpp"

#include <qn/log.hpp>

#include <zmq.h>

#include <pthread.h>

#include <cerrno>

#include <future>
#include <stdexcept>
#include <utility>

namespace qn::zmq::detail {

IoThread::~IoThread() { stop({}); }

void IoThread::start(Body body) {
    // Reset before the thread exists, or a restarted body would see the previous stop. An earlier
    // thread must have been joined: assigning over a joinable std::thread terminates the program.
    stopping_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_.clear();
    }
    context_ = std::make_unique<::zmq::context_t>(1);
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> endpoint = promise->get_future();
    ::zmq::context_t& context = *context_;
    thread_ = std::thread([this, &context, body = std::move(body), promise] {
        pthread_setname_np(pthread_self(), name_);
        bool attached = false;
        try {
            body(context, [&](const std::string& at) {
                // Set before the promise is fulfilled, since a promise takes one result and a
                // later exception must go to ended().
                attached = true;
                promise->set_value(at);
            });
        } catch (const ::zmq::error_t& e) {
            if (!attached) {
                promise->set_exception(std::make_exception_ptr(
                    std::runtime_error(prefixed(node_, "cannot open the socket: ") + e.what())));
            } else {
                ended(e.what());
            }
        } catch (const std::exception& e) {
            if (!attached) {
                promise->set_exception(std::current_exception());
            } else {
                ended(e.what());
            }
        }
    });
    try {
        // Waits until the body calls attached or throws, so it has to do one of them.
        std::string at = endpoint.get();
        std::lock_guard<std::mutex> lock(mutex_);
        bound_ = std::move(at);
    } catch (...) {
        thread_.join();
        context_.reset();
        throw;
    }
}

void IoThread::stop(const std::function<void()>& wake) {
    if (!thread_.joinable()) {
        return;
    }
    // Set before waking, or the body could look too early and wait again.
    stopping_ = true;
    if (wake) {
        wake();
    }
    thread_.join();
    context_.reset();
}

void IoThread::ended(const std::string& reason) {
    const std::string what = "the I/O thread ended: " + reason;
    {
        // The lock ends before the signal, so a slot may call failure(). Slots run on this thread
        // and must not call stop(), which would join it from within.
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = what;
    }
    logLine(LogKind::Failure, prefixed(node_, what));
    failed_(what);
}

std::string IoThread::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

int poll(::zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout) {
    const int ready = zmq_poll(items, static_cast<int>(count), static_cast<long>(timeout.count()));
    if (ready >= 0) {
        return ready;
    }
    if (zmq_errno() != EINTR) {
        throw ::zmq::error_t();
    }
    // Clears leftover flags, so a caller testing revents does not read a socket that has nothing
    // ready.
    for (std::size_t i = 0; i < count; ++i) {
        items[i].revents = 0;
    }
    return 0;
}

std::string IoThread::boundEndpoint() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_;
}

} // namespace qn::zmq::detail
