// The writer's state, shared by its public operations and its chunk and I/O machinery.
#pragma once

#include <qn/record/mcap.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/uio.h>

namespace qn::record {

struct McapWriter::Impl {
    std::string path;
    WriterOptions options;
    int fd = -1;
    bool closed = false;
    bool failed = false;
    std::uint64_t offset = 0;
    std::uint32_t dataCrc = 0;

    std::string records; // the current chunk's records, uncompressed
    std::uint32_t recordsCrc = 0;
    std::size_t crcDone = 0; // bytes of `records` already in `recordsCrc`
    bool chunkHasMessages = false;
    std::uint64_t chunkStart = 0;
    std::uint64_t chunkEnd = 0;
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunkIndex;

    // With background writes, the chunk the I/O thread is writing while the next one fills.
    std::thread io;
    std::mutex ioMutex;
    std::condition_variable ioWake;
    bool ioBusy = false;
    bool ioStop = false;
    std::string ioError;
    std::string pendingHead;
    std::string pendingBody;
    std::string pendingIndexes;

    std::vector<Schema> schemas;
    std::vector<Channel> channels;
    std::vector<ChunkInfo> chunkInfos;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> metadataIndex;
    Statistics stats;

    // Writes every byte of `parts`; throws naming the file.
    void writeAll(const iovec* parts, int count) const;
    // Waits until the I/O thread has written what it was given; throws its failure, if any.
    void waitForIo();
    void ioLoop();
    void stopIo();
    void writeBytes(const iovec* parts, int count);
    void writeString(const std::string& bytes);
    void updateRecordsCrc();
    void flushChunk();
    void afterRecord();
    void beginMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                      std::uint64_t publishTime);
    void endMessage(std::size_t start, std::uint16_t channelId, std::uint64_t logTime);
};

} // namespace qn::record
