/*
 * Checks the state machine of a node and how its operations travel through a tree. init, start,
 * stop and deinit each pass through a transient state to a resting one, with the children handled
 * in between. The Tree helper logs each announced change as text, so that a whole walk can be
 * compared as one list; take() empties that log between steps. Further tests cover calls from a
 * wrong state, callbacks that return false or throw, and callbacks that replace the handling of
 * the children.
 */
#include <qn/node.hpp>

#include "expect_throw.hpp"
#include "fakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using State = qn::NodeBase::State;
using qn::test::Log;

const char* stateName(State s) {
    switch (s) {
    case State::Uninitialized:
        return "Uninitialized";
    case State::Initializing:
        return "Initializing";
    case State::Idle:
        return "Idle";
    case State::Starting:
        return "Starting";
    case State::Running:
        return "Running";
    case State::Stopping:
        return "Stopping";
    case State::Deinitializing:
        return "Deinitializing";
    }
    return "?";
}

// A tree whose every state change is logged as "node:State".
struct Tree {
    Tree() { watch(&root_, "P"); }
    // The parent owns the child; the pointer is good while the child stays in the tree. The name
    // is also the log tag, so equal names in different branches could not be told apart.
    qn::NodeBase* add(qn::NodeBase* parent, const std::string& name) {
        parent->addNode(name, std::make_unique<qn::NodeBase>());
        qn::NodeBase* child = parent->node(name);
        watch(child, name);
        return child;
    }
    void watch(qn::NodeBase* node, const std::string& tag) {
        // The state is read when the signal arrives, so the log also shows that the new state is
        // already set by then. The slot holds this, so a Tree must stay where it was made.
        connections_.emplace_back(node->onStateChanged(
            [this, node, tag] { events_.push_back(tag + ":" + stateName(node->state())); }));
    }
    Log take() { return std::exchange(events_, {}); }

    qn::NodeBase root_;
    Log events_;
    // Declared last and so destroyed first: the slots are disconnected before the log they write
    // to and the node they read are gone.
    std::vector<sigslot::scoped_connection> connections_;
};

TEST(NodeLifecycle, FreshNodeWalksTheWholeCycle) {
    Tree t;
    EXPECT_TRUE(t.root_.init());
    EXPECT_TRUE(t.root_.start());
    t.root_.stop();
    t.root_.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "P:Idle", "P:Starting", "P:Running", "P:Stopping",
                             "P:Idle", "P:Deinitializing", "P:Uninitialized"}));
}

TEST(NodeLifecycle, ParentsEnterBeforeAndSettleAfterTheirChildrenInNameOrder) {
    Tree t;
    // B is added before A, so that name order and insertion order would give different logs.
    t.add(&t.root_, "B");
    t.add(&t.root_, "A");
    EXPECT_TRUE(t.root_.init());
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "A:Initializing", "A:Idle", "B:Initializing",
                             "B:Idle", "P:Idle"}));
    EXPECT_TRUE(t.root_.start());
    EXPECT_EQ(t.take(), (Log{"P:Starting", "A:Starting", "A:Running", "B:Starting", "B:Running",
                             "P:Running"}));
    t.root_.stop();
    EXPECT_EQ(t.take(),
              (Log{"P:Stopping", "A:Stopping", "A:Idle", "B:Stopping", "B:Idle", "P:Idle"}));
    t.root_.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Deinitializing", "A:Deinitializing", "A:Uninitialized",
                             "B:Deinitializing", "B:Uninitialized", "P:Uninitialized"}));
}

TEST(NodeLifecycle, StartInitializesFirstAndDeinitStopsFirst) {
    Tree t;
    EXPECT_TRUE(t.root_.start());
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "P:Idle", "P:Starting", "P:Running"}));
    t.root_.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Stopping", "P:Idle", "P:Deinitializing", "P:Uninitialized"}));
}

TEST(NodeLifecycle, RestingStatesMakeTheirOperationsNoOps) {
    Tree t;
    int calls = 0;
    // The comma operator counts the call and then returns true, the result for success.
    t.root_.setInitCallback([&] { return ++calls, true; });
    t.root_.setStartCallback([&] { return ++calls, true; });
    t.root_.deinit();
    EXPECT_TRUE(t.take().empty());
    EXPECT_TRUE(t.root_.init());
    t.take();
    calls = 0;
    EXPECT_TRUE(t.root_.init());
    t.root_.stop();
    EXPECT_TRUE(t.take().empty());
    EXPECT_TRUE(t.root_.start());
    t.take();
    calls = 0;
    EXPECT_TRUE(t.root_.start());
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(calls, 0);
}

TEST(NodeLifecycle, EveryGuardThrowsItsTextAndKeepsTheState) {
    const char* const init = "initializing failed: state != Uninitialized";
    const char* const start = "starting failed: state != Idle";
    const char* const stop = "stopping failed: state != Running";
    const char* const deinit = "deinitializing failed: state != Idle";
    // One row per state, one column per operation: the text the operation must throw.
    struct Case {
        State state;
        const char* init;
        const char* start;
        const char* stop;
        const char* deinit;
    };
    // nullptr: the operation is allowed from that state.
    const Case cases[] = {
        {State::Uninitialized, nullptr, nullptr, stop, nullptr},
        {State::Initializing, init, start, stop, deinit},
        {State::Idle, nullptr, nullptr, nullptr, nullptr},
        {State::Starting, init, start, stop, deinit},
        {State::Running, init, nullptr, nullptr, nullptr},
        {State::Stopping, init, start, stop, deinit},
        {State::Deinitializing, init, start, stop, deinit},
    };
    // Each entry pairs a column with its call. The pointer to member picks the text from a row:
    // for Running and init, c.*expected gives the init text. With 7 rows this makes 28 pairs, of
    // which 10 are allowed and 18 must throw.
    const std::pair<const char * Case::*, std::function<void(qn::NodeBase&)>> operations[] = {
        {&Case::init, [](qn::NodeBase& n) { n.init(); }},
        {&Case::start, [](qn::NodeBase& n) { n.start(); }},
        {&Case::stop, [](qn::NodeBase& n) { n.stop(); }},
        {&Case::deinit, [](qn::NodeBase& n) { n.deinit(); }},
    };
    for (const auto& c : cases) {
        for (const auto& [expected, operation] : operations) {
            qn::NodeBase node;
            // Forces the state without running the cycle. It comes before the connection below, so
            // this change is not counted in emitted.
            node.setState(c.state);
            int emitted = 0;
            sigslot::scoped_connection s = node.onStateChanged([&] { ++emitted; });
            if (c.*expected == nullptr) {
                EXPECT_NO_THROW(operation(node)) << stateName(c.state);
                continue;
            }
            EXPECT_THROW_MSG(operation(node), std::runtime_error, c.*expected)
                << stateName(c.state);
            EXPECT_EQ(node.state(), c.state);
            EXPECT_EQ(emitted, 0);
        }
    }
}

TEST(NodeLifecycle, OwnInitFailureStaysInitializingSilently) {
    Tree t;
    qn::NodeBase* child = t.add(&t.root_, "a");
    // The node's own callback runs before its children are reached, so the failure leaves the
    // child untouched.
    t.root_.setInitCallback([] { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root_.init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.root_.state(), State::Initializing);
    EXPECT_EQ(child->state(), State::Uninitialized);
    EXPECT_EQ(t.take(), Log{"P:Initializing"});
    // A failed init leaves the node in a transient state, from which neither init nor deinit is
    // allowed.
    EXPECT_THROW(t.root_.init(), std::runtime_error);
    EXPECT_THROW_MSG(t.root_.deinit(), std::runtime_error, "deinitializing failed: state != Idle");
}

TEST(NodeLifecycle, MiddleChildFailureIsReportedByEveryAncestorWithoutRollback) {
    Tree t;
    qn::NodeBase* group = t.add(&t.root_, "group");
    qn::NodeBase* a = t.add(group, "a");
    qn::NodeBase* b = t.add(group, "b");
    qn::NodeBase* c = t.add(group, "c");
    b->setInitCallback([] { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root_.init());
    // The innermost comes first: group reports b, then the root reports group. A node prints the
    // name of the failed child, so the root's own failure shows in its return value alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to initialize node b\nfailed to initialize node group\n");
    EXPECT_EQ(a->state(), State::Idle);
    EXPECT_EQ(b->state(), State::Initializing);
    EXPECT_EQ(c->state(), State::Uninitialized);
    EXPECT_EQ(group->state(), State::Initializing);
    EXPECT_EQ(t.root_.state(), State::Initializing);
}

TEST(NodeLifecycle, ChildStartFailureLeavesTheStartedOnesRunning) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root_, "a");
    qn::NodeBase* b = t.add(&t.root_, "b");
    qn::NodeBase* c = t.add(&t.root_, "c");
    b->setStartCallback([] { return false; });
    ASSERT_TRUE(t.root_.init());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root_.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to start node b\n");
    EXPECT_EQ(a->state(), State::Running);
    EXPECT_EQ(b->state(), State::Starting);
    EXPECT_EQ(c->state(), State::Idle);
    EXPECT_EQ(t.root_.state(), State::Starting);
}

TEST(NodeLifecycle, ThrowsPassThroughAncestorsUnreported) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root_, "a");
    // The return type must be written out, since a lambda that only throws is deduced to return
    // void and would not fit a callback returning bool.
    a->setStartCallback([]() -> bool { throw std::logic_error("camera gone"); });
    // Puts a in Idle by hand, so the root's implied init finds it at rest and goes on to start it.
    a->setState(State::Running);
    a->setState(State::Idle);
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(t.root_.start(), std::logic_error, "camera gone");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a->state(), State::Starting);
    EXPECT_EQ(t.root_.state(), State::Starting);

    // A child in the wrong state throws its guard through the parent.
    Tree u;
    qn::NodeBase* x = u.add(&u.root_, "x");
    x->setState(State::Stopping);
    EXPECT_THROW(u.root_.init(), std::runtime_error);
    EXPECT_EQ(u.root_.state(), State::Initializing);
}

TEST(NodeLifecycle, StopAndDeinitCallbacksTakeOverTheChildren) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root_, "a");
    int stops = 0, deinits = 0;
    t.root_.setStopCallback([&] { ++stops; });
    t.root_.setDeinitCallback([&] { ++deinits; });
    ASSERT_TRUE(t.root_.start());
    // Without a stop callback the root would stop a; with one, a is left Running while the root
    // settles in Idle.
    t.root_.stop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(t.root_.state(), State::Idle);
    EXPECT_EQ(a->state(), State::Running);
    t.take();
    ASSERT_TRUE(t.root_.start()); // finds the child running and leaves it so
    EXPECT_EQ(t.take(), (Log{"P:Starting", "P:Running"}));
    EXPECT_EQ(a->state(), State::Running);

    t.root_.deinit(); // stops itself first, through the callback
    // One call from stop(), one from the stop that deinit() implies.
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(deinits, 1);
    EXPECT_EQ(t.root_.state(), State::Uninitialized);
    EXPECT_EQ(a->state(), State::Running);
    // The text is the child's. The root itself is Uninitialized and passes its own guard, but a is
    // still Running, so the throw comes from a after the root entered Initializing.
    EXPECT_THROW_MSG(t.root_.init(), std::runtime_error,
                     "initializing failed: state != Uninitialized");
    EXPECT_EQ(t.root_.state(), State::Initializing);

    // An empty function removes the callback again.
    qn::NodeBase n;
    n.addNode("c", std::make_unique<qn::NodeBase>());
    n.setStopCallback([] {});
    n.setStopCallback(nullptr);
    ASSERT_TRUE(n.start());
    // With the callback gone the stop reaches the child again.
    n.stop();
    EXPECT_EQ(n.node("c")->state(), State::Idle);
}

TEST(NodeLifecycle, SetStateAnnouncesEvenTheSameValue) {
    Tree t;
    t.root_.setState(State::Uninitialized);
    // Uninitialized to Running in one step: setState checks no order of states.
    t.root_.setState(State::Running);
    EXPECT_EQ(t.take(), (Log{"P:Uninitialized", "P:Running"}));
    EXPECT_EQ(t.root_.state(), State::Running);
}

} // namespace
