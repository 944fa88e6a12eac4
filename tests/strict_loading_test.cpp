/*
 * Runs command lines and JSON settings files through an Application and checks how strict loading
 * treats them. The refusal cases form a table: one parameterised test builds a Tree and an
 * argument list for each entry, then compares the reported problems, the exception text, the
 * variables and the directory with what they should be. Further tests compare strict with ordinary
 * loading on valid input, run the check on its own, probe the suggestion function behind the "did
 * you mean" texts, and let a child process print the help. Tree holds the variables that the
 * properties are bound to, so a test can see through it whether a load changed anything.
 */
#include "strict_loading.hpp"

#include "args.hpp"
#include "case_name.hpp"
#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "stream_capture.hpp"
#include "temp_dir.hpp"

#include <qn/application.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qn::Application;
using qn::NodeBase;
using qn::test::Args;
using qn::test::readBytes;
using qn::test::StreamCapture;
using qn::test::writeBytes;
using Lines = std::vector<std::string>;

// A root with a constrained property of its own and two children published under prefixes, so
// that every property has two names: "source_width" and "source.width".
struct Tree {
    double gain = 1;
    int width = 320;
    std::string codec = "h264";
    std::string version = "1.2";
    int statistic = 0;

    // The properties are bound to this object's own fields, so the Tree must outlive the returned
    // root. The tests declare it before the Application for that reason: locals are destroyed in
    // reverse order.
    std::unique_ptr<NodeBase> makeRoot() {
        auto root = std::make_unique<NodeBase>();
        root->addProperty("gain", qn::bindProperty(gain, "gain", qn::atLeast(0.0)));
        auto source = std::make_unique<NodeBase>();
        source->addProperty("width", qn::bindProperty(width, "width", qn::range(1, 4096)));
        source->addProperty("codec",
                            qn::bindProperty(codec, "codec", qn::oneOf({"h264", "mjpeg"})));
        source->addProperty("version", qn::bindProperty(version, "firmware", qn::readOnly()));
        root->addNode("source", std::move(source));
        auto analyzer = std::make_unique<NodeBase>();
        analyzer->addProperty("statistic",
                              qn::bindEnumProperty(statistic, {{0, "mean"}, {1, "maximum"}}));
        root->addNode("analyzer", std::move(analyzer));
        root->publishChildProperties("source", "source_");
        root->publishChildProperties("analyzer", "analyzer_");
        return root;
    }
    // All five values in one text, so a single comparison shows any change. std::to_string writes
    // a double with six decimals, so a fresh Tree gives "1.000000 320 h264 1.2 0".
    std::string state() const {
        return std::to_string(gain) + " " + std::to_string(width) + " " + codec + " " + version +
               " " + std::to_string(statistic);
    }
};

struct Case {
    const char* what;
    // Follow "--config" and the path on the command line, so they need not name the file
    // themselves.
    std::vector<std::string> words;
    std::optional<std::string> file; // the configuration file's bytes, none for no file
    // In the order they must be reported, since the whole list is compared as one text.
    Lines problems;                  // "<file>" stands for the file's path
};

// Joins the lines with newlines, none after the last, so an empty list gives an empty text. The
// marker is replaced only at the very start of a line; command line problems pass through as they
// are.
std::string joined(const Lines& lines, const std::string& path) {
    std::string text;
    // Taken by value, because the marker is replaced in the copy while the table entry stays as
    // written.
    for (std::string line : lines) {
        const std::string marker = "<file>";
        if (line.compare(0, marker.size(), marker) == 0) {
            line.replace(0, marker.size(), path);
        }
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

// Each entry fixes the order of the report as well as its wording: command line problems come
// before those of the file, and a key given twice comes before bad values. Nested keys are
// reported by their dotted path, so {"lens": {"focus": {"near": "1"}}} gives "lens.focus.near",
// while an empty object is reported under its own key. In the entry that is no JSON, the "(3)" is
// the line of the closing brace, where a key was expected after the comma.
const Case strictCases[] = {
    {"an unknown key close to a property's name",
     {},
     R"({"gain": "2", "source_widht": "640"})",
     {R"(<file>: unknown key "source_widht", did you mean "source_width"?)"}},
    {"a nested object where a flat key was meant",
     {},
     R"({"source": {"width": "640", "codec": "mjpeg"}})",
     {R"(<file>: unknown key "source.width", did you mean "source_width"?)",
      R"(<file>: unknown key "source.codec", did you mean "source_codec"?)"}},
    {"unknown keys at any depth, far from every name",
     {},
     R"({"zoom": "2", "lens": {"focus": {"near": "1"}}, "empty": {}})",
     {R"(<file>: unknown key "zoom")", R"(<file>: unknown key "lens.focus.near")",
      R"(<file>: unknown key "empty")"}},
    {"an enumeration name from the file that is not a choice",
     {},
     R"({"analyzer_statistic": "median"})",
     {R"(<file>: key "analyzer_statistic": "median" is not one of: mean, maximum)"}},
    {"an enumeration name from the command line that is not a choice",
     {"--analyzer.statistic=median"},
     std::nullopt,
     {R"(command line: --analyzer.statistic: "median" is not one of: mean, maximum)"}},
    {"a word meant as an option",
     {"source_width=640"},
     std::nullopt,
     {R"(command line: "source_width=640" is not an option, did you mean --source_width=640?)"}},
    {"a word that is no option at all",
     {"--gain=2", "settings.json"},
     std::nullopt,
     {R"(command line: "settings.json" is not an option)"}},
    {"an unknown option, with the value after it",
     {"--sourse_width", "3", "--zoom=2"},
     std::nullopt,
     {"command line: unknown option --sourse_width, did you mean --source_width?",
      "command line: unknown option --zoom"}},
    {"one property given two texts under its two names",
     {"--source.width=320", "--source_width=640"},
     std::nullopt,
     {"command line: options --source_width=640 and --source.width=320 set the same property "
      "differently"}},
    {"values outside the constraints, from both sources",
     {"--source.width=5000", "--source_codec=h265"},
     R"({"gain": "-1", "source_width": "0"})",
     {"command line: --source_codec: \"h265\" is not one of: h264, mjpeg",
      "command line: --source.width: 5000 is above the maximum 4096",
      R"(<file>: key "gain": -1 is below the minimum 0)",
      R"(<file>: key "source_width": 0 is below the minimum 1)"}},
    {"a read-only property given a value",
     {"--source.version=2"},
     R"({"source_version": "3"})",
     {R"(command line: --source.version: "2" cannot be set: the property is read-only)",
      R"(<file>: key "source_version": "3" cannot be set: the property is read-only)"}},
    {"a text that does not convert, an array, a key given twice",
     {},
     R"({"gain": "much", "source_width": [1, 2], "source_codec": "h264", "source_codec": "x"})",
     {R"(<file>: key "source_codec" is given more than once)",
      R"(<file>: key "gain": cannot convert "much" to double: not a number)",
      R"(<file>: key "source_width": an array where a text was expected)"}},
    {"an error of the parser, which leaves the file unknown",
     {"--gain"},
     R"({"zoom": "2"})",
     {"command line: the required argument for option '--gain' is missing"}},
    {"a file that is no JSON", {}, "{\n  \"gain\": \"2\",\n}", {"<file>(3): expected key string"}},
    {"a file that holds no object",
     {},
     R"(["gain"])",
     {"<file>: the file holds no JSON object of settings"}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StrictLoading : public ::testing::TestWithParam<Case> {};

TEST_P(StrictLoading, RefusesTheWholeInputListingEveryProblemAndChangesNothing) {
    const Case& c = GetParam();
    qn::test::TempDir dir;
    const std::string path = dir / "settings.json";
    std::vector<std::string> words = {"--config", path};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // Without bytes the path is still passed but nothing is created there, which the directory
    // check at the end relies on.
    if (c.file) {
        writeBytes(path, *c.file);
    }
    Tree tree;
    // Taken before the Application exists, so a change made by its constructor would show up too.
    const std::string before = tree.state();
    Args args(words);
    StreamCapture out;
    Application app(args.argc(), args.argv(), tree.makeRoot());
    app.enableStrictLoading();

    const std::string expected = joined(c.problems, path);
    // The check runs first and must leave the load after it unaffected: both have to report the
    // same text.
    EXPECT_EQ(joined(app.checkProperties(), path), expected);
    EXPECT_THROW_MSG(app.loadProperties(), std::invalid_argument, expected);
    EXPECT_EQ(tree.state(), before);
    // A refused load must not adopt the path given with --config.
    EXPECT_EQ(app.configFile(), "");
    // One line in all: the check before it prints nothing, and the problems travel in the
    // exception, not on the output.
    EXPECT_EQ(out.text(), "load properties\n");
    // An existing file must keep its exact bytes, and a missing one must not be created by the
    // refused load.
    if (c.file) {
        EXPECT_EQ(readBytes(path), *c.file);
    } else {
        EXPECT_EQ(qn::test::directoryEntries(dir.path()), Lines{});
    }
}

// The test names come from the descriptions, for example "a file that is no JSON" becomes
// "AFileThatIsNoJSON". GoogleTest needs them unique, so two descriptions may not differ in
// punctuation or spacing alone.
INSTANTIATE_TEST_SUITE_P(Cases, StrictLoading, ::testing::ValuesIn(strictCases),
                         qn::test::NamedByWhat{});

// A clean input, loaded with and without strict loading: the same lines, the same values, the
// same file.
TEST(StrictLoadingClean, LoadsExactlyAsWithoutIt) {
    const std::string file = R"({"gain": "2.5", "source_width": "640", "source_codec": "mjpeg"})";
    // The first line gives source_width as 800 while the file says 640, so both modes must also
    // agree on which source wins.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--analyzer.statistic=maximum", "--source_width", "800"},
        {"--source_width=640", "--source.width=640"}, // two names, one text
        {},
    };
    for (const auto& words : commandLines) {
        // Indexed by the bool strict: 0 holds the ordinary run, 1 the strict one.
        std::string results[2];
        for (const bool strict : {false, true}) {
            // Directory, file, arguments and Tree are made anew for each mode, so nothing the
            // first run leaves behind can reach the second.
            qn::test::TempDir dir;
            const std::string path = dir / "settings.json";
            writeBytes(path, file);
            std::vector<std::string> all = {"--config", path};
            all.insert(all.end(), words.begin(), words.end());
            Args args(all);
            Tree tree;
            StreamCapture out;
            Application app(args.argc(), args.argv(), tree.makeRoot());
            if (strict) {
                app.enableStrictLoading();
                EXPECT_TRUE(app.checkProperties().empty());
            }
            app.loadProperties();
            std::string text = out.text();
            for (std::size_t at; (at = text.find(path)) != std::string::npos;) {
                text.replace(at, path.size(), "<file>");
            }
            results[strict] = text + tree.state();
        }
        EXPECT_EQ(results[1], results[0]);
    }
}

// The check is a function of its own: it reads a missing file as nothing and writes none, and
// leaves the configuration path alone.
TEST(StrictLoadingClean, CheckWithAMissingFileWritesNothing) {
    qn::test::TempDir dir;
    const std::string path = dir / "missing.json";
    Args args{"--config", path, "--gain=3"};
    Tree tree;
    Application app(args.argc(), args.argv(), tree.makeRoot());
    // Strict loading is not enabled here: the check works without it.
    EXPECT_EQ(app.checkProperties(), Lines{});
    EXPECT_EQ(qn::test::directoryEntries(dir.path()), Lines{});
    EXPECT_EQ(app.configFile(), "");
    // The option --gain=3 is valid and yet not applied, so the variable keeps its initial 1.
    EXPECT_EQ(tree.gain, 1.0);
}

TEST(ClosestName, SuggestsOnlyANameWithinAFewEdits) {
    const std::vector<std::string> names = {"gain", "rate", "source_width", "source_height",
                                            "analyzer.statistic"};
    // An empty closest means that no name is near enough to suggest. The allowance grows with
    // length: "analyser.statistics" is two edits from its match and accepted, while "gane" is also
    // two from "gain" and refused.
    const struct {
        const char* typed;
        const char* closest;
    } cases[] = {
        {"source_widht", "source_width"}, // two neighbours swapped: one edit
        {"source.width", "source_width"},
        {"Source_Width", "source_width"}, // case does not count
        {"sourcewidth", "source_width"},
        {"source_wdth", "source_width"},
        {"source_hieght", "source_height"},
        {"analyser.statistics", "analyzer.statistic"},
        {"gian", "gain"},
        {"rat", "rate"},
        {"gainn", "gain"},
        {"gane", ""}, // two edits are too many for four letters
        {"rates", "rate"},
        {"zoom", ""},
        {"ga", ""},    // short names allow one edit only
        {"width", ""}, // a part of a name is too far from the whole
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qn::detail::closestName(c.typed, names), c.closest) << c.typed;
    }
    // Among equally close names, the first.
    EXPECT_EQ(qn::detail::closestName("bat", {"cat", "bag", "hat"}), "cat");
}

} // namespace

namespace {

// The help is what a user asks for when unsure of the options: strict loading still prints it,
// whatever else the command line holds.
TEST(StrictLoadingDeathTest, HelpIsPrintedDespiteTheProblems) {
    // In this style the child process starts the test binary again and runs this test from its
    // beginning, so the setup before EXPECT_EXIT is executed there as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir dir;
    const std::string path = dir / "settings.json";
    writeBytes(path, R"({"zoom": "2"})");
    // Three problems at once, each refused without --help: a stray word, a misspelt option and the
    // file's unknown key.
    Args args{"--config", path, "stray", "--sourse_width=3", "--help"};
    // Exit code 0 can only come from inside the load, since a load that returned would reach
    // std::exit(3). The pattern is anchored at the start, so no problem may be printed ahead of
    // the help.
    EXPECT_EXIT(
        {
            // The child's standard error is what is matched.
            const qn::test::StreamRedirect toErr(std::cout, std::cerr.rdbuf());
            Tree tree;
            Application app(args.argc(), args.argv(), tree.makeRoot());
            app.enableStrictLoading();
            app.loadProperties();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "^load properties\n  --help +produce help message\n");
    EXPECT_EQ(readBytes(path), R"({"zoom": "2"})");
}

} // namespace
