/*
 * Carries trace stamps through a recording and back. Writing shifts a stamp's origin from the
 * monotonic clock to the wall clock, and replay turns it into an age and places it on the
 * monotonic clock of the replaying process.
 */
#include "record/trace_stamps.hpp"

#include "record/memory_source.hpp"

#include <qn/record/schema.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>

namespace qn::record::detail {

std::string traceTopic(const std::string& topic) { return topic + kTraceChannelSuffix; }

const std::string& stampLayout() {
    static const std::string layout = qn::fieldLayout<StampRecord>();
    return layout;
}

// The result holds for the moment it is taken: setting the wall clock changes it.
std::int64_t monotonicToWall() {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    return duration_cast<nanoseconds>(wall).count() - duration_cast<nanoseconds>(steady).count();
}

namespace {

// Shifts instead of copying memory, so the bytes do not depend on the machine: 0x0102 gives 02, 01
// and six zeros.
void appendLittleEndian(std::string& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    out.append(bytes, sizeof bytes);
}

} // namespace

// What `StampRecord::serialize` writes (numbers little-endian, the string as its 8-byte size
// and its bytes), without a stream: the writer thread writes one for every stamped message.
void encodeStamp(const TraceStamp& stamp, std::int64_t toWall, std::string& out) {
    const char* origin = stamp.origin != nullptr ? stamp.origin : "";
    const std::size_t length = std::strlen(origin);
    // 24 is three 8-byte numbers: the id, the origin time and the string's length.
    out.reserve(out.size() + 24 + length);
    appendLittleEndian(out, stamp.id);
    appendLittleEndian(out, static_cast<std::uint64_t>(stamp.originNs + toWall));
    appendLittleEndian(out, length);
    out.append(origin, length);
}

RecordedTrace decodeStamp(const unsigned char* data, std::size_t size) {
    StampRecord record;
    MemorySource source(data, size);
    std::istream in(&source);
    record.deserialize(in);
    return RecordedTrace{record.id, record.originTime, record.origin};
}

// The pointer leads into the channel's own metadata, so it must not outlive it.
const std::string* stampsOf(const Channel& channel) {
    const auto of = channel.metadata.find(kTraceOfKey);
    return of != channel.metadata.end() ? &of->second : nullptr;
}

void sendRecorded(OutputBase& output, const Recorded& r,
                  std::map<std::string, const char*>& names) {
    if (r.trace.id == 0 || !Tracing::isActive()) {
        output.send(r.message);
        return;
    }
    auto name = names.find(r.trace.origin);
    if (name == names.end()) {
        name = names.emplace(r.trace.origin, TraceHooks::name(r.trace.origin)).first;
    }
    // A message logged at 5000 with its origin at 3000 has age 2000; sent at 90000, its origin
    // becomes 88000. An origin later than the log time counts as age 0.
    const std::int64_t age =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(r.logTime) - r.trace.originTime);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // A named object, so that it lasts until the send below has returned.
    const TraceScope continued(TraceStamp{r.trace.id, now - age, name->second});
    output.send(r.message);
}

} // namespace qn::record::detail
