// The example pipeline: a test-pattern source, a frame analyzer and a rate monitor under one
// application, configured from a JSON file and the command line, ended by its frame count or by
// SIGINT/SIGTERM.
#include "nodes.hpp"

#include <qn/application.hpp>
#include <qn/filesystem.hpp>
#include <qn/standardpaths.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

const char* const programName = "quenor_pipeline";

// Sent by the source to the process once it has produced all its frames: the same road to
// `quit()` as an interruption, from the one thread that waits for signals.
constexpr int finishedSignal = SIGUSR1;

// Blocked in the calling thread and so in every thread started after it, which is why this runs
// first: the signals then wait, pending, for `sigwait` instead of killing the process.
sigset_t blockQuitSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, finishedSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The example's own file below the per-user configuration directory. The library reports an
// XDG_CONFIG_HOME set to the empty string as it is; a program that writes files treats it as
// unset, rather than writing below the root directory.
std::string defaultConfigFile() {
    std::string base = qn::filesystem::configDirectory();
    if (base.empty()) {
        base = qn::filesystem::homeDirectory() + "/.config";
    }
    const std::string directory = base + "/quenor";
    qn::filesystem::createDirectory(directory);
    return directory + "/pipeline.json";
}

int runPipeline(int argc, char** argv) {
    const sigset_t quitSignals = blockQuitSignals();

    pipeline::registerNodeTypes();
    auto root = std::make_unique<pipeline::Pipeline>();
    root->setFinishedHandler([] { ::kill(::getpid(), finishedSignal); });

    qn::Application app(argc, argv, std::move(root));
    app.setConfigFile(defaultConfigFile());
    app.enableIntrospection(); // --describe, --check-config, --write-config, the explaining help
    app.loadProperties();      // --help prints the options and ends the process here
    if (!app.run()) {
        std::cerr << programName << ": the pipeline did not start" << std::endl;
        return 1;
    }

    std::exception_ptr quitError;
    std::thread quitter([&app, &quitSignals, &quitError] {
        int received = 0;
        sigwait(&quitSignals, &received);
        if (received != finishedSignal) {
            std::cout << programName << ": " << (received == SIGINT ? "SIGINT" : "SIGTERM")
                      << " received" << std::endl;
        }
        try {
            app.quit();
        } catch (...) {
            quitError = std::current_exception();
        }
    });
    app.waitUntilQuit();
    // waitUntilQuit may return while quit() still deinitializes the tree.
    quitter.join();
    if (quitError) {
        std::rethrow_exception(quitError);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return runPipeline(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << programName << ": " << e.what() << std::endl;
        return 1;
    }
}
