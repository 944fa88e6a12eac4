/*
 * Holds shared parts for nodes that talk over ZeroMQ: their common properties, a thread for socket
 * work, a count of peers, the reporting of failures and a growing output buffer. checkCommon
 * validates the settings, and applyCommonOptions and attach bring a socket to its endpoint.
 * IoThread runs the body it is given on its own thread with its own context, and hands the
 * endpoint or the startup error back to the caller of start. FailureReport limits repeated log
 * lines, and GrowBuffer hands large payloads to ZeroMQ without copying them.
 */
#include "bridge_common.hpp"

#include <qn/log.hpp>
#include <qn/property.hpp>

#include <zmq.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <utility>

namespace qn::zmq::detail {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Payloads up to this size are copied into ZeroMQ's own message: a copy is cheaper than the
// bookkeeping of handing over a block.
constexpr std::size_t copyLimit = 8192;

// ZeroMQ calls this when it is done with the message, possibly on another thread. free matches the
// malloc and realloc with which GrowBuffer gets its blocks.
void freeBlock(void* data, void*) { std::free(data); }

} // namespace

void addCommonProperties(NodeBase& node, CommonSettings& settings) {
    node.addProperty("endpoint", bindProperty(settings.endpoint,
                                              "tcp://HOST:PORT or ipc://PATH; a tcp address off "
                                              "this machine needs CURVE keys"));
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
    node.addProperty("secretKeyFile",
                     bindProperty(settings.secretKeyFile,
                                  "path of this side's CURVE key pair file (empty: no CURVE)"));
}

void addCounter(NodeBase& node, const std::string& name, const std::atomic<unsigned long>& counter,
                const std::string& description) {
    // The getter reads the counter through a reference at each call, so the counter must outlive
    // the property.
    node.addProperty(name, makeProperty<unsigned long>(
                               [&counter] { return counter.load(std::memory_order_relaxed); },
                               [](const unsigned long&) {}, description, readOnly()));
}

void addReadOnlyText(NodeBase& node, const std::string& name, std::function<std::string()> get,
                     const std::string& description) {
    node.addProperty(name, makeProperty<std::string>(
                               std::move(get), [](const std::string&) {}, description, readOnly()));
}

std::string prefixed(const NodeBase& node, const std::string& what) {
    const std::string path = node.objectPath();
    return path.empty() ? what : path + ": " + what;
}

void refuse(const NodeBase& node, const std::string& what) {
    throw std::invalid_argument(prefixed(node, what));
}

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
    // Naming either key file asks for CURVE; the check below then demands both, so a
    // half-configured pair is refused and does not run unencrypted.
    result.curve = !settings.secretKeyFile.empty() || !otherKeyFile.empty();
    if (!result.curve && !isLocalEndpoint(settings.endpoint)) {
        refuse(node, "endpoint " + quoted(settings.endpoint) + " is not on this machine: give " +
                         keyNames + " to use it with CURVE");
    }
    if (result.curve) {
        if (settings.secretKeyFile.empty() || otherKeyFile.empty()) {
            refuse(node, "CURVE needs both " + keyNames);
        }
        if (zmq_has("curve") == 0) {
            refuse(node, "the ZeroMQ library in use was built without CURVE: keys cannot be used");
        }
        result.keys = checked(node, [&] { return readSecretKeyFile(settings.secretKeyFile); });
    }
    return result;
}

void applyCommonOptions(::zmq::socket_t& socket, const CommonSettings& settings) {
    socket.set(::zmq::sockopt::linger, settings.linger);
    // Reconnect quickly after a peer comes back, without hammering a peer that stays away.
    socket.set(::zmq::sockopt::reconnect_ivl, 100);
    // With a maximum set, the wait doubles after each failed attempt: 100, 200, 400 ms and so on
    // up to 2000.
    socket.set(::zmq::sockopt::reconnect_ivl_max, 2000);
}

std::string attach(const NodeBase& node, ::zmq::socket_t& socket, const CommonSettings& settings) {
    try {
        if (settings.bind) {
            socket.bind(settings.endpoint);
            // A bound endpoint may hold a wildcard, such as * for the port; this gives the address
            // really in use.
            return socket.get(::zmq::sockopt::last_endpoint);
        }
        socket.connect(settings.endpoint);
        return settings.endpoint;
    } catch (const ::zmq::error_t& e) {
        throw std::runtime_error(prefixed(node, "cannot ") +
                                 (settings.bind ? "bind " : "connect to ") +
                                 quoted(settings.endpoint) + ": " + e.what());
    }
}

// --- IoThread ---

IoThread::~IoThread() {
    if (thread_.joinable()) {
        join();
    }
}

// Blocks until the body reports its endpoint or throws, so the body must do one of the two. node
// and name are used from the thread and must outlive it. An earlier run has to be joined first,
// since assigning to a joinable std::thread ends the process.
std::string IoThread::start(const NodeBase& node, const char* name, Body body) {
    context_ = std::make_unique<::zmq::context_t>(1);
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> endpoint = promise->get_future();
    ::zmq::context_t& context = *context_;
    thread_ = std::thread([&node, name, &context, body = std::move(body), promise] {
        // Shown by ps, top and debuggers beside ZeroMQ's own threads.
        pthread_setname_np(pthread_self(), name);
        bool attached = false;
        try {
            body(context, [&](const std::string& at) {
                attached = true;
                promise->set_value(at);
            });
        } catch (const ::zmq::error_t& e) {
            if (!attached) {
                promise->set_exception(std::make_exception_ptr(
                    std::runtime_error(prefixed(node, "cannot open the socket: ") + e.what())));
            } else {
                logLine(LogKind::Failure, prefixed(node, "the I/O thread ended: ") + e.what());
            }
        } catch (const std::exception& e) {
            if (!attached) {
                promise->set_exception(std::current_exception());
            } else {
                logLine(LogKind::Failure, prefixed(node, "the I/O thread ended: ") + e.what());
            }
        }
    });
    try {
        return endpoint.get();
    } catch (...) {
        // Joined before the rethrow, so a failed start leaves neither a thread nor a context and
        // start can be called again.
        join();
        throw;
    }
}

void IoThread::join() {
    // The thread goes first, because its body uses the context, and destroying a context waits for
    // its sockets to be closed. join itself does not ask the body to end.
    thread_.join();
    context_.reset();
}

// --- PeerWatch ---

PeerWatch::PeerWatch(::zmq::context_t& context, ::zmq::socket_t& socket,
                     std::atomic<unsigned long>& peers)
    : watched_(&socket), monitor_(context, ::zmq::socket_type::pair), peers_(peers) {
    // One address per watched socket: the handle is unique while the socket lives.
    const std::string address =
        "inproc://qn-peers-" + std::to_string(reinterpret_cast<std::uintptr_t>(socket.handle()));
    // Events from before this call are not reported, so the watch belongs ahead of bind or connect
    // if no peer is to be missed.
    if (zmq_socket_monitor(socket.handle(), address.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) !=
        0) {
        throw ::zmq::error_t();
    }
    monitor_.connect(address);
}

PeerWatch::~PeerWatch() {
    // A null address ends the monitoring; this needs the handle, so the watched socket must
    // outlive this object.
    zmq_socket_monitor(watched_->handle(), nullptr, 0);
    peers_.store(0);
}

void PeerWatch::drain() {
    ::zmq::message_t event;
    ::zmq::message_t address;
    while (monitor_.recv(event, ::zmq::recv_flags::dontwait)) {
        // Each event has two frames, the second being an address; it must be read even though it
        // is unused, or it would be taken for the next event.
        if (!monitor_.recv(address) || event.size() < 6) {
            continue;
        }
        std::uint16_t kind = 0;
        std::int32_t value = 0;
        // The first frame is a 16-bit event kind followed by a 32-bit value with no padding;
        // memcpy, because offset 2 is not aligned for the value.
        std::memcpy(&kind, event.data(), sizeof kind);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        // For these three events the value is the connection's file descriptor, which identifies
        // it until the disconnect; the set ignores repeats.
        if (kind == ZMQ_EVENT_DISCONNECTED) {
            connections_.erase(value);
        } else {
            connections_.insert(value);
        }
    }
    peers_.store(connections_.size());
}

// --- FailureReport ---

FailureReport::FailureReport(std::string prefix, std::string what,
                             std::atomic<unsigned long>& count, std::mutex& lastMutex,
                             std::string& last)
    : prefix_(std::move(prefix)), what_(std::move(what)), count_(count), lastMutex_(lastMutex),
      last_(last) {}

void FailureReport::add(const std::string& from, const std::string& reason) {
    std::string text = what_ + (from.empty() ? "" : " from " + from) + ": " + reason;
    const Clock::time_point now = Clock::now();
    // With failures already kept, a new one joins them even after the second is over, so that the
    // summary from flush is not overtaken. Failures at 0, 0.2 and 0.5 s give one line at once and,
    // at a flush from 1 s on, "2 more". kept_ and nextLine_ have no lock here, so add, flush and
    // untilDue belong on one thread.
    if (now >= nextLine_ && kept_ == 0) {
        print(prefix_ + text);
        nextLine_ = now + std::chrono::seconds(1);
    } else {
        ++kept_;
        keptLast_ = text;
    }
    {
        std::lock_guard<std::mutex> lock(lastMutex_);
        last_ = std::move(text);
    }
    // Counted once its text is in place: whoever reads the new count then reads this failure.
    count_.fetch_add(1, std::memory_order_release);
}

void FailureReport::flush() {
    const Clock::time_point now = Clock::now();
    if (kept_ == 0 || now < nextLine_) {
        return;
    }
    print(prefix_ + std::to_string(kept_) + " more in the last second, the last " + keptLast_);
    kept_ = 0;
    nextLine_ = now + std::chrono::seconds(1);
}

std::chrono::milliseconds FailureReport::untilDue() const {
    if (kept_ == 0) {
        return std::chrono::milliseconds(1000);
    }
    // The cast cuts off fractions, so 1 ms is added to keep a waiter from waking too early: 300.7
    // ms left gives 301. A deadline 5 ms past gives 0.
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(nextLine_ - Clock::now()) +
            std::chrono::milliseconds(1));
}

void FailureReport::print(const std::string& line) { logLine(LogKind::Warning, line); }

// --- GrowBuffer ---

GrowBuffer::GrowBuffer() { grow(256); }

GrowBuffer::~GrowBuffer() { std::free(begin_); }

void GrowBuffer::grow(std::size_t needed) {
    const std::size_t used = begin_ ? size() : 0;
    // Starts at twice the old capacity and doubles until the data fits: capacity 256 with 250 used
    // and 1000 more goes to 512, 1024 and then 2048.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 256);
    while (capacity < used + needed) {
        capacity *= 2;
    }
    char* block = static_cast<char*>(std::realloc(begin_, capacity));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    begin_ = block;
    capacity_ = capacity;
    setp(begin_, begin_ + capacity_);
    // setp puts the write position back to the start, so it is moved behind the bytes already
    // written.
    pbump(static_cast<int>(used));
}

GrowBuffer::int_type GrowBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    grow(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize GrowBuffer::xsputn(const char* s, std::streamsize n) {
    const auto count = static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(epptr() - pptr()) < count) {
        grow(count);
    }
    std::memcpy(pptr(), s, count);
    // pbump takes an int; large writes advance in steps.
    for (std::size_t left = count; left > 0;) {
        const std::size_t step = std::min<std::size_t>(left, 1u << 30);
        pbump(static_cast<int>(step));
        left -= step;
    }
    return n;
}

::zmq::message_t GrowBuffer::take() {
    const std::size_t used = size();
    if (used <= copyLimit) {
        return ::zmq::message_t(begin_, used);
    }
    ::zmq::message_t message(begin_, used, &freeBlock, nullptr);
    // The next payload is likely as large: start there instead of growing again.
    begin_ = nullptr;
    // begin_ was cleared because the message now owns the block: if malloc fails, the destructor
    // does not free it a second time. capacity_ goes to 0 for the same case, so that grow starts
    // afresh.
    const std::size_t capacity = capacity_;
    capacity_ = 0;
    begin_ = static_cast<char*>(std::malloc(capacity));
    if (begin_ == nullptr) {
        throw std::bad_alloc();
    }
    capacity_ = capacity;
    reset();
    return message;
}

void resetStream(std::ios& stream) {
    // Puts back the state of a newly made stream, so that a failure, a hex flag or a precision
    // left by one use does not reach the next. The buffer and the locale stay as they are.
    stream.clear();
    stream.flags(std::ios::skipws | std::ios::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
    stream.exceptions(std::ios::goodbit);
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        // The test works on bytes: a two-byte UTF-8 character becomes two question marks. With
        // limit 4, the text ab, a newline and cdef come out as ab?c...
        out += (c >= ' ' && c <= '~') ? c : '?';
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

} // namespace qn::zmq::detail
