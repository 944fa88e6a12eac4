/*
 * Receives messages from a ZeroMQ socket on a thread of its own and sends them on the node's
 * output. Initialising checks the settings into a snapshot, starting launches the thread on that
 * snapshot, and stopping wakes the thread so that it sees the request. The thread's loop answers
 * authentication requests, handles peer events, reads a batch of messages, flushes the reports and
 * sleeps. A message passes the decoder and, with publish/subscribe, the sequence watch before it
 * is sent. Other threads may read the counters, which are atomic, and the last failure, which a
 * mutex guards.
 */
#include <qn/zmq/bridge.hpp>

#include "failure_report.hpp"
#include "io_thread.hpp"
#include "message_decoder.hpp"
#include "peer_watch.hpp"
#include "sequence_watch.hpp"
#include "settings.hpp"
#include "zap_handler.hpp"

#include <qn/messageregistry.hpp>
#include <qn/trace.hpp>
#include <qn/zmq/framing.hpp>

#include <poll.h>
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

// Lower-case digits without a prefix or leading zeros: 255 gives "ff".
std::string hexId(std::uint64_t id) {
    std::ostringstream text;
    text << std::hex << id;
    return text.str();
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

    // The snapshot run works from. The properties write to the settings in Impl instead, so a
    // change made while the thread runs takes effect only after the next init.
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
    struct Reports;
    bool receiveOne(::zmq::socket_t& socket, Reports& reports);
    std::string describeSender(const ::zmq::message_t& frame, const Decoded* decoded) const;
    // The name of an arrival's slice in the trace file: the node's path, found once.
    const char* traceName() {
        // While tracing is off the name stays null and is asked for again, so tracing switched on
        // later still gets it.
        if (arrivalName == nullptr && qn::TraceHooks::on()) {
            arrivalName = qn::TraceHooks::name(self.objectPath());
        }
        return arrivalName;
    }

    ReceiverBase& self;
    const char* arrivalName = nullptr; // on the I/O thread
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
    std::atomic<unsigned long> restartCount{0};
    std::atomic<unsigned long> handshakeFailureCount{0};
    // Guards lastFailure, which all the reports of the I/O thread share.
    mutable std::mutex textMutex;
    std::string lastFailure;

    Running running;
    detail::IoThread io{self, "qn-zmq-recv"};
    int wakeFd = -1;

    // Used by the I/O thread only.
    std::array<::zmq::message_t, 3> frames;
    std::unique_ptr<detail::MessageDecoder> decoder;
    std::unique_ptr<detail::SequenceWatch> sequences;
};

// Serves both init and the settings check, so it changes no member: all it finds goes into the
// returned Running.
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
        // Makes one message as a trial, so that a factory registered under the wrong name is
        // refused here and not at the first arrival.
        const std::shared_ptr<MessageBase> probe = checked.factory->create();
        if (!probe || !check(*probe)) {
            detail::refuse(self, "the factory registered for \"" + typeName +
                                     "\" does not make that type");
        }
    }
    return checked;
}

bool ReceiverBase::Impl::init() {
    // Assigned only when every check has passed; if one throws, the former snapshot stays.
    running = checkedSettings();
    return true;
}

bool ReceiverBase::Impl::start() {
    // Made at the first start and kept over later stops and starts. It does not block, so the read
    // in stop returns at once even when nothing was written.
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            throw std::runtime_error(detail::prefixed(self, "cannot make an eventfd: ") +
                                     std::strerror(errno));
        }
    }
    io.start([this](::zmq::context_t& context, const detail::IoThread::Attached& attached) {
        run(context, attached);
    });
    return true;
}

void ReceiverBase::Impl::stop() {
    // An eventfd takes exactly an 8-byte integer. The write adds it to the counter, which makes
    // the descriptor readable and ends the poll in run.
    const std::uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can fail here.
    io.stop([this, one] {
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    });
    std::uint64_t drained = 0;
    if (wakeFd >= 0) {
        // run polls this descriptor but does not read it. Left undrained, it would stay readable,
        // and after the next start every poll would return at once. Draining it before io.stop is
        // through could take the wake-up from the thread.
        [[maybe_unused]] const ssize_t read = ::read(wakeFd, &drained, sizeof drained);
    }
}

// The reports of the I/O thread, each at most a line a second.
struct ReceiverBase::Impl::Reports {
    explicit Reports(Impl& impl)
        : decode(detail::prefixed(impl.self, ""), "malformed message", impl.decodeFailureCount,
                 impl.textMutex, impl.lastFailure),
          delivery(detail::prefixed(impl.self, ""), "delivery failed", impl.deliveryFailureCount,
                   impl.textMutex, impl.lastFailure),
          restart(detail::prefixed(impl.self, ""), "sequence restart", impl.restartCount,
                  impl.textMutex, impl.lastFailure),
          gap(detail::prefixed(impl.self, ""), "messages missing", impl.gapCount, impl.textMutex,
              impl.lastFailure),
          handshake(detail::prefixed(impl.self, ""), "handshake failed", impl.handshakeFailureCount,
                    impl.textMutex, impl.lastFailure) {}
    // The shortest wait among the reports. run uses it as the poll timeout, so a line held back is
    // printed on time even when no message arrives.
    std::chrono::milliseconds untilDue() const {
        return std::min({decode.untilDue(), delivery.untilDue(), restart.untilDue(), gap.untilDue(),
                         handshake.untilDue()});
    }
    void flush() {
        decode.flush();
        delivery.flush();
        restart.flush();
        gap.flush();
        handshake.flush();
    }
    detail::FailureReport decode, delivery, restart, gap, handshake;
};

// Body of the I/O thread, from start to stop. The sockets are locals because a ZeroMQ socket
// belongs to one thread: they are made, used and closed here. An exception that leaves this method
// ends the thread's work.
void ReceiverBase::Impl::run(::zmq::context_t& context,
                             const detail::IoThread::Attached& attached) {
    const Running& config = running;
    const bool pubsub = config.common.pattern == Pattern::PubSub;
    Reports reports(*this);
    std::unique_ptr<::zmq::socket_t> zap;
    if (config.common.curve) {
        // The context's one authentication handler; it must listen before any handshake.
        zap = std::make_unique<::zmq::socket_t>(context, ::zmq::socket_type::rep);
        // Answers not yet sent are dropped at the close, so that ending the context does not wait
        // for them.
        zap->set(::zmq::sockopt::linger, 0);
        zap->bind(detail::zapEndpoint);
    }
    detail::IpcFile ipcFile; // goes after the socket
    ::zmq::socket_t socket(context, pubsub ? ::zmq::socket_type::sub : ::zmq::socket_type::pull);
    // Most socket options act only on binds and connects made after them, so all of this has to
    // come before attach.
    detail::applyCommonOptions(socket, config.settings);
    socket.set(::zmq::sockopt::rcvhwm, config.settings.highWaterMark);
    if (config.common.curve) {
        // The receiver is the CURVE server whether it binds or connects; the senders are the
        // clients and need its public key.
        socket.set(::zmq::sockopt::curve_server, true);
        socket.set(::zmq::sockopt::curve_secretkey,
                   ::zmq::const_buffer(config.common.keys.secretKey.data(), 32));
        socket.set(::zmq::sockopt::zap_domain, "qn");
    }
    if (pubsub) {
        // The socket filters by prefix only: with the topic "pose", messages of "pose2" get
        // through as well, and the decoder sorts them out.
        socket.set(::zmq::sockopt::subscribe, config.settings.topic);
    }
    // Made before attach, so that the first connection's events are not missed, and declared after
    // the socket, so that it is destroyed first. The watch leaves refused keys to the
    // authentication handler, which exists exactly when CURVE is on.
    detail::PeerWatch peers(context, socket, peerCount, reports.handshake,
                            {config.settings.bind, config.common.curve, config.common.curve,
                             detail::prefixed(self, "")});
    decoder = std::make_unique<detail::MessageDecoder>(typeName, anyType ? nullptr : config.factory,
                                                       pubsub, config.settings.topic);
    // Fresh for each run: numbering seen before a stop is not compared with what arrives after the
    // next start.
    sequences = std::make_unique<detail::SequenceWatch>(detail::SequenceWatch::Clock::now());
    const std::string endpoint = detail::attach(self, socket, config.settings);
    if (config.settings.bind) {
        ipcFile.bound(endpoint);
    }
    attached(endpoint);

    // The thread sleeps in poll(2) on each socket's descriptor (ZMQ_FD: readable when the socket
    // has news) and the wake-up. A socket is read until it has nothing before the thread sleeps on
    // it again, so nothing waits for news already taken; zmq_poll would ask every socket for its
    // state before and after each sleep, a few system calls more per message.
    pollfd fds[] = {{socket.get(::zmq::sockopt::fd), POLLIN, 0},
                    {peers.socket().get(::zmq::sockopt::fd), POLLIN, 0},
                    {wakeFd, POLLIN, 0},
                    {zap ? zap->get(::zmq::sockopt::fd) : -1, POLLIN, 0}};
    // The authentication socket comes last in the array so that the count can leave it out when
    // there is none.
    const nfds_t fdCount = zap ? 4 : 3;
    // All true at first: ZMQ_FD signals a change, not a state, so what came in before the first
    // poll might not be signalled again.
    bool dataNews = true, peerNews = true, zapNews = true;
    while (!io.stopping()) {
        if (zap && zapNews) {
            // Answers until nothing is left, for the same reason: a request left over could wait
            // without a signal.
            while ((zap->get(::zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
                detail::answerZap(*zap, config.allowed, reports.handshake);
            }
        }
        if (peerNews) {
            peers.drain();
        }
        int received = 0;
        if (dataNews) {
            // The limit keeps a flood of messages from holding up handshakes and peer events.
            // Dropped messages count towards it too, and a stop is noticed between two messages,
            // not only after the batch.
            while (received < batchLimit && !io.stopping() && receiveOne(socket, reports)) {
                ++received;
            }
        }
        reports.flush();
        // After a full batch more messages wait: a look at the others, then on at once.
        const bool full = received == batchLimit;
        // With 300 messages waiting, the first round reads 256 and polls without sleeping, and the
        // next reads the other 44.
        const int ready =
            ::poll(fds, fdCount, full ? 0 : static_cast<int>(reports.untilDue().count()));
        if (ready <= 0) {
            // A timeout, or a signal the program handles: every socket is read again.
            if (ready < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            dataNews = peerNews = zapNews = true;
            continue;
        }
        // After a full batch the socket is read again even if its descriptor is silent, since the
        // messages left over need not signal again. The wake-up has no flag: the loop's condition
        // sees the stop.
        dataNews = full || fds[0].revents != 0;
        peerNews = fds[1].revents != 0;
        zapNews = fdCount > 3 && fds[3].revents != 0;
    }
    ipcFile.removeAtEnd();
}

// Reads and delivers one message; false when none was waiting.
bool ReceiverBase::Impl::receiveOne(::zmq::socket_t& socket, Reports& reports) {
    // No first frame means the queue is empty, which ends the batch in run.
    if (!socket.recv(frames[0], ::zmq::recv_flags::dontwait)) {
        return false;
    }
    // The other frames of a message arrive with its first one. Extra frames land in the last
    // slot; only their count matters.
    std::size_t count = 1;
    // All frames must be taken, or the next call would read the rest as the start of a new
    // message. With five frames, the third to fifth land in turn in frames[2] and count ends at 5.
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
    // The count is the real one, not cut to the three views, so that surplus frames can be
    // noticed.
    const detail::MessageDecoder::Result result = decoder->decode(views.data(), count);
    // Neither counted nor reported, as a prefix match is no failure. The result is still true,
    // because a message was read and more may wait.
    if (result.otherTopic) {
        return true;
    }
    if (!result.headerRead) {
        // Without a header there is no sender number; the connection's address has to do.
        reports.decode.add(describeSender(frames[0], nullptr), result.error);
        return true;
    }
    // With publish/subscribe the topic is the first frame and the header the second.
    const ::zmq::message_t& headerFrame = frames[pubsub ? 1 : 0];
    if (pubsub) {
        const Header& header = result.decoded.header;
        // Noted before the look at whether a message was made: one that cannot be decoded has
        // still arrived, and leaving out its number would make it look missing.
        const detail::SequenceWatch::Step step = sequences->note(
            header.sender, header.sequence, header.timestamp, detail::SequenceWatch::Clock::now());
        if (step.gap != 0) {
            // The size of the gap is passed along with the text, so one report can stand for
            // several messages: a gap of 3 at sequence 9 reads "3 before sequence 9".
            reports.gap.add(describeSender(headerFrame, &result.decoded),
                            std::to_string(step.gap) + " before sequence " +
                                std::to_string(header.sequence),
                            step.gap);
        }
        if (!step.restart.empty()) {
            reports.restart.add(describeSender(headerFrame, &result.decoded), step.restart);
        }
    }
    if (!result.message) {
        reports.decode.add(describeSender(headerFrame, &result.decoded), result.error);
        return true;
    }
    try {
        const TraceFields& t = result.decoded.header.trace;
        // Lives to the end of the block, so the send below falls within it.
        const qn::TraceHooks::WireArrival arrival(*result.message,
                                                  {t.id, t.originNs, t.ageNs, t.hop, t.clock},
                                                  result.decoded.header.timestamp, traceName());
        // A standard exception thrown by the send is caught here and reported, so that it does not
        // end the I/O thread. The message counts as received only when the send has returned.
        output->send(result.message);
        // Relaxed is enough: the number stands alone, and no other data is read on the strength of
        // it.
        receivedCount.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
        reports.delivery.add(describeSender(headerFrame, &result.decoded),
                             detail::printable(e.what(), 200));
    }
    return true;
}

// Builds a text such as "local process 4242 (key K, sender 1f)" from what is known: the address
// and the key come from the frame's connection, the sender number from the header. Parts that are
// missing are left out, and without an address the peer is "unknown".
std::string ReceiverBase::Impl::describeSender(const ::zmq::message_t& frame,
                                               const Decoded* decoded) const {
    std::string where = "an unknown peer";
    const char* address = zmq_msg_gets(frame.handle(), "Peer-Address");
    if (address != nullptr && *address != '\0') {
        // Over ipc the peer is "localhost:UID:GID:PID", from the socket's credentials.
        unsigned long uid = 0, gid = 0, pid = 0;
        char tail = 0;
        // The extra %c catches anything after the third number: "localhost:1000:1000:4242" gives 3
        // and matches, while "localhost:1000:1000:4242x" gives 4 and is shown as it stands.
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

// The properties and counters refer to members of Impl, so it must exist before they are added and
// stay at one address, which the pointer ensures.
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
    detail::addCounter(*this, "restarts", impl.restartCount,
                       "pubsub: sequence numberings that started over (or were forged)");
    detail::addCounter(*this, "handshakeFailures", impl.handshakeFailureCount,
                       "connections refused or failed at the handshake");
    detail::addCounter(*this, "peers", impl.peerCount, "peers whose handshake succeeded");
    detail::addReadOnlyText(
        *this, "lastFailure", [this] { return lastFailure(); }, "the last failure reported");
    detail::addReadOnlyText(
        *this, "boundEndpoint", [this] { return boundEndpoint(); }, "the endpoint bound");
    detail::addReadOnlyText(
        *this, "ioFailure", [this] { return ioFailure(); },
        "why the I/O thread ended on its own (empty while it works)");
    setInitCallback([this] { return impl_->init(); });
    // Runs the same checks as init but drops the snapshot, so asking for problems does not touch
    // what a running thread uses.
    setSettingsCheck([this] { return detail::problemsOf([this] { impl_->checkedSettings(); }); });
    setStartCallback([this] { return impl_->start(); });
    setStopCallback([this] { impl_->stop(); });
}

// The thread must have ended before Impl goes, as it uses the wake-up descriptor, the frames and
// the decoder there.
ReceiverBase::~ReceiverBase() { impl_->stop(); }

// Nothing guards the pointer and receiveOne uses it unchecked, so it has to be set before the
// start.
void ReceiverBase::setOutput(OutputBase* output) { impl_->output = output; }

// Each counter is read on its own; two calls in a row may show different moments of the I/O
// thread's work.
unsigned long ReceiverBase::received() const { return impl_->receivedCount.load(); }
unsigned long ReceiverBase::gaps() const { return impl_->gapCount.load(); }
unsigned long ReceiverBase::decodeFailures() const { return impl_->decodeFailureCount.load(); }
unsigned long ReceiverBase::deliveryFailures() const { return impl_->deliveryFailureCount.load(); }
unsigned long ReceiverBase::peers() const { return impl_->peerCount.load(); }
unsigned long ReceiverBase::restarts() const { return impl_->restartCount.load(); }
unsigned long ReceiverBase::handshakeFailures() const {
    return impl_->handshakeFailureCount.load();
}
std::string ReceiverBase::lastFailure() const {
    // The text is copied under the lock, since the I/O thread may be replacing it.
    std::lock_guard<std::mutex> lock(impl_->textMutex);
    return impl_->lastFailure;
}
std::string ReceiverBase::boundEndpoint() const { return impl_->io.boundEndpoint(); }
std::string ReceiverBase::ioFailure() const { return impl_->io.failure(); }
sigslot::connection ReceiverBase::onIoFailure(const NameSlot& slot) {
    return impl_->io.onFailure(slot);
}

} // namespace qn::zmq
