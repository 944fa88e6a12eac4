#include <qn/application.hpp>

#include "cmdlineparser.hpp"
#include "configfile.hpp"
#include "quit_signals.hpp"

#include <qn/filesystem.hpp>
#include <qn/log.hpp>

#include <boost/filesystem.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace qn {

namespace {

const char* const unknownStateText = "Unknown application state type";

bool holdsWaiters(Application::State state) {
    return state == Application::State::Starting || state == Application::State::Running ||
           state == Application::State::Stopping;
}

// Creates the missing directories above `file`, each readable by its owner only, as a program
// does for its own per-user configuration.
void createDirectoriesFor(const std::string& file) {
    namespace fs = boost::filesystem;
    const fs::path directory = fs::path(file).parent_path();
    fs::path partial;
    for (const fs::path& part : directory) {
        partial /= part;
        if (!fs::exists(partial)) {
            fs::create_directory(partial);
            fs::permissions(partial, fs::owner_all);
        }
    }
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "a signal";
    }
}

// One failure line per line of `text`, so that a logger reading lines gets each of them whole.
void logFailure(const std::string& program, const std::string& text) {
    std::istringstream lines(text);
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
        logLine(LogKind::Failure, program + ": " + line);
        any = true;
    }
    if (!any) {
        logLine(LogKind::Failure, program + ": " + text);
    }
}

// The state's text in the state-change line.
std::string toString(Application::State state) {
    switch (state) {
    case Application::State::Uninitialized:
        return "uninitialized";
    case Application::State::Initializing:
        return "initializing";
    case Application::State::Starting:
        return "starting";
    case Application::State::Running:
        return "running";
    case Application::State::Stopping:
        return "stopping";
    case Application::State::Deinitializing:
        return "deinitializing";
    case Application::State::Quit:
        return "quit";
    case Application::State::Error:
        return "error";
    }
    throw std::logic_error(unknownStateText);
}

} // namespace

Application::Application(int argCount, char** argValues, std::unique_ptr<NodeBase>&& tree)
    : argc(argCount), argv(argValues), currentState(State::Uninitialized) {
    if (!tree) {
        throw std::invalid_argument("root node is null");
    }
    root = std::move(tree);
    configProperty = makeProperty<std::string>(
        [this] { return configPath; }, [this](const std::string& path) { configPath = path; },
        "configuration file");
}

Application::~Application() {
    {
        // A quit already running on another thread (a waiter performing a request) finishes
        // first: two threads must not drive the tree. From now on no waiter starts one.
        std::unique_lock<std::mutex> lock(stateMutex);
        closing_ = true;
        stateCondition.wait(lock, [this] { return runningQuits_ == 0; });
    }
    // The tree goes in any case; a root that refuses or a callback that throws must not take
    // the program down from a destructor.
    try {
        quit();
    } catch (...) {
    }
    // The waiters woken by that quit re-acquire the mutex and read the state: the members stay
    // until the last of them has left.
    std::unique_lock<std::mutex> lock(stateMutex);
    stateCondition.wait(lock, [this] { return waiters_ == 0; });
}

bool Application::run() { return start(); }

bool Application::start() {
    setState(State::Initializing);
    if (!root->init()) {
        setState(State::Error);
        return false;
    }
    setState(State::Starting);
    if (!root->start()) {
        setState(State::Error);
        return false;
    }
    setState(State::Running);
    return true;
}

void Application::stop() {
    using NodeState = NodeBase::State;
    setState(State::Stopping);
    // The root refuses to stop unless it runs or idles, and to deinitialize unless it idles (or
    // runs or rests uninitialized, which it handles itself). Such a tree is left as it is rather
    // than thrown at, so quitting after a failed or a second start still completes.
    try {
        if (root->state() == NodeState::Running) {
            root->stop();
        }
        setState(State::Deinitializing);
        if (root->state() == NodeState::Idle) {
            root->deinit();
        }
    } catch (...) {
        // Only a node callback throws here; Stopping left behind would hold the waiters for ever.
        setState(State::Error);
        throw;
    }
    setState(State::Uninitialized);
}

void Application::quit() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ++runningQuits_;
    }
    // Whether it completes or throws, the quit has answered every request made so far; notified
    // under the lock, since the destructor may be waiting to take the members apart.
    struct Done {
        Application& app;
        ~Done() {
            std::lock_guard<std::mutex> lock(app.stateMutex);
            --app.runningQuits_;
            app.quitRequested_ = false;
            app.stateCondition.notify_all();
        }
    } done{*this};
    stop();
    setState(State::Quit);
}

void Application::waitUntilQuit() {
    std::unique_lock<std::mutex> lock(stateMutex);
    ++waiters_;
    struct Leave {
        std::unique_lock<std::mutex>& lock;
        Application& app;
        ~Leave() {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            --app.waiters_;
            app.stateCondition.notify_all();
        }
    } leave{lock, *this};
    for (;;) {
        if (quitRequested_ && !performingQuit_ && !closing_) {
            performingQuit_ = true;
            lock.unlock();
            struct Performed {
                std::unique_lock<std::mutex>& lock;
                bool& flag;
                ~Performed() {
                    lock.lock();
                    flag = false;
                }
            } performed{lock, performingQuit_};
            quit();
            return;
        }
        if (!holdsWaiters(currentState.load())) {
            return;
        }
        stateCondition.wait(lock);
    }
}

Application::State Application::state() const { return currentState.load(); }

void Application::setState(State next) {
    // Read before locking: two concurrent changes may print a stale previous state, never a
    // wrong stored one.
    const State previous = state();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        currentState.store(next);
        std::string line = "State changed: ";
        try {
            line += toString(previous);
            line += " -> ";
            line += toString(next);
        } catch (const std::logic_error&) {
            // An unknown state: the line breaks off where it always did, unended.
            std::cout << line << std::flush;
            throw;
        }
        logLine(LogKind::Progress, line);
    }
    stateCondition.notify_all();
}

void Application::requestQuit() {
    std::lock_guard<std::mutex> lock(stateMutex);
    quitRequested_ = true;
    stateCondition.notify_all();
}

void Application::waitForRunningQuits() {
    std::unique_lock<std::mutex> lock(stateMutex);
    stateCondition.wait(lock, [this] { return runningQuits_ == 0; });
}

std::string Application::programName() const {
    if (argc >= 1 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
        const std::string name = filesystem::filename(argv[0]);
        if (!name.empty() && name != "." && name != "/") {
            return name;
        }
    }
    return "application";
}

int Application::exec() {
    const std::string program = programName();
    // 2 while the settings load (a refused command line or configuration: nothing ran), then 1.
    int failureStatus = 2;
    try {
        createConfigDirectory_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{createConfigDirectory_};
        loadProperties();
        failureStatus = 1;

        // From here a signal asks for the quit, which the wait below performs on this thread.
        std::atomic<int> received{0};
        const detail::QuitSignals signals([this, &program, &received](int signal) {
            int none = 0;
            received.compare_exchange_strong(none, signal);
            logLine(LogKind::Progress, program + ": " + signalName(signal) + " received");
            requestQuit();
        });
        if (!run()) {
            logLine(LogKind::Failure, program + ": the tree did not start");
            return 1;
        }
        waitUntilQuit();
        // Released by a quit() on another thread, the wait may return before that quit is done.
        waitForRunningQuits();
        const int signal = received.load();
        return signal == 0 ? 0 : 128 + signal;
    } catch (const std::exception& e) {
        logFailure(program, e.what());
    } catch (...) {
        logFailure(program, "unknown exception");
    }
    return failureStatus;
}

void Application::loadProperties() {
    logLine(LogKind::Progress, "load properties");
    CmdLineParser parser;
    parser.registerProperty("config", *configProperty);
    parser.registerNode("", *root);

    // The parser skips argv[0]; a vector without even that has no words to parse.
    if (argc >= 1 && argv != nullptr) {
        parser.parse(argc, argv);
    } else {
        char programName[] = "";
        char* noArguments[] = {programName, nullptr};
        parser.parse(1, noArguments);
    }

    if (parser.helpRequested()) {
        parser.printHelp();
        std::exit(0);
    }

    parser.updateProperty("config", *configProperty);
    if (!configPath.empty()) {
        // Only where nothing exists is a file created: a device, a pipe or a directory at the
        // path is read or refused, never replaced.
        if (configFileMissing(configPath)) {
            // Created before the command line is applied, so it keeps the values the program
            // starts from rather than this run's overrides.
            logLine(LogKind::Progress, "config file not found");
            if (createConfigDirectory_) {
                createDirectoriesFor(configPath);
            }
            writeToConfig();
        } else {
            loadFromConfig();
        }
    }
    parser.updateNode("", *root);
}

void Application::loadFromConfig() {
    logLine(LogKind::Progress, "loading config file " + configPath + "...");
    ConfigFile(configPath).read(root->properties());
}

void Application::writeToConfig() {
    logLine(LogKind::Progress, "writing config file " + configPath + "...");
    ConfigFile(configPath).write(root->properties());
}

NodeBase* Application::rootNode() const { return root.get(); }

std::string Application::configFile() const { return configPath; }

void Application::setConfigFile(const std::string& path) { configPath = path; }

} // namespace qn
