/*
 * Lets message code read and write payloads through standard streams while the bytes stay in
 * memory that ZeroMQ can use directly. SpanBuffer reads and seeks over a received frame in place.
 * GrowBuffer collects output in a malloc block that doubles as needed within a limit, and take()
 * turns the result into a message. That block must come from malloc, since it is resized with
 * realloc and released with free, in the end perhaps by ZeroMQ through freeBlock.
 */
#include "stream_buffers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qn::zmq::detail {

namespace {

// Payloads up to this size are copied into ZeroMQ's own message: a copy is cheaper than the
// bookkeeping of handing over a block.
constexpr std::size_t copyLimit = 8192;

void freeBlock(void* data, void*) { std::free(data); }

} // namespace

SpanBuffer::pos_type SpanBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                         std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    const off_type size = egptr() - eback();
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? gptr() - eback()
                                                            : size;
    // Comparing against what lies on either side of the base avoids adding first, which could
    // overflow. With 100 bytes and the position at 40, offsets from -40 to 60 pass; 60 lands on
    // the end.
    if (offset < -base || offset > size - base) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + base + offset, egptr());
    return pos_type(base + offset);
}

SpanBuffer::pos_type SpanBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

void PutBuffer::advance(std::size_t count) {
    // Steps of 2^30 fit an int. For 3 GiB the loop moves twice and the last pbump takes the
    // remaining 1 GiB.
    constexpr std::size_t step = std::size_t(1) << 30;
    for (; count > step; count -= step) {
        pbump(static_cast<int>(step));
    }
    pbump(static_cast<int>(count));
}

GrowBuffer::GrowBuffer() { grow(256); }

GrowBuffer::~GrowBuffer() { std::free(begin_); }

bool GrowBuffer::grow(std::size_t needed) {
    const std::size_t used = begin_ ? size() : 0;
    // Subtracting from the limit keeps used + needed from wrapping around.
    if (needed > limit_ || used > limit_ - needed) {
        overLimit_ = true;
        return false;
    }
    // With a capacity of 256, 200 bytes used and 400 needed, this starts at 512 and doubles to
    // 1024.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 256);
    while (capacity < used + needed) {
        capacity *= 2;
    }
    char* block = static_cast<char*>(std::realloc(begin_, capacity));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    begin_ = block;
    capacity_ = capacity;
    // setp puts the write position back at the start, so advance has to restore it. Ending the
    // area at the limit sends a write beyond it back to grow, which refuses it.
    setp(begin_, begin_ + std::min(capacity_, limit_));
    advance(used);
    return true;
}

GrowBuffer::int_type GrowBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    if (!grow(1)) {
        return traits_type::eof();
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize GrowBuffer::xsputn(const char* s, std::streamsize n) {
    const auto count = static_cast<std::size_t>(n);
    // A write that would pass the limit stores nothing, not a part.
    if (static_cast<std::size_t>(epptr() - pptr()) < count && !grow(count)) {
        return 0;
    }
    std::memcpy(pptr(), s, count);
    advance(count);
    return n;
}

::zmq::message_t GrowBuffer::take() {
    const std::size_t used = size();
    // This path leaves the written bytes in the buffer, so reset() is needed before the next
    // payload; the path for large ones resets itself.
    if (used <= copyLimit) {
        return ::zmq::message_t(begin_, used);
    }
    ::zmq::message_t message(begin_, used, &freeBlock, nullptr);
    // The next payload is likely as large: start there instead of growing again.
    begin_ = nullptr;
    const std::size_t capacity = capacity_;
    capacity_ = 0;
    begin_ = static_cast<char*>(std::malloc(capacity));
    if (begin_ == nullptr) {
        throw std::bad_alloc();
    }
    capacity_ = capacity;
    reset();
    return message;
}

void resetStream(std::ios& stream) {
    // These are the values a newly made stream has.
    stream.clear();
    stream.flags(std::ios::skipws | std::ios::dec);
    stream.precision(6);
    stream.width(0);
    stream.fill(' ');
    stream.exceptions(std::ios::goodbit);
}

} // namespace qn::zmq::detail
