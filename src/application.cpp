#include <qn/application.hpp>

#include "cmdlineparser.hpp"
#include "configfile.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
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
    // The tree goes in any case; a root that refuses or a callback that throws must not take
    // the program down from a destructor.
    try {
        quit();
    } catch (...) {
    }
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
    stop();
    setState(State::Quit);
}

void Application::waitUntilQuit() {
    std::unique_lock<std::mutex> lock(stateMutex);
    stateCondition.wait(lock, [this] { return !holdsWaiters(currentState.load()); });
}

Application::State Application::state() const { return currentState.load(); }

void Application::setState(State next) {
    // Read before locking: two concurrent changes may print a stale previous state, never a
    // wrong stored one.
    const State previous = state();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        currentState.store(next);
        std::cout << "State changed: " << toString(previous) << " -> " << toString(next)
                  << std::endl;
    }
    stateCondition.notify_all();
}

void Application::loadProperties() {
    std::cout << "load properties" << std::endl;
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
            std::cout << "config file not found" << std::endl;
            writeToConfig();
        } else {
            loadFromConfig();
        }
    }
    parser.updateNode("", *root);
}

void Application::loadFromConfig() {
    std::cout << "loading config file " << configPath << "..." << std::endl;
    ConfigFile(configPath).read(root->properties());
}

void Application::writeToConfig() {
    std::cout << "writing config file " << configPath << "..." << std::endl;
    ConfigFile(configPath).write(root->properties());
}

NodeBase* Application::rootNode() const { return root.get(); }

std::string Application::configFile() const { return configPath; }

void Application::setConfigFile(const std::string& path) { configPath = path; }

} // namespace qn
