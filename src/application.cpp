#include <qn/application.hpp>

#include "cmdlineparser.hpp"
#include "configfile.hpp"
#include "introspection.hpp"
#include "load_record.hpp"

#include <qn/filesystem.hpp>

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

// Strict checking of the whole input before any of it is applied: throws
// std::invalid_argument listing every problem. Strict loading fills it in; until then the
// loading that follows is the check, ending at the first value that does not convert.
void checkStrictly(const CmdLineParser& /*parser*/, const std::string& /*configPath*/,
                   const NodeBase& /*root*/) {}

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
    if (dotDumps_->enabled()) {
        dotDumps_->write(describe(), toString(next));
    }
}

void Application::loadProperties() {
    // With introspection the line waits for the command line: when it asks for an inspection,
    // the loading's lines go to the standard error stream.
    if (!introspection_) {
        std::cout << "load properties" << std::endl;
    }
    CmdLineParser parser;
    parser.registerProperty("config", *configProperty);
    if (introspection_) {
        detail::declareInspectionSwitches(parser);
    }
    parser.registerNode("", *root);

    // The parser skips argv[0]; a vector without even that has no words to parse.
    if (argc >= 1 && argv != nullptr) {
        parser.parse(argc, argv);
    } else {
        char programName[] = "";
        char* noArguments[] = {programName, nullptr};
        parser.parse(1, noArguments);
    }
    const detail::Inspection inspection = introspection_ && !parser.helpRequested()
                                              ? detail::requestedInspection(parser)
                                              : detail::Inspection::None;
    {
        const detail::ProgressToStandardError progress(inspection != detail::Inspection::None);
        if (introspection_) {
            std::cout << "load properties" << std::endl;
        }
        if (parser.helpRequested()) {
            if (introspection_) {
                parser.printExplainingHelp();
            } else {
                parser.printHelp();
            }
            std::exit(0);
        }
        loadRecord_ = std::make_unique<detail::LoadRecord>();
        loadRecord_->recordDefaults(*root);
        parser.updateProperty("config", *configProperty);
        if (inspection == detail::Inspection::CheckConfig) {
            checkStrictly(parser, configPath, *root);
        }
        if (!configPath.empty()) {
            if (filesystem::isFile(configPath)) {
                loadFromConfig();
            } else {
                // Created before the command line is applied, so it keeps the values the program
                // starts from rather than this run's overrides.
                std::cout << "config file not found" << std::endl;
                if (inspection == detail::Inspection::None) {
                    writeToConfig();
                }
            }
        }
        parser.updateNode("", *root);
        parser.forEachGiven([this](const PropertyBase& property) {
            loadRecord_->recordSet(property, ValueOrigin::CommandLine);
        });
        loadRecord_->recordLoaded(*root);
    }
    finishInspection(*this, inspection);
}

void Application::loadFromConfig() {
    std::cout << "loading config file " << configPath << "..." << std::endl;
    ConfigFile(configPath).read(root->properties(), [this](const PropertyBase& property) {
        if (loadRecord_) {
            loadRecord_->recordSet(property, ValueOrigin::ConfigFile);
        }
    });
}

void Application::writeToConfig() {
    std::cout << "writing config file " << configPath << "..." << std::endl;
    ConfigFile(configPath).write(root->properties());
}

void Application::enableIntrospection() { introspection_ = true; }

TreeDescription Application::describe() const {
    return detail::describeTree(*root, loadRecord_.get());
}

NodeBase* Application::rootNode() const { return root.get(); }

std::string Application::configFile() const { return configPath; }

void Application::setConfigFile(const std::string& path) { configPath = path; }

} // namespace qn
