// Internal: the stream buffers between a message's serialize or deserialize and ZeroMQ's frames.
#pragma once

#include <zmq.hpp>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <streambuf>

namespace qn::zmq::detail {

/// A get area over bytes owned elsewhere: the payload frame is read where it lies. It answers
/// seeks within the bytes, so a reader can ask how many are left before it trusts a size.
class SpanBuffer : public std::streambuf {
public:
    void reset(const void* data, std::size_t size) {
        char* begin = static_cast<char*>(const_cast<void*>(data));
        setg(begin, begin, begin + size);
    }
    /// The bytes not read yet.
    std::size_t left() const { return static_cast<std::size_t>(egptr() - gptr()); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

/// A put area that moves on by any count of bytes; `pbump` alone takes an `int`.
class PutBuffer : public std::streambuf {
protected:
    /// Moves the put pointer on by `count` bytes, which the put area holds.
    void advance(std::size_t count);
};

/// A growing put area up to a limit; the bytes can be taken over whole, so large payloads reach
/// ZeroMQ without a copy.
class GrowBuffer : public PutBuffer {
public:
    GrowBuffer();
    ~GrowBuffer() override;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    /// The most bytes a payload may have: a write beyond fails the stream, and `overLimit()`
    /// tells why.
    void setLimit(std::size_t limit) { limit_ = limit; }
    std::size_t limit() const { return limit_; }
    /// Whether a write since the last `reset` went beyond the limit.
    bool overLimit() const { return overLimit_; }
    /// Empties the buffer, keeping its block.
    void reset() {
        setp(begin_, begin_ + std::min(capacity_, limit_));
        overLimit_ = false;
    }
    const char* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - begin_); }
    /// A ZeroMQ message owning the bytes written: a copy for small ones, the block itself for
    /// large ones (the buffer then starts a new block).
    ::zmq::message_t take();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    /// Makes room for `needed` more bytes; false (and `overLimit()`) beyond the limit.
    bool grow(std::size_t needed);

    char* begin_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t limit_ = static_cast<std::size_t>(-1);
    bool overLimit_ = false;
};

/// Restores the formatting state a previous message's code may have changed on a reused stream.
void resetStream(std::ios& stream);

} // namespace qn::zmq::detail
