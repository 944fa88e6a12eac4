/*
 * Writes, reads and recovers MCAP recordings. The writer gathers schema, channel and message
 * records in one buffer and puts it out as a chunk, directly or through a background thread;
 * closing adds the CRC of the data, the summary and the footer. The reader first looks for a
 * summary at the file's end, then walks the records from the start and hands out views into the
 * chunk it has loaded. Recovery feeds what the reader still gets into a new writer and renames the
 * result into place. Offsets and CRCs follow file order, so the order of writes matters
 * throughout.
 */
#include <qn/record/mcap.hpp>

#include <qn/log.hpp>

#include <isa-l/crc.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qn::record {

namespace {

// The same eight bytes begin and end a closed file. The reader takes the closing ones, with a
// footer before them, as the sign that the file was finished.
constexpr unsigned char kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

// The first byte of each record in the file. The values are part of the MCAP format and cannot be
// renumbered; a kind that the reader has no case for is passed over by its length.
enum Op : unsigned char {
    OpHeader = 0x01,
    OpFooter = 0x02,
    OpSchema = 0x03,
    OpChannel = 0x04,
    OpMessage = 0x05,
    OpChunk = 0x06,
    OpMessageIndex = 0x07,
    OpChunkIndex = 0x08,
    OpStatistics = 0x0B,
    OpMetadata = 0x0C,
    OpMetadataIndex = 0x0D,
    OpSummaryOffset = 0x0E,
    OpDataEnd = 0x0F,
};

// The fixed part of a message record: channel, sequence, log time, publish time.
constexpr std::size_t kMessageHead = 2 + 4 + 8 + 8;
// Opcode and content length.
constexpr std::size_t kRecordHead = 1 + 8;

// The CRC-32 of zlib and gzip, continued from `crc`; ISA-L's runs several times faster than
// zlib's on the large chunks of frames. zlib combines two CRCs.
std::uint32_t crcOf(std::uint32_t crc, const void* data, std::size_t size) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

// The CRC of two runs of bytes laid end to end, from the CRC of each and the length of the second.
// `second` must have been started from 0, not continued from `first`.
std::uint32_t crcCombine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondSize)));
}

// Appends the lowest byte first whatever the host's own order is: the 16-bit value 0x0102 becomes
// 02, then 01. The type argument fixes the width in the file, which is why callers spell it out.
template <class U>
void put(std::string& out, U value) {
    char bytes[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    out.append(bytes, sizeof bytes);
}

// Overwrites bytes already in `out`, for a length that is known only once the content is there. It
// does not grow the string, so `at + sizeof(U)` must lie within it.
template <class U>
void patch(std::string& out, std::size_t at, U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        out[at + i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

void putString(std::string& out, std::string_view text) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.append(text.data(), text.size());
}

// The prefix is the size of all entries in bytes, not their number, so they are built aside first.
// One entry of "a" and "bc" takes 4 + 1 + 4 + 2 = 11 bytes.
void putStringMap(std::string& out, const std::map<std::string, std::string>& values) {
    std::string entries;
    for (const auto& entry : values) {
        putString(entries, entry.first);
        putString(entries, entry.second);
    }
    put<std::uint32_t>(out, static_cast<std::uint32_t>(entries.size()));
    out += entries;
}

// An entry is 2 + 8 = 10 bytes, so the size in bytes is known beforehand: three entries give 30.
void putCountMap(std::string& out, const std::map<std::uint16_t, std::uint64_t>& values) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(values.size() * 10));
    for (const auto& entry : values) {
        put<std::uint16_t>(out, entry.first);
        put<std::uint64_t>(out, entry.second);
    }
}

// A record: opcode, content length, content.
void putRecord(std::string& out, Op op, const std::string& content) {
    out.push_back(static_cast<char>(op));
    put<std::uint64_t>(out, content.size());
    out += content;
}

// Used for the record in a chunk and again for its copy in the summary. The order of the fields
// must match `readSchema`, as that of `channelContent` must match `readChannel`.
std::string schemaContent(const Schema& schema) {
    std::string c;
    put<std::uint16_t>(c, schema.id);
    putString(c, schema.name);
    putString(c, schema.encoding);
    putString(c, schema.data);
    return c;
}

std::string channelContent(const Channel& channel) {
    std::string c;
    put<std::uint16_t>(c, channel.id);
    put<std::uint16_t>(c, channel.schemaId);
    putString(c, channel.topic);
    putString(c, channel.messageEncoding);
    putStringMap(c, channel.metadata);
    return c;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw std::runtime_error(path + ": " + what);
}

// Reads `errno`, so it has to follow the failed call directly, before another call can change it.
[[noreturn]] void failErrno(const std::string& path, const char* doing) {
    fail(path, std::string(doing) + ": " + std::strerror(errno));
}

// Reads little-endian fields from a span, failing with the record's name when it ends early.
class Cursor {
public:
    // Keeps the pointer and copies nothing: the bytes must outlive the cursor and the pointers
    // that `take` gives out.
    Cursor(const unsigned char* data, std::size_t size, std::string what)
        : data_(data), size_(size), what_(std::move(what)) {}

    template <class U>
    U get() {
        need(sizeof(U));
        U value = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            value = static_cast<U>(value | (static_cast<U>(data_[at_ + i]) << (8 * i)));
        }
        at_ += sizeof(U);
        return value;
    }
    std::string string() {
        const auto size = get<std::uint32_t>();
        need(size);
        std::string text(reinterpret_cast<const char*>(data_ + at_), size);
        at_ += size;
        return text;
    }
    // The entries get a cursor of their own, limited to the map's bytes, so a wrong length inside
    // cannot run on into the fields behind the map. A key that comes twice keeps its last value.
    std::map<std::string, std::string> stringMap() {
        const auto bytes = get<std::uint32_t>();
        need(bytes);
        Cursor inner(data_ + at_, bytes, what_);
        at_ += bytes;
        std::map<std::string, std::string> values;
        while (!inner.atEnd()) {
            // Read in a statement of its own: in `values[inner.string()] = inner.string()` the
            // right side is evaluated first and would take the key for the value.
            std::string key = inner.string();
            values[key] = inner.string();
        }
        return values;
    }
    // Same form as `stringMap`, with entries of 10 bytes; a size that is no multiple of 10 makes
    // the last entry fail as ending early.
    std::map<std::uint16_t, std::uint64_t> countMap() {
        const auto bytes = get<std::uint32_t>();
        need(bytes);
        Cursor inner(data_ + at_, bytes, what_);
        at_ += bytes;
        std::map<std::uint16_t, std::uint64_t> values;
        while (!inner.atEnd()) {
            const auto key = inner.get<std::uint16_t>();
            values[key] = inner.get<std::uint64_t>();
        }
        return values;
    }
    const unsigned char* take(std::size_t size) {
        need(size);
        const unsigned char* p = data_ + at_;
        at_ += size;
        return p;
    }
    bool atEnd() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }

private:
    // Compares with what is left instead of adding to `at_`, since a huge length from a damaged
    // file could wrap the sum and pass. `at_` moves only after this check, so it stays within
    // `size_` and the subtraction holds.
    void need(std::uint64_t size) const {
        if (size > size_ - at_) {
            throw std::runtime_error(what_ + " ends early");
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::string what_;
};

Schema readSchema(Cursor& c) {
    Schema s;
    s.id = c.get<std::uint16_t>();
    s.name = c.string();
    s.encoding = c.string();
    s.data = c.string();
    return s;
}

Channel readChannel(Cursor& c) {
    Channel ch;
    ch.id = c.get<std::uint16_t>();
    ch.schemaId = c.get<std::uint16_t>();
    ch.topic = c.string();
    ch.messageEncoding = c.string();
    ch.metadata = c.stringMap();
    return ch;
}

// Called only when a compression is set: whatever is not zstd is written as an LZ4 frame.
std::string compressRecords(Compression compression, const std::string& records,
                            const std::string& path) {
    std::string out;
    if (compression == Compression::Zstd) {
        // Room for the worst case, so that one call is enough; the string is cut to the bytes used
        // afterwards.
        out.resize(ZSTD_compressBound(records.size()));
        const std::size_t n =
            ZSTD_compress(out.data(), out.size(), records.data(), records.size(), 1);
        if (ZSTD_isError(n) != 0) {
            fail(path, std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
        }
        out.resize(n);
    } else {
        LZ4F_preferences_t preferences{};
        // Puts the unpacked size into the frame's own header.
        preferences.frameInfo.contentSize = records.size();
        out.resize(LZ4F_compressFrameBound(records.size(), &preferences));
        const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), records.data(),
                                                 records.size(), &preferences);
        if (LZ4F_isError(n) != 0) {
            fail(path, std::string("lz4 compression failed: ") + LZ4F_getErrorName(n));
        }
        out.resize(n);
    }
    return out;
}

// Leaves exactly `uncompressedSize` bytes in `out` or throws. The reader passes the same string
// for chunk after chunk, so its memory is used again.
void decompressRecords(const std::string& compression, const unsigned char* data, std::size_t size,
                       std::string& out, std::uint64_t uncompressedSize, const std::string& what) {
    out.resize(uncompressedSize);
    if (compression == "zstd") {
        const std::size_t n = ZSTD_decompress(out.data(), out.size(), data, size);
        if (ZSTD_isError(n) != 0 || n != uncompressedSize) {
            throw std::runtime_error(what + ": the zstd data is damaged");
        }
    } else if (compression == "lz4") {
        LZ4F_dctx* context = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)) != 0) {
            throw std::runtime_error(what + ": no lz4 decompression context");
        }
        std::size_t done = 0;
        std::size_t read = 0;
        // LZ4F_decompress returns 0 at the end of a frame, so any other value gets the loop
        // started.
        std::size_t hint = 1;
        while (hint != 0 && read < size) {
            // Before the call these are the room and the input left; the call changes them to the
            // bytes written and consumed.
            std::size_t outSize = out.size() - done;
            std::size_t inSize = size - read;
            hint = LZ4F_decompress(context, out.data() + done, &outSize, data + read, &inSize,
                                   nullptr);
            // A call that neither reads nor writes would repeat for ever, as when the data unpacks
            // to more than the chunk states. The context is freed before the throw, since nothing
            // else owns it.
            if (LZ4F_isError(hint) != 0 || (outSize == 0 && inSize == 0)) {
                LZ4F_freeDecompressionContext(context);
                throw std::runtime_error(what + ": the lz4 data is damaged");
            }
            done += outSize;
            read += inSize;
        }
        LZ4F_freeDecompressionContext(context);
        // A frame that ends too soon, or input that runs out, leaves fewer bytes than the chunk
        // states.
        if (done != uncompressedSize) {
            throw std::runtime_error(what + ": the lz4 data is damaged");
        }
    } else {
        throw std::runtime_error(what + ": unknown compression \"" + compression + "\"");
    }
}

} // namespace

// The names as chunk records store them. No compression is the empty string, which the reader
// takes as records stored as they are.
std::string compressionName(Compression compression) {
    switch (compression) {
    case Compression::Zstd:
        return "zstd";
    case Compression::Lz4:
        return "lz4";
    case Compression::None:
        break;
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Writer

struct McapWriter::Impl {
    std::string path;
    WriterOptions options;
    int fd = -1;
    bool closed = false;
    // Set by a failed write and not cleared again: part of a record may be in the file, so
    // `offset` no longer describes it and later writes are refused.
    bool failed = false;
    // Where the next bytes go. It counts a chunk as soon as the I/O thread is given it, so it can
    // run ahead of what is written.
    std::uint64_t offset = 0;
    // Covers the bytes before `offset`, the magic included; `close` stores it in the data end
    // record.
    std::uint32_t dataCrc = 0;

    std::string records; // the current chunk's records, uncompressed
    std::uint32_t recordsCrc = 0;
    std::size_t crcDone = 0; // bytes of `records` already in `recordsCrc`
    bool chunkHasMessages = false;
    std::uint64_t chunkStart = 0;
    std::uint64_t chunkEnd = 0;
    // For each channel, the log time of each message and the offset of its record within the
    // uncompressed chunk.
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunkIndex;

    // With background writes, the chunk the I/O thread is writing while the next one fills.
    std::thread io;
    std::mutex ioMutex;
    std::condition_variable ioWake;
    // True from handing over a chunk until it is written. While it is true the pending strings
    // belong to the I/O thread; the flag itself is guarded by `ioMutex`.
    bool ioBusy = false;
    bool ioStop = false;
    // The I/O thread's first failure, kept as text so that the next `waitForIo` can throw it in
    // the caller's thread.
    std::string ioError;
    std::string pendingHead;
    std::string pendingBody;
    std::string pendingIndexes;

    std::vector<Schema> schemas;
    std::vector<Channel> channels;
    std::vector<ChunkInfo> chunkInfos;
    // Name, then offset and length of the whole record, head included.
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> metadataIndex;
    Statistics stats;

    // Writes every byte of `parts`; throws naming the file.
    void writeAll(const iovec* parts, int count) const {
        // A copy that may be changed, as a short write moves the start of the part it stopped in.
        std::vector<iovec> left(parts, parts + count);
        std::size_t first = 0;
        while (first < left.size()) {
            const ssize_t n =
                ::writev(fd, left.data() + first, static_cast<int>(left.size() - first));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failErrno(path, "cannot write");
            }
            auto done = static_cast<std::size_t>(n);
            // With parts of 10 and 20 bytes and 15 written, the first part is passed, 5 bytes
            // remain, and the second goes on from its byte 5 with 15 left. Empty parts are passed
            // here too.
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

    // Waits until the I/O thread has written what it was given; throws its failure, if any.
    void waitForIo() {
        // Without a running thread the caller writes by itself, and nothing can be outstanding.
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

    // Body of the I/O thread: sleeps until it gets a chunk or is told to stop, writes, and reports
    // back. It leaves only when not busy, so a chunk handed over before the stop is still written.
    void ioLoop() {
        std::unique_lock<std::mutex> lock(ioMutex);
        while (true) {
            ioWake.wait(lock, [&] { return ioBusy || ioStop; });
            if (!ioBusy) {
                return;
            }
            // The write runs unlocked. The other side leaves the pending strings alone meanwhile,
            // because it waits for `ioBusy` to fall before it fills them.
            lock.unlock();
            std::string error;
            // An exception leaving a thread's function would end the program, so the error is
            // carried over as text.
            try {
                iovec parts[3] = {{pendingHead.data(), pendingHead.size()},
                                  {pendingBody.data(), pendingBody.size()},
                                  {pendingIndexes.data(), pendingIndexes.size()}};
                writeAll(parts, 3);
            } catch (const std::exception& e) {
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

    // May be called again, as `close` and the destructor both do: after the join the thread is no
    // longer joinable.
    void stopIo() {
        if (!io.joinable()) {
            return;
        }
        {
            // Set under the mutex, or the thread could test its condition, miss the change and
            // then sleep through the wake-up.
            std::lock_guard<std::mutex> lock(ioMutex);
            ioStop = true;
        }
        ioWake.notify_all();
        io.join();
    }

    // Writes from the caller's thread, after whatever the I/O thread still holds, so that bytes
    // keep their order in the file. `offset` moves only on success, and the CRC of the data is
    // left to the caller.
    void writeBytes(const iovec* parts, int count) {
        if (failed) {
            fail(path, "an earlier write failed");
        }
        waitForIo();
        std::uint64_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += parts[i].iov_len;
        }
        try {
            writeAll(parts, count);
        } catch (...) {
            failed = true;
            throw;
        }
        offset += total;
    }

    // For bytes of the data section that stand outside chunks: the magic with the header, and
    // metadata.
    void writeString(const std::string& bytes) {
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        writeBytes(&part, 1);
        dataCrc = crcOf(dataCrc, bytes.data(), bytes.size());
    }

    // Takes in only what was added since the last call: with 100 bytes done and 130 in the buffer,
    // it reads 30. A length must therefore be patched before its record is counted here.
    void updateRecordsCrc() {
        recordsCrc = crcOf(recordsCrc, records.data() + crcDone, records.size() - crcDone);
        crcDone = records.size();
    }

    // Closes the current buffer as one chunk and leaves a clean state for the next. An empty
    // buffer writes nothing; schemas and channels without a message still make a chunk, with both
    // times 0.
    void flushChunk() {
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
        // The length of what follows: both times, the unpacked size, the CRC, the name with its
        // prefix, the packed size and the body. With "zstd" and a body of 1000 bytes it is 32 + 4
        // + 8 + 1000 = 1044.
        put<std::uint64_t>(head, 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + body->size());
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
        // Where the first index will stand in the file, right behind the chunk; each offset noted
        // below is that plus the indexes built so far.
        const std::uint64_t indexStart = offset + info.length;
        for (const auto& entry : chunkIndex) {
            info.messageIndexOffsets[entry.first] = indexStart + indexes.size();
            indexes.push_back(static_cast<char>(OpMessageIndex));
            // Channel, size of the array, then 16 bytes for each message: three messages make 2 +
            // 4 + 48 = 54.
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
        // Goes in the order of the bytes in the file: head, body, indexes. The result reaches
        // `dataCrc` only after the write or the hand-over has gone through.
        std::uint32_t crc = crcOf(dataCrc, head.data(), head.size());
        crc = crcCombine(crc, bodyCrc, body->size());
        crc = crcOf(crc, indexes.data(), indexes.size());
        if (io.joinable()) {
            // The I/O thread writes this chunk while the next one fills; the buffer it wrote
            // last becomes the next chunk's, so no memory is allocated anew.
            if (failed) {
                fail(path, "an earlier write failed");
            }
            // At most one chunk is on its way at a time. If the last is still being written the
            // caller waits here, and an error from it comes up before its buffers are used again.
            waitForIo();
            // Summed before the strings are moved or swapped, as that changes the size of what
            // `body` points to.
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
            offset += total;
        } else {
            iovec parts[3] = {{head.data(), head.size()},
                              {const_cast<char*>(body->data()), body->size()},
                              {indexes.data(), indexes.size()}};
            writeBytes(parts, 3);
        }
        dataCrc = crc;

        chunkInfos.push_back(std::move(info));
        ++stats.chunkCount;
        // After a swap this still holds the chunk written before, so it has to be emptied; its
        // memory stays for the next one.
        records.clear();
        recordsCrc = 0;
        crcDone = 0;
        chunkHasMessages = false;
        chunkIndex.clear();
    }

    // Looks at the size only once a record is whole, so a record is not split between chunks. A
    // message larger than the chunk size makes its chunk that much larger.
    void afterRecord() {
        if (records.size() >= options.chunkSize) {
            flushChunk();
        }
    }

    // Puts the head of a message into the buffer. The caller then appends the data and calls
    // `endMessage` with the buffer's size from before this call. The checks come before the first
    // change, so a refused message leaves the chunk as it was.
    void beginMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                      std::uint64_t publishTime) {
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
        // Taken before the opcode is added, so that the index points at the start of the record.
        chunkIndex[channelId].emplace_back(logTime, records.size());
        records.push_back(static_cast<char>(OpMessage));
        put<std::uint64_t>(records, 0); // patched once the data is in
        put<std::uint16_t>(records, channelId);
        put<std::uint32_t>(records, sequence);
        put<std::uint64_t>(records, logTime);
        put<std::uint64_t>(records, publishTime);
    }

    void endMessage(std::size_t start, std::uint16_t channelId, std::uint64_t logTime) {
        // The length stands one byte behind `start`, after the opcode. For a record from 100 to
        // 150 it is 150 - 100 - 9 = 41: 22 bytes of message head and 19 of data.
        patch<std::uint64_t>(records, start + 1, records.size() - start - kRecordHead);
        // The first message sets both ends. Starting from 0 instead, the minimum would stay 0; the
        // statistics of the whole file are begun the same way.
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
        afterRecord();
    }
};

// Creates the file, or empties an existing one, and writes the magic and the header before the I/O
// thread starts, so that these go out directly.
McapWriter::McapWriter(const std::string& path, WriterOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->options = std::move(options);
    if (impl_->options.chunkSize == 0) {
        // With a size of 1 each message ends its chunk.
        impl_->options.chunkSize = 1;
    }
    // Room for a chunk and a little beyond it, so the buffer seldom grows while it fills. The
    // limit of 64 MiB keeps a very large setting from taking its memory at once.
    impl_->records.reserve(std::min<std::size_t>(impl_->options.chunkSize, 64 * 1024 * 1024) +
                           4096);
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (impl_->fd < 0) {
        failErrno(path, "cannot create the file");
    }
    std::string start(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    std::string header;
    // The profile, left empty, then the library, in the order in which the reader takes them.
    putString(header, "");
    putString(header, impl_->options.library);
    putRecord(start, OpHeader, header);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        impl_->writeString(start);
    } catch (...) {
        ::close(impl_->fd);
        throw;
    }
    if (impl_->options.backgroundWrites) {
        // The thread works on the Impl, which must outlive it; the destructor joins the thread
        // before the Impl is freed.
        impl_->io = std::thread([impl = impl_.get()] { impl->ioLoop(); });
    }
}

// Closes a file that the caller did not, but can only log a failure, as a destructor must not
// throw. A caller who has to know the outcome calls `close` itself.
McapWriter::~McapWriter() {
    try {
        close();
    } catch (const std::exception& e) {
        logLine(LogKind::Failure, e.what());
    }
    // `close` may have thrown before it joined the thread, and destroying a thread that is still
    // joinable ends the program.
    impl_->stopIo();
    if (impl_->fd >= 0) {
        ::close(impl_->fd);
    }
}

// Ids count up from 1, because 0 in a channel means no schema. The record waits in the current
// chunk, whose size is looked at only after a message.
std::uint16_t McapWriter::addSchema(const std::string& name, const std::string& encoding,
                                    const std::string& data) {
    Schema schema{static_cast<std::uint16_t>(impl_->schemas.size() + 1), name, encoding, data};
    putRecord(impl_->records, OpSchema, schemaContent(schema));
    impl_->schemas.push_back(schema);
    ++impl_->stats.schemaCount;
    return schema.id;
}

// Ids count up from 0. To a reader going forwards, a channel exists only once its record has
// passed, so it has to be added before its first message; `beginMessage` insists on that.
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

// `start` is read before the head goes in, since `endMessage` finds the length field from it. The
// data is copied into the chunk, so the caller may reuse its buffer on return.
void McapWriter::addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                            std::uint64_t publishTime, const void* data, std::size_t size) {
    const std::size_t start = impl_->records.size();
    impl_->beginMessage(channelId, sequence, logTime, publishTime);
    impl_->records.append(static_cast<const char*>(data), size);
    impl_->endMessage(start, channelId, logTime);
}

// Lets `fill` write the data straight into the chunk's buffer and saves a copy. It may only
// append: the string also holds the chunk's earlier records, and what it adds becomes the
// message's length.
void McapWriter::addMessage(std::uint16_t channelId, std::uint32_t sequence, std::uint64_t logTime,
                            std::uint64_t publishTime,
                            const std::function<void(std::string&)>& fill) {
    const std::size_t start = impl_->records.size();
    impl_->beginMessage(channelId, sequence, logTime, publishTime);
    try {
        fill(impl_->records);
    } catch (...) {
        // Takes the unfinished message back: the buffer returns to its old length and the index
        // loses the point from `beginMessage`. CRC and statistics need no undoing, as they change
        // only in `endMessage`.
        impl_->records.resize(start);
        auto& points = impl_->chunkIndex[channelId];
        points.pop_back();
        // An empty list left behind would be written as a message index without entries.
        if (points.empty()) {
            impl_->chunkIndex.erase(channelId);
        }
        throw;
    }
    impl_->endMessage(start, channelId, logTime);
}

// Goes to the file at once and not into the chunk, so it stands before messages that are still
// gathering in the buffer.
void McapWriter::addMetadata(const std::string& name,
                             const std::map<std::string, std::string>& values) {
    std::string content;
    putString(content, name);
    putStringMap(content, values);
    std::string record;
    putRecord(record, OpMetadata, content);
    // Correct even while a chunk is being written, as `offset` counts it from the hand-over on.
    const std::uint64_t at = impl_->offset;
    impl_->writeString(record);
    impl_->metadataIndex.push_back({name, {at, record.size()}});
    ++impl_->stats.metadataCount;
}

// Ends the chunk early, whatever its size, and returns once it is written. It does not call
// `fsync`; that is left to `close`.
void McapWriter::flush() {
    impl_->flushChunk();
    impl_->waitForIo();
}

// Finishes the file in a fixed order: the last chunk, the end of the I/O thread, then data end,
// summary, summary offsets, footer and magic in one write. A second call does nothing, even when
// the first one threw.
void McapWriter::close() {
    Impl& w = *impl_;
    if (w.closed || w.fd < 0) {
        return;
    }
    w.closed = true;
    w.flushChunk();
    w.waitForIo();
    w.stopIo();

    std::string end;
    std::string crc;
    // Covers what stands before the data end record, not that record itself, so the reader
    // compares before adding it.
    put<std::uint32_t>(crc, w.dataCrc);
    putRecord(end, OpDataEnd, crc);

    // The summary, grouped by kind, each group's place in the summary offsets.
    const std::uint64_t summaryStart = w.offset + end.size();
    std::string summary;
    std::vector<std::pair<Op, std::pair<std::uint64_t, std::uint64_t>>> groups;
    // Appends the records of one kind and notes where they stand. A kind without records leaves no
    // group, and so no summary offset.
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
    // The fields must keep the order in which `readSummary` takes them for a chunk index; the same
    // holds for the metadata index and the statistics below.
    for (const auto& info : w.chunkInfos) {
        std::string c;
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

    // The offsets stand behind the groups they describe and are no group themselves.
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
    // Worked out before `put` appends it, so it covers the summary and the footer up to this
    // field, but neither the field nor the magic. `readSummary` repeats the sum over the same
    // bytes.
    put<std::uint32_t>(summary, crcOf(0, summary.data(), summary.size()));
    summary.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);

    iovec parts[2] = {{end.data(), end.size()}, {summary.data(), summary.size()}};
    w.writeBytes(parts, 2);
    // Gets the bytes onto the disk before the file is relied on, as `recoverFile` does when it
    // renames the result over the old file.
    if (w.options.syncOnClose && ::fsync(w.fd) != 0) {
        failErrno(w.path, "cannot write");
    }
    if (::close(w.fd) != 0) {
        // The descriptor is given up even when closing it fails; otherwise the destructor would
        // close it a second time.
        w.fd = -1;
        failErrno(w.path, "cannot close");
    }
    w.fd = -1;
}

// Includes a chunk that the I/O thread may still be writing, but not the records waiting in the
// buffer.
std::uint64_t McapWriter::bytesWritten() const { return impl_->offset; }

std::uint64_t McapWriter::messageCount() const { return impl_->stats.messageCount; }

const std::string& McapWriter::path() const { return impl_->path; }

// ---------------------------------------------------------------------------------------------
// Reader

struct McapReader::Impl {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
    std::string profile;
    std::string library;
    // The file ends in a footer and the magic. It decides how `next` takes a record that does not
    // fit: an error in a finished file, the place of the cut in any other.
    bool complete = false;
    bool hasSummary = false;
    std::uint64_t summaryStart = 0;
    std::map<std::uint16_t, Schema> schemas;
    std::map<std::uint16_t, Channel> channels;
    // From the summary's index. `chunksRead` is filled by `next` on its way instead, and emptied
    // by `rewind`.
    std::vector<ChunkInfo> chunks;
    std::vector<ChunkInfo> chunksRead;
    Statistics stats;
    std::map<std::string, std::map<std::string, std::string>> metadata;
    bool truncated = false;
    // The end of the last record read whole, or the start of the record that closes the data.
    std::uint64_t validEnd = 0;

    // Where `next` is: the next record's offset, the data CRC so far, the chunk being read.
    std::uint64_t next = sizeof kMagic;
    std::uint32_t dataCrc = 0;
    // The outer record loaded last. For a chunk stored as it is, `plain` points into this string,
    // so it must not be filled again until the chunk is used up.
    std::string content;
    std::string unpacked;
    const unsigned char* plain = nullptr;
    std::uint64_t plainSize = 0;
    std::uint64_t plainAt = 0;
    std::string chunkWhat;
    bool finished = false;

    // Fills `into` completely or throws. Short reads are continued, and `pread` takes its offset
    // each time, so looking at the summary or at metadata does not disturb the walk through the
    // records.
    void readAt(std::uint64_t at, void* into, std::size_t count) const {
        auto* p = static_cast<char*>(into);
        std::size_t done = 0;
        while (done < count) {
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

    // Works from the end of the file. No footer there means a file cut short, which is no error
    // and leaves `complete` false; a footer whose summary does not hold together throws.
    void readSummary() {
        // The footer has a fixed size, so it is found by counting back from the end: 9 + 20 + 8 =
        // 37 bytes.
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
        // Passes over the start of the summary offsets, which is not needed since the summary is
        // read whole.
        footer.get<std::uint64_t>();
        const auto summaryCrc = footer.get<std::uint32_t>();
        // A start of 0 says that the file has no summary. It still counts as complete.
        if (summaryStart == 0) {
            return;
        }
        const std::uint64_t footerAt = size - tail;
        if (summaryStart > footerAt) {
            fail(path, "the footer points past the end of the file");
        }
        const std::string summary = bytesAt(summaryStart, footerAt - summaryStart);
        // 0 stands for a CRC that was not computed, here as for chunks and the data section.
        if (summaryCrc != 0) {
            std::uint32_t crc = crcOf(0, summary.data(), summary.size());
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
            // Limited to the record's own length: fields that run past it fail, and bytes beyond
            // the known fields are passed over.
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
                    // The index gives only the place; the values are in the data section. They are
                    // fetched from there, without the record's head.
                    const std::string record = bytesAt(at + kRecordHead, length2 - kRecordHead);
                    Cursor m(reinterpret_cast<const unsigned char*>(record.data()), record.size(),
                             path + ": a metadata record");
                    // Reads past the name to reach the map behind it.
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

// Checks the magic and the header, loads the summary if there is one and stands before the first
// record. A file cut short is accepted; one that does not begin as MCAP throws, with the
// descriptor closed first because no destructor will run.
McapReader::McapReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    r.path = path;
    r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) {
        failErrno(path, "cannot open");
    }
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
        if (r.size >= sizeof kMagic + kRecordHead) {
            unsigned char head[kRecordHead];
            r.readAt(sizeof kMagic, head, sizeof head);
            Cursor h(head, sizeof head, path + ": the header");
            const auto op = h.get<std::uint8_t>();
            const auto length = h.get<std::uint64_t>();
            if (op != OpHeader) {
                fail(path, "not an MCAP file (no header)");
            }
            // A file cut inside its header still opens, with profile and library left empty.
            if (length <= r.size - sizeof kMagic - kRecordHead) {
                const std::string content = r.bytesAt(sizeof kMagic + kRecordHead, length);
                Cursor c(reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                         path + ": the header");
                r.profile = c.string();
                r.library = c.string();
            }
        }
        r.readSummary();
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
bool McapReader::truncated() const { return impl_->truncated; }
std::uint64_t McapReader::validEnd() const { return impl_->validEnd; }
const std::vector<ChunkInfo>& McapReader::chunksRead() const { return impl_->chunksRead; }
const std::string& McapReader::path() const { return impl_->path; }

// Starts from the first record on each call. Returning false from `f` stops the walk, and
// `truncated` and `validEnd` then tell only about the part that was read. The view is good only
// during the call.
void McapReader::readMessages(const std::function<bool(const MessageView&)>& f) {
    rewind();
    MessageView m;
    while (next(m)) {
        if (!f(m)) {
            return;
        }
    }
}

// Sets back the position and what belongs to one pass. Schemas, channels and metadata already met
// are kept.
void McapReader::rewind() {
    Impl& r = *impl_;
    r.truncated = false;
    r.chunksRead.clear();
    r.next = sizeof kMagic;
    // The writer's CRC begins with the magic, so the check has to begin there as well.
    r.dataCrc = crcOf(0, kMagic, sizeof kMagic);
    r.validEnd = r.next;
    r.plain = nullptr;
    r.plainSize = 0;
    r.plainAt = 0;
    r.finished = false;
}

// Gives the next message in file order, whatever its log time, or false at the end of the data.
// Schemas, channels and metadata on the way are stored before the messages behind them are given
// out. `m.data` points into the reader's buffers and holds until a later call loads another
// record.
bool McapReader::next(MessageView& m) {
    Impl& r = *impl_;
    const auto message = [&](Cursor& c, std::uint64_t length) {
        m.channelId = c.get<std::uint16_t>();
        m.sequence = c.get<std::uint32_t>();
        m.logTime = c.get<std::uint64_t>();
        m.publishTime = c.get<std::uint64_t>();
        // Content shorter than the 22 bytes of the head has already failed in the reads above, so
        // the difference cannot wrap.
        m.size = static_cast<std::size_t>(length - kMessageHead);
        m.data = c.take(m.size);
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
            // Moved on before the record is handled, as a message returns from here and the next
            // call has to go on behind it.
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
            // A file without a footer counts as cut even when it stops exactly at the end of a
            // record.
            r.truncated = !r.complete || at != r.size;
            r.finished = true;
            return false;
        }
        unsigned char head[kRecordHead];
        r.readAt(at, head, sizeof head);
        Cursor h(head, sizeof head, r.path + ": record at byte " + std::to_string(at));
        const auto op = h.get<std::uint8_t>();
        const auto length = h.get<std::uint64_t>();
        // Checked before memory is taken for the content. At byte 1000 of a file of 1500, a record
        // can hold at most 1500 - 1000 - 9 = 491 bytes. No kind has the number 0, so a run of zero
        // bytes stops here too.
        if (op == 0 || length > r.size - at - kRecordHead) {
            if (r.complete) {
                fail(r.path, "record at byte " + std::to_string(at) + " is damaged");
            }
            r.truncated = true;
            r.finished = true;
            return false;
        }
        if (op == OpDataEnd || op == OpFooter) {
            // The record's own bytes are not yet in `dataCrc`, which matches what `close` stored.
            if (op == OpDataEnd && length >= 4) {
                unsigned char crcBytes[4];
                r.readAt(at + kRecordHead, crcBytes, 4);
                Cursor c(crcBytes, 4, r.path);
                const auto expected = c.get<std::uint32_t>();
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
        // Head and content of each outer record, chunks in their packed form, just as they stand
        // in the file.
        r.dataCrc = crcOf(r.dataCrc, head, sizeof head);
        r.dataCrc = crcOf(r.dataCrc, r.content.data(), r.content.size());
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
            if (!r.chunksRead.empty()) {
                const auto channel = c.get<std::uint16_t>();
                // Message indexes follow the chunk they describe, so they belong to the one read
                // last. The lengths are summed with their heads, as the writer counts them.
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
            // Stays in `content` for a chunk stored as it is, which saves a copy; otherwise it is
            // moved to the unpacked bytes.
            const unsigned char* plain = body;
            if (!info.compression.empty()) {
                decompressRecords(info.compression, body, info.compressedSize, r.unpacked,
                                  info.uncompressedSize, r.chunkWhat);
                plain = reinterpret_cast<const unsigned char*>(r.unpacked.data());
            } else if (info.uncompressedSize != info.compressedSize) {
                fail(r.path, "chunk at byte " + std::to_string(at) + ": its sizes differ");
            }
            // Taken over the unpacked records, and before a message of the chunk is given out.
            if (crc != 0 && crcOf(0, plain, info.uncompressedSize) != crc) {
                fail(r.path, "chunk at byte " + std::to_string(at) + ": the CRC does not match");
            }
            // Only a chunk that has passed its checks is listed and opened for reading.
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
    // Reached when `next` is called again after the end; `rewind` makes it read once more.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Recovery

std::uint64_t recoverFile(const std::string& input, const std::string& output) {
    McapReader reader(input);
    // Stands beside the output, so the rename stays in one directory and replaces the file in one
    // step. Until then an existing output is untouched, also when it is the input itself.
    const std::string temporary = output + ".recovering";
    std::uint64_t kept = 0;
    try {
        // Read once to find the compression of the chunks and the metadata, then write.
        Compression compression = Compression::None;
        bool first = true;
        // From the ids of the input to those of the new file, as the writer gives out its own in
        // the order of the calls. If schema 5 is the first one needed, it becomes 1.
        std::map<std::uint16_t, std::uint16_t> schemaIds;
        std::map<std::uint16_t, std::uint16_t> channelIds;
        std::unique_ptr<McapWriter> writer;
        reader.readMessages([&](const MessageView& m) {
            // The writer is made only now because the compression to keep is known once the first
            // chunk has been read.
            if (first) {
                first = false;
                const std::string name =
                    reader.chunksRead().empty() ? "" : reader.chunksRead().back().compression;
                compression = name == "zstd"  ? Compression::Zstd
                              : name == "lz4" ? Compression::Lz4
                                              : Compression::None;
                WriterOptions options;
                options.compression = compression;
                options.library = reader.library();
                options.syncOnClose = true;
                writer = std::make_unique<McapWriter>(temporary, options);
            }
            if (channelIds.count(m.channelId) == 0) {
                const Channel& channel = reader.channels().at(m.channelId);
                std::uint16_t schemaId = 0;
                if (channel.schemaId != 0) {
                    if (schemaIds.count(channel.schemaId) == 0) {
                        const Schema& s = reader.schemas().at(channel.schemaId);
                        schemaIds[channel.schemaId] = writer->addSchema(s.name, s.encoding, s.data);
                    }
                    schemaId = schemaIds[channel.schemaId];
                }
                channelIds[m.channelId] = writer->addChannel(
                    schemaId, channel.topic, channel.messageEncoding, channel.metadata);
            }
            writer->addMessage(channelIds[m.channelId], m.sequence, m.logTime, m.publishTime,
                               m.data, m.size);
            ++kept;
            return true;
        });
        // No message was kept. An output is written all the same, with the channels and metadata
        // that were found.
        if (!writer) {
            WriterOptions options;
            options.library = reader.library();
            options.syncOnClose = true;
            writer = std::make_unique<McapWriter>(temporary, options);
        }
        // Channels that had no message in the part kept.
        for (const auto& entry : reader.channels()) {
            if (channelIds.count(entry.first) == 0) {
                const Channel& channel = entry.second;
                std::uint16_t schemaId = 0;
                // Here a schema that the input does not hold leaves the channel with id 0 and does
                // not stop the recovery.
                if (channel.schemaId != 0 && reader.schemas().count(channel.schemaId) != 0) {
                    if (schemaIds.count(channel.schemaId) == 0) {
                        const Schema& s = reader.schemas().at(channel.schemaId);
                        schemaIds[channel.schemaId] = writer->addSchema(s.name, s.encoding, s.data);
                    }
                    schemaId = schemaIds[channel.schemaId];
                }
                channelIds[entry.first] = writer->addChannel(
                    schemaId, channel.topic, channel.messageEncoding, channel.metadata);
            }
        }
        for (const auto& entry : reader.metadata()) {
            writer->addMetadata(entry.first, entry.second);
        }
        // Called here and not left to the destructor, which would only log a failure; the
        // unfinished file would then be renamed into place.
        writer->close();
        writer.reset();
        if (std::rename(temporary.c_str(), output.c_str()) != 0) {
            failErrno(output, "cannot rename the recovered file into place");
        }
    } catch (...) {
        // The writer was destroyed on leaving the `try` block, so the file is closed by now and
        // can be removed.
        std::remove(temporary.c_str());
        throw;
    }
    return kept;
}

} // namespace qn::record
