#include <qn/zmq/bridge.hpp>

#include "failure_report.hpp"
#include "io_thread.hpp"
#include "peer_watch.hpp"
#include "settings.hpp"
#include "stream_buffers.hpp"

#include <qn/messageregistry.hpp>
#include <qn/zmq/framing.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace qn::zmq {

namespace {

using detail::Pattern;

// Messages read in one go before the thread looks at its other sockets again.
constexpr int batchLimit = 256;
// Senders whose sequence the receiver follows; beyond that it starts over, so a flood of made-up
// sender ids cannot grow it without bound.
constexpr std::size_t senderLimit = 4096;

std::string hexId(std::uint64_t id) {
    std::ostringstream text;
    text << std::hex << id;
    return text.str();
}

// The ZAP protocol's handler: answers every handshake of the receiving socket from the allowed
// keys. Frames of a request: version, request id, domain, address, identity, mechanism, key.
void answerZap(::zmq::socket_t& zap, const std::map<detail::Key, std::string>& allowed) {
    std::array<::zmq::message_t, 7> request;
    std::size_t count = 0;
    for (bool more = true; more;) {
        ::zmq::message_t part;
        if (!zap.recv(part, ::zmq::recv_flags::dontwait)) {
            return;
        }
        more = part.more();
        if (count < request.size()) {
            request[count] = std::move(part);
        }
        ++count;
    }
    std::string status = "400", text = "unknown key", user;
    if (count == 7 && request[5].to_string_view() == "CURVE" && request[6].size() == 32) {
        detail::Key key{};
        std::memcpy(key.data(), request[6].data(), 32);
        const auto it = allowed.find(key);
        if (it != allowed.end()) {
            status = "200";
            text = "OK";
            user = it->second;
        }
    } else if (count >= 2) {
        text = "CURVE required";
    }
    const std::string version = count > 0 ? request[0].to_string() : "1.0";
    const std::string id = count > 1 ? request[1].to_string() : "";
    zap.send(::zmq::buffer(version), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(id), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(status), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(text), ::zmq::send_flags::sndmore);
    zap.send(::zmq::buffer(user), ::zmq::send_flags::sndmore);
    zap.send(::zmq::const_buffer(nullptr, 0), ::zmq::send_flags::none);
}

} // namespace

struct ReceiverBase::Impl {
    Impl(ReceiverBase& node, std::string type, TypeCheck typeCheck)
        : self(node), typeName(std::move(type)), check(typeCheck),
          anyType(typeName == "qn::MessageBase") {}
    ~Impl() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    struct Running {
        detail::CommonSettings settings;
        detail::CheckedCommon common;
        std::map<detail::Key, std::string> allowed;
        std::shared_ptr<MessageFactory> factory;
    };

    Running checkedSettings();
    bool init();
    bool start();
    void stop();
    void run(::zmq::context_t& context, const detail::IoThread::Attached& attached);
    bool receiveOne(::zmq::socket_t& socket, detail::FailureReport& decodeReport,
                    detail::FailureReport& deliveryReport);
    std::shared_ptr<MessageFactory> factoryFor(std::string_view name, std::string& error);
    std::string describeSender(const ::zmq::message_t& frame, const Decoded* decoded) const;
    void countGaps(const Header& header);

    ReceiverBase& self;
    const std::string typeName;
    const TypeCheck check;
    const bool anyType;
    OutputBase* output = nullptr;

    detail::CommonSettings settings;
    std::string allowedKeys;

    std::atomic<unsigned long> receivedCount{0};
    std::atomic<unsigned long> gapCount{0};
    std::atomic<unsigned long> decodeFailureCount{0};
    std::atomic<unsigned long> deliveryFailureCount{0};
    std::atomic<unsigned long> peerCount{0};
    mutable std::mutex textMutex;
    std::string lastFailure;

    Running running;
    detail::IoThread io{self, "qn-zmq-recv"};
    int wakeFd = -1;

    // Used by the I/O thread only.
    std::array<::zmq::message_t, 3> frames;
    detail::SpanBuffer span;
    std::istream in{&span};
    std::map<std::string, std::shared_ptr<MessageFactory>, std::less<>> factories;
    std::map<std::uint64_t, std::uint64_t> nextSequence;
};

ReceiverBase::Impl::Running ReceiverBase::Impl::checkedSettings() {
    Running checked;
    checked.settings = settings;
    checked.common = detail::checkCommon(self, settings, allowedKeys, "allowedKeys");
    if (checked.common.curve) {
        checked.allowed =
            detail::checked(self, [&] { return detail::readAllowedKeys(allowedKeys); });
    }
    if (!anyType) {
        MessageRegistry& registry = *MessageRegistry::defaultRegistry();
        if (!registry.isRegistered(typeName)) {
            detail::refuse(self, "message type \"" + typeName +
                                     "\" is not registered: register it with "
                                     "qn::MessageRegistry::defaultRegistry()->registerMessage<" +
                                     typeName + ">()");
        }
        checked.factory = registry.factory(typeName);
        const std::shared_ptr<MessageBase> probe = checked.factory->create();
        if (!probe || !check(*probe)) {
            detail::refuse(self, "the factory registered for \"" + typeName +
                                     "\" does not make that type");
        }
    }
    return checked;
}

bool ReceiverBase::Impl::init() {
    running = checkedSettings();
    return true;
}

bool ReceiverBase::Impl::start() {
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            throw std::runtime_error(detail::prefixed(self, "cannot make an eventfd: ") +
                                     std::strerror(errno));
        }
    }
    factories.clear();
    nextSequence.clear();
    io.start([this](::zmq::context_t& context, const detail::IoThread::Attached& attached) {
        run(context, attached);
    });
    return true;
}

void ReceiverBase::Impl::stop() {
    const std::uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can fail here.
    io.stop([this, one] {
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    });
    std::uint64_t drained = 0;
    if (wakeFd >= 0) {
        [[maybe_unused]] const ssize_t read = ::read(wakeFd, &drained, sizeof drained);
    }
}

void ReceiverBase::Impl::run(::zmq::context_t& context,
                             const detail::IoThread::Attached& attached) {
    const Running& config = running;
    std::unique_ptr<::zmq::socket_t> zap;
    if (config.common.curve) {
        // The context's one authentication handler; it must listen before any handshake.
        zap = std::make_unique<::zmq::socket_t>(context, ::zmq::socket_type::rep);
        zap->set(::zmq::sockopt::linger, 0);
        zap->bind("inproc://zeromq.zap.01");
    }
    ::zmq::socket_t socket(context, config.common.pattern == Pattern::PubSub
                                        ? ::zmq::socket_type::sub
                                        : ::zmq::socket_type::pull);
    detail::applyCommonOptions(socket, config.settings);
    socket.set(::zmq::sockopt::rcvhwm, config.settings.highWaterMark);
    if (config.common.curve) {
        socket.set(::zmq::sockopt::curve_server, true);
        socket.set(::zmq::sockopt::curve_secretkey,
                   ::zmq::const_buffer(config.common.keys.secretKey.data(), 32));
        socket.set(::zmq::sockopt::zap_domain, "qn");
    }
    if (config.common.pattern == Pattern::PubSub) {
        socket.set(::zmq::sockopt::subscribe, config.settings.topic);
    }
    detail::PeerWatch peers(context, socket, peerCount);
    attached(detail::attach(self, socket, config.settings));

    detail::FailureReport decodeReport(detail::prefixed(self, ""), "malformed message",
                                       decodeFailureCount, textMutex, lastFailure);
    detail::FailureReport deliveryReport(detail::prefixed(self, ""), "delivery failed",
                                         deliveryFailureCount, textMutex, lastFailure);
    ::zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                 {peers.socket().handle(), 0, ZMQ_POLLIN, 0},
                                 {nullptr, wakeFd, ZMQ_POLLIN, 0},
                                 {zap ? zap->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
    const int itemCount = zap ? 4 : 3;
    while (!io.stopping()) {
        const auto timeout = std::min(decodeReport.untilDue(), deliveryReport.untilDue());
        ::zmq::poll(items, static_cast<std::size_t>(itemCount), timeout);
        if (items[3].revents & ZMQ_POLLIN) {
            answerZap(*zap, config.allowed);
        }
        if (items[1].revents & ZMQ_POLLIN) {
            peers.drain();
        }
        if (items[0].revents & ZMQ_POLLIN) {
            for (int i = 0; i < batchLimit && !io.stopping() &&
                            receiveOne(socket, decodeReport, deliveryReport);
                 ++i) {
            }
        }
        decodeReport.flush();
        deliveryReport.flush();
    }
}

// Reads and delivers one message; false when none was waiting.
bool ReceiverBase::Impl::receiveOne(::zmq::socket_t& socket, detail::FailureReport& decodeReport,
                                    detail::FailureReport& deliveryReport) {
    if (!socket.recv(frames[0], ::zmq::recv_flags::dontwait)) {
        return false;
    }
    // The other frames of a message arrive with its first one. Extra frames land in the last
    // slot; only their count matters.
    std::size_t count = 1;
    for (bool more = frames[0].more(); more; ++count) {
        ::zmq::message_t& frame = frames[std::min(count, frames.size() - 1)];
        if (!socket.recv(frame, ::zmq::recv_flags::none)) {
            break;
        }
        more = frame.more();
    }
    std::array<FrameView, 3> views;
    for (std::size_t i = 0; i < std::min(count, frames.size()); ++i) {
        views[i] = FrameView{frames[i].data(), frames[i].size()};
    }
    const bool pubsub = running.common.pattern == Pattern::PubSub;
    const Decoded decoded = decodeMessage(views.data(), count, pubsub);
    if (!decoded.error.empty()) {
        decodeReport.add(describeSender(frames[0], nullptr), decoded.error);
        return true;
    }
    // A subscription matches a prefix; another topic that starts alike is not ours.
    if (pubsub && !running.settings.topic.empty() && decoded.topic != running.settings.topic) {
        return true;
    }
    const std::string_view name = decoded.header.typeName;
    std::shared_ptr<MessageFactory> factory;
    std::string error;
    if (anyType) {
        factory = factoryFor(name, error);
    } else if (name != typeName) {
        error = "type \"" + detail::printable(name) + "\", expected \"" + typeName + "\"";
    } else {
        factory = running.factory;
    }
    if (pubsub) {
        countGaps(decoded.header);
    }
    std::shared_ptr<MessageBase> message;
    if (factory) {
        try {
            message = factory->create();
            if (!message) {
                error = "the factory of \"" + std::string(name) + "\" made no message";
            } else {
                span.reset(decoded.payload.data, decoded.payload.size);
                detail::resetStream(in);
                message->deserialize(in);
            }
        } catch (const std::exception& e) {
            error = "deserialize of " + std::string(name) +
                    " threw: " + detail::printable(e.what(), 200);
            message.reset();
        }
    }
    if (!error.empty()) {
        decodeReport.add(describeSender(frames[pubsub ? 1 : 0], &decoded), error);
        return true;
    }
    try {
        output->send(message);
        receivedCount.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
        deliveryReport.add(describeSender(frames[pubsub ? 1 : 0], &decoded),
                           detail::printable(e.what(), 200));
    }
    return true;
}

std::shared_ptr<MessageFactory> ReceiverBase::Impl::factoryFor(std::string_view name,
                                                               std::string& error) {
    const auto it = factories.find(name);
    if (it != factories.end()) {
        return it->second;
    }
    const std::string key(name);
    try {
        std::shared_ptr<MessageFactory> factory = MessageRegistry::defaultRegistry()->factory(key);
        factories.emplace(key, factory);
        return factory;
    } catch (const std::out_of_range&) {
        error = "type \"" + detail::printable(name) + "\" is not registered";
        return nullptr;
    }
}

std::string ReceiverBase::Impl::describeSender(const ::zmq::message_t& frame,
                                               const Decoded* decoded) const {
    std::string where = "an unknown peer";
    const char* address = zmq_msg_gets(frame.handle(), "Peer-Address");
    if (address != nullptr && *address != '\0') {
        // Over ipc the peer is "localhost:UID:GID:PID", from the socket's credentials.
        unsigned long uid = 0, gid = 0, pid = 0;
        char tail = 0;
        if (std::sscanf(address, "localhost:%lu:%lu:%lu%c", &uid, &gid, &pid, &tail) == 3) {
            where = "local process " + std::to_string(pid);
        } else {
            where = detail::printable(address);
        }
    }
    std::string who;
    const char* user = zmq_msg_gets(frame.handle(), "User-Id");
    if (user != nullptr && *user != '\0') {
        who = "key " + detail::printable(user);
    }
    if (decoded != nullptr) {
        who += (who.empty() ? "sender " : ", sender ") + hexId(decoded->header.sender);
    }
    return who.empty() ? where : where + " (" + who + ")";
}

void ReceiverBase::Impl::countGaps(const Header& header) {
    if (nextSequence.size() >= senderLimit && nextSequence.count(header.sender) == 0) {
        nextSequence.clear();
    }
    // A sender heard of for the first time starts at 0: what it sent before is missing here too.
    const auto it = nextSequence.try_emplace(header.sender, 0).first;
    if (header.sequence > it->second) {
        gapCount.fetch_add(header.sequence - it->second, std::memory_order_relaxed);
    }
    if (header.sequence + 1 > it->second) {
        it->second = header.sequence + 1;
    }
}

ReceiverBase::ReceiverBase(std::string typeName, TypeCheck check)
    : impl_(std::make_unique<Impl>(*this, std::move(typeName), check)) {
    Impl& impl = *impl_;
    detail::addCommonProperties(*this, impl.settings);
    addProperty("allowedKeys",
                bindProperty(impl.allowedKeys, "CURVE public keys of the allowed senders: a "
                                               "directory of .pub files, or one file"));
    detail::addCounter(*this, "received", impl.receivedCount, "messages sent on the output");
    detail::addCounter(*this, "gaps", impl.gapCount,
                       "pubsub: messages missing from the senders' sequences");
    detail::addCounter(*this, "decodeFailures", impl.decodeFailureCount,
                       "malformed messages, dropped");
    detail::addCounter(*this, "deliveryFailures", impl.deliveryFailureCount,
                       "messages a connected input threw on");
    detail::addCounter(*this, "peers", impl.peerCount, "connected peers");
    detail::addReadOnlyText(
        *this, "lastFailure", [this] { return lastFailure(); }, "the last failure reported");
    detail::addReadOnlyText(
        *this, "boundEndpoint", [this] { return boundEndpoint(); }, "the endpoint bound");
    setInitCallback([this] { return impl_->init(); });
    setSettingsCheck([this] { return detail::problemsOf([this] { impl_->checkedSettings(); }); });
    setStartCallback([this] { return impl_->start(); });
    setStopCallback([this] { impl_->stop(); });
}

ReceiverBase::~ReceiverBase() { impl_->stop(); }

void ReceiverBase::setOutput(OutputBase* output) { impl_->output = output; }

unsigned long ReceiverBase::received() const { return impl_->receivedCount.load(); }
unsigned long ReceiverBase::gaps() const { return impl_->gapCount.load(); }
unsigned long ReceiverBase::decodeFailures() const { return impl_->decodeFailureCount.load(); }
unsigned long ReceiverBase::deliveryFailures() const { return impl_->deliveryFailureCount.load(); }
unsigned long ReceiverBase::peers() const { return impl_->peerCount.load(); }
std::string ReceiverBase::lastFailure() const {
    std::lock_guard<std::mutex> lock(impl_->textMutex);
    return impl_->lastFailure;
}
std::string ReceiverBase::boundEndpoint() const { return impl_->io.boundEndpoint(); }

} // namespace qn::zmq
