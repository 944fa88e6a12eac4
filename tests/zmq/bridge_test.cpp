#include <qn/zmq/bridge.hpp>

#include <qn/zmq/framing.hpp>
#include <qn/zmq/keys.hpp>

#include <qn/connection.hpp>
#include <qn/log.hpp>
#include <qn/serialization.hpp>

#include "expect_throw.hpp"
#include "log_capture.hpp"
#include "note.hpp"
#include "stress.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qn::test::LogCapture;
using qn::test::Note;
using Sender = qn::zmq::Sender<Note>;
using Receiver = qn::zmq::Receiver<Note>;
using namespace std::chrono_literals;

constexpr auto patience = 10s; // every wait of these tests ends by then

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = patience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void set(qn::NodeBase& node, const std::string& property, const std::string& text) {
    node.property(property)->value().setFromString(text);
}

std::string get(qn::NodeBase& node, const std::string& property) {
    return node.property(property)->value().getAsString();
}

// Keeps the notes a receiver delivers, from its thread.
class Collector {
public:
    Collector()
        : input_([this](const std::shared_ptr<const Note>& note) {
              std::lock_guard<std::mutex> lock(mutex_);
              notes_.push_back(*note);
          }) {}

    qn::InputBase* input() { return &input_; }
    std::vector<Note> notes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    std::size_t size() const { return notes().size(); }
    std::vector<long> numbers() const {
        std::vector<long> numbers;
        for (const Note& note : notes()) {
            numbers.push_back(note.number);
        }
        return numbers;
    }

private:
    qn::Input<Note> input_;
    mutable std::mutex mutex_;
    std::vector<Note> notes_;
};

// A root holding the bridge nodes under readable names, the output feeding the senders and the
// connections to collectors. Declared in this order so connections end before the nodes go.
class Scene {
public:
    Scene() { qn::test::registerNote(); }
    ~Scene() {
        connections_.clear();
        for (auto& [name, node] : root_.nodes()) {
            if (node->state() == qn::NodeBase::State::Running) {
                node->stop();
            }
        }
    }

    template <class Node>
    Node& add(const std::string& name) {
        auto node = std::make_unique<Node>();
        Node& ref = *node;
        root_.addNode(name, std::move(node));
        return ref;
    }
    // An output of the test feeding `sender`.
    qn::Output<Note>& feed(Sender& sender) {
        outputs_.push_back(std::make_unique<qn::Output<Note>>());
        connections_.emplace_back(qn::connect(outputs_.back().get(), sender.input("in")));
        return *outputs_.back();
    }
    void collect(Receiver& receiver, Collector& collector) {
        connections_.emplace_back(qn::connect(receiver.output("out"), collector.input()));
    }
    qn::NodeBase& root() { return root_; }

private:
    qn::NodeBase root_;
    std::vector<std::unique_ptr<qn::Output<Note>>> outputs_;
    std::vector<qn::ScopedConnection> connections_;
};

void send(qn::Output<Note>& output, long number, const std::string& text = "note") {
    output.send(std::make_shared<Note>(number, text));
}

struct Transport {
    const char* name;
    bool ipc;
};

// The endpoint the binding side uses: an ephemeral loopback port, or a socket file in `dir`.
std::string bindEndpoint(const Transport& transport, const qn::test::TempDir& dir) {
    return transport.ipc ? "ipc://" + dir / "bridge.sock" : "tcp://127.0.0.1:*";
}

TEST(Bridge, CarriesEveryMessageInOrderOverEachPatternAndTransport) {
    for (const Transport transport : {Transport{"tcp", false}, Transport{"ipc", true}}) {
        for (const std::string pattern : {"pushpull", "pubsub"}) {
            SCOPED_TRACE(std::string(transport.name) + " " + pattern);
            qn::test::TempDir dir;
            Scene scene;
            Sender& sender = scene.add<Sender>("sender");
            Receiver& receiver = scene.add<Receiver>("receiver");
            Collector collector;
            scene.collect(receiver, collector);
            qn::Output<Note>& out = scene.feed(sender);
            set(sender, "pattern", pattern);
            set(receiver, "pattern", pattern);
            set(sender, "endpoint", bindEndpoint(transport, dir));
            set(sender, "queueSize", "1000");
            ASSERT_TRUE(sender.start());
            set(receiver, "endpoint", sender.boundEndpoint());
            ASSERT_TRUE(receiver.start());
            EXPECT_EQ(get(receiver, "boundEndpoint"), sender.boundEndpoint());

            ASSERT_TRUE(eventually([&] { return sender.peers() == 1 && receiver.peers() == 1; }));
            if (pattern == "pubsub") {
                // A subscription reaches the publisher a moment after the connection: until
                // then its messages are lost, and counted as gaps once one arrives.
                unsigned long warmUps = 0;
                for (; collector.size() == 0; ++warmUps) {
                    send(out, -1, "warm-up");
                    ASSERT_LT(warmUps, 5000u);
                    std::this_thread::sleep_for(2ms);
                }
                // Those still on their way arrive before the count starts.
                ASSERT_TRUE(eventually([&] {
                    return sender.sent() == warmUps &&
                           receiver.received() + receiver.gaps() == warmUps;
                }));
            }
            const std::size_t before = collector.size();
            for (long i = 0; i < 200; ++i) {
                send(out, i, "note " + std::to_string(i));
            }
            ASSERT_TRUE(eventually([&] { return collector.size() == before + 200; }))
                << "sent " << sender.sent() << " received " << receiver.received() << " gaps "
                << receiver.gaps() << " failures " << receiver.decodeFailures() << " dropped "
                << sender.droppedLocally() << " " << sender.droppedAtHighWaterMark()
                << " collected " << collector.size() << " last " << receiver.lastFailure();
            const std::vector<Note> notes = collector.notes();
            for (long i = 0; i < 200; ++i) {
                EXPECT_EQ(notes[before + static_cast<std::size_t>(i)].number, i);
                EXPECT_EQ(notes[before + static_cast<std::size_t>(i)].text,
                          "note " + std::to_string(i));
            }
            // The receiver counts a message once its delivery has returned.
            ASSERT_TRUE(eventually(
                [&] { return get(receiver, "received") == std::to_string(collector.size()); }));
            EXPECT_EQ(sender.sent(), receiver.received() + receiver.gaps());
            EXPECT_EQ(get(sender, "sent"), std::to_string(sender.sent()));
            EXPECT_EQ(receiver.decodeFailures(), 0u);
            EXPECT_EQ(sender.droppedLocally() + sender.droppedAtHighWaterMark(), 0u);
        }
    }
}

TEST(Bridge, PushPullSpreadsEachMessageToExactlyOneReceiver) {
    qn::test::TempDir dir;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& first = scene.add<Receiver>("first");
    Receiver& second = scene.add<Receiver>("second");
    Collector one, two;
    scene.collect(first, one);
    scene.collect(second, two);
    qn::Output<Note>& out = scene.feed(sender);
    for (qn::NodeBase* node :
         {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&first),
          static_cast<qn::NodeBase*>(&second)}) {
        set(*node, "pattern", "pushpull");
        set(*node, "endpoint", "ipc://" + dir / "spread.sock");
    }
    set(sender, "queueSize", "1000");
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(eventually([&] { return sender.peers() == 2; }));
    for (long i = 0; i < 400; ++i) {
        send(out, i);
    }
    ASSERT_TRUE(eventually([&] { return one.size() + two.size() == 400; }));
    std::vector<long> all = one.numbers();
    const std::vector<long> other = two.numbers();
    EXPECT_FALSE(all.empty());
    EXPECT_FALSE(other.empty());
    all.insert(all.end(), other.begin(), other.end());
    std::sort(all.begin(), all.end());
    for (long i = 0; i < 400; ++i) {
        EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(first.gaps() + second.gaps(), 0u);
}

TEST(Bridge, ASubscriberTakesOnlyItsOwnTopic) {
    qn::test::TempDir dir;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Sender& cam = scene.add<Sender>("cam");
    Sender& camera = scene.add<Sender>("camera");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& camOut = scene.feed(cam);
    qn::Output<Note>& cameraOut = scene.feed(camera);
    const std::string endpoint = "ipc://" + dir / "topics.sock";
    set(receiver, "endpoint", endpoint);
    set(receiver, "bind", "true");
    set(receiver, "topic", "cam");
    for (Sender* sender : {&cam, &camera}) {
        set(*sender, "endpoint", endpoint);
        set(*sender, "bind", "false");
        set(*sender, "topic", sender->name());
    }
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(camera.start());
    // Both publishers send until the subscriber has heard from the one it wants; a subscription
    // matches by prefix, so "camera" passes ZeroMQ's filter and must be turned away here.
    for (long i = 0; collector.size() < 20; ++i) {
        send(camOut, i, "cam");
        send(cameraOut, i, "camera");
        ASSERT_LT(i, 5000);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(eventually([&] { return camera.sent() >= 20; }));
    for (const Note& note : collector.notes()) {
        EXPECT_EQ(note.text, "cam");
    }
    EXPECT_EQ(receiver.decodeFailures(), 0u);
}

struct Unregistered : qn::Message<Unregistered> {
    static constexpr const char* typeName = "test::Unregistered";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

TEST(Bridge, SettingsOutsideTheirConstraintsAreRefusedWhenSet) {
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& receiver = scene.add<Receiver>("receiver");
    const struct {
        qn::NodeBase* node;
        const char* property;
        const char* text;
        const char* error;
    } cases[] = {
        {&sender, "pattern", "fanout", "pattern: \"fanout\" is not one of: pubsub, pushpull"},
        {&receiver, "pattern", "", "pattern: \"\" is not one of: pubsub, pushpull"},
        {&sender, "queueSize", "0", "queued input capacity must be at least 1"},
        {&receiver, "highWaterMark", "-1", "highWaterMark: -1 is below the minimum 0"},
        {&sender, "linger", "-5", "linger: -5 is below the minimum 0"},
        {&sender, "sent", "7", "sent: 7 cannot be set: the property is read-only"},
        {&sender, "boundEndpoint", "x",
         "boundEndpoint: \"x\" cannot be set: the property is read-only"},
        {&receiver, "gaps", "0", "gaps: 0 cannot be set: the property is read-only"},
        {&sender, "reconnectInterval", "0", "reconnectInterval: 0 is below the minimum 1"},
        {&receiver, "reconnectIntervalMax", "-1",
         "reconnectIntervalMax: -1 is below the minimum 0"},
        {&sender, "endpoint", "tcp://127.0.0.1",
         "endpoint: \"tcp://127.0.0.1\" is not an endpoint tcp://HOST:PORT or ipc://PATH"},
        {&receiver, "endpoint", "foo://x",
         "endpoint: \"foo://x\" is not an endpoint tcp://HOST:PORT or ipc://PATH"},
        {&receiver, "endpoint", "ipc://",
         "endpoint: \"ipc://\" is not an endpoint "
         "tcp://HOST:PORT or ipc://PATH"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW_MSG(set(*c.node, c.property, c.text), std::invalid_argument, c.error);
    }
    EXPECT_EQ(get(sender, "pattern"), "pubsub");
    EXPECT_EQ(get(sender, "queueSize"), "100");
    set(sender, "dropPolicy", "middle"); // an enumeration ignores a name it does not know
    EXPECT_EQ(get(sender, "dropPolicy"), "drop-oldest");
    for (const char* counter : {"sent", "droppedLocally", "droppedAtHighWaterMark", "peers",
                                "boundEndpoint", "serializeFailures"}) {
        EXPECT_TRUE(sender.property(counter)->value().constraints()->readOnly) << counter;
    }
    for (const char* counter : {"received", "gaps", "decodeFailures", "deliveryFailures", "peers",
                                "lastFailure", "boundEndpoint"}) {
        EXPECT_TRUE(receiver.property(counter)->value().constraints()->readOnly) << counter;
    }
}

TEST(Bridge, InitRefusesBadSettingsNamingTheValue) {
    qn::test::TempDir dir;
    const std::string missing = dir / "missing.key";
    const struct {
        std::vector<std::pair<const char*, std::string>> settings;
        std::string error;
    } senderCases[] = {
        {{{"endpoint", "tcp://10.1.2.3:5555"}},
         "link: endpoint \"tcp://10.1.2.3:5555\" is not on this machine: give secretKeyFile and "
         "serverKeyFile to use it with CURVE"},
        {{{"endpoint", "tcp://*:5555"}},
         "link: endpoint \"tcp://*:5555\" is not on this machine: give secretKeyFile and "
         "serverKeyFile to use it with CURVE"},
        {{{"pattern", "pushpull"}, {"topic", "cam"}},
         "link: topic \"cam\" needs the pattern pubsub"},
        {{{"secretKeyFile", missing}}, "link: CURVE needs both secretKeyFile and serverKeyFile"},
        {{{"secretKeyFile", missing}, {"serverKeyFile", missing}},
         "link: key file \"" + missing + "\" cannot be read: No such file or directory"},
    };
    for (const auto& c : senderCases) {
        Scene scene;
        Sender& sender = scene.add<Sender>("link");
        for (const auto& [name, value] : c.settings) {
            set(sender, name, value);
        }
        EXPECT_THROW_MSG(sender.init(), std::invalid_argument, c.error);
    }

    Scene scene;
    Receiver& receiver = scene.add<Receiver>("link");
    set(receiver, "allowedKeys", dir.path());
    EXPECT_THROW_MSG(receiver.init(), std::invalid_argument,
                     "link: CURVE needs both secretKeyFile and allowedKeys");

    auto& stranger = scene.add<qn::zmq::Receiver<Unregistered>>("stranger");
    EXPECT_THROW_MSG(stranger.init(), std::invalid_argument,
                     "stranger: message type \"test::Unregistered\" is not registered: register it "
                     "with qn::MessageRegistry::defaultRegistry()->registerMessage<"
                     "test::Unregistered>()");
}

TEST(Bridge, StartFailsWhenTheEndpointIsTaken) {
    Scene scene;
    Sender& first = scene.add<Sender>("first");
    Sender& second = scene.add<Sender>("second");
    set(first, "endpoint", "tcp://127.0.0.1:*");
    ASSERT_TRUE(first.start());
    set(second, "endpoint", first.boundEndpoint());
    EXPECT_THROW_MSG(second.start(), std::runtime_error,
                     "second: cannot bind \"" + first.boundEndpoint() +
                         "\": Address already in use");
}

TEST(Bridge, RegisteredByNameInTheNodeRegistry) {
    qn::NodeRegistry registry;
    qn::zmq::registerBridgeNodes<Note>(registry);
    EXPECT_NE(
        dynamic_cast<Sender*>(registry.createNodeInstance("qn::zmq::Sender<test::Note>").get()),
        nullptr);
    EXPECT_NE(
        dynamic_cast<Receiver*>(registry.createNodeInstance("qn::zmq::Receiver<test::Note>").get()),
        nullptr);
}

std::string header(const std::string& typeName, std::uint64_t sequence,
                   std::uint64_t sender = 0xabc) {
    qn::zmq::Header fields;
    fields.sender = sender;
    fields.sequence = sequence;
    fields.typeName = typeName;
    return qn::zmq::encodeHeader(fields);
}

void sendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]),
                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

// Binds `receiver` at `endpoint` (with `pattern`, or its default when null) and starts it.
template <class AnyReceiver>
bool bindAndStart(AnyReceiver& receiver, const std::string& endpoint, const char* pattern) {
    if (pattern != nullptr) {
        set(receiver, "pattern", pattern);
    }
    set(receiver, "bind", "true");
    set(receiver, "endpoint", endpoint);
    return receiver.start();
}

// A bare ZeroMQ socket connected to a bound receiver, for messages no sender of ours would write.
struct RawPeer {
    template <class AnyReceiver>
    RawPeer(AnyReceiver& receiver, zmq::socket_type type) : socket(context, type) {
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(receiver.boundEndpoint());
    }
    zmq::context_t context;
    zmq::socket_t socket;
};

TEST(Bridge, MalformedMessagesAreCountedReportedOnceASecondAndSkipped) {
    qn::test::TempDir dir;
    LogCapture log;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    ASSERT_TRUE(bindAndStart(receiver, "ipc://" + dir / "bad.sock", "pushpull"));
    RawPeer rawPeer(receiver, zmq::socket_type::push);
    zmq::socket_t& raw = rawPeer.socket;
    sendFrames(raw, {"garbage"});
    sendFrames(raw, {header("test::Other", 0), "1 x"});
    sendFrames(raw, {header("test::Note", 1).substr(0, 20), "1 x"});
    sendFrames(raw, {header("test::Note", 2), "3 refuse"});
    sendFrames(raw, {header("test::Note", 3), "not a number"});
    sendFrames(raw, {header("test::Note", 4), "5 fine", "extra"});
    sendFrames(raw, {header("test::Note", 5), "6 fine"});

    ASSERT_TRUE(eventually([&] { return collector.size() == 1; }));
    EXPECT_EQ(collector.notes()[0].text, "fine");
    EXPECT_EQ(receiver.decodeFailures(), 6u);
    // Counted once the delivery has returned.
    ASSERT_TRUE(eventually([&] { return receiver.received() == 1; }));
    // The first failure at once; the five after it, within the same second, in one line.
    ASSERT_TRUE(eventually([&] { return log.texts(qn::LogKind::Warning).size() == 2; }, 5s));
    const std::vector<std::string> lines = log.texts(qn::LogKind::Warning);
    const std::string peer = "local process " + std::to_string(::getpid());
    EXPECT_EQ(lines[0], "receiver: malformed message from " + peer + ": 1 frame, expected 2");
    EXPECT_EQ(lines[1], "receiver: 5 more in the last second, the last malformed message from " +
                            peer + ": 3 frames, expected 2");
    EXPECT_EQ(receiver.lastFailure(), "malformed message from " + peer + ": 3 frames, expected 2");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.texts(qn::LogKind::Warning).size(), 2u);
}

TEST(Bridge, EachMalformedMessageGetsItsReason) {
    qn::test::TempDir dir;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    ASSERT_TRUE(bindAndStart(receiver, "ipc://" + dir / "bad.sock", "pushpull"));
    RawPeer rawPeer(receiver, zmq::socket_type::push);
    zmq::socket_t& raw = rawPeer.socket;

    const std::string peer = "local process " + std::to_string(::getpid());
    const struct {
        std::vector<std::string> frames;
        std::string reason;
    } cases[] = {
        {{header("test::Other", 0), "1 x"},
         peer + " (sender abc): type \"test::Other\", expected \"test::Note\""},
        {{header("test::Note", 1).substr(0, 20), "1 x"}, peer + ": truncated header (20 bytes)"},
        {{std::string(40, '\xff'), "1 x"}, peer + ": not a bridge header"},
        {{header("test::Note", 2), "3 refuse"},
         peer + " (sender abc): deserialize of test::Note threw: refused on purpose"},
        {{header("test::Note", 3), "x"},
         peer + " (sender abc): deserialize of test::Note threw: not a note"},
    };
    unsigned long count = 0;
    for (const auto& c : cases) {
        sendFrames(raw, c.frames);
        ++count;
        ASSERT_TRUE(eventually([&] { return receiver.decodeFailures() == count; }));
        EXPECT_EQ(receiver.lastFailure(), "malformed message from " + c.reason);
    }
    EXPECT_EQ(collector.size(), 0u);
}

TEST(Bridge, AnyTypeReceiverBuildsWhatTheRegistryKnows) {
    qn::test::TempDir dir;
    Scene scene;
    auto& receiver = scene.add<qn::zmq::Receiver<qn::MessageBase>>("any");
    std::vector<std::string> types;
    std::mutex mutex;
    // Connections refuse the abstract type, so the output is subscribed to directly.
    const unsigned long id =
        receiver.output("out")->subscribe([&](const std::shared_ptr<qn::MessageBase>& m) {
            std::lock_guard<std::mutex> lock(mutex);
            types.push_back(m->messageType());
        });
    ASSERT_TRUE(bindAndStart(receiver, "ipc://" + dir / "any.sock", "pushpull"));
    RawPeer rawPeer(receiver, zmq::socket_type::push);
    zmq::socket_t& raw = rawPeer.socket;
    sendFrames(raw, {header("test::Unknown", 0), ""});
    sendFrames(raw, {header("test::Note", 1), "1 a"});
    ASSERT_TRUE(eventually([&] { return receiver.received() == 1; }));
    EXPECT_EQ(receiver.decodeFailures(), 1u);
    EXPECT_EQ(receiver.lastFailure(),
              "malformed message from local process " + std::to_string(::getpid()) +
                  " (sender abc): type \"test::Unknown\" is not registered");
    receiver.stop();
    receiver.output("out")->unsubscribe(id);
    EXPECT_EQ(types, std::vector<std::string>{"test::Note"});
}

// A note whose serialize fails, sent through the same sender as the others.
struct BadNote : qn::Message<BadNote, Note> {
    static constexpr const char* typeName = "test::BadNote";
    void serialize(std::ostream&) const override { throw std::runtime_error("no bytes"); }
};

TEST(Bridge, ASerializeThatThrowsCostsThatMessageOnlyAndIsReported) {
    qn::test::TempDir dir;
    LogCapture log;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& out = scene.feed(sender);
    for (qn::NodeBase* node :
         {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
        set(*node, "pattern", "pushpull");
        set(*node, "endpoint", "ipc://" + dir / "serialize.sock");
    }
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(receiver.start());
    send(out, 1, "before");
    out.send(std::make_shared<BadNote>());
    send(out, 2, "after");
    ASSERT_TRUE(eventually([&] { return collector.size() == 2; }));
    EXPECT_EQ(collector.numbers(), (std::vector<long>{1, 2}));
    EXPECT_EQ(sender.serializeFailures(), 1u);
    EXPECT_EQ(sender.sent(), 2u);
    EXPECT_EQ(receiver.gaps() + receiver.decodeFailures(), 0u);
    EXPECT_EQ(log.texts(qn::LogKind::Failure).size(), 0u);
    EXPECT_EQ(log.texts(qn::LogKind::Warning),
              std::vector<std::string>{
                  "sender: message not sent: serialize of test::BadNote threw: no bytes"});
}

TEST(Bridge, GapsCountTheMessagesOfEachSenderThatNeverArrived) {
    qn::test::TempDir dir;
    LogCapture log;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    ASSERT_TRUE(bindAndStart(receiver, "ipc://" + dir / "gaps.sock", nullptr));
    RawPeer rawPeer(receiver, zmq::socket_type::pub);
    zmq::socket_t& raw = rawPeer.socket;
    // Sequence 0 again and again until the subscription is through: repeats are no gaps.
    for (int i = 0; collector.size() == 0; ++i) {
        sendFrames(raw, {"", header("test::Note", 0, 1), "0 warm-up"});
        ASSERT_LT(i, 5000);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(receiver.gaps(), 0u);
    const std::size_t before = collector.size();
    for (const std::uint64_t sequence : {1, 2, 5, 6, 10}) { // 3, 4 and 7 to 9 lost
        sendFrames(raw, {"", header("test::Note", sequence, 1), "1 a"});
    }
    sendFrames(raw, {"", header("test::Note", 3, 2), "1 b"}); // a new sender, 0 to 2 lost
    ASSERT_TRUE(eventually([&] { return collector.size() == before + 6; }));
    EXPECT_EQ(receiver.gaps(), 8u);
    EXPECT_EQ(receiver.restarts(), 0u);
    // Told like the malformed messages: the first at once, the others summed up within a second.
    const std::string peer = "local process " + std::to_string(::getpid());
    EXPECT_EQ(log.texts(qn::LogKind::Warning).at(0),
              "receiver: messages missing from " + peer + " (sender 1): 2 before sequence 5");

    // A number no sender could have reached since its last message, and one going back, are
    // numberings that start over (or forged ones), not losses.
    const std::string from =
        "sequence restart from local process " + std::to_string(::getpid()) + " (sender 1): ";
    sendFrames(raw, {"", header("test::Note", std::uint64_t(-1), 1), "1 c"});
    ASSERT_TRUE(eventually([&] { return receiver.restarts() == 1; }));
    EXPECT_EQ(receiver.lastFailure(),
              from + "sequence 18446744073709551615 after 10, more than it could have sent since");
    sendFrames(raw, {"", header("test::Note", 4, 1), "1 d"});
    ASSERT_TRUE(eventually([&] { return receiver.restarts() == 2; }));
    EXPECT_EQ(receiver.lastFailure(),
              from + "sequence 4 after 18446744073709551615, a jump backwards");
    sendFrames(raw, {"", header("test::Note", 6, 1), "1 e"}); // followed from the restart on
    ASSERT_TRUE(eventually([&] { return collector.size() == before + 9; }));
    EXPECT_EQ(receiver.gaps(), 9u);
    EXPECT_EQ(receiver.lastFailure(),
              "messages missing from " + peer + " (sender 1): 1 before sequence 6");
    EXPECT_EQ(get(receiver, "restarts"), "2");
}

TEST(Bridge, CurveLetsKnownSendersInAndKeepsStrangersOut) {
    qn::test::TempDir dir;
    boost::filesystem::create_directories(dir / "allowed");
    const qn::zmq::KeyFiles receiverKeys = qn::zmq::writeKeyPair(dir.path(), "receiver");
    const qn::zmq::KeyFiles knownKeys = qn::zmq::writeKeyPair(dir / "allowed", "known");
    const qn::zmq::KeyFiles strangerKeys = qn::zmq::writeKeyPair(dir.path(), "stranger");

    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Sender& known = scene.add<Sender>("known");
    Sender& stranger = scene.add<Sender>("stranger");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& knownOut = scene.feed(known);
    qn::Output<Note>& strangerOut = scene.feed(stranger);
    set(receiver, "pattern", "pushpull");
    set(receiver, "bind", "true");
    set(receiver, "endpoint", "tcp://127.0.0.1:*");
    set(receiver, "secretKeyFile", receiverKeys.secretFile);
    set(receiver, "allowedKeys", dir / "allowed");
    ASSERT_TRUE(receiver.start());
    for (auto [sender, keys] : {std::pair{&known, knownKeys}, std::pair{&stranger, strangerKeys}}) {
        set(*sender, "pattern", "pushpull");
        set(*sender, "bind", "false");
        set(*sender, "endpoint", receiver.boundEndpoint());
        set(*sender, "secretKeyFile", keys.secretFile);
        set(*sender, "serverKeyFile", receiverKeys.publicFile);
        ASSERT_TRUE(sender->start());
    }
    for (long i = 0; i < 20; ++i) {
        send(strangerOut, i, "stranger");
        send(knownOut, i, "known");
    }
    ASSERT_TRUE(eventually([&] { return collector.size() == 20; }));
    std::this_thread::sleep_for(300ms); // the stranger has had its chances to get through
    for (const Note& note : collector.notes()) {
        EXPECT_EQ(note.text, "known");
    }
    EXPECT_EQ(collector.size(), 20u);
    EXPECT_EQ(stranger.sent(), 0u);

    // With keys, an address off this machine passes init.
    Sender& remote = scene.add<Sender>("remote");
    set(remote, "endpoint", "tcp://192.0.2.7:5555");
    set(remote, "bind", "false");
    set(remote, "secretKeyFile", knownKeys.secretFile);
    set(remote, "serverKeyFile", receiverKeys.publicFile);
    EXPECT_TRUE(remote.init());
}

TEST(Bridge, StopWhileThePeerIsGoneReturnsWithinTheLingerAndCountsWhatStayed) {
    qn::test::TempDir dir;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    qn::Output<Note>& out = scene.feed(sender);
    set(sender, "pattern", "pushpull");
    set(sender, "bind", "false");
    set(sender, "linger", "200");
    set(sender, "endpoint", "ipc://" + dir / "nobody.sock");
    ASSERT_TRUE(sender.start());
    for (long i = 0; i < 5; ++i) {
        send(out, i);
    }
    const auto before = std::chrono::steady_clock::now();
    sender.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // The bound: the linger, the I/O thread's wake-up slice, and room for a loaded machine.
    EXPECT_LT(took, 200ms + 100ms + 2s);
    EXPECT_EQ(sender.sent(), 0u);
    EXPECT_EQ(sender.droppedAtHighWaterMark(), 5u);
}

TEST(Bridge, TheQueueDropPolicyDecidesWhichMessagesWait) {
    for (const auto& [policy, expected] : {std::pair{"drop-oldest", std::vector<long>{3, 4, 5}},
                                           std::pair{"drop-newest", std::vector<long>{1, 2, 3}},
                                           std::pair{"keep-latest", std::vector<long>{5}}}) {
        SCOPED_TRACE(policy);
        qn::test::TempDir dir;
        Scene scene;
        Receiver& receiver = scene.add<Receiver>("receiver");
        Sender& sender = scene.add<Sender>("sender");
        Collector collector;
        scene.collect(receiver, collector);
        qn::Output<Note>& out = scene.feed(sender);
        for (qn::NodeBase* node :
             {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
            set(*node, "pattern", "pushpull");
            set(*node, "endpoint", "ipc://" + dir / "queue.sock");
        }
        set(sender, "queueSize", "3");
        set(sender, "dropPolicy", policy);
        ASSERT_TRUE(sender.init());
        for (long i = 1; i <= 5; ++i) { // before the start: they wait in the queue
            send(out, i);
        }
        EXPECT_EQ(sender.droppedLocally(), 5 - expected.size());
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(sender.start());
        ASSERT_TRUE(eventually([&] { return collector.size() == expected.size(); }));
        EXPECT_EQ(collector.numbers(), expected);
    }
}

// Sends `signal` to every thread of this process named `name`; returns how many got it. (ZeroMQ's
// own threads, started from an I/O thread, carry its name for a moment too.)
int signalThreads(const std::string& name, int signal) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName == name &&
            ::syscall(SYS_tgkill, ::getpid(), std::stoi(task.path().filename().string()), signal) ==
                0) {
            ++count;
        }
    }
    return count;
}

// A handler for SIGUSR1 while alive, like a program's own or a profiler's: the kernel may run it
// on any thread, and a wait on that thread returns early.
class HandledSignal {
public:
    HandledSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~HandledSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(Bridge, ASignalTheProgramHandlesEndsNoIoThreadAndLosesNoMessage) {
    HandledSignal handled;
    qn::test::TempDir dir;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& out = scene.feed(sender);
    for (qn::NodeBase* node :
         {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
        set(*node, "pattern", "pushpull");
        set(*node, "endpoint", "ipc://" + dir / "signals.sock");
    }
    set(sender, "bind", "false");
    set(receiver, "bind", "true");
    ASSERT_TRUE(sender.start());
    send(out, 1); // no receiver yet: the sender's thread waits for room
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        EXPECT_GE(signalThreads("qn-zmq-send", SIGUSR1), 1);
    }
    ASSERT_TRUE(receiver.start());
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        EXPECT_GE(signalThreads("qn-zmq-recv", SIGUSR1), 1);
    }
    send(out, 2);
    ASSERT_TRUE(eventually([&] { return collector.size() == 2; }))
        << receiver.ioFailure() << " " << sender.serializeFailures();
    EXPECT_EQ(collector.numbers(), (std::vector<long>{1, 2}));
    EXPECT_EQ(sender.serializeFailures(), 0u);
    EXPECT_EQ(sender.ioFailure(), "");
    EXPECT_EQ(get(receiver, "ioFailure"), "");
}

// A note whose serialize takes a millisecond, as a heavy message's might.
struct SlowNote : qn::Message<SlowNote, Note> {
    static constexpr const char* typeName = "test::SlowNote";
    void serialize(std::ostream& out) const override {
        std::this_thread::sleep_for(1ms);
        Note::serialize(out);
    }
};

TEST(Bridge, StopReturnsWhileASiblingKeepsTheQueueFull) {
    qn::test::TempDir dir;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    qn::Output<Note>& out = scene.feed(sender);
    set(sender, "endpoint", "ipc://" + dir / "busy.sock");
    ASSERT_TRUE(sender.start());
    // A source that runs on after the bridge has begun to stop, faster than it can send.
    std::atomic<bool> feeding{true};
    std::thread source([&] {
        while (feeding) {
            out.send(std::make_shared<SlowNote>());
            std::this_thread::sleep_for(200us);
        }
    });
    ASSERT_TRUE(eventually([&] { return sender.sent() > 10; }));
    auto stopped = std::async(std::launch::async, [&] { sender.stop(); });
    // What was queued when the stop began (at most the queue's 100) takes about 100 ms.
    const bool returned = stopped.wait_for(5s) == std::future_status::ready;
    feeding = false;
    source.join();
    stopped.wait();
    EXPECT_TRUE(returned) << "sent " << sender.sent();
}

// Makes the socket file of a process that has gone: bound once, never removed.
void leaveStaleSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(Bridge, AnIpcPathALiveSenderHoldsIsTakenAndADeadOnesFileIsReplaced) {
    qn::test::TempDir dir;
    Scene scene;
    Sender& first = scene.add<Sender>("first");
    Sender& second = scene.add<Sender>("second");
    Sender& third = scene.add<Sender>("third");
    const std::string taken = "ipc://" + dir / "taken.sock";
    set(first, "endpoint", taken);
    set(second, "endpoint", taken);
    ASSERT_TRUE(first.start());
    EXPECT_THROW_MSG(second.start(), std::runtime_error,
                     "second: cannot bind \"" + taken + "\": Address already in use");

    leaveStaleSocketFile(dir / "stale.sock");
    set(third, "endpoint", "ipc://" + dir / "stale.sock");
    EXPECT_TRUE(third.start());
    // The first still holds its path: a receiver reaches it.
    Receiver& receiver = scene.add<Receiver>("receiver");
    set(receiver, "endpoint", taken);
    ASSERT_TRUE(receiver.start());
    EXPECT_TRUE(eventually([&] { return first.peers() == 1; }));
    // A clean end takes the socket file along (ZeroMQ leaves it behind).
    first.stop();
    third.stop();
    EXPECT_FALSE(std::filesystem::exists(dir / "taken.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir / "stale.sock"));
}

// A message of fixed fields: a number and a pool buffer.
struct Blob : qn::Message<Blob> {
    static constexpr const char* typeName = "test::Blob";
    template <class Fields>
    void fields(Fields& f) {
        f(id, bytes);
    }
    std::int32_t id = 0;
    qn::PoolBuffer bytes;
};

std::string blobPayload(std::int32_t id, const std::string& bytes) {
    std::ostringstream out;
    qn::FieldWriter(out, Blob::typeName)(id);
    const std::uint64_t size = bytes.size();
    for (int i = 0; i < 8; ++i) {
        out.put(static_cast<char>(size >> (8 * i) & 0xff));
    }
    out << bytes;
    return out.str();
}

TEST(Bridge, APayloadThatDoesNotFitItsFieldsIsMalformed) {
    if (!qn::MessageRegistry::defaultRegistry()->isRegistered(Blob::typeName)) {
        qn::MessageRegistry::defaultRegistry()->registerMessage<Blob>();
    }
    qn::test::TempDir dir;
    Scene scene;
    auto& receiver = scene.add<qn::zmq::Receiver<Blob>>("receiver");
    std::atomic<int> delivered{0};
    const unsigned long id = receiver.output("out")->subscribe(
        [&](const std::shared_ptr<qn::MessageBase>&) { ++delivered; });
    ASSERT_TRUE(bindAndStart(receiver, "ipc://" + dir / "blob.sock", "pushpull"));
    RawPeer rawPeer(receiver, zmq::socket_type::push);
    const std::string peer =
        "malformed message from local process " + std::to_string(::getpid()) + " (sender abc): ";
    std::string claimsMore = blobPayload(7, std::string(20, 'z'));
    claimsMore[4] = 0; // the size becomes 512 MiB, the bytes stay 20
    claimsMore[7] = 0x20;
    const struct {
        const char* what;
        std::string payload;
        std::string reason;
    } cases[] = {
        {"a size beyond the bytes left, refused before anything is allocated", claimsMore,
         "deserialize of test::Blob threw: cannot read test::Blob: a size of 536870912 is more "
         "than the data holds"},
        {"bytes after the fields", blobPayload(7, "abc") + std::string(37, '!'),
         "37 bytes left over after the fields of test::Blob"},
        {"one byte after them", blobPayload(7, "abc") + "!",
         "1 byte left over after the fields of test::Blob"},
    };
    unsigned long count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sendFrames(rawPeer.socket, {header("test::Blob", count), c.payload});
        ++count;
        ASSERT_TRUE(eventually([&] { return receiver.decodeFailures() == count; }));
        EXPECT_EQ(receiver.lastFailure(), peer + c.reason);
    }
    sendFrames(rawPeer.socket, {header("test::Blob", count), blobPayload(7, "abc")});
    EXPECT_TRUE(eventually([&] { return delivered == 1; }));
    receiver.stop();
    receiver.output("out")->unsubscribe(id);
}

TEST(Bridge, MaxMessageSizeBoundsWhatASenderWritesAndWhatAReceiverTakes) {
    qn::test::TempDir dir;
    LogCapture log;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& out = scene.feed(sender);
    EXPECT_EQ(get(receiver, "maxMessageSize"), "268435456");
    for (qn::NodeBase* node :
         {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
        set(*node, "pattern", "pushpull");
        set(*node, "endpoint", "ipc://" + dir / "size.sock");
    }
    set(sender, "bind", "false");
    set(receiver, "bind", "true");
    set(sender, "maxMessageSize", "100");
    set(receiver, "maxMessageSize", "2000");
    EXPECT_THROW_MSG(set(sender, "maxMessageSize", "0"), std::invalid_argument,
                     "maxMessageSize: 0 is below the minimum 1");
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(sender.start());
    send(out, 1, std::string(200, 'x'));
    send(out, 2, "small");
    ASSERT_TRUE(eventually([&] { return collector.size() == 1; }));
    EXPECT_EQ(collector.numbers(), std::vector<long>{2});
    EXPECT_EQ(sender.serializeFailures(), 1u);
    EXPECT_EQ(log.texts(qn::LogKind::Warning),
              std::vector<std::string>{"sender: message not sent: serialize of test::Note wrote "
                                       "more than maxMessageSize (100 bytes)"});

    // A peer announcing a larger frame is dropped before anything is taken; others go on.
    RawPeer large(receiver, zmq::socket_type::push);
    sendFrames(large.socket, {header("test::Note", 0), "3 " + std::string(3000, 'y')});
    RawPeer small(receiver, zmq::socket_type::push);
    sendFrames(small.socket, {header("test::Note", 1), "4 small"});
    ASSERT_TRUE(eventually([&] { return collector.size() == 2; })) << receiver.lastFailure();
    std::this_thread::sleep_for(50ms);
    for (const Note& note : collector.notes()) {
        EXPECT_NE(note.number, 3);
    }
}

std::string publicKeyText(const std::string& publicFile) {
    std::ifstream in(publicFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("public = ", 0) == 0) {
            return line.substr(9);
        }
    }
    return {};
}

std::vector<std::string> linesOf(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : log.texts(qn::LogKind::Warning)) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(Bridge, FailedHandshakesAreCountedAndReportedOnceASecondWithThePeerAndTheReason) {
    qn::test::TempDir dir;
    boost::filesystem::create_directories(dir / "allowed");
    const qn::zmq::KeyFiles receiverKeys = qn::zmq::writeKeyPair(dir.path(), "receiver");
    qn::zmq::writeKeyPair(dir / "allowed", "known");
    const qn::zmq::KeyFiles strangerKeys = qn::zmq::writeKeyPair(dir.path(), "stranger");
    const qn::zmq::KeyFiles otherKeys = qn::zmq::writeKeyPair(dir.path(), "other");
    LogCapture log;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    set(receiver, "pattern", "pushpull");
    set(receiver, "bind", "true");
    set(receiver, "endpoint", "tcp://127.0.0.1:*");
    set(receiver, "secretKeyFile", receiverKeys.secretFile);
    set(receiver, "allowedKeys", dir / "allowed");
    ASSERT_TRUE(receiver.start());
    const std::string endpoint = receiver.boundEndpoint();
    // One whose key the receiver does not know, one that takes another key for the receiver's.
    Sender& stranger = scene.add<Sender>("stranger");
    Sender& mistaken = scene.add<Sender>("mistaken");
    for (auto [sender, serverKey] : {std::pair{&stranger, receiverKeys.publicFile},
                                     std::pair{&mistaken, otherKeys.publicFile}}) {
        set(*sender, "pattern", "pushpull");
        set(*sender, "bind", "false");
        set(*sender, "endpoint", endpoint);
        set(*sender, "secretKeyFile", strangerKeys.secretFile);
        set(*sender, "serverKeyFile", serverKey);
    }
    ASSERT_TRUE(stranger.start());
    ASSERT_TRUE(eventually(
        [&] { return receiver.handshakeFailures() >= 1 && stranger.handshakeFailures() >= 1; }));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(mistaken.start());
    ASSERT_TRUE(eventually([&] { return mistaken.handshakeFailures() >= 3; }));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    EXPECT_EQ(receiver.peers() + stranger.peers() + mistaken.peers(), 0u);
    EXPECT_EQ(linesOf(log, "receiver: ").at(0),
              "receiver: handshake failed from 127.0.0.1: its key " +
                  publicKeyText(strangerKeys.publicFile) + " is not among allowedKeys");
    EXPECT_EQ(linesOf(log, "stranger: ").at(0),
              "stranger: handshake failed from " + endpoint +
                  ": the other side refused this side's key (not among its allowedKeys)");
    // The side that took a wrong key for the receiver's is the one that can name the setting.
    const std::vector<std::string> mistakes = linesOf(log, "mistaken: ");
    EXPECT_EQ(mistakes.at(0), "mistaken: handshake failed from " + endpoint +
                                  ": the connection closed during the handshake (is serverKeyFile "
                                  "the receiver's public key?)");
    // The first at once, then at most one line a second for the retries.
    EXPECT_LE(mistakes.size(), static_cast<std::size_t>(1 + seconds));
    EXPECT_EQ(get(mistaken, "handshakeFailures"), std::to_string(mistaken.handshakeFailures()));
}

TEST(Bridge, AConnectionThatNeverCompletesAHandshakeIsNoPeer) {
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Sender& sender = scene.add<Sender>("sender");
    ASSERT_TRUE(bindAndStart(receiver, "tcp://127.0.0.1:*", "pushpull"));
    // A port scan's connection: accepted by the kernel, silent ever after.
    const std::string endpoint = receiver.boundEndpoint();
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(50ms);
    set(sender, "pattern", "pushpull");
    set(sender, "bind", "false");
    set(sender, "endpoint", endpoint);
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(eventually([&] { return receiver.peers() >= 1 && sender.peers() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiver.peers(), 1u);
    ::close(silent);
}

TEST(Bridge, PeersComingAndGoingAreToldOnBothSides) {
    qn::test::TempDir dir;
    LogCapture log;
    Scene scene;
    Receiver& receiver = scene.add<Receiver>("receiver");
    Sender& sender = scene.add<Sender>("sender");
    const std::string endpoint = "ipc://" + dir / "edge.sock";
    ASSERT_TRUE(bindAndStart(receiver, endpoint, "pushpull"));
    set(sender, "pattern", "pushpull");
    set(sender, "bind", "false");
    set(sender, "endpoint", endpoint);
    ASSERT_TRUE(sender.start());
    const std::vector<std::string> came = {"receiver: a peer connected on " + endpoint +
                                               " (1 peer)",
                                           "sender: connected to " + endpoint + " (1 peer)"};
    const auto progress = [&] {
        std::vector<std::string> lines = log.texts(qn::LogKind::Progress);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    ASSERT_TRUE(eventually([&] { return progress() == came; }))
        << ::testing::PrintToString(progress());
    sender.stop();
    std::vector<std::string> all = came;
    all.push_back("receiver: a peer left " + endpoint + " (0 peers)");
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(eventually([&] { return progress() == all; }))
        << ::testing::PrintToString(progress());
}

TEST(Bridge, APublisherCanWaitForItsFirstSubscriber) {
    qn::test::TempDir dir;
    Scene scene;
    Sender& sender = scene.add<Sender>("sender");
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    qn::Output<Note>& out = scene.feed(sender);
    EXPECT_EQ(get(sender, "waitForSubscriber"), "false");
    set(sender, "waitForSubscriber", "true");
    set(sender, "endpoint", "ipc://" + dir / "first.sock");
    ASSERT_TRUE(sender.start());
    for (long i = 0; i < 5; ++i) { // nobody subscribes yet: they wait
        send(out, i);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sender.sent(), 0u);
    set(receiver, "endpoint", sender.boundEndpoint());
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(eventually([&] { return collector.size() == 5; }));
    EXPECT_EQ(collector.numbers(), (std::vector<long>{0, 1, 2, 3, 4}));
    EXPECT_EQ(receiver.gaps(), 0u);
}

} // namespace

// A message goes out on the sending thread while the socket has room; once it has none, messages
// wait in the queue, and later ones wait behind them until the queue is empty again: every
// message arrives once, in the order sent, whichever road it took.
TEST(Bridge, MessagesKeepTheirOrderBetweenTheSendingThreadAndTheQueue) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer libzmq's wake-ups at a full pipe come up to a slice late, and the
    // queue drains at a few messages a second, with or without the sending thread's road.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    // Over ipc, whose socket buffers are small: the road through the queue is the same for tcp.
    {
        const Transport transport{"ipc", true};
        qn::test::TempDir dir;
        Scene scene;
        Sender& sender = scene.add<Sender>("sender");
        Receiver& receiver = scene.add<Receiver>("receiver");
        // The receiving side holds its first message until the gate opens, so the pipes fill.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::mutex mutex;
        std::vector<long> numbers;
        qn::Input<Note> slow([&](const std::shared_ptr<const Note>& note) {
            opened.wait();
            std::lock_guard<std::mutex> lock(mutex);
            numbers.push_back(note->number);
        });
        qn::ScopedConnection delivered(qn::connect(receiver.output("out"), &slow));
        qn::Output<Note>& out = scene.feed(sender);
        for (qn::NodeBase* node :
             {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
            set(*node, "pattern", "pushpull");
            set(*node, "highWaterMark", "16");
        }
        set(sender, "endpoint", bindEndpoint(transport, dir));
        set(sender, "queueSize", "1000");
        set(sender, "dropPolicy", "block");
        ASSERT_TRUE(sender.start());
        set(receiver, "endpoint", sender.boundEndpoint());
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(eventually([&] { return sender.peers() == 1 && receiver.peers() == 1; }));

        // Far more bytes than the pipes and the kernel's socket buffers hold.
        const std::string text(4096, 't');
        constexpr long count = 400;
        for (long i = 0; i < count; ++i) {
            if (i == count / 2) { // the receiver drains while later messages keep coming
                EXPECT_LT(sender.sent(), static_cast<unsigned long>(i)); // some had to wait
                gate.set_value();
            }
            send(out, i, text);
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return numbers.size() == count;
        })) << "sent "
            << sender.sent() << " received " << receiver.received();
        for (long i = 0; i < 20; ++i) { // the queue is empty again
            send(out, count + i);
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return numbers.size() == count + 20;
        }));
        std::vector<long> expected(count + 20);
        std::iota(expected.begin(), expected.end(), 0L);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(numbers, expected);
        EXPECT_EQ(sender.sent(), static_cast<unsigned long>(count + 20));
        EXPECT_EQ(sender.droppedLocally() + sender.droppedAtHighWaterMark(), 0u);
    }
}

TEST(Bridge, UnderTheBlockPolicyTheSendingThreadWaitsOnTheSocketUntilRoomOrAStop) {
    qn::test::TempDir dir;
    Scene scene;
    // Senders under "block" with a timeout longer than any test, and no receiver yet.
    const auto blockingSender = [&](const std::string& name) -> Sender& {
        Sender& sender = scene.add<Sender>(name);
        set(sender, "pattern", "pushpull");
        set(sender, "endpoint", "ipc://" + dir / (name + ".sock"));
        set(sender, "dropPolicy", "block");
        dynamic_cast<qn::QueuedInput<Note>&>(*sender.input("in")).setBlockTimeout(1h);
        return sender;
    };
    const auto queued = [](Sender& sender) {
        return dynamic_cast<qn::QueuedInput<Note>&>(*sender.input("in")).size();
    };

    // The sending thread waits for room itself, with nothing in the queue, until a peer comes.
    Sender& sender = blockingSender("sender");
    qn::Output<Note>& out = scene.feed(sender);
    ASSERT_TRUE(sender.start());
    auto first = std::async(std::launch::async, [&] { send(out, 1); });
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(queued(sender), 0u);
    Receiver& receiver = scene.add<Receiver>("receiver");
    Collector collector;
    scene.collect(receiver, collector);
    set(receiver, "pattern", "pushpull");
    set(receiver, "endpoint", sender.boundEndpoint());
    ASSERT_TRUE(receiver.start());
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return collector.size() == 1; }));
    EXPECT_EQ(collector.numbers(), std::vector<long>{1});

    // A stop ends the wait at once, whatever the timeout: the message waits for the next start,
    // and a deinit counts it.
    Sender& lonely = blockingSender("lonely");
    qn::Output<Note>& toLonely = scene.feed(lonely);
    ASSERT_TRUE(lonely.start());
    auto second = std::async(std::launch::async, [&] { send(toLonely, 2); });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    lonely.stop();
    ASSERT_EQ(second.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(queued(lonely), 1u);
    lonely.deinit();
    EXPECT_EQ(lonely.sent(), 0u);
    EXPECT_EQ(lonely.droppedLocally(), 1u);

    // The policies that drop never wait: a message they cannot send at once is the I/O
    // thread's, which counts it at the high-water mark when the node stops.
    set(lonely, "dropPolicy", "drop-oldest");
    ASSERT_TRUE(lonely.start());
    auto third = std::async(std::launch::async, [&] { send(toLonely, 3); });
    ASSERT_EQ(third.wait_for(patience), std::future_status::ready);
    lonely.stop();
    EXPECT_EQ(lonely.sent(), 0u);
    EXPECT_EQ(lonely.droppedAtHighWaterMark(), 1u);
}
