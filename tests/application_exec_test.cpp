// Tests of how an application ends: a quit requested from any thread and performed by the
// waiting one, the destructor against threads still waiting, and the one-call main.
#include <qn/activity.hpp>
#include <qn/application.hpp>

#include "environment.hpp"
#include "log_capture.hpp"
#include "stress.hpp"
#include "temp_dir.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qn::detail {
// Exposes the number of threads Application counts as waiting. Having launched a thread says
// nothing about whether it has entered waitUntilQuit yet, so the destruction test polls this count
// instead.
struct ApplicationAccess {
    static int waiters(Application& app) {
        // The lock covers only the read, so the result may be out of date as soon as it is
        // returned. The caller relies on waiters not leaving before a quit, which means a count of
        // 3 stays 3 until the application is destroyed.
        std::lock_guard<std::mutex> lock(app.stateMutex);
        return app.waiters_;
    }
};
} // namespace qn::detail

namespace {

using namespace std::chrono_literals;
using qn::Application;
using qn::LogKind;
using qn::NodeBase;
using qn::test::LogCapture;
using qn::test::Watchdog;
using AppState = qn::Application::State;

// What one run followed by one quit logs, in order. The comparisons are exact, so a second quit or
// a skipped state fails them. The signal test splits the list after its third line, where the
// application is running, so the order and position of the entries matter there too.
const std::vector<std::string> runAndQuitLines = {
    "State changed: uninitialized -> initializing",
    "State changed: initializing -> starting",
    "State changed: starting -> running",
    "State changed: running -> stopping",
    "State changed: stopping -> deinitializing",
    "State changed: deinitializing -> uninitialized",
    "State changed: uninitialized -> quit",
};

// A root whose activity asks its application to quit on its third run, and which records the
// thread its stop runs on.
class QuittingRoot : public NodeBase {
public:
    // The callback notes the thread that performs the stop. The tests compare this with the
    // threads they know, to see who carried out the quit.
    QuittingRoot() {
        setStopCallback([this] { stoppedOn_ = std::this_thread::get_id(); });
    }
    // Has to be called before the run, because tick dereferences app_ without a check. It can't be
    // a constructor argument: the application takes ownership of the root, so the root exists
    // first.
    void setApplication(Application* app) { app_ = app; }
    std::thread::id stoppedOn() const { return stoppedOn_; }
    std::thread::id activityThread() const { return activityThread_; }

private:
    // Runs on the activity's thread and asks for the quit without performing it. The stop then
    // takes place on a thread that waits in waitUntilQuit or exec.
    void tick() {
        activityThread_ = std::this_thread::get_id();
        // Equality rather than >= makes this a single request: a fourth or later run before the
        // stop leaves the application alone.
        if (++runs_ == 3) {
            app_->requestQuit();
        }
    }

    Application* app_ = nullptr;
    int runs_ = 0;
    // Both ids are plain fields without a lock. The tests read them only after the quit has been
    // performed and the waits have returned.
    std::thread::id activityThread_;
    std::thread::id stoppedOn_;
    // Declared last so that it is constructed after the fields tick uses and destroyed before
    // them.
    qn::PeriodicActivity activity_{*this, [this] { tick(); }, 1000};
};

// argv for a program named "/opt/bin/tool" with the given arguments.
class Args {
public:
    // Builds the pointers into this object's own strings, so a copied Args would still point at
    // the original's. Keep the object alive for as long as its argv is in use.
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        // Must precede the loop below: inserting shifts the strings and may reallocate the vector,
        // which would invalidate pointers already taken.
        words_.insert(words_.begin(), "/opt/bin/tool");
        for (std::string& w : words_) {
            pointers_.push_back(w.data());
        }
        // Ends the array with a null pointer, as main's argv does. It is not counted by argc: for
        // one argument, argc is 2 and pointers_ holds three entries.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

TEST(ApplicationQuit, ANodeRequestsTheQuitFromItsOwnThreadAndTheWaiterPerformsIt) {
    Watchdog watchdog("RequestFromTheNodesThread");
    LogCapture log;
    auto owned = std::make_unique<QuittingRoot>();
    // The application takes over the pointer, so the test keeps a reference. It stays valid while
    // app is alive.
    QuittingRoot& root = *owned;
    Application app(0, nullptr, std::move(owned));
    root.setApplication(&app);

    ASSERT_TRUE(app.run());
    // Two waiters: one of them performs the quit, the same quit releases the other.
    auto other = std::async(std::launch::async, [&app] {
        // Returns its own thread id because either waiter may turn out to be the one that stops
        // the tree.
        app.waitUntilQuit();
        return std::this_thread::get_id();
    });
    app.waitUntilQuit();
    // Besides fetching the id, this waits until the second waiter has left, so both waits are over
    // before anything is checked.
    const std::thread::id otherThread = other.get();

    EXPECT_EQ(app.state(), AppState::Quit);
    EXPECT_TRUE(root.stoppedOn() == std::this_thread::get_id() || root.stoppedOn() == otherThread);
    EXPECT_NE(root.activityThread(), root.stoppedOn());
    // Two threads waited, yet each state change appears once: the quit was performed a single
    // time.
    EXPECT_EQ(log.texts(LogKind::Progress), runAndQuitLines);
}

TEST(ApplicationQuit, ARequestBeforeOrDuringRunIsNotLost) {
    Watchdog watchdog("RequestBeforeRun");
    struct Case {
        const char* name;
        bool beforeRun;
    };
    for (const Case& c : {Case{"before run", true}, Case{"from the root's start", false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto root = std::make_unique<NodeBase>();
        NodeBase& rootRef = *root;
        Application app(0, nullptr, std::move(root));
        if (c.beforeRun) {
            app.requestQuit();
        } else {
            // Set through the reference after the application exists, because the callback needs
            // app and the root has already been moved into it. Here the request arrives while run
            // is still starting the tree.
            rootRef.setStartCallback([&app] {
                app.requestQuit();
                return true;
            });
        }
        ASSERT_TRUE(app.run()); // the Part's run: it starts the tree in any case
        app.waitUntilQuit();    // and the wait performs the request at once
        EXPECT_EQ(app.state(), AppState::Quit);
        EXPECT_EQ(rootRef.state(), NodeBase::State::Uninitialized);
        EXPECT_EQ(log.texts(LogKind::Progress), runAndQuitLines);
    }
}

TEST(ApplicationQuit, AQuitAnswersTheRequestsMadeBeforeIt) {
    Watchdog watchdog("QuitAnswersRequests");
    LogCapture log;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    app.requestQuit();
    ASSERT_TRUE(app.run());
    // A direct quit takes the application to Quit and uses up the pending request with it. Were
    // the request kept, the wait after the second run would return at once.
    app.quit(); // answers the request
    ASSERT_TRUE(app.run());
    auto waiter = std::async(std::launch::async, [&app] { app.waitUntilQuit(); });
    // The old request is gone: the waiter blocks until a new one comes.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    app.requestQuit();
    waiter.get();
    EXPECT_EQ(app.state(), AppState::Quit);
}

// Destroying the application while other threads still wait: before, the destructor's quit
// woke them and then freed the mutex they were re-acquiring (a race under TSan, a use after
// free under ASan). Now it waits until every waiter has left; the rounds vary who comes first.
TEST(ApplicationQuit, DestructionWaitsUntilEveryWaiterHasLeft) {
    const Watchdog watchdog("DestructionWaitsForWaiters", std::chrono::seconds(60));
    // The loop ends after 200 rounds or about one second, whichever comes first, so slow builds do
    // fewer rounds instead of taking longer.
    const qn::test::StressDeadline deadline(std::chrono::milliseconds(1000));
    // The fixed seed gives the same sequence of yields in every execution, though the scheduling
    // still differs.
    std::mt19937 rng(11);
    LogCapture quiet;
    int rounds = 0;
    for (; rounds < 200 && deadline.running(); ++rounds) {
        auto app = std::make_unique<Application>(0, nullptr, std::make_unique<NodeBase>());
        ASSERT_TRUE(app->run());
        // The waiters capture this raw pointer by value. Reading the unique_ptr from them would
        // race with the reset below, which changes it.
        Application* shared = app.get();
        std::vector<std::future<void>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(
                std::async(std::launch::async, [shared] { shared->waitUntilQuit(); }));
        }
        // Destroyed only once all three are inside the wait; a call that begins after the
        // destruction would be the caller's fault.
        while (qn::detail::ApplicationAccess::waiters(*app) < 3) {
            std::this_thread::yield();
        }
        // Yields zero to three times, which shifts the moment of destruction relative to the
        // waiters settling into their wait.
        for (unsigned i = rng() % 4; i > 0; --i) {
            std::this_thread::yield();
        }
        app.reset();
        for (auto& waiter : waiters) {
            // The bounded wait reports a stuck waiter together with its round, where a bare get
            // would block without saying which round it was.
            ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "round " << rounds;
            waiter.get();
        }
    }
    // Without this check the test would pass even if the loop had never been entered.
    EXPECT_GT(rounds, 0);
}

TEST(ApplicationQuit, DestructionWaitsForAQuitAWaiterIsPerforming) {
    Watchdog watchdog("DestructionWaitsForAQuit");
    LogCapture quiet;
    // The two promises hold the stop open: the callback sets stopping once it has been entered,
    // then blocks until the test sets release. Setting a promise twice throws, so the stop
    // callback may run only once here.
    std::promise<void> stopping;
    std::promise<void> release;
    auto root = std::make_unique<NodeBase>();
    // Shared because a plain future can't be copied, and a lambda holding one could not be copied
    // either.
    auto releasedFuture = release.get_future().share();
    root->setStopCallback([&stopping, releasedFuture] {
        stopping.set_value();
        releasedFuture.wait();
    });
    auto app = std::make_unique<Application>(0, nullptr, std::move(root));
    ASSERT_TRUE(app->run());
    Application* shared = app.get();
    auto waiter = std::async(std::launch::async, [shared] { shared->waitUntilQuit(); });
    // Nobody but the waiter thread waits for the quit, so it is the one that goes into the blocked
    // stop.
    app->requestQuit();
    stopping.get_future().wait(); // the waiter is inside the root's stop
    // The destruction needs its own thread: it is expected to block, and this thread has to stay
    // free to release the stop.
    auto destroyer = std::async(std::launch::async, [&app] { app.reset(); });
    // EXPECT and not ASSERT: returning here would leave release unset, and the futures'
    // destructors would then wait for a stop that can't finish.
    EXPECT_EQ(destroyer.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    destroyer.get();
    waiter.get();
}

// --- exec ---

struct ExecCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(NodeBase&)> setUp;
    int status;
    std::vector<std::string> failures;
};

TEST(ApplicationExec, ReturnsAStatusSayingWhatHappenedAndPrintsEveryFailureAsLines) {
    Watchdog watchdog("ExecStatuses");
    qn::test::TempDir dir;
    const std::string badJson = dir / "bad.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // exec opens the file.
    std::ofstream(badJson) << "{ not json";
    // Static, so the lambda below can name it without a capture and the variable outlives each
    // root bound to it.
    static int value = 0;
    auto withProperty = [](NodeBase& root) {
        root.addProperty("value", qn::bindProperty(value, "a number"));
    };
    // Status 2 goes with settings that could not be loaded, status 1 with a tree that did not
    // start. The messages begin with "tool", the last component of the "/opt/bin/tool" that Args
    // puts first.
    const std::vector<ExecCase> cases = {
        {"bad option",
         {"--nonsense=1"},
         withProperty,
         2,
         {"tool: unrecognised option '--nonsense=1'"}},
        {"text for a number",
         {"--value=abc"},
         withProperty,
         2,
         {"tool: option --value: cannot convert \"abc\" to int: not a decimal integer"}},
        {"unreadable file", {"--config=" + badJson}, withProperty, 2, {}},
        {"a root that fails to start",
         {},
         [](NodeBase& root) { root.setInitCallback([] { return false; }); },
         1,
         {"tool: the tree did not start"}},
        {"a text of several lines",
         {},
         [](NodeBase& root) {
             // Each line of the text gets its own prefix, so one exception with a line break gives
             // two entries in the log.
             root.setInitCallback([]() -> bool { throw std::runtime_error("first\nsecond"); });
         },
         1,
         {"tool: first", "tool: second"}},
        {"not an exception",
         {},
         [](NodeBase& root) { root.setStartCallback([]() -> bool { throw 42; }); },
         1,
         {"tool: unknown exception"}},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Args args(c.args);
        auto root = std::make_unique<NodeBase>();
        c.setUp(*root);
        // No case expects -1, so a status that was never assigned can't pass for a result. The
        // inner scope destroys the application before the log is read, which means failures logged
        // by the destructor would count too.
        int status = -1;
        {
            Application app(args.argc(), args.argv(), std::move(root));
            status = app.exec();
        }
        EXPECT_EQ(status, c.status);
        const std::vector<std::string> failures = log.texts(LogKind::Failure);
        if (c.failures.empty()) {
            // The parser's own text; what matters is that it is one line naming the program.
            ASSERT_EQ(failures.size(), 1u);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(failures[0].rfind("tool: ", 0), 0u) << failures[0];
        } else {
            EXPECT_EQ(failures, c.failures);
        }
    }
}

TEST(ApplicationExec, RunsUntilANodeRequestsTheQuitCreatingTheConfigurationDirectory) {
    Watchdog watchdog("ExecUntilRequest");
    LogCapture log;
    qn::test::TempDir dir;
    // The missing levels are made below the home directory (and only there).
    const qn::test::ScopedVariable home("HOME", dir.path());
    const std::string config = dir / "new/nested/tool.json";
    auto owned = std::make_unique<QuittingRoot>();
    QuittingRoot& root = *owned;
    static int width = 320;
    owned->addProperty("width", qn::bindProperty(width, "frame width"));
    Args args({"--config", config});
    Application app(args.argc(), args.argv(), std::move(owned));
    root.setApplication(&app);

    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(app.state(), AppState::Quit);
    // exec waits on the thread that called it, so the stop requested by the activity runs here.
    EXPECT_EQ(root.stoppedOn(), std::this_thread::get_id());
    // The loading's lines come before the first state change: exec loads the properties, finds no
    // file, writes one with the present values and only then runs the tree.
    std::vector<std::string> expected = {"load properties", "config file not found",
                                         "writing config file " + config + "..."};
    expected.insert(expected.end(), runAndQuitLines.begin(), runAndQuitLines.end());
    EXPECT_EQ(log.texts(LogKind::Progress), expected);
    std::ifstream file(config);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n    \"width\": \"320\"\n}\n");
    for (const std::string& created : {dir / "new", dir / "new/nested"}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0) << created;
        // The mask drops the file type bits. Both new levels must be open to the owner alone, not
        // just the innermost one.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
    }
}

TEST(ApplicationExec, SigintAndSigtermEndTheRunThroughTheWaitingThread) {
    Watchdog watchdog("ExecSignals");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        LogCapture log;
        // Taken before exec installs its own handling, for the comparison at the end of the round.
        struct sigaction before {};
        ::sigaction(signal, nullptr, &before);
        auto root = std::make_unique<NodeBase>();
        std::thread::id stoppedOn;
        root->setStopCallback([&stoppedOn] { stoppedOn = std::this_thread::get_id(); });
        Args args({});
        Application app(args.argc(), args.argv(), std::move(root));
        // Started before exec because exec blocks this thread. The sender holds back until the
        // state is Running; a signal during loading would end differently, as the next test shows.
        std::thread sender([&app, signal] {
            while (app.state() != AppState::Running) {
                std::this_thread::yield();
            }
            // raise, not kill: the handler then runs on this thread before raise returns, where
            // a process-directed signal could land on a thread that is about to end (and
            // ThreadSanitizer, which defers handlers, loses a signal on an ending thread).
            ::raise(signal);
        });
        // The shell's convention for a process ended by a signal: SIGINT is 2 and gives 130,
        // SIGTERM is 15 and gives 143.
        EXPECT_EQ(app.exec(), 128 + signal);
        sender.join();
        EXPECT_EQ(stoppedOn, std::this_thread::get_id());
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        std::vector<std::string> expected = {"load properties"};
        // The first three lines lead up to running. The notice of the signal has to come next,
        // ahead of the line that announces stopping.
        expected.insert(expected.end(), runAndQuitLines.begin(), runAndQuitLines.begin() + 3);
        expected.push_back("tool: " + name + " received");
        expected.insert(expected.end(), runAndQuitLines.begin() + 3, runAndQuitLines.end());
        EXPECT_EQ(log.texts(LogKind::Progress), expected);
        // The handling ends with exec: the disposition is the one from before.
        struct sigaction after {};
        ::sigaction(signal, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

TEST(ApplicationExec, ASignalWhileTheSettingsLoadKeepsTheTreeFromStarting) {
    Watchdog watchdog("ExecSignalDuringLoad");
    LogCapture log;
    auto root = std::make_unique<NodeBase>();
    bool started = false;
    // Assigns and returns true, so the callback itself would let the tree start. If started stays
    // false, the callback was never called.
    root->setStartCallback([&started] { return started = true; });
    // The option's value is applied while the properties load; its setter stands for a
    // SIGTERM that comes at that moment.
    root->addProperty(
        "trigger", qn::makeProperty<int>([] { return 0; }, [](const int&) { ::raise(SIGTERM); }));
    Args args({"--trigger=1"});
    Application app(args.argc(), args.argv(), std::move(root));
    // The status is the same 143 as for a signal during the run, but the log below has no state
    // change at all: the request was seen before the tree was touched.
    EXPECT_EQ(app.exec(), 128 + SIGTERM);
    EXPECT_FALSE(started);
    EXPECT_EQ(log.texts(LogKind::Progress),
              (std::vector<std::string>{"load properties", "tool: SIGTERM received"}));
}

} // namespace

namespace {

// A root with a child "sensor" whose thread reports it failed (or only degraded) once it runs.
class FailingTree : public NodeBase {
public:
    FailingTree(qn::Health health, std::string reason) {
        addNode("sensor", std::make_unique<NodeBase>());
        NodeBase* sensor = node("sensor");
        sensor->setStartCallback([this, sensor, health, reason] {
            reporter_ = std::thread([sensor, health, reason] {
                // The delay lets the start callback return and the tree come up before the report
                // arrives.
                std::this_thread::sleep_for(50ms);
                sensor->reportHealth(health, reason);
            });
            return true;
        });
        sensor->setStopCallback([this] { join(); });
    }
    // Joins before the base class goes, since the reporter still uses the child node. It also
    // covers a tree destroyed without a stop: destroying a joinable std::thread terminates the
    // program.
    ~FailingTree() override { join(); }

private:
    void join() {
        // After the first join the thread is no longer joinable, so the stop callback and the
        // destructor may both come through here.
        if (reporter_.joinable()) {
            reporter_.join();
        }
    }
    std::thread reporter_;
};

} // namespace

TEST(ApplicationExec, EndsWithTheChosenStatusWhenANodeFails) {
    Watchdog watchdog("ExecNodeFailure");
    const qn::test::ScopedVariable home("HOME", std::nullopt);
    const qn::test::ScopedVariable xdg("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char* name;
        qn::Health health;
        std::string reason;
        std::vector<std::string> failures;
    };
    // An empty reason drops the colon as well, so the line ends in "failed".
    const std::vector<Case> cases = {
        {"failed with a reason",
         qn::Health::Failed,
         "camera unplugged",
         {"tool: sensor failed: camera unplugged"}},
        {"failed without one", qn::Health::Failed, "", {"tool: sensor failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Args args({});
        Application app(args.argc(), args.argv(),
                        std::make_unique<FailingTree>(c.health, c.reason));
        // Chosen before exec. The value 3 differs from 0, 1 and 2, the results the other exec
        // tests get, so it can only come from this setting.
        app.setExitOnNodeFailure(3);
        EXPECT_EQ(app.exec(), 3);
        EXPECT_EQ(app.state(), AppState::Quit);
        EXPECT_EQ(log.texts(LogKind::Failure), c.failures);
    }
}

TEST(ApplicationExec, ANodeFailingOrDegradedChangesNothingUnlessAsked) {
    Watchdog watchdog("ExecNodeFailureIgnored");
    const qn::test::ScopedVariable home("HOME", std::nullopt);
    const qn::test::ScopedVariable xdg("XDG_CONFIG_HOME", std::nullopt);
    struct Case {
        const char* name;
        qn::Health health;
        bool optIn;
    };
    // Each case lacks one of the two conditions for ending the run: the first has the failure
    // without the option, the second the option with a node that is merely degraded.
    for (const Case& c : {Case{"failed, not asked", qn::Health::Failed, false},
                          Case{"degraded, asked", qn::Health::Degraded, true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Args args({});
        Application app(args.argc(), args.argv(), std::make_unique<FailingTree>(c.health, "slow"));
        if (c.optIn) {
            app.setExitOnNodeFailure(3);
        }
        // Still running well after the report: only the test's own request ends it.
        std::thread quitter([&app] {
            // Long after the report, which comes 50 ms after the sensor's start. Had the report
            // ended the run, exec would have returned 3 and not 0.
            std::this_thread::sleep_for(400ms);
            app.requestQuit();
        });
        EXPECT_EQ(app.exec(), 0);
        // Joined inside the loop body, while app, which the thread uses, still exists.
        quitter.join();
        EXPECT_EQ(log.texts(LogKind::Failure), std::vector<std::string>{});
    }
}

TEST(ApplicationExec, RefusesAnExitStatusOutsideTheRange) {
    Args args({});
    Application app(args.argc(), args.argv(), std::make_unique<NodeBase>());
    // The nearest values on either side of the accepted range 0..255.
    for (const int status : {-1, 256}) {
        try {
            app.setExitOnNodeFailure(status);
            // Reached only when the call did not throw; an accepted value would otherwise go
            // unnoticed.
            ADD_FAILURE() << status;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "exit status " + std::to_string(status) + " is outside 0..255");
        }
    }
}
