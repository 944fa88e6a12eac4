// Tests of the application shell: state lines, waiting for the end, destruction in every state.
#include <qn/application.hpp>
#include <qn/describe.hpp>

#include "args.hpp"
#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "special_files.hpp"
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
using qn::test::readBytes;
using qn::test::writeBytes;

// Collects what the shell writes on std::cout, line by line.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    void clear() { buffer_.str({}); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// A node that reports its own destruction, so a test can see that the tree went.
class TrackedNode : public NodeBase {
public:
    explicit TrackedNode(std::shared_ptr<int> destroyed) : destroyed_(std::move(destroyed)) {}
    ~TrackedNode() override { ++*destroyed_; }

private:
    std::shared_ptr<int> destroyed_;
};

// A root with one child; both report their destruction into `destroyed`.
std::unique_ptr<TrackedNode> makeTree(const std::shared_ptr<int>& destroyed) {
    auto root = std::make_unique<TrackedNode>(destroyed);
    root->addNode("child", std::make_unique<TrackedNode>(destroyed));
    return root;
}

const std::vector<std::string> runLines = {
    "State changed: uninitialized -> initializing",
    "State changed: initializing -> starting",
    "State changed: starting -> running",
};

const std::vector<std::string> quitFromRunningLines = {
    "State changed: running -> stopping",
    "State changed: stopping -> deinitializing",
    "State changed: deinitializing -> uninitialized",
    "State changed: uninitialized -> quit",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Application, NormalRunPrintsEveryStateChangeInOrder) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    NodeBase* root = app.rootNode();
    EXPECT_EQ(app.state(), AppState::Uninitialized);
    EXPECT_EQ(app.configFile(), "");

    app.waitUntilQuit(); // before run: returns at once
    EXPECT_TRUE(app.run());
    EXPECT_EQ(app.state(), AppState::Running);
    EXPECT_EQ(root->state(), NodeState::Running);
    EXPECT_EQ(out.lines(), runLines);

    app.quit();
    EXPECT_EQ(app.state(), AppState::Quit);
    EXPECT_EQ(root->state(), NodeState::Uninitialized);
    EXPECT_EQ(out.lines(), concat(runLines, quitFromRunningLines));
    app.waitUntilQuit();
}

TEST(Application, RunDrivesTheWholeTreeParentsFirst) {
    CoutCapture out;
    auto root = std::make_unique<NodeBase>();
    root->addNode("a", std::make_unique<NodeBase>());
    root->addNode("b", std::make_unique<NodeBase>());
    Application app(0, nullptr, std::move(root));
    std::vector<std::string> events;
    for (const auto& [name, node] : app.rootNode()->nodes()) {
        node->onStateChanged([&events, &name = name, n = node.get()] {
            events.push_back(name + ":" + std::to_string(static_cast<int>(n->state())));
        });
    }
    ASSERT_TRUE(app.start());
    EXPECT_EQ(app.rootNode()->node("b")->state(), NodeState::Running);
    app.stop();
    EXPECT_EQ(app.state(), AppState::Uninitialized);
    EXPECT_EQ(app.rootNode()->node("a")->state(), NodeState::Uninitialized);
    EXPECT_EQ(events.size(), 16u);
    EXPECT_EQ(events.front(), "a:1");
    EXPECT_EQ(events.back(), "b:0");
}

struct FailureCase {
    const char* name;
    bool initSucceeds;
    std::vector<std::string> lines;
    NodeState rootState;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ApplicationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ApplicationFailure, TreeReportingFailureGivesErrorAndReleasesWaiters) {
    const FailureCase& c = GetParam();
    CoutCapture out;
    auto root = std::make_unique<NodeBase>();
    root->setInitCallback([&c] { return c.initSucceeds; });
    root->setStartCallback([] { return false; });
    Application app(0, nullptr, std::move(root));

    EXPECT_FALSE(app.run());
    EXPECT_EQ(app.state(), AppState::Error);
    EXPECT_EQ(app.rootNode()->state(), c.rootState);
    EXPECT_EQ(out.lines(), c.lines);
    app.waitUntilQuit();

    // The stuck root is left alone: quitting prints its lines and throws nothing.
    out.clear();
    EXPECT_NO_THROW(app.quit());
    EXPECT_EQ(app.rootNode()->state(), c.rootState);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "State changed: error -> stopping",
                               "State changed: stopping -> deinitializing",
                               "State changed: deinitializing -> uninitialized",
                               "State changed: uninitialized -> quit",
                           }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationFailure,
    ::testing::Values(FailureCase{"Init",
                                  false,
                                  {"State changed: uninitialized -> initializing",
                                   "State changed: initializing -> error"},
                                  NodeState::Initializing},
                      FailureCase{"Start",
                                  true,
                                  {"State changed: uninitialized -> initializing",
                                   "State changed: initializing -> starting",
                                   "State changed: starting -> error"},
                                  NodeState::Starting}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Application, RunWhileRunningPassesTheRefusalOutAndQuitStillStopsTheTree) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    ASSERT_TRUE(app.run());
    EXPECT_THROW_MSG(app.run(), std::runtime_error, "initializing failed: state != Uninitialized");
    EXPECT_EQ(app.state(), AppState::Initializing);
    app.waitUntilQuit(); // Initializing holds no waiter

    app.quit();
    EXPECT_EQ(app.state(), AppState::Quit);
    EXPECT_EQ(app.rootNode()->state(), NodeState::Uninitialized);
}

TEST(Application, StopOnAFreshApplicationLeavesTheTreeAlone) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    EXPECT_NO_THROW(app.stop());
    EXPECT_EQ(app.state(), AppState::Uninitialized);
    EXPECT_EQ(app.rootNode()->state(), NodeState::Uninitialized);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "State changed: uninitialized -> stopping",
                               "State changed: stopping -> deinitializing",
                               "State changed: deinitializing -> uninitialized",
                           }));
    // A second quit after a first one is just as quiet for the tree.
    app.quit();
    EXPECT_NO_THROW(app.quit());
    EXPECT_EQ(app.state(), AppState::Quit);
}

TEST(Application, ThrowingStopCallbackSetsErrorSoWaitersAreReleased) {
    CoutCapture out;
    auto root = std::make_unique<NodeBase>();
    root->setStopCallback([] { throw std::runtime_error("camera hung"); });
    Application app(0, nullptr, std::move(root));
    ASSERT_TRUE(app.run());
    out.clear();
    EXPECT_THROW_MSG(app.quit(), std::runtime_error, "camera hung");
    EXPECT_EQ(app.state(), AppState::Error);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"State changed: running -> stopping",
                                                     "State changed: stopping -> error"}));
    app.waitUntilQuit();
}

TEST(Application, QuitFromAnotherThreadReleasesTheWaiter) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    ASSERT_TRUE(app.run());

    auto waiter = std::async(std::launch::async, [&app] {
        app.waitUntilQuit();
        return app.state();
    });
    // A correct shell never lets the waiter go while running; the pause only gives it the
    // chance to block before the quit.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    std::thread quitter([&app] { app.quit(); });
    const bool released = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    quitter.join();
    if (!released) {
        app.setState(AppState::Quit); // free the waiter so the test ends
    }
    ASSERT_TRUE(released);
    const AppState seen = waiter.get();
    EXPECT_TRUE(seen == AppState::Deinitializing || seen == AppState::Uninitialized ||
                seen == AppState::Quit)
        << static_cast<int>(seen);
    EXPECT_EQ(out.lines(), concat(runLines, quitFromRunningLines));
}

TEST(Application, SetStateHoldsAndReleasesWaitersLikeAnyChange) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    app.setState(AppState::Stopping);
    auto waiter = std::async(std::launch::async, [&app] { app.waitUntilQuit(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    app.setState(AppState::Stopping); // same value: printed, still held
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    app.setState(AppState::Error);
    const bool released = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!released) {
        app.setState(AppState::Quit);
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "State changed: uninitialized -> stopping",
                               "State changed: stopping -> stopping",
                               "State changed: stopping -> error",
                           }));
}

TEST(Application, SetStateOutsideTheEnumerationStoresItAndThrows) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    const auto bogus = static_cast<AppState>(8);
    EXPECT_THROW_MSG(app.setState(bogus), std::logic_error, "Unknown application state type");
    EXPECT_EQ(app.state(), bogus);
    EXPECT_EQ(out.text().rfind("State changed: ", 0), 0u);
    // The next change has an unknown previous state to print: it stores and throws as well.
    EXPECT_THROW(app.setState(AppState::Uninitialized), std::logic_error);
    EXPECT_EQ(app.state(), AppState::Uninitialized);
}

TEST(Application, ConfigFileIsAPlainSetting) {
    Application app(0, nullptr, std::make_unique<NodeBase>());
    EXPECT_EQ(app.configFile(), "");
    app.setConfigFile("/somewhere/settings.json");
    EXPECT_EQ(app.configFile(), "/somewhere/settings.json");
    app.setConfigFile("");
    EXPECT_EQ(app.configFile(), "");
}

TEST(Application, NullRootIsRefused) {
    EXPECT_THROW_MSG(Application(0, nullptr, nullptr), std::invalid_argument, "root node is null");
}

// Every state the application and its root can be left in; destroying the application must
// throw nothing and take the whole tree with it.
struct DestructionCase {
    const char* name;
    std::function<void(NodeBase&)> prepareRoot;
    std::function<void(Application&)> drive;
};

void PrintTo(const DestructionCase& c, std::ostream* os) { *os << c.name; }

class ApplicationDestruction : public ::testing::TestWithParam<DestructionCase> {};

TEST_P(ApplicationDestruction, DestroysTheTreeWithoutThrowing) {
    const DestructionCase& c = GetParam();
    CoutCapture out;
    auto destroyed = std::make_shared<int>(0);
    auto tree = makeTree(destroyed);
    c.prepareRoot(*tree);
    auto app = std::make_unique<Application>(0, nullptr, std::move(tree));
    try {
        c.drive(*app);
    } catch (const std::exception&) {
        // Some drives end in a refusal or a throwing callback; that state is what is destroyed.
    }
    EXPECT_NO_THROW(app.reset());
    EXPECT_EQ(*destroyed, 2);
    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("State changed: ", 0), 0u);
}

const auto noPreparation = [](NodeBase&) {};

INSTANTIATE_TEST_SUITE_P(
    States, ApplicationDestruction,
    ::testing::Values(
        DestructionCase{"Fresh", noPreparation, [](Application&) {}},
        DestructionCase{"Running", noPreparation, [](Application& a) { a.run(); }},
        DestructionCase{"Stopped", noPreparation,
                        [](Application& a) {
                            a.run();
                            a.stop();
                        }},
        DestructionCase{"Quit", noPreparation,
                        [](Application& a) {
                            a.run();
                            a.quit();
                        }},
        DestructionCase{"FailedInit", [](NodeBase& r) { r.setInitCallback([] { return false; }); },
                        [](Application& a) { a.run(); }},
        DestructionCase{
            "FailedStart",
            [](NodeBase& r) { r.node("child")->setStartCallback([] { return false; }); },
            [](Application& a) { a.run(); }},
        DestructionCase{"RefusedSecondRun", noPreparation,
                        [](Application& a) {
                            a.run();
                            a.run();
                        }},
        DestructionCase{
            "ThrowingInitCallback",
            [](NodeBase& r) { r.setInitCallback([]() -> bool { throw std::runtime_error("x"); }); },
            [](Application& a) { a.run(); }},
        DestructionCase{
            "ThrowingStopCallback",
            [](NodeBase& r) { r.setStopCallback([] { throw std::runtime_error("x"); }); },
            [](Application& a) { a.run(); }},
        DestructionCase{
            "ThrowingDeinitCallback",
            [](NodeBase& r) { r.setDeinitCallback([] { throw std::runtime_error("x"); }); },
            [](Application& a) { a.run(); }},
        DestructionCase{"StoppingSetDirectly", noPreparation,
                        [](Application& a) { a.setState(Application::State::Stopping); }},
        DestructionCase{"UnknownStateSetDirectly", noPreparation,
                        [](Application& a) { a.setState(static_cast<Application::State>(42)); }}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

} // namespace

// ---- Loading properties from the command line and the configuration file ----

namespace {

// A root with two properties of its own and a child "camera" with one the root does not
// publish.
struct Settings {
    int gain_ = 1;
    std::string name_ = "cam";
    double exposure_ = 0.5;

    std::unique_ptr<NodeBase> makeRoot() {
        auto root = std::make_unique<NodeBase>();
        root->addProperty("gain", qn::bindProperty(gain_));
        root->addProperty("name", qn::bindProperty(name_));
        auto camera = std::make_unique<NodeBase>();
        camera->addProperty("exposure", qn::bindProperty(exposure_));
        root->addNode("camera", std::move(camera));
        return root;
    }
};

const char* const gainOneCamFile = "{\n    \"gain\": \"1\",\n    \"name\": \"cam\"\n}\n";

// Stress: quit() from one thread racing waitUntilQuit() on two others, round after round, each
// side starting after a random pause (nothing, a few yields or a short sleep), so that quit lands
// before, during and after the waiters block. Every waiter must come back, and only once the
// state has left Stopping; every round prints exactly the lines of one run and one quit.
TEST(ApplicationStress, QuitRacingWaitUntilQuitNeverLosesTheWakeUp) {
    constexpr int kMaxRounds = 400;
    constexpr int kWaiters = 2;
    const auto limit = std::chrono::seconds(30);
    const qn::test::StressDeadline deadline(std::chrono::milliseconds(2000));
    std::mt19937 engine(7);
    // The engine's values have 32 bits, whatever its result type.
    auto rng = [&engine] { return static_cast<unsigned>(engine()); };
    auto pause = [](unsigned kind, unsigned amount) {
        if (kind == 1) {
            for (unsigned i = 0; i < amount % 8; ++i) {
                std::this_thread::yield();
            }
        } else if (kind == 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(amount % 200));
        }
    };

    std::map<AppState, int> seen;
    int rounds = 0;
    bool hung = false;
    {
        // Backstop for a quit() that never returns, which no wait below could recover from.
        const qn::test::Watchdog watchdog("ApplicationStress", std::chrono::seconds(120));
        CoutCapture out;
        for (; rounds < kMaxRounds && deadline.running() && !hung; ++rounds) {
            auto root = std::make_unique<NodeBase>();
            root->addNode("child", std::make_unique<NodeBase>());
            Application app(0, nullptr, std::move(root));
            out.clear(); // the previous round's destructor quits once more
            if (!app.run()) {
                ADD_FAILURE() << "run failed in round " << rounds;
                break;
            }
            std::atomic<bool> go{false};
            std::array<std::future<AppState>, kWaiters> waiters;
            for (auto& waiter : waiters) {
                const unsigned kind = rng() % 3;
                const unsigned amount = rng();
                waiter = std::async(std::launch::async, [&app, &go, &pause, kind, amount] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    pause(kind, amount);
                    app.waitUntilQuit();
                    return app.state();
                });
            }
            const unsigned kind = rng() % 3;
            const unsigned amount = rng();
            auto quitter = std::async(std::launch::async, [&app, &go, &pause, kind, amount] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                pause(kind, amount);
                app.quit();
            });
            go.store(true);

            for (auto& waiter : waiters) {
                if (waiter.wait_for(limit) != std::future_status::ready) {
                    hung = true;
                }
            }
            if (quitter.wait_for(limit) != std::future_status::ready) {
                hung = true;
            }
            if (hung) {
                ADD_FAILURE() << "round " << rounds << ": a waiter or quit() still blocked after "
                              << limit.count() << " s";
                app.setState(AppState::Quit); // let the threads go, so the test can end
                for (auto& waiter : waiters) {
                    waiter.wait();
                }
                quitter.wait();
                break;
            }
            quitter.get();
            for (auto& waiter : waiters) {
                const AppState state = waiter.get();
                ++seen[state];
                EXPECT_TRUE(state == AppState::Deinitializing || state == AppState::Uninitialized ||
                            state == AppState::Quit)
                    << "round " << rounds << ": waiter released in state "
                    << static_cast<int>(state);
            }
            EXPECT_EQ(app.state(), AppState::Quit);
            EXPECT_EQ(app.rootNode()->state(), NodeState::Uninitialized);
            if (out.lines() != concat(runLines, quitFromRunningLines)) {
                ADD_FAILURE() << "round " << rounds << " printed:\n" << out.text();
                break;
            }
        }
    }

    std::cout << "application stress: " << rounds << " rounds, " << rounds * kWaiters
              << " waiters released in deinitializing " << seen[AppState::Deinitializing]
              << ", uninitialized " << seen[AppState::Uninitialized] << ", quit "
              << seen[AppState::Quit] << " in " << deadline.elapsedSeconds() << " s" << std::endl;
    RecordProperty("rounds", rounds);
}

} // namespace

TEST(ApplicationLoading, MissingFileIsCreatedFromTheValuesBeforeTheCommandLine) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    Args args{"--config", path, "--gain", "5", "--camera.exposure=2"};
    CoutCapture out;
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

TEST(ApplicationLoading, CommandLineWinsOverTheFile) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    const std::string file = "{\n    \"gain\": \"7\",\n    \"name\": \"from file\"\n}\n";
    writeBytes(path, file);
    Settings s;
    Args args{"--config=" + path, "--gain", "5"};
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();

    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"load properties", "loading config file " + path + "..."}));
    EXPECT_EQ(s.gain_, 5);
    EXPECT_EQ(s.name_, "from file");
    EXPECT_EQ(readBytes(path), file); // read, never rewritten
}

TEST(ApplicationLoading, PathSetBeforehandIsUsedWithoutTheOption) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    writeBytes(path, "{\"gain\": 9}");
    Settings s;
    Args args{};
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.setConfigFile(path);
    app.loadProperties();

    EXPECT_EQ(s.gain_, 9);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"load properties", "loading config file " + path + "...",
                                        "failed to read property \"name\" from config file"}));
}

TEST(ApplicationLoading, ChildPropertyTheRootDoesNotPublishStaysOutOfTheFile) {
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    {
        Settings s;
        Args args{"--config", path, "--camera.exposure", "10"};
        CoutCapture out;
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
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    EXPECT_EQ(s.exposure_, 0.5);
    app.rootNode()->node("camera")->property("exposure")->value().setFromString("8");
    app.writeToConfig();
    EXPECT_EQ(readBytes(path), gainOneCamFile);
}

// Only a path where nothing exists is "not found" and gets a file: whatever exists there is read
// (a pipe, a device) or refused by name (a directory), and never replaced.
TEST(ApplicationLoading, ConfigNamingAnythingButAFileIsReadOrRefusedNeverReplaced) {
    qn::test::TempDir dir;
    const qn::test::FilledPipe pipe(R"({"gain": "7"})");
    const std::string device = dir / "null";
    const bool withDevice = qn::test::makeNullDevice(device);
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
        CoutCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        if (c.error) {
            EXPECT_THROW_MSG(app.loadProperties(),
                             boost::property_tree::json_parser::json_parser_error,
                             c.path + c.error);
        } else {
            app.loadProperties();
        }
        EXPECT_EQ(out.lines(), c.lines) << c.path;
        EXPECT_EQ(s.gain_, c.gain) << c.path;
    }
    EXPECT_EQ(qn::test::kindAt(dir.path()), "directory");
    EXPECT_EQ(qn::test::kindAt(device), withDevice ? "character device" : "nothing");
    EXPECT_EQ(qn::test::kindAt(pipe.path()), "link"); // to the pipe, as the shell gives it
    EXPECT_EQ(qn::test::directoryEntries(dir.path()),
              withDevice ? std::vector<std::string>{"null"} : std::vector<std::string>{});
}

// A link to a file not made yet (as dot-file managers leave them) is not a file found: the file
// is created where the link points, and the link stays.
TEST(ApplicationLoading, DanglingLinkAtTheConfigPathGetsItsTargetCreated) {
    qn::test::TempDir dir;
    boost::filesystem::create_directory(dir / "dotfiles");
    const std::string link = dir / "app.json";
    ASSERT_EQ(::symlink("dotfiles/app.json", link.c_str()), 0);
    Settings s;
    Args args{"--config", link, "--gain", "5"};
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties", "config file not found",
                                                     "writing config file " + link + "..."}));
    EXPECT_EQ(qn::test::linkText(link), "dotfiles/app.json");
    EXPECT_EQ(readBytes(dir / "dotfiles/app.json"), gainOneCamFile);
    EXPECT_EQ(s.gain_, 5);
}

TEST(ApplicationLoading, EmptyPathTouchesNoFile) {
    qn::test::TempDir dir;
    Settings s;
    Args args{"--name", "front"};
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties"}));
    EXPECT_EQ(s.name_, "front");
    EXPECT_TRUE(boost::filesystem::is_empty(dir.path()));

    // No arguments at all, not even a program name, is an empty command line.
    Settings t;
    Application bare(0, nullptr, t.makeRoot());
    EXPECT_NO_THROW(bare.loadProperties());
    EXPECT_EQ(t.gain_, 1);
}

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
        CoutCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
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
    CoutCapture out;
    Application app(0, nullptr, s.makeRoot());
    app.setConfigFile(path);
    s.gain_ = 3;
    s.name_ = "a/b";
    app.writeToConfig();
    s.gain_ = 0;
    s.name_.clear();
    app.loadFromConfig();
    EXPECT_EQ(s.gain_, 3);
    EXPECT_EQ(s.name_, "a/b");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"writing config file " + path + "...",
                                                     "loading config file " + path + "..."}));

    // A missing file is the reader's error, after the announcing line.
    app.setConfigFile(dir / "missing.json");
    EXPECT_THROW(app.loadFromConfig(), boost::property_tree::json_parser::json_parser_error);
}

TEST(ApplicationLoadingDeathTest, HelpPrintsTheOptionsAndExitsWithoutTouchingTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    Args args{"--config", path, "--gain", "5", "--help"};
    // The help goes to standard output; the child sends it to standard error, where the death
    // test can see it.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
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

// ---- introspection ------------------------------------------------------------------------

namespace {

// Sets an environment variable for the life of the object, restoring its absence after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

const qn::PropertyDescription& describedProperty(const qn::TreeDescription& tree,
                                                 const std::string& path) {
    for (const auto& node : tree.nodes) {
        for (const auto& property : node.properties) {
            if (property.path == path) {
                return property;
            }
        }
    }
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
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    EXPECT_EQ(describedProperty(app.describe(), "gain").origin, qn::ValueOrigin::Default);
    app.loadProperties();
    s.name_ = "renamed";

    struct Case {
        const char* path;
        const char* value;
        const char* defaultValue;
        qn::ValueOrigin origin;
    };
    const qn::TreeDescription tree = app.describe();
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
    CoutCapture out;
    Application app(args.argc(), args.argv(), t.makeRoot());
    app.enableIntrospection();
    app.loadProperties();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"load properties", "config file not found",
                                                     "writing config file " + path + "..."}));
    EXPECT_EQ(readBytes(path), gainOneCamFile);
}

TEST(ApplicationIntrospectionDeathTest, DescribeAsJsonPrintsOnlyTheDocumentAndWritesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qn::test::TempDir dir;
    const std::string path = dir / "app.json";
    Settings s;
    Args args{"--config", path, "--describe=json", "--gain=3"};
    // The child's standard output goes where the death test can read it, its standard error
    // (where the loading's lines go now) nowhere.
    EXPECT_EXIT(
        {
            std::cerr.rdbuf(nullptr);
            std::cout.rdbuf(std::clog.rdbuf());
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

TEST(ApplicationIntrospection, DotDirectoryGetsADrawingAtEachStateChange) {
    qn::test::TempDir dir;
    const std::string dots = dir / "dots";
    Settings s;
    Args args{};
    {
        const ScopedVariable variable("QN_DOT_DIR", dots);
        CoutCapture out;
        Application app(args.argc(), args.argv(), s.makeRoot());
        ASSERT_TRUE(app.run());
        app.quit();
    }
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dots)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> states = {
        "initializing",   "starting",      "running", "stopping",
        "deinitializing", "uninitialized", "quit",    "stopping",
        "deinitializing", "uninitialized", "quit"};
    ASSERT_EQ(names.size(), states.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, "Z-%03zu-%s.dot", i + 1, states[i].c_str());
        EXPECT_EQ(names[i].substr(22), suffix) << names[i];
    }
    EXPECT_EQ(readBytes(dots + "/" + names[2]).substr(0, 18), "digraph quenor {\n ");
}

TEST(ApplicationIntrospection, DotDirectoryThatCannotBeWrittenWarnsAndTheRunGoesOn) {
    qn::test::TempDir dir;
    const std::string notADirectory = dir / "file";
    writeBytes(notADirectory, "");
    Settings s;
    Args args{};
    const ScopedVariable variable("QN_DOT_DIR", notADirectory);
    CoutCapture out;
    Application app(args.argc(), args.argv(), s.makeRoot());
    EXPECT_TRUE(app.run());
    const std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "State changed: uninitialized -> initializing");
    const std::string warning = "cannot write the drawing of the tree: " + notADirectory + "/";
    EXPECT_EQ(lines[1].substr(0, warning.size()), warning);
    const std::string reason = "Z-001-initializing.dot: cannot open file";
    ASSERT_GT(lines[1].size(), reason.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - reason.size()), reason);
}
