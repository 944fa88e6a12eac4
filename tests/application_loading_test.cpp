// Tests of the application's loading: the configuration file and the command line, in the order
// the settings reach the tree.
#include <qn/application.hpp>
#include <qn/describe.hpp>

#include "application_scene.hpp"
#include "args.hpp"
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
using qn::test::Settings;
using qn::test::StreamCapture;
using qn::test::writeBytes;

} // namespace

// Traces the settings for a path where no file exists. The file expected afterwards holds gain 1
// while gain_ ends at 5, so the tree must be written out before the command line is applied; the
// other order would save one run's options as the new defaults.
TEST(ApplicationLoading, MissingFileIsCreatedFromTheValuesBeforeTheCommandLine) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    // The tree is bound to the members of s, so s is declared before the application and outlives
    // it. That is also why the checks below can read the loaded values straight from s.
    Settings s;
    Args args{"--config", path, "--gain", "5", "--camera.exposure=2"};
    // Declared before the application and so destroyed after it, which keeps the lines printed by
    // the application's destructor inside the capture.
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();

    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties", "config file not found",
                                                     "writing config file " + path + "..."}));
    EXPECT_EQ(app.configFile(), path);
    EXPECT_EQ(readBytes(path), gainOneCamFile);
    EXPECT_EQ(s.gain_, 5);
    EXPECT_EQ(s.name_, "cam");
    EXPECT_EQ(s.exposure_, 2.0);
}

// Gain goes 1, then 7 from the file, then 5 from the command line, while the name is given only by
// the file and keeps that value. The option is joined to its path with an equals sign here, where
// the test above passes two words.
TEST(ApplicationLoading, CommandLineWinsOverTheFile) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    const std::string file = "{\n    \"gain\": \"7\",\n    \"name\": \"from file\"\n}\n";
    writeBytes(path, file);
    Settings s;
    Args args{"--config=" + path, "--gain", "5"};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();

    // An existing file leads straight to loading: neither the "not found" line nor a "writing"
    // line may appear.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"load properties", "loading config file " + path + "..."}));
    EXPECT_EQ(s.gain_, 5);
    EXPECT_EQ(s.name_, "from file");
    EXPECT_EQ(readBytes(path), file); // read, never rewritten
}

// The file gives only a gain, as a bare number instead of the quoted text the writer produces, and
// both forms load.
TEST(ApplicationLoading, PathSetBeforehandIsUsedWithoutTheOption) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    writeBytes(path, "{\"gain\": 9}");
    Settings s;
    Args args{};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    // Has to come before loadProperties, which picks its file from this path when the command line
    // has no --config.
    app.setConfigFile(path);
    app.loadProperties();

    EXPECT_EQ(s.gain_, 9);
    // A property absent from the file costs one line and is no error: loading goes on and the
    // property keeps its value.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"load properties", "loading config file " + path + "...",
                                        "failed to read property \"name\" from config file"}));
}

TEST(ApplicationLoading, ChildPropertyTheRootDoesNotPublishStaysOutOfTheFile) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    {
        // The inner block ends the first application before the file is replaced and loaded by a
        // second one.
        Settings s;
        Args args{"--config", path, "--camera.exposure", "10"};
        StreamCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        app.loadProperties();
        EXPECT_EQ(s.exposure_, 10.0);
        EXPECT_EQ(readBytes(path), gainOneCamFile);
    }
    // Neither spelling of the child's path in the file reaches the child.
    writeBytes(path, "{\"gain\": \"1\", \"name\": \"cam\", \"camera.exposure\": \"3\", "
                     "\"camera\": {\"exposure\": \"4\"}, \"exposure\": \"5\"}");
    Settings s;
    Args args{"--config", path};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    // The three candidates in the file are 3, 4 and 5, all different from the default 0.5, so a
    // wrong value here tells which key leaked into the child.
    EXPECT_EQ(s.exposure_, 0.5);
    // Moves the child's property away from its default, so that the write below would show it if
    // child properties were saved.
    app.rootNode()->node("camera")->property("exposure")->value().setFromString("8");
    app.writeToConfig();
    // The write replaces the whole file: the three extra keys are gone, and only the root's gain
    // and name remain.
    EXPECT_EQ(readBytes(path), gainOneCamFile);
}

// Only a path where nothing exists is "not found" and gets a file: whatever exists there is read
// (a pipe, a device) or refused by name (a directory), and never replaced.
TEST(ApplicationLoading, ConfigNamingAnythingButAFileIsReadOrRefusedNeverReplaced) {
    qn::test::TempDir dir;
    const qn::test::FilledPipe pipe(R"({"gain": "7"})");
    const std::string device = dir / "null";
    // Creating a device node usually needs privileges, so the outcome is kept; the device case and
    // the checks after the loop depend on it.
    const bool withDevice = qn::test::makeNullDevice(device);
    // One row for each kind of thing the path may name. The null device yields no bytes, and its
    // row expects neither an error nor a line about a missing property, only the command line's
    // gain of 5.
    const struct {
        std::string path;
        std::vector<std::string> words;
        int gain;
        std::vector<std::string> lines;
        const char* error; // nullptr when loading succeeds
    } cases[] = {
        {pipe.path(),
         {"--config", pipe.path()},
         7,
         {"load properties", "loading config file " + pipe.path() + "...",
          "failed to read property \"name\" from config file"},
         nullptr},
        {device,
         {"--config", device, "--gain", "5"},
         5,
         {"load properties", "loading config file " + device + "..."},
         nullptr},
        {dir.path(),
         {"--config", dir.path(), "--gain", "5"},
         1, // the command line comes after the file, so it was not applied
         {"load properties", "loading config file " + dir.path() + "..."},
         ": is a directory"},
    };
    for (const auto& c : cases) {
        if (c.path == device && !withDevice) {
            continue; // no device nodes may be made here; the real one is never risked
        }
        Settings s;
        Args args(c.words);
        StreamCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        if (c.error) {
            // The message must start with the offending path, so the expected text is put together
            // from the row's path and its error suffix.
            EXPECT_THROW_MSG(app.loadProperties(),
                             boost::property_tree::json_parser::json_parser_error,
                             c.path + c.error);
        } else {
            app.loadProperties();
        }
        // Checked for both outcomes, so the directory too must be announced as loading before the
        // exception leaves.
        EXPECT_EQ(out.lines(), c.lines) << c.path;
        EXPECT_EQ(s.gain_, c.gain) << c.path;
    }
    EXPECT_EQ(qn::test::kindAt(dir.path()), "directory");
    EXPECT_EQ(qn::test::kindAt(device), withDevice ? "character device" : "nothing");
    EXPECT_EQ(qn::test::kindAt(pipe.path()), "link"); // to the pipe, as the shell gives it
    // The exact listing also catches a stray file left beside the device, such as a temporary one
    // from a write.
    EXPECT_EQ(qn::test::directoryEntries(dir.path()),
              withDevice ? std::vector<std::string>{"null"} : std::vector<std::string>{});
}

// A link to a file not made yet (as dot-file managers leave them) is not a file found: the file
// is created where the link points, and the link stays.
TEST(ApplicationLoading, DanglingLinkAtTheConfigPathGetsItsTargetCreated) {
    qn::test::TempDir dir;
    // Only the directory exists; the file inside it is missing, which is what makes the link
    // dangle.
    boost::filesystem::create_directory(dir / "dotfiles");
    const std::string link = dir / "app.json";
    // A relative target is resolved from the link's own directory, not from the working directory
    // of the test.
    ASSERT_EQ(::symlink("dotfiles/app.json", link.c_str()), 0);
    Settings s;
    Args args{"--config", link, "--gain", "5"};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties", "config file not found",
                                                     "writing config file " + link + "..."}));
    // Writing a new file and renaming it over the path would turn the link into a regular file;
    // its unchanged text shows that the write went through it.
    EXPECT_EQ(qn::test::linkText(link), "dotfiles/app.json");
    EXPECT_EQ(readBytes(dir / "dotfiles/app.json"), gainOneCamFile);
    EXPECT_EQ(s.gain_, 5);
}

// With no --config and no setConfigFile the path stays empty, and loadProperties skips both
// reading and creating a file but still applies the options.
TEST(ApplicationLoading, EmptyPathTouchesNoFile) {
    qn::test::TempDir dir;
    Settings s;
    Args args{"--name", "front"};
    StreamCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties"}));
    EXPECT_EQ(s.name_, "front");
    EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));

    // No arguments at all, not even a program name, is an empty command line.
    Settings t;
    // With a count of zero the argument pointer may be null, so the loader must not look for a
    // program name in it.
    Application bare(0, nullptr, t.makeRoot());
    EXPECT_NO_THROW(bare.loadProperties());
    EXPECT_EQ(t.gain_, 1);
}

// Each row puts a usable --config and --gain 5 before the mistake. The whole line therefore has to
// be checked before any of it takes effect: gain stays 1, the path stays empty and no file is
// created.
TEST(ApplicationLoading, BadCommandLineChangesNothingAndTouchesNoFile) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    const struct {
        std::vector<std::string> words;
        const char* text;
    } cases[] = {
        {{"--config", path, "--gain", "5", "--unknown", "1"}, "unrecognised option '--unknown'"},
        {{"--config", path, "--gain", "5", "--gain", "6"},
         "option '--gain' cannot be specified more than once"},
        {{"--config", path, "--gain"}, "the required argument for option '--gain' is missing"},
    };
    for (const auto& c : cases) {
        Args args(c.words);
        Settings s;
        StreamCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        // The three mistakes raise different Boost exceptions; error is their common base, and the
        // text tells them apart.
        EXPECT_THROW_MSG(app.loadProperties(), boost::program_options::error, c.text);
        EXPECT_EQ(s.gain_, 1);
        EXPECT_EQ(app.configFile(), "");
        EXPECT_FALSE(boost::filesystem::exists(path));
    }
}

TEST(ApplicationLoading, WriteThenLoadRoundTripsTheRootProperties) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    StreamCapture out;
    Application app(0, nullptr, s.makeRoot());
    app.setConfigFile(path);
    s.gain_ = 3;
    // JSON allows a slash to be written escaped or plain, so this name checks that reading undoes
    // whatever the writer does.
    s.name_ = "a/b";
    app.writeToConfig();
    // Clears the values in memory, so that 3 and "a/b" can only come back from the file.
    s.gain_ = 0;
    s.name_.clear();
    app.loadFromConfig();
    EXPECT_EQ(s.gain_, 3);
    EXPECT_EQ(s.name_, "a/b");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"writing config file " + path + "...",
                                                     "loading config file " + path + "..."}));

    // A missing file is the reader's error, after the announcing line.
    app.setConfigFile(dir / "missing.json");
    // Unlike loadProperties, a direct loadFromConfig does not create the missing file.
    EXPECT_THROW(app.loadFromConfig(), boost::property_tree::json_parser::json_parser_error);
}

TEST(ApplicationLoadingDeathTest, HelpPrintsTheOptionsAndExitsWithoutTouchingTheFile) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, instead of carrying on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    // Help comes last, behind options that would otherwise take effect, and must still end the
    // process with code 0. Should loadProperties return, the child exits with 3 and fails the
    // check. In the pattern " +" and " *" absorb the column padding, and the child's property is
    // listed under its dotted path.
    Args args{"--config", path, "--gain", "5", "--help"};
    // The help goes to standard output; the child sends it to standard error, where the death
    // test can see it.
    EXPECT_EXIT(
        {
            const qn::test::StreamRedirect toErr(std::cout, std::cerr.rdbuf());
            Application app(args.argc(), args.argv(), s.makeRoot());
            app.loadProperties();
            std::cerr << "loadProperties returned" << std::endl;
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        "^load properties\n"
        "  --help +produce help message\n"
        "  --config arg *\n"
        "  --gain arg *\n"
        "  --name arg *\n"
        "  --camera.exposure arg *\n"
        "\n$");
    EXPECT_FALSE(boost::filesystem::exists(path));
}
