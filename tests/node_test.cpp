/*
 * Checks how a node owns its children, inputs, outputs, methods and properties: adding, lookup by
 * dotted path, removal and destruction. Elements come in as unique_ptr, and the tests keep raw
 * pointers to compare with what lookups return later. Two kinds of record tell the order of
 * events: SignalLog collects the signals of a node, and a Log passed to a fake collects a label
 * when that fake is destroyed. A Log therefore has to outlive the elements that write to it.
 */
#include <qn/node.hpp>

#include "allocation_counter.hpp"
#include "expect_throw.hpp"
#include "fakes.hpp"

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
using qn::test::FakeInput;
using qn::test::FakeMethod;
using qn::test::FakeNode;
using qn::test::FakeOutput;
using qn::test::FakeProperty;
using qn::test::Log;
using qn::test::SignalLog;

TEST(NodeComposition, AddingSetsNameAndParentThenAnnounces) {
    qn::NodeBase node;
    SignalLog log(node);
    qn::InputBase* seen = nullptr;
    // The slot does the lookup itself, so seen is set only if the element is already in the map
    // when the signal is emitted. The scoped connection disconnects at the end of the test.
    sigslot::scoped_connection c =
        node.onInputAdded([&](std::string name) { seen = node.input(name); });
    auto input = std::make_unique<FakeInput>();
    qn::InputBase* raw = input.get();
    node.addInput("in", std::move(input));
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(raw->name(), "in");
    EXPECT_EQ(raw->parent(), &node);
    EXPECT_EQ(seen, raw); // reachable by lookup when the slot runs
    EXPECT_EQ(log.events_, Log{"inputAdded:in"});
    EXPECT_EQ(node.objectType(), qn::Object::Type::Node);
    EXPECT_EQ(node.state(), State::Uninitialized);
}

// One name is used for all five kinds. With a shared map the second add would be refused as a
// taken name.
TEST(NodeComposition, TheFiveMapsAreSeparateNamespaces) {
    qn::NodeBase node;
    node.addNode("x", std::make_unique<qn::NodeBase>());
    node.addInput("x", std::make_unique<FakeInput>());
    node.addOutput("x", std::make_unique<FakeOutput>());
    node.addMethod("x", std::make_unique<FakeMethod>());
    node.addProperty("x", std::make_unique<FakeProperty>());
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
    // Connected after the first add, so a log that stays empty means the refused add announced
    // nothing.
    SignalLog log(node);
    auto second = std::make_unique<T>();
    second->setName("old");
    T* raw = second.get();
    // second points to the derived type, so an add function that took a base pointer by value
    // would have emptied it in the conversion, before any check. The test holds only if the
    // refused call leaves the caller's own pointer alone.
    EXPECT_THROW_MSG(add(node, std::move(second)), std::runtime_error, expected);
    // Fatal on failure, because the next lines dereference second.
    ASSERT_EQ(second.get(), raw);
    EXPECT_EQ(second->name(), "old");
    EXPECT_EQ(second->parent(), nullptr);
    EXPECT_TRUE(log.events_.empty());
}

TEST(NodeComposition, TakenNameThrowsAndLeavesTheElementWithTheCaller) {
    expectTakenNameRefused<qn::NodeBase>(
        "node cam 1 already exists", [](auto& n, auto&& e) { n.addNode("cam 1", std::move(e)); });
    expectTakenNameRefused<FakeInput>("input in already exists",
                                      [](auto& n, auto&& e) { n.addInput("in", std::move(e)); });
    expectTakenNameRefused<FakeOutput>("output out already exists",
                                       [](auto& n, auto&& e) { n.addOutput("out", std::move(e)); });
    expectTakenNameRefused<FakeMethod>("method m already exists",
                                       [](auto& n, auto&& e) { n.addMethod("m", std::move(e)); });
    // The property case uses the empty name, which is a valid key and can be taken too. That is
    // why the expected text has two spaces in a row.
    expectTakenNameRefused<FakeProperty>(
        "property  already exists", [](auto& n, auto&& e) { n.addProperty("", std::move(e)); });
}

TEST(NodeComposition, NullElementIsRefused) {
    qn::NodeBase node;
    SignalLog log(node);
    EXPECT_THROW_MSG(node.addNode("a", nullptr), std::invalid_argument, "node a is null");
    EXPECT_THROW_MSG(node.addProperty("p", nullptr), std::invalid_argument, "property p is null");
    EXPECT_TRUE(node.nodes().empty());
    EXPECT_TRUE(node.properties().empty());
    EXPECT_TRUE(log.events_.empty());
}

TEST(NodeComposition, ClientsBindAPropertyInOneLine) {
    struct Camera : qn::NodeBase {
        // Default member initializers run before the constructor body, so gain_ already holds 1.5
        // when it is bound, although it is declared below.
        Camera() { addProperty("gain", qn::bindProperty(gain_, "sensor gain")); }
        double gain_ = 1.5;
    } camera;
    EXPECT_EQ(camera.property("gain")->description(), "sensor gain");
    EXPECT_EQ(camera.property("gain")->name(), "gain");
    // Writing through the property changes the bound member itself. 2.25 is exact in binary, so
    // the plain comparison below is reliable.
    camera.property("gain")->value().setFromString("2.25");
    EXPECT_EQ(camera.gain_, 2.25);
}

void expectMapAt(const std::function<void()>& lookup, const char* path) {
    // Untyped lookups report the text of the failed map access, which does not say what was asked
    // for. The path is streamed in so that a failure shows which call it came from.
    EXPECT_THROW_MSG(lookup(), std::out_of_range, "map::at") << path;
}

TEST(NodeComposition, LookupFollowsDottedPaths) {
    qn::NodeBase root;
    root.addNode("a", std::make_unique<qn::NodeBase>());
    qn::NodeBase* a = root.node("a");
    a->addNode("b", std::make_unique<qn::NodeBase>());
    qn::NodeBase* b = a->node("b");
    b->addInput("in", std::make_unique<FakeInput>());
    b->addOutput("out", std::make_unique<FakeOutput>());
    b->addMethod("m", std::make_unique<FakeMethod>());
    b->addProperty("p", std::make_unique<FakeProperty>());
    b->addNode("c", std::make_unique<qn::NodeBase>());

    EXPECT_EQ(root.node("a.b"), b);
    EXPECT_EQ(root.input("a.b.in"), b->inputs().at("in").get());
    EXPECT_EQ(root.output("a.b.out"), b->outputs().at("out").get());
    EXPECT_EQ(root.method("a.b.m"), b->methods().at("m").get());
    EXPECT_EQ(root.property("a.b.p"), b->properties().at("p").get());
    EXPECT_EQ(root.node("a.b.c")->objectPath(), "a.b.c");
    // A path is relative to the node it is asked of, so "b.in" from a and "a.b.in" from root are
    // the same input.
    EXPECT_EQ(a->input("b.in"), root.input("a.b.in"));

    // The failing paths differ in where they stop: a has no input zz, root has no child q, and c
    // exists but holds no inputs.
    expectMapAt([&] { root.input("a.zz"); }, "a.zz");
    expectMapAt([&] { root.input("q.in"); }, "q.in");
    expectMapAt([&] { root.input("a.b.c.in"); }, "a.b.c.in");
    // A trailing dot adds an empty last segment. "in" is then looked for among the child nodes of
    // b, where there is none.
    expectMapAt([&] { root.input("a.b.in."); }, "a.b.in.");
    // Names are compared with case, so "A" does not find the child "a".
    expectMapAt([&] { root.property("A.b.p"); }, "A.b.p");
    // The empty path is the key "", and root has no child of that name here.
    expectMapAt([&] { root.node(""); }, "");
}

TEST(NodeComposition, LookupOfShortNamesAllocatesNothing) {
    qn::NodeBase root;
    root.addNode("camera", std::make_unique<qn::NodeBase>());
    root.node("camera")->addNode("sensor", std::make_unique<qn::NodeBase>());
    root.node("camera.sensor")->addProperty("gain", std::make_unique<FakeProperty>());
    // The strings are built before the first count, so that their own storage is not charged to
    // the lookups. Each segment has at most six characters, which fits the in-place buffer of
    // std::string in the common standard libraries; longer names are not covered by this test.
    const std::string path = "camera.sensor.gain";
    const std::string nodePath = "camera.sensor";
    const std::string plain = "camera";
    const std::uint64_t before = qn::test::allocationCount();
    qn::PropertyBase* p = root.property(path);
    qn::NodeBase* n = root.node(nodePath);
    qn::NodeBase* c = root.node(plain);
    // Sampled before the first expectation, because the checks and objectPath() may allocate.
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
    a->addProperty("", std::make_unique<FakeProperty>());
    root.addProperty("x.y", std::make_unique<FakeProperty>());

    // The path ".a" splits into "" and "a", so it goes through the unnamed child and does not
    // reach the node "a" directly under root.
    EXPECT_EQ(root.node(".a"), unnamed->node("a"));
    // "a." splits into "a" and "", which names the property with the empty key in a.
    EXPECT_EQ(root.property("a."), a->properties().at("").get());
    expectMapAt([&] { root.property("x.y"); }, "x.y"); // read as property y of a child x
    // A dotted name can be added, but a path lookup splits it at the dot. The element is reached
    // through the map itself.
    EXPECT_EQ(root.properties().count("x.y"), 1u);
    EXPECT_EQ(root.properties().at("x.y")->name(), "x.y");
}

// Removes an element of one kind and records what the slots see.
template <typename T, typename Add, typename Remove, typename Lookup, typename Connect>
void expectAnnouncedRemoval(const std::string& kind, Add add, Remove remove, Lookup lookup,
                            Connect connectAboutToRemove, Connect connectRemoved) {
    SCOPED_TRACE(kind);
    qn::NodeBase node;
    // Holds an element under the same key "e" as node, so that a removal that went by name instead
    // of by pointer would take the wrong one.
    qn::NodeBase other;
    Log destroyed;
    add(node, "e", std::make_unique<T>(&destroyed, "gone"));
    add(node, "f", std::make_unique<T>());
    add(other, "e", std::make_unique<T>());

    SignalLog log(node);
    // A foreign element and a null pointer are both ignored without a signal. The cast is needed
    // because lookup returns the base type while remove takes a T*.
    remove(node, static_cast<T*>(lookup(other, "e")));
    remove(node, nullptr);
    EXPECT_TRUE(log.events_.empty());

    Log seen;
    auto probe = [&](const std::string& when) {
        // when is captured by copy, since it refers to a temporary that is gone once probe
        // returns, while the slot runs later. The rest is captured by reference and lives until
        // the end of the function.
        return [&, when](std::string name) {
            bool found = true;
            // The lookup throws for a missing name, so the exception is the expected answer in the
            // second signal.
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
    EXPECT_EQ(log.events_, (Log{kind + "AboutToRemove:e", kind + "Removed:e"}));
    // In the first signal the element can still be looked up and is alive. In the second it is out
    // of the map and already destroyed, so a slot has nothing but the name to work with.
    EXPECT_EQ(seen, (Log{"about found", "removed missing destroyed"}));
    EXPECT_EQ(destroyed, Log{"gone"});
    // The neighbour in the same node and the element of the same name in the other node must both
    // survive.
    EXPECT_EQ(lookup(node, "f")->name(), "f");
    EXPECT_EQ(lookup(other, "e")->name(), "e");
}

TEST(NodeComposition, RemovalIsAnnouncedBeforeAndAfterForEveryKind) {
    using N = qn::NodeBase;
    // The lambdas hide the differently named member functions, so the same checks run for each
    // kind. The two signal functions of a call share one template parameter and must have the same
    // type.
    expectAnnouncedRemoval<FakeNode>(
        "node", [](N& n, const char* k, auto e) { n.addNode(k, std::move(e)); },
        [](N& n, FakeNode* e) { n.removeNode(e); },
        [](N& n, const std::string& p) { return n.node(p); }, &N::onNodeAboutToRemove,
        &N::onNodeRemoved);
    expectAnnouncedRemoval<FakeInput>(
        "input", [](N& n, const char* k, auto e) { n.addInput(k, std::move(e)); },
        [](N& n, FakeInput* e) { n.removeInput(e); },
        [](N& n, const std::string& p) { return n.input(p); }, &N::onInputAboutToRemove,
        &N::onInputRemoved);
    expectAnnouncedRemoval<FakeOutput>(
        "output", [](N& n, const char* k, auto e) { n.addOutput(k, std::move(e)); },
        [](N& n, FakeOutput* e) { n.removeOutput(e); },
        [](N& n, const std::string& p) { return n.output(p); }, &N::onOutputAboutToRemove,
        &N::onOutputRemoved);
    expectAnnouncedRemoval<FakeMethod>(
        "method", [](N& n, const char* k, auto e) { n.addMethod(k, std::move(e)); },
        [](N& n, FakeMethod* e) { n.removeMethod(e); },
        [](N& n, const std::string& p) { return n.method(p); }, &N::onMethodAboutToRemove,
        &N::onMethodRemoved);
    expectAnnouncedRemoval<FakeProperty>(
        "property", [](N& n, const char* k, auto e) { n.addProperty(k, std::move(e)); },
        [](N& n, FakeProperty* e) { n.removeProperty(e); },
        [](N& n, const std::string& p) { return n.property(p); }, &N::onPropertyAboutToRemove,
        &N::onPropertyRemoved);
}

// Removal finds an element by pointer whatever its own name says: renamed since it was added
// (even to the key of another element), or a link, whose own name stays empty.
TEST(NodeComposition, RemovalFindsTheElementHeldWhateverItsOwnName) {
    qn::NodeBase node;
    auto* a = node.emplaceInput<FakeInput>("a");
    node.emplaceInput<FakeInput>("b");
    auto* target = node.emplaceProperty<FakeProperty>("target");
    qn::PropertyBase* link = node.createPropertyLink("alias", target);
    ASSERT_EQ(link->name(), "");
    const SignalLog log(node);

    // a is still stored under "a" but now calls itself "b". Removing it by its own name would take
    // the other input and leave this one.
    a->setName("b");
    node.removeInput(a);
    ASSERT_EQ(node.inputs().size(), 1u);
    EXPECT_EQ(node.inputs().count("b"), 1u);
    node.removeProperty(link);
    target->setName("elsewhere");
    node.removeProperty(target);
    EXPECT_TRUE(node.properties().empty());
    // The signals carry the key the element was stored under, not its present name: "a" although
    // it is now called "b", "alias" although the link is unnamed, and "target" although it was
    // renamed.
    EXPECT_EQ(log.events_, (Log{"inputAboutToRemove:a", "inputRemoved:a",
                                "propertyAboutToRemove:alias", "propertyRemoved:alias",
                                "propertyAboutToRemove:target", "propertyRemoved:target"}));
}

TEST(NodeComposition, RemovingAChildDestroysItsSubtree) {
    Log destroyed;
    qn::NodeBase root;
    root.addNode("a", std::make_unique<FakeNode>(&destroyed, "a"));
    root.node("a")->addNode("b", std::make_unique<FakeNode>(&destroyed, "a.b"));
    root.node("a.b")->addInput("in", std::make_unique<FakeInput>(&destroyed, "a.b.in"));
    // The pointer handed over belongs to root and dangles after this call.
    root.removeNode(root.node("a"));
    EXPECT_EQ(destroyed, (Log{"a", "a.b", "a.b.in"})); // each derived part goes before its members
    EXPECT_TRUE(root.nodes().empty());
}

TEST(NodeComposition, DestructionRunsNoSlotAndFollowsTheMemberOrder) {
    // Both logs are declared outside the block, so they are still alive when the destructors of
    // root and its elements write to them.
    Log destroyed;
    Log events;
    {
        FakeNode root(&destroyed, "root");
        root.addNode("child", std::make_unique<FakeNode>(&destroyed, "child"));
        root.node("child")->addProperty("p", std::make_unique<FakeProperty>(&destroyed, "child.p"));
        root.addInput("in", std::make_unique<FakeInput>(&destroyed, "in"));
        root.addOutput("out", std::make_unique<FakeOutput>(&destroyed, "out"));
        root.addMethod("m", std::make_unique<FakeMethod>(&destroyed, "m"));
        root.addProperty("p", std::make_unique<FakeProperty>(&destroyed, "p"));
        // Handles that outlive the node: their slots must be gone with it, never run.
        for (qn::NodeBase* node : {static_cast<qn::NodeBase*>(&root), root.node("child")}) {
            // The returned connection is dropped. A plain sigslot connection does not disconnect
            // when it goes away, so these slots are still connected when the node is destroyed,
            // which is what the test needs.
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
    // The derived part of root logs first. The members of its base then go in reverse order of
    // declaration, which gives properties, methods, outputs, inputs and child nodes. The child
    // repeats the pattern: "child" comes before its own "child.p".
    EXPECT_EQ(destroyed, (Log{"root", "p", "m", "out", "in", "child", "child.p"}));
}

} // namespace
