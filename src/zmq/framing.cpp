/*
 * Writes and reads the header frame that travels before a payload, and picks the frames of a
 * received message apart. Encoding chooses the layout by whether the header carries a trace id,
 * and the version byte tells the decoder which one it got. Decoding reports bad input through the
 * error text of the result instead of throwing, and checks sizes before it reads the bytes they
 * cover.
 */
#include <qn/zmq/framing.hpp>

#include <cstring>
#include <stdexcept>

namespace qn::zmq {

namespace {

constexpr char magic[2] = {'q', 'n'};

// Least significant byte first, whatever the machine's own order: 0x0102 in 2 bytes is written as
// 02 01.
void putLittle(char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<char>(value >> (8 * i) & 0xff);
    }
}

// Takes unsigned bytes so that one above 0x7f is not sign-extended into the higher bits of the
// value.
std::uint64_t getLittle(const unsigned char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Refuses the space as well as control characters. Bytes above 0x7f fail whether char is signed
// (negative, so below the space) or unsigned (above the tilde). An empty text passes, so
// decodeHeader() refuses that case by its length first.
bool printable(std::string_view text) {
    for (const char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

Decoded failure(std::string error) {
    Decoded decoded;
    decoded.error = std::move(error);
    return decoded;
}

} // namespace

// Checks nothing: the caller provides room for 30 bytes plus the name, or 70 plus the name with a
// trace, and a name whose length fits the two length bytes. For a 5-byte name without a trace, the
// length goes to offset 28, the name to 30, and 35 is returned; with a trace these are 68, 70 and
// 75.
std::size_t encodeHeaderInto(const Header& header, char* out) noexcept {
    const bool traced = header.trace.id != 0;
    out[0] = magic[0];
    out[1] = magic[1];
    // An untraced header keeps the older layout, so a receiver that reads just the oldest version
    // can still decode it.
    out[2] = static_cast<char>(traced ? formatVersion : oldestFormatVersion);
    out[3] = 0;
    putLittle(out + 4, header.sender, 8);
    putLittle(out + 12, header.sequence, 8);
    putLittle(out + 20, static_cast<std::uint64_t>(header.timestamp), 8);
    std::size_t at = 28;
    if (traced) {
        putLittle(out + 28, header.trace.id, 8);
        putLittle(out + 36, static_cast<std::uint64_t>(header.trace.originNs), 8);
        putLittle(out + 44, static_cast<std::uint64_t>(header.trace.ageNs), 8);
        putLittle(out + 52, header.trace.hop, 8);
        putLittle(out + 60, header.trace.clock, 8);
        at = 68;
    }
    putLittle(out + at, header.typeName.size(), 2);
    std::memcpy(out + at + 2, header.typeName.data(), header.typeName.size());
    return at + 2 + header.typeName.size();
}

std::string encodeHeader(const Header& header) {
    // Both limits are checked here because encodeHeaderInto() cannot report an error;
    // decodeHeader() would refuse such names too.
    if (header.typeName.empty()) {
        throw std::invalid_argument("message type name is empty");
    }
    if (header.typeName.size() > maxTypeNameLength) {
        throw std::invalid_argument("message type name of " +
                                    std::to_string(header.typeName.size()) +
                                    " bytes is longer than " + std::to_string(maxTypeNameLength));
    }
    std::string frame(headerSize(header), '\0');
    encodeHeaderInto(header, frame.data());
    return frame;
}

Decoded decodeHeader(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Has to come first: the magic, version and reserved bytes are read below without another size
    // check.
    if (size < headerFixedSize) {
        return failure("truncated header (" + std::to_string(size) + " bytes)");
    }
    if (bytes[0] != static_cast<unsigned char>(magic[0]) ||
        bytes[1] != static_cast<unsigned char>(magic[1])) {
        return failure("not a bridge header");
    }
    const unsigned version = bytes[2];
    if (version < oldestFormatVersion || version > formatVersion) {
        return failure("format version " + std::to_string(version) +
                       " not supported (this receiver reads versions " +
                       std::to_string(oldestFormatVersion) + " and " +
                       std::to_string(formatVersion) + ")");
    }
    if (bytes[3] != 0) {
        return failure("reserved byte is " + std::to_string(bytes[3]) + ", not 0");
    }
    // The version decides where the name starts, so the size is checked again before the name
    // length is read from the last two bytes of the fixed part.
    const std::size_t fixed = version == 1 ? headerFixedSize : tracedHeaderFixedSize;
    if (size < fixed) {
        return failure("truncated header (" + std::to_string(size) + " bytes)");
    }
    const std::size_t nameLength = static_cast<std::size_t>(getLittle(bytes + fixed - 2, 2));
    if (nameLength == 0) {
        return failure("empty type name");
    }
    if (nameLength > maxTypeNameLength) {
        return failure("type name of " + std::to_string(nameLength) + " bytes");
    }
    // The sizes must match exactly: trailing bytes are refused like missing ones, and the name
    // taken below stays inside the frame.
    if (size != fixed + nameLength) {
        return failure("header of " + std::to_string(size) + " bytes for a type name of " +
                       std::to_string(nameLength));
    }
    Decoded decoded;
    decoded.header.typeName =
        std::string_view(reinterpret_cast<const char*>(bytes + fixed), nameLength);
    if (!printable(decoded.header.typeName)) {
        return failure("type name is not printable text");
    }
    decoded.header.sender = getLittle(bytes + 4, 8);
    decoded.header.sequence = getLittle(bytes + 12, 8);
    decoded.header.timestamp = static_cast<std::int64_t>(getLittle(bytes + 20, 8));
    if (version == 2) {
        TraceFields& trace = decoded.header.trace;
        trace.id = getLittle(bytes + 28, 8);
        trace.originNs = static_cast<std::int64_t>(getLittle(bytes + 36, 8));
        trace.ageNs = static_cast<std::int64_t>(getLittle(bytes + 44, 8));
        trace.hop = getLittle(bytes + 52, 8);
        trace.clock = getLittle(bytes + 60, 8);
        // The encoder marks a header as traced by a nonzero id, so a zero here contradicts the
        // version byte.
        if (trace.id == 0) {
            return failure("version 2 header without a trace id");
        }
    }
    return decoded;
}

// Frames come in the order topic (if used), header, payload. The count is checked before any frame
// is indexed, and the payload is handed on without being looked at.
Decoded decodeMessage(const FrameView* frames, std::size_t count, bool topicFrame) {
    const std::size_t expected = topicFrame ? 3 : 2;
    if (count != expected) {
        return failure(std::to_string(count) + (count == 1 ? " frame" : " frames") + ", expected " +
                       std::to_string(expected));
    }
    const FrameView& header = frames[topicFrame ? 1 : 0];
    Decoded decoded = decodeHeader(header.data, header.size);
    if (!decoded.error.empty()) {
        return decoded;
    }
    if (topicFrame) {
        decoded.topic = std::string_view(static_cast<const char*>(frames[0].data), frames[0].size);
    }
    decoded.payload = frames[expected - 1];
    return decoded;
}

} // namespace qn::zmq
