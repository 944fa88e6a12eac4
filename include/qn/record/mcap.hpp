// Writing and reading MCAP files: chunked, indexed, checked by CRC32, with zstd or lz4 chunks.
#pragma once

#include <qn/record/export.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// @file
/// The container of recordings. A file is the magic, a header, the data section (chunks of
/// schema, channel and message records, each chunk followed by one message index per channel it
/// holds), a data end record, the summary (schemas, channels, chunk indexes, metadata indexes,
/// statistics, grouped by kind), the summary offsets, the footer and the magic again. Every
/// chunk carries the CRC32 of its records, the data end record that of the data section and the
/// footer that of the summary. A file cut short (by a crash) is readable up to its last complete
/// chunk; `qn::record::recoverFile` writes its index and summary again.

namespace qn::record {

/// How the records of a chunk are compressed.
enum class Compression { None, Zstd, Lz4 };

/// The name of `compression` in a file: "", "zstd" or "lz4".
QN_RECORD_API std::string compressionName(Compression compression);

/// A schema: how the messages of a channel are laid out.
struct Schema {
    std::uint16_t id = 0; ///< never 0
    std::string name;     ///< the message type's name
    std::string encoding; ///< the form of `data` ("quenor-fields", "jsonschema")
    std::string data;     ///< the schema text
};

/// A channel: one stream of messages.
struct Channel {
    std::uint16_t id = 0;
    std::uint16_t schemaId = 0;                  ///< 0: no schema
    std::string topic;                           ///< the output's dotted path
    std::string messageEncoding;                 ///< "quenor" (the binary form) or "json"
    std::map<std::string, std::string> metadata; ///< "type": the message type's name
};

/// One message as read from a file; `data` points into the reader's chunk and stays valid
/// until the reader moves on.
struct MessageView {
    std::uint16_t channelId = 0;
    std::uint32_t sequence = 0;
    std::uint64_t logTime = 0;     ///< nanoseconds since the epoch
    std::uint64_t publishTime = 0; ///< nanoseconds since the epoch
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

/// What the writer of a file was told.
struct WriterOptions {
    Compression compression = Compression::None;
    /// A chunk is closed once its records reach this many bytes (a larger message gets a chunk
    /// of its own).
    std::size_t chunkSize = 4 * 1024 * 1024;
    /// The header's free text naming the writer.
    std::string library = "quenor record";
    /// Whether `close()` waits until the file is on the disk (fsync).
    bool syncOnClose = false;
    /// Whether a thread of the writer's own writes each chunk while the next one fills (one
    /// chunk in flight at most; a write failure is thrown by the next call that writes). Off by
    /// default: to a fast file system (tmpfs) writing on the calling thread is faster; to a
    /// slow disk the overlap pays.
    bool backgroundWrites = false;
};

/// The location and sizes of one chunk, from the summary or from a scan.
struct ChunkInfo {
    std::uint64_t startTime = 0;
    std::uint64_t endTime = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::string compression;
    std::map<std::uint16_t, std::uint64_t> messageIndexOffsets;
    std::uint64_t messageIndexLength = 0;
};

/// The file's statistics record.
struct Statistics {
    std::uint64_t messageCount = 0;
    std::uint16_t schemaCount = 0;
    std::uint32_t channelCount = 0;
    std::uint32_t metadataCount = 0;
    std::uint32_t chunkCount = 0;
    std::uint64_t messageStartTime = 0;
    std::uint64_t messageEndTime = 0;
    std::map<std::uint16_t, std::uint64_t> channelMessageCounts;
};

/// Writes one MCAP file from one thread.
///
/// Records go into the current chunk; a chunk is written to the file (one write, by the
/// writer's I/O thread with `backgroundWrites`) when it is full, on `flush()` and on `close()`. The
/// file is complete after `close()`; before that, what was written is readable up to the last chunk
/// written. Throws `std::runtime_error` naming the file and the cause when it cannot be created or
/// written; after a failed write the writer refuses further records.
class QN_RECORD_API McapWriter {
public:
    /// Creates (or truncates) `path`, mode 0644, and writes the magic and the header.
    explicit McapWriter(const std::string& path, WriterOptions options = {});
    /// `close()`; a failure there is reported as a failure line, not thrown.
    ~McapWriter();
    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    /// Adds a schema and returns its id (1, 2, ...). Written into the current chunk and the
    /// summary.
    std::uint16_t addSchema(const std::string& name, const std::string& encoding,
                            const std::string& data);
    /// Adds a channel and returns its id (0, 1, ...). `schemaId` is 0 or an id of `addSchema`.
    std::uint16_t addChannel(std::uint16_t schemaId, const std::string& topic,
                             const std::string& messageEncoding,
                             const std::map<std::string, std::string>& metadata = {});
    /// Adds a message of `channelId`, its bytes copied into the chunk.
    void addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                    std::uint64_t publishTime, const void* data, std::size_t size);
    /// Adds a message whose bytes `fill` appends to the string it is given (the chunk's own
    /// buffer, so nothing is copied twice). An exception from `fill` removes what it appended
    /// and passes out; the writer stays usable.
    void addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                    std::uint64_t publishTime, const std::function<void(std::string&)>& fill);
    /// Adds a metadata record (outside the chunks) and its index.
    void addMetadata(const std::string& name, const std::map<std::string, std::string>& values);
    /// Writes the current chunk, if it holds anything.
    void flush();
    /// Writes the current chunk, the data end, the summary and the footer, and closes the file.
    /// Does nothing the second time.
    void close();

    /// Bytes written to the file so far.
    std::uint64_t bytesWritten() const;
    /// Messages added so far.
    std::uint64_t messageCount() const;
    /// The file's path.
    const std::string& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Reads an MCAP file: its summary when it has one, and its messages in file order, checking
/// every CRC.
///
/// A file without a footer (cut short) is read up to its last complete record; `truncated()`
/// then says so. Throws `std::runtime_error` naming the file and what is wrong ("not an MCAP
/// file", "chunk at byte N: the CRC does not match", ...).
class QN_RECORD_API McapReader {
public:
    /// Opens `path` and reads the header and, when the file is complete, the summary.
    explicit McapReader(const std::string& path);
    ~McapReader();
    McapReader(const McapReader&) = delete;
    McapReader& operator=(const McapReader&) = delete;

    /// The header's profile and library texts.
    const std::string& profile() const;
    const std::string& library() const;
    /// Whether the file ends with a footer and the magic.
    bool complete() const;
    /// Whether the file has a summary (a complete file written by `McapWriter` has one).
    bool hasSummary() const;

    /// The schemas and channels known so far: from the summary, and from every record read.
    const std::map<std::uint16_t, Schema>& schemas() const;
    const std::map<std::uint16_t, Channel>& channels() const;
    /// The summary's chunk indexes (empty without a summary).
    const std::vector<ChunkInfo>& chunks() const;
    /// The summary's statistics (all zero without a summary).
    const Statistics& statistics() const;
    /// The metadata records, read from the data section by `readMessages` or from the summary's
    /// index.
    const std::map<std::string, std::map<std::string, std::string>>& metadata() const;

    /// Calls `f` with every message of the data section in file order, until `f` returns false;
    /// checks the CRC of every chunk it opens and of the data section. Stops without error at a
    /// record cut short when the file is incomplete (see `truncated()`).
    void readMessages(const std::function<bool(const MessageView&)>& f);
    /// Goes back to the first message, for `next`.
    void rewind();
    /// Reads the next message of the data section into `m` (its data valid until the next
    /// call), checking CRCs as `readMessages` does; false at the end, or at a record cut short.
    /// Starts at the first message after construction or `rewind()`.
    bool next(MessageView& m);
    /// After `readMessages`: whether it stopped at a record cut short, and the offset of the end
    /// of the last complete chunk or record before it.
    bool truncated() const;
    std::uint64_t validEnd() const;
    /// After `readMessages`: the chunks met, with their message index offsets as found.
    const std::vector<ChunkInfo>& chunksRead() const;

    /// The file's path.
    const std::string& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Writes `input`, a file cut short or complete, anew as `output`: every message of every
/// complete chunk, with the message indexes, data end, summary and footer, and the metadata.
/// `input` is not changed; `output` is written beside it under a temporary name and renamed
/// into place, so it is either whole or untouched (`output` may be `input`). Returns the number
/// of messages kept. Throws `std::runtime_error` naming the file and what is wrong.
QN_RECORD_API std::uint64_t recoverFile(const std::string& input, const std::string& output);

} // namespace qn::record
