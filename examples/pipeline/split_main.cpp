// The example pipeline across processes: `quenor_pipeline_split source` produces the frames and
// sends them over ZeroMQ, each `quenor_pipeline_split analyzer` receives and analyses them. The
// options after the half's name are its properties; each half keeps its own configuration file.
#include "split.hpp"

#include <qn/application.hpp>
#include <qn/filesystem.hpp>
#include <qn/standardpaths.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const programName = "quenor_pipeline_split";

// Sent to the process when its half is done (the source's last frame, an analyzer left idle):
// the same road to `quit()` as an interruption, from the one thread that waits for signals.
constexpr int finishedSignal = SIGUSR1;

sigset_t blockQuitSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, finishedSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

std::string configFile(const std::string& half) {
    std::string base = qn::filesystem::configDirectory();
    if (base.empty()) {
        base = qn::filesystem::homeDirectory() + "/.config";
    }
    const std::string directory = base + "/quenor";
    qn::filesystem::createDirectory(directory);
    return directory + "/pipeline-" + half + ".json";
}

int usage() {
    std::cerr << "usage: " << programName << " source|analyzer [--PROPERTY=VALUE...] [--help]"
              << std::endl;
    return 2;
}

int runHalf(const std::string& half, int argc, char** argv) {
    const sigset_t quitSignals = blockQuitSignals();
    pipeline::registerNodeTypes();
    pipeline::registerSplitTypes();
    const auto finished = [] { ::kill(::getpid(), finishedSignal); };
    std::unique_ptr<qn::NodeBase> root;
    if (half == "source") {
        auto source = std::make_unique<pipeline::SourceHalf>();
        source->setFinishedHandler(finished);
        root = std::move(source);
    } else {
        auto analyzer = std::make_unique<pipeline::AnalyzerHalf>();
        analyzer->setIdleHandler(finished);
        root = std::move(analyzer);
    }

    qn::Application app(argc, argv, std::move(root));
    app.setConfigFile(configFile(half));
    app.loadProperties(); // --help prints the options and ends the process here
    if (!app.run()) {
        std::cerr << programName << ": the " << half << " did not start" << std::endl;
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
    quitter.join();
    if (quitError) {
        std::rethrow_exception(quitError);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 ||
        (std::strcmp(argv[1], "source") != 0 && std::strcmp(argv[1], "analyzer") != 0)) {
        return usage();
    }
    const std::string half = argv[1];
    // The half's name is not an option: the application sees the program name, then the options.
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    try {
        return runHalf(half, static_cast<int>(arguments.size()), arguments.data());
    } catch (const std::exception& e) {
        std::cerr << programName << " " << half << ": " << e.what() << std::endl;
        return 1;
    }
}
