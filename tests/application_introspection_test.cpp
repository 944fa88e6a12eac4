// Tests of the application's opt-in introspection: describing the tree, checking and writing
// the configuration, drawings at each state change.
#include <qn/application.hpp>
#include <qn/describe.hpp>

#include "application_scene.hpp"
#include "args.hpp"
#include "environment.hpp"
#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "special_files.hpp"
#include "stream_capture.hpp"
#include "stress.hpp"
#include "temp_dir.hpp"

#include <boost/filesystem.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qn::Application;
using qn::NodeBase;
using AppState = qn::Application::State;
using NodeState = qn::NodeBase::State;
using qn::test::Args;
using qn::test::gainOneCamFile;
using qn::test::readBytes;
using qn::test::ScopedVariable;
using qn::test::Settings;
using qn::test::StreamCapture;
using qn::test::writeBytes;

// Searches every node for the full dotted path, such as "camera.exposure". The result refers into
// the given tree, so a description returned by value has to be kept in a variable if the property
// is used beyond one expression.
const qn::PropertyDescription& describedProperty(const qn::TreeDescription& tree,
                                                 const std::string& path) {
    for (const auto& node : tree.nodes) {
        for (const auto& property : node.properties) {
            if (property.path == path) {
                return property;
            }
        }
    }
    // An absent path ends the test with the path in the message, so callers need no null check.
    throw std::out_of_range("no property " + path);
}

} // namespace

// Each value is traced to what set it last: the file, the command line, the program after
// loading; one that nothing set keeps the default, and the default is the text before loading.
TEST(ApplicationIntrospection, DescribeTellsWhereEachValueCameFrom) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    writeBytes(path, "{\n    \"gain\": \"7\",\n    \"name\": \"cam\"\n}\n");
    Settings s;
    Args args{"--config", path, "--camera.exposure=2"};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    // Before loading nothing has set the value, although the file already holds another one for
    // it.
    EXPECT_EQ(describedProperty(app.describe(), "gain").origin, qn::ValueOrigin::Default);
    app.loadProperties();
    // Changes the variable behind the property directly, after loading. The file had set "cam",
    // but the last writer is the program, so the origin has to move from the file to the program.
    s.name_ = "renamed";

    struct Case {
        const char* path;
        const char* value;
        const char* defaultValue;
        qn::ValueOrigin origin;
    };
    const qn::TreeDescription tree = app.describe();
    // For gain the file's 7 replaced the initial 1. The exposure is absent from the file and went
    // from 0.5 to 2 through the command line.
    for (const Case& c : {Case{"gain", "7", "1", qn::ValueOrigin::ConfigFile},
                          Case{"name", "renamed", "cam", qn::ValueOrigin::Program},
                          Case{"camera.exposure", "2", "0.5", qn::ValueOrigin::CommandLine}}) {
        const qn::PropertyDescription& p = describedProperty(tree, c.path);
        EXPECT_EQ(p.value, std::optional<std::string>(c.value)) << c.path;
        EXPECT_EQ(p.defaultValue, std::optional<std::string>(c.defaultValue)) << c.path;
        EXPECT_EQ(p.origin, c.origin) << c.path;
    }
}

// Without the call the switches are unknown options and the lines stay those of the plain
// loading; with it and no switch, loading prints exactly the same lines.
TEST(ApplicationIntrospection, OptInLeavesPlainLoadingAsItIs) {
    Settings s;
    Args describe{"--describe"};
    Application plain(describe.argc(), describe.argv(), s.makeRoot());
    EXPECT_THROW_MSG(plain.loadProperties(), boost::program_options::unknown_option,
                     "unrecognised option '--describe'");

    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings t;
    Args args{"--config", path, "--gain", "5"};
    StreamCapture out;
    Application app(args.argc(), args.argv(), t.makeRoot());
    // Has to come before loadProperties, which parses the command line and must know the
    // additional switches by then.
    app.enableIntrospection();
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties", "config file not found",
                                                     "writing config file " + path + "..."}));
    EXPECT_EQ(readBytes(path), gainOneCamFile);
}

TEST(ApplicationIntrospectionDeathTest, DescribeAsJsonPrintsOnlyTheDocumentAndWritesNothing) {
    // In this style the child process executes the test binary anew instead of continuing from a
    // fork, which matters in a program that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    // The description must show 3 as the value, 1 as the default and the command line as the
    // origin. The child calls std::exit(3) after loading, so the expected exit code 0 proves that
    // loadProperties ended the process itself.
    Args args{"--config", path, "--describe=json", "--gain=3"};
    // The child's standard output goes where the death test can read it, its standard error
    // (where the loading's lines go now) nowhere.
    EXPECT_EXIT(
        {
            const qn::test::StreamRedirect quiet(std::cerr, nullptr);
            const qn::test::StreamRedirect toErr(std::cout, std::clog.rdbuf());
            Application app(args.argc(), args.argv(), s.makeRoot());
            app.enableIntrospection();
            app.loadProperties();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        "^\\{\n  \"nodes\": \\[\n.*\"path\": \"gain\",\n.*\"value\": \"3\",\n  *\"default\": "
        "\"1\",\n  *\"origin\": \"command line\",.*\n\\}\n$");
    EXPECT_FALSE(boost::filesystem::exists(path));
}

// An extension that adds a node at loading adds it before a description too, so --describe
// shows the tree the run would have; loading's own hook is not reached then.
TEST(ApplicationIntrospectionDeathTest, DescribeShowsWhatAnExtensionAddsBeforeIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An extension with a switch of its own, which adds a node to the tree when that switch is
    // given.
    struct Adding : qn::ApplicationExtension {
        std::vector<Option> options() const override { return {{"tap", "add the tap", ""}}; }
        // Aborting makes a call of this hook visible: the child would die from a signal and the
        // expected exit code 0 would not come.
        void afterLoading(Application&, const Given&) override { std::abort(); }
        void beforeDescribe(Application& app, const Given& given) override {
            // The node appears only if the switch was on the command line, so finding it in the
            // output also shows that the extension's option was parsed and handed over.
            if (given.count("tap") != 0) {
                auto* tap = app.rootNode()->emplaceNode<NodeBase>("tap");
                // Bound to a member of the extension, so the extension has to live as long as the
                // property is read. The node did not exist before loading, hence the null default
                // and the origin "program" in the expected text.
                tap->addProperty("seen", qn::bindProperty(seen));
            }
        }
        unsigned long seen = 0;
    };
    Settings s;
    Args args{"--config", "/dev/null", "--describe=json", "--tap"};
    EXPECT_EXIT(
        {
            const qn::test::StreamRedirect quiet(std::cerr, nullptr);
            const qn::test::StreamRedirect toErr(std::cout, std::clog.rdbuf());
            Application app(args.argc(), args.argv(), s.makeRoot());
            app.enableIntrospection();
            app.addExtension(std::make_unique<Adding>());
            app.loadProperties();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        "\"path\": \"tap.seen\",\n.*\"type\": \"unsigned long\",\n *\"value\": \"0\",\n *"
        "\"default\": null,\n *\"origin\": \"program\",");
}

TEST(ApplicationIntrospection, DotDirectoryGetsADrawingAtEachStateChange) {
    qn::test::TempDir dir;
    // Only named here, not created; the application has to make the directory itself.
    const std::string dots = dir / "dots";
    Settings s;
    Args args{};
    {
        // The inner scope ends the application before the directory is listed, because its
        // destructor goes through state changes and draws them too.
        const ScopedVariable variable("QN_DOT_DIR", dots);
        StreamCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        ASSERT_TRUE(app.run());
        app.quit();
    }
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dots)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory is listed in no particular order. Sorting restores the sequence, as the names
    // begin with a part of fixed width followed by a number padded with zeros.
    std::sort(names.begin(), names.end());
    // Eleven drawings: seven from the run and the explicit quit, then four from the destructor,
    // which goes from stopping to quit once more.
    const std::vector<std::string> states = {
        "initializing",   "starting",      "running", "stopping",
        "deinitializing", "uninitialized", "quit",    "stopping",
        "deinitializing", "uninitialized", "quit"};
    ASSERT_EQ(names.size(), states.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        char suffix[64];
        // The number counts from 1, so index 0 gives "Z-001-initializing.dot" and index 10
        // "Z-011-quit.dot".
        std::snprintf(suffix, sizeof suffix, "Z-%03zu-%s.dot", i + 1, states[i].c_str());
        // Skips the first 22 characters, which differ from one execution to the next, and compares
        // the rest.
        EXPECT_EQ(names[i].substr(22), suffix) << names[i];
    }
    // Index 2 is the drawing for running. Its first 18 characters are enough to show that a graph
    // was written and not an empty file.
    EXPECT_EQ(readBytes(dots + "/" + names[2]).substr(0, 18), "digraph quenor {\n ");
}

TEST(ApplicationIntrospection, DotDirectoryThatCannotBeWrittenWarnsAndTheRunGoesOn) {
    qn::test::TempDir dir;
    // An ordinary file where a directory is needed: no path below it can be opened, whatever
    // permissions the user running the test has.
    const std::string notADirectory = dir / "file";
    writeBytes(notADirectory, "");
    Settings s;
    Args args{};
    const ScopedVariable variable("QN_DOT_DIR", notADirectory);
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    EXPECT_TRUE(app.run());
    const std::vector<std::string> lines = out.lines();
    // The run makes three state changes and each is followed by its own warning, which gives six
    // lines. They are read before the destructor can add more.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "State changed: uninitialized -> initializing");
    const std::string warning = "cannot write the drawing of the tree: " + notADirectory + "/";
    // The middle of the file name varies, so only the start and the end of the warning are
    // compared.
    EXPECT_EQ(lines[1].substr(0, warning.size()), warning);
    const std::string reason = "Z-001-initializing.dot: cannot open file";
    // Guards the subtraction below: the sizes are unsigned, and a shorter line would wrap around
    // to a huge position and make substr throw.
    ASSERT_GT(lines[1].size(), reason.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - reason.size()), reason);
}
