#include <qn/node.hpp>

#include "allocation_counter.hpp"
#include "teardown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using State = qn::NodeBase::State;
using Log = std::vector<std::string>;

// Elements that write their destruction into a shared log.
struct TestInput : qn::InputBase {
    explicit TestInput(Log* log = nullptr, std::string tag = {}) : log(log), tag(std::move(tag)) {}
    ~TestInput() override {
        if (log) {
            log->push_back(tag);
        }
    }
    void receive(const std::shared_ptr<qn::MessageBase>&) override {}
    std::string messageType() const override { return "qn::MessageBase"; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
    Log* log;
    std::string tag;
};

struct TestOutput : qn::OutputBase {
    explicit TestOutput(Log* log = nullptr, std::string tag = {}) : log(log), tag(std::move(tag)) {}
    ~TestOutput() override {
        if (log) {
            log->push_back(tag);
        }
    }
    std::string messageType() const override { return "qn::MessageBase"; }
    Log* log;
    std::string tag;
};

struct TestMethod : qn::MethodBase {
    explicit TestMethod(Log* log = nullptr, std::string tag = {}) : log(log), tag(std::move(tag)) {}
    ~TestMethod() override {
        if (log) {
            log->push_back(tag);
        }
    }
    std::string argumentType() const override { return "qn::MessageBase"; }
    std::string resultType() const override { return "qn::MessageBase"; }
    std::shared_ptr<qn::MessageBase> call(const std::shared_ptr<qn::MessageBase>& a) override {
        return a;
    }
    Log* log;
    std::string tag;
};

struct TestProperty : qn::ValueProperty {
    explicit TestProperty(Log* log = nullptr, std::string tag = {})
        : qn::ValueProperty(std::make_unique<qn::Value<int>>([] { return 0; }, nullptr)), log(log),
          tag(std::move(tag)) {}
    ~TestProperty() override {
        if (log) {
            log->push_back(tag);
        }
    }
    Log* log;
    std::string tag;
};

struct TestNode : qn::NodeBase {
    explicit TestNode(Log* log = nullptr, std::string tag = {}) : log(log), tag(std::move(tag)) {}
    ~TestNode() override {
        if (log) {
            log->push_back(tag);
        }
    }
    Log* log;
    std::string tag;
};

// Records every emission of the fifteen name signals as "signal:name".
struct SignalLog {
    explicit SignalLog(qn::NodeBase& node) {
        const std::pair<const char*,
                        sigslot::connection (qn::NodeBase::*)(const qn::NodeBase::NameSlot&)>
            signals[] = {
                {"nodeAdded", &qn::NodeBase::onNodeAdded},
                {"nodeAboutToRemove", &qn::NodeBase::onNodeAboutToRemove},
                {"nodeRemoved", &qn::NodeBase::onNodeRemoved},
                {"propertyAdded", &qn::NodeBase::onPropertyAdded},
                {"propertyAboutToRemove", &qn::NodeBase::onPropertyAboutToRemove},
                {"propertyRemoved", &qn::NodeBase::onPropertyRemoved},
                {"inputAdded", &qn::NodeBase::onInputAdded},
                {"inputAboutToRemove", &qn::NodeBase::onInputAboutToRemove},
                {"inputRemoved", &qn::NodeBase::onInputRemoved},
                {"outputAdded", &qn::NodeBase::onOutputAdded},
                {"outputAboutToRemove", &qn::NodeBase::onOutputAboutToRemove},
                {"outputRemoved", &qn::NodeBase::onOutputRemoved},
                {"methodAdded", &qn::NodeBase::onMethodAdded},
                {"methodAboutToRemove", &qn::NodeBase::onMethodAboutToRemove},
                {"methodRemoved", &qn::NodeBase::onMethodRemoved},
            };
        for (const auto& [signal, connect] : signals) {
            const std::string prefix = std::string(signal) + ":";
            connections.emplace_back((node.*connect)(
                [this, prefix](std::string name) { events.push_back(prefix + name); }));
        }
    }
    Log events;
    std::vector<sigslot::scoped_connection> connections;
};

TEST(NodeComposition, AddingSetsNameAndParentThenAnnounces) {
    qn::NodeBase node;
    SignalLog log(node);
    qn::InputBase* seen = nullptr;
    sigslot::scoped_connection c =
        node.onInputAdded([&](std::string name) { seen = node.input(name); });
    auto input = std::make_unique<TestInput>();
    qn::InputBase* raw = input.get();
    node.addInput("in", std::move(input));
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(raw->name(), "in");
    EXPECT_EQ(raw->parent(), &node);
    EXPECT_EQ(seen, raw); // reachable by lookup when the slot runs
    EXPECT_EQ(log.events, Log{"inputAdded:in"});
    EXPECT_EQ(node.objectType(), qn::Object::Type::Node);
    EXPECT_EQ(node.state(), State::Uninitialized);
}

TEST(NodeComposition, TheFiveMapsAreSeparateNamespaces) {
    qn::NodeBase node;
    node.addNode("x", std::make_unique<qn::NodeBase>());
    node.addInput("x", std::make_unique<TestInput>());
    node.addOutput("x", std::make_unique<TestOutput>());
    node.addMethod("x", std::make_unique<TestMethod>());
    node.addProperty("x", std::make_unique<TestProperty>());
    EXPECT_EQ(node.node("x")->objectType(), qn::Object::Type::Node);
    EXPECT_EQ(node.input("x")->objectType(), qn::Object::Type::Input);
    EXPECT_EQ(node.output("x")->objectType(), qn::Object::Type::Output);
    EXPECT_EQ(node.method("x")->objectType(), qn::Object::Type::Method);
    EXPECT_EQ(node.property("x")->objectType(), qn::Object::Type::Property);
}

template <typename T, typename Add>
void expectTakenNameRefused(const char* expected, Add add) {
    qn::NodeBase node;
    add(node, std::make_unique<T>());
    SignalLog log(node);
    auto second = std::make_unique<T>();
    second->setName("old");
    T* raw = second.get();
    try {
        add(node, std::move(second));
        ADD_FAILURE() << "expected std::runtime_error: " << expected;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), expected);
    }
    ASSERT_EQ(second.get(), raw);
    EXPECT_EQ(second->name(), "old");
    EXPECT_EQ(second->parent(), nullptr);
    EXPECT_TRUE(log.events.empty());
}

TEST(NodeComposition, TakenNameThrowsAndLeavesTheElementWithTheCaller) {
    expectTakenNameRefused<qn::NodeBase>(
        "node cam 1 already exists", [](auto& n, auto&& e) { n.addNode("cam 1", std::move(e)); });
    expectTakenNameRefused<TestInput>("input in already exists",
                                      [](auto& n, auto&& e) { n.addInput("in", std::move(e)); });
    expectTakenNameRefused<TestOutput>("output out already exists",
                                       [](auto& n, auto&& e) { n.addOutput("out", std::move(e)); });
    expectTakenNameRefused<TestMethod>("method m already exists",
                                       [](auto& n, auto&& e) { n.addMethod("m", std::move(e)); });
    expectTakenNameRefused<TestProperty>(
        "property  already exists", [](auto& n, auto&& e) { n.addProperty("", std::move(e)); });
}

TEST(NodeComposition, NullElementIsRefused) {
    qn::NodeBase node;
    SignalLog log(node);
    try {
        node.addNode("a", nullptr);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "node a is null");
    }
    EXPECT_THROW(node.addProperty("p", nullptr), std::invalid_argument);
    EXPECT_TRUE(node.nodes().empty());
    EXPECT_TRUE(node.properties().empty());
    EXPECT_TRUE(log.events.empty());
}

TEST(NodeComposition, ClientsBindAPropertyInOneLine) {
    struct Camera : qn::NodeBase {
        Camera() { addProperty("gain", qn::bindProperty(gain, "sensor gain")); }
        double gain = 1.5;
    } camera;
    EXPECT_EQ(camera.property("gain")->description(), "sensor gain");
    EXPECT_EQ(camera.property("gain")->name(), "gain");
    camera.property("gain")->value().setFromString("2.25");
    EXPECT_EQ(camera.gain, 2.25);
}

void expectMapAt(const std::function<void()>& lookup, const char* path) {
    try {
        lookup();
        ADD_FAILURE() << "expected std::out_of_range for " << path;
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at") << path;
    }
}

TEST(NodeComposition, LookupFollowsDottedPaths) {
    qn::NodeBase root;
    root.addNode("a", std::make_unique<qn::NodeBase>());
    qn::NodeBase* a = root.node("a");
    a->addNode("b", std::make_unique<qn::NodeBase>());
    qn::NodeBase* b = a->node("b");
    b->addInput("in", std::make_unique<TestInput>());
    b->addOutput("out", std::make_unique<TestOutput>());
    b->addMethod("m", std::make_unique<TestMethod>());
    b->addProperty("p", std::make_unique<TestProperty>());
    b->addNode("c", std::make_unique<qn::NodeBase>());

    EXPECT_EQ(root.node("a.b"), b);
    EXPECT_EQ(root.input("a.b.in"), b->inputs().at("in").get());
    EXPECT_EQ(root.output("a.b.out"), b->outputs().at("out").get());
    EXPECT_EQ(root.method("a.b.m"), b->methods().at("m").get());
    EXPECT_EQ(root.property("a.b.p"), b->properties().at("p").get());
    EXPECT_EQ(root.node("a.b.c")->objectPath(), "a.b.c");
    EXPECT_EQ(a->input("b.in"), root.input("a.b.in"));

    expectMapAt([&] { root.input("a.zz"); }, "a.zz");
    expectMapAt([&] { root.input("q.in"); }, "q.in");
    expectMapAt([&] { root.input("a.b.c.in"); }, "a.b.c.in");
    expectMapAt([&] { root.input("a.b.in."); }, "a.b.in.");
    expectMapAt([&] { root.property("A.b.p"); }, "A.b.p");
    expectMapAt([&] { root.node(""); }, "");
}

TEST(NodeComposition, LookupOfShortNamesAllocatesNothing) {
    qn::NodeBase root;
    root.addNode("camera", std::make_unique<qn::NodeBase>());
    root.node("camera")->addNode("sensor", std::make_unique<qn::NodeBase>());
    root.node("camera.sensor")->addProperty("gain", std::make_unique<TestProperty>());
    const std::string path = "camera.sensor.gain";
    const std::string nodePath = "camera.sensor";
    const std::string plain = "camera";
    const std::uint64_t before = qn::test::allocationCount();
    qn::PropertyBase* p = root.property(path);
    qn::NodeBase* n = root.node(nodePath);
    qn::NodeBase* c = root.node(plain);
    const std::uint64_t after = qn::test::allocationCount();
    EXPECT_EQ(after, before);
    EXPECT_EQ(p->objectPath(), path);
    EXPECT_EQ(n->objectPath(), nodePath);
    EXPECT_EQ(c->objectPath(), plain);
}

TEST(NodeComposition, EmptyAndDottedNamesAreKeysLikeAnyOther) {
    qn::NodeBase root;
    root.addNode("", std::make_unique<qn::NodeBase>());
    qn::NodeBase* unnamed = root.node("");
    unnamed->addNode("a", std::make_unique<qn::NodeBase>());
    root.addNode("a", std::make_unique<qn::NodeBase>());
    qn::NodeBase* a = root.node("a");
    a->addProperty("", std::make_unique<TestProperty>());
    root.addProperty("x.y", std::make_unique<TestProperty>());

    EXPECT_EQ(root.node(".a"), unnamed->node("a"));
    EXPECT_EQ(root.property("a."), a->properties().at("").get());
    expectMapAt([&] { root.property("x.y"); }, "x.y"); // read as property y of a child x
    EXPECT_EQ(root.properties().count("x.y"), 1u);
    EXPECT_EQ(root.properties().at("x.y")->name(), "x.y");
}

// Removes an element of one kind and records what the slots see.
template <typename T, typename Add, typename Remove, typename Lookup, typename Connect>
void expectAnnouncedRemoval(const std::string& kind, Add add, Remove remove, Lookup lookup,
                            Connect connectAboutToRemove, Connect connectRemoved) {
    SCOPED_TRACE(kind);
    qn::NodeBase node;
    qn::NodeBase other;
    Log destroyed;
    add(node, "e", std::make_unique<T>(&destroyed, "gone"));
    add(node, "f", std::make_unique<T>());
    add(other, "e", std::make_unique<T>());

    SignalLog log(node);
    remove(node, static_cast<T*>(lookup(other, "e")));
    remove(node, nullptr);
    EXPECT_TRUE(log.events.empty());

    Log seen;
    auto probe = [&](const std::string& when) {
        return [&, when](std::string name) {
            bool found = true;
            try {
                lookup(node, name);
            } catch (const std::out_of_range&) {
                found = false;
            }
            seen.push_back(when + (found ? " found" : " missing") +
                           (destroyed.empty() ? "" : " destroyed"));
        };
    };
    sigslot::scoped_connection a = (node.*connectAboutToRemove)(probe("about"));
    sigslot::scoped_connection r = (node.*connectRemoved)(probe("removed"));
    remove(node, static_cast<T*>(lookup(node, "e")));
    EXPECT_EQ(log.events, (Log{kind + "AboutToRemove:e", kind + "Removed:e"}));
    EXPECT_EQ(seen, (Log{"about found", "removed missing destroyed"}));
    EXPECT_EQ(destroyed, Log{"gone"});
    EXPECT_EQ(lookup(node, "f")->name(), "f");
    EXPECT_EQ(lookup(other, "e")->name(), "e");
}

TEST(NodeComposition, RemovalIsAnnouncedBeforeAndAfterForEveryKind) {
    using N = qn::NodeBase;
    expectAnnouncedRemoval<TestNode>(
        "node", [](N& n, const char* k, auto e) { n.addNode(k, std::move(e)); },
        [](N& n, TestNode* e) { n.removeNode(e); },
        [](N& n, const std::string& p) { return n.node(p); }, &N::onNodeAboutToRemove,
        &N::onNodeRemoved);
    expectAnnouncedRemoval<TestInput>(
        "input", [](N& n, const char* k, auto e) { n.addInput(k, std::move(e)); },
        [](N& n, TestInput* e) { n.removeInput(e); },
        [](N& n, const std::string& p) { return n.input(p); }, &N::onInputAboutToRemove,
        &N::onInputRemoved);
    expectAnnouncedRemoval<TestOutput>(
        "output", [](N& n, const char* k, auto e) { n.addOutput(k, std::move(e)); },
        [](N& n, TestOutput* e) { n.removeOutput(e); },
        [](N& n, const std::string& p) { return n.output(p); }, &N::onOutputAboutToRemove,
        &N::onOutputRemoved);
    expectAnnouncedRemoval<TestMethod>(
        "method", [](N& n, const char* k, auto e) { n.addMethod(k, std::move(e)); },
        [](N& n, TestMethod* e) { n.removeMethod(e); },
        [](N& n, const std::string& p) { return n.method(p); }, &N::onMethodAboutToRemove,
        &N::onMethodRemoved);
    expectAnnouncedRemoval<TestProperty>(
        "property", [](N& n, const char* k, auto e) { n.addProperty(k, std::move(e)); },
        [](N& n, TestProperty* e) { n.removeProperty(e); },
        [](N& n, const std::string& p) { return n.property(p); }, &N::onPropertyAboutToRemove,
        &N::onPropertyRemoved);
}

TEST(NodeComposition, RemovingAChildDestroysItsSubtree) {
    Log destroyed;
    qn::NodeBase root;
    root.addNode("a", std::make_unique<TestNode>(&destroyed, "a"));
    root.node("a")->addNode("b", std::make_unique<TestNode>(&destroyed, "a.b"));
    root.node("a.b")->addInput("in", std::make_unique<TestInput>(&destroyed, "a.b.in"));
    root.removeNode(root.node("a"));
    EXPECT_EQ(destroyed, (Log{"a", "a.b", "a.b.in"})); // each derived part goes before its members
    EXPECT_TRUE(root.nodes().empty());
}

TEST(NodeComposition, DestructionRunsNoSlotAndFollowsTheMemberOrder) {
    Log destroyed;
    Log events;
    {
        TestNode root(&destroyed, "root");
        root.addNode("child", std::make_unique<TestNode>(&destroyed, "child"));
        root.node("child")->addProperty("p", std::make_unique<TestProperty>(&destroyed, "child.p"));
        root.addInput("in", std::make_unique<TestInput>(&destroyed, "in"));
        root.addOutput("out", std::make_unique<TestOutput>(&destroyed, "out"));
        root.addMethod("m", std::make_unique<TestMethod>(&destroyed, "m"));
        root.addProperty("p", std::make_unique<TestProperty>(&destroyed, "p"));
        // Handles that outlive the node: their slots must be gone with it, never run.
        for (qn::NodeBase* node : {static_cast<qn::NodeBase*>(&root), root.node("child")}) {
            node->onNodeAboutToRemove([&](std::string n) { events.push_back(n); });
            node->onNodeRemoved([&](std::string n) { events.push_back(n); });
            node->onPropertyAboutToRemove([&](std::string n) { events.push_back(n); });
            node->onPropertyRemoved([&](std::string n) { events.push_back(n); });
            node->onInputRemoved([&](std::string n) { events.push_back(n); });
            node->onOutputRemoved([&](std::string n) { events.push_back(n); });
            node->onMethodRemoved([&](std::string n) { events.push_back(n); });
            node->onStateChanged([&] { events.push_back("state"); });
        }
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(destroyed, (Log{"root", "p", "m", "out", "in", "child", "child.p"}));
}

// ---- lifecycle ------------------------------------------------------------------------------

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
    Tree() { watch(&root, "P"); }
    qn::NodeBase* add(qn::NodeBase* parent, const std::string& name) {
        parent->addNode(name, std::make_unique<qn::NodeBase>());
        qn::NodeBase* child = parent->node(name);
        watch(child, name);
        return child;
    }
    void watch(qn::NodeBase* node, const std::string& tag) {
        connections.emplace_back(node->onStateChanged(
            [this, node, tag] { events.push_back(tag + ":" + stateName(node->state())); }));
    }
    Log take() { return std::exchange(events, {}); }

    qn::NodeBase root;
    Log events;
    std::vector<sigslot::scoped_connection> connections;
};

TEST(NodeLifecycle, FreshNodeWalksTheWholeCycle) {
    Tree t;
    EXPECT_TRUE(t.root.init());
    EXPECT_TRUE(t.root.start());
    t.root.stop();
    t.root.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "P:Idle", "P:Starting", "P:Running", "P:Stopping",
                             "P:Idle", "P:Deinitializing", "P:Uninitialized"}));
}

TEST(NodeLifecycle, ParentsEnterBeforeAndSettleAfterTheirChildrenInNameOrder) {
    Tree t;
    t.add(&t.root, "B");
    t.add(&t.root, "A");
    EXPECT_TRUE(t.root.init());
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "A:Initializing", "A:Idle", "B:Initializing",
                             "B:Idle", "P:Idle"}));
    EXPECT_TRUE(t.root.start());
    EXPECT_EQ(t.take(), (Log{"P:Starting", "A:Starting", "A:Running", "B:Starting", "B:Running",
                             "P:Running"}));
    t.root.stop();
    EXPECT_EQ(t.take(),
              (Log{"P:Stopping", "A:Stopping", "A:Idle", "B:Stopping", "B:Idle", "P:Idle"}));
    t.root.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Deinitializing", "A:Deinitializing", "A:Uninitialized",
                             "B:Deinitializing", "B:Uninitialized", "P:Uninitialized"}));
}

TEST(NodeLifecycle, StartInitializesFirstAndDeinitStopsFirst) {
    Tree t;
    EXPECT_TRUE(t.root.start());
    EXPECT_EQ(t.take(), (Log{"P:Initializing", "P:Idle", "P:Starting", "P:Running"}));
    t.root.deinit();
    EXPECT_EQ(t.take(), (Log{"P:Stopping", "P:Idle", "P:Deinitializing", "P:Uninitialized"}));
}

TEST(NodeLifecycle, RestingStatesMakeTheirOperationsNoOps) {
    Tree t;
    int calls = 0;
    t.root.setInitCallback([&] { return ++calls, true; });
    t.root.setStartCallback([&] { return ++calls, true; });
    t.root.deinit();
    EXPECT_TRUE(t.take().empty());
    EXPECT_TRUE(t.root.init());
    t.take();
    calls = 0;
    EXPECT_TRUE(t.root.init());
    t.root.stop();
    EXPECT_TRUE(t.take().empty());
    EXPECT_TRUE(t.root.start());
    t.take();
    calls = 0;
    EXPECT_TRUE(t.root.start());
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(calls, 0);
}

TEST(NodeLifecycle, EveryGuardThrowsItsTextAndKeepsTheState) {
    const char* const init = "initializing failed: state != Uninitialized";
    const char* const start = "starting failed: state != Idle";
    const char* const stop = "stopping failed: state != Running";
    const char* const deinit = "deinitializing failed: state != Idle";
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
    const std::pair<const char * Case::*, std::function<void(qn::NodeBase&)>> operations[] = {
        {&Case::init, [](qn::NodeBase& n) { n.init(); }},
        {&Case::start, [](qn::NodeBase& n) { n.start(); }},
        {&Case::stop, [](qn::NodeBase& n) { n.stop(); }},
        {&Case::deinit, [](qn::NodeBase& n) { n.deinit(); }},
    };
    for (const auto& c : cases) {
        for (const auto& [expected, operation] : operations) {
            qn::NodeBase node;
            node.setState(c.state);
            int emitted = 0;
            sigslot::scoped_connection s = node.onStateChanged([&] { ++emitted; });
            if (c.*expected == nullptr) {
                EXPECT_NO_THROW(operation(node)) << stateName(c.state);
                continue;
            }
            try {
                operation(node);
                ADD_FAILURE() << stateName(c.state) << ": expected " << c.*expected;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.*expected) << stateName(c.state);
            }
            EXPECT_EQ(node.state(), c.state);
            EXPECT_EQ(emitted, 0);
        }
    }
}

TEST(NodeLifecycle, OwnInitFailureStaysInitializingSilently) {
    Tree t;
    qn::NodeBase* child = t.add(&t.root, "a");
    t.root.setInitCallback([] { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root.init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(t.root.state(), State::Initializing);
    EXPECT_EQ(child->state(), State::Uninitialized);
    EXPECT_EQ(t.take(), Log{"P:Initializing"});
    EXPECT_THROW(t.root.init(), std::runtime_error);
    try {
        t.root.deinit();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "deinitializing failed: state != Idle");
    }
}

TEST(NodeLifecycle, MiddleChildFailureIsReportedByEveryAncestorWithoutRollback) {
    Tree t;
    qn::NodeBase* group = t.add(&t.root, "group");
    qn::NodeBase* a = t.add(group, "a");
    qn::NodeBase* b = t.add(group, "b");
    qn::NodeBase* c = t.add(group, "c");
    b->setInitCallback([] { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root.init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to initialize node b\nfailed to initialize node group\n");
    EXPECT_EQ(a->state(), State::Idle);
    EXPECT_EQ(b->state(), State::Initializing);
    EXPECT_EQ(c->state(), State::Uninitialized);
    EXPECT_EQ(group->state(), State::Initializing);
    EXPECT_EQ(t.root.state(), State::Initializing);
}

TEST(NodeLifecycle, ChildStartFailureLeavesTheStartedOnesRunning) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root, "a");
    qn::NodeBase* b = t.add(&t.root, "b");
    qn::NodeBase* c = t.add(&t.root, "c");
    b->setStartCallback([] { return false; });
    ASSERT_TRUE(t.root.init());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.root.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to start node b\n");
    EXPECT_EQ(a->state(), State::Running);
    EXPECT_EQ(b->state(), State::Starting);
    EXPECT_EQ(c->state(), State::Idle);
    EXPECT_EQ(t.root.state(), State::Starting);
}

TEST(NodeLifecycle, ThrowsPassThroughAncestorsUnreported) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root, "a");
    a->setStartCallback([]() -> bool { throw std::logic_error("camera gone"); });
    a->setState(State::Running);
    a->setState(State::Idle);
    testing::internal::CaptureStderr();
    try {
        t.root.start();
        ADD_FAILURE() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "camera gone");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a->state(), State::Starting);
    EXPECT_EQ(t.root.state(), State::Starting);

    // A child in the wrong state throws its guard through the parent.
    Tree u;
    qn::NodeBase* x = u.add(&u.root, "x");
    x->setState(State::Stopping);
    EXPECT_THROW(u.root.init(), std::runtime_error);
    EXPECT_EQ(u.root.state(), State::Initializing);
}

TEST(NodeLifecycle, StopAndDeinitCallbacksTakeOverTheChildren) {
    Tree t;
    qn::NodeBase* a = t.add(&t.root, "a");
    int stops = 0, deinits = 0;
    t.root.setStopCallback([&] { ++stops; });
    t.root.setDeinitCallback([&] { ++deinits; });
    ASSERT_TRUE(t.root.start());
    t.root.stop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(t.root.state(), State::Idle);
    EXPECT_EQ(a->state(), State::Running);
    t.take();
    ASSERT_TRUE(t.root.start()); // finds the child running and leaves it so
    EXPECT_EQ(t.take(), (Log{"P:Starting", "P:Running"}));
    EXPECT_EQ(a->state(), State::Running);

    t.root.deinit(); // stops itself first, through the callback
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(deinits, 1);
    EXPECT_EQ(t.root.state(), State::Uninitialized);
    EXPECT_EQ(a->state(), State::Running);
    try {
        t.root.init();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "initializing failed: state != Uninitialized");
    }
    EXPECT_EQ(t.root.state(), State::Initializing);

    // An empty function removes the callback again.
    qn::NodeBase n;
    n.addNode("c", std::make_unique<qn::NodeBase>());
    n.setStopCallback([] {});
    n.setStopCallback(nullptr);
    ASSERT_TRUE(n.start());
    n.stop();
    EXPECT_EQ(n.node("c")->state(), State::Idle);
}

TEST(NodeLifecycle, SetStateAnnouncesEvenTheSameValue) {
    Tree t;
    t.root.setState(State::Uninitialized);
    t.root.setState(State::Running);
    EXPECT_EQ(t.take(), (Log{"P:Uninitialized", "P:Running"}));
    EXPECT_EQ(t.root.state(), State::Running);
}

// ---- publishing -----------------------------------------------------------------------------

// A node with integer settings bound to its own variables.
struct Settings : qn::NodeBase {
    explicit Settings(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            add(name);
        }
    }
    void add(const std::string& name) { addProperty(name, qn::bindProperty(values[name])); }
    std::map<std::string, int> values;
};

Log keys(const qn::NodeBase& node) {
    Log result;
    for (const auto& entry : node.properties()) {
        result.push_back(entry.first);
    }
    return result;
}

// Adds `child` to `parent` under `name` and returns it.
template <typename T>
T* place(qn::NodeBase& parent, const std::string& name, std::unique_ptr<T> child) {
    T* raw = child.get();
    parent.addNode(name, std::move(child));
    return raw;
}

TEST(NodePublishing, LinksForwardToTheChildAndAreAnnouncedInNameOrder) {
    qn::NodeBase node;
    auto* cam = place(
        node, "cam",
        std::make_unique<Settings>(std::initializer_list<const char*>{"mode", "exposure", "gain"}));
    SignalLog log(node);
    node.publishChildProperties("cam", "cam_", {}, false);
    EXPECT_EQ(log.events, (Log{"propertyAdded:cam_exposure", "propertyAdded:cam_gain",
                               "propertyAdded:cam_mode"}));
    qn::PropertyBase* link = node.property("cam_gain");
    EXPECT_EQ(link->name(), "");
    EXPECT_EQ(link->parent(), nullptr);
    EXPECT_EQ(&link->value(), &cam->property("gain")->value());
    link->value().setFromString("12");
    EXPECT_EQ(cam->values["gain"], 12);
    cam->values["exposure"] = 40;
    EXPECT_EQ(node.property("cam_exposure")->value().getAsString(), "40");
}

TEST(NodePublishing, SelectionFollowsNamesAndExclude) {
    struct Case {
        std::set<std::string> names;
        bool exclude;
        Log expected;
    };
    const Case cases[] = {
        {{}, false, {"cam_exposure", "cam_gain", "cam_mode"}},
        {{}, true, {"cam_exposure", "cam_gain", "cam_mode"}},
        {{"gain"}, false, {"cam_gain"}},
        {{"gain"}, true, {"cam_exposure", "cam_mode"}},
        {{"gain", "absent"}, false, {"cam_gain"}},
        {{"absent"}, false, {}},
    };
    for (const auto& c : cases) {
        qn::NodeBase node;
        auto* cam = place(node, "cam",
                          std::make_unique<Settings>(
                              std::initializer_list<const char*>{"exposure", "gain", "mode"}));
        node.publishChildProperties("cam", "cam_", c.names, c.exclude);
        EXPECT_EQ(keys(node), c.expected);
        // Later additions are selected the same way.
        cam->add("gain2");
        cam->add("absent");
        Log later = c.expected;
        for (const char* added : {"gain2", "absent"}) {
            if (c.names.empty() || (c.names.count(added) != 0) != c.exclude) {
                later.push_back(std::string("cam_") + added);
            }
        }
        std::sort(later.begin(), later.end());
        EXPECT_EQ(keys(node), later);
    }
}

TEST(NodePublishing, PrefixesFormNamesAsTheyAre) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    cam->add("a.b"); // published from the map, under its whole name
    node.addProperty("own", std::make_unique<TestProperty>());
    node.publishChildProperties("cam", "", {}, false);
    EXPECT_EQ(keys(node), (Log{"a.b", "gain", "own"}));
    node.publishChildProperties("cam", "cam.", {}, false);
    EXPECT_EQ(keys(node), (Log{"cam.a.b", "cam.gain", "own"}));
    // The node's lookup reads the dotted link name as a path into the child.
    EXPECT_EQ(node.property("cam.gain"), cam->property("gain"));
    EXPECT_EQ(&node.properties().at("cam.gain")->value(), &cam->property("gain")->value());
    EXPECT_EQ(&node.properties().at("cam.a.b")->value(), &cam->properties().at("a.b")->value());
}

TEST(NodePublishing, UnpublishWithdrawsOnlyItsOwnLinks) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    place(node, "lens", std::make_unique<Settings>(std::initializer_list<const char*>{"focus"}));
    node.addProperty("own", std::make_unique<TestProperty>());
    node.publishChildProperties("cam", "cam_", {}, false);
    node.publishChildProperties("lens", "lens_", {}, false);
    SignalLog log(node);
    node.unpublishChildProperties("cam");
    EXPECT_EQ(keys(node), (Log{"lens_focus", "own"}));
    ASSERT_EQ(log.events.size(), 4u); // withdrawn in address order, each announced twice
    EXPECT_EQ(log.events[0].substr(0, 22), "propertyAboutToRemove:");
    EXPECT_EQ(log.events[1], "propertyRemoved:" + log.events[0].substr(22));
    std::sort(log.events.begin(), log.events.end());
    EXPECT_EQ(log.events, (Log{"propertyAboutToRemove:cam_gain", "propertyAboutToRemove:cam_mode",
                               "propertyRemoved:cam_gain", "propertyRemoved:cam_mode"}));
    log.events.clear();
    node.unpublishChildProperties("cam");
    node.unpublishChildProperties("never");
    cam->add("later");
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(keys(node), (Log{"lens_focus", "own"}));
}

TEST(NodePublishing, RepublishingLeavesExactlyTheNewLinks) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    node.publishChildProperties("cam", "a_", {}, false);
    node.publishChildProperties("cam", "b_", {}, false);
    EXPECT_EQ(keys(node), (Log{"b_gain", "b_mode"}));

    // Same prefix: the new links take the old names before the old publication is dismantled,
    // which must then leave them alone.
    node.publishChildProperties("cam", "b_", {"gain"}, false);
    EXPECT_EQ(keys(node), Log{"b_gain"});
    node.property("b_gain")->value().setFromString("3");
    EXPECT_EQ(cam->values["gain"], 3);
    cam->add("later");
    EXPECT_EQ(keys(node), Log{"b_gain"});
    node.unpublishChildProperties("cam");
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, MissingChildIsRefusedWithItsName) {
    qn::NodeBase node;
    place(node, "a", std::make_unique<qn::NodeBase>());
    for (const std::string name : {"cam", "a.cam", "a.", ""}) {
        try {
            node.publishChildProperties(name, "p_", {}, false);
            ADD_FAILURE() << "expected std::invalid_argument for " << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "child node\"" + name + "\" not found");
        }
    }
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, CreatePropertyLinkReplacesWhateverIsThere) {
    Log destroyed;
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    node.addProperty("x", std::make_unique<TestProperty>(&destroyed, "own x"));
    bool aliveWhenAnnounced = false;
    sigslot::scoped_connection c = node.onPropertyAdded(
        [&](std::string name) { aliveWhenAnnounced = name == "x" && destroyed.empty(); });
    qn::PropertyBase* link = node.createPropertyLink("x", cam->property("gain"));
    EXPECT_TRUE(aliveWhenAnnounced);
    EXPECT_EQ(destroyed, Log{"own x"});
    EXPECT_EQ(node.property("x"), link);
    EXPECT_EQ(link->name(), "");
    EXPECT_EQ(&link->value(), &cam->property("gain")->value());

    try {
        node.createPropertyLink("y", nullptr);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "property link y has no target");
    }
    // A link that would forward to the property it replaces, directly or through links.
    node.createPropertyLink("z", link);
    EXPECT_THROW(node.createPropertyLink("x", link), std::invalid_argument);
    EXPECT_THROW(node.createPropertyLink("x", node.property("z")), std::invalid_argument);
    EXPECT_THROW(cam->createPropertyLink("gain", node.property("z")), std::invalid_argument);
    EXPECT_EQ(keys(node), (Log{"x", "z"}));
}

TEST(NodePublishing, RemovingTheChildWithdrawsItsLinksBeforeAnnouncing) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    node.publishChildProperties("cam", "cam_", {}, false);
    SignalLog log(node);
    node.removeNode(cam);
    EXPECT_EQ(log.events, (Log{"propertyAboutToRemove:cam_gain", "propertyRemoved:cam_gain",
                               "nodeAboutToRemove:cam", "nodeRemoved:cam"}));
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, RemovingAPublishedPropertyWithdrawsItsLink) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    node.publishChildProperties("cam", "cam_", {}, false);
    SignalLog log(node);
    cam->removeProperty(cam->property("gain"));
    EXPECT_EQ(log.events, (Log{"propertyAboutToRemove:cam_gain", "propertyRemoved:cam_gain"}));
    EXPECT_EQ(keys(node), Log{"cam_mode"});

    // A name the publication no longer owns is left to its new owner.
    node.createPropertyLink("cam_mode", node.node("cam")->property("mode"));
    cam->removeProperty(cam->property("mode"));
    EXPECT_EQ(keys(node), Log{"cam_mode"});
    node.removeProperty(node.property("cam_mode")); // the client's own link, ended by the client
    node.unpublishChildProperties("cam");
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, ReplacingAChildPropertyRelinksThePublication) {
    qn::NodeBase root;
    auto* group = place(root, "group", std::make_unique<qn::NodeBase>());
    auto* cam =
        place(*group, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    group->publishChildProperties("cam", "cam_", {}, false);
    root.publishChildProperties("group", "g_", {}, false);
    // The camera's own gain gives way to a link to its mode: every link above follows.
    cam->createPropertyLink("gain", cam->property("mode"));
    root.property("g_cam_gain")->value().setFromString("6");
    EXPECT_EQ(cam->values["mode"], 6);
    EXPECT_EQ(&group->property("cam_gain")->value(), &cam->property("mode")->value());
    group->unpublishChildProperties("cam");
    EXPECT_TRUE(root.properties().empty());
    EXPECT_TRUE(group->properties().empty());
}

TEST(NodePublishing, LinksTheNodeNoLongerHoldsAreForgotten) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    node.publishChildProperties("cam", "cam_", {}, false);
    // Removed by the client, then other properties come: the publication must not take any of
    // them for its own, whatever address they get.
    node.removeProperty(node.property("cam_gain"));
    for (int i = 0; i < 8; ++i) {
        node.addProperty("own" + std::to_string(i), std::make_unique<TestProperty>());
    }
    node.createPropertyLink("cam_mode", cam->property("gain"));
    node.unpublishChildProperties("cam");
    EXPECT_EQ(node.properties().size(), 9u);
    EXPECT_EQ(&node.property("cam_mode")->value(), &cam->property("gain")->value());
}

TEST(NodePublishing, APublicationBelowEndsWhenAnyNodeOnItsPathGoes) {
    // root publishes a.b.c; each way of taking a node of the path away ends it.
    enum class Cut { RemoveA, RemoveB, RemoveC, RemoveProperty };
    for (const Cut cut : {Cut::RemoveA, Cut::RemoveB, Cut::RemoveC, Cut::RemoveProperty}) {
        qn::NodeBase root;
        auto* a = place(root, "a", std::make_unique<qn::NodeBase>());
        auto* b = place(*a, "b", std::make_unique<qn::NodeBase>());
        auto* c =
            place(*b, "c",
                  std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
        root.publishChildProperties("a.b.c", "c_", {}, false);
        ASSERT_EQ(keys(root), (Log{"c_gain", "c_mode"}));
        root.property("c_gain")->value().setFromString("5");
        EXPECT_EQ(c->values["gain"], 5);
        Log expected;
        switch (cut) {
        case Cut::RemoveA:
            root.removeNode(a);
            break;
        case Cut::RemoveB:
            a->removeNode(b);
            break;
        case Cut::RemoveC:
            b->removeNode(c);
            break;
        case Cut::RemoveProperty:
            c->removeProperty(c->property("gain"));
            expected = {"c_mode"};
            break;
        }
        EXPECT_EQ(keys(root), expected);
        if (cut == Cut::RemoveA) {
            continue;
        }
        // The publication is gone from the node, or it still follows its child.
        if (cut == Cut::RemoveProperty) {
            c->add("later");
            EXPECT_EQ(keys(root), (Log{"c_later", "c_mode"}));
        } else {
            a->addNode("b2", std::make_unique<qn::NodeBase>());
            EXPECT_THROW(root.publishChildProperties("a.b.c", "x_", {}, false),
                         std::invalid_argument);
        }
    }
}

TEST(NodePublishing, RemovingASiblingOnThePathKeepsThePublication) {
    qn::NodeBase root;
    auto* a = place(root, "a", std::make_unique<qn::NodeBase>());
    auto* b =
        place(*a, "b", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    auto* other = place(*a, "bb", std::make_unique<qn::NodeBase>());
    root.publishChildProperties("a.b", "", {}, false);
    a->removeNode(other);
    EXPECT_EQ(keys(root), Log{"gain"});
    b->add("mode");
    EXPECT_EQ(keys(root), (Log{"gain", "mode"}));
}

TEST(NodePublishing, ChainsOfPublicationsUnwind) {
    qn::NodeBase root;
    auto* group = place(root, "group", std::make_unique<qn::NodeBase>());
    auto* cam =
        place(*group, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    group->publishChildProperties("cam", "cam_", {}, false);
    root.publishChildProperties("group", "g_", {}, false);
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));
    root.property("g_cam_gain")->value().setFromString("9");
    EXPECT_EQ(cam->values["gain"], 9);

    // Later additions travel up the chain; removals too.
    cam->add("zoom");
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode", "g_cam_zoom"}));
    cam->removeProperty(cam->property("zoom"));
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));

    // Republishing below with the same prefix re-links the chain to the new links.
    group->publishChildProperties("cam", "cam_", {}, false);
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));
    root.property("g_cam_mode")->value().setFromString("4");
    EXPECT_EQ(cam->values["mode"], 4);

    // Ending the lower publication ends the links above it.
    group->unpublishChildProperties("cam");
    EXPECT_TRUE(root.properties().empty());
    group->publishChildProperties("cam", "cam_", {}, false);
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));
    group->removeNode(cam);
    EXPECT_TRUE(root.properties().empty());
    EXPECT_TRUE(group->properties().empty());
}

TEST(NodePublishing, DestroyingNodesWithPublicationsIsSafe) {
    Log events;
    {
        qn::NodeBase root;
        auto* group = place(root, "group", std::make_unique<qn::NodeBase>());
        auto* cam = place(*group, "cam",
                          std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
        group->publishChildProperties("cam", "cam_", {}, false);
        root.publishChildProperties("group", "g_", {}, false);
        root.publishChildProperties("group.cam", "c_", {}, false);
        for (qn::NodeBase* n : {&root, group, static_cast<qn::NodeBase*>(cam)}) {
            n->onPropertyAboutToRemove([&](std::string name) { events.push_back(name); });
            n->onPropertyRemoved([&](std::string name) { events.push_back(name); });
        }
    }
    EXPECT_TRUE(events.empty());

    // A publishing node destroyed below a living parent that publishes its links.
    qn::NodeBase root;
    auto* group = place(root, "group", std::make_unique<qn::NodeBase>());
    place(*group, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    group->publishChildProperties("cam", "cam_", {}, false);
    root.publishChildProperties("group", "g_", {}, false);
    root.publishChildProperties("group.cam", "c_", {}, false);
    root.removeNode(group);
    EXPECT_TRUE(root.properties().empty());
}

TEST(NodePublishing, AClientPublisherIsFollowedLikeTheNodesOwn) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    {
        qn::NodeBase::PropertyPublisher publisher(&node, cam, "p_", {}, false);
        EXPECT_EQ(keys(node), Log{"p_gain"});
        node.removeProperty(node.property("p_gain"));
        cam->add("mode");
        EXPECT_EQ(keys(node), Log{"p_mode"});
    }
    EXPECT_TRUE(node.properties().empty());
    cam->add("late");
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, APublisherThatFailsLeavesNothingBehind) {
    // Published onto itself, a link would replace its own target: refused, and the failed
    // publisher stays registered nowhere (ASan sees it if it does).
    Settings node({"a", "b"});
    node.createPropertyLink("a_link", node.property("a"));
    try {
        qn::NodeBase::PropertyPublisher publisher(&node, &node, "", {}, false);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "property link a would replace its own target");
    }
    EXPECT_EQ(keys(node), (Log{"a", "a_link", "b"}));
    node.removeProperty(node.property("b")); // no publisher is left to be told
    node.add("c");
    EXPECT_EQ(keys(node), (Log{"a", "a_link", "c"}));
}

// ---- teardown -------------------------------------------------------------------------------

// root { A { x }, B }. A publishes x ("x_"); root publishes A ("a_", which reaches x through
// A's links) and A.x ("ax_"); a client's own publisher puts B's settings on root ("b_"), and a
// client link on root ("zoom") forwards to x's zoom.
enum PublishedStep {
    RemoveA,        // root.removeNode(A)
    RemoveB,        // root.removeNode(B)
    RemoveX,        // A.removeNode(x)
    UnpublishA,     // root.unpublishChildProperties("A")
    RemoveExposure, // x.removeProperty(exposure), a published property
    DropPublisher,  // the client destroys its publisher
    RemoveLink,     // the client removes its link from root
    DestroyRoot,    // the client destroys the root
    PublishedStepCount
};
const char* const kPublishedStepNames[] = {"removeA",    "removeB",        "removeX",
                                           "unpublishA", "removeExposure", "dropPublisher",
                                           "removeLink", "destroyRoot"};

// What the client knows about the scene, and which orders it may take.
struct PublishedModel {
    using Outcome = qn::test::StepOutcome;

    // A step whose object is already gone cannot be reached and is skipped; a step that would
    // break an ownership rule (a client publisher outliving its nodes, a client link outliving
    // its target) is not an order a client may take.
    Outcome outcome(int step) const {
        switch (step) {
        case RemoveA:
            return !root || !a ? Outcome::Skip : linked ? Outcome::Illegal : Outcome::Run;
        case RemoveB:
            return !root || !b ? Outcome::Skip : publisher ? Outcome::Illegal : Outcome::Run;
        case RemoveX:
            return !root || !x ? Outcome::Skip : linked ? Outcome::Illegal : Outcome::Run;
        case UnpublishA:
            return root ? Outcome::Run : Outcome::Skip;
        case RemoveExposure:
            return root && x && exposure ? Outcome::Run : Outcome::Skip;
        case DropPublisher:
            return publisher ? Outcome::Run : Outcome::Skip;
        case RemoveLink:
            return root && linked ? Outcome::Run : Outcome::Skip;
        default:
            return publisher ? Outcome::Illegal : Outcome::Run;
        }
    }

    void apply(int step) {
        switch (step) {
        case RemoveA:
            a = x = false;
            break;
        case RemoveB:
            b = false;
            break;
        case RemoveX:
            x = false;
            break;
        case UnpublishA:
            publishedA = false;
            break;
        case RemoveExposure:
            exposure = false;
            break;
        case DropPublisher:
            publisher = false;
            break;
        case RemoveLink:
            linked = false;
            break;
        default:
            root = a = b = x = linked = false;
            break;
        }
    }
    // The properties root must hold, by name.
    Log rootKeys() const {
        Log k;
        if (a && publishedA) {
            k.insert(k.end(), {"a_gain", "a_mode"});
            if (x) {
                if (exposure) {
                    k.push_back("a_x_exposure");
                }
                k.push_back("a_x_zoom");
            }
        }
        if (x) {
            if (exposure) {
                k.push_back("ax_exposure");
            }
            k.push_back("ax_zoom");
        }
        if (publisher) {
            k.push_back("b_level");
        }
        if (linked) {
            k.push_back("zoom");
        }
        std::sort(k.begin(), k.end());
        return k;
    }

    Log aKeys() const {
        Log k{"gain", "mode"};
        if (x) {
            if (exposure) {
                k.push_back("x_exposure");
            }
            k.push_back("x_zoom");
        }
        return k;
    }

    bool root = true, a = true, b = true, x = true;
    bool publishedA = true, exposure = true, publisher = true, linked = true;
};

struct PublishedScene {
    PublishedScene() : root(std::make_unique<qn::NodeBase>()) {
        a = place(*root, "A",
                  std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
        b = place(*root, "B",
                  std::make_unique<Settings>(std::initializer_list<const char*>{"level"}));
        x = place(
            *a, "x",
            std::make_unique<Settings>(std::initializer_list<const char*>{"exposure", "zoom"}));
        a->publishChildProperties("x", "x_");
        root->publishChildProperties("A", "a_");
        root->publishChildProperties("A.x", "ax_");
        publisher = std::make_unique<qn::NodeBase::PropertyPublisher>(
            root.get(), b, "b_", std::set<std::string>{}, false);
        link = root->createPropertyLink("zoom", x->property("zoom"));
        // A client watching a published setting, and one following A's properties, with
        // handles that outlive what they watch.
        zoomWatch = root->property("a_x_zoom")->onValueChanged([this] { ++zoomChanges; });
        addedWatch = a->onPropertyAdded([this](const std::string&) { ++addedToA; });
    }

    ~PublishedScene() {
        root.reset();
        addedWatch.disconnect();
    }

    void perform(int step, const PublishedModel&) {
        switch (step) {
        case RemoveA:
            root->removeNode(a);
            break;
        case RemoveB:
            root->removeNode(b);
            break;
        case RemoveX:
            a->removeNode(x);
            break;
        case UnpublishA:
            root->unpublishChildProperties("A");
            break;
        case RemoveExposure:
            x->removeProperty(x->property("exposure"));
            break;
        case DropPublisher:
            publisher.reset();
            break;
        case RemoveLink:
            root->removeProperty(link);
            break;
        default:
            root.reset();
            break;
        }
    }

    // The settings a root link must forward to, found from the link's name.
    qn::PropertyBase* targetOf(const std::string& name) const {
        const auto after = [&name](std::size_t n) { return name.substr(n); };
        if (name == "zoom") {
            return x->property("zoom");
        }
        if (name.compare(0, 4, "a_x_") == 0) {
            return x->property(after(4));
        }
        if (name.compare(0, 3, "ax_") == 0) {
            return x->property(after(3));
        }
        if (name.compare(0, 2, "a_") == 0) {
            return a->property(after(2));
        }
        return b->property(after(2));
    }

    // Reads and writes every property of the tree, links included.
    void touchAll(const qn::NodeBase& node) {
        for (const auto& entry : node.properties()) {
            const std::string text = std::to_string(++written);
            entry.second->value().setFromString(text);
            EXPECT_EQ(entry.second->value().getAsString(), text) << entry.first;
        }
        for (const auto& entry : node.nodes()) {
            touchAll(*entry.second);
        }
    }

    // A property added to `node` and removed again must reach exactly the publications that
    // follow it, and leave no link behind.
    void probe(Settings* node, const PublishedModel& m, const Log& onRoot) {
        node->add("probe");
        Log expected = m.rootKeys();
        expected.insert(expected.end(), onRoot.begin(), onRoot.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys(*root), expected);
        node->removeProperty(node->property("probe"));
        EXPECT_EQ(keys(*root), m.rootKeys());
    }

    void check(const PublishedModel& m) {
        ASSERT_EQ(root == nullptr, !m.root);
        if (!m.root) {
            return;
        }
        const Log rootKeys = m.rootKeys();
        EXPECT_EQ(keys(*root), rootKeys);
        for (const std::string& name : rootKeys) {
            EXPECT_EQ(&root->property(name)->value(), &targetOf(name)->value()) << name;
        }
        if (m.a) {
            EXPECT_EQ(root->node("A"), a);
            EXPECT_EQ(keys(*a), m.aKeys());
        } else {
            EXPECT_THROW(root->node("A"), std::out_of_range);
        }
        if (m.x) {
            EXPECT_EQ(root->node("A.x"), x);
            EXPECT_EQ(&root->property("A.x_zoom")->value(), &x->property("zoom")->value());
        } else {
            EXPECT_THROW(root->node("A.x"), std::out_of_range);
        }
        EXPECT_EQ(root->nodes().count("B") != 0, m.b);
        if (m.x) {
            const int before = zoomChanges;
            x->property("zoom")->notifyChanged();
            EXPECT_EQ(zoomChanges - before, 1);
        }
        touchAll(*root);
        if (m.x) {
            Log above;
            if (m.publishedA) {
                above.push_back("a_x_probe");
            }
            above.push_back("ax_probe");
            probe(x, m, above);
        }
        if (m.a) {
            const int before = addedToA;
            probe(a, m, m.publishedA ? Log{"a_probe"} : Log{});
            EXPECT_EQ(addedToA - before, 1);
        }
        if (m.b) {
            probe(b, m, m.publisher ? Log{"b_probe"} : Log{});
        }
    }

    int zoomChanges = 0;
    int addedToA = 0;
    sigslot::scoped_connection zoomWatch;
    sigslot::connection addedWatch;
    std::unique_ptr<qn::NodeBase> root;
    Settings* a = nullptr;
    Settings* b = nullptr;
    Settings* x = nullptr;
    std::unique_ptr<qn::NodeBase::PropertyPublisher> publisher;
    qn::PropertyBase* link = nullptr;
    int written = 0;
};

TEST(Teardown, EveryOrderOfRemovalsAndUnpublishingLeavesNoDanglingLink) {
    const auto counts =
        qn::test::playEveryOrder<PublishedModel, PublishedScene>(kPublishedStepNames);
    std::cout << "teardown of published properties: " << counts.orders << " orders of "
              << PublishedStepCount << " steps (" << counts.excluded
              << " more break an ownership rule), " << counts.sequences
              << " distinct sequences played, " << counts.performed << " steps run" << std::endl;
}

} // namespace
