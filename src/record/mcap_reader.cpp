/*
 * Reads an MCAP file from both ends: the footer at the end leads to the summary, and a walk from
 * the start yields the messages. The constructor checks the magic and header, loads the summary if
 * there is one and rewinds. `next` walks the records, unpacks chunks and hands out one message per
 * call; `readMessages` wraps it in a callback. Both ends fill the same schema, channel and
 * metadata maps, so a file that lost its summary still reads up to the cut. A message's data
 * points into the reader's buffers and lasts until the next read.
 */
#include "record/mcap_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qn::record {

using namespace detail;

struct McapReader::Impl {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
    std::string profile;
    std::string library;
    // Set once the closing magic and footer are found, even without a summary. `next` treats a bad
    // record as damage when this is set and as a cut-off end when it isn't.
    bool complete = false;
    bool hasSummary = false;
    std::uint64_t summaryStart = 0;
    std::map<std::uint16_t, Schema> schemas;
    std::map<std::uint16_t, Channel> channels;
    std::vector<ChunkInfo> chunks;
    // Chunks met by `next` since the last rewind, while `chunks` comes from the summary's index.
    std::vector<ChunkInfo> chunksRead;
    Statistics stats;
    std::map<std::string, std::map<std::string, std::string>> metadata;
    bool truncated = false;
    std::uint64_t validEnd = 0;

    // Where `next` is: the next record's offset, the data CRC so far, the chunk being read.
    std::uint64_t next = sizeof kMagic;
    // Runs over the magic and the head and content of the records read, so `rewind` has to seed it
    // with the magic.
    std::uint32_t dataCrc = 0;
    // Holds the last record read from the file. Resizing it for the next one invalidates `plain`
    // and message data that point into it.
    std::string content;
    std::string unpacked;
    // Start of the open chunk's records, or null when none is open: in `content` for an
    // uncompressed chunk, in `unpacked` for a compressed one.
    const unsigned char* plain = nullptr;
    std::uint64_t plainSize = 0;
    std::uint64_t plainAt = 0;
    std::string chunkWhat;
    bool finished = false;

    void readAt(std::uint64_t at, void* into, std::size_t count) const {
        auto* p = static_cast<char*>(into);
        std::size_t done = 0;
        while (done < count) {
            // `pread` may return less than asked: of 100 bytes it can give 60, and the next turn
            // asks for 40 at `at` + 60. It leaves the descriptor's own position alone, so reads at
            // the end and the start don't disturb each other.
            const ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(at + done));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failErrno(path, "cannot read");
            }
            if (n == 0) {
                fail(path, "the file ends early");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    std::string bytesAt(std::uint64_t at, std::uint64_t count) const {
        std::string out;
        out.resize(count);
        readAt(at, out.data(), count);
        return out;
    }

    // Works backwards from the end of the file. A missing footer or closing magic is no error
    // here: `complete` stays false and `next` can still read the records.
    void readSummary() {
        // 9 bytes of record head, 20 of footer content (8 + 8 + 4) and 8 of magic: 37 bytes.
        constexpr std::uint64_t tail = kRecordHead + 20 + sizeof kMagic;
        if (size < sizeof kMagic * 2 + tail) {
            return;
        }
        const std::string end = bytesAt(size - tail, tail);
        if (std::memcmp(end.data() + kRecordHead + 20, kMagic, sizeof kMagic) != 0 ||
            static_cast<unsigned char>(end[0]) != OpFooter) {
            return;
        }
        complete = true;
        Cursor footer(reinterpret_cast<const unsigned char*>(end.data()) + kRecordHead, 20,
                      path + ": the footer");
        summaryStart = footer.get<std::uint64_t>();
        // The start of the summary offsets isn't used, but reading it moves the cursor on to the
        // CRC.
        footer.get<std::uint64_t>();
        const auto summaryCrc = footer.get<std::uint32_t>();
        if (summaryStart == 0) {
            return;
        }
        const std::uint64_t footerAt = size - tail;
        if (summaryStart > footerAt) {
            fail(path, "the footer points past the end of the file");
        }
        const std::string summary = bytesAt(summaryStart, footerAt - summaryStart);
        if (summaryCrc != 0) {
            std::uint32_t crc = crcOf(0, summary.data(), summary.size());
            // The CRC also covers the footer up to the CRC field itself: the 9 bytes of head and
            // the first 16 of content. `close` in the writer computes it over the same bytes.
            crc = crcOf(crc, end.data(), kRecordHead + 16);
            if (crc != summaryCrc) {
                fail(path, "the summary's CRC does not match");
            }
        }
        hasSummary = true;
        Cursor records(reinterpret_cast<const unsigned char*>(summary.data()), summary.size(),
                       path + ": the summary");
        while (!records.atEnd()) {
            const auto op = records.get<std::uint8_t>();
            const auto length = records.get<std::uint64_t>();
            // `take` moves past the whole record first, so a kind not handled below, or extra
            // bytes after the known fields, can't put the loop out of step.
            Cursor c(records.take(length), length, path + ": a summary record");
            switch (op) {
            case OpSchema: {
                Schema s = readSchema(c);
                schemas[s.id] = s;
                break;
            }
            case OpChannel: {
                Channel ch = readChannel(c);
                channels[ch.id] = ch;
                break;
            }
            case OpChunkIndex: {
                ChunkInfo info;
                info.startTime = c.get<std::uint64_t>();
                info.endTime = c.get<std::uint64_t>();
                info.offset = c.get<std::uint64_t>();
                info.length = c.get<std::uint64_t>();
                info.messageIndexOffsets = c.countMap();
                info.messageIndexLength = c.get<std::uint64_t>();
                info.compression = c.string();
                info.compressedSize = c.get<std::uint64_t>();
                info.uncompressedSize = c.get<std::uint64_t>();
                chunks.push_back(std::move(info));
                break;
            }
            case OpMetadataIndex: {
                const auto at = c.get<std::uint64_t>();
                const auto length2 = c.get<std::uint64_t>();
                const std::string name = c.string();
                if (length2 >= kRecordHead && at + length2 <= size) {
                    // The indexed length counts the 9 bytes of opcode and length, so an entry of
                    // 59 bytes has 50 bytes of content.
                    const std::string record = bytesAt(at + kRecordHead, length2 - kRecordHead);
                    Cursor m(reinterpret_cast<const unsigned char*>(record.data()), record.size(),
                             path + ": a metadata record");
                    m.string();
                    metadata[name] = m.stringMap();
                }
                break;
            }
            case OpStatistics: {
                stats.messageCount = c.get<std::uint64_t>();
                stats.schemaCount = c.get<std::uint16_t>();
                stats.channelCount = c.get<std::uint32_t>();
                c.get<std::uint32_t>();
                stats.metadataCount = c.get<std::uint32_t>();
                stats.chunkCount = c.get<std::uint32_t>();
                stats.messageStartTime = c.get<std::uint64_t>();
                stats.messageEndTime = c.get<std::uint64_t>();
                stats.channelMessageCounts = c.countMap();
                break;
            }
            default:
                break;
            }
        }
    }
};

McapReader::McapReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    r.path = path;
    r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) {
        failErrno(path, "cannot open");
    }
    // The destructor doesn't run for a constructor that throws, so the descriptor is closed in the
    // catch.
    try {
        struct stat info {};
        if (::fstat(r.fd, &info) != 0) {
            failErrno(path, "cannot read");
        }
        if (!S_ISREG(info.st_mode)) {
            fail(path, "not a regular file");
        }
        r.size = static_cast<std::uint64_t>(info.st_size);
        unsigned char magic[sizeof kMagic] = {};
        if (r.size < sizeof kMagic) {
            fail(path, "not an MCAP file");
        }
        r.readAt(0, magic, sizeof magic);
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
            fail(path, "not an MCAP file");
        }
        // A file cut off inside the header is still accepted, with an empty profile and library;
        // `next` then reports it as truncated.
        if (r.size >= sizeof kMagic + kRecordHead) {
            unsigned char head[kRecordHead];
            r.readAt(sizeof kMagic, head, sizeof head);
            Cursor h(head, sizeof head, path + ": the header");
            const auto op = h.get<std::uint8_t>();
            const auto length = h.get<std::uint64_t>();
            if (op != OpHeader) {
                fail(path, "not an MCAP file (no header)");
            }
            if (length <= r.size - sizeof kMagic - kRecordHead) {
                const std::string content = r.bytesAt(sizeof kMagic + kRecordHead, length);
                Cursor c(reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         path + ": the header");
                r.profile = c.string();
                r.library = c.string();
            }
        }
        r.readSummary();
        // Seeds `dataCrc`, without which the check at the data end record would not match.
        rewind();
    } catch (...) {
        ::close(r.fd);
        throw;
    }
}

McapReader::~McapReader() { ::close(impl_->fd); }

const std::string& McapReader::profile() const { return impl_->profile; }
const std::string& McapReader::library() const { return impl_->library; }
bool McapReader::complete() const { return impl_->complete; }
bool McapReader::hasSummary() const { return impl_->hasSummary; }
const std::map<std::uint16_t, Schema>& McapReader::schemas() const { return impl_->schemas; }
const std::map<std::uint16_t, Channel>& McapReader::channels() const { return impl_->channels; }
const std::vector<ChunkInfo>& McapReader::chunks() const { return impl_->chunks; }
const Statistics& McapReader::statistics() const { return impl_->stats; }
const std::map<std::string, std::map<std::string, std::string>>& McapReader::metadata() const {
    return impl_->metadata;
}
// Settled once `next` has returned false; after an early stop it is still false.
bool McapReader::truncated() const { return impl_->truncated; }
std::uint64_t McapReader::validEnd() const { return impl_->validEnd; }
const std::vector<ChunkInfo>& McapReader::chunksRead() const { return impl_->chunksRead; }
const std::string& McapReader::path() const { return impl_->path; }

// Starts over from the first record at each call. The view is reused, so `f` must copy data it
// wants to keep; returning false stops the reading.
void McapReader::readMessages(const std::function<bool(const MessageView&)>& f) {
    rewind();
    MessageView m;
    while (next(m)) {
        if (!f(m)) {
            return;
        }
    }
}

// Resets the position but keeps schemas, channels and metadata, which later passes add to or
// overwrite.
void McapReader::rewind() {
    Impl& r = *impl_;
    r.truncated = false;
    r.chunksRead.clear();
    r.next = sizeof kMagic;
    r.dataCrc = crcOf(0, kMagic, sizeof kMagic);
    r.validEnd = r.next;
    r.plain = nullptr;
    r.plainSize = 0;
    r.plainAt = 0;
    r.finished = false;
}

bool McapReader::next(MessageView& m) {
    Impl& r = *impl_;
    const auto message = [&](Cursor& c, std::uint64_t length) {
        m.channelId = c.get<std::uint16_t>();
        m.sequence = c.get<std::uint32_t>();
        m.logTime = c.get<std::uint64_t>();
        m.publishTime = c.get<std::uint64_t>();
        // Content of 1022 bytes less the 22 of fixed fields leaves 1000 of data. The cursor spans
        // `length` bytes, so a record shorter than 22 has already thrown and the subtraction can't
        // wrap.
        m.size = static_cast<std::size_t>(length - kMessageHead);
        m.data = c.take(m.size);
        // The definition has to come from the summary or from a record read earlier.
        if (r.channels.count(m.channelId) == 0) {
            throw std::runtime_error(r.path + ": a message of channel " +
                                     std::to_string(m.channelId) + ", which is not defined");
        }
    };
    while (!r.finished) {
        // The records of the chunk being read, first.
        while (r.plain != nullptr && r.plainAt < r.plainSize) {
            Cursor inner(r.plain + r.plainAt, r.plainSize - r.plainAt, r.chunkWhat);
            const auto innerOp = inner.get<std::uint8_t>();
            const auto innerLength = inner.get<std::uint64_t>();
            Cursor ic(inner.take(innerLength), innerLength, r.chunkWhat);
            // Moved on before the record is handled, so the next call resumes behind a message
            // just returned. A message with 122 bytes of content moves it by 131.
            r.plainAt += kRecordHead + innerLength;
            if (innerOp == OpSchema) {
                Schema s = readSchema(ic);
                r.schemas[s.id] = s;
            } else if (innerOp == OpChannel) {
                Channel ch = readChannel(ic);
                r.channels[ch.id] = ch;
            } else if (innerOp == OpMessage) {
                message(ic, innerLength);
                return true;
            }
        }
        r.plain = nullptr;
        const std::uint64_t at = r.next;
        if (r.size - at < kRecordHead) {
            r.truncated = !r.complete || at != r.size;
            r.finished = true;
            return false;
        }
        unsigned char head[kRecordHead];
        r.readAt(at, head, sizeof head);
        Cursor h(head, sizeof head, r.path + ": record at byte " + std::to_string(at));
        const auto op = h.get<std::uint8_t>();
        const auto length = h.get<std::uint64_t>();
        // Subtracting from the size, which the check above keeps from wrapping, avoids adding a
        // length from the file that could overflow. In a complete file a bad record is damage;
        // otherwise it is taken as the cut.
        if (op == 0 || length > r.size - at - kRecordHead) {
            if (r.complete) {
                fail(r.path, "record at byte " + std::to_string(at) + " is damaged");
            }
            r.truncated = true;
            r.finished = true;
            return false;
        }
        if (op == OpDataEnd || op == OpFooter) {
            if (op == OpDataEnd && length >= 4) {
                unsigned char crcBytes[4];
                r.readAt(at + kRecordHead, crcBytes, 4);
                Cursor c(crcBytes, 4, r.path);
                const auto expected = c.get<std::uint32_t>();
                // Zero means no CRC was recorded. The data end record itself isn't in the sum.
                if (expected != 0 && expected != r.dataCrc) {
                    fail(r.path, "the data section's CRC does not match");
                }
            }
            r.validEnd = at;
            r.finished = true;
            return false;
        }
        r.content.resize(length);
        r.readAt(at + kRecordHead, r.content.data(), length);
        r.dataCrc = crcOf(r.dataCrc, head, sizeof head);
        r.dataCrc = crcOf(r.dataCrc, r.content.data(), r.content.size());
        // Set before the content is parsed, so after a throw below the next call goes on with the
        // following record.
        r.next = at + kRecordHead + length;
        r.validEnd = r.next;
        Cursor c(reinterpret_cast<const unsigned char*>(r.content.data()), r.content.size(),
                 r.path + ": record at byte " + std::to_string(at));
        switch (op) {
        case OpSchema: {
            Schema s = readSchema(c);
            r.schemas[s.id] = s;
            break;
        }
        case OpChannel: {
            Channel ch = readChannel(c);
            r.channels[ch.id] = ch;
            break;
        }
        case OpMessage:
            message(c, length);
            return true;
        case OpMetadata: {
            const std::string name = c.string();
            r.metadata[name] = c.stringMap();
            break;
        }
        case OpMessageIndex:
            // Index records follow their chunk, so they belong to the last one read. Its index
            // fields are still incomplete while its messages are being returned.
            if (!r.chunksRead.empty()) {
                const auto channel = c.get<std::uint16_t>();
                r.chunksRead.back().messageIndexOffsets[channel] = at;
                r.chunksRead.back().messageIndexLength += kRecordHead + length;
            }
            break;
        case OpChunk: {
            ChunkInfo info;
            info.offset = at;
            info.length = kRecordHead + length;
            info.startTime = c.get<std::uint64_t>();
            info.endTime = c.get<std::uint64_t>();
            info.uncompressedSize = c.get<std::uint64_t>();
            const auto crc = c.get<std::uint32_t>();
            info.compression = c.string();
            info.compressedSize = c.get<std::uint64_t>();
            const unsigned char* body = c.take(info.compressedSize);
            r.chunkWhat = r.path + ": chunk at byte " + std::to_string(at);
            const unsigned char* plain = body;
            if (!info.compression.empty()) {
                decompressRecords(info.compression, body, info.compressedSize, r.unpacked,
                                  info.uncompressedSize, r.chunkWhat);
                plain = reinterpret_cast<const unsigned char*>(r.unpacked.data());
            } else if (info.uncompressedSize != info.compressedSize) {
                // `plainSize` is taken from the uncompressed size, so a larger one would let the
                // loop read past the body.
                fail(r.path, "chunk at byte " + std::to_string(at) + ": its sizes differ");
            }
            if (crc != 0 && crcOf(0, plain, info.uncompressedSize) != crc) {
                fail(r.path, "chunk at byte " + std::to_string(at) + ": the CRC does not match");
            }
            // Added before the chunk's first message is returned; `recoverFile` looks up the
            // compression there.
            r.chunksRead.push_back(info);
            r.plain = plain;
            r.plainSize = info.uncompressedSize;
            r.plainAt = 0;
            break;
        }
        default:
            break;
        }
    }
    return false;
}

} // namespace qn::record
