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
        output_ = out.get();
        cameraNode->addOutput("image", std::move(out));
        camera_ = cameraNode.get();
        root_.addNode("camera", std::move(cameraNode));

        auto displayNode = std::make_unique<qn::NodeBase>();
        auto in = std::make_unique<FakeInput>(kFrame);
        input_ = in.get();
        displayNode->addInput("frame", std::move(in));
        display_ = displayNode.get();
        root_.addNode("display", std::move(displayNode));
    }

    qn::NodeBase root_;
    qn::NodeBase* camera_ = nullptr;
    qn::NodeBase* display_ = nullptr;
    FakeOutput* output_ = nullptr;
    FakeInput* input_ = nullptr;
};

TEST_F(Graph, MatchingTypesDeliverEveryMessageOnce) {
    qn::Connection c = qn::connect(output_, input_);
    EXPECT_EQ(c.output(), output_);
    EXPECT_EQ(c.input(), input_);
    EXPECT_EQ(output_->subscriberCount(), 1u);

    auto frame = std::make_shared<FakeMessage>(kFrame);
    output_->send(frame);
    output_->send(frame);
    EXPECT_EQ(input_->received_, 2);
    EXPECT_EQ(input_->last_, frame.get());

    c.disconnect();
    EXPECT_EQ(output_->subscriberCount(), 0u);
    EXPECT_EQ(c.output(), output_); // the handle still names its former ports
    EXPECT_EQ(c.input(), input_);
    output_->send(frame);
    EXPECT_EQ(input_->received_, 2);
}

TEST_F(Graph, MismatchIsRefusedWithBothPortsNamed) {
    input_->type_ = "vision::Pose";
    EXPECT_THROW_MSG(qn::connect(output_, input_), std::invalid_argument,
                     "connection failed: type mismatch: camera.image produces vision::Frame, "
                     "display.frame requires vision::Pose");
    // Two ports typed with the abstract base would accept anything: refused as well.
    input_->type_ = output_->type_ = "qn::MessageBase";
    EXPECT_THROW_MSG(qn::connect(output_, input_), std::invalid_argument,
                     "connection failed: type mismatch: camera.image produces qn::MessageBase, "
                     "display.frame requires qn::MessageBase");
    EXPECT_EQ(output_->subscriberCount(), 0u);
}

TEST_F(Graph, NullPortsAndNodesAreRefused) {
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { qn::connect(nullptr, input_); }, "connection failed: null output"},
        {[&] { qn::connect(output_, nullptr); }, "connection failed: null input"},
        {[&] { qn::connect(nullptr, "image", display_, "frame"); },
         "connection failed: null source node"},
        {[&] { qn::connect(camera_, "image", nullptr, "frame"); },
         "connection failed: null target node"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW_MSG(c.call(), std::invalid_argument, c.text);
    }
    EXPECT_EQ(output_->subscriberCount(), 0u);
}

TEST_F(Graph, ConnectByNamesFindsDottedPathsAndNamesWhatIsMissing) {
    qn::Connection c = qn::connect(&root_, "camera.image", display_, "frame");
    EXPECT_EQ(c.output(), output_);
    EXPECT_EQ(c.input(), input_);

    const struct {
        qn::NodeBase* source;
        const char* outputName;
        qn::NodeBase* target;
        const char* inputName;
        const char* text;
    } cases[] = {
        {camera_, "image", display_, "missing", "node display has no input \"missing\""},
        {camera_, "nope", display_, "frame", "node camera has no output \"nope\""},
        {&root_, "ghost.image", display_, "frame", "node  has no output \"ghost.image\""},
    };
    for (const auto& k : cases) {
        EXPECT_THROW_MSG(qn::connect(k.source, k.outputName, k.target, k.inputName),
                         std::invalid_argument, k.text);
    }
    EXPECT_EQ(output_->subscriberCount(), 1u);
}

TEST_F(Graph, HandlesShareOneSubscription) {
    qn::Connection first = qn::connect(output_, input_);
    qn::Connection second = qn::connect(output_, input_);
    auto frame = std::make_shared<FakeMessage>(kFrame);
    output_->send(frame);
    EXPECT_EQ(input_->received_, 2); // two subscriptions, two deliveries

    std::vector<unsigned long> removed;
    output_->onSubscriberRemoved([&](unsigned long id) { removed.push_back(id); });
    qn::Connection copy;
    copy = first;
    copy.disconnect();
    first.disconnect(); // the same subscription again: nothing left to remove, still announced
    EXPECT_EQ(removed, (std::vector<unsigned long>{0, 0}));
    EXPECT_EQ(output_->subscriberCount(), 1u);

    qn::Connection moved = std::move(second);
    EXPECT_EQ(second.output(), nullptr);
    second.disconnect(); // empty: does nothing
    EXPECT_EQ(output_->subscriberCount(), 1u);
    moved.disconnect();
    EXPECT_EQ(output_->subscriberCount(), 0u);
}

TEST_F(Graph, ScopedConnectionEndsItsSubscriptionExactlyOnce) {
    {
        qn::Connection plain = qn::connect(output_, input_);
        qn::ScopedConnection scoped(std::move(plain));
        EXPECT_EQ(plain.output(), nullptr);
        EXPECT_EQ(scoped.output(), output_);
        EXPECT_EQ(output_->subscriberCount(), 1u);
    }
    EXPECT_EQ(output_->subscriberCount(), 0u);

    qn::ScopedConnection held = qn::connect(output_, input_);
    {
        qn::ScopedConnection other = qn::connect(output_, input_);
        EXPECT_EQ(output_->subscriberCount(), 2u);
        // Assigning over a held subscription ends it: no subscription may outlive its handles.
        held = std::move(other);
        EXPECT_EQ(output_->subscriberCount(), 1u);
        EXPECT_EQ(other.output(), nullptr);
    }
    EXPECT_EQ(output_->subscriberCount(), 1u); // the moved-from handle ended nothing
    held.disconnect();
    EXPECT_EQ(output_->subscriberCount(), 0u);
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
            return !root_ || !a_      ? Outcome::Skip
                   : scoped_ || back_ ? Outcome::Illegal
                                      : Outcome::Run;
        case RemoveB:
            return !root_ || !b_                            ? Outcome::Skip
                   : back_ || scoped_ || (a_ && plainLive_) ? Outcome::Illegal
                                                            : Outcome::Run;
        case EndPlain:
            return plainHeld_ ? Outcome::Run : Outcome::Skip;
        case EndCopy:
            return copyHeld_ ? Outcome::Run : Outcome::Skip;
        case DropScoped:
        case MoveScoped:
            return scoped_ ? Outcome::Run : Outcome::Skip;
        case DropBack:
            return back_ ? Outcome::Run : Outcome::Skip;
        default:
            return scoped_ || back_ ? Outcome::Illegal : Outcome::Run;
        }
    }

    void apply(int step) {
        switch (step) {
        case RemoveA:
            a_ = plainLive_ = false;
            break;
        case RemoveB:
            b_ = false;
            break;
        case EndPlain:
        case EndCopy:
            // With its output alive the handle disconnects and stays; without, it is dropped.
            if (a_) {
                plainLive_ = false;
                ended_.push_back(kPlainId);
            } else {
                (step == EndPlain ? plainHeld_ : copyHeld_) = false;
            }
            break;
        case DropScoped:
            scoped_ = false;
            ended_.push_back(kScopedId);
            break;
        case MoveScoped:
            break;
        case DropBack:
            back_ = false;
            break;
        default:
            root_ = a_ = b_ = plainLive_ = false;
            break;
        }
    }
    bool root_ = true, a_ = true, b_ = true;
    bool plainHeld_ = true, copyHeld_ = true, plainLive_ = true, scoped_ = true, back_ = true;
    // The ids A.out must have announced as unsubscribed, in order: every end, and no more.
    static constexpr unsigned long kPlainId = 0;
    static constexpr unsigned long kScopedId = 1;
    std::vector<unsigned long> ended_;
};

struct WiredScene {
    WiredScene() : root_(std::make_unique<qn::NodeBase>()) {
        for (auto [name, node, out, in, count] :
             {std::make_tuple("A", &a_, &outA_, &inA_, &receivedByA_),
              std::make_tuple("B", &b_, &outB_, &inB_, &receivedByB_)}) {
            auto made = std::make_unique<qn::NodeBase>();
            auto output = std::make_unique<FakeOutput>(kFrame);
            auto input = std::make_unique<FakeInput>(kFrame);
            input->tally_ = count;
            *out = output.get();
            *in = input.get();
            made->addOutput("out", std::move(output));
            made->addInput("in", std::move(input));
            *node = made.get();
            root_->addNode(name, std::move(made));
        }
        plain_ = qn::connect(a_, "out", b_, "in");
        copy_.emplace();
        *copy_ = *plain_;
        auto first = std::make_unique<qn::ScopedConnection>(qn::connect(outA_, inB_));
        auto second = std::make_unique<qn::ScopedConnection>(std::move(*first));
        scoped_ = std::make_unique<qn::ScopedConnection>();
        *scoped_ = std::move(*second);
        spent_.push_back(std::move(first));
        spent_.push_back(std::move(second));
        back_ = std::make_unique<qn::ScopedConnection>(qn::connect(outB_, inA_));
        endedWatch_ =
            outA_->onSubscriberRemoved([this](unsigned long id) { endedOnA_.push_back(id); });
    }

    ~WiredScene() {
        root_.reset();
        endedWatch_.disconnect(); // outlived its signal: must touch nothing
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
            root_->removeNode(a_);
            break;
        case RemoveB:
            root_->removeNode(b_);
            break;
        case EndPlain:
            end(plain_, before.a_);
            break;
        case EndCopy:
            end(copy_, before.a_);
            break;
        case DropScoped:
            scoped_.reset();
            break;
        case MoveScoped: {
            auto next = std::make_unique<qn::ScopedConnection>(std::move(*scoped_));
            spent_.push_back(std::move(scoped_));
            scoped_ = std::move(next);
            break;
        }
        case DropBack:
            back_.reset();
            break;
        default:
            root_.reset();
            break;
        }
    }

    void check(const WiredModel& m) {
        ASSERT_EQ(root_ == nullptr, !m.root_);
        ASSERT_EQ(plain_.has_value(), m.plainHeld_);
        ASSERT_EQ(copy_.has_value(), m.copyHeld_);
        ASSERT_EQ(scoped_ != nullptr, m.scoped_);
        ASSERT_EQ(back_ != nullptr, m.back_);
        EXPECT_EQ(endedOnA_, m.ended_);
        if (!m.root_) {
            return;
        }
        const auto frame = std::make_shared<FakeMessage>(kFrame);
        if (m.a_) {
            EXPECT_EQ(root_->output("A.out"), outA_);
            // Handles that ended their subscription still name their former ports.
            for (const auto* handle : {&plain_, &copy_}) {
                if (handle->has_value()) {
                    EXPECT_EQ((*handle)->output(), outA_);
                    EXPECT_EQ((*handle)->input(), inB_);
                }
            }
            if (m.scoped_) {
                EXPECT_EQ(scoped_->output(), outA_);
            }
            const std::size_t subscribers = (m.plainLive_ ? 1u : 0u) + (m.scoped_ ? 1u : 0u);
            EXPECT_EQ(outA_->subscriberCount(), subscribers);
            const int before = receivedByB_;
            outA_->send(frame);
            EXPECT_EQ(receivedByB_ - before, static_cast<int>(subscribers));
        } else {
            EXPECT_THROW(root_->output("A.out"), std::out_of_range);
        }
        if (m.b_) {
            EXPECT_EQ(root_->input("B.in"), inB_);
            EXPECT_EQ(outB_->subscriberCount(), m.back_ ? 1u : 0u);
            const int before = receivedByA_;
            outB_->send(frame);
            EXPECT_EQ(receivedByA_ - before, m.back_ ? 1 : 0);
        } else {
            EXPECT_THROW(root_->input("B.in"), std::out_of_range);
        }
    }

    // The counters and the moved-from handles are declared first, so they outlive the nodes;
    // the plain handles outlive them too when the order never ends them.
    int receivedByA_ = 0;
    int receivedByB_ = 0;
    std::vector<unsigned long> endedOnA_;
    sigslot::connection endedWatch_;
    std::vector<std::unique_ptr<qn::ScopedConnection>> spent_;
    std::optional<qn::Connection> plain_;
    std::optional<qn::Connection> copy_;
    std::unique_ptr<qn::ScopedConnection> scoped_;
    std::unique_ptr<qn::ScopedConnection> back_;
    std::unique_ptr<qn::NodeBase> root_;
    qn::NodeBase* a_ = nullptr;
    qn::NodeBase* b_ = nullptr;
    FakeOutput* outA_ = nullptr;
    FakeOutput* outB_ = nullptr;
    FakeInput* inA_ = nullptr;
    FakeInput* inB_ = nullptr;
};

TEST(Teardown, EveryOrderOfNodeRemovalsAndHandleEndsLeavesNoDanglingSubscriber) {
    const auto counts = qn::test::playEveryOrder<WiredModel, WiredScene>(kWiredStepNames);
    EXPECT_GT(counts.orders, 0) << counts;
    std::cout << "teardown of connections: " << counts << std::endl;
}

} // namespace
