#include <qn/application.hpp>

#include "config_directory.hpp"
#include "enum_names.hpp"
#include "introspection.hpp"
#include "load_record.hpp"
#include "loading/settings_loader.hpp"
#include "trace_run.hpp"

#include <qn/log.hpp>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace qn {

namespace {

const char* const unknownStateText = "Unknown application state type";

bool holdsWaiters(Application::State state) {
    return state == Application::State::Starting || state == Application::State::Running ||
           state == Application::State::Stopping;
}

// The state's text in the state-change line.
std::string toString(Application::State state) {
    static constexpr const char* names[] = {"uninitialized", "initializing", "starting",
                                            "running",       "stopping",     "deinitializing",
                                            "quit",          "error"};
    if (const char* const name = detail::enumName<Application::State::Error>(state, names)) {
        return name;
    }
    throw std::logic_error(unknownStateText);
}

// Does what an introspection switch asks once the properties are loaded, and ends the process.
void finishInspection(Application& app, detail::Inspection inspection) {
    switch (inspection) {
    case detail::Inspection::DescribeTable:
        std::cout << toTable(app.describe()) << std::flush;
        break;
    case detail::Inspection::DescribeJson:
        std::cout << toJson(app.describe()) << std::flush;
        break;
    case detail::Inspection::CheckConfig:
        std::cout << "configuration is valid" << std::endl;
        break;
    case detail::Inspection::WriteConfig:
        if (app.configFile().empty()) {
            throw std::invalid_argument(
                "--write-config: no configuration file to write (its path is empty)");
        }
        app.writeToConfig();
        break;
    case detail::Inspection::None:
        return;
    }
    std::exit(0);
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
    dotDumps_ = std::make_unique<detail::DotDumps>();
    traceRun_ = std::make_unique<detail::TraceRun>();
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
    traceRun_->begin(); // before the tree's threads send their first messages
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
    for (const auto& extension : extensions_) {
        extension->afterStart(*this);
    }
    return true;
}

void Application::stop() {
    using NodeState = NodeBase::State;
    setState(State::Stopping);
    // The extensions see the tree still running; one that throws does not keep it from stopping.
    std::exception_ptr extensionFailure;
    if (root->state() == NodeState::Running) {
        for (auto it = extensions_.rbegin(); it != extensions_.rend(); ++it) {
            try {
                (*it)->beforeStop(*this);
            } catch (...) {
                extensionFailure = extensionFailure ? extensionFailure : std::current_exception();
            }
        }
    }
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
    traceRun_->end();
    if (extensionFailure) {
        std::rethrow_exception(extensionFailure);
    }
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

void Application::waitUntilQuit() { waitUntilQuitOrTimeout(nullptr); }

bool Application::waitUntilQuitOrTimeout(const std::chrono::milliseconds* timeout) {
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
            return true;
        }
        if (!holdsWaiters(currentState.load())) {
            return true;
        }
        if (timeout == nullptr) {
            stateCondition.wait(lock);
        } else if (stateCondition.wait_for(lock, *timeout) == std::cv_status::timeout) {
            return false;
        }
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
    if (dotDumps_->enabled()) {
        dotDumps_->write(describe(), toString(next));
    }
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

void Application::loadProperties() {
    // With introspection the line waits for the command line: when it asks for an inspection,
    // the loading's lines go to the standard error stream.
    if (!introspection_) {
        logLine(LogKind::Progress, "load properties");
    }
    detail::SettingsLoader loader(loadingSetup(strictLoading_));
    loader.readCommandLine();
    const detail::Inspection inspection = loader.inspection();
    {
        const detail::ProgressToStandardError progress(inspection != detail::Inspection::None);
        if (introspection_) {
            logLine(LogKind::Progress, "load properties");
        }
        if (loader.helpRequested()) {
            loader.printHelp();
            std::exit(0);
        }
        loader.refuseProblems(configPath);
        loadRecord_ = std::make_unique<detail::LoadRecord>();
        // An inspection writes no file here.
        loader.apply(configPath, *loadRecord_, inspection == detail::Inspection::None,
                     createConfigDirectory_);
        loader.refuseSettingsProblems();
    }
    if (inspection == detail::Inspection::WriteConfig && createConfigDirectory_ &&
        !configPath.empty()) {
        if (const std::string why = detail::whyNoConfigDirectory(configPath); !why.empty()) {
            throw detail::RunFailure("cannot write " + configPath + ": " + why);
        }
        detail::makeConfigDirectory(configPath);
    }
    const bool describing = inspection == detail::Inspection::DescribeTable ||
                            inspection == detail::Inspection::DescribeJson;
    if (inspection == detail::Inspection::None || describing) {
        const std::vector<ApplicationExtension::Given> given = loader.extensionValues();
        for (std::size_t i = 0; i < extensions_.size(); ++i) {
            if (describing) {
                extensions_[i]->beforeDescribe(*this, given[i]);
            } else {
                extensions_[i]->afterLoading(*this, given[i]);
            }
        }
    }
    finishInspection(*this, inspection);
}

void Application::loadFromConfig() { detail::readConfigFile(configPath, *root, loadRecord_.get()); }

void Application::writeToConfig() { detail::writeConfigFile(configPath, *root); }

void Application::enableIntrospection() { introspection_ = true; }

void Application::enableStrictLoading() { strictLoading_ = true; }

std::vector<std::string> Application::checkProperties() const {
    detail::SettingsLoader loader(loadingSetup(true));
    loader.readCommandLine();
    std::vector<std::string> problems = loader.check(configPath);
    for (std::string& problem : detail::settingsProblems(*root)) {
        problems.push_back(std::move(problem));
    }
    return problems;
}

detail::LoadingSetup Application::loadingSetup(bool strict) const {
    return {argc, argv, *root, *configProperty, introspection_, strict, &extensions_};
}

void Application::enableTracing() {
    if (!traceRun_->enabled()) {
        traceRun_->enable();
        addExtension(std::make_unique<detail::TraceOption>(*traceRun_));
    }
}

void Application::addExtension(std::unique_ptr<ApplicationExtension> extension) {
    if (!extension) {
        throw std::invalid_argument("extension is null");
    }
    extensions_.push_back(std::move(extension));
}

TreeDescription Application::describe() const {
    TreeDescription tree = detail::describeTree(*root, loadRecord_.get());
    tree.traced = tree.traced || traceRun_->enabled();
    return tree;
}

NodeBase* Application::rootNode() const { return root.get(); }

std::string Application::configFile() const { return configPath; }

void Application::setConfigFile(const std::string& path) { configPath = path; }

} // namespace qn
