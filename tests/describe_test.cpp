#include <qn/describe.hpp>

#include "load_record.hpp"

#include <qn/connection.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>
#include <qn/typed.hpp>

#include <temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Messages are handed over within the process and never written out, so the empty serialization is
// enough. Only typeName reaches the expected texts.
struct Image : qn::Message<Image> {
    static constexpr const char* typeName = "test::Image";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

// A message type whose name holds what dot and HTML take for markup, and control characters.
struct OddlyNamed : qn::Message<OddlyNamed> {
    // The table test expects the tab and the newline as the two-character texts \t and \n, while
    // the backslash between them stays single.
    static constexpr const char* typeName = "odd<\"type\">\t\\\n&";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

// A camera with an enumeration and a number within a range, feeding a viewer's queue of two; the
// root publishes the camera's mode.
class Scene {
public:
    // The order matters: the nodes are in the tree before their paths, such as "cam.image", are
    // used for publishing and connecting.
    Scene() {
        auto cam = std::make_unique<qn::NodeBase>();
        cam->addProperty("gain", qn::bindProperty(gain_, "sensor gain", qn::range(1, 16)));
        cam->addProperty(
            "mode", qn::bindEnumProperty(mode_, {{0, "auto"}, {1, "manual"}}, "exposure mode"));
        cam->addOutput("image", std::make_unique<qn::Output<Image>>("camera images"));
        auto view = std::make_unique<qn::NodeBase>();
        // With room for two, three sends leave the queue at 2/2 with one message dropped, the
        // figures the expected texts contain.
        view->addInput("frames", std::make_unique<qn::QueuedInput<Image>>(2, "images to show"));
        // The null function is enough because the method is described and never called.
        view->addMethod("snap", std::make_unique<qn::Method<Image, Image>>(nullptr, "a picture"));
        root_.addNode("cam", std::move(cam));
        root_.addNode("view", std::move(view));
        // The published name is the prefix plus the child's name, so "mode" appears on the root as
        // "cam_mode", linked to "cam.mode".
        root_.publishChildProperties("cam", "cam_", {"mode"});
        connection_ = qn::connect(&root_, "cam.image", &root_, "view.frames");
    }

    qn::NodeBase& root() { return root_; }
    void send(int count) {
        // The lookup by path yields the untyped output, so the cast relies on the constructor
        // having made "cam.image" an Output<Image>. Change both together.
        auto* output = static_cast<qn::Output<Image>*>(root_.output("cam.image"));
        for (int i = 0; i < count; ++i) {
            output->send(std::make_shared<Image>());
        }
    }

    // The properties are bound to these two, so a test that assigns them changes what the tree
    // reports without going through a property. They are declared before root_ and so outlive it.
    int gain_ = 2;
    int mode_ = 1;

private:
    qn::NodeBase root_;
    // Declared after root_, so it is destroyed first, while the ports it joins still exist.
    qn::ScopedConnection connection_;
};

// Compared as a whole, so indentation, member order and the final newline all count. Property
// values are strings even for numbers, as in "2" for gain. No load record is involved here, so
// each default equals the current value and the origin is "default".
const char* const kSceneJson = R"({
  "nodes": [
    {
      "name": "",
      "path": "",
      "state": "uninitialized",
      "properties": [
        {
          "name": "cam_mode",
          "path": "cam_mode",
          "description": "exposure mode",
          "displayName": "",
          "type": "enum",
          "value": "manual",
          "default": "manual",
          "origin": "default",
          "choices": [
            "auto",
            "manual"
          ],
          "constraints": null,
          "linkTarget": "cam.mode"
        }
      ],
      "inputs": [],
      "outputs": [],
      "methods": []
    },
    {
      "name": "cam",
      "path": "cam",
      "state": "uninitialized",
      "properties": [
        {
          "name": "gain",
          "path": "cam.gain",
          "description": "sensor gain",
          "displayName": "",
          "type": "int",
          "value": "2",
          "default": "2",
          "origin": "default",
          "choices": [],
          "constraints": {
            "minimum": "1",
            "maximum": "16",
            "minimumOpen": false,
            "maximumOpen": false,
            "allowed": [],
            "readOnly": false
          },
          "linkTarget": null
        },
        {
          "name": "mode",
          "path": "cam.mode",
          "description": "exposure mode",
          "displayName": "",
          "type": "enum",
          "value": "manual",
          "default": "manual",
          "origin": "default",
          "choices": [
            "auto",
            "manual"
          ],
          "constraints": null,
          "linkTarget": null
        }
      ],
      "inputs": [],
      "outputs": [
        {
          "name": "image",
          "path": "cam.image",
          "description": "camera images",
          "displayName": "",
          "messageType": "test::Image",
          "feeds": [
            "view.frames"
          ],
          "otherSubscribers": 0
        }
      ],
      "methods": []
    },
    {
      "name": "view",
      "path": "view",
      "state": "uninitialized",
      "properties": [],
      "inputs": [
        {
          "name": "frames",
          "path": "view.frames",
          "description": "images to show",
          "displayName": "",
          "messageType": "test::Image",
          "queue": {
            "capacity": 2,
            "size": 2,
            "dropped": 1
          }
        }
      ],
      "outputs": [],
      "methods": [
        {
          "name": "snap",
          "path": "view.snap",
          "description": "a picture",
          "displayName": "",
          "argumentType": "test::Image",
          "resultType": "test::Image"
        }
      ]
    }
  ]
}
)";

TEST(Describe, JsonDocumentOfATree) {
    Scene scene;
    scene.send(3);
    EXPECT_EQ(qn::toJson(qn::describeTree(scene.root())), kSceneJson);
}

TEST(Describe, TableOfATree) {
    Scene scene;
    scene.send(3);
    // A bare callback has no input whose path could be listed, so it is counted as "1 other
    // subscriber" beside the feed to view.frames.
    scene.root().output("cam.image")->subscribe([](const std::shared_ptr<qn::MessageBase>&) {});
    // Columns are padded to their widest cell, here "test::Image -> test::Image" for TYPE, so a
    // longer name or type in Scene moves the expected spacing of every line. Notes are joined by
    // semicolons with the description last.
    EXPECT_EQ(
        qn::toTable(qn::describeTree(scene.root())),
        "  KIND      NAME      TYPE                        VALUE   ORIGIN   CONSTRAINTS  NOTES\n"
        "(root): uninitialized\n"
        "  property  cam_mode  enum                        manual  default               = "
        "cam.mode; choices auto, manual; exposure mode\n"
        "cam: uninitialized\n"
        "  property  gain      int                         2       default  1 to 16      "
        "sensor gain\n"
        "  property  mode      enum                        manual  default               "
        "choices auto, manual; exposure mode\n"
        "  output    image     test::Image                                               -> "
        "view.frames; 1 other subscriber; camera images\n"
        "view: uninitialized\n"
        "  input     frames    test::Image                                               "
        "queue 2/2, 1 dropped; images to show\n"
        "  method    snap      test::Image -> test::Image                                a "
        "picture\n");
}

// Runs Graphviz on `dot`, failing the test on anything it refuses; skipped without Graphviz.
void expectRenders(const std::string& dot) {
    // GTEST_SKIP returns from this helper only and marks the calling test as skipped. Callers
    // therefore put their own checks first and call this last.
    if (std::system("command -v dot >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Graphviz's dot is not installed";
    }
    qn::test::TempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before dot
    // reads it.
    std::ofstream(dir / "tree.dot") << dot;
    // The quotes keep a path with spaces in one piece for the shell. Error output goes to a file
    // so that it can be checked below.
    const std::string command = "dot -Tsvg '" + (dir / "tree.dot") + "' -o '" + (dir / "tree.svg") +
                                "' 2>'" + (dir / "errors") + "'";
    const int status = std::system(command.c_str());
    std::ifstream errorsFile(dir / "errors");
    const std::string errors{std::istreambuf_iterator<char>(errorsFile),
                             std::istreambuf_iterator<char>()};
    EXPECT_EQ(status, 0) << dot;
    // Graphviz can warn and still exit with 0, so the error output has to be empty as well.
    EXPECT_EQ(errors, "") << dot;
    std::ifstream svg(dir / "tree.svg");
    std::string first;
    std::getline(svg, first);
    // Searching backwards from position 0 makes this a prefix test. An empty drawing gives an
    // empty first line and fails it.
    EXPECT_EQ(first.rfind("<?xml", 0), 0u);
}

TEST(Describe, DotDrawsBoxesClustersAndLabelledEdges) {
    Scene scene;
    scene.send(3);
    // Boxes are numbered by position in the node list: the root is 0, cam 1 and view 2. The edge
    // expected below therefore runs from the first output of n1 to the first input of n2.
    const std::string dot = qn::toDot(qn::describeTree(scene.root()));
    // The root holds children: a cluster, with no box of its own since it has no ports.
    EXPECT_NE(
        dot.find("    subgraph cluster_0 {\n        label=<<B>(root)</B><BR/>uninitialized>;\n"
                 "        n1 [label=<"),
        std::string::npos)
        << dot;
    EXPECT_EQ(dot.find("    n0 ["), std::string::npos) << dot;
    EXPECT_NE(dot.find("<TD PORT=\"i0\" ALIGN=\"LEFT\">&#9654; frames<BR/><FONT "
                       "POINT-SIZE=\"10\">queue 2/2, 1 dropped</FONT></TD>"),
              std::string::npos)
        << dot;
    EXPECT_NE(dot.find("    n1:o0:e -> n2:i0:w [label=\"test::Image\"];\n"), std::string::npos)
        << dot;
    // The checks above compare fragments; this one shows that Graphviz accepts the whole text.
    expectRenders(dot);
}

// A property that cannot be read, texts that are not UTF-8 or that HTML and dot would take for
// markup, and a connection to an input outside the described subtree: nothing throws, the JSON
// parses and the drawing renders.
TEST(Describe, OddTreesStillDescribe) {
    qn::NodeBase root;
    auto group = std::make_unique<qn::NodeBase>();
    auto odd = std::make_unique<qn::NodeBase>();
    // The enumeration has a name for 0 alone, so reading the property with 7 throws, which is what
    // makes "broken" unreadable.
    int outside = 7;
    // The byte e9 followed by a space is not valid UTF-8. The quotes, ampersand, backslash and
    // newline each need care in at least one of the three formats.
    std::string bytes = "caf\xe9 <b>&\"q\" \\ \n";
    odd->addProperty("broken", qn::bindEnumProperty(outside, {{0, "zero"}}, "not a choice"));
    odd->addProperty("bytes", qn::bindProperty(bytes, "\x01\xff"));
    odd->addOutput("o<\"ut\">", std::make_unique<qn::Output<Image>>());
    odd->addOutput("odd", std::make_unique<qn::Output<OddlyNamed>>());
    odd->addInput("odd", std::make_unique<qn::Input<OddlyNamed>>());
    group->addNode("n\"od<e>", std::move(odd));
    root.addNode("group", std::move(group));
    auto sink = std::make_unique<qn::NodeBase>();
    sink->addInput("in", std::make_unique<qn::Input<Image>>());
    root.addNode("sink", std::move(sink));
    // The sink lies outside "group", the subtree described below, so this connection leads to a
    // node that the description does not contain.
    qn::ScopedConnection c =
        qn::connect(root.output("group.n\"od<e>.o<\"ut\">"), root.input("sink.in"));
    // Joins two ports of the same node, which the drawing has to show as an edge from a box to
    // itself.
    qn::ScopedConnection loop =
        qn::connect(root.output("group.n\"od<e>.odd"), root.input("group.n\"od<e>.odd"));

    // Starts at "group", so nodes[0] is the group and nodes[1] the odd node. The feed to the sink
    // is still listed, by its path from the real root.
    const qn::TreeDescription tree = qn::describeTree(*root.node("group"));
    ASSERT_EQ(tree.nodes.size(), 2u);
    const qn::PropertyDescription& broken = tree.nodes[1].properties[0];
    EXPECT_FALSE(broken.value);
    // This is the text libstdc++ gives the exception from std::map::at, so the expectation depends
    // on the standard library in use.
    EXPECT_EQ(broken.error, "map::at");
    EXPECT_EQ(tree.nodes[1].outputs[0].feeds, std::vector<std::string>{"sink.in"});

    // The parser throws on invalid UTF-8, so getting past this line shows that the bad bytes were
    // replaced.
    const nlohmann::json parsed = nlohmann::json::parse(qn::toJson(tree));
    const nlohmann::json& properties = parsed["nodes"][1]["properties"];
    EXPECT_TRUE(properties[0]["value"].is_null());
    EXPECT_EQ(properties[0]["error"], "map::at");
    // The lone e9 comes back as ef bf bd, the UTF-8 form of the replacement character U+FFFD; the
    // rest survives unchanged.
    EXPECT_EQ(properties[1]["value"], "caf\xef\xbf\xbd <b>&\"q\" \\ \n");
    const std::string table = qn::toTable(tree);
    EXPECT_NE(
        table.find("group: uninitialized\nn\"od<e>: uninitialized\n  property  broken   enum  "),
        std::string::npos)
        << table;
    // The value column stays blank and the error moves to the notes, ahead of the choices and the
    // description.
    EXPECT_NE(
        table.find("  default               unreadable: map::at; choices zero; not a choice\n"),
        std::string::npos)
        << table;
    // Unlike JSON, the table rewrites control characters and leaves other bytes alone: 01 becomes
    // the text \x01, while e9 and ff stay raw and a backslash is not doubled.
    EXPECT_NE(table.find("odd<\"type\">\\t\\\\n&"), std::string::npos) << table;
    EXPECT_NE(table.find("caf\xe9 <b>&\"q\" \\ \\n  "), std::string::npos) << table;
    EXPECT_NE(table.find("\\x01\xff\n"), std::string::npos) << table;
    expectRenders(qn::toDot(tree));
}

TEST(Describe, FeedsFollowTheConnections) {
    qn::NodeBase root;
    auto node = std::make_unique<qn::NodeBase>();
    node->addOutput("out", std::make_unique<qn::Output<Image>>());
    node->addInput("a", std::make_unique<qn::Input<Image>>());
    node->addInput("b", std::make_unique<qn::Input<Image>>());
    root.addNode("n", std::move(node));
    qn::Connection toA = qn::connect(&root, "n.out", &root, "n.a");
    qn::Connection toB = qn::connect(&root, "n.out", &root, "n.b");
    // A second connection to the same input is listed again rather than merged.
    qn::Connection again = qn::connect(&root, "n.out", &root, "n.a");
    // Describes the tree afresh at each call, so every check sees the connections as they are
    // then.
    const auto feeds = [&root] { return qn::describeTree(root).nodes[1].outputs[0].feeds; };
    EXPECT_EQ(feeds(), (std::vector<std::string>{"n.a", "n.b", "n.a"}));
    toA.disconnect();
    // Dropping toA removes the first "n.a" and keeps the later one, so an entry belongs to a
    // connection and not to an input's path.
    EXPECT_EQ(feeds(), (std::vector<std::string>{"n.b", "n.a"}));
    toB.disconnect();
    again.disconnect();
    EXPECT_EQ(feeds(), std::vector<std::string>{});
}

// The record that loading leaves: a link and the child's own property share one datum, a value
// changed after loading is the program's, and a property made after loading has no default.
TEST(Describe, OriginsAndDefaultsFromTheLoadRecord) {
    Scene scene;
    qn::detail::LoadRecord record;
    // The calls follow the order of loading: defaults before anything changes, recordSet after
    // each new value is in place, and recordLoaded once at the end. Taken after the assignments,
    // the defaults would be "auto" and 5 instead of "manual" and 2.
    record.recordDefaults(scene.root());
    scene.mode_ = 0;
    // Only the link is recorded as set, yet the cases below expect ConfigFile for "cam.mode" too,
    // because both names reach the same mode_.
    record.recordSet(*scene.root().property("cam_mode"), qn::ValueOrigin::ConfigFile);
    scene.gain_ = 5;
    record.recordSet(*scene.root().property("cam.gain"), qn::ValueOrigin::CommandLine);
    record.recordLoaded(scene.root());
    int late = 1;
    scene.root().node("view")->addProperty("late", qn::bindProperty(late));

    const auto describe = [&] { return qn::detail::describeTree(scene.root(), &record); };
    // The two indexes pick a node and one of its properties; a null defaultValue means that no
    // default is expected.
    struct Case {
        std::size_t node, property;
        const char* value;
        const char* defaultValue;
        qn::ValueOrigin origin;
    };
    for (const Case& c : {Case{0, 0, "auto", "manual", qn::ValueOrigin::ConfigFile},
                          Case{1, 0, "5", "2", qn::ValueOrigin::CommandLine},
                          Case{1, 1, "auto", "manual", qn::ValueOrigin::ConfigFile},
                          Case{2, 0, "1", nullptr, qn::ValueOrigin::Program}}) {
        // Copied because describe() returns a temporary, and a reference into its vectors would
        // dangle after this statement.
        const qn::PropertyDescription p = describe().nodes[c.node].properties[c.property];
        SCOPED_TRACE(p.path);
        EXPECT_EQ(p.value, std::optional<std::string>(c.value));
        // The null case is split off because a std::string cannot be built from a null pointer.
        EXPECT_EQ(p.defaultValue, c.defaultValue ? std::optional<std::string>(c.defaultValue)
                                                 : std::optional<std::string>());
        EXPECT_EQ(p.origin, c.origin);
    }
    scene.gain_ = 9;
    // The origin follows from comparing values: 9 differs from the loaded 5, so it counts as the
    // program's. Setting 5 again brings back CommandLine, although the program wrote it.
    EXPECT_EQ(describe().nodes[1].properties[0].origin, qn::ValueOrigin::Program);
    scene.gain_ = 5;
    EXPECT_EQ(describe().nodes[1].properties[0].origin, qn::ValueOrigin::CommandLine);
}

} // namespace

namespace {

// A root with three bare children, one of them degraded and one failed without a reason.
struct SickTree {
    // In a description the root is node 0, followed by analyzer, monitor and source as 1 to 3, the
    // indexes the JSON test uses.
    SickTree() {
        for (const char* name : {"analyzer", "monitor", "source"}) {
            root.addNode(name, std::make_unique<qn::NodeBase>());
        }
    }
    void sicken() {
        root.node("analyzer")->reportHealth(qn::Health::Degraded, "no frames for 2.0 s");
        // Without a reason the table shows a bare "failed" with no colon, and the JSON an empty
        // string.
        root.node("monitor")->reportHealth(qn::Health::Failed);
    }
    void heal() {
        root.node("analyzer")->reportHealth(qn::Health::Ok);
        root.node("monitor")->reportHealth(qn::Health::Ok);
    }
    qn::NodeBase root;
};

} // namespace

TEST(Describe, HealthJoinsTheStateLineOnlyWhenNotOk) {
    SickTree tree;
    const std::string healthy = qn::toTable(qn::describeTree(tree.root));
    EXPECT_EQ(healthy, "  KIND  NAME  TYPE  VALUE  ORIGIN  CONSTRAINTS  NOTES\n"
                       "(root): uninitialized\n"
                       "analyzer: uninitialized\n"
                       "monitor: uninitialized\n"
                       "source: uninitialized\n");
    tree.sicken();
    EXPECT_EQ(qn::toTable(qn::describeTree(tree.root)),
              "  KIND  NAME  TYPE  VALUE  ORIGIN  CONSTRAINTS  NOTES\n"
              "(root): uninitialized\n"
              "analyzer: uninitialized, degraded: no frames for 2.0 s\n"
              "monitor: uninitialized, failed\n"
              "source: uninitialized\n");
    tree.heal();
    // Equality with the first text shows that recovery leaves no trace, not even the old reason.
    EXPECT_EQ(qn::toTable(qn::describeTree(tree.root)), healthy);
}

TEST(Describe, JsonCarriesEveryNodesHealthOnlyWhenOneIsNotOk) {
    SickTree tree;
    const std::string healthy = qn::toJson(qn::describeTree(tree.root));
    EXPECT_EQ(healthy.find("\"health\""), std::string::npos);
    tree.sicken();
    // The ordered variant keeps members as written, where plain json would sort them by name and
    // defeat the position check below.
    const auto document = nlohmann::ordered_json::parse(qn::toJson(qn::describeTree(tree.root)));
    const auto health = [](const char* state, const char* reason) {
        return nlohmann::ordered_json{{"state", state}, {"reason", reason}};
    };
    const auto& nodes = document["nodes"];
    // Stops the test here on a wrong count, since indexing a const array past its end is
    // undefined.
    ASSERT_EQ(nodes.size(), 4u);
    // The root and source are fine, yet they carry "ok" with an empty reason as soon as another
    // node is not.
    EXPECT_EQ(nodes[0]["health"], health("ok", ""));
    EXPECT_EQ(nodes[1]["health"], health("degraded", "no frames for 2.0 s"));
    EXPECT_EQ(nodes[2]["health"], health("failed", ""));
    EXPECT_EQ(nodes[3]["health"], health("ok", ""));
    // Right after the state, before the elements.
    auto member = nodes[1].begin();
    // Three steps from the first member pass name, path and state, and land on health.
    EXPECT_EQ((++ ++ ++member).key(), "health");
    tree.heal();
    EXPECT_EQ(qn::toJson(qn::describeTree(tree.root)), healthy);
}
