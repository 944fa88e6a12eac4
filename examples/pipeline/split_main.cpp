// The example pipeline across processes: `quenor_pipeline_split source` produces the frames and
// sends them over ZeroMQ, each `quenor_pipeline_split analyzer` receives and analyses them. The
// options after the half's name are its properties; each half keeps its own configuration file.
#include "split.hpp"

#include <qn/application.hpp>
#include <qn/standardpaths.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// As the one-process example's, one file per half (made with the file).
std::string configFile(const std::string& half) {
    std::string base = qn::filesystem::configDirectory();
    if (base.empty()) {
        base = qn::filesystem::homeDirectory() + "/.config";
    }
    return base + "/quenor/pipeline-" + half + ".json";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 ||
        (std::strcmp(argv[1], "source") != 0 && std::strcmp(argv[1], "analyzer") != 0)) {
        std::cerr << "usage: quenor_pipeline_split source|analyzer [--PROPERTY=VALUE...] [--help]"
                  << std::endl;
        return 2;
    }
    const std::string half = argv[1];
    pipeline::registerNodeTypes();
    pipeline::registerSplitTypes();
    // The half's name is not an option: the application sees the program, then the options.
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    auto source = half == "source" ? std::make_unique<pipeline::SourceHalf>() : nullptr;
    auto analyzer = source ? nullptr : std::make_unique<pipeline::AnalyzerHalf>();
    pipeline::SourceHalf* sourceHalf = source.get();
    pipeline::AnalyzerHalf* analyzerHalf = analyzer.get();
    qn::Application app(static_cast<int>(arguments.size()), arguments.data(),
                        source ? std::unique_ptr<qn::NodeBase>(std::move(source))
                               : std::unique_ptr<qn::NodeBase>(std::move(analyzer)));
    // The source ends its process once it has sent its frames, an analyzer once it is left idle.
    const auto quit = [&app] { app.requestQuit(); };
    if (sourceHalf != nullptr) {
        sourceHalf->setFinishedHandler(quit);
    } else {
        analyzerHalf->setIdleHandler(quit);
    }
    app.setConfigFile(configFile(half));
    app.enableIntrospection();
    app.enableTracing(); // each process's latencies, --trace=FILE; frames carry their trace across
    return app.exec();
}
