#include "record/trace_stamps.hpp"

#include "record/memory_source.hpp"
#include "record/string_sink.hpp"

#include <qn/record/schema.hpp>

#include <chrono>
#include <istream>
#include <ostream>

namespace qn::record::detail {

std::string traceTopic(const std::string& topic) { return topic + kTraceChannelSuffix; }

const std::string& stampLayout() {
    static const std::string layout = qn::fieldLayout<StampRecord>();
    return layout;
}

std::int64_t monotonicToWall() {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    return duration_cast<nanoseconds>(wall).count() - duration_cast<nanoseconds>(steady).count();
}

void encodeStamp(const TraceStamp& stamp, std::int64_t toWall, std::string& out) {
    StampRecord record;
    record.id = stamp.id;
    record.originTime = stamp.originNs + toWall;
    record.origin = stamp.origin != nullptr ? stamp.origin : "";
    StringSink sink(out);
    std::ostream stream(&sink);
    record.serialize(stream);
}

RecordedTrace decodeStamp(const unsigned char* data, std::size_t size) {
    StampRecord record;
    MemorySource source(data, size);
    std::istream in(&source);
    record.deserialize(in);
    return RecordedTrace{record.id, record.originTime, record.origin};
}

} // namespace qn::record::detail
