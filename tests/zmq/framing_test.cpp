/*
 * Pins the bridge's wire format from both sides: encodeHeader must produce known bytes, and
 * decodeHeader must read them back or say what is wrong with them. A valid header is altered or
 * cut to reach one refusal at a time. decodeMessage works a level higher, on a list of frame
 * views, and passes on the same header errors. Decoding reports through a string that is empty on
 * success, while encoding throws.
 */
#include <qn/zmq/framing.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qn::zmq::decodeHeader;
using qn::zmq::decodeMessage;
using qn::zmq::FrameView;
using qn::zmq::Header;

// The integers are stored low byte first. The name length sits at offset 28 and the name starts at
// 30, so the whole is 30 + 7 = 37 bytes. The explicit lengths matter: a string built from a bare
// literal would end at its first zero byte.
const std::string exampleHeader = std::string("qn\x01\x00", 4) +
                                  std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) + // sender
                                  std::string("\x2a\x00\x00\x00\x00\x00\x00\x00", 8) + // 42
                                  std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + // -1
                                  std::string("\x07\x00", 2) + "ns::Msg";

TEST(Framing, HeaderBytesAreTheDocumentedLayout) {
    Header header;
    header.sender = 0x0102030405060708;
    header.sequence = 42;
    header.timestamp = -1;
    header.typeName = "ns::Msg";
    EXPECT_EQ(qn::zmq::encodeHeader(header), exampleHeader);

    const qn::zmq::Decoded decoded = decodeHeader(exampleHeader.data(), exampleHeader.size());
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.header.sender, 0x0102030405060708u);
    EXPECT_EQ(decoded.header.sequence, 42u);
    EXPECT_EQ(decoded.header.timestamp, -1);
    EXPECT_EQ(decoded.header.typeName, "ns::Msg");
}

TEST(Framing, AHeaderWithATraceIsVersionTwoAndReadsBack) {
    Header header;
    header.sender = 1;
    header.sequence = 2;
    header.timestamp = 3;
    header.typeName = "ns::Msg";
    // With a trace set the encoder writes version 2. The five values take 5 * 8 = 40 bytes from
    // offset 28, which moves the name length to 68 and the name to 70, 77 bytes in total.
    header.trace = {0x1112131415161718, 5, 6, 7, 8};
    const std::string bytes = qn::zmq::encodeHeader(header);
    EXPECT_EQ(bytes,
              std::string("qn\x02\x00", 4) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                  std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8) +
                  std::string("\x18\x17\x16\x15\x14\x13\x12\x11", 8) +
                  std::string("\x05\0\0\0\0\0\0\0", 8) + std::string("\x06\0\0\0\0\0\0\0", 8) +
                  std::string("\x07\0\0\0\0\0\0\0", 8) + std::string("\x08\0\0\0\0\0\0\0", 8) +
                  std::string("\x07\x00", 2) + "ns::Msg");
    EXPECT_EQ(qn::zmq::headerSize(header), bytes.size());
    const qn::zmq::Decoded decoded = decodeHeader(bytes.data(), bytes.size());
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.header.sequence, 2u);
    EXPECT_EQ(decoded.header.typeName, "ns::Msg");
    EXPECT_EQ(decoded.header.trace.id, 0x1112131415161718u);
    EXPECT_EQ(decoded.header.trace.originNs, 5);
    EXPECT_EQ(decoded.header.trace.ageNs, 6);
    EXPECT_EQ(decoded.header.trace.hop, 7u);
    EXPECT_EQ(decoded.header.trace.clock, 8u);
    // A version 1 header reads with no trace.
    EXPECT_EQ(decodeHeader(exampleHeader.data(), exampleHeader.size()).header.trace.id, 0u);

    std::string untraced = bytes;
    // Bytes 28 to 35 hold the trace id. Zero means no trace, so a version 2 header that carries it
    // contradicts itself and is refused.
    for (int i = 28; i < 36; ++i) {
        untraced[static_cast<std::size_t>(i)] = '\0';
    }
    EXPECT_EQ(decodeHeader(untraced.data(), untraced.size()).error,
              "version 2 header without a trace id");
    // One byte short of the 70 that precede the name in version 2.
    EXPECT_EQ(decodeHeader(bytes.data(), 69).error, "truncated header (69 bytes)");
}

TEST(Framing, EncodingRefusesNamesThatDoNotFit) {
    Header header;
    EXPECT_THROW_MSG(qn::zmq::encodeHeader(header), std::invalid_argument,
                     "message type name is empty");
    const std::string longName(1025, 'x');
    header.typeName = longName;
    EXPECT_THROW_MSG(qn::zmq::encodeHeader(header), std::invalid_argument,
                     "message type name of 1025 bytes is longer than 1024");
}

TEST(Framing, MalformedHeadersAreNamed) {
    // Changes one byte in a copy, so each such case differs from a valid header in one place.
    auto with = [](std::size_t at, char byte) {
        std::string bytes = exampleHeader;
        bytes[at] = byte;
        return bytes;
    };
    // Byte 2 is the version, 3 the reserved byte, 28 and 29 the name length, 32 a character inside
    // the name. Setting byte 29 to 0x10 makes the length 0x1007 = 4103. The frame must end where
    // the name ends, so 38 and 36 bytes are both refused.
    const struct {
        std::string bytes;
        const char* error;
    } cases[] = {
        {"", "truncated header (0 bytes)"},
        {exampleHeader.substr(0, 29), "truncated header (29 bytes)"},
        {with(0, 'Q'), "not a bridge header"},
        {with(2, '\x03'), "format version 3 not supported (this receiver reads versions 1 and 2)"},
        {with(2, '\x00'), "format version 0 not supported (this receiver reads versions 1 and 2)"},
        {with(2, '\x02'), "truncated header (37 bytes)"}, // too short for a trace
        {with(3, '\x01'), "reserved byte is 1, not 0"},
        {with(28, '\x00'), "empty type name"},
        {with(29, '\x10'), "type name of 4103 bytes"},
        {exampleHeader + "x", "header of 38 bytes for a type name of 7"},
        {exampleHeader.substr(0, 36), "header of 36 bytes for a type name of 7"},
        {with(32, ' '), "type name is not printable text"},
        {with(32, '\n'), "type name is not printable text"},
        {with(32, '\x80'), "type name is not printable text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeHeader(c.bytes.data(), c.bytes.size()).error, c.error) << c.error;
    }
}

TEST(Framing, MessagesHaveTheirFramesInOrder) {
    const std::string topic = "cam1", payload = "body";
    const FrameView pubsub[] = {{topic.data(), topic.size()},
                                {exampleHeader.data(), exampleHeader.size()},
                                {payload.data(), payload.size()}};
    qn::zmq::Decoded decoded = decodeMessage(pubsub, 3, true);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.topic, "cam1");
    // Pointers are compared, not text: the decoded payload refers to the caller's bytes without
    // copying them.
    EXPECT_EQ(decoded.payload.data, payload.data());
    EXPECT_EQ(decoded.payload.size, 4u);

    decoded = decodeMessage(pubsub + 1, 2, false);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.header.typeName, "ns::Msg");
    EXPECT_EQ(decoded.payload.data, payload.data());

    // The count must be settled before a frame is read, since with 0 frames there is none to look
    // at.
    EXPECT_EQ(decodeMessage(pubsub, 3, false).error, "3 frames, expected 2");
    EXPECT_EQ(decodeMessage(pubsub, 1, true).error, "1 frame, expected 3");
    EXPECT_EQ(decodeMessage(pubsub, 0, false).error, "0 frames, expected 2");
    // Without a topic frame the topic comes first where the header should be.
    EXPECT_EQ(decodeMessage(pubsub, 2, false).error, "truncated header (4 bytes)");
}

} // namespace
