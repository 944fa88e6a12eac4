// The writer's chunks: the records gathered, compressed, indexed and written, by the I/O thread
// when writes run in the background.
#include "record/mcap_format.hpp"
#include "record/mcap_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace qn::record {

using namespace detail;

// The parts are copied first because a short write moves their start pointers and lengths, and the
// caller's array must stay as it was.
void McapWriter::Impl::writeAll(const iovec* parts, int count) const {
    std::vector<iovec> left(parts, parts + count);
    std::size_t first = 0;
    while (first < left.size()) {
        const ssize_t n = ::writev(fd, left.data() + first, static_cast<int>(left.size() - first));
        if (n < 0) {
            if (errno == EINTR) {
                // A signal that interrupts the call before anything was written is no failure; the
                // same parts are offered again.
                continue;
            }
            failErrno(path, "cannot write");
        }
        // A call may take only some of the bytes. With parts of 10, 20 and 5 bytes and 15 written,
        // the first part is dropped and the second goes on from its byte 5 with 15 left. Empty
        // parts count as finished, so they cannot hold up the loop.
        auto done = static_cast<std::size_t>(n);
        while (first < left.size() && done >= left[first].iov_len) {
            done -= left[first].iov_len;
            ++first;
        }
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
}

// The error text is kept, so each later call throws it again while the thread exists. `failed` is
// set here, on the caller's thread; the I/O thread itself reports only through `ioError`.
void McapWriter::Impl::waitForIo() {
    if (!io.joinable()) {
        return;
    }
    std::unique_lock<std::mutex> lock(ioMutex);
    ioWake.wait(lock, [&] { return !ioBusy; });
    if (!ioError.empty()) {
        failed = true;
        throw std::runtime_error(ioError);
    }
}

void McapWriter::Impl::ioLoop() {
    std::unique_lock<std::mutex> lock(ioMutex);
    while (true) {
        ioWake.wait(lock, [&] { return ioBusy || ioStop; });
        // A stop is obeyed only once no chunk is pending, so a chunk handed over just before the
        // stop is still written.
        if (!ioBusy) {
            return;
        }
        // The pending buffers are read without the lock, which is sound because flushChunk waits
        // for `ioBusy` to be false before it touches them.
        lock.unlock();
        std::string error;
        try {
            iovec parts[3] = {{pendingHead.data(), pendingHead.size()},
                              {pendingBody.data(), pendingBody.size()},
                              {pendingIndexes.data(), pendingIndexes.size()}};
            writeAll(parts, 3);
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would end the program, so the failure
            // travels as text to the next waitForIo.
            error = e.what();
        }
        lock.lock();
        if (!error.empty() && ioError.empty()) {
            ioError = error;
        }
        ioBusy = false;
        ioWake.notify_all();
    }
}

// Joins the thread without throwing `ioError`. Call waitForIo first where the last chunk's failure
// matters, since after the join it returns at once.
void McapWriter::Impl::stopIo() {
    if (!io.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        ioStop = true;
    }
    ioWake.notify_all();
    io.join();
}

void McapWriter::Impl::writeBytes(const iovec* parts, int count) {
    if (failed) {
        fail(path, "an earlier write failed");
    }
    // A chunk still with the I/O thread comes earlier in the file, so it has to be finished before
    // these bytes go out.
    waitForIo();
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += parts[i].iov_len;
    }
    try {
        writeAll(parts, count);
    } catch (...) {
        // Some of the bytes may already be in the file, so `offset` can no longer be relied on and
        // later writes are refused.
        failed = true;
        throw;
    }
    offset += total;
}

void McapWriter::Impl::writeString(const std::string& bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    writeBytes(&part, 1);
    dataCrc = crcOf(dataCrc, bytes.data(), bytes.size());
}

// Adds only the bytes since the last call: with 100 bytes gathered and `crcDone` at 60, it reads
// 40. Bytes before `crcDone` must therefore not change any more.
void McapWriter::Impl::updateRecordsCrc() {
    recordsCrc = crcOf(recordsCrc, records.data() + crcDone, records.size() - crcDone);
    crcDone = records.size();
}

void McapWriter::Impl::flushChunk() {
    if (records.empty()) {
        return;
    }
    updateRecordsCrc();
    const std::string compression = compressionName(options.compression);
    std::string compressed;
    const std::string* body = &records;
    if (options.compression != Compression::None) {
        compressed = compressRecords(options.compression, records, path);
        body = &compressed;
    }
    std::string head;
    head.push_back(static_cast<char>(OpChunk));
    // The length leaves out the opcode and itself: with a three-letter compression name and a body
    // of 1000 bytes it is 8+8+8+4+4+3+8+1000 = 1043.
    put<std::uint64_t>(head, 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + body->size());
    // A chunk may hold only other records; its times are then 0, as `chunkStart` and `chunkEnd`
    // still have an earlier chunk's values.
    put<std::uint64_t>(head, chunkHasMessages ? chunkStart : 0);
    put<std::uint64_t>(head, chunkHasMessages ? chunkEnd : 0);
    put<std::uint64_t>(head, records.size());
    put<std::uint32_t>(head, recordsCrc);
    putString(head, compression);
    put<std::uint64_t>(head, body->size());

    ChunkInfo info;
    info.startTime = chunkHasMessages ? chunkStart : 0;
    info.endTime = chunkHasMessages ? chunkEnd : 0;
    info.offset = offset;
    info.length = head.size() + body->size();
    info.compressedSize = body->size();
    info.uncompressedSize = records.size();
    info.compression = compression;

    // The message indexes follow the chunk; written with it in one call.
    std::string indexes;
    const std::uint64_t indexStart = offset + info.length;
    for (const auto& entry : chunkIndex) {
        // Each offset is a position in the file. A channel with two messages takes 1+8+2+4+32 = 47
        // bytes, so the next channel's index begins 47 bytes further on.
        info.messageIndexOffsets[entry.first] = indexStart + indexes.size();
        indexes.push_back(static_cast<char>(OpMessageIndex));
        put<std::uint64_t>(indexes, 2 + 4 + entry.second.size() * 16);
        put<std::uint16_t>(indexes, entry.first);
        put<std::uint32_t>(indexes, static_cast<std::uint32_t>(entry.second.size() * 16));
        for (const auto& point : entry.second) {
            put<std::uint64_t>(indexes, point.first);
            put<std::uint64_t>(indexes, point.second);
        }
    }
    info.messageIndexLength = indexes.size();

    // The data section's CRC from the pieces' own: the records are not read a second time
    // when they are written as they are.
    const std::uint32_t bodyCrc =
        body == &records ? recordsCrc : crcOf(0, body->data(), body->size());
    std::uint32_t crc = crcOf(dataCrc, head.data(), head.size());
    crc = crcCombine(crc, bodyCrc, body->size());
    crc = crcOf(crc, indexes.data(), indexes.size());
    if (io.joinable()) {
        // The I/O thread writes this chunk while the next one fills; the buffer it wrote
        // last becomes the next chunk's, so no memory is allocated anew.
        if (failed) {
            fail(path, "an earlier write failed");
        }
        waitForIo();
        // Summed before the moves and the swap below, after which `body` no longer describes this
        // chunk.
        const std::uint64_t total = head.size() + body->size() + indexes.size();
        {
            std::lock_guard<std::mutex> lock(ioMutex);
            pendingHead = std::move(head);
            if (body == &records) {
                pendingBody.swap(records);
                records.reserve(pendingBody.capacity());
            } else {
                pendingBody = std::move(compressed);
            }
            pendingIndexes = std::move(indexes);
            ioBusy = true;
        }
        ioWake.notify_all();
        // Advanced at the handover, before the bytes are on disk, so that the next chunk can
        // compute its own offsets meanwhile.
        offset += total;
    } else {
        iovec parts[3] = {{head.data(), head.size()},
                          {const_cast<char*>(body->data()), body->size()},
                          {indexes.data(), indexes.size()}};
        writeBytes(parts, 3);
    }
    // Reached only when the chunk was written or handed over; after a throw the CRC, the chunk
    // list and the gathered records are unchanged.
    dataCrc = crc;

    chunkInfos.push_back(std::move(info));
    ++stats.chunkCount;
    records.clear();
    recordsCrc = 0;
    crcDone = 0;
    chunkHasMessages = false;
    chunkIndex.clear();
}

// Called after whole records, so no record is split between chunks and a chunk can pass the limit:
// 990 bytes plus a record of 200 under a limit of 1000 give one chunk of 1190.
void McapWriter::Impl::afterRecord() {
    if (records.size() >= options.chunkSize) {
        flushChunk();
    }
}

// Writes the record up to its data. The caller notes `records.size()` beforehand, appends the data
// itself, then passes that size to endMessage as `start`.
void McapWriter::Impl::beginMessage(std::uint16_t channelId, std::uint32_t sequence,
                                    std::uint64_t logTime, std::uint64_t publishTime) {
    if (closed) {
        fail(path, "the file is closed");
    }
    if (failed) {
        fail(path, "an earlier write failed");
    }
    if (std::none_of(channels.begin(), channels.end(),
                     [&](const Channel& c) { return c.id == channelId; })) {
        throw std::invalid_argument(path + ": no channel " + std::to_string(channelId));
    }
    // The index points at the record's opcode within the uncompressed records, so the size is
    // taken before anything is appended.
    chunkIndex[channelId].emplace_back(logTime, records.size());
    records.push_back(static_cast<char>(OpMessage));
    put<std::uint64_t>(records, 0); // patched once the data is in
    put<std::uint16_t>(records, channelId);
    put<std::uint32_t>(records, sequence);
    put<std::uint64_t>(records, logTime);
    put<std::uint64_t>(records, publishTime);
}

void McapWriter::Impl::endMessage(std::size_t start, std::uint16_t channelId,
                                  std::uint64_t logTime) {
    // Patched before updateRecordsCrc runs, or the CRC would cover the placeholder. With 100 bytes
    // of data the length is 2+4+8+8+100 = 122.
    patch<std::uint64_t>(records, start + 1, records.size() - start - kRecordHead);
    if (!chunkHasMessages) {
        chunkStart = chunkEnd = logTime;
        chunkHasMessages = true;
    }
    chunkStart = std::min(chunkStart, logTime);
    chunkEnd = std::max(chunkEnd, logTime);
    if (stats.messageCount == 0) {
        stats.messageStartTime = stats.messageEndTime = logTime;
    }
    stats.messageStartTime = std::min(stats.messageStartTime, logTime);
    stats.messageEndTime = std::max(stats.messageEndTime, logTime);
    ++stats.messageCount;
    ++stats.channelMessageCounts[channelId];
    // The CRC of the new record while its bytes are still in the cache.
    updateRecordsCrc();
    // May flush and clear `records`, so `start` means nothing after this.
    afterRecord();
}

} // namespace qn::record
