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
    auto with = [](std::size_t at, char byte) {
        std::string bytes = exampleHeader;
        bytes[at] = byte;
        return bytes;
    };
    const struct {
        std::string bytes;
        const char* error;
    } cases[] = {
        {"", "truncated header (0 bytes)"},
        {exampleHeader.substr(0, 29), "truncated header (29 bytes)"},
        {with(0, 'Q'), "not a bridge header"},
        {with(2, '\x02'), "format version 2 not supported"},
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
    EXPECT_EQ(decoded.payload.data, payload.data());
    EXPECT_EQ(decoded.payload.size, 4u);

    decoded = decodeMessage(pubsub + 1, 2, false);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.header.typeName, "ns::Msg");
    EXPECT_EQ(decoded.payload.data, payload.data());

    EXPECT_EQ(decodeMessage(pubsub, 3, false).error, "3 frames, expected 2");
    EXPECT_EQ(decodeMessage(pubsub, 1, true).error, "1 frame, expected 3");
    EXPECT_EQ(decodeMessage(pubsub, 0, false).error, "0 frames, expected 2");
    // Without a topic frame the topic comes first where the header should be.
    EXPECT_EQ(decodeMessage(pubsub, 2, false).error, "truncated header (4 bytes)");
}

} // namespace
