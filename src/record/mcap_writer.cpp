/*
 * Writes an MCAP file front to back: magic and header, then the data, then a summary and footer
 * for finding things from the end. Schemas, channels and messages collect in the shared `records`
 * buffer for the current chunk, while metadata goes straight to the file. Along the way the writer
 * keeps definitions, chunk infos and counts, which `close` turns into the summary, so a file has
 * none until then. The writing can be handed to a background thread, which has to be stopped
 * before `Impl` goes away.
 */
#include "record/mcap_writer.hpp"
#include "record/mcap_format.hpp"

#include <qn/log.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qn::record {

using namespace detail;

McapWriter::McapWriter(const std::string& path, WriterOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->options = std::move(options);
    if (impl_->options.chunkSize == 0) {
        impl_->options.chunkSize = 1;
    }
    impl_->records.reserve(std::min<std::size_t>(impl_->options.chunkSize, 64 * 1024 * 1024) +
                           4096);
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (impl_->fd < 0) {
        failErrno(path, "cannot create the file");
    }
    std::string start(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    std::string header;
    putString(header, "");
    putString(header, impl_->options.library);
    putRecord(start, OpHeader, header);
    // The destructor won't run if this throws, so the descriptor is closed here. The thread starts
    // later, so none is left running.
    try {
        impl_->writeString(start);
    } catch (...) {
        ::close(impl_->fd);
        throw;
    }
    if (impl_->options.backgroundWrites) {
        impl_->io = std::thread([impl = impl_.get()] { impl->ioLoop(); });
    }
}

McapWriter::~McapWriter() {
    try {
        close();
    } catch (const std::exception& e) {
        logLine(LogKind::Failure, e.what());
    }
    // `close` may have thrown before it stopped the thread or closed the descriptor, so both are
    // done here; after a successful close `fd` is -1.
    impl_->stopIo();
    if (impl_->fd >= 0) {
        ::close(impl_->fd);
    }
}

std::uint16_t McapWriter::addSchema(const std::string& name, const std::string& encoding,
                                    const std::string& data) {
    // Ids start at 1 because a channel uses schema id 0 for none; channel ids start at 0. The
    // definition is stored twice, in the chunk and for the summary.
    Schema schema{static_cast<std::uint16_t>(impl_->schemas.size() + 1), name, encoding, data};
    putRecord(impl_->records, OpSchema, schemaContent(schema));
    impl_->schemas.push_back(schema);
    ++impl_->stats.schemaCount;
    return schema.id;
}

std::uint16_t McapWriter::addChannel(std::uint16_t schemaId, const std::string& topic,
                                     const std::string& messageEncoding,
                                     const std::map<std::string, std::string>& metadata) {
    Channel channel{static_cast<std::uint16_t>(impl_->channels.size()), schemaId, topic,
                    messageEncoding, metadata};
    putRecord(impl_->records, OpChannel, channelContent(channel));
    impl_->channels.push_back(channel);
    ++impl_->stats.channelCount;
    return channel.id;
}

void McapWriter::addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                            std::uint64_t publishTime, const void* data, std::size_t size) {
    const std::size_t start = impl_->records.size();
    impl_->beginMessage(channelId, sequence, logTime, publishTime);
    impl_->records.append(static_cast<const char*>(data), size);
    impl_->endMessage(start, channelId, logTime);
}

void McapWriter::addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                            std::uint64_t publishTime,
                            const std::function<void(std::string&)>& fill) {
    // `fill` appends to the buffer in place, which saves a copy. It must leave what is already
    // there alone, since that holds the chunk's earlier records.
    const std::size_t start = impl_->records.size();
    impl_->beginMessage(channelId, sequence, logTime, publishTime);
    try {
        fill(impl_->records);
    } catch (...) {
        // Takes the unfinished record out: if it began at 500, the buffer is cut back to 500. The
        // channel's last index point goes too, and an empty list is erased, so the index names no
        // channel without messages.
        impl_->records.resize(start);
        auto& points = impl_->chunkIndex[channelId];
        points.pop_back();
        if (points.empty()) {
            impl_->chunkIndex.erase(channelId);
        }
        throw;
    }
    impl_->endMessage(start, channelId, logTime);
}

void McapWriter::addMetadata(const std::string& name,
                             const std::map<std::string, std::string>& values) {
    std::string content;
    putString(content, name);
    putStringMap(content, values);
    std::string record;
    putRecord(record, OpMetadata, content);
    // Taken before the write moves the offset on. The size stored with it includes the 9 bytes of
    // record head, as `readSummary` expects.
    const std::uint64_t at = impl_->offset;
    impl_->writeString(record);
    impl_->metadataIndex.push_back({name, {at, record.size()}});
    ++impl_->stats.metadataCount;
}

void McapWriter::flush() {
    impl_->flushChunk();
    impl_->waitForIo();
}

void McapWriter::close() {
    Impl& w = *impl_;
    if (w.closed || w.fd < 0) {
        return;
    }
    // Set before the work, so a `close` that failed isn't tried again by the destructor.
    w.closed = true;
    // The chunk infos, counts, CRC and offset read below are final only after the last chunk is
    // written and the thread has stopped.
    w.flushChunk();
    w.waitForIo();
    w.stopIo();

    std::string end;
    std::string crc;
    put<std::uint32_t>(crc, w.dataCrc);
    putRecord(end, OpDataEnd, crc);

    // The summary, grouped by kind, each group's place in the summary offsets.
    const std::uint64_t summaryStart = w.offset + end.size();
    std::string summary;
    std::vector<std::pair<Op, std::pair<std::uint64_t, std::uint64_t>>> groups;
    // Offsets are absolute in the file. With the data ending at 1000, the 13-byte data end record
    // puts the summary at 1013, and 87 bytes of schemas put the channels at 1100. An empty kind
    // gets no summary offset.
    const auto group = [&](Op op, const std::vector<std::string>& contents) {
        if (contents.empty()) {
            return;
        }
        const std::uint64_t at = summaryStart + summary.size();
        for (const auto& content : contents) {
            putRecord(summary, op, content);
        }
        groups.push_back({op, {at, summaryStart + summary.size() - at}});
    };
    std::vector<std::string> contents;
    for (const auto& s : w.schemas) {
        contents.push_back(schemaContent(s));
    }
    group(OpSchema, contents);
    contents.clear();
    for (const auto& c : w.channels) {
        contents.push_back(channelContent(c));
    }
    group(OpChannel, contents);
    contents.clear();
    for (const auto& info : w.chunkInfos) {
        std::string c;
        // Order and widths have to match the chunk index case in `readSummary`.
        put<std::uint64_t>(c, info.startTime);
        put<std::uint64_t>(c, info.endTime);
        put<std::uint64_t>(c, info.offset);
        put<std::uint64_t>(c, info.length);
        putCountMap(c, info.messageIndexOffsets);
        put<std::uint64_t>(c, info.messageIndexLength);
        putString(c, info.compression);
        put<std::uint64_t>(c, info.compressedSize);
        put<std::uint64_t>(c, info.uncompressedSize);
        contents.push_back(std::move(c));
    }
    group(OpChunkIndex, contents);
    contents.clear();
    for (const auto& m : w.metadataIndex) {
        std::string c;
        put<std::uint64_t>(c, m.second.first);
        put<std::uint64_t>(c, m.second.second);
        putString(c, m.first);
        contents.push_back(std::move(c));
    }
    group(OpMetadataIndex, contents);
    contents.clear();
    {
        std::string c;
        put<std::uint64_t>(c, w.stats.messageCount);
        put<std::uint16_t>(c, w.stats.schemaCount);
        put<std::uint32_t>(c, w.stats.channelCount);
        put<std::uint32_t>(c, 0); // attachments
        put<std::uint32_t>(c, w.stats.metadataCount);
        put<std::uint32_t>(c, w.stats.chunkCount);
        put<std::uint64_t>(c, w.stats.messageStartTime);
        put<std::uint64_t>(c, w.stats.messageEndTime);
        putCountMap(c, w.stats.channelMessageCounts);
        contents.push_back(std::move(c));
    }
    group(OpStatistics, contents);

    const std::uint64_t offsetsStart = summaryStart + summary.size();
    for (const auto& g : groups) {
        std::string c;
        c.push_back(static_cast<char>(g.first));
        put<std::uint64_t>(c, g.second.first);
        put<std::uint64_t>(c, g.second.second);
        putRecord(summary, OpSummaryOffset, c);
    }
    summary.push_back(static_cast<char>(OpFooter));
    put<std::uint64_t>(summary, 8 + 8 + 4);
    put<std::uint64_t>(summary, summaryStart);
    put<std::uint64_t>(summary, groups.empty() ? 0 : offsetsStart);
    // The argument is worked out before `put` appends, so it covers the summary and the footer's
    // first 25 bytes but not the CRC or the closing magic.
    put<std::uint32_t>(summary, crcOf(0, summary.data(), summary.size()));
    summary.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);

    iovec parts[2] = {{end.data(), end.size()}, {summary.data(), summary.size()}};
    w.writeBytes(parts, 2);
    if (w.options.syncOnClose && ::fsync(w.fd) != 0) {
        failErrno(w.path, "cannot write");
    }
    if (::close(w.fd) != 0) {
        // Cleared on failure too, so the destructor doesn't close a descriptor number that may by
        // now belong to another file.
        w.fd = -1;
        failErrno(w.path, "cannot close");
    }
    w.fd = -1;
}

std::uint64_t McapWriter::bytesWritten() const { return impl_->offset; }

std::uint64_t McapWriter::messageCount() const { return impl_->stats.messageCount; }

const std::string& McapWriter::path() const { return impl_->path; }

} // namespace qn::record
