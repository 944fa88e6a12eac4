// Internal: the stream buffers between a message's serialize or deserialize and ZeroMQ's frames.
#pragma once

#include <zmq.hpp>

#include <cstddef>
#include <ios>
#include <streambuf>

namespace qn::zmq::detail {

/// A get area over bytes owned elsewhere: the payload frame is read where it lies.
class SpanBuffer : public std::streambuf {
public:
    void reset(const void* data, std::size_t size) {
        char* begin = static_cast<char*>(const_cast<void*>(data));
        setg(begin, begin, begin + size);
    }
};

/// A growing put area; the bytes can be taken over whole, so large payloads reach ZeroMQ
/// without a copy.
class GrowBuffer : public std::streambuf {
public:
    GrowBuffer();
    ~GrowBuffer() override;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    /// Empties the buffer, keeping its block.
    void reset() { setp(begin_, begin_ + capacity_); }
    const char* data() const { return begin_; }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - begin_); }
    /// A ZeroMQ message owning the bytes written: a copy for small ones, the block itself for
    /// large ones (the buffer then starts a new block).
    ::zmq::message_t take();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void grow(std::size_t needed);

    char* begin_ = nullptr;
    std::size_t capacity_ = 0;
};

/// Restores the formatting state a previous message's code may have changed on a reused stream.
void resetStream(std::ios& stream);

} // namespace qn::zmq::detail
