// The messages and nodes the recording tests record: a sample with named fields, a message
// whose serialize waits for a gate (a writer thread held up at will), a source and a consumer.
#pragma once

#include <qn/messageregistry.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include "latch.hpp"

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qn::test {

struct Sample : qn::Message<Sample> {
    static constexpr const char* typeName = "test::Sample";
    Sample() = default;
    Sample(std::uint32_t i, std::string t) : index(i), text(std::move(t)), values{i * 0.5, -1.0} {}
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("index", "text", "values", "flag"), index, text, values, flag);
    }
    std::uint32_t index = 0;
    std::string text;
    std::vector<double> values;
    bool flag = true;
};

/// Its serialize tells `started` and waits for `release` (both open unless a test closes them).
struct Held : qn::Message<Held> {
    static constexpr const char* typeName = "test::Held";
    static Latch& started() {
        static Latch latch;
        return latch;
    }
    static Latch& release() {
        static Latch latch;
        return latch;
    }
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("number"), number);
    }
    void serialize(std::ostream& out) const override {
        started().open();
        release().wait();
        qn::Message<Held>::serialize(out);
    }
    int number = 0;
};

inline void registerSamples() {
    auto* registry = qn::MessageRegistry::defaultRegistry();
    if (!registry->isRegistered(Sample::typeName)) {
        registry->registerMessage<Sample>();
        registry->registerMessage<Held>();
    }
}

template <class M>
struct SourceNode : qn::NodeBase {
    qn::Output<M>* out = emplaceOutput<qn::Output<M>>("out", "what the test sends");
};

template <class M>
struct SinkNode : qn::NodeBase {
    std::atomic<int> received{0};
    qn::Input<M>* in = emplaceInput<qn::Input<M>>("in", [this](const auto&) { ++received; });
};

} // namespace qn::test
