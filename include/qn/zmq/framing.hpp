// The bridge's wire format: a header frame naming and numbering each message, then its payload.
#pragma once

#include <qn/zmq/export.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// @file
/// One message on the wire is one ZeroMQ multipart message:
///
/// - publish/subscribe only: a topic frame first (possibly empty), which subscribers filter on;
/// - the header frame, little-endian:
///   | bytes | field |
///   |---|---|
///   | 2 | the magic "qn" |
///   | 1 | format version: 1, or 2 for a message that carries a trace |
///   | 1 | reserved, 0 (anything else is refused) |
///   | 8 | sender id: random, drawn each time a sender starts |
///   | 8 | sequence number: 0 for the first message after the start, then one more each |
///   | 8 | timestamp: microseconds since the epoch when the sender wrote the message |
///   | 40 | version 2 only: the trace (`qn::zmq::TraceFields`, five 8-byte fields in order) |
///   | 2 | length N of the type name |
///   | N | the message type name, "ns::Type" |
/// - the payload frame: exactly the bytes the message's `serialize` wrote.
///
/// A sender writes version 1 for a message without a trace stamp (tracing off), so a receiver
/// that reads only version 1 still takes it; a receiver reads both versions and names the
/// versions it reads when a peer speaks another one. Any program that writes these frames can
/// talk to a receiver; nothing else is negotiated.

namespace qn::zmq {

/// The newest format version this library writes and reads.
inline constexpr std::uint8_t formatVersion = 2;
/// The oldest format version this library reads (and writes for a message without a trace).
inline constexpr std::uint8_t oldestFormatVersion = 1;
/// The size of a version 1 header frame without the type name.
inline constexpr std::size_t headerFixedSize = 30;
/// The size of a version 2 header frame without the type name.
inline constexpr std::size_t tracedHeaderFixedSize = headerFixedSize + 40;
/// The longest type name a header carries.
inline constexpr std::size_t maxTypeNameLength = 1024;

/// The trace a version 2 header carries (see `qn/trace.hpp`).
struct TraceFields {
    std::uint64_t id = 0;      ///< The trace id; 0: no trace, the header is version 1.
    std::int64_t originNs = 0; ///< The trace's origin on the sending host's monotonic clock.
    std::int64_t ageNs = 0;    ///< The message's age since the origin when it was sent.
    std::uint64_t hop = 0;     ///< The hop's flow id in the trace files of both processes.
    std::uint64_t clock = 0;   ///< Which monotonic clock `originNs` is on (the host's boot).
};

/// The fields of a header frame.
struct Header {
    std::uint64_t sender = 0;
    std::uint64_t sequence = 0;
    std::int64_t timestamp = 0;
    /// Points into the decoded frame when it comes from `decodeHeader`.
    std::string_view typeName;
    /// The trace; a header without one (id 0) is written and read as version 1.
    TraceFields trace;
};

/// The size of the header frame of `header`, with its type name.
inline std::size_t headerSize(const Header& header) {
    return (header.trace.id != 0 ? tracedHeaderFixedSize : headerFixedSize) +
           header.typeName.size();
}

/// Writes the header frame of `header` (version 2 with a trace, else version 1). Throws
/// `std::invalid_argument` for an empty type name or one longer than `maxTypeNameLength`.
QN_ZMQ_API std::string encodeHeader(const Header& header);
/// Writes the header frame into `out`, which holds at least `headerSize(header)` bytes, and
/// returns the bytes written; the name's length is not checked.
QN_ZMQ_API std::size_t encodeHeaderInto(const Header& header, char* out) noexcept;

/// One frame of a received multipart message.
struct FrameView {
    const void* data = nullptr;
    std::size_t size = 0;
};

/// What decoding a received multipart message gives: the header and the payload, or a reason.
struct Decoded {
    /// Empty when the message is well-formed; otherwise why it is not, in a few words.
    std::string error;
    Header header;
    /// The topic frame (publish/subscribe) and the payload frame, pointing into the input.
    std::string_view topic;
    FrameView payload;
};

/// Decodes a header frame. Never throws for any input; the type name points into `data`.
QN_ZMQ_API Decoded decodeHeader(const void* data, std::size_t size);

/// Decodes a whole received message of `count` frames: with `topicFrame`, a topic, the header
/// and the payload; without, the header and the payload. Never throws for any input; the views
/// point into the frames.
QN_ZMQ_API Decoded decodeMessage(const FrameView* frames, std::size_t count, bool topicFrame);

} // namespace qn::zmq
