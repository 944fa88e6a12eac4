/*
 * Checks typed ports and methods: the type names they report, which messages they accept, and how
 * a queued input stores, drops and hands out messages. Small message types stand in for real ones,
 * and most tests push them straight into an input or through an output joined to it by a plain
 * callback. A direct input runs its handler inside the send, while a queued input keeps the
 * message until some thread pops it. The later tests therefore deal with timeouts, closing and
 * several threads, and use generous time limits so that a slow machine does not fail them.
 */
#include <qn/typed.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <istream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vision {

// The width doubles as a serial number in the queue tests, where it shows which frames were kept
// and in what order.
struct Frame : qn::Message<Frame> {
    static constexpr const char* typeName = "vision::Frame";
    Frame() = default;
    explicit Frame(int w) : width(w) {}
    void serialize(std::ostream& out) const override { out << width; }
    void deserialize(std::istream& in) override { in >> width; }
    int width = 0;
};

// A message type derived from another one, named on its own.
struct ColorFrame : qn::Message<ColorFrame, Frame> {
    // The name must be repeated at this layer, since a derived message that only inherits its
    // base's typeName is rejected at compile time. The inherited constructors let ColorFrame(320)
    // set the width in Frame.
    static constexpr const char* typeName = "vision::ColorFrame";
    using Message::Message;
    int channels = 3;
};

struct Pose : qn::Message<Pose> {
    static constexpr const char* typeName = "vision::Pose";
    // Both bodies can stay empty because the tests here pass messages by pointer and never turn
    // them into text.
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    double angle = 0.0;
};

// Named without the helper: messageType() is written by hand.
struct Tick : qn::MessageBase {
    static constexpr const char* typeName = "clock::Tick";
    std::string messageType() const override { return typeName; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    // Together these two identify a tick in the test with many senders: who sent it, and its place
    // in that sender's sequence.
    int producer = 0;
    int sequence = 0;
};

// A message with a virtual base, which only a dynamic_cast can reach.
struct Shared : virtual qn::MessageBase {
    // C++ forbids a static_cast from a virtual base down to the derived class, so an input that
    // relied on one would not compile for this type.
    static constexpr const char* typeName = "vision::Shared";
    std::string messageType() const override { return typeName; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

} // namespace vision

namespace {

using vision::ColorFrame;
using vision::Frame;
using vision::Pose;
using vision::Tick;
using namespace std::chrono_literals;

// The names are usable at compile time, and the abstract base has one too, although it can't be
// instantiated.
static_assert(std::string_view(qn::messageTypeName<Frame>()) == "vision::Frame");
static_assert(std::string_view(qn::messageTypeName<qn::MessageBase>()) == "qn::MessageBase");

// Forwards like a connection does: the input's receive with the output's own pointer.
void forward(qn::OutputBase& output, qn::InputBase& input) {
    // The callback holds a reference, so the input must outlive the last send. An exception from
    // receive passes through it back to the output.
    output.subscribe([&input](const std::shared_ptr<qn::MessageBase>& m) { input.receive(m); });
}

TEST(TypedNaming, EveryPortAndMethodReportsTheNameTheMessageGives) {
    // The table covers messages named with the helper and by hand, and ports of the abstract base,
    // whose name is the base's own and not that of some message sent later.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Frame().messageType(), "vision::Frame"},
        {ColorFrame().messageType(), "vision::ColorFrame"},
        {Tick().messageType(), "clock::Tick"},
        {qn::Output<Frame>().messageType(), "vision::Frame"},
        {qn::Input<Frame>().messageType(), "vision::Frame"},
        {qn::QueuedInput<Frame>(1).messageType(), "vision::Frame"},
        {qn::Output<ColorFrame>().messageType(), "vision::ColorFrame"},
        {qn::Input<Tick>().messageType(), "clock::Tick"},
        {(qn::Method<Frame, Pose>().argumentType()), "vision::Frame"},
        {(qn::Method<Frame, Pose>().resultType()), "vision::Pose"},
        {qn::Output<qn::MessageBase>().messageType(), "qn::MessageBase"},
        {qn::Input<qn::MessageBase>().messageType(), "qn::MessageBase"},
        {qn::QueuedInput<qn::MessageBase>(1).messageType(), "qn::MessageBase"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
    // Asked through a base pointer, the object still gives its most derived name, which is what
    // the refusal texts show as the received type.
    const std::unique_ptr<qn::MessageBase> asBase = std::make_unique<ColorFrame>();
    EXPECT_EQ(asBase->messageType(), "vision::ColorFrame");
    EXPECT_NE(qn::Output<Frame>().messageType(), qn::Input<Pose>().messageType());
}

TEST(TypedPorts, KeepTheirDescriptionAndDisplayName) {
    // The description comes before the display name in each constructor. The handler, the capacity
    // or the function, where there is one, comes first of all.
    qn::Output<Frame> output("frames out", "Frames");
    qn::Input<Frame> input({}, "frames in", "Input");
    qn::QueuedInput<Frame> queued(4, "queued frames", "Queue");
    qn::Method<Frame, Pose> method({}, "estimates a pose", "Pose");
    EXPECT_EQ(output.description() + "|" + output.displayName(), "frames out|Frames");
    EXPECT_EQ(input.description() + "|" + input.displayName(), "frames in|Input");
    EXPECT_EQ(queued.description() + "|" + queued.displayName(), "queued frames|Queue");
    EXPECT_EQ(method.description() + "|" + method.displayName(), "estimates a pose|Pose");

    output.setDescription("a");
    output.setDisplayName("b");
    // The setters are called through the base class here to show that code which doesn't know the
    // message type can change the texts too.
    qn::InputBase& base = input;
    base.setDescription("c");
    base.setDisplayName("d");
    method.setDescription("e");
    method.setDisplayName("f");
    EXPECT_EQ(output.description() + output.displayName(), "ab");
    EXPECT_EQ(base.description() + base.displayName(), "cd");
    EXPECT_EQ(method.description() + method.displayName(), "ef");
    EXPECT_EQ(output.objectType(), qn::Object::Type::Output);
    // A queued input counts as an ordinary input; no separate object type tells the two apart.
    EXPECT_EQ(queued.objectType(), qn::Object::Type::Input);
    EXPECT_EQ(method.objectType(), qn::Object::Type::Method);
}

TEST(TypedInput, HandlerGetsTheSentObjectAtOnceOnTheSendingThread) {
    // The stored pointers keep the frames alive and add to the owner count. At the end the first
    // frame has three owners: the local pointer, seen[0] and seen[1].
    std::vector<std::shared_ptr<const Frame>> seen;
    std::thread::id handlerThread;
    qn::Input<Frame> input([&](const std::shared_ptr<const Frame>& f) {
        seen.push_back(f);
        handlerThread = std::this_thread::get_id();
    });
    qn::Output<Frame> output;
    forward(output, input);

    auto frame = std::make_shared<Frame>(640);
    output.send(frame);                                   // typed send
    // The temporary base pointer dies with this statement, so it does not add to the count checked
    // at the end.
    output.send(std::shared_ptr<qn::MessageBase>(frame)); // base send
    output.send(std::make_shared<ColorFrame>(320));       // a derived message is a Frame
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].get(), frame.get());
    EXPECT_EQ(seen[1].get(), frame.get());
    EXPECT_EQ(seen[2]->width, 320);
    // Delivery is a plain call inside send, without a thread or queue in between.
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    // The handler's pointer shares ownership with the sender's.
    EXPECT_EQ(frame.use_count(), 3);
}

TEST(TypedInput, ReferenceHandlerGetsTheSentObjectWithoutSharingIt) {
    // The pointer already has the base type that the forwarding callback takes. A
    // shared_ptr<Frame> would have to be converted on the way, and that temporary could show up as
    // a second owner.
    std::shared_ptr<qn::MessageBase> sent;
    std::vector<const Frame*> seen;
    std::vector<long> owners; // of the sent message, during each call
    qn::Input<Frame> input([&](const Frame& f) {
        seen.push_back(&f);
        owners.push_back(sent.use_count());
    });
    qn::Output<Frame> output;
    forward(output, input);

    sent = std::make_shared<Frame>(640);
    output.send(sent);
    // This assignment frees the first frame, so seen[0] dangles from here on and may not be
    // followed. The checks below look only at seen[1].
    sent = std::make_shared<ColorFrame>(320); // a derived message is a Frame
    output.send(sent);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], sent.get());
    EXPECT_EQ(seen[1]->width, 320);
    EXPECT_EQ(owners, (std::vector<long>{1, 1})); // nobody but the sender holds it

    // Either kind replaces the other.
    int shared = 0;
    // One send follows each change of handler. A total of two in the counter, with seen still at
    // two, proves that a new handler takes the place of the old one instead of joining it.
    input.setHandler([&](const std::shared_ptr<const Frame>&) { ++shared; });
    output.send(sent);
    input.setHandler([&](const Frame&) { ++shared; });
    output.send(sent);
    EXPECT_EQ(shared, 2);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(TypedInput, RefusesEmptyAndForeignMessagesWithoutCallingTheHandler) {
    // The parent is there for its name: an error text gives the element's path, such as
    // "display.frames".
    qn::Object display(qn::Object::Type::Node);
    display.setName("display");
    int calls = 0;
    qn::Input<Frame> input([&](const auto&) { ++calls; });
    input.setName("frames");
    input.setParent(&display);
    qn::Input<Frame> byReference([&](const Frame&) { ++calls; });
    byReference.setName("byReference");
    byReference.setParent(&display);
    qn::QueuedInput<Frame> queued(2);
    queued.setName("queue");
    queued.setParent(&display);
    // This function does not touch the counter, so for the method it is the exception itself that
    // shows the refusal.
    qn::Method<Frame, Pose> method([&](const auto&) { return std::make_shared<Pose>(); });
    method.setName("estimate");
    method.setParent(&display);

    // An empty message has no type to report, so its text ends after the required type, and it
    // begins with a different prefix.
    struct Case {
        std::shared_ptr<qn::MessageBase> message;
        std::string text; // after the element's path
    };
    const std::vector<Case> cases = {
        {std::make_shared<Pose>(), " requires vision::Frame, received vision::Pose"},
        {std::make_shared<Tick>(), " requires vision::Frame, received clock::Tick"},
        {nullptr, " requires vision::Frame"},
    };
    for (const Case& c : cases) {
        const std::string prefix = c.message ? "message type mismatch: " : "empty message: ";
        // The list is rebuilt for each case because its lambdas refer to the current c. Three
        // messages against four receivers make twelve refusals.
        const std::vector<std::pair<std::string, std::function<void()>>> receivers = {
            {"display.frames", [&] { input.receive(c.message); }},
            {"display.byReference", [&] { byReference.receive(c.message); }},
            {"display.queue", [&] { queued.receive(c.message); }},
            {"display.estimate", [&] { method.call(c.message); }},
        };
        for (const auto& [path, receive] : receivers) {
            EXPECT_THROW_MSG(receive(), std::invalid_argument, prefix + path + c.text);
        }
    }
    EXPECT_EQ(calls, 0);
    // A refused message must not take up a place in the queue either.
    EXPECT_EQ(queued.size(), 0u);
    // The typed overload needs its own check: a pointer of the right type can still be empty.
    EXPECT_THROW(method.call(std::shared_ptr<Frame>()), std::invalid_argument);
}

TEST(TypedInput, RefusalReachesTheSenderAndStopsTheDelivery) {
    qn::Input<Frame> frames([](const auto&) {});
    int later = 0;
    qn::Input<Pose> poses([&](const auto&) { ++later; });
    qn::Output<Pose> output;
    forward(output, frames); // wired by hand around the connection's type check
    forward(output, poses);
    // The callbacks run in the order they were added. The first one throws, which ends the send,
    // so poses gets nothing although a Pose is just what it takes.
    EXPECT_THROW(output.send(std::make_shared<Pose>()), std::invalid_argument);
    EXPECT_EQ(later, 0);
}

TEST(TypedInput, TakesAMessageWithAVirtualBase) {
    int calls = 0;
    // Comparing with nullptr compiles for a pointer but not for a message reference, so a generic
    // handler is evidently given the shared pointer.
    qn::Input<vision::Shared> input([&](const auto& m) { calls += m != nullptr; });
    input.receive(std::make_shared<vision::Shared>());
    EXPECT_EQ(calls, 1);
    // A message of another type is still refused, here by a runtime cast that finds no Shared in
    // it.
    EXPECT_THROW(input.receive(std::make_shared<Pose>()), std::invalid_argument);
}

TEST(TypedInput, WithoutHandlerThrowsBadFunctionCall) {
    qn::Input<Frame> input;
    // The message itself is valid, so the exception comes from calling an empty std::function and
    // differs from the invalid_argument of a refusal.
    EXPECT_THROW(input.receive(std::make_shared<Frame>()), std::bad_function_call);
    int calls = 0;
    input.setHandler([&](const auto&) { ++calls; });
    input.receive(std::make_shared<Frame>());
    EXPECT_EQ(calls, 1);
}

TEST(TypedInput, AbstractBaseInputTakesAnyMessage) {
    std::vector<std::string> types;
    qn::Input<qn::MessageBase> any([&](const std::shared_ptr<const qn::MessageBase>& m) {
        types.push_back(m->messageType());
    });
    any.receive(std::make_shared<Frame>());
    any.receive(std::make_shared<Pose>());
    EXPECT_EQ(types, (std::vector<std::string>{"vision::Frame", "vision::Pose"}));
    // With the base as its type the input has no foreign messages left to refuse, but an empty
    // pointer is still one it won't pass on.
    EXPECT_THROW(any.receive(nullptr), std::invalid_argument);
}

TEST(TypedMethod, RunsItsFunctionWithTheCheckedArgument) {
    qn::Method<Frame, Pose> method([](const std::shared_ptr<const Frame>& f) {
        auto pose = std::make_shared<Pose>();
        pose->angle = f->width / 2.0;
        return pose;
    });
    // Given a base pointer, call checks the type at run time and returns a base pointer. A width
    // of 90 gives an angle of 45.
    const std::shared_ptr<qn::MessageBase> result = method.call(
        std::shared_ptr<qn::MessageBase>(std::make_shared<Frame>(90))); // through the base
    ASSERT_NE(dynamic_cast<const Pose*>(result.get()), nullptr);
    EXPECT_EQ(static_cast<const Pose&>(*result).angle, 45.0);
    // Given a typed pointer, call returns a typed result, so no cast is needed. The derived frame
    // passes as a Frame, and 10 / 2.0 gives 5.
    const std::shared_ptr<Pose> typed = method.call(std::make_shared<ColorFrame>(10));
    EXPECT_EQ(typed->angle, 5.0);

    method.setFunction([](const auto&) { return std::shared_ptr<Pose>(); });
    EXPECT_EQ(method.call(std::make_shared<Frame>()), nullptr); // an empty result passes through
    // An empty function is accepted here and only fails at the next call.
    method.setFunction({});
    EXPECT_THROW(method.call(std::make_shared<Frame>()), std::bad_function_call);
}

TEST(QueuedInput, SpinsBeforeWaitingOnlyWhenAskedAndWithinBounds) {
    using Duration = std::chrono::steady_clock::duration;
    qn::QueuedInput<Frame> input(4);
    EXPECT_EQ(input.spinBeforeWait(), Duration::zero());
    // A negative duration becomes zero, which means no spinning, while the largest one is kept as
    // it is.
    const std::vector<std::pair<Duration, Duration>> cases = {
        {std::chrono::duration_cast<Duration>(50us), 50us},
        {std::chrono::duration_cast<Duration>(-1ms), Duration::zero()},
        {Duration::max(), Duration::max()},
    };
    for (const auto& [asked, kept] : cases) {
        input.setSpinBeforeWait(asked);
        EXPECT_EQ(input.spinBeforeWait(), kept);
    }
    input.setSpinBeforeWait(std::chrono::hours::max()); // beyond the clock: endless, no overflow
    EXPECT_EQ(input.spinBeforeWait(), Duration::max());
    // Even with an hour of spinning allowed, a pop with no timeout returns the message that is
    // already waiting.
    input.setSpinBeforeWait(1h);
    input.receive(std::make_shared<Frame>(8));
    const auto frame = input.pop(0ms);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 8);
    EXPECT_EQ(input.pop(1ms), nullptr); // the timeout bounds the spin
}

TEST(QueuedInput, CapacityMustBeAtLeastOne) {
    EXPECT_THROW_MSG(qn::QueuedInput<Frame>(0), std::invalid_argument,
                     "queued input capacity must be at least 1");
}

TEST(QueuedInput, PopsOldestFirstAndDropsTheOldestWhenFull) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<int> popped;
        unsigned long dropped;
    };
    // In the last row frames 4 and 5 arrive at a full queue of three and push out 1 and 2, which
    // leaves 3, 4, 5 and two drops.
    const std::vector<Case> cases = {
        {1, 1, {1}, 0},
        {1, 3, {3}, 2},
        {3, 3, {1, 2, 3}, 0},
        {3, 5, {3, 4, 5}, 2},
    };
    for (const Case& c : cases) {
        qn::QueuedInput<Frame> queue(c.capacity);
        for (int i = 1; i <= c.sent; ++i) {
            queue.receive(std::make_shared<Frame>(i));
        }
        // The size has to be read before the loop below, which empties the queue.
        EXPECT_EQ(queue.size(), c.popped.size());
        EXPECT_EQ(queue.droppedCount(), c.dropped);
        std::vector<int> popped;
        // With a zero timeout, pop returns an empty pointer as soon as nothing is left, and that
        // ends the loop.
        while (auto frame = queue.pop(0ms)) {
            popped.push_back(frame->width);
        }
        EXPECT_EQ(popped, c.popped) << "capacity " << c.capacity << ", sent " << c.sent;
        EXPECT_EQ(queue.capacity(), c.capacity);
    }
}

TEST(QueuedInput, CapacityAndPolicyAreSettingsAndEveryDropIsReported) {
    qn::QueuedInput<Frame> queue(2);
    std::vector<unsigned long> reported;
    // The handler receives the running total of drops, not the number lost in this one step.
    queue.setDropHandler([&](unsigned long total) { reported.push_back(total); });
    auto capacity = queue.makeCapacityProperty("frames kept");
    auto policy = queue.makePolicyProperty("what a full queue drops");
    EXPECT_EQ(capacity->value().getAsString(), "2");
    EXPECT_EQ(policy->value().getAsString(), "drop-oldest");

    // The properties act on the queue itself, so a new value applies to the next message received.
    capacity->value().setFromString("3");
    policy->value().setFromString("keep-latest");
    EXPECT_EQ(queue.capacity(), 3u);
    EXPECT_EQ(queue.policy(), qn::QueuePolicy::KeepLatest);
    for (int i = 1; i <= 3; ++i) {
        queue.receive(std::make_shared<Frame>(i));
    }
    // Under keep-latest the queue never fills up: frame 2 replaces 1 and frame 3 replaces 2, two
    // drops in spite of the capacity of three.
    EXPECT_EQ(reported, (std::vector<unsigned long>{1, 2}));
    // Changing the policy leaves frame 3 in place. Frames 4 and 5 then fill the queue, and 6 is
    // the one turned away.
    policy->value().setFromString("drop-newest");
    queue.receive(std::make_shared<Frame>(4));
    queue.receive(std::make_shared<Frame>(5));
    queue.receive(std::make_shared<Frame>(6)); // full: dropped
    EXPECT_EQ(reported, (std::vector<unsigned long>{1, 2, 3}));
    std::vector<int> popped;
    while (auto frame = queue.pop(0ms)) {
        popped.push_back(frame->width);
    }
    EXPECT_EQ(popped, (std::vector<int>{3, 4, 5}));
    const qn::QueueCounters counters = queue.counters();
    // A message dropped on arrival still counts as received, so 6 received equals 3 taken plus 3
    // dropped once the queue is empty.
    EXPECT_EQ(counters.received, 6u);
    EXPECT_EQ(counters.taken, 3u);
    EXPECT_EQ(counters.dropped, 3u);

    EXPECT_THROW_MSG(capacity->value().setFromString("0"), std::invalid_argument,
                     "queued input capacity must be at least 1");
    EXPECT_THROW_MSG(queue.setPolicy(static_cast<qn::QueuePolicy>(9)), std::invalid_argument,
                     "queue policy 9 is not one of qn::QueuePolicy");
    // A rejected setting throws before it changes anything, so the earlier capacity and policy
    // remain.
    EXPECT_EQ(queue.capacity(), 3u);
    EXPECT_EQ(queue.policy(), qn::QueuePolicy::DropNewest);
}

TEST(QueuedInput, DropReleasesTheOldestMessage) {
    qn::QueuedInput<Frame> queue(1);
    auto first = std::make_shared<Frame>(1);
    queue.receive(first);
    // The two owners are the local pointer and the queue. The count falls back to one as soon as
    // the next frame pushes this one out.
    EXPECT_EQ(first.use_count(), 2);
    queue.receive(std::make_shared<Frame>(2));
    EXPECT_EQ(first.use_count(), 1);
    queue.receive(std::make_shared<Frame>(3));
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.droppedCount(), 2u); // clear() is not a drop
}

TEST(QueuedInput, PopTimesOutWithAnEmptyPointer) {
    qn::QueuedInput<Frame> queue(2);
    EXPECT_EQ(queue.pop(0ms), nullptr);
    // A negative timeout behaves like zero and does not wait.
    EXPECT_EQ(queue.pop(-5ms), nullptr);
    EXPECT_EQ(queue.pop(20ms), nullptr);
}

TEST(QueuedInput, UnboundedTimeoutsWaitForAMessage) {
    qn::QueuedInput<Frame> queue(2);
    // Adding the largest duration to the current time would overflow and could give a deadline in
    // the past. Such timeouts have to mean waiting without end, in hours as well as in
    // nanoseconds.
    auto waiter =
        std::async(std::launch::async, [&] { return queue.pop(std::chrono::nanoseconds::max()); });
    auto hours =
        std::async(std::launch::async, [&] { return queue.pop(std::chrono::hours::max()); });
    queue.receive(std::make_shared<Frame>(1));
    queue.receive(std::make_shared<Frame>(2));
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(hours.wait_for(10s), std::future_status::ready);
    // Which waiter gets which frame is up to the scheduler, so the test only asks that both get
    // one.
    EXPECT_NE(waiter.get(), nullptr);
    EXPECT_NE(hours.get(), nullptr);
}

TEST(QueuedInput, CloseWakesAWaitingPopAndDrainsWithoutWaiting) {
    qn::QueuedInput<Frame> queue(4);
    // The timeout is far longer than the ten seconds allowed below, so a pop that close() failed
    // to wake would be noticed.
    auto waiter = std::async(std::launch::async, [&] { return queue.pop(30s); });
    std::this_thread::sleep_for(20ms); // usually lets the waiter block first; either order passes
    queue.close();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_TRUE(queue.isClosed());

    queue.receive(std::make_shared<Frame>(7)); // a closed queue still takes messages
    auto drained = queue.pop(30s);
    ASSERT_NE(drained, nullptr);
    EXPECT_EQ(drained->width, 7);
    EXPECT_EQ(queue.pop(30s), nullptr); // closed and empty: at once

    queue.open();
    EXPECT_FALSE(queue.isClosed());
    // Once reopened, an empty queue makes pop wait again. If it were still closed, this pop could
    // return empty before the frame arrives.
    auto next = std::async(std::launch::async, [&] { return queue.pop(30s); });
    queue.receive(std::make_shared<Frame>(8));
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    auto woken = next.get();
    ASSERT_NE(woken, nullptr);
    EXPECT_EQ(woken->width, 8);
}

TEST(QueuedInput, ManySendersOneWorkerLoseNothingUncounted) {
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    // Eight places for 8000 ticks make drops likely, but the test doesn't depend on how many there
    // are.
    qn::QueuedInput<Tick> queue(8);
    std::vector<std::unique_ptr<qn::Output<Tick>>> outputs;
    for (int p = 0; p < producers; ++p) {
        outputs.push_back(std::make_unique<qn::Output<Tick>>());
        forward(*outputs.back(), queue);
    }

    auto worker = std::async(std::launch::async, [&] {
        std::map<int, int> last; // per producer: the sequence number seen last
        int received = 0;
        bool ordered = true;
        for (;;) {
            auto tick = queue.pop(5s);
            if (!tick) {
                // An empty result can also mean that five seconds passed without a tick. The
                // worker stops only when the queue is closed and has nothing left.
                if (queue.isClosed() && queue.size() == 0) {
                    break;
                }
                continue;
            }
            // The first tick seen from a producer has nothing to be compared with, and its number
            // may be above 0 if earlier ones were dropped.
            auto [it, fresh] = last.emplace(tick->producer, tick->sequence);
            if (!fresh) {
                // Numbers must rise but may skip: 3 followed by 7 is fine when 4 to 6 were
                // dropped, while 7 followed by 3 is not.
                ordered = ordered && tick->sequence > it->second;
                it->second = tick->sequence;
            }
            ++received;
        }
        return std::make_pair(received, ordered);
    });

    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p) {
        // The producer's number is captured by value because the loop changes p while the threads
        // are already running.
        senders.emplace_back([&, p] {
            for (int s = 0; s < perProducer; ++s) {
                auto tick = std::make_shared<Tick>();
                tick->producer = p;
                tick->sequence = s;
                outputs[static_cast<std::size_t>(p)]->send(tick);
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // Closing must wait until the senders have been joined. Otherwise the worker could find the
    // queue closed and empty and leave while ticks are still being sent.
    queue.close();
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    const auto [received, ordered] = worker.get();
    EXPECT_TRUE(ordered);
    // The worker drains the queue before it ends, so each of the 4 * 2000 ticks was either
    // received or counted as dropped.
    EXPECT_EQ(static_cast<unsigned long>(received) + queue.droppedCount(),
              static_cast<unsigned long>(producers * perProducer));
}

} // namespace
