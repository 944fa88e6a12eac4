// Nodes that carry messages between processes and machines over ZeroMQ: a sender and a receiver.
#pragma once

#include <qn/node.hpp>
#include <qn/queuepolicy.hpp>
#include <qn/typed.hpp>
#include <qn/zmq/export.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

/// @file
/// A `qn::zmq::Sender<M>` takes messages of type `M` on its input "in" and writes each, with a
/// header naming and numbering it (see framing.hpp), from its own I/O thread; a
/// `qn::zmq::Receiver<M>` on another process or machine reads them on its own thread, builds each
/// through the message registry, fills it with `deserialize` and sends it on its output "out".
///
/// Properties of both, read by init (set them before; a running node keeps what it started
/// with):
/// - endpoint: "tcp://HOST:PORT" or "ipc://PATH"; default "tcp://127.0.0.1:5555". A tcp endpoint
///   that is not a loopback address needs CURVE keys, or init refuses it.
/// - bind: whether this side binds (the sender's default) or connects (the receiver's).
/// - pattern: "pubsub" (every receiver gets every message) or "pushpull" (messages are spread
///   over the connected receivers, each delivered to one); default "pubsub".
/// - highWaterMark: messages ZeroMQ buffers per peer (send side) or in total (receive side);
///   0 means no limit. Default 1000.
/// - topic: publish/subscribe only; a receiver with a topic takes only that topic's messages,
///   one with none takes all.
/// - linger: milliseconds that stop waits for messages still on their way; default 500.
/// - reconnectInterval, reconnectIntervalMax: milliseconds before a lost connection is tried
///   again (default 100), doubling up to the maximum (default 2000; 0: no doubling).
/// - maxMessageSize: bytes of the largest payload; default 268435456 (256 MiB). A sender refuses
///   a larger one (counted and reported as a failed serialisation); a receiver drops a peer that
///   announces a larger frame before anything is reserved, during the handshake too.
/// - secretKeyFile: this side's CURVE key pair (a file from `qn::zmq::writeKeyPair`). Keys are
///   only ever read from files: none appears in the configuration, on the command line or in
///   any printed line.
///
/// Read-only counters (read-only properties: refused from outside, kept out of the configuration
/// file), readable from any thread:
/// - peers: peers whose handshake succeeded (a connection that never completes one is none);
///   each coming and going is a progress line of the library's log ("NODE: a peer connected on
///   ENDPOINT (N peers)", "a peer left", or on a connecting side "connected to", "lost the
///   connection to").
/// - handshakeFailures: handshakes that failed (a key the receiver does not allow, a server key
///   that is not the receiver's, CURVE on one side only), each reported as a warning line at most
///   once a second with the peer and the reason.
/// - ioFailure: empty while the I/O thread works, why it ended when it ended on its own.
///
/// Errors: a value outside a property's constraint (pattern, highWaterMark, linger, queueSize,
/// dropPolicy) is refused when set; init throws `std::invalid_argument` naming the node and the
/// bad value (an endpoint, a key file, an unregistered type); start throws `std::runtime_error`
/// when the socket cannot bind or connect. Reports go through `qn::logLine` as warnings.
///
/// In code, a setting given before loading is the default that the configuration file and the
/// command line override; the counters are read through `SenderBase` or `ReceiverBase`:
/// @code
/// node("link")->property("endpoint")->value().setFromString("tcp://127.0.0.1:5560");
/// unsigned long lost = app.rootNode()->node<qn::zmq::ReceiverBase>("link")->gaps();
/// @endcode

namespace qn::zmq {

namespace detail {

/// What a sender's I/O thread needs of its queued input, whatever its message type.
class SenderQueue {
public:
    virtual ~SenderQueue() = default;
    /// The oldest message, waiting up to `timeout`; null when none came or the queue is closed
    /// and empty.
    virtual std::shared_ptr<const MessageBase> pop(std::chrono::steady_clock::duration timeout) = 0;
    /// Ends the waits of `pop`: it returns what is queued, then null at once.
    virtual void close() = 0;
    /// Lets `pop` wait again.
    virtual void open() = 0;
    /// Empties the queue and returns how many messages it held.
    virtual std::size_t discard() = 0;
    /// The messages waiting.
    virtual std::size_t size() const = 0;
    /// The messages the queue's policy dropped.
    virtual unsigned long dropped() const = 0;
    /// How long a sending thread may wait for room: the block timeout under `QueuePolicy::Block`,
    /// zero under the policies that never wait.
    virtual std::chrono::steady_clock::duration mayWait() const = 0;
};

/// What a sender's input asks of the sender before it queues a message.
class DirectSender {
public:
    virtual ~DirectSender() = default;
    /// Writes `message` on the calling thread when no queued message is still waiting to go out
    /// and the socket takes it at once, or, under `QueuePolicy::Block`, once it has room (up to
    /// the block timeout). True when it is dealt with (sent, or its failure counted and
    /// reported); false when the input must queue it.
    virtual bool sendNow(const MessageBase& message) = 0;
};

/// The queued input of a sender: a message goes out at once when it can, and waits in the queue
/// (under its policy) when it cannot.
template <class M>
class SenderInput final : public QueuedInput<M> {
public:
    SenderInput(DirectSender& sender, std::size_t capacity, std::string description)
        : QueuedInput<M>(capacity, std::move(description)), sender_(sender) {}
    void receive(const std::shared_ptr<MessageBase>& message) override {
        if (!sender_.sendNow(qn::detail::checkedReference<M>(*this, message))) {
            QueuedInput<M>::receive(message);
        }
    }

private:
    DirectSender& sender_;
};

template <class M>
class SenderQueueOf final : public SenderQueue {
public:
    explicit SenderQueueOf(QueuedInput<M>& input) : input_(input) {}
    std::shared_ptr<const MessageBase> pop(std::chrono::steady_clock::duration timeout) override {
        return input_.pop(timeout);
    }
    void close() override { input_.close(); }
    void open() override { input_.open(); }
    std::size_t discard() override {
        const std::size_t size = input_.size();
        input_.clear();
        return size;
    }
    std::size_t size() const override { return input_.size(); }
    unsigned long dropped() const override { return input_.droppedCount(); }
    std::chrono::steady_clock::duration mayWait() const override {
        return input_.policy() == QueuePolicy::Block ? input_.blockTimeout()
                                                     : std::chrono::steady_clock::duration::zero();
    }

private:
    QueuedInput<M>& input_;
};

} // namespace detail

/// The part of every sender that does not depend on the message type.
///
/// Sender properties beside the common ones: queueSize (messages the input "in", a
/// `qn::QueuedInput`, holds for the I/O thread; default 100), dropPolicy (what a full queue does,
/// `qn::QueuePolicy` by name: "drop-oldest", the default, "drop-newest", "block" (the sending
/// node waits, up to the queue's block timeout) or "keep-latest"), serverKeyFile (the receiving
/// side's public key, with secretKeyFile for CURVE), waitForSubscriber (publish/subscribe: keep
/// messages queued until a first subscription has arrived; off by default). Counters: sent
/// (accepted by ZeroMQ), droppedLocally (by the queue's policy, or discarded by a deinit),
/// droppedAtHighWaterMark (push/pull: left when the node stopped while every peer was full;
/// publish/subscribe never blocks, its subscribers see such losses as gaps), serializeFailures (a
/// `serialize` that threw; reported as a warning line of the library's log, `qn::logLine`, at most
/// once a second), boundEndpoint (the endpoint actually bound, with a port "*" resolved).
///
/// A message is written on the sending thread when the socket takes it without waiting and no
/// message before it is still queued. Under "block" the sending thread also waits for room on the
/// socket itself (as a raw ZeroMQ sender does), up to the queue's block timeout, a stop ending the
/// wait. Otherwise, or after that wait, it is queued and the I/O thread writes it, so messages
/// keep their order. With push/pull the I/O thread waits while every peer is full, so
/// messages wait in the queue and its drop policy decides; publish/subscribe never waits. A stop
/// sends what was queued when it began and nothing after it: messages queued later wait for the
/// next start (a deinit discards them, counted in droppedLocally).
class QN_ZMQ_API SenderBase : public NodeBase {
public:
    ~SenderBase() override;

    /// The counters, as the properties show them.
    /// @{
    unsigned long sent() const;
    unsigned long droppedLocally() const;
    unsigned long droppedAtHighWaterMark() const;
    unsigned long serializeFailures() const;
    unsigned long handshakeFailures() const;
    unsigned long peers() const;
    std::string boundEndpoint() const;
    /// @}

    /// Empty while the node's I/O thread works; once it has ended on its own (not by a stop),
    /// "the I/O thread ended: REASON", until the next start. The node still reads Running then,
    /// but carries nothing: stop and start it again. Also the read-only property "ioFailure".
    std::string ioFailure() const;
    /// Connects `slot`, called on the I/O thread with `ioFailure()` when that thread ends on its
    /// own (the same text is also written as a failure line of the library's log).
    sigslot::connection onIoFailure(const NameSlot& slot);

protected:
    /// A sender of messages named `typeName`.
    explicit SenderBase(std::string typeName);
    /// The queued input the I/O thread empties; set once by the derived constructor. Messages
    /// queued while the node is not running wait for its start (a deinit discards them).
    void setQueue(std::unique_ptr<detail::SenderQueue> queue);
    /// What the derived constructor's input asks before it queues a message.
    detail::DirectSender& directSender();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The part of every receiver that does not depend on the message type.
///
/// Receiver properties beside the common ones: allowedKeys (with secretKeyFile for CURVE: a
/// directory of `.pub` files, or one file of "public = KEY" lines; a sender whose key is not
/// there is refused at the handshake). Counters: received (messages sent on the output),
/// gaps (publish/subscribe: messages of a sender that never arrived, from the jumps of its
/// sequence numbers, reported as warning lines at most once a second with the sender and the
/// count; push/pull spreads one sequence over several receivers, so it counts none),
/// decodeFailures (malformed messages: wrong type, truncated, garbage, a `deserialize` that threw;
/// dropped, and reported as a warning line of the library's log at most once a second with the
/// sender and the reason),
/// deliveryFailures (an exception from a connected input), lastFailure (the text of the last
/// report), restarts (publish/subscribe: a sender's numbering that went back, or jumped further
/// than the sender could have sent since its last message: a restarted or forged numbering,
/// reported like a decode failure and not counted as gaps), boundEndpoint. A payload is malformed
/// too when a size field claims more than the bytes left (refused before anything is allocated)
/// and when bytes are left over after the fields.
class QN_ZMQ_API ReceiverBase : public NodeBase {
public:
    ~ReceiverBase() override;

    /// The counters, as the properties show them.
    /// @{
    unsigned long received() const;
    unsigned long gaps() const;
    unsigned long decodeFailures() const;
    unsigned long deliveryFailures() const;
    unsigned long restarts() const;
    unsigned long handshakeFailures() const;
    unsigned long peers() const;
    std::string lastFailure() const;
    std::string boundEndpoint() const;
    /// @}

    /// As `SenderBase::ioFailure`.
    std::string ioFailure() const;
    /// As `SenderBase::onIoFailure`.
    sigslot::connection onIoFailure(const NameSlot& slot);

protected:
    /// Checks that a message built for this receiver has the C++ type it promises.
    using TypeCheck = bool (*)(const MessageBase&);

    /// A receiver of messages named `typeName` ("qn::MessageBase": any registered type), sending
    /// them on `output`, which the derived class has added.
    ReceiverBase(std::string typeName, TypeCheck check);
    /// The output the I/O thread sends on; set once by the derived constructor.
    void setOutput(OutputBase* output);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Sends the messages of type `M` (and types derived from it) it receives on its queued input
/// "in".
template <class M>
class Sender final : public SenderBase {
public:
    Sender() : SenderBase(messageTypeName<M>()) {
        auto input =
            std::make_unique<detail::SenderInput<M>>(directSender(), 100, "messages to send");
        addProperty("queueSize",
                    input->makeCapacityProperty("messages waiting to be sent, at most"));
        addProperty("dropPolicy",
                    input->makePolicyProperty("what a full queue does: drop-oldest, drop-newest, "
                                              "block (the sending node waits) or keep-latest"));
        setQueue(std::make_unique<detail::SenderQueueOf<M>>(*input));
        addInput("in", std::move(input));
    }
};

/// Receives messages of type `M` and sends them on its output "out". `Receiver<qn::MessageBase>`
/// takes every type the message registry knows; connections refuse an output of the abstract
/// type, so its output is reached through `subscribe`.
template <class M>
class Receiver final : public ReceiverBase {
public:
    Receiver() : ReceiverBase(messageTypeName<M>(), &isM) {
        auto output = std::make_unique<Output<M>>("messages received");
        setOutput(output.get());
        addOutput("out", std::move(output));
    }

private:
    static bool isM(const MessageBase& message) {
        if constexpr (std::is_same_v<M, MessageBase>) {
            return true;
        } else {
            return dynamic_cast<const M*>(&message) != nullptr;
        }
    }
};

/// The node-registry names of the bridge nodes for `M`: "qn::zmq::Sender<ns::Type>" and
/// "qn::zmq::Receiver<ns::Type>".
/// @{
template <class M>
std::string senderTypeName() {
    return std::string("qn::zmq::Sender<") + messageTypeName<M>() + ">";
}
template <class M>
std::string receiverTypeName() {
    return std::string("qn::zmq::Receiver<") + messageTypeName<M>() + ">";
}
/// @}

/// Registers `Sender<M>` and `Receiver<M>` in `registry` under their names above. The message
/// type itself goes in the message registry (`qn::MessageRegistry`), which receivers need.
template <class M>
void registerBridgeNodes(NodeRegistry& registry = *NodeRegistry::defaultRegistry()) {
    registry.registerNode<Sender<M>>(senderTypeName<M>());
    registry.registerNode<Receiver<M>>(receiverTypeName<M>());
}

} // namespace qn::zmq
