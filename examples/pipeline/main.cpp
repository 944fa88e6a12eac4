// The example pipeline: a test-pattern source, a frame analyzer and a rate monitor under one
// application, configured from a JSON file and the command line, ended by its frame count or by
// SIGINT/SIGTERM.
#include "nodes.hpp"

#include <qn/application.hpp>
#include <qn/messageregistry.hpp>
#include <qn/standardpaths.hpp>
#ifdef QN_PIPELINE_RECORDING
#include <qn/record/recorder.hpp>
#include <qn/record/recording.hpp>
#endif
#ifdef QN_PIPELINE_CONTROL
#include <qn/control/control.hpp>
#endif

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// The example's own file below the per-user configuration directory (made with the file). The
// library reports an XDG_CONFIG_HOME set to the empty string as it is; a program that writes
// files treats it as unset, rather than writing below the root directory.
std::string defaultConfigFile() {
    std::string base = qn::filesystem::configDirectory();
    if (base.empty()) {
        base = qn::filesystem::homeDirectory() + "/.config";
    }
    return base + "/quenor/pipeline.json";
}

} // namespace

int main(int argc, char** argv) {
    pipeline::registerNodeTypes();
    // By name, so a recording carries their fields and a replay can build them.
    qn::MessageRegistry::defaultRegistry()->registerMessage<pipeline::Frame>();
    qn::MessageRegistry::defaultRegistry()->registerMessage<pipeline::Analysis>();
    qn::Application app(argc, argv, std::make_unique<pipeline::Pipeline>());
    // The source ends the program once it has sent its frames.
    app.rootNode()->node<pipeline::TestPatternSource>("source")->setFinishedHandler(
        [&app] { app.requestQuit(); });
    app.setConfigFile(defaultConfigFile());
    app.enableStrictLoading(); // the whole input checked, every problem listed, before running
    app.enableIntrospection(); // --describe, --check-config, --write-config, the explaining help
    app.enableTracing();       // the latencies at the end, --trace=FILE for a trace to look at
#ifdef QN_PIPELINE_RECORDING
    qn::record::enableRecording(app); // --record=FILE, --replay=FILE and their options
#endif
#ifdef QN_PIPELINE_CONTROL
    // Watched and steered while it runs: "control: http://127.0.0.1:<port>/" at the start.
    qn::control::ControlNode& control = qn::control::enableControl(app);
#ifdef QN_PIPELINE_RECORDING
    // POST /snapshot (quenor_ctl snapshot) takes the recorder's snapshot (--record-snapshot).
    control.setSnapshotHook([&app] {
        const auto& nodes = app.rootNode()->nodes();
        const auto found = nodes.find("recorder");
        auto* recorder = found == nodes.end()
                             ? nullptr
                             : dynamic_cast<qn::record::Recorder*>(found->second.get());
        if (recorder == nullptr) {
            throw std::logic_error("recording is off: start the program with --record=FILE "
                                   "--record-snapshot");
        }
        return recorder->snapshot();
    });
#else
    static_cast<void>(control);
#endif
#endif
    return app.exec();
}
