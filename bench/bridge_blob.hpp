// The message both sides of the bridge benchmark carry: bytes that travel as they are.
#pragma once

#include <qn/typed.hpp>

#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>

namespace qn::bench {

struct Blob : qn::Message<Blob> {
    static constexpr const char* typeName = "bench::Blob";
    void serialize(std::ostream& out) const override {
        out.write(data.get(), static_cast<std::streamsize>(size));
    }
    void deserialize(std::istream& in) override {
        size = static_cast<std::size_t>(in.rdbuf()->in_avail());
        data.reset(new char[size]);
        in.read(data.get(), static_cast<std::streamsize>(size));
    }
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// What the receiving process writes back on descriptor 3: the messages counted so far,
// the monotonic time of the last one's arrival and the processor time the process has used.
struct Ack {
    long long count = 0;
    long long arrivalNs = 0;
    long long cpuNs = 0;
};

} // namespace qn::bench
