/*
 * Turns schemas, channels, strings and maps into the byte layout of MCAP records and reads schemas
 * and channels back. The content builders append fields to a string in a fixed order, and
 * putRecord then frames such content with an opcode and a length. Reading goes through a Cursor
 * that advances with each field, so the read order has to mirror the write order. Groups of
 * records can be compressed or expanded as one block, with failures reported as
 * std::runtime_error. Checksums can be extended piece by piece or joined afterwards.
 */
#include "record/mcap_format.hpp"

#include <isa-l/crc.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace qn::record {

namespace detail {

// Passing the result of one call as crc for the next continues the checksum, so data can be fed in
// pieces.
std::uint32_t crcOf(std::uint32_t crc, const void* data, std::size_t size) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

// Yields the CRC of two adjacent pieces from their separate CRCs, without rereading the bytes. The
// order matters, and secondSize is the byte length of the second piece.
std::uint32_t crcCombine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondSize)));
}

void putString(std::string& out, std::string_view text) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out.append(text.data(), text.size());
}

void putStringMap(std::string& out, const std::map<std::string, std::string>& values) {
    // The prefix is the byte length of the entries, not their count, so they are built separately
    // first and measured.
    std::string entries;
    for (const auto& entry : values) {
        putString(entries, entry.first);
        putString(entries, entry.second);
    }
    put<std::uint32_t>(out, static_cast<std::uint32_t>(entries.size()));
    out += entries;
}

void putCountMap(std::string& out, const std::map<std::uint16_t, std::uint64_t>& values) {
    // Each entry takes 2 bytes of key and 8 of value, so the byte length is known up front: 3
    // entries give 30.
    put<std::uint32_t>(out, static_cast<std::uint32_t>(values.size() * 10));
    for (const auto& entry : values) {
        put<std::uint16_t>(out, entry.first);
        put<std::uint64_t>(out, entry.second);
    }
}

// A record: opcode, content length, content.
void putRecord(std::string& out, Op op, const std::string& content) {
    out.push_back(static_cast<char>(op));
    // The length excludes the 9 bytes of opcode and length field, so 5 bytes of content make a
    // 14-byte record.
    put<std::uint64_t>(out, content.size());
    out += content;
}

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

// Call this directly after the failed operation, since another library call in between may
// overwrite errno.
[[noreturn]] void failErrno(const std::string& path, const char* doing) {
    fail(path, std::string(doing) + ": " + std::strerror(errno));
}

// Must consume fields in the order schemaContent writes them; change both together.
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
    // The map comes last, matching channelContent.
    ch.metadata = c.stringMap();
    return ch;
}

std::string compressRecords(Compression compression, const std::string& records,
                            const std::string& path) {
    std::string out;
    if (compression == Compression::Zstd) {
        // The worst-case bound gives the compressor enough room; the string is cut to the real
        // size afterwards.
        out.resize(ZSTD_compressBound(records.size()));
        const std::size_t n =
            ZSTD_compress(out.data(), out.size(), records.data(), records.size(), 1);
        if (ZSTD_isError(n) != 0) {
            fail(path, std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
        }
        out.resize(n);
    } else {
        LZ4F_preferences_t preferences{};
        // A nonzero size makes lz4 store it in the frame header; zero means the size is not
        // recorded.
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

void decompressRecords(const std::string& compression, const unsigned char* data, std::size_t size,
                       std::string& out, std::uint64_t uncompressedSize, const std::string& what) {
    out.resize(uncompressedSize);
    if (compression == "zstd") {
        const std::size_t n = ZSTD_decompress(out.data(), out.size(), data, size);
        // Output larger than the declared size makes zstd return an error, while shorter output is
        // caught by comparing n.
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
        // lz4 returns 0 once the frame is complete; the initial 1 only lets the loop start.
        std::size_t hint = 1;
        while (hint != 0 && read < size) {
            // Both sizes go in as available space and come back as bytes produced and consumed.
            std::size_t outSize = out.size() - done;
            std::size_t inSize = size - read;
            hint = LZ4F_decompress(context, out.data() + done, &outSize, data + read, &inSize,
                                   nullptr);
            // A call that neither reads nor writes would repeat forever, for example when the
            // output is full but the frame continues.
            if (LZ4F_isError(hint) != 0 || (outSize == 0 && inSize == 0)) {
                // The context is a raw pointer, so it must be freed before each throw.
                LZ4F_freeDecompressionContext(context);
                throw std::runtime_error(what + ": the lz4 data is damaged");
            }
            done += outSize;
            read += inSize;
        }
        LZ4F_freeDecompressionContext(context);
        if (done != uncompressedSize) {
            throw std::runtime_error(what + ": the lz4 data is damaged");
        }
    } else {
        throw std::runtime_error(what + ": unknown compression \"" + compression + "\"");
    }
}

} // namespace detail

// These names must match the strings decompressRecords compares against.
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

} // namespace qn::record
