#include "cmdlineparser.hpp"

#include "args.hpp"
#include "expect_throw.hpp"

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qn::CmdLineParser;
using qn::NodeBase;
using qn::test::Args;

// root: gain; camera: exposure, mode (enum); camera.lens: focus.
class Tree : public ::testing::Test {
protected:
    Tree() {
        root_.addProperty("gain", qn::bindProperty(gain_));
        auto camera = std::make_unique<NodeBase>();
        camera->addProperty("exposure", qn::bindProperty(exposure_));
        camera->addProperty("mode", qn::bindEnumProperty(mode_, {{0, "auto"}, {1, "manual"}}));
        auto lens = std::make_unique<NodeBase>();
        lens->addProperty("focus", qn::bindProperty(focus_));
        camera->addNode("lens", std::move(lens));
        root_.addNode("camera", std::move(camera));
        parser_.registerNode("", root_);
    }

    void parse(Args args) { parser_.parse(args.argc(), args.argv()); }

    // The text of the error a fresh parser over the tree raises for `args`; empty when none.
    std::string errorOf(Args args) {
        CmdLineParser fresh;
        fresh.registerNode("", root_);
        try {
            fresh.parse(args.argc(), args.argv());
        } catch (const boost::program_options::error& e) {
            return e.what();
        }
        return "";
    }

    std::string help() {
        testing::internal::CaptureStdout();
        parser_.printHelp();
        return testing::internal::GetCapturedStdout();
    }

    std::string gain_ = "g0";
    int exposure_ = 1;
    int mode_ = 0;
    std::string focus_ = "f0";
    NodeBase root_;
    CmdLineParser parser_;
};

TEST_F(Tree, OptionsAreNamedByPathAndListedDepthFirstAfterHelp) {
    EXPECT_EQ(help(), "  --help                  produce help message\n"
                      "  --gain arg\n"
                      "  --camera.exposure arg\n"
                      "  --camera.mode arg\n"
                      "  --camera.lens.focus arg\n"
                      "\n");
}

TEST_F(Tree, BothValueFormsAndUnambiguousPrefixesSetTheProperties) {
    const std::vector<Args> forms = {
        {"--camera.exposure=10", "--camera.lens.focus", "near", "--gain", "g1"},
        {"--camera.exposure", "10", "--camera.lens.focus=near", "--gain=g1"},
        {"--camera.exp", "10", "--camera.l=near", "--ga", "g1"},
    };
    for (Args args : forms) {
        gain_ = "g0";
        exposure_ = 1;
        focus_ = "f0";
        CmdLineParser fresh;
        fresh.registerNode("", root_);
        fresh.parse(args.argc(), args.argv());
        EXPECT_FALSE(fresh.helpRequested());
        fresh.updateNode("", root_);
        EXPECT_EQ(gain_, "g1");
        EXPECT_EQ(exposure_, 10);
        EXPECT_EQ(focus_, "near");
        EXPECT_EQ(mode_, 0);
    }
}

TEST_F(Tree, PropertiesNotGivenAndStrayWordsAreLeftAlone) {
    parse({"settings.json", "--camera.mode", "manual", "another"});
    parser_.updateNode("", root_);
    EXPECT_EQ(mode_, 1);
    EXPECT_EQ(gain_, "g0");
    EXPECT_EQ(exposure_, 1);
}

TEST_F(Tree, UnknownEnumerationNameKeepsTheValue) {
    parse({"--camera.mode", "Manual"});
    parser_.updateNode("", root_);
    EXPECT_EQ(mode_, 0);
}

TEST_F(Tree, CommandLineMistakesRaiseBoostErrorsThatNameTheOption) {
    const struct {
        Args args;
        const char* text;
    } cases[] = {
        {{"--zoom", "2"}, "unrecognised option '--zoom'"},
        {{"--gain"}, "the required argument for option '--gain' is missing"},
        {{"--gain", "a", "--gain", "b"}, "option '--gain' cannot be specified more than once"},
        {{"--help", "--help"}, "option '--help' cannot be specified more than once"},
        {{"--camera.", "1"},
         "option '--camera.' is ambiguous and matches '--camera.exposure', "
         "'--camera.lens.focus', and '--camera.mode'"},
        {{"-g", "1"}, "unrecognised option '-g'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.args), c.text);
        EXPECT_EQ(gain_, "g0"); // the parser sets nothing; the caller stops at the error
    }
}

// Boost fills an error text by replacing placeholders such as "%original_token%" until none is
// left; a typed word holding one made what() loop forever (found by fuzzing). Its percent signs
// are now written as "%25"; errors without a placeholder keep Boost's text (the test above).
TEST_F(Tree, WordsHoldingErrorPlaceholdersGiveAFiniteText) {
    const struct {
        Args args;
        const char* text;
    } cases[] = {
        {{"--%original_token%"}, "unrecognised option '--%25original_token%25'"},
        {{"--x%option%y"}, "unrecognised option '--x%25option%25y'"},
        {{"--%canonical_option%"}, "unrecognised option '--%25canonical_option%25'"},
        {{"--%prefix%", "1"}, "unrecognised option '--%25prefix%25'"},
        {{"-\xff%original_token%-\x10", "", "-3"},
         "unrecognised option '-\xff%25original_token%25-\x10'"},
        {{"--gain=%value%", "--gain=%original_token%"},
         "option '--gain' cannot be specified more than once"},
        {{"--gain"}, "the required argument for option '--gain' is missing"},
        {{"--zoom=50%"}, "unrecognised option '--zoom=50%'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.args), c.text);
    }
}

TEST_F(Tree, BadValueTextThrowsFromTheUpdate) {
    parse({"--camera.exposure", "abc", "--camera.lens.focus", "near"});
    EXPECT_THROW_MSG(parser_.updateNode("", root_), std::invalid_argument,
                     "option --camera.exposure: cannot convert \"abc\" to int: not a decimal "
                     "integer");
    EXPECT_EQ(exposure_, 1);
    EXPECT_EQ(focus_, "f0"); // the walk stops at the property that failed
}

TEST_F(Tree, HelpIsReportedBesideOtherOptionsWhichStayUnapplied) {
    parse({"--gain", "g1", "--help"});
    EXPECT_TRUE(parser_.helpRequested());
    EXPECT_EQ(gain_, "g0");
    parser_.updateProperty("gain", *root_.property("gain"));
    EXPECT_EQ(gain_, "g1");
}

TEST(CmdLineParser, OptionNameProducedTwiceFailsOnlyWhenGiven) {
    int own = 1;
    int link = 2;
    NodeBase root;
    root.addProperty("camera.exposure", qn::bindProperty(link));
    auto camera = std::make_unique<NodeBase>();
    camera->addProperty("exposure", qn::bindProperty(own));
    root.addNode("camera", std::move(camera));

    CmdLineParser quiet;
    quiet.registerNode("", root);
    Args none{"--help"};
    EXPECT_NO_THROW(quiet.parse(none.argc(), none.argv()));

    CmdLineParser given;
    given.registerNode("", root);
    Args args{"--camera.exposure", "5"};
    EXPECT_THROW_MSG(given.parse(args.argc(), args.argv()),
                     boost::program_options::ambiguous_option,
                     "option '--camera.exposure' is ambiguous and matches different versions of "
                     "'--camera.exposure'");
    EXPECT_EQ(own, 1);
    EXPECT_EQ(link, 2);
}

TEST(CmdLineParser, PathArgumentPrefixesEveryOption) {
    std::string value = "old";
    NodeBase node;
    node.addProperty("x", qn::bindProperty(value));
    CmdLineParser parser;
    parser.registerNode("app.sub", node);
    Args args{"--app.sub.x", "new"};
    parser.parse(args.argc(), args.argv());
    parser.updateNode("", node); // a different path names a different option
    EXPECT_EQ(value, "old");
    parser.updateNode("app.sub", node);
    EXPECT_EQ(value, "new");
}

TEST(CmdLineParser, TreeWithoutPropertiesOffersOnlyHelp) {
    NodeBase root;
    root.addNode("empty", std::make_unique<NodeBase>());
    CmdLineParser parser;
    parser.registerNode("", root);
    testing::internal::CaptureStdout();
    parser.printHelp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  --help                produce help message\n\n");
    Args args{"--help"};
    parser.parse(args.argc(), args.argv());
    EXPECT_TRUE(parser.helpRequested());
}

// Boost cannot hold an option without a name (it crashes on the next parse or help), and none
// could be given anyway: "--" alone ends the options.
TEST(CmdLineParser, PropertyWithTheEmptyNameGetsNoOption) {
    std::string unnamed = "kept";
    std::string gain = "g0";
    NodeBase root;
    root.addProperty("", qn::bindProperty(unnamed));
    root.addProperty("gain", qn::bindProperty(gain));
    CmdLineParser parser;
    parser.registerNode("", root);
    testing::internal::CaptureStdout();
    parser.printHelp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  --help                produce help message\n  --gain arg\n\n");
    Args args{"--gain", "g1", "--", "x"};
    parser.parse(args.argc(), args.argv());
    parser.updateNode("", root);
    EXPECT_EQ(gain, "g1");
    EXPECT_EQ(unnamed, "kept");
}

// Boost reads "," in an option's name as the start of its one-letter form and "*" as a
// wildcard, so such a property could never be set by its name: it is refused where its option
// is declared, naming it, and nothing is declared.
TEST(CmdLineParser, NamesHoldingOptionSyntaxAreRefusedWhereDeclared) {
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"cam,g", "property \"cam,g\" cannot be a command-line option: \",\" in an option's "
                  "name starts its one-letter form"},
        {",", "property \",\" cannot be a command-line option: \",\" in an option's name "
              "starts its one-letter form"},
        {"gain*", "property \"gain*\" cannot be a command-line option: \"*\" in an option's "
                  "name makes it a wildcard"},
        {"cam.*", "property \"cam.*\" cannot be a command-line option: \"*\" in an option's "
                  "name makes it a wildcard"},
    };
    for (const auto& c : cases) {
        std::string value = "kept";
        std::string gain = "g0";
        NodeBase root;
        root.addProperty(c.name, qn::bindProperty(value));
        root.addProperty("gain", qn::bindProperty(gain));
        CmdLineParser parser;
        EXPECT_THROW_MSG(parser.registerNode("", root), std::invalid_argument, c.error);
        EXPECT_TRUE(parser.propertyOptions().empty()) << c.name;
    }
}

} // namespace

// The root publishes the camera's settings as "cam_exposure" and "cam_mode": the help names each
// once, under the published name, with the child's own name beside it; what the property says of
// itself fills the description.
TEST(CmdLineParser, ExplainingHelpShowsEachSettingOnceWithWhatItIs) {
    NodeBase root;
    int exposure = 4;
    int mode = 1;
    std::string label;
    auto camera = std::make_unique<NodeBase>();
    camera->addProperty("exposure", qn::bindProperty(exposure, "exposure time in ms"));
    camera->addProperty("mode", qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}}));
    root.addNode("camera", std::move(camera));
    root.addProperty("label", qn::bindProperty(label));
    root.publishChildProperties("camera", "cam_");
    CmdLineParser parser;
    parser.registerSwitch("check", "check and exit");
    parser.registerOptionalValue("show", "table", "format", "show it");
    parser.registerNode("", root);

    testing::internal::CaptureStdout();
    parser.printExplainingHelp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  --help                   produce help message\n"
              "  --check                  check and exit\n"
              "  --show [=format(=table)] show it\n"
              "  --cam_exposure int       exposure time in ms [default: 4] [also \n"
              "                           --camera.exposure]\n"
              "  --cam_mode enum          [default: manual] [choices: auto, manual] [also \n"
              "                           --camera.mode]\n"
              "  --label string           [default: \"\"]\n"
              "\n");
}

// What the application reads back after parsing: which options were given, their texts (the
// implicit one for an option given alone), and the properties behind the given ones.
TEST_F(Tree, GivenOptionsAndTheirProperties) {
    CmdLineParser parser;
    parser.registerOptionalValue("show", "table", "format", "show it");
    parser.registerSwitch("check", "check and exit");
    parser.registerNode("", root_);
    Args args{"--camera.mode=manual", "--show", "--gain", "g1"};
    parser.parse(args.argc(), args.argv());
    EXPECT_TRUE(parser.given("show"));
    EXPECT_EQ(parser.text("show"), "table");
    EXPECT_FALSE(parser.given("check"));
    EXPECT_EQ(parser.text("camera.exposure"), "");
    std::vector<const qn::PropertyBase*> given;
    parser.forEachGiven([&given](const qn::PropertyBase& p) { given.push_back(&p); });
    EXPECT_EQ(given, (std::vector<const qn::PropertyBase*>{root_.property("gain"),
                                                           root_.property("camera.mode")}));

    CmdLineParser other;
    other.registerOptionalValue("show", "table", "format", "show it");
    Args json{"--show=json"};
    other.parse(json.argc(), json.argv());
    EXPECT_EQ(other.text("show"), "json");
}

// Given options are applied in the order of the walk that declared them (a node's properties in
// key order, then its children in key order), not in the order their names sort in: keys holding
// dots, empty keys (joined without a dot below the empty path, with one below "app") and a path
// given to both calls included. Options not given leave their properties alone.
TEST(CmdLineParser, GivenOptionsAreAppliedInTheOrderOfTheWalk) {
    std::vector<std::string> applied;
    const auto logged = [&applied](const std::string& tag) {
        return qn::makeProperty<std::string>(
            [] { return std::string(); },
            [&applied, tag](const std::string& text) { applied.push_back(tag + "=" + text); });
    };
    // root: m, z.q; "": w; a: k, z; a."": e; "b.c": d; z: r.
    NodeBase root;
    root.addProperty("m", logged("m"));
    root.addProperty("z.q", logged("z.q"));
    auto unnamed = std::make_unique<NodeBase>();
    unnamed->addProperty("w", logged("w"));
    root.addNode("", std::move(unnamed));
    auto a = std::make_unique<NodeBase>();
    a->addProperty("k", logged("a.k"));
    a->addProperty("z", logged("a.z"));
    auto below = std::make_unique<NodeBase>();
    below->addProperty("e", logged("a..e"));
    a->addNode("", std::move(below));
    root.addNode("a", std::move(a));
    auto dotted = std::make_unique<NodeBase>();
    dotted->addProperty("d", logged("b.c.d"));
    root.addNode("b.c", std::move(dotted));
    auto z = std::make_unique<NodeBase>();
    z->addProperty("r", logged("z.r"));
    root.addNode("z", std::move(z));

    const struct {
        std::string path;
        std::vector<std::string> names; // given, each with the value 1
        std::vector<std::string> applied;
    } cases[] = {
        {"",
         {"a..e", "a.k", "a.z", "b.c.d", "m", "w", "z.q", "z.r"},
         {"m=1", "z.q=1", "w=1", "a.k=1", "a.z=1", "a..e=1", "b.c.d=1", "z.r=1"}},
        {"", {"z.r", "a..e", "m"}, {"m=1", "a..e=1", "z.r=1"}},
        {"app", {"app.z.r", "app..w", "app.a.k"}, {"w=1", "a.k=1", "z.r=1"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        CmdLineParser parser;
        parser.registerNode(c.path, root);
        std::vector<std::string> words;
        for (const std::string& name : c.names) {
            words.push_back("--" + name + "=1");
        }
        Args args(words);
        parser.parse(args.argc(), args.argv());
        applied.clear();
        parser.updateNode(c.path, root);
        EXPECT_EQ(applied, c.applied) << c.path << " " << c.names.size();
    }
}
