#include "cmdlineparser.hpp"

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

// Keeps the argument strings alive and hands them out the way main() receives them.
class Args {
public:
    Args(std::initializer_list<std::string> words) : words_{"program"} {
        words_.insert(words_.end(), words);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() {
        pointers_.clear();
        for (auto& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// root: gain; camera: exposure, mode (enum); camera.lens: focus.
class Tree : public ::testing::Test {
protected:
    Tree() {
        root.addProperty("gain", qn::bindProperty(gain));
        auto camera = std::make_unique<NodeBase>();
        camera->addProperty("exposure", qn::bindProperty(exposure));
        camera->addProperty("mode", qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}}));
        auto lens = std::make_unique<NodeBase>();
        lens->addProperty("focus", qn::bindProperty(focus));
        camera->addNode("lens", std::move(lens));
        root.addNode("camera", std::move(camera));
        parser.registerNode("", root);
    }

    void parse(Args args) { parser.parse(args.argc(), args.argv()); }

    // The text of the error a fresh parser over the tree raises for `args`; empty when none.
    std::string errorOf(Args args) {
        CmdLineParser fresh;
        fresh.registerNode("", root);
        try {
            fresh.parse(args.argc(), args.argv());
        } catch (const boost::program_options::error& e) {
            return e.what();
        }
        return "";
    }

    std::string help() {
        testing::internal::CaptureStdout();
        parser.printHelp();
        return testing::internal::GetCapturedStdout();
    }

    std::string gain = "g0";
    int exposure = 1;
    int mode = 0;
    std::string focus = "f0";
    NodeBase root;
    CmdLineParser parser;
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
        gain = "g0";
        exposure = 1;
        focus = "f0";
        CmdLineParser fresh;
        fresh.registerNode("", root);
        fresh.parse(args.argc(), args.argv());
        EXPECT_FALSE(fresh.helpRequested());
        fresh.updateNode("", root);
        EXPECT_EQ(gain, "g1");
        EXPECT_EQ(exposure, 10);
        EXPECT_EQ(focus, "near");
        EXPECT_EQ(mode, 0);
    }
}

TEST_F(Tree, PropertiesNotGivenAndStrayWordsAreLeftAlone) {
    parse({"settings.json", "--camera.mode", "manual", "another"});
    parser.updateNode("", root);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(gain, "g0");
    EXPECT_EQ(exposure, 1);
}

TEST_F(Tree, UnknownEnumerationNameKeepsTheValue) {
    parse({"--camera.mode", "Manual"});
    parser.updateNode("", root);
    EXPECT_EQ(mode, 0);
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
        EXPECT_EQ(gain, "g0"); // the parser sets nothing; the caller stops at the error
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
    try {
        parser.updateNode("", root);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "option --camera.exposure: cannot convert \"abc\" to int: not a "
                               "decimal integer");
    }
    EXPECT_EQ(exposure, 1);
    EXPECT_EQ(focus, "f0"); // the walk stops at the property that failed
}

TEST_F(Tree, HelpIsReportedBesideOtherOptionsWhichStayUnapplied) {
    parse({"--gain", "g1", "--help"});
    EXPECT_TRUE(parser.helpRequested());
    EXPECT_EQ(gain, "g0");
    parser.updateProperty("gain", *root.property("gain"));
    EXPECT_EQ(gain, "g1");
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
    try {
        given.parse(args.argc(), args.argv());
        ADD_FAILURE() << "no error";
    } catch (const boost::program_options::ambiguous_option& e) {
        EXPECT_EQ(std::string(e.what()),
                  "option '--camera.exposure' is ambiguous and matches different versions of "
                  "'--camera.exposure'");
    }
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

} // namespace
