#include <qn/zmq/bridge.hpp>

#include "failure_report.hpp"
#include "io_thread.hpp"
#include "peer_watch.hpp"
#include "settings.hpp"
#include "stream_buffers.hpp"

#include <qn/time.hpp>
#include <qn/trace.hpp>
#include <qn/zmq/framing.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qn::zmq {

namespace {

using detail::Pattern;

// Poll slices: how soon a waiting I/O thread sees a change of its peers.
constexpr std::chrono::milliseconds slice(100);
// How soon a sending thread that waits for room on the socket sees a stop begin.
constexpr std::chrono::milliseconds directSlice(10);
// Messages sent between two looks at the peers while messages keep coming.
constexpr int peerLookInterval = 64;

std::uint64_t drawSenderId() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

} // namespace

struct SenderBase::Impl final : detail::DirectSender {
    explicit Impl(SenderBase& node, std::string type) : self(node), typeName(std::move(type)) {
        settings.bind = true;
    }

    // What start hands the I/O thread: the settings as checked by init.
    struct Running {
        detail::CommonSettings settings;
        detail::CheckedCommon common;
        detail::Key serverKey{};
        bool waitForSubscriber = false;
    };

    Running checkedSettings();
    bool init();
    bool start();
    void stop();
    void deinit();
    void run(::zmq::context_t& context, const detail::IoThread::Attached& attached);
    enum class Outcome { Sent, WouldBlock };
    using SocketLock = std::unique_lock<std::timed_mutex>;
    void sendOne(::zmq::socket_t& socket, detail::PeerWatch& peers, const MessageBase& message,
                 const std::string* topic, bool waitForRoom, SocketLock& lock);
    void prepare(const MessageBase& message);
    Outcome write(::zmq::socket_t& socket, const std::string* topic);
    bool writeWhenRoom(std::chrono::steady_clock::time_point deadline);
    bool sendNow(const MessageBase& message) override;
    void openDirect(::zmq::socket_t& socket, detail::FailureReport& failures,
                    const std::string* topic);
    void closeDirect();
    void throwIfOverLimit() const;
    static bool subscriptionsCame(::zmq::socket_t& socket);

    SenderBase& self;
    const std::string typeName;

    detail::CommonSettings settings;
    std::string serverKeyFile;
    bool waitForSubscriber = false;

    std::atomic<unsigned long> sentCount{0};
    // What the deinit discarded; the queue counts its own drops.
    std::atomic<unsigned long> discardedCount{0};
    std::atomic<unsigned long> droppedAtHwmCount{0};
    std::atomic<unsigned long> serializeFailureCount{0};
    std::atomic<unsigned long> peerCount{0};
    std::atomic<unsigned long> handshakeFailureCount{0};
    mutable std::mutex textMutex;
    std::string lastFailure;

    Running running;

    std::unique_ptr<detail::SenderQueue> queue;

    detail::IoThread io{self, "qn-zmq-send"};

    // The socket is used by one thread at a time: the sending thread that writes a message at
    // once, or the I/O thread. Whoever holds `socketMutex` uses it and everything below.
    std::timed_mutex socketMutex;
    // Set while the I/O thread's socket may take messages from the sending threads.
    ::zmq::socket_t* direct = nullptr;
    detail::FailureReport* report = nullptr;
    const std::string* directTopic = nullptr;
    // Cleared as the stop begins: from then on messages wait in the queue.
    std::atomic<bool> directOpen{false};
    // Order: a message is written at once only when every message queued before it is gone.
    // `queuedCount` counts the messages handed to the queue; each leaves it by the I/O thread
    // (`handledCount`, under the mutex), by the queue's policy (its drop count) or by a deinit.
    std::atomic<unsigned long> queuedCount{0};
    unsigned long handledCount = 0;

    detail::GrowBuffer payload;
    std::ostream out{&payload};
    std::uint64_t senderId = 0;
    std::uint64_t sequence = 0;
    std::vector<char> header;
    const std::type_info* lastType = nullptr;
    std::string lastTypeName;
};

SenderBase::Impl::Running SenderBase::Impl::checkedSettings() {
    Running checked;
    checked.settings = settings;
    checked.common = detail::checkCommon(self, settings, serverKeyFile, "serverKeyFile");
    if (checked.common.curve) {
        checked.serverKey =
            detail::checked(self, [&] { return detail::readPublicKeyFile(serverKeyFile); });
    }
    checked.waitForSubscriber = waitForSubscriber;
    return checked;
}

bool SenderBase::Impl::init() {
    running = checkedSettings();
    return true;
}

bool SenderBase::Impl::start() {
    queue->open();
    io.start([this](::zmq::context_t& context, const detail::IoThread::Attached& attached) {
        run(context, attached);
    });
    return true;
}

void SenderBase::Impl::stop() {
    // Messages from now on wait in the queue. The thread sends what is still queued without
    // waiting, counts what does not fit, and ends.
    directOpen.store(false);
    io.stop([this] { queue->close(); });
}

void SenderBase::Impl::deinit() {
    discardedCount.fetch_add(queue->discard(), std::memory_order_relaxed);
}

void SenderBase::Impl::run(::zmq::context_t& context, const detail::IoThread::Attached& attached) {
    const Running& config = running;
    const bool push = config.common.pattern == Pattern::PushPull;
    // A publisher that waits needs to see subscriptions arrive, as XPUB shows them.
    const bool waits = !push && config.waitForSubscriber;
    detail::IpcFile ipcFile; // goes after the socket
    ::zmq::socket_t socket(context, push    ? ::zmq::socket_type::push
                                    : waits ? ::zmq::socket_type::xpub
                                            : ::zmq::socket_type::pub);
    detail::applyCommonOptions(socket, config.settings);
    socket.set(::zmq::sockopt::sndhwm, config.settings.highWaterMark);
    // Messages go only to peers whose connection is complete (security handshake included),
    // never into the pipe of a peer that is not there: those would be lost uncounted.
    socket.set(::zmq::sockopt::immediate, true);
    if (config.common.curve) {
        socket.set(::zmq::sockopt::curve_secretkey,
                   ::zmq::const_buffer(config.common.keys.secretKey.data(), 32));
        socket.set(::zmq::sockopt::curve_publickey,
                   ::zmq::const_buffer(config.common.keys.publicKey.data(), 32));
        socket.set(::zmq::sockopt::curve_serverkey,
                   ::zmq::const_buffer(config.serverKey.data(), 32));
    }
    detail::FailureReport handshakes(detail::prefixed(self, ""), "handshake failed",
                                     handshakeFailureCount, textMutex, lastFailure);
    detail::PeerWatch peers(
        context, socket, peerCount, handshakes,
        {config.settings.bind, config.common.curve, false, detail::prefixed(self, "")});
    const std::string endpoint = detail::attach(self, socket, config.settings);
    if (config.settings.bind) {
        ipcFile.bound(endpoint);
    }

    payload.setLimit(static_cast<std::size_t>(config.settings.maxMessageSize));
    detail::FailureReport failures(detail::prefixed(self, ""), "message not sent",
                                   serializeFailureCount, textMutex, lastFailure);
    const std::string* topic = push ? nullptr : &config.settings.topic;
    // However the loop ends, no sending thread touches the socket after it.
    struct Closing {
        Impl& impl;
        ~Closing() { impl.closeDirect(); }
    } closing{*this};
    if (!waits) {
        // Opened before the start returns: a message sent once the node runs takes the sending
        // thread's road however far this thread has got (under "block" it waits for room).
        openDirect(socket, failures, topic);
    }
    attached(endpoint);
    if (waits) {
        // Messages wait in the queue (its policy decides) until a subscriber has subscribed.
        ::zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                     {peers.socket().handle(), 0, ZMQ_POLLIN, 0}};
        while (!io.stopping() && !subscriptionsCame(socket)) {
            detail::poll(items, 2, slice);
            peers.drain();
            handshakes.flush();
        }
        openDirect(socket, failures, topic);
    }
    // Once the stop has come, what was queued then goes out and nothing after it: a sibling
    // that runs on cannot keep the stop waiting.
    constexpr std::size_t notStopping = static_cast<std::size_t>(-1);
    std::size_t drainLeft = notStopping;
    for (int sinceLook = 0;;) {
        if (drainLeft == notStopping && io.stopping()) {
            drainLeft = queue->size();
        }
        if (drainLeft == 0) {
            break;
        }
        const std::shared_ptr<const MessageBase> message = queue->pop(slice);
        if (!message || ++sinceLook == peerLookInterval) {
            peers.drain();
            handshakes.flush();
            std::lock_guard<std::timed_mutex> lock(socketMutex);
            if (waits) {
                subscriptionsCame(socket); // read, so later ones do not pile up
            }
            failures.flush();
            sinceLook = 0;
        }
        if (!message) {
            // A closed queue is empty: the stop has come and everything queued has gone out.
            if (io.stopping()) {
                break;
            }
            continue;
        }
        if (drainLeft != notStopping) {
            --drainLeft;
        }
        SocketLock lock(socketMutex);
        try {
            sendOne(socket, peers, *message, topic, push && !io.stopping(), lock);
        } catch (const std::exception& e) {
            failures.add("", e.what());
        }
        ++handledCount;
    }
    handshakes.flush();
    ipcFile.removeAtEnd();
    std::lock_guard<std::timed_mutex> lock(socketMutex);
    failures.flush();
}

void SenderBase::Impl::openDirect(::zmq::socket_t& socket, detail::FailureReport& failures,
                                  const std::string* topic) {
    std::lock_guard<std::timed_mutex> lock(socketMutex);
    senderId = drawSenderId();
    sequence = 0;
    direct = &socket;
    report = &failures;
    directTopic = topic;
    directOpen.store(true);
}

void SenderBase::Impl::closeDirect() {
    directOpen.store(false);
    std::lock_guard<std::timed_mutex> lock(socketMutex);
    direct = nullptr;
    report = nullptr;
}

bool SenderBase::Impl::sendNow(const MessageBase& message) {
    // While tracing is on, every message takes the queue: its wait there and its handling on the
    // I/O thread are the hop the trace shows and measures.
    if (directOpen.load() && !qn::TraceHooks::on()) {
        // Under the block policy the sending thread waits, for the socket as for the queue, up to
        // the block timeout; under the others it never waits, and a busy socket means the queue.
        const std::chrono::steady_clock::duration mayWait = queue->mayWait();
        const bool waits = mayWait > std::chrono::steady_clock::duration::zero();
        const auto deadline = waits ? std::chrono::steady_clock::now() + mayWait
                                    : std::chrono::steady_clock::time_point();
        SocketLock lock(socketMutex, std::try_to_lock);
        if (!lock.owns_lock() && waits) {
            lock.try_lock_until(deadline);
        }
        // The drops are read before the count queued: a drop seen is of a message counted. While
        // a queued message is still waiting or in the I/O thread's hands (which then waits for
        // room without the lock), the counts differ and this message is queued behind it.
        if (lock.owns_lock() && direct != nullptr && directOpen.load()) {
            const unsigned long left = handledCount + queue->dropped() + discardedCount.load();
            if (queuedCount.load() == left) {
                try {
                    prepare(message);
                    if (write(*direct, directTopic) == Outcome::Sent) {
                        return true;
                    }
                    while (waits && writeWhenRoom(deadline)) {
                        if (write(*direct, directTopic) == Outcome::Sent) {
                            return true;
                        }
                    }
                } catch (const std::exception& e) {
                    report->add("", e.what());
                    return true;
                }
            }
        }
    }
    queuedCount.fetch_add(1);
    return false;
}

// Called by a sending thread holding the socket: waits for room on it as a ZeroMQ sender does,
// until `deadline` or a stop begins; whether room came.
bool SenderBase::Impl::writeWhenRoom(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || !directOpen.load()) {
            return false;
        }
        ::zmq::pollitem_t item = {direct->handle(), 0, ZMQ_POLLOUT, 0};
        if (detail::poll(&item, 1, std::min(left, directSlice)) > 0) {
            return true;
        }
    }
}

// The I/O thread's send. `topic` is null for push/pull, whose messages carry no topic frame.
// While the socket has no room it waits (without the lock, so sending threads find the socket
// busy with a queued message and queue theirs) or, when `waitForRoom` is false, counts the
// message left at the high-water mark.
void SenderBase::Impl::sendOne(::zmq::socket_t& socket, detail::PeerWatch& peers,
                               const MessageBase& message, const std::string* topic,
                               bool waitForRoom, SocketLock& lock) {
    prepare(message);
    while (write(socket, topic) == Outcome::WouldBlock) {
        if (!waitForRoom) {
            droppedAtHwmCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ::zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLOUT, 0},
                                     {peers.socket().handle(), 0, ZMQ_POLLIN, 0}};
        lock.unlock();
        detail::poll(items, 2, slice);
        peers.drain();
        lock.lock();
        waitForRoom = !io.stopping();
    }
}

// Serializes `message` into `payload` and writes its header into `header`; throws with the
// reason when the message cannot go out.
void SenderBase::Impl::prepare(const MessageBase& message) {
    // messageType() builds a string each time; a stream of one type asks once.
    const std::type_info& dynamicType = typeid(message);
    if (lastType != &dynamicType) {
        lastTypeName = message.messageType();
        lastType = &dynamicType;
    }
    payload.reset();
    detail::resetStream(out);
    try {
        message.serialize(out);
    } catch (const std::exception& e) {
        throwIfOverLimit();
        throw std::runtime_error("serialize of " + lastTypeName + " threw: " + e.what());
    }
    throwIfOverLimit();
    if (!out) {
        throw std::runtime_error("serialize of " + lastTypeName + " left the stream failed");
    }
    const std::string& type = lastTypeName;
    if (type.empty() || type.size() > maxTypeNameLength) {
        throw std::runtime_error("message type name of " + std::to_string(type.size()) +
                                 " bytes does not fit a header (1 to " +
                                 std::to_string(maxTypeNameLength) + ")");
    }
    Header fields;
    fields.sender = senderId;
    fields.sequence = sequence;
    fields.timestamp = timestamp_us();
    fields.typeName = type;
    const qn::detail::WireTrace trace = qn::TraceHooks::toWire(message);
    fields.trace = {trace.id, trace.originNs, trace.ageNs, trace.hop, trace.clock};
    header.resize(headerSize(fields));
    encodeHeaderInto(fields, header.data());
}

// Writes the prepared message when ZeroMQ takes its first frame at once: it then takes the rest
// of the message whole.
SenderBase::Impl::Outcome SenderBase::Impl::write(::zmq::socket_t& socket,
                                                  const std::string* topic) {
    const ::zmq::const_buffer first = topic ? ::zmq::const_buffer(topic->data(), topic->size())
                                            : ::zmq::const_buffer(header.data(), header.size());
    if (!socket.send(first, ::zmq::send_flags::sndmore | ::zmq::send_flags::dontwait)) {
        return Outcome::WouldBlock;
    }
    ::zmq::message_t body = payload.take();
    // ZeroMQ takes the rest of a message whose first frame it took. Counted before the last
    // frame, which alone lets a peer read the message: whoever sees it arrive (a receiver in
    // this process) reads it counted.
    ++sequence;
    sentCount.fetch_add(1, std::memory_order_relaxed);
    if (topic) {
        socket.send(::zmq::const_buffer(header.data(), header.size()), ::zmq::send_flags::sndmore);
    }
    socket.send(body, ::zmq::send_flags::none);
    return Outcome::Sent;
}

// Reads the subscription messages an XPUB socket has; whether one of them subscribes.
bool SenderBase::Impl::subscriptionsCame(::zmq::socket_t& socket) {
    bool subscribed = false;
    ::zmq::message_t message;
    while (socket.recv(message, ::zmq::recv_flags::dontwait)) {
        subscribed = subscribed || (message.size() > 0 &&
                                    *static_cast<const unsigned char*>(message.data()) == 1);
    }
    return subscribed;
}

void SenderBase::Impl::throwIfOverLimit() const {
    if (payload.overLimit()) {
        throw std::runtime_error("serialize of " + lastTypeName +
                                 " wrote more than maxMessageSize (" +
                                 std::to_string(payload.limit()) + " bytes)");
    }
}

SenderBase::SenderBase(std::string typeName)
    : impl_(std::make_unique<Impl>(*this, std::move(typeName))) {
    Impl& impl = *impl_;
    detail::addCommonProperties(*this, impl.settings);
    addProperty("serverKeyFile",
                bindProperty(impl.serverKeyFile,
                             "path of the receiving side's CURVE public key (.pub) file"));
    addProperty("waitForSubscriber",
                bindProperty(impl.waitForSubscriber,
                             "pubsub: keep messages queued until a first subscriber has "
                             "subscribed (off: those sent before are lost)"));
    detail::addCounter(*this, "sent", impl.sentCount, "messages handed to ZeroMQ");
    addProperty("droppedLocally",
                makeProperty<unsigned long>([this] { return droppedLocally(); },
                                            [](const unsigned long&) {},
                                            "messages the full queue dropped, and those a deinit "
                                            "discarded",
                                            readOnly()));
    detail::addCounter(*this, "droppedAtHighWaterMark", impl.droppedAtHwmCount,
                       "messages left at the high-water mark when the node stopped");
    detail::addCounter(*this, "serializeFailures", impl.serializeFailureCount,
                       "messages whose serialize threw");
    detail::addCounter(*this, "handshakeFailures", impl.handshakeFailureCount,
                       "connections refused or failed at the handshake");
    detail::addCounter(*this, "peers", impl.peerCount, "peers whose handshake succeeded");
    detail::addReadOnlyText(
        *this, "boundEndpoint", [this] { return boundEndpoint(); }, "the endpoint bound");
    detail::addReadOnlyText(
        *this, "ioFailure", [this] { return ioFailure(); },
        "why the I/O thread ended on its own (empty while it works)");
    setInitCallback([this] { return impl_->init(); });
    setSettingsCheck([this] { return detail::problemsOf([this] { impl_->checkedSettings(); }); });
    setStartCallback([this] { return impl_->start(); });
    setStopCallback([this] { impl_->stop(); });
    setDeinitCallback([this] { impl_->deinit(); });
}

SenderBase::~SenderBase() { impl_->stop(); }

void SenderBase::setQueue(std::unique_ptr<detail::SenderQueue> queue) {
    impl_->queue = std::move(queue);
}

detail::DirectSender& SenderBase::directSender() { return *impl_; }

unsigned long SenderBase::sent() const { return impl_->sentCount.load(); }
unsigned long SenderBase::droppedLocally() const {
    return impl_->queue->dropped() + impl_->discardedCount.load();
}
unsigned long SenderBase::droppedAtHighWaterMark() const { return impl_->droppedAtHwmCount.load(); }
unsigned long SenderBase::serializeFailures() const { return impl_->serializeFailureCount.load(); }
unsigned long SenderBase::peers() const { return impl_->peerCount.load(); }
unsigned long SenderBase::handshakeFailures() const { return impl_->handshakeFailureCount.load(); }
std::string SenderBase::boundEndpoint() const { return impl_->io.boundEndpoint(); }
std::string SenderBase::ioFailure() const { return impl_->io.failure(); }
sigslot::connection SenderBase::onIoFailure(const NameSlot& slot) {
    return impl_->io.onFailure(slot);
}

} // namespace qn::zmq
