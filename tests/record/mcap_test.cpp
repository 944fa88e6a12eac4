// Tests of the MCAP files: what our writer writes is read back whole by our reader and by an
// independent one (every message, chunk index, message index and CRC), in every compression; a
// file cut short is read up to its last complete chunk and recovered; damage is named.
#include <qn/record/mcap.hpp>

#include "expect_throw.hpp"
#include "independent_reader.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace qn::record {
// The test list shows a compression by its name, not its bytes (found by argument lookup).
static void PrintTo(Compression compression, std::ostream* os) {
    // Compression::None has an empty name, which would leave a blank in the test list.
    const std::string name = compressionName(compression);
    *os << (name.empty() ? "none" : name);
}
} // namespace qn::record

namespace {

using qn::record::Compression;
using qn::record::McapReader;
using qn::record::McapWriter;
using qn::record::MessageView;

// One message, named by topic instead of channel number. The same type holds what was written and
// what was read back, so the two lists can be compared entry by entry.
struct Written {
    std::string topic;
    std::uint32_t sequence;
    std::uint64_t logTime;
    std::string data;
};

// Two channels of one schema and one without, messages of several sizes over several chunks.
std::vector<Written> writeSample(const std::string& path, Compression compression,
                                 std::size_t chunkSize = 4096) {
    qn::record::WriterOptions options;
    options.compression = compression;
    options.chunkSize = chunkSize;
    // Zstd runs cover the background writing and the other two compressions the direct one, so a
    // failure in one compression may come from the way of writing.
    options.backgroundWrites = compression == Compression::Zstd; // both ways of writing chunks
    McapWriter writer(path, options);
    const auto schema =
        writer.addSchema("test::Sample", "quenor-fields", "n: uint32\ntext: string\n");
    // Schema 0 is MCAP's mark for a channel without a schema, which makes "plain" the odd one out.
    const std::uint16_t channels[3] = {
        writer.addChannel(schema, "source.frames", "quenor", {{"type", "test::Sample"}}),
        writer.addChannel(schema, "analyzer.analysis", "quenor", {{"type", "test::Sample"}}),
        writer.addChannel(0, "plain", "quenor")};
    const char* topics[3] = {"source.frames", "analyzer.analysis", "plain"};
    std::vector<Written> written;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const int c = static_cast<int>(i % 3);
        // Sizes go from 0 to 2910 bytes: message 0 is empty, message 30 has 2910 times 'e', and
        // message 31 wraps round to 7 times 'f'. Together they are 84,690 bytes, which gives the
        // several chunks the tests below index into.
        std::string data(static_cast<std::size_t>(i * 97 % 3000), static_cast<char>('a' + i % 26));
        // One millisecond apart, so times rise strictly in writing order. The cut test relies on
        // this to count the messages before a chunk.
        const std::uint64_t t = 1'700'000'000'000'000'000ull + i * 1'000'000ull;
        // Takes turns between the two ways of handing over data: finished bytes, and a function
        // that appends to the string it is given.
        if (i % 2 == 0) {
            writer.addMessage(channels[c], i, t, t, data.data(), data.size());
        } else {
            writer.addMessage(channels[c], i, t, t, [&](std::string& out) { out += data; });
        }
        written.push_back({topics[c], i, t, data});
    }
    // Written after the last message, so a cut among the chunks loses it; the recovery test
    // expects that.
    writer.addMetadata("quenor.losses", {{"source.frames", "0"}});
    writer.close();
    return written;
}

// Computed with zlib from the bytes that were written, so the independent reader's checksums are
// compared with a value that neither reader supplied.
std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A failed ASSERT leaves this helper but not the test that called it; the same holds for the two
// comparing helpers below.
void cutFile(const std::string& path, std::uint64_t size) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

std::vector<Written> readOurs(McapReader& reader) {
    std::vector<Written> read;
    reader.readMessages([&](const MessageView& m) {
        // The bytes are copied because the list outlives the callback. A message whose channel is
        // unknown makes at() throw.
        read.push_back({reader.channels().at(m.channelId).topic, m.sequence, m.logTime,
                        std::string(reinterpret_cast<const char*>(m.data), m.size)});
        return true;
    });
    return read;
}

void expectSame(const std::vector<Written>& a, const std::vector<Written>& b) {
    // Must come first and be fatal, since the loop uses the indexes of `a` on `b` too.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].topic, b[i].topic) << i;
        EXPECT_EQ(a[i].sequence, b[i].sequence) << i;
        EXPECT_EQ(a[i].logTime, b[i].logTime) << i;
        EXPECT_EQ(a[i].data, b[i].data) << i;
    }
}

// Compares the first `count` entries of `written`, so a cut file can be held against the full
// list. Data is compared by length and CRC, as the document carries no message bytes.
void expectIndependentReaderAgrees(const nlohmann::json& doc, const std::vector<Written>& written,
                                   std::size_t count) {
    ASSERT_FALSE(doc.contains("error")) << doc["error"];
    // A full run is judged by what was found through the index, a streaming run by the stream.
    const auto& messages =
        doc.contains("indexed") ? doc["indexed"]["messages"] : doc["stream"]["messages"];
    ASSERT_EQ(messages.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(messages[i]["topic"], written[i].topic) << i;
        EXPECT_EQ(messages[i]["sequence"], written[i].sequence) << i;
        // Times travel as text: nanoseconds near 1.7e18 are beyond 2^53, above which a JavaScript
        // number no longer holds each integer exactly.
        EXPECT_EQ(messages[i]["logTime"], std::to_string(written[i].logTime)) << i;
        EXPECT_EQ(messages[i]["size"], written[i].data.size()) << i;
        EXPECT_EQ(messages[i]["crc"], crcOf(written[i].data)) << i;
    }
}

// Supplies GetParam() to the parameterised test; the plain tests of the same name do not use it.
class McapFile : public ::testing::TestWithParam<Compression> {};

TEST_P(McapFile, OurReaderAndAnIndependentOneReadEveryMessageAndIndex) {
    qn::test::TempDir dir;
    const std::string path = dir / "sample.mcap";
    const auto written = writeSample(path, GetParam());

    McapReader reader(path);
    EXPECT_TRUE(reader.complete());
    EXPECT_TRUE(reader.hasSummary());
    EXPECT_EQ(reader.library(), "quenor record");
    EXPECT_EQ(reader.statistics().messageCount, 60u);
    // 60 messages dealt out in turn to three channels make 20 for each. Channel numbers start at
    // 0, so 1 is "analyzer.analysis".
    EXPECT_EQ(reader.statistics().channelMessageCounts.at(1), 20u);
    EXPECT_GT(reader.chunks().size(), 3u);
    for (const auto& chunk : reader.chunks()) {
        EXPECT_EQ(chunk.compression, qn::record::compressionName(GetParam()));
    }
    // Schema numbers start at 1, because 0 means no schema.
    EXPECT_EQ(reader.schemas().at(1).data, "n: uint32\ntext: string\n");
    EXPECT_EQ(reader.channels().at(0).metadata.at("type"), "test::Sample");
    EXPECT_EQ(reader.metadata().at("quenor.losses").at("source.frames"), "0");
    expectSame(readOurs(reader), written);
    EXPECT_FALSE(reader.truncated());

    // The skip returns from the test, so it stands after the checks that need no Node.js.
    QN_SKIP_WITHOUT_NODE();
    const nlohmann::json doc = qn::test::independentRead(path);
    expectIndependentReaderAgrees(doc, written, written.size());
    const auto& indexed = doc["indexed"];
    EXPECT_EQ(indexed["chunkCount"], reader.chunks().size());
    EXPECT_EQ(indexed["indexedMessages"], 60);
    EXPECT_EQ(indexed["statistics"]["messageCount"], 60);
    EXPECT_EQ(indexed["channels"][2]["schemaId"], 0);
    EXPECT_EQ(indexed["schemas"][0]["name"], "test::Sample");
    EXPECT_EQ(indexed["metadata"]["quenor.losses"]["source.frames"], "0");
}

INSTANTIATE_TEST_SUITE_P(Compressions, McapFile,
                         ::testing::Values(Compression::None, Compression::Zstd, Compression::Lz4),
                         [](const auto& param) {
                             // GoogleTest does not accept an empty name for a test, so the empty
                             // compression name is replaced here as well.
                             const std::string name = qn::record::compressionName(param.param);
                             return name.empty() ? std::string("none") : name;
                         });

TEST(McapFile, AnEmptyFileIsComplete) {
    qn::test::TempDir dir;
    const std::string path = dir / "empty.mcap";
    McapWriter(path).close();
    McapReader reader(path);
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.statistics().messageCount, 0u);
    EXPECT_TRUE(readOurs(reader).empty());
    QN_SKIP_WITHOUT_NODE();
    const auto doc = qn::test::independentRead(path);
    ASSERT_FALSE(doc.contains("error")) << doc["error"];
    EXPECT_EQ(doc["indexed"]["messages"].size(), 0u);
}

TEST(McapFile, ACutFileIsReadUpToItsLastCompleteChunkAndRecovered) {
    qn::test::TempDir dir;
    const std::string path = dir / "cut.mcap";
    const auto written = writeSample(path, Compression::Zstd);
    std::uint64_t cutAt = 0;
    std::size_t before = 0;
    {
        // The chunk positions have to be taken now, as the cut removes the index they come from.
        // The reader is gone at the end of the block, before the file is shortened.
        McapReader whole(path);
        // Half-way into the fourth chunk: three chunks stay whole.
        const auto& chunk = whole.chunks().at(3);
        cutAt = chunk.offset + chunk.length / 2;
        for (const auto& w : written) {
            // Log times rise strictly, so the messages older than the fourth chunk's first are
            // exactly those of the first three chunks.
            before += w.logTime < chunk.startTime ? 1 : 0;
        }
    }
    cutFile(path, cutAt);
    const std::string cutBytes = fileBytes(path);

    McapReader reader(path);
    EXPECT_FALSE(reader.complete());
    EXPECT_FALSE(reader.hasSummary());
    const auto read = readOurs(reader);
    EXPECT_TRUE(reader.truncated());
    ASSERT_EQ(read.size(), before);
    expectSame(read,
               std::vector<Written>(written.begin(), written.begin() + static_cast<long>(before)));

    if (qn::test::haveNode()) {
        expectIndependentReaderAgrees(qn::test::independentRead(path, true), written, before);
    }

    const std::string recovered = dir / "recovered.mcap";
    EXPECT_EQ(qn::record::recoverFile(path, recovered), before);
    EXPECT_EQ(fileBytes(path), cutBytes); // the damaged file is left as it was
    McapReader again(recovered);
    EXPECT_TRUE(again.complete());
    EXPECT_EQ(again.statistics().messageCount, before);
    EXPECT_EQ(again.metadata().size(), 0u); // the metadata came after the cut
    expectSame(readOurs(again),
               std::vector<Written>(written.begin(), written.begin() + static_cast<long>(before)));
    // The recovery is given no options, yet its chunks keep the compression of the file it read.
    for (const auto& chunk : again.chunks()) {
        EXPECT_EQ(chunk.compression, "zstd");
    }
    if (qn::test::haveNode()) {
        expectIndependentReaderAgrees(qn::test::independentRead(recovered), written, before);
    }
    // In place: the cut file becomes whole.
    EXPECT_EQ(qn::record::recoverFile(path, path), before);
    EXPECT_TRUE(McapReader(path).complete());
}

TEST(McapFile, DamageIsNamed) {
    qn::test::TempDir dir;
    const std::string path = dir / "damaged.mcap";
    // Uncompressed, so that the changed byte is met by the CRC check and not first by a
    // decompressor.
    writeSample(path, Compression::None);
    McapReader whole(path);
    const auto chunk = whole.chunks().at(1);

    struct Case {
        const char* what;
        std::uint64_t at;
        std::string expected;
    };
    const std::string copy = dir / "copy.mcap";
    const std::string name = copy + ": ";
    // Both positions are computed from the chunk index. The second must fall in bytes the
    // summary's CRC covers, so a change to the sample's layout may call for another distance than
    // 200.
    const std::vector<Case> cases = {
        {"a byte of a chunk's records", chunk.offset + chunk.length - 10,
         name + "chunk at byte " + std::to_string(chunk.offset) + ": the CRC does not match"},
        {"a byte of the summary", whole.chunks().back().offset + whole.chunks().back().length + 200,
         name + "the summary's CRC does not match"},
    };
    for (const auto& c : cases) {
        // Read afresh for each case, so the damage of one does not carry over to the next.
        std::string bytes = fileBytes(path);
        // XOR with a value other than zero changes the byte whatever it was.
        bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x5a);
        // The temporary stream closes at the end of the statement, so the copy is fully written
        // before the reader opens it.
        std::ofstream(copy, std::ios::binary) << bytes;
        try {
            // Damage may be noticed on opening or while reading messages, so both are inside the
            // try.
            McapReader reader(copy);
            readOurs(reader);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.what;
        }
    }
    std::ofstream(dir / "text.mcap") << "hello, this is no recording";
    EXPECT_THROW_MSG(McapReader(dir / "text.mcap"), std::runtime_error,
                     dir / "text.mcap" + ": not an MCAP file");
    EXPECT_THROW_MSG(McapReader(dir / "missing.mcap"), std::runtime_error,
                     dir / "missing.mcap" + ": cannot open: No such file or directory");
    EXPECT_THROW_MSG(McapWriter(dir / "no/such/dir.mcap"), std::runtime_error,
                     dir / "no/such/dir.mcap" +
                         ": cannot create the file: No such file or directory");
}

} // namespace
