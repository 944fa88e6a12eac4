// A process that records without end, for the test that kills it: a source sending samples
// every millisecond, recorded with small zstd chunks into the file named on the command line.
#include <qn/record/recorder.hpp>

#include "sample.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_child FILE\n");
        return 2;
    }
    qn::test::registerSamples();
    qn::NodeBase root;
    auto* source = root.emplaceNode<qn::test::SourceNode<qn::test::Sample>>("source");
    auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
    recorder->setFile(argv[1]);
    recorder->setCompression(qn::record::Compression::Zstd);
    recorder->property("chunkSize")->value().setFromString("2048");
    if (!root.start()) {
        return 1;
    }
    for (std::uint32_t i = 0;; ++i) {
        source->out->send(std::make_shared<qn::test::Sample>(i, "sample " + std::to_string(i)));
        if (i % 20 == 0) {
            recorder->drain(); // a chunk reaches the file now and then, as a slow stream's would
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
