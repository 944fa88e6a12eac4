// The byte-level form of an MCAP file, shared by the writer, the reader and the recovery: the
// record kinds, little-endian fields, CRCs, the schema and channel records, and chunk compression.
#pragma once

#include <qn/record/mcap.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qn::record::detail {

inline constexpr unsigned char kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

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
std::uint32_t crcOf(std::uint32_t crc, const void* data, std::size_t size);
std::uint32_t crcCombine(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize);

template <class U>
void put(std::string& out, U value) {
    char bytes[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        bytes[i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
    out.append(bytes, sizeof bytes);
}

template <class U>
void patch(std::string& out, std::size_t at, U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        out[at + i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

void putString(std::string& out, std::string_view text);
void putStringMap(std::string& out, const std::map<std::string, std::string>& values);
void putCountMap(std::string& out, const std::map<std::uint16_t, std::uint64_t>& values);
// A record: opcode, content length, content.
void putRecord(std::string& out, Op op, const std::string& content);
std::string schemaContent(const Schema& schema);
std::string channelContent(const Channel& channel);

[[noreturn]] void fail(const std::string& path, const std::string& what);
[[noreturn]] void failErrno(const std::string& path, const char* doing);

// Reads little-endian fields from a span, failing with the record's name when it ends early.
class Cursor {
public:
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
    std::map<std::string, std::string> stringMap() {
        const auto bytes = get<std::uint32_t>();
        need(bytes);
        Cursor inner(data_ + at_, bytes, what_);
        at_ += bytes;
        std::map<std::string, std::string> values;
        while (!inner.atEnd()) {
            std::string key = inner.string();
            values[key] = inner.string();
        }
        return values;
    }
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

Schema readSchema(Cursor& c);
Channel readChannel(Cursor& c);

std::string compressRecords(Compression compression, const std::string& records,
                            const std::string& path);
void decompressRecords(const std::string& compression, const unsigned char* data, std::size_t size,
                       std::string& out, std::uint64_t uncompressedSize, const std::string& what);

} // namespace qn::record::detail
