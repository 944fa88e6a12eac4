// Tests of typed creation and typed lookup: elements added and found as the types they have,
// and the texts that say what was missing or what was found instead.
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace typedtest {

struct Frame : qn::Message<Frame> {
    static constexpr const char* typeName = "typedtest::Frame";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

// A second message type, so that a lookup can ask for an output by the wrong message. Neither
// message has content, as no test here sends one.
struct Depth : qn::Message<Depth> {
    static constexpr const char* typeName = "typedtest::Depth";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

// Counts its constructions and destructions, so a test sees whether one was made or freed.
class Camera : public qn::NodeBase {
public:
    // The default argument lets the registry's factory make a Camera without arguments, which then
    // has id 0.
    explicit Camera(int id = 0) : id_(id) { ++made; }
    ~Camera() override { ++destroyed; }
    int id() const { return id_; }
    // Both counters are shared by all tests in the process and are not reset. Tests read a
    // starting value and compare with that, not with a fixed number.
    static inline int made = 0;
    static inline int destroyed = 0;

private:
    int id_;
};

// Shares only NodeBase with Camera, so a cast from one to the other fails.
class Display : public qn::NodeBase {};

} // namespace typedtest

namespace {

using qn::NodeBase;
using typedtest::Camera;
using typedtest::Depth;
using typedtest::Frame;

TEST(NodeTypedCreation, EveryKindIsAddedAndReturnedAsTheTypeItHas) {
    NodeBase root;
    std::vector<std::string> added;
    // Only outputs and nodes are watched, which is why the other kinds added below do not show up
    // in the final list.
    root.onOutputAdded([&](const std::string& name) { added.push_back("output " + name); });
    root.onNodeAdded([&](const std::string& name) { added.push_back("node " + name); });

    // The arguments after the name go to the constructor of the element: here 7 becomes the
    // camera's id.
    Camera* camera = root.emplaceNode<Camera>("camera", 7);
    qn::Output<Frame>* frames = root.emplaceOutput<qn::Output<Frame>>("frames", "the frames");
    auto* queue = root.emplaceInput<qn::QueuedInput<Frame>>("queue", 4, "waiting frames");
    auto* method = root.emplaceMethod<qn::Method<Frame, Depth>>("depth");
    int gain = 3;
    qn::PropertyBase* property = root.emplaceProperty("gain", qn::bindProperty(gain, "gain"));
    // A ready element keeps its own type too.
    Camera* spare = root.emplaceNode("spare", std::make_unique<Camera>(8));

    EXPECT_EQ(camera->id(), 7);
    EXPECT_EQ(spare->id(), 8);
    EXPECT_EQ(root.node("camera"), camera);
    EXPECT_EQ(camera->name(), "camera");
    EXPECT_EQ(camera->parent(), &root);
    EXPECT_EQ(root.output("frames"), frames);
    EXPECT_EQ(frames->description(), "the frames");
    EXPECT_EQ(root.input("queue"), queue);
    EXPECT_EQ(queue->capacity(), 4u);
    EXPECT_EQ(root.method("depth"), method);
    EXPECT_EQ(root.property("gain"), property);
    // The text comes from the bound variable gain, which holds 3.
    EXPECT_EQ(property->value().getAsString(), "3");
    EXPECT_EQ(added, (std::vector<std::string>{"node camera", "output frames", "node spare"}));
}

TEST(NodeTypedCreation, ATakenNameIsRefusedBeforeAnythingIsMade) {
    NodeBase root;
    root.emplaceNode<Camera>("camera");
    // Read after the first camera was made. If the name were checked only after construction, the
    // refused call would raise the count by one.
    const int made = Camera::made;
    EXPECT_THROW_MSG(root.emplaceNode<Camera>("camera", 2), std::runtime_error,
                     "node camera already exists");
    EXPECT_EQ(Camera::made, made);

    root.emplaceOutput<qn::Output<Frame>>("frames");
    // A name is taken within its kind, whatever the message type: an output of Depth cannot share
    // "frames" with an output of Frame.
    EXPECT_THROW_MSG(root.emplaceOutput<qn::Output<Depth>>("frames"), std::runtime_error,
                     "output frames already exists");
    // A ready element that is refused stays with the caller.
    auto ready = std::make_unique<Camera>();
    Camera* kept = ready.get();
    EXPECT_THROW_MSG(root.emplaceNode("camera", std::move(ready)), std::runtime_error,
                     "node camera already exists");
    // The pointer is unchanged after the throw, so the caller can add the same camera again under
    // another name.
    EXPECT_EQ(ready.get(), kept);
}

TEST(NodeTypedLookup, FindsTheTypedElementOrSaysWhatIsMissingOrWhatItIs) {
    NodeBase root;
    NodeBase* rig = root.emplaceNode<NodeBase>("rig");
    Camera* left = rig->emplaceNode<Camera>("left");
    auto* frames = left->emplaceOutput<qn::Output<Frame>>("frames");
    auto* in = left->emplaceInput<qn::Input<Frame>>("in");
    rig->emplaceNode<typedtest::Display>("screen");

    EXPECT_EQ(root.node<Camera>("rig.left"), left);
    EXPECT_EQ(root.output<qn::Output<Frame>>("rig.left.frames"), frames);
    EXPECT_EQ(root.input<qn::Input<Frame>>("rig.left.in"), in);
    // Asking for a base class of the element succeeds too; the requested type need not be the
    // exact one.
    EXPECT_EQ(rig->output<qn::OutputBase>("left.frames"), frames);

    // One row of the table. The closures refer to root and rig by reference, so the rows are valid
    // only inside this test.
    struct Case {
        const char* name;
        std::function<void()> lookup;
        bool missing; // std::out_of_range, otherwise std::invalid_argument
        const char* text;
    };
    // The text for a missing element repeats the path as it was asked and then names the step that
    // failed. "rig.right.frames" stops at the child "right", so the text speaks of a child node
    // and not of an output. For a lookup that starts at rig the asked path stays "left.gain",
    // while the place is given from the root as "rig.left".
    const std::vector<Case> cases = {
        {"no such child at the top", [&] { root.node<Camera>("lens"); }, true,
         "node \"lens\" not found (no node \"lens\" in the root node)"},
        {"no such node on the way", [&] { root.output<qn::Output<Frame>>("rig.right.frames"); },
         true, "output \"rig.right.frames\" not found (no child node \"right\" in node \"rig\")"},
        {"no such element at the end", [&] { root.input<qn::Input<Frame>>("rig.left.out"); }, true,
         "input \"rig.left.out\" not found (no input \"out\" in node \"rig.left\")"},
        {"a lookup from a node below", [&] { rig->property<qn::PropertyBase>("left.gain"); }, true,
         "property \"left.gain\" not found (no property \"gain\" in node \"rig.left\")"},
        {"another message type", [&] { root.output<qn::Output<Depth>>("rig.left.frames"); }, false,
         "output \"rig.left.frames\" is a qn::Output<typedtest::Frame>, not a "
         "qn::Output<typedtest::Depth>"},
        {"another port class", [&] { root.input<qn::QueuedInput<Frame>>("rig.left.in"); }, false,
         "input \"rig.left.in\" is a qn::Input<typedtest::Frame>, not a "
         "qn::QueuedInput<typedtest::Frame>"},
        {"another node class", [&] { root.node<Camera>("rig.screen"); }, false,
         "node \"rig.screen\" is a typedtest::Display, not a typedtest::Camera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The macro takes the exception type as an argument fixed at compile time, so the two
        // types need two calls.
        if (c.missing) {
            EXPECT_THROW_MSG(c.lookup(), std::out_of_range, c.text);
        } else {
            EXPECT_THROW_MSG(c.lookup(), std::invalid_argument, c.text);
        }
    }
    // The untyped lookups keep their text.
    EXPECT_THROW_MSG(root.node("lens"), std::out_of_range, "map::at");
}

TEST(NodeTypedRegistry, CreatesTheConcreteTypeOrSaysWhatTheFactoryMakes) {
    qn::NodeRegistry registry;
    registry.registerNode<Camera>("Camera");
    std::unique_ptr<Camera> camera = registry.createNodeInstance<Camera>("Camera");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->id(), 0);

    // The factory knows nothing of the requested type, so a Camera is made first and only then
    // found to be wrong. The count must rise by exactly that one, while the camera made above
    // stays alive.
    const int destroyed = Camera::destroyed;
    EXPECT_THROW_MSG(registry.createNodeInstance<typedtest::Display>("Camera"),
                     std::invalid_argument,
                     "node type \"Camera\" makes a typedtest::Camera, not a typedtest::Display");
    EXPECT_EQ(Camera::destroyed, destroyed + 1); // the node made is not leaked
    EXPECT_THROW_MSG(registry.createNodeInstance<Camera>("Lens"), std::out_of_range,
                     "node type \"Lens\" is not registered");

    NodeBase root;
    // The typed result goes straight into emplaceNode, which takes over ownership and hands back a
    // Camera pointer without a cast.
    Camera* added = root.emplaceNode("camera", registry.createNodeInstance<Camera>("Camera"));
    EXPECT_EQ(root.node<Camera>("camera"), added);
}

} // namespace
