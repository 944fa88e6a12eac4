// Application::exec(): the run to the end, the quit signals, the exit on a node's failure and
// the extensions' exit hook.
#include <qn/application.hpp>

#include "config_directory.hpp"
#include "quit_signals.hpp"

#include <qn/filesystem.hpp>
#include <qn/log.hpp>

#include <signal.h>

#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qn {

namespace {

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

// "<path> failed: <reason>" for the first failed node of `node`'s subtree, depth first in name
// order, `path` being the path of `node`.
std::optional<std::string> failedNode(const NodeBase& node, const std::string& path = {}) {
    const HealthReport health = node.health();
    if (health.health == Health::Failed) {
        return (path.empty() ? "(root)" : path) + " failed" +
               (health.reason.empty() ? "" : ": " + health.reason);
    }
    for (const auto& [name, child] : node.nodes()) {
        if (child) {
            if (auto found = failedNode(*child, path.empty() ? name : path + "." + name)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace

void Application::setExitOnNodeFailure(int status) {
    if (status < 0 || status > 255) {
        throw std::invalid_argument("exit status " + std::to_string(status) + " is outside 0..255");
    }
    exitOnNodeFailure_ = status;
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
    const int status = runToTheEnd(program);
    for (auto it = extensions_.rbegin(); it != extensions_.rend(); ++it) {
        try {
            (*it)->atExit(*this, status);
        } catch (const std::exception& e) {
            logFailure(program, e.what());
        } catch (...) {
            logFailure(program, "unknown exception");
        }
    }
    return status;
}

int Application::runToTheEnd(const std::string& program) {
    // 2 while the settings load (a refused command line or configuration: nothing ran), then 1.
    int failureStatus = 2;
    try {
        // From here a signal asks for the quit, which the wait below performs on this thread; one
        // that comes while the settings load keeps the tree from starting at all.
        const detail::QuitSignals signals([this, &program](int signal) {
            logLine(LogKind::Progress, program + ": " + signalName(signal) + " received");
            requestQuit();
        });
        createConfigDirectory_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{createConfigDirectory_};
        loadProperties();
        failureStatus = 1;
        if (const int early = signals.received(); early != 0) {
            return 128 + early;
        }
        if (!run()) {
            logLine(LogKind::Failure, program + ": the tree did not start");
            return 1;
        }
        bool nodeFailed = false;
        if (exitOnNodeFailure_ < 0) {
            waitUntilQuit();
        } else {
            const std::chrono::milliseconds poll(100);
            while (!waitUntilQuitOrTimeout(&poll)) {
                if (nodeFailed || state() != State::Running) {
                    continue;
                }
                if (const std::optional<std::string> failed = failedNode(*root)) {
                    logFailure(program, *failed);
                    nodeFailed = true;
                    requestQuit();
                }
            }
        }
        // Released by a quit() on another thread, the wait may return before that quit is done.
        waitForRunningQuits();
        if (nodeFailed) {
            return exitOnNodeFailure_;
        }
        const int signal = signals.received();
        return signal == 0 ? 0 : 128 + signal;
    } catch (const detail::RunFailure& e) {
        // Not the settings: what the program needs around it.
        logFailure(program, e.what());
        return 1;
    } catch (const std::exception& e) {
        logFailure(program, e.what());
    } catch (...) {
        logFailure(program, "unknown exception");
    }
    return failureStatus;
}

} // namespace qn
