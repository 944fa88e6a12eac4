// The trace stamps of recorded messages: the record written beside each stamped message in the
// companion channel "<topic>/trace", and its reading back.
#pragma once

#include <qn/messageregistry.hpp>
#include <qn/output.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/player.hpp>
#include <qn/trace.hpp>
#include <qn/typed.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qn::record::detail {

// The stamp as a recording holds it: the origin on the wall clock (nanoseconds since the epoch,
// as the messages' log times), since the monotonic clock of the recording process means nothing
// to a reader.
struct StampRecord : qn::Message<StampRecord> {
    static constexpr const char* typeName = "qn::TraceStamp";
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("id", "originTime", "origin"), id, originTime, origin);
    }
    std::uint64_t id = 0;
    std::int64_t originTime = 0;
    std::string origin;
};

// The companion channel's topic for `topic`.
std::string traceTopic(const std::string& topic);
// The field layout text of the stamps.
const std::string& stampLayout();
// Wall-clock time minus monotonic time, now, in nanoseconds.
std::int64_t monotonicToWall();
// The binary form of `stamp` (its origin moved to the wall clock by `toWall`), appended to `out`.
void encodeStamp(const TraceStamp& stamp, std::int64_t toWall, std::string& out);
// A stamp read back; throws `std::runtime_error` for bytes that are not one.
RecordedTrace decodeStamp(const unsigned char* data, std::size_t size);
// The topic whose trace stamps `channel` holds; null for a channel of messages.
const std::string* stampsOf(const Channel& channel);
// Sends a replayed message; with tracing on, it continues the trace it was recorded with, its
// origin placed so that its age at this send is its age when it was recorded. `names` keeps the
// origins' names (made once each) for the calling thread.
void sendRecorded(OutputBase& output, const Recorded& r, std::map<std::string, const char*>& names);

} // namespace qn::record::detail
