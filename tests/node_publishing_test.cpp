/*
 * Tests properties that a node publishes on behalf of a child: links named by a prefix plus the
 * child's property name, which forward to the child's own value. A publication follows its child,
 * so properties added or removed below appear and vanish above, also through chains of
 * publications. The first tests cover selection, naming, replacement and refusal; later ones end
 * publications from inside the slots they trigger. At the end a model and a real scene take the
 * same removal steps in different orders, and check() compares the scene with what the model
 * predicts.
 */
#include <qn/node.hpp>

#include "expect_throw.hpp"
#include "fakes.hpp"
#include "teardown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using qn::test::FakeProperty;
using qn::test::keys;
using qn::test::Log;
using qn::test::place;
using qn::test::Settings;
using qn::test::SignalLog;

TEST(NodePublishing, LinksForwardToTheChildAndAreAnnouncedInNameOrder) {
    qn::NodeBase node;
    auto* cam = place(
        node, "cam",
        std::make_unique<Settings>(std::initializer_list<const char*>{"mode", "exposure", "gain"}));
    SignalLog log(node);
    node.publishChildProperties("cam", "cam_", {}, false);
    EXPECT_EQ(log.events_, (Log{"propertyAdded:cam_exposure", "propertyAdded:cam_gain",
                                "propertyAdded:cam_mode"}));
    qn::PropertyBase* link = node.property("cam_gain");
    // The name belongs to the map entry in node, so the link has neither name nor parent of its
    // own.
    EXPECT_EQ(link->name(), "");
    EXPECT_EQ(link->parent(), nullptr);
    // Both calls return the same object, so the link keeps no copy. Writes through the link and
    // changes made in the child show on both sides.
    EXPECT_EQ(&link->value(), &cam->property("gain")->value());
    link->value().setFromString("12");
    EXPECT_EQ(cam->values_["gain"], 12);
    cam->values_["exposure"] = 40;
    EXPECT_EQ(node.property("cam_exposure")->value().getAsString(), "40");
}

TEST(NodePublishing, SelectionFollowsNamesAndExclude) {
    struct Case {
        std::set<std::string> names;
        bool exclude;
        Log expected;
    };
    // An empty set selects everything, whichever way exclude is set. Otherwise exclude turns the
    // set from the names to take into the names to leave out, and a name the child lacks changes
    // nothing.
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
            // The selection rule once more: take all for an empty set, else take a name if being
            // listed differs from exclude. For {"gain"} with exclude true, gain2 is not listed,
            // false != true holds, and cam_gain2 is expected. For {"gain", "absent"} without
            // exclude it is absent that is taken.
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
    node.addProperty("own", std::make_unique<FakeProperty>());
    node.publishChildProperties("cam", "", {}, false);
    EXPECT_EQ(keys(node), (Log{"a.b", "gain", "own"}));
    node.publishChildProperties("cam", "cam.", {}, false);
    EXPECT_EQ(keys(node), (Log{"cam.a.b", "cam.gain", "own"}));
    // The node's lookup reads the dotted link name as a path into the child.
    EXPECT_EQ(node.property("cam.gain"), cam->property("gain"));
    // at() takes the key as a whole and so reaches the link itself, where property() would walk to
    // cam and return cam's own property.
    EXPECT_EQ(&node.properties().at("cam.gain")->value(), &cam->property("gain")->value());
    // property("a.b") on cam would look for b below a child named a, so both sides go through the
    // map.
    EXPECT_EQ(&node.properties().at("cam.a.b")->value(), &cam->properties().at("a.b")->value());
}

TEST(NodePublishing, UnpublishWithdrawsOnlyItsOwnLinks) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    place(node, "lens", std::make_unique<Settings>(std::initializer_list<const char*>{"focus"}));
    node.addProperty("own", std::make_unique<FakeProperty>());
    node.publishChildProperties("cam", "cam_", {}, false);
    node.publishChildProperties("lens", "lens_", {}, false);
    SignalLog log(node);
    node.unpublishChildProperties("cam");
    EXPECT_EQ(keys(node), (Log{"lens_focus", "own"}));
    // Withdrawn in the order they were published, each announced twice.
    EXPECT_EQ(log.events_, (Log{"propertyAboutToRemove:cam_gain", "propertyRemoved:cam_gain",
                                "propertyAboutToRemove:cam_mode", "propertyRemoved:cam_mode"}));
    log.events_.clear();
    node.unpublishChildProperties("cam");
    node.unpublishChildProperties("never");
    // The ended publication no longer follows the child, so this adds no link.
    cam->add("later");
    EXPECT_TRUE(log.events_.empty());
    EXPECT_EQ(keys(node), (Log{"lens_focus", "own"}));
}

TEST(NodePublishing, RepublishingLeavesExactlyTheNewLinks) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam",
              std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
    node.publishChildProperties("cam", "a_", {}, false);
    // For the same child name the second call replaces the first publication, even though the
    // prefix differs.
    node.publishChildProperties("cam", "b_", {}, false);
    EXPECT_EQ(keys(node), (Log{"b_gain", "b_mode"}));

    // Same prefix: the new links take the old names before the old publication is dismantled,
    // which must then leave them alone.
    node.publishChildProperties("cam", "b_", {"gain"}, false);
    EXPECT_EQ(keys(node), Log{"b_gain"});
    node.property("b_gain")->value().setFromString("3");
    EXPECT_EQ(cam->values_["gain"], 3);
    cam->add("later");
    EXPECT_EQ(keys(node), Log{"b_gain"});
    node.unpublishChildProperties("cam");
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, MissingChildIsRefusedWithItsName) {
    qn::NodeBase node;
    place(node, "a", std::make_unique<qn::NodeBase>());
    // The four names fail in different ways: no such child, none below an existing node, an empty
    // last part, and no name at all.
    for (const std::string name : {"cam", "a.cam", "a.", ""}) {
        EXPECT_THROW_MSG(node.publishChildProperties(name, "p_", {}, false), std::invalid_argument,
                         "child node\"" + name + "\" not found");
    }
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodePublishing, CreatePropertyLinkReplacesWhateverIsThere) {
    Log destroyed;
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    // Writes "own x" to destroyed when it goes, so the test can tell when the replaced property is
    // destroyed.
    node.addProperty("x", std::make_unique<FakeProperty>(&destroyed, "own x"));
    bool aliveWhenAnnounced = false;
    // Runs while the new link is announced. It finds destroyed still empty, which shows that the
    // old property outlives the announcement and goes only afterwards.
    sigslot::scoped_connection c = node.onPropertyAdded(
        [&](std::string name) { aliveWhenAnnounced = name == "x" && destroyed.empty(); });
    qn::PropertyBase* link = node.createPropertyLink("x", cam->property("gain"));
    EXPECT_TRUE(aliveWhenAnnounced);
    EXPECT_EQ(destroyed, Log{"own x"});
    EXPECT_EQ(node.property("x"), link);
    EXPECT_EQ(link->name(), "");
    EXPECT_EQ(&link->value(), &cam->property("gain")->value());

    EXPECT_THROW_MSG(node.createPropertyLink("y", nullptr), std::invalid_argument,
                     "property link y has no target");
    // A link that would forward to the property it replaces, directly or through links.
    node.createPropertyLink("z", link);
    // This and the next two calls would close a ring: x forwarding to itself, x to z and back to
    // x, and cam's gain to z, x and back to gain. A value looked up along such a ring would never
    // be found.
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
    // The links go first, so a slot of nodeAboutToRemove already sees the node without them, and
    // none is left when the child is destroyed.
    EXPECT_EQ(log.events_, (Log{"propertyAboutToRemove:cam_gain", "propertyRemoved:cam_gain",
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
    EXPECT_EQ(log.events_, (Log{"propertyAboutToRemove:cam_gain", "propertyRemoved:cam_gain"}));
    EXPECT_EQ(keys(node), Log{"cam_mode"});

    // A name the publication no longer owns is left to its new owner.
    node.createPropertyLink("cam_mode", node.node("cam")->property("mode"));
    // The client's link stays although its target goes, so from here on the test looks at its name
    // only and must not read its value.
    cam->removeProperty(cam->property("mode"));
    EXPECT_EQ(keys(node), Log{"cam_mode"});
    node.removeProperty(node.property("cam_mode")); // the client's own link, ended by the client
    node.unpublishChildProperties("cam");
    EXPECT_TRUE(node.properties().empty());
}

// root { group { cam } }: cam's settings published on group as "cam_", group's properties on
// root as "g_".
struct Chain {
    qn::NodeBase* group_;
    Settings* cam_;
};
Chain publishThroughGroup(qn::NodeBase& root, std::initializer_list<const char*> settings) {
    auto* group = place(root, "group", std::make_unique<qn::NodeBase>());
    auto* cam = place(*group, "cam", std::make_unique<Settings>(settings));
    // Each level puts its prefix in front: cam's gain becomes cam_gain on group and g_cam_gain on
    // the root, which is a link to a link.
    group->publishChildProperties("cam", "cam_", {}, false);
    root.publishChildProperties("group", "g_", {}, false);
    return {group, cam};
}

TEST(NodePublishing, ReplacingAChildPropertyRelinksThePublication) {
    qn::NodeBase root;
    const auto [group, cam] = publishThroughGroup(root, {"gain", "mode"});
    // The camera's own gain gives way to a link to its mode: every link above follows.
    cam->createPropertyLink("gain", cam->property("mode"));
    root.property("g_cam_gain")->value().setFromString("6");
    EXPECT_EQ(cam->values_["mode"], 6);
    EXPECT_EQ(&group->property("cam_gain")->value(), &cam->property("mode")->value());
    group->unpublishChildProperties("cam");
    // The root's links point at group's links, so withdrawing those must withdraw these as well.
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
    // Eight new properties make it likely that one gets the address of the link just destroyed. An
    // ownership test by address alone would then take it for the publication's own.
    for (int i = 0; i < 8; ++i) {
        node.addProperty("own" + std::to_string(i), std::make_unique<FakeProperty>());
    }
    node.createPropertyLink("cam_mode", cam->property("gain"));
    node.unpublishChildProperties("cam");
    // The eight own properties and the client's cam_mode. None of the nine belongs to the
    // publication any more, so ending it leaves them all.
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
        EXPECT_EQ(c->values_["gain"], 5);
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
        // a has been destroyed together with its subtree, and the checks below use it.
        if (cut == Cut::RemoveA) {
            continue;
        }
        // The publication is gone from the node, or it still follows its child.
        if (cut == Cut::RemoveProperty) {
            c->add("later");
            EXPECT_EQ(keys(root), (Log{"c_later", "c_mode"}));
        } else {
            // A change below a would reach a watcher that the ended publication had left there.
            // Afterwards the path a.b.c leads nowhere, so publishing it is refused.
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
    // bb starts with b, so a publication that matched node names by their beginning would wrongly
    // end when this node goes.
    auto* other = place(*a, "bb", std::make_unique<qn::NodeBase>());
    root.publishChildProperties("a.b", "", {}, false);
    a->removeNode(other);
    EXPECT_EQ(keys(root), Log{"gain"});
    b->add("mode");
    EXPECT_EQ(keys(root), (Log{"gain", "mode"}));
}

TEST(NodePublishing, ChainsOfPublicationsUnwind) {
    qn::NodeBase root;
    const auto [group, cam] = publishThroughGroup(root, {"gain", "mode"});
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));
    root.property("g_cam_gain")->value().setFromString("9");
    EXPECT_EQ(cam->values_["gain"], 9);

    // Later additions travel up the chain; removals too.
    cam->add("zoom");
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode", "g_cam_zoom"}));
    cam->removeProperty(cam->property("zoom"));
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));

    // Republishing below with the same prefix re-links the chain to the new links.
    group->publishChildProperties("cam", "cam_", {}, false);
    EXPECT_EQ(keys(root), (Log{"g_cam_gain", "g_cam_mode"}));
    root.property("g_cam_mode")->value().setFromString("4");
    EXPECT_EQ(cam->values_["mode"], 4);

    // Ending the lower publication ends the links above it.
    group->unpublishChildProperties("cam");
    EXPECT_TRUE(root.properties().empty());
    // The root's publication of group was not ended, it only had nothing left to link. New links
    // on group therefore appear on the root again without a call there.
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
        const auto [group, cam] = publishThroughGroup(root, {"gain"});
        // cam is now reached from the root in two ways: through group's links as g_cam_gain, and
        // directly as c_gain. Destruction has to undo both.
        root.publishChildProperties("group.cam", "c_", {}, false);
        for (qn::NodeBase* n : {&root, group, static_cast<qn::NodeBase*>(cam)}) {
            n->onPropertyAboutToRemove([&](std::string name) { events.push_back(name); });
            n->onPropertyRemoved([&](std::string name) { events.push_back(name); });
        }
    }
    // Destroying a node is not announced as a removal of its properties.
    EXPECT_TRUE(events.empty());

    // A publishing node destroyed below a living parent that publishes its links.
    qn::NodeBase root;
    const auto [group, cam] = publishThroughGroup(root, {"gain"});
    root.publishChildProperties("group.cam", "c_", {}, false);
    // Here the root lives on, so the links of both its publications have to be withdrawn as their
    // targets go.
    root.removeNode(group);
    EXPECT_TRUE(root.properties().empty());
}

TEST(NodePublishing, AClientPublisherIsFollowedLikeTheNodesOwn) {
    qn::NodeBase node;
    auto* cam =
        place(node, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    {
        // The publisher works for as long as it lives: its constructor links, its destructor
        // withdraws. It must not outlive node or cam.
        qn::NodeBase::PropertyPublisher publisher(&node, cam, "p_", {}, false);
        EXPECT_EQ(keys(node), Log{"p_gain"});
        // Taking one link away by hand does not end the publisher: it still follows cam, but does
        // not put p_gain back.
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
    // With an empty prefix the first link would be called a and forward to a. The constructor
    // throws there, and as no destructor runs for an object that was never fully built, the
    // constructor itself must undo what it had registered.
    EXPECT_THROW_MSG(qn::NodeBase::PropertyPublisher(&node, &node, "", {}, false),
                     std::invalid_argument, "property link a would replace its own target");
    EXPECT_EQ(keys(node), (Log{"a", "a_link", "b"}));
    node.removeProperty(node.property("b")); // no publisher is left to be told
    node.add("c");
    EXPECT_EQ(keys(node), (Log{"a", "a_link", "c"}));
}

// ---- re-entrant slots -----------------------------------------------------------------------

// The publishing node's own property-added slot ends or replaces the publication whose link it
// announces: while the child's new property is linked, and while the publication first links.
TEST(NodePublishing, APublicationMayEndOrBeReplacedFromTheSlotOfItsOwnLink) {
    const struct {
        const char* announced; // the link whose announcement runs the slot
        bool republish;        // else unpublish
        Log expected;          // after the child gains "late"
    } cases[] = {
        {"cam_zoom", false, {}},
        {"cam_zoom", true, {"new_gain", "new_late", "new_mode", "new_zoom"}},
        {"cam_gain", false, {}},
        {"cam_gain", true, {"new_gain", "new_late", "new_mode", "new_zoom"}},
    };
    for (const auto& c : cases) {
        qn::NodeBase node;
        auto* cam = place(node, "cam",
                          std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
        // cam_gain is announced by the first linking, so there the slot must be connected before
        // publishing. For cam_zoom the publication comes first and the slot afterwards.
        const bool whileLinkingFirst = std::string(c.announced) == "cam_gain";
        if (!whileLinkingFirst) {
            node.publishChildProperties("cam", "cam_");
        }
        // In the cam_gain cases mode is there before the publication. gain comes first by name, so
        // the slot ends the publication while mode is still waiting to be linked.
        cam->add("mode");
        sigslot::scoped_connection slot = node.onPropertyAdded([&](const std::string& name) {
            // Also keeps the slot from acting twice: the links of the republication are announced
            // with the prefix new_, which matches no case.
            if (name != c.announced) {
                return;
            }
            if (c.republish) {
                // Ends the publication that is in the middle of announcing this link; when the
                // slot returns, the old one must add nothing more.
                node.publishChildProperties("cam", "new_");
            } else {
                node.unpublishChildProperties("cam");
            }
        });
        if (whileLinkingFirst) {
            node.publishChildProperties("cam", "cam_");
        }
        cam->add("zoom");
        // Tells a live publication from an ended one. In the second case the node goes from
        // cam_gain, cam_mode and cam_zoom to new_gain, new_mode and new_zoom, then gains new_late;
        // after an unpublish nothing appears.
        cam->add("late");
        EXPECT_EQ(keys(node), c.expected) << c.announced << (c.republish ? " republish" : "");
        for (const char* name : {"gain", "late", "mode", "zoom"}) {
            cam->removeProperty(cam->property(name));
        }
        EXPECT_EQ(keys(node), Log{}) << c.announced;
    }
}

// A slot of the link's announcement removes the very property the link forwards to: the link is
// withdrawn with it, whether the property was just added or is being linked first.
TEST(NodePublishing, RemovingTheTargetFromTheSlotOfItsLinkWithdrawsTheLink) {
    const struct {
        const char* announced;
        Log expected;
    } cases[] = {{"cam_zoom", {"cam_gain", "cam_mode"}}, {"cam_gain", {"cam_mode"}}};
    for (const auto& c : cases) {
        qn::NodeBase node;
        auto* cam =
            place(node, "cam",
                  std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
        const bool whileLinkingFirst = std::string(c.announced) == "cam_gain";
        if (!whileLinkingFirst) {
            node.publishChildProperties("cam", "cam_");
        }
        sigslot::scoped_connection slot = node.onPropertyAdded([&](const std::string& name) {
            if (name == c.announced) {
                // substr(4) drops "cam_", so cam_zoom gives zoom. The property goes while its
                // link's announcement is still under way, and the link goes with it.
                cam->removeProperty(cam->property(name.substr(4)));
            }
        });
        if (whileLinkingFirst) {
            node.publishChildProperties("cam", "cam_");
        } else {
            // add() announces zoom, the publication links it, and the slot removes it again before
            // add() returns.
            cam->add("zoom");
        }
        EXPECT_EQ(keys(node), c.expected) << c.announced;
        for (const std::string& name : c.expected) {
            EXPECT_EQ(&node.property(name)->value(), &cam->property(name.substr(4))->value());
        }
    }
}

// What cannot outlast the removal under way is refused from its slots, changing nothing: a
// publication of the node being removed (or through it), a link to the property being removed.
TEST(NodePublishing, PublishingWhatIsBeingRemovedIsRefusedFromItsSlots) {
    qn::NodeBase node;
    auto* rig = place(node, "rig", std::make_unique<qn::NodeBase>());
    auto* cam =
        place(*rig, "cam", std::make_unique<Settings>(std::initializer_list<const char*>{"gain"}));
    // Counts the slots that ran, since an expectation inside a slot that is never called would
    // pass unnoticed.
    int refused = 0;
    sigslot::scoped_connection nodeSlot = rig->onNodeAboutToRemove([&](const std::string&) {
        // cam is still in the tree at this point, but a publication made now would soon refer to a
        // destroyed node. The next call tries the same from further up, by path.
        EXPECT_THROW_MSG(rig->publishChildProperties("cam", "cam_"), std::logic_error,
                         "cannot publish the properties of \"cam\": node \"cam\" is being "
                         "removed");
        EXPECT_THROW_MSG(node.publishChildProperties("rig.cam", "cam_"), std::logic_error,
                         "cannot publish the properties of \"rig.cam\": node \"cam\" is being "
                         "removed");
        ++refused;
    });
    sigslot::scoped_connection propertySlot =
        cam->onPropertyAboutToRemove([&](const std::string& name) {
            EXPECT_THROW_MSG(node.createPropertyLink("gain", cam->property(name)), std::logic_error,
                             "property link gain: its target is being removed");
            node.publishChildProperties("rig.cam", "cam_"); // publishes what stays
            ++refused;
        });
    cam->add("mode");
    // Runs propertySlot: the link to gain is refused, while the publication made in the same slot
    // takes mode and leaves gain out.
    cam->removeProperty(cam->property("gain"));
    EXPECT_EQ(keys(node), (Log{"cam_mode"}));
    rig->removeNode(cam);
    // One call for gain and one for cam. Destroying cam announces no removal of mode, so
    // propertySlot does not run again.
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(keys(node), Log{});
    EXPECT_TRUE(rig->nodes().empty());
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
// Same order as the enum: a step's number is its index, 0 for removeA up to 7 for destroyRoot. A
// new step needs its name at the matching place.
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
            // The missing object is asked about first, so a step is judged illegal only while its
            // object is there. With linked_ set, removing A would destroy x's zoom under the
            // client's link.
            return !root_ || !a_ ? Outcome::Skip : linked_ ? Outcome::Illegal : Outcome::Run;
        case RemoveB:
            return !root_ || !b_ ? Outcome::Skip : publisher_ ? Outcome::Illegal : Outcome::Run;
        case RemoveX:
            return !root_ || !x_ ? Outcome::Skip : linked_ ? Outcome::Illegal : Outcome::Run;
        case UnpublishA:
            return root_ ? Outcome::Run : Outcome::Skip;
        case RemoveExposure:
            return root_ && x_ && exposure_ ? Outcome::Run : Outcome::Skip;
        case DropPublisher:
            // Needs no look at root_: RemoveB and DestroyRoot are illegal while publisher_ is set,
            // so a live publisher implies live nodes.
            return publisher_ ? Outcome::Run : Outcome::Skip;
        case RemoveLink:
            return root_ && linked_ ? Outcome::Run : Outcome::Skip;
        default:
            // DestroyRoot. The client's link does not matter here, since the root owns it and it
            // goes together with its target. A new step without a case of its own would be treated
            // as DestroyRoot, here and in apply() and perform().
            return publisher_ ? Outcome::Illegal : Outcome::Run;
        }
    }

    void apply(int step) {
        switch (step) {
        case RemoveA:
            // x lives below A and goes with it. publishedA_ may stay set, because rootKeys() asks
            // for a_ as well.
            a_ = x_ = false;
            break;
        case RemoveB:
            b_ = false;
            break;
        case RemoveX:
            x_ = false;
            break;
        case UnpublishA:
            publishedA_ = false;
            break;
        case RemoveExposure:
            exposure_ = false;
            break;
        case DropPublisher:
            publisher_ = false;
            break;
        case RemoveLink:
            linked_ = false;
            break;
        default:
            root_ = a_ = b_ = x_ = linked_ = false;
            break;
        }
    }
    // The properties root must hold, by name.
    Log rootKeys() const {
        // At the start this gives eight names: a_gain, a_mode, a_x_exposure, a_x_zoom,
        // ax_exposure, ax_zoom, b_level and zoom.
        Log k;
        if (a_ && publishedA_) {
            k.insert(k.end(), {"a_gain", "a_mode"});
            if (x_) {
                if (exposure_) {
                    k.push_back("a_x_exposure");
                }
                k.push_back("a_x_zoom");
            }
        }
        // Not tied to publishedA_: A.x is a publication of its own, so after UnpublishA the a_
        // names go and the ax_ names stay.
        if (x_) {
            if (exposure_) {
                k.push_back("ax_exposure");
            }
            k.push_back("ax_zoom");
        }
        if (publisher_) {
            k.push_back("b_level");
        }
        if (linked_) {
            k.push_back("zoom");
        }
        std::sort(k.begin(), k.end());
        return k;
    }

    Log aKeys() const {
        // Needs no sort, as the names are added in order. publishedA_ plays no part: x's links sit
        // on A itself, whatever the root publishes.
        Log k{"gain", "mode"};
        if (x_) {
            if (exposure_) {
                k.push_back("x_exposure");
            }
            k.push_back("x_zoom");
        }
        return k;
    }

    // All flags start as true, matching the scene that PublishedScene's constructor builds; the
    // two must change together.
    bool root_ = true, a_ = true, b_ = true, x_ = true;
    bool publishedA_ = true, exposure_ = true, publisher_ = true, linked_ = true;
};

struct PublishedScene {
    PublishedScene() : root_(std::make_unique<qn::NodeBase>()) {
        a_ = place(*root_, "A",
                   std::make_unique<Settings>(std::initializer_list<const char*>{"gain", "mode"}));
        b_ = place(*root_, "B",
                   std::make_unique<Settings>(std::initializer_list<const char*>{"level"}));
        x_ = place(
            *a_, "x",
            std::make_unique<Settings>(std::initializer_list<const char*>{"exposure", "zoom"}));
        a_->publishChildProperties("x", "x_");
        root_->publishChildProperties("A", "a_");
        root_->publishChildProperties("A.x", "ax_");
        // The empty set is spelled out because make_unique cannot deduce a type from a bare {}.
        publisher_ = std::make_unique<qn::NodeBase::PropertyPublisher>(
            root_.get(), b_, "b_", std::set<std::string>{}, false);
        link_ = root_->createPropertyLink("zoom", x_->property("zoom"));
        // A client watching a published setting, and one following A's properties, with
        // handles that outlive what they watch.
        zoomWatch_ = root_->property("a_x_zoom")->onValueChanged([this] { ++zoomChanges_; });
        addedWatch_ = a_->onPropertyAdded([this](const std::string&) { ++addedToA_; });
    }

    ~PublishedScene() {
        root_.reset();
        // A plain connection does not disconnect by itself. Doing it after the root is gone puts
        // the handle to use when its signal no longer exists.
        addedWatch_.disconnect();
    }

    // Uses the raw pointers without a check, so it may be called only for steps that outcome()
    // lets run. a_, b_, x_ and link_ are not cleared afterwards: the model's flags tell which of
    // them may still be used.
    void perform(int step, const PublishedModel&) {
        switch (step) {
        case RemoveA:
            root_->removeNode(a_);
            break;
        case RemoveB:
            root_->removeNode(b_);
            break;
        case RemoveX:
            a_->removeNode(x_);
            break;
        case UnpublishA:
            root_->unpublishChildProperties("A");
            break;
        case RemoveExposure:
            x_->removeProperty(x_->property("exposure"));
            break;
        case DropPublisher:
            publisher_.reset();
            break;
        case RemoveLink:
            root_->removeProperty(link_);
            break;
        default:
            root_.reset();
            break;
        }
    }

    // The settings a root link must forward to, found from the link's name.
    qn::PropertyBase* targetOf(const std::string& name) const {
        const auto after = [&name](std::size_t n) { return name.substr(n); };
        if (name == "zoom") {
            return x_->property("zoom");
        }
        // Comes before the a_ test, which would match as well: a_x_zoom has to lead to x's zoom
        // itself, not to A's link x_zoom.
        if (name.compare(0, 4, "a_x_") == 0) {
            return x_->property(after(4));
        }
        if (name.compare(0, 3, "ax_") == 0) {
            return x_->property(after(3));
        }
        if (name.compare(0, 2, "a_") == 0) {
            return a_->property(after(2));
        }
        return b_->property(after(2));
    }

    // Reads and writes every property of the tree, links included.
    void touchAll(const qn::NodeBase& node) {
        for (const auto& entry : node.properties()) {
            // Each write gets a new number, so the value read back cannot be one left over from an
            // earlier write. A setting with several links is written once for each of them and
            // once for itself.
            const std::string text = std::to_string(++written_);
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
        // With everything in place, a probe on x puts a_x_probe and ax_probe on the root, ten
        // names instead of eight.
        node->add("probe");
        Log expected = m.rootKeys();
        expected.insert(expected.end(), onRoot.begin(), onRoot.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys(*root_), expected);
        node->removeProperty(node->property("probe"));
        EXPECT_EQ(keys(*root_), m.rootKeys());
    }

    void check(const PublishedModel& m) {
        // An assert, which leaves check() if scene and model disagree about the root, so that a
        // null root is not dereferenced below.
        ASSERT_EQ(root_ == nullptr, !m.root_);
        if (!m.root_) {
            return;
        }
        const Log rootKeys = m.rootKeys();
        EXPECT_EQ(keys(*root_), rootKeys);
        for (const std::string& name : rootKeys) {
            // Compares the value objects, not the links: however many links lie between, both ends
            // must give the same address.
            EXPECT_EQ(&root_->property(name)->value(), &targetOf(name)->value()) << name;
        }
        if (m.a_) {
            EXPECT_EQ(root_->node("A"), a_);
            EXPECT_EQ(keys(*a_), m.aKeys());
        } else {
            EXPECT_THROW(root_->node("A"), std::out_of_range);
        }
        if (m.x_) {
            EXPECT_EQ(root_->node("A.x"), x_);
            // Read as a path: A, then its link x_zoom. It holds after UnpublishA as well, since
            // that link is on A.
            EXPECT_EQ(&root_->property("A.x_zoom")->value(), &x_->property("zoom")->value());
        } else {
            EXPECT_THROW(root_->node("A.x"), std::out_of_range);
        }
        EXPECT_EQ(root_->nodes().count("B") != 0, m.b_);
        if (m.x_) {
            const int before = zoomChanges_;
            x_->property("zoom")->notifyChanged();
            // Exactly one. The watch was made through a_x_zoom, yet it must go on working once
            // UnpublishA has withdrawn that link.
            EXPECT_EQ(zoomChanges_ - before, 1);
        }
        touchAll(*root_);
        if (m.x_) {
            Log above;
            if (m.publishedA_) {
                above.push_back("a_x_probe");
            }
            above.push_back("ax_probe");
            probe(x_, m, above);
        }
        if (m.a_) {
            // Read after the probe of x, which itself adds x_probe to A and so raises the counter.
            // The probe of A must raise it by one more.
            const int before = addedToA_;
            probe(a_, m, m.publishedA_ ? Log{"a_probe"} : Log{});
            EXPECT_EQ(addedToA_ - before, 1);
        }
        if (m.b_) {
            probe(b_, m, m.publisher_ ? Log{"b_probe"} : Log{});
        }
    }

    int zoomChanges_ = 0;
    int addedToA_ = 0;
    // Declared before root_ and so destroyed after it: this handle disconnects when the property
    // it watches is already gone.
    sigslot::scoped_connection zoomWatch_;
    sigslot::connection addedWatch_;
    std::unique_ptr<qn::NodeBase> root_;
    Settings* a_ = nullptr;
    Settings* b_ = nullptr;
    Settings* x_ = nullptr;
    std::unique_ptr<qn::NodeBase::PropertyPublisher> publisher_;
    qn::PropertyBase* link_ = nullptr;
    int written_ = 0;
};

TEST(Teardown, EveryOrderOfRemovalsAndUnpublishingLeavesNoDanglingLink) {
    const auto counts =
        qn::test::playEveryOrder<PublishedModel, PublishedScene>(kPublishedStepNames);
    // Eight steps allow at most 8! = 40320 orders, fewer once illegal ones such as RemoveA before
    // RemoveLink are left out. A run that played none would otherwise pass without checking
    // anything.
    EXPECT_GT(counts.orders, 0) << counts;
    std::cout << "teardown of published properties: " << counts << std::endl;
}

} // namespace
