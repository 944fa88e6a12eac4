// Tests of the application shell: state lines, waiting for the end, destruction in every state.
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

// A node that reports its own destruction, so a test can see that the tree went.
class TrackedNode : public NodeBase {
public:
    // The counter is shared, so it outlives the nodes and can be read once the tree is gone.
    explicit TrackedNode(std::shared_ptr<int> destroyed) : destroyed_(std::move(destroyed)) {}
    // Adds one for each node, so the total tells a fully destroyed tree from one that lost only
    // its root.
    ~TrackedNode() override { ++*destroyed_; }

private:
    std::shared_ptr<int> destroyed_;
};

// A root with one child; both report their destruction into `destroyed`.
std::unique_ptr<TrackedNode> makeTree(const std::shared_ptr<int>& destroyed) {
    // The child is handed over to the root, so destroying the root alone must bring the counter to
    // 2.
    auto root = std::make_unique<TrackedNode>(destroyed);
    root->addNode("child", std::make_unique<TrackedNode>(destroyed));
    return root;
}

// The complete output of one successful run. Tests compare it as a whole, so an extra, missing or
// reordered line fails them.
const std::vector<std::string> runLines = {
    "State changed: uninitialized -> initializing",
    "State changed: initializing -> starting",
    "State changed: starting -> running",
};

// What quit prints from Running: it passes through the three changes of a stop before it reaches
// quit.
const std::vector<std::string> quitFromRunningLines = {
    "State changed: running -> stopping",
    "State changed: stopping -> deinitializing",
    "State changed: deinitializing -> uninitialized",
    "State changed: uninitialized -> quit",
};

// The first list is taken by value, so appending to it leaves the shared constants above
// unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Application, NormalRunPrintsEveryStateChangeInOrder) {
    StreamCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    // The application owns the root; this plain pointer is good only while app lives.
    NodeBase* root = app.rootNode();
    EXPECT_EQ(app.state(), AppState::Uninitialized);
    EXPECT_EQ(app.configFile(), "");

    app.waitUntilQuit(); // before run: returns at once
    EXPECT_TRUE(app.run());
    EXPECT_EQ(app.state(), AppState::Running);
    EXPECT_EQ(root->state(), NodeState::Running);
    // Compared before quitting, which also shows that the early waitUntilQuit and the getters
    // printed nothing.
    EXPECT_EQ(out.lines(), runLines);

    app.quit();
    EXPECT_EQ(app.state(), AppState::Quit);
    EXPECT_EQ(root->state(), NodeState::Uninitialized);
    EXPECT_EQ(out.lines(), concat(runLines, quitFromRunningLines));
    // Must return at once in the Quit state. No other thread is left to release it, so a wait here
    // would hang the test.
    app.waitUntilQuit();
}

// Uses start and stop in place of run and quit: the tree goes up and comes back down, and the
// application ends in Uninitialized, not in Quit.
TEST(Application, RunDrivesTheWholeTreeParentsFirst) {
    StreamCapture out;
    auto root = std::make_unique<NodeBase>();
    root->addNode("a", std::make_unique<NodeBase>());
    root->addNode("b", std::make_unique<NodeBase>());
    Application app(0, nullptr, std::move(root));
    std::vector<std::string> events;
    for (const auto& [name, node] : app.rootNode()->nodes()) {
        // Structured bindings cannot be captured by plain name in C++17, hence the captures with
        // initializers. Each event is the child's name and its state number, such as "a:1".
        node->onStateChanged([&events, &name = name, n = node.get()] {
            events.push_back(name + ":" + std::to_string(static_cast<int>(n->state())));
        });
    }
    ASSERT_TRUE(app.start());
    EXPECT_EQ(app.rootNode()->node("b")->state(), NodeState::Running);
    app.stop();
    EXPECT_EQ(app.state(), AppState::Uninitialized);
    EXPECT_EQ(app.rootNode()->node("a")->state(), NodeState::Uninitialized);
    // Two children going through the same changes give 16 events, eight each. Child a is the first
    // to leave its initial state and b the last to come back to 0.
    EXPECT_EQ(events.size(), 16u);
    EXPECT_EQ(events.front(), "a:1");
    EXPECT_EQ(events.back(), "b:0");
}

struct FailureCase {
    const char* name;
    // Selects the failing phase: false makes initialization fail, true lets it pass so that the
    // start callback fails instead.
    bool initSucceeds;
    std::vector<std::string> lines;
    // Where the root stays stuck. It differs from the application's state, which is Error in both
    // cases.
    NodeState rootState;
};

// GoogleTest finds this by argument lookup and shows the case's name in place of the raw bytes of
// the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ApplicationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ApplicationFailure, TreeReportingFailureGivesErrorAndReleasesWaiters) {
    const FailureCase& c = GetParam();
    StreamCapture out;
    auto root = std::make_unique<NodeBase>();
    // Capturing by reference is enough, because the parameter lives for the whole test.
    root->setInitCallback([&c] { return c.initSucceeds; });
    // Fails in both cases, but in the Init case the run ends before the start callback has a say.
    root->setStartCallback([] { return false; });
    Application app(0, nullptr, std::move(root));

    // A callback that returns false makes run return false; exceptions are kept for callbacks that
    // throw and for refused calls.
    EXPECT_FALSE(app.run());
    EXPECT_EQ(app.state(), AppState::Error);
    EXPECT_EQ(app.rootNode()->state(), c.rootState);
    EXPECT_EQ(out.lines(), c.lines);
    // Error must not hold a waiter, or a program waiting for its end would hang after a failed
    // run.
    app.waitUntilQuit();

    // The stuck root is left alone: quitting prints its lines and throws nothing.
    out.clear();
    EXPECT_NO_THROW(app.quit());
    // Quitting changes only the application's state here: the root stays in the phase that failed.
    EXPECT_EQ(app.rootNode()->state(), c.rootState);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "State changed: error -> stopping",
                               "State changed: stopping -> deinitializing",
                               "State changed: deinitializing -> uninitialized",
                               "State changed: uninitialized -> quit",
                           }));
}

// The lambda turns the name field into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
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
    StreamCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    ASSERT_TRUE(app.run());
    // The second run moves the application to Initializing before the root refuses, and the
    // exception does not turn that into Error. The root itself is still running.
    EXPECT_THROW_MSG(app.run(), std::runtime_error, "initializing failed: state != Uninitialized");
    EXPECT_EQ(app.state(), AppState::Initializing);
    app.waitUntilQuit(); // Initializing holds no waiter

    // The application says Initializing while its root runs, and quit has to bring the root down
    // regardless of that mismatch.
    app.quit();
    EXPECT_EQ(app.state(), AppState::Quit);
    EXPECT_EQ(app.rootNode()->state(), NodeState::Uninitialized);
}

// The application walks through its stop states and prints them although nothing was started. The
// root is already Uninitialized, and asking it to stop must not become an error.
TEST(Application, StopOnAFreshApplicationLeavesTheTreeAlone) {
    StreamCapture out;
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
    // This quit starts from Quit itself, the state in which the destructor finds an application
    // that was already ended.
    EXPECT_NO_THROW(app.quit());
    EXPECT_EQ(app.state(), AppState::Quit);
}

// The exception reaches the caller of quit, but the state is set to Error on the way out. Left in
// Stopping, the application would hold its waiters for good.
TEST(Application, ThrowingStopCallbackSetsErrorSoWaitersAreReleased) {
    StreamCapture out;
    auto root = std::make_unique<NodeBase>();
    root->setStopCallback([] { throw std::runtime_error("camera hung"); });
    Application app(0, nullptr, std::move(root));
    ASSERT_TRUE(app.run());
    // Drops the lines of the run, so the comparison below covers the quit alone.
    out.clear();
    EXPECT_THROW_MSG(app.quit(), std::runtime_error, "camera hung");
    EXPECT_EQ(app.state(), AppState::Error);
    // The sequence breaks off at the failure: no deinitializing and no quit line follows.
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"State changed: running -> stopping",
                                                     "State changed: stopping -> error"}));
    app.waitUntilQuit();
}

TEST(Application, QuitFromAnotherThreadReleasesTheWaiter) {
    StreamCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    ASSERT_TRUE(app.run());

    // The explicit launch policy forces a real thread. A deferred task would start only when asked
    // for its result, and wait_for would never report a timeout.
    auto waiter = std::async(std::launch::async, [&app] {
        app.waitUntilQuit();
        return app.state();
    });
    // A correct shell never lets the waiter go while running; the pause only gives it the
    // chance to block before the quit.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    std::thread quitter([&app] { app.quit(); });
    // The result is stored and not asserted yet. The future's destructor waits for its thread, so
    // leaving the test with the waiter still blocked would hang it.
    const bool released = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    quitter.join();
    if (!released) {
        app.setState(AppState::Quit); // free the waiter so the test ends
    }
    ASSERT_TRUE(released);
    const AppState seen = waiter.get();
    // The waiter reads the state after waking while the quitting thread carries on, so any state
    // past Stopping may be seen. Running or Stopping would mean it was let go too early.
    EXPECT_TRUE(seen == AppState::Deinitializing || seen == AppState::Uninitialized ||
                seen == AppState::Quit)
        << static_cast<int>(seen);
    // The quitting thread has been joined, so its four lines are complete by now.
    EXPECT_EQ(out.lines(), concat(runLines, quitFromRunningLines));
}

TEST(Application, SetStateHoldsAndReleasesWaitersLikeAnyChange) {
    StreamCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    // Nothing was run: setting the state alone is enough to make waitUntilQuit block, whatever the
    // tree is doing.
    app.setState(AppState::Stopping);
    auto waiter = std::async(std::launch::async, [&app] { app.waitUntilQuit(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // A repeated value is still a change to announce. If it wakes the waiter, the waiter has to
    // look at the state again and go back to waiting.
    app.setState(AppState::Stopping); // same value: printed, still held
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    app.setState(AppState::Error);
    const bool released = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!released) {
        // Frees a waiter that Error failed to release, since the future's destructor would
        // otherwise block at the end of the test.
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
    StreamCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    // A value the application has no name for; the cast is the only way to pass it in.
    const auto bogus = static_cast<AppState>(8);
    EXPECT_THROW_MSG(app.setState(bogus), std::logic_error, "Unknown application state type");
    // The value is stored even though the call threw, so a caller that catches the exception finds
    // the new state in place.
    EXPECT_EQ(app.state(), bogus);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the line is begun before the name lookup throws.
    EXPECT_EQ(out.text().rfind("State changed: ", 0), 0u);
    // The next change has an unknown previous state to print: it stores and throws as well.
    EXPECT_THROW(app.setState(AppState::Uninitialized), std::logic_error);
    EXPECT_EQ(app.state(), AppState::Uninitialized);
}

// The setter takes any text, including a path to nothing and an empty one, and the getter hands it
// back unchanged.
TEST(Application, ConfigFileIsAPlainSetting) {
    Application app(0, nullptr, std::make_unique<NodeBase>());
    EXPECT_EQ(app.configFile(), "");
    app.setConfigFile("/somewhere/settings.json");
    EXPECT_EQ(app.configFile(), "/somewhere/settings.json");
    app.setConfigFile("");
    EXPECT_EQ(app.configFile(), "");
}

// The refusal comes from the constructor, so no application without a tree ever exists.
TEST(Application, NullRootIsRefused) {
    EXPECT_THROW_MSG(Application(0, nullptr, nullptr), std::invalid_argument, "root node is null");
}

// Every state the application and its root can be left in; destroying the application must
// throw nothing and take the whole tree with it.
struct DestructionCase {
    const char* name;
    // Runs on the bare tree, before the application takes it over, to install failing or throwing
    // callbacks.
    std::function<void(NodeBase&)> prepareRoot;
    // Brings the application into the state to be destroyed; it may throw, and the test swallows
    // that.
    std::function<void(Application&)> drive;
};

void PrintTo(const DestructionCase& c, std::ostream* os) { *os << c.name; }

class ApplicationDestruction : public ::testing::TestWithParam<DestructionCase> {};

TEST_P(ApplicationDestruction, DestroysTheTreeWithoutThrowing) {
    const DestructionCase& c = GetParam();
    StreamCapture out;
    auto destroyed = std::make_shared<int>(0);
    auto tree = makeTree(destroyed);
    // Has to precede the move below, after which tree is empty.
    c.prepareRoot(*tree);
    // Held by pointer so that reset runs the destructor at a chosen point, with the counter and
    // the capture still there to be checked.
    auto app = std::make_unique<Application>(0, nullptr, std::move(tree));
    try {
        c.drive(*app);
    } catch (const std::exception&) {
        // Some drives end in a refusal or a throwing callback; that state is what is destroyed.
    }
    EXPECT_NO_THROW(app.reset());
    // One for the root and one for its child: a failed or throwing shutdown must not leak either
    // of them.
    EXPECT_EQ(*destroyed, 2);
    const auto lines = out.lines();
    // In the Fresh case the drive does nothing, so the line found here can only come from the
    // destructor.
    ASSERT_FALSE(lines.empty());
    // Only the prefix is compared, because the final state differs from case to case.
    EXPECT_EQ(lines.back().rfind("State changed: ", 0), 0u);
}

// For cases whose state comes from the drive alone.
const auto noPreparation = [](NodeBase&) {};

// Together the rows cover untouched, running and ended applications, failures in the root and in a
// child, callbacks that throw in three phases, and states set by hand with no matching tree. The
// value 42 makes setState throw after storing it, so the destructor starts from a state without a
// name.
INSTANTIATE_TEST_SUITE_P(
    States, ApplicationDestruction,
    ::testing::Values(
        DestructionCase{"Fresh", noPreparation, [](Application&) {}},
        DestructionCase{"Running", noPreparation, [](Application& a) { a.run(); }},
        DestructionCase{"Stopped", noPreparation,
                        [](Application& a) {
                            a.run();
                            // Leaves the application in Uninitialized after a full cycle, unlike
                            // the Fresh case, where the tree was never started.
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
                            // Throws, because the root already runs, and leaves the application in
                            // Initializing above a running tree.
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

// Stress: quit() from one thread racing waitUntilQuit() on two others, round after round, each
// side starting after a random pause (nothing, a few yields or a short sleep), so that quit lands
// before, during and after the waiters block. Every waiter must come back, and only once the
// state has left Stopping; every round prints exactly the lines of one run and one quit.
TEST(ApplicationStress, QuitRacingWaitUntilQuitNeverLosesTheWakeUp) {
    // The loop ends at this count or at the deadline, whichever comes first, so a slow machine
    // does fewer rounds instead of taking longer.
    constexpr int kMaxRounds = 400;
    constexpr int kWaiters = 2;
    // Applies to each wait. A stuck round waits for two waiters and one quitter, at most 90
    // seconds in all, which stays below the watchdog's 120, so the test can report the round
    // itself first.
    const auto limit = std::chrono::seconds(30);
    const qn::test::StressDeadline deadline(std::chrono::milliseconds(2000));
    // The fixed seed repeats the same pauses in each execution; how the threads interleave still
    // varies.
    std::mt19937 engine(7);
    // The engine's values have 32 bits, whatever its result type.
    auto rng = [&engine] { return static_cast<unsigned>(engine()); };
    // Kind 0 does nothing, 1 yields up to 7 times and 2 sleeps up to 199 microseconds. An amount
    // of 1234 gives 2 yields or a sleep of 34 microseconds.
    auto pause = [](unsigned kind, unsigned amount) {
        if (kind == 1) {
            for (unsigned i = 0; i < amount % 8; ++i) {
                std::this_thread::yield();
            }
        } else if (kind == 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(amount % 200));
        }
    };

    // Touched only by the test's own thread, after the futures are done, so it needs no lock.
    std::map<AppState, int> seen;
    int rounds = 0;
    bool hung = false;
    {
        // Backstop for a quit() that never returns, which no wait below could recover from.
        const qn::test::Watchdog watchdog("ApplicationStress", std::chrono::seconds(120));
        // Lives in the inner block, so the capture is over before the summary is printed to
        // standard output.
        StreamCapture out;
        for (; rounds < kMaxRounds && deadline.running() && !hung; ++rounds) {
            auto root = std::make_unique<NodeBase>();
            root->addNode("child", std::make_unique<NodeBase>());
            Application app(0, nullptr, std::move(root));
            out.clear(); // the previous round's destructor quits once more
            if (!app.run()) {
                ADD_FAILURE() << "run failed in round " << rounds;
                break;
            }
            // Holds the three threads back until all have been created; otherwise the creation
            // order would largely decide who goes first.
            std::atomic<bool> go{false};
            std::array<std::future<AppState>, kWaiters> waiters;
            for (auto& waiter : waiters) {
                // Drawn here and passed by value, because the random engine is shared and must not
                // be used from several threads at once.
                const unsigned kind = rng() % 3;
                const unsigned amount = rng();
                // The references to app, go and pause stay valid because the futures are declared
                // after them, and a future from std::async waits for its thread when destroyed.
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
                // The only call that ends the round: if its wake-up were lost, the waiters would
                // stay blocked until the limit.
                app.quit();
            });
            go.store(true);

            for (auto& waiter : waiters) {
                // Waits with a limit before any get, since get on a stuck thread would block
                // without end. The loop goes on after a timeout, so each thread gets its chance to
                // finish.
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
                // Quit is a state that holds no waiter, so this also frees those whose wake-up was
                // missed.
                app.setState(AppState::Quit); // let the threads go, so the test can end
                for (auto& waiter : waiters) {
                    waiter.wait();
                }
                // Has no limit of its own; a quit that never returns is left to the watchdog.
                quitter.wait();
                break;
            }
            // Rethrows here anything quit threw on its thread, which would otherwise go unnoticed.
            quitter.get();
            for (auto& waiter : waiters) {
                const AppState state = waiter.get();
                // Indexing creates a missing entry at zero, so states need no preparation and the
                // summary prints 0 for one never seen.
                ++seen[state];
                EXPECT_TRUE(state == AppState::Deinitializing || state == AppState::Uninitialized ||
                            state == AppState::Quit)
                    << "round " << rounds << ": waiter released in state "
                    << static_cast<int>(state);
            }
            // Checked once the quitter is done, when the state is final, whereas a waiter may have
            // read it halfway through the shutdown.
            EXPECT_EQ(app.state(), AppState::Quit);
            EXPECT_EQ(app.rootNode()->state(), NodeState::Uninitialized);
            // A plain comparison in place of an expectation, so that the first bad round prints
            // its text and ends the loop.
            if (out.lines() != concat(runLines, quitFromRunningLines)) {
                ADD_FAILURE() << "round " << rounds << " printed:\n" << out.text();
                break;
            }
        }
    }

    // The three counts show how widely the releases were spread over the shutdown. When no round
    // fails they add up to twice the number of rounds.
    std::cout << "application stress: " << rounds << " rounds, " << rounds * kWaiters
              << " waiters released in deinitializing " << seen[AppState::Deinitializing]
              << ", uninitialized " << seen[AppState::Uninitialized] << ", quit "
              << seen[AppState::Quit] << " in " << deadline.elapsedSeconds() << " s" << std::endl;
    // Stores the number of rounds in GoogleTest's report, where a machine that managed only a few
    // can be spotted.
    RecordProperty("rounds", rounds);
}

} // namespace
