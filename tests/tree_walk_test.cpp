// The one walk over a tree's properties with their dotted paths, and what every reader of the
// tree does with map entries that hold nothing.
#include "tree_walk.hpp"

#include "args.hpp"
#include "file_bytes.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <qn/application.hpp>
#include <qn/describe.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using qn::NodeBase;

// root: gain, a null property "hole"; a child "" holding x; camera: exposure, a null child
// "gap", lens: focus.
std::unique_ptr<NodeBase> treeWithHoles(int& gain, int& exposure, int& x, int& focus) {
    auto root = std::make_unique<NodeBase>();
    root->addProperty("gain", qn::bindProperty(gain));
    // The null entries and the empty key below are written straight into the maps with operator[]
    // rather than through addProperty and addNode, so the tree holds them exactly as given.
    root->properties()["hole"] = nullptr;
    auto unnamed = std::make_unique<NodeBase>();
    unnamed->addProperty("x", qn::bindProperty(x));
    root->nodes()[""] = std::move(unnamed);
    auto camera = std::make_unique<NodeBase>();
    camera->addProperty("exposure", qn::bindProperty(exposure));
    camera->nodes()["gap"] = nullptr;
    auto lens = std::make_unique<NodeBase>();
    lens->addProperty("focus", qn::bindProperty(focus));
    camera->addNode("lens", std::move(lens));
    root->addNode("camera", std::move(camera));
    // The properties are bound to the caller's integers, so those must outlive the returned tree.
    return root;
}

TEST(TreeWalk, VisitsNodesThenChildrenInKeyOrderJoiningPathsOneWaySkippingNullEntries) {
    int gain = 1, exposure = 2, x = 3, focus = 4;
    const auto root = treeWithHoles(gain, exposure, x, focus);

    std::vector<std::string> properties;
    qn::detail::forEachProperty(*root, [&](const std::string& path, const qn::PropertyBase& p) {
        properties.push_back(path + "=" + p.value().getAsString());
    });
    // The child with the empty key sorts before "camera", and its own path stays empty, so its
    // property is plain "x" and not ".x". The null "hole" and "gap" leave no trace.
    EXPECT_EQ(properties, (std::vector<std::string>{"gain=1", "x=3", "camera.exposure=2",
                                                    "camera.lens.focus=4"}));

    std::vector<std::string> nodes;
    qn::detail::forEachNode(*root, [&](const std::string& path, const std::string& key,
                                       const NodeBase&) { nodes.push_back(path + "|" + key); });
    // The first two entries look alike: one is the root, the other the child with the empty key.
    EXPECT_EQ(nodes, (std::vector<std::string>{"|", "|", "camera|camera", "camera.lens|lens"}));

    std::vector<std::string> below;
    // A third argument gives the root a path of its own, which then stands before what lies below
    // it.
    qn::detail::forEachProperty(
        *root, [&](const std::string& path, const qn::PropertyBase&) { below.push_back(path); },
        "top");
    EXPECT_EQ(below.front(), "top.gain");
    EXPECT_EQ(below.back(), "top.camera.lens.focus");

    EXPECT_EQ(qn::detail::joinPath("", "a"), "a");
    // An empty parent adds no dot, but an empty key after a parent keeps it.
    EXPECT_EQ(qn::detail::joinPath("a", ""), "a.");
    EXPECT_EQ(qn::detail::joinPath("a.b", "c"), "a.b.c");
}

// Loading, saving and describing a tree pass over entries that hold nothing, as if they were
// not there, instead of reaching through them.
TEST(TreeWalk, LoadingSavingAndDescribingSkipNullEntries) {
    const qn::test::TempDir dir;
    const std::string file = dir / "settings.json";
    // The file sets gain alone. The command line sets exposure and x, and nothing sets focus,
    // which is why it is still 4 in the description.
    qn::test::writeBytes(file, "{\"gain\": \"5\"}");
    int gain = 1, exposure = 2, x = 3, focus = 4;
    // The option for the unnamed child is --x, the same path the walk reports.
    qn::test::Args args{"--config", file, "--camera.exposure=7", "--x=9"};
    qn::Application app(args.argc(), args.argv(), treeWithHoles(gain, exposure, x, focus));
    app.enableIntrospection();
    const qn::test::LogCapture log;
    app.loadProperties();
    EXPECT_EQ(gain, 5);
    EXPECT_EQ(exposure, 7);
    EXPECT_EQ(x, 9);
    EXPECT_TRUE(app.checkProperties().empty());

    const qn::TreeDescription tree = app.describe();
    std::vector<std::string> described;
    for (const auto& node : tree.nodes) {
        for (const auto& property : node.properties) {
            described.push_back(property.path + "=" + property.value.value_or("?"));
        }
    }
    EXPECT_EQ(described, (std::vector<std::string>{"gain=5", "x=9", "camera.exposure=7",
                                                   "camera.lens.focus=4"}));

    app.writeToConfig();
    // Values given on the command line do not end up in the file: gain is still its one entry, now
    // written with indentation and a final newline.
    EXPECT_EQ(qn::test::readBytes(file), "{\n    \"gain\": \"5\"\n}\n");
}

} // namespace
