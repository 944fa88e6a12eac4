#include <qn/connection.hpp>
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/node.hpp>
#include <qn/output.hpp>

#include "expect_throw.hpp"
#include "fakes.hpp"
#include "teardown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qn::test::FakeInput;
using qn::test::FakeMessage;
using qn::test::FakeOutput;

const char* const kFrame = "vision::Frame";

// root -> camera (output "image") and display (input "frame"), as a client would build them.
struct Graph : ::testing::Test {
    Graph() {
        auto cameraNode = std::make_unique<qn::NodeBase>();
        auto out = std::make_unique<FakeOutput>(kFrame);
        output = out.get();
        cameraNode->addOutput("image", std::move(out));
        camera = cameraNode.get();
        root.addNode("camera", std::move(cameraNode));

        auto displayNode = std::make_unique<qn::NodeBase>();
        auto in = std::make_unique<FakeInput>(kFrame);
        input = in.get();
        displayNode->addInput("frame", std::move(in));
        display = displayNode.get();
        root.addNode("display", std::move(displayNode));
    }

    qn::NodeBase root;
    qn::NodeBase* camera = nullptr;
    qn::NodeBase* display = nullptr;
    FakeOutput* output = nullptr;
    FakeInput* input = nullptr;
};

TEST_F(Graph, MatchingTypesDeliverEveryMessageOnce) {
    qn::Connection c = qn::connect(output, input);
    EXPECT_EQ(c.output(), output);
    EXPECT_EQ(c.input(), input);
    EXPECT_EQ(output->subscriberCount(), 1u);

    auto frame = std::make_shared<FakeMessage>(kFrame);
    output->send(frame);
    output->send(frame);
    EXPECT_EQ(input->received_, 2);
    EXPECT_EQ(input->last_, frame.get());

    c.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
    EXPECT_EQ(c.output(), output); // the handle still names its former ports
    EXPECT_EQ(c.input(), input);
    output->send(frame);
    EXPECT_EQ(input->received_, 2);
}

TEST_F(Graph, MismatchIsRefusedWithBothPortsNamed) {
    input->type_ = "vision::Pose";
    EXPECT_THROW_MSG(qn::connect(output, input), std::invalid_argument,
                     "connection failed: type mismatch: camera.image produces vision::Frame, "
                     "display.frame requires vision::Pose");
    // Two ports typed with the abstract base would accept anything: refused as well.
    input->type_ = output->type_ = "qn::MessageBase";
    EXPECT_THROW_MSG(qn::connect(output, input), std::invalid_argument,
                     "connection failed: type mismatch: camera.image produces qn::MessageBase, "
                     "display.frame requires qn::MessageBase");
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, NullPortsAndNodesAreRefused) {
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { qn::connect(nullptr, input); }, "connection failed: null output"},
        {[&] { qn::connect(output, nullptr); }, "connection failed: null input"},
        {[&] { qn::connect(nullptr, "image", display, "frame"); },
         "connection failed: null source node"},
        {[&] { qn::connect(camera, "image", nullptr, "frame"); },
         "connection failed: null target node"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW_MSG(c.call(), std::invalid_argument, c.text);
    }
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, ConnectByNamesFindsDottedPathsAndNamesWhatIsMissing) {
    qn::Connection c = qn::connect(&root, "camera.image", display, "frame");
    EXPECT_EQ(c.output(), output);
    EXPECT_EQ(c.input(), input);

    const struct {
        qn::NodeBase* source;
        const char* outputName;
        qn::NodeBase* target;
        const char* inputName;
        const char* text;
    } cases[] = {
        {camera, "image", display, "missing", "node display has no input \"missing\""},
        {camera, "nope", display, "frame", "node camera has no output \"nope\""},
        {&root, "ghost.image", display, "frame", "node  has no output \"ghost.image\""},
    };
    for (const auto& k : cases) {
        EXPECT_THROW_MSG(qn::connect(k.source, k.outputName, k.target, k.inputName),
                         std::invalid_argument, k.text);
    }
    EXPECT_EQ(output->subscriberCount(), 1u);
}

TEST_F(Graph, HandlesShareOneSubscription) {
    qn::Connection first = qn::connect(output, input);
    qn::Connection second = qn::connect(output, input);
    auto frame = std::make_shared<FakeMessage>(kFrame);
    output->send(frame);
    EXPECT_EQ(input->received_, 2); // two subscriptions, two deliveries

    std::vector<unsigned long> removed;
    output->onSubscriberRemoved([&](unsigned long id) { removed.push_back(id); });
    qn::Connection copy;
    copy = first;
    copy.disconnect();
    first.disconnect(); // the same subscription again: nothing left to remove, still announced
    EXPECT_EQ(removed, (std::vector<unsigned long>{0, 0}));
    EXPECT_EQ(output->subscriberCount(), 1u);

    qn::Connection moved = std::move(second);
    EXPECT_EQ(second.output(), nullptr);
    second.disconnect(); // empty: does nothing
    EXPECT_EQ(output->subscriberCount(), 1u);
    moved.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
}

TEST_F(Graph, ScopedConnectionEndsItsSubscriptionExactlyOnce) {
    {
        qn::Connection plain = qn::connect(output, input);
        qn::ScopedConnection scoped(std::move(plain));
        EXPECT_EQ(plain.output(), nullptr);
        EXPECT_EQ(scoped.output(), output);
        EXPECT_EQ(output->subscriberCount(), 1u);
    }
    EXPECT_EQ(output->subscriberCount(), 0u);

    qn::ScopedConnection held = qn::connect(output, input);
    {
        qn::ScopedConnection other = qn::connect(output, input);
        EXPECT_EQ(output->subscriberCount(), 2u);
        // Assigning over a held subscription ends it: no subscription may outlive its handles.
        held = std::move(other);
        EXPECT_EQ(output->subscriberCount(), 1u);
        EXPECT_EQ(other.output(), nullptr);
    }
    EXPECT_EQ(output->subscriberCount(), 1u); // the moved-from handle ended nothing
    held.disconnect();
    EXPECT_EQ(output->subscriberCount(), 0u);
}

// ---- teardown -------------------------------------------------------------------------------

// root { A { out, in }, B { out, in } }, wired A.out -> B.in through a plain connection and a
// copy of it (one subscription), A.out -> B.in through a scoped connection moved twice before
// it settled, and B.out -> A.in through another scoped connection.
enum WiredStep {
    RemoveA,     // root.removeNode(A)
    RemoveB,     // root.removeNode(B)
    EndPlain,    // disconnect the plain handle, or drop it once its output is gone
    EndCopy,     // the same for its copy
    DropScoped,  // destroy the scoped connection A.out -> B.in
    MoveScoped,  // move that scoped connection into a new handle
    DropBack,    // destroy the scoped connection B.out -> A.in
    DestroyRoot, // the client destroys the root
    WiredStepCount
};
const char* const kWiredStepNames[] = {"removeA",    "removeB",    "endPlain", "endCopy",
                                       "dropScoped", "moveScoped", "dropBack", "destroyRoot"};

// What the client knows about the scene, and which orders it may take.
struct WiredModel {
    using Outcome = qn::test::StepOutcome;

    // A step whose object is gone is unreachable and skipped. A step that would leave a
    // subscription calling a destroyed input, or a scoped handle ending a subscription on a
    // destroyed output, is not an order a client may take.
    Outcome outcome(int step) const {
        switch (step) {
        case RemoveA:
            return !root || !a ? Outcome::Skip : scoped || back ? Outcome::Illegal : Outcome::Run;
        case RemoveB:
            return !root || !b                          ? Outcome::Skip
                   : back || scoped || (a && plainLive) ? Outcome::Illegal
                                                        : Outcome::Run;
        case EndPlain:
            return plainHeld ? Outcome::Run : Outcome::Skip;
        case EndCopy:
            return copyHeld ? Outcome::Run : Outcome::Skip;
        case DropScoped:
        case MoveScoped:
            return scoped ? Outcome::Run : Outcome::Skip;
        case DropBack:
            return back ? Outcome::Run : Outcome::Skip;
        default:
            return scoped || back ? Outcome::Illegal : Outcome::Run;
        }
    }

    void apply(int step) {
        switch (step) {
        case RemoveA:
            a = plainLive = false;
            break;
        case RemoveB:
            b = false;
            break;
        case EndPlain:
        case EndCopy:
            // With its output alive the handle disconnects and stays; without, it is dropped.
            if (a) {
                plainLive = false;
                ended.push_back(kPlainId);
            } else {
                (step == EndPlain ? plainHeld : copyHeld) = false;
            }
            break;
        case DropScoped:
            scoped = false;
            ended.push_back(kScopedId);
            break;
        case MoveScoped:
            break;
        case DropBack:
            back = false;
            break;
        default:
            root = a = b = plainLive = false;
            break;
        }
    }
    bool root = true, a = true, b = true;
    bool plainHeld = true, copyHeld = true, plainLive = true, scoped = true, back = true;
    // The ids A.out must have announced as unsubscribed, in order: every end, and no more.
    static constexpr unsigned long kPlainId = 0;
    static constexpr unsigned long kScopedId = 1;
    std::vector<unsigned long> ended;
};

struct WiredScene {
    WiredScene() : root(std::make_unique<qn::NodeBase>()) {
        for (auto [name, node, out, in, count] :
             {std::make_tuple("A", &a, &outA, &inA, &receivedByA),
              std::make_tuple("B", &b, &outB, &inB, &receivedByB)}) {
            auto made = std::make_unique<qn::NodeBase>();
            auto output = std::make_unique<FakeOutput>(kFrame);
            auto input = std::make_unique<FakeInput>(kFrame);
            input->tally_ = count;
            *out = output.get();
            *in = input.get();
            made->addOutput("out", std::move(output));
            made->addInput("in", std::move(input));
            *node = made.get();
            root->addNode(name, std::move(made));
        }
        plain = qn::connect(a, "out", b, "in");
        copy.emplace();
        *copy = *plain;
        auto first = std::make_unique<qn::ScopedConnection>(qn::connect(outA, inB));
        auto second = std::make_unique<qn::ScopedConnection>(std::move(*first));
        scoped = std::make_unique<qn::ScopedConnection>();
        *scoped = std::move(*second);
        spent.push_back(std::move(first));
        spent.push_back(std::move(second));
        back = std::make_unique<qn::ScopedConnection>(qn::connect(outB, inA));
        endedWatch =
            outA->onSubscriberRemoved([this](unsigned long id) { endedOnA.push_back(id); });
    }

    ~WiredScene() {
        root.reset();
        endedWatch.disconnect(); // outlived its signal: must touch nothing
    }

    void end(std::optional<qn::Connection>& handle, bool outputAlive) {
        if (outputAlive) {
            handle->disconnect();
        } else {
            handle.reset(); // outlived its output: dropping it must touch nothing
        }
    }

    void perform(int step, const WiredModel& before) {
        switch (step) {
        case RemoveA:
            root->removeNode(a);
            break;
        case RemoveB:
            root->removeNode(b);
            break;
        case EndPlain:
            end(plain, before.a);
            break;
        case EndCopy:
            end(copy, before.a);
            break;
        case DropScoped:
            scoped.reset();
            break;
        case MoveScoped: {
            auto next = std::make_unique<qn::ScopedConnection>(std::move(*scoped));
            spent.push_back(std::move(scoped));
            scoped = std::move(next);
            break;
        }
        case DropBack:
            back.reset();
            break;
        default:
            root.reset();
            break;
        }
    }

    void check(const WiredModel& m) {
        ASSERT_EQ(root == nullptr, !m.root);
        ASSERT_EQ(plain.has_value(), m.plainHeld);
        ASSERT_EQ(copy.has_value(), m.copyHeld);
        ASSERT_EQ(scoped != nullptr, m.scoped);
        ASSERT_EQ(back != nullptr, m.back);
        EXPECT_EQ(endedOnA, m.ended);
        if (!m.root) {
            return;
        }
        const auto frame = std::make_shared<FakeMessage>(kFrame);
        if (m.a) {
            EXPECT_EQ(root->output("A.out"), outA);
            // Handles that ended their subscription still name their former ports.
            for (const auto* handle : {&plain, &copy}) {
                if (handle->has_value()) {
                    EXPECT_EQ((*handle)->output(), outA);
                    EXPECT_EQ((*handle)->input(), inB);
                }
            }
            if (m.scoped) {
                EXPECT_EQ(scoped->output(), outA);
            }
            const std::size_t subscribers = (m.plainLive ? 1u : 0u) + (m.scoped ? 1u : 0u);
            EXPECT_EQ(outA->subscriberCount(), subscribers);
            const int before = receivedByB;
            outA->send(frame);
            EXPECT_EQ(receivedByB - before, static_cast<int>(subscribers));
        } else {
            EXPECT_THROW(root->output("A.out"), std::out_of_range);
        }
        if (m.b) {
            EXPECT_EQ(root->input("B.in"), inB);
            EXPECT_EQ(outB->subscriberCount(), m.back ? 1u : 0u);
            const int before = receivedByA;
            outB->send(frame);
            EXPECT_EQ(receivedByA - before, m.back ? 1 : 0);
        } else {
            EXPECT_THROW(root->input("B.in"), std::out_of_range);
        }
    }

    // The counters and the moved-from handles are declared first, so they outlive the nodes;
    // the plain handles outlive them too when the order never ends them.
    int receivedByA = 0;
    int receivedByB = 0;
    std::vector<unsigned long> endedOnA;
    sigslot::connection endedWatch;
    std::vector<std::unique_ptr<qn::ScopedConnection>> spent;
    std::optional<qn::Connection> plain;
    std::optional<qn::Connection> copy;
    std::unique_ptr<qn::ScopedConnection> scoped;
    std::unique_ptr<qn::ScopedConnection> back;
    std::unique_ptr<qn::NodeBase> root;
    qn::NodeBase* a = nullptr;
    qn::NodeBase* b = nullptr;
    FakeOutput* outA = nullptr;
    FakeOutput* outB = nullptr;
    FakeInput* inA = nullptr;
    FakeInput* inB = nullptr;
};

TEST(Teardown, EveryOrderOfNodeRemovalsAndHandleEndsLeavesNoDanglingSubscriber) {
    const auto counts = qn::test::playEveryOrder<WiredModel, WiredScene>(kWiredStepNames);
    EXPECT_GT(counts.orders, 0) << counts;
    std::cout << "teardown of connections: " << counts << std::endl;
}

} // namespace
