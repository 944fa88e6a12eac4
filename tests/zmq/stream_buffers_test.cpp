/*
 * Exercises the stream buffers at their edges: moving a put pointer further than an int can count,
 * stopping output at a limit, and telling a reader how much input is left. The last matters to
 * FieldReader, which compares a claimed size with the remaining bytes before it allocates.
 */
#include "zmq/stream_buffers.hpp"

#include <qn/serialization.hpp>

#include "expect_throw.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using qn::zmq::detail::GrowBuffer;
using qn::zmq::detail::PutBuffer;
using qn::zmq::detail::SpanBuffer;

// A put area over address space that is reserved but never touched: large steps cost nothing.
struct ReservedArea : PutBuffer {
    // PROT_NONE makes any access fault, so just the pointer arithmetic may be tried here. If the
    // mapping fails, begin_ stays null, which the test checks and the destructor respects.
    explicit ReservedArea(std::size_t size) : size_(size) {
        void* block =
            ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block != MAP_FAILED) {
            begin_ = static_cast<char*>(block);
            setp(begin_, begin_ + size);
        }
    }
    ~ReservedArea() override {
        if (begin_ != nullptr) {
            ::munmap(begin_, size_);
        }
    }
    using PutBuffer::advance;
    std::size_t put() const { return static_cast<std::size_t>(pptr() - pbase()); }
    char* begin_ = nullptr;
    std::size_t size_;
};

TEST(StreamBuffers, ThePutPointerMovesOnPastTwoGibibytes) {
    constexpr std::size_t gib = std::size_t(1) << 30;
    ReservedArea area(5 * gib);
    ASSERT_NE(area.begin_, nullptr);
    // An int holds less than 2 GiB: a step of that size in one pbump lands before the block.
    area.advance(2 * gib + 7);
    EXPECT_EQ(area.put(), 2 * gib + 7);
    area.advance(2 * gib);
    EXPECT_EQ(area.put(), 4 * gib + 7);
}

TEST(StreamBuffers, AGrowBufferRefusesBytesBeyondItsLimit) {
    GrowBuffer buffer;
    buffer.setLimit(1000);
    std::ostream out(&buffer);
    // Single characters and blocks enter a stream buffer by different functions, so the limit has
    // to hold in both.
    for (const bool byChar : {false, true}) {
        SCOPED_TRACE(byChar ? "one character at a time" : "in blocks");
        buffer.reset();
        out.clear();
        const std::string block(600, 'x');
        if (byChar) {
            for (int i = 0; i < 1001 && out; ++i) {
                out.put('x');
            }
        } else {
            out << block << block;
        }
        EXPECT_FALSE(out);
        EXPECT_TRUE(buffer.overLimit());
        EXPECT_LE(buffer.size(), 1000u);
    }
    // Resetting the buffer clears its over-limit mark but keeps the limit. The stream has its own
    // error state, which needs the separate clear.
    buffer.reset();
    out.clear();
    out << std::string(1000, 'y');
    EXPECT_TRUE(out);
    EXPECT_FALSE(buffer.overLimit());
    EXPECT_EQ(buffer.size(), 1000u);
}

TEST(StreamBuffers, ASpanTellsTheBytesLeftSoASizeBeyondThemIsRefusedBeforeAllocating) {
    // An id, then a buffer field claiming 512 MiB, with 20 bytes behind it.
    std::string payload(4, '\0');
    const std::uint64_t claimed = std::uint64_t(512) << 20;
    char size[8];
    for (int i = 0; i < 8; ++i) {
        // Low byte first: 512 MiB is 0x20000000, so byte 3 is 0x20 and the others are 0.
        size[i] = static_cast<char>(claimed >> (8 * i) & 0xff);
    }
    payload.append(size, 8);
    payload.append(20, 'z');
    SpanBuffer span;
    span.reset(payload.data(), payload.size());
    std::istream in(&span);
    // 4 + 8 + 20 = 32 bytes, of which 28 are left from offset 4.
    EXPECT_EQ(in.seekg(0, std::ios::end).tellg(), std::streampos(32));
    in.seekg(4);
    EXPECT_EQ(span.left(), 28u);
    in.seekg(0);

    std::int32_t id = -1;
    qn::PoolBuffer bytes;
    qn::FieldReader read(in, "test::Blob");
    EXPECT_THROW_MSG(read(id, bytes), std::runtime_error,
                     "cannot read test::Blob: a size of 536870912 is more than the data holds");
}

} // namespace
