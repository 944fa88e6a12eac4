// The message both sides of the bridge benchmark carry: bytes that travel as they are.
#pragma once

#include <qn/typed.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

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

// The header frame of the bridge's wire format (qn/zmq/framing.hpp, version 1), written and read
// the way raw ZeroMQ code carrying the same type name, sequence number and time would: fixed
// offsets, no library code.
namespace rawheader {
constexpr std::string_view typeName = Blob::typeName;
constexpr std::size_t size = 30 + typeName.size();
// Fills `out` (`size` bytes) with everything but the sequence number and the time.
inline void prepare(char* out, std::uint64_t sender) {
    const std::uint16_t length = static_cast<std::uint16_t>(typeName.size());
    std::memcpy(out, "qn\1\0", 4);
    std::memcpy(out + 4, &sender, 8);
    std::memcpy(out + 28, &length, 2);
    std::memcpy(out + 30, typeName.data(), typeName.size());
}
inline void stamp(char* out, std::uint64_t sequence, std::int64_t timestampUs) {
    std::memcpy(out + 12, &sequence, 8);
    std::memcpy(out + 20, &timestampUs, 8);
}
// Whether the frame is a version 1 header naming `typeName`; its sequence number and time.
inline bool read(const char* in, std::size_t length, std::uint64_t& sequence,
                 std::int64_t& timestampUs) {
    std::uint16_t nameLength = 0;
    if (length < 30 || std::memcmp(in, "qn\1\0", 4) != 0) {
        return false;
    }
    std::memcpy(&nameLength, in + 28, 2);
    if (length != 30u + nameLength || std::string_view(in + 30, nameLength) != typeName) {
        return false;
    }
    std::memcpy(&sequence, in + 12, 8);
    std::memcpy(&timestampUs, in + 20, 8);
    return true;
}
} // namespace rawheader

// What the receiving process writes back on descriptor 3: the messages counted so far,
// the monotonic time of the last one's arrival and the processor time the process has used.
struct Ack {
    long long count = 0;
    long long arrivalNs = 0;
    long long cpuNs = 0;
};

} // namespace qn::bench
