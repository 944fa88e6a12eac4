// Builds against the installed recording headers and library only: a message type of the
// consumer's own recorded from an output into a file, and read back.
#include <qn/messageregistry.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/recorder.hpp>
#include <qn/typed.hpp>

#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

namespace {

// fields() is a template, so one listing of names and members can serve different visitors. The
// name given here, with the type double, is what main later expects in the file's schema text.
struct Reading : qn::Message<Reading> {
    static constexpr const char* typeName = "consumer::Reading";
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("value"), value);
    }
    double value = 0;
};

} // namespace

int main() {
    qn::MessageRegistry::defaultRegistry()->registerMessage<Reading>();
    // The process id in the name keeps runs that go on at the same time from writing the same
    // file.
    const std::string file = "/tmp/quenor-record-consumer-" + std::to_string(::getpid()) + ".mcap";
    {
        // The block destroys the root and its nodes before the reader opens the file, so writing
        // and reading do not overlap.
        qn::NodeBase root;
        auto* source = root.emplaceNode<qn::NodeBase>("sensor");
        auto* out = source->emplaceOutput<qn::Output<Reading>>("readings");
        auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(file);
        if (!root.start()) {
            return 1;
        }
        out->send(std::make_shared<Reading>());
        root.stop();
        root.deinit();
    }
    qn::record::McapReader reader(file);
    std::uint64_t count = 0;
    reader.readMessages([&](const qn::record::MessageView&) {
        ++count;
        return true;
    });
    ::unlink(file.c_str());
    // The count is tested first, so the schema is looked up only after exactly one message was
    // read.
    if (count != 1 || reader.schemas().at(1).data != "value: float64\n") {
        std::cerr << "record consumer: the recording is not what was sent\n";
        return 1;
    }
    std::cout << "record consumer: one reading recorded and read back\n";
    return 0;
}
