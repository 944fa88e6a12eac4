// Message fields written and read through qn::Message against the same bytes written and read by
// hand with stream calls, for a frame of 1 MiB of pixels and for a small message of numbers and a
// string. Both sides write into and read from the same kind of memory stream.
#include <qn/serialization.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// A stream buffer over a fixed block of memory that can seek, as a received message's is.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::vector<char>& memory) : memory_(memory) { rewind(); }
    // Both areas always span the whole block, whatever was written before, so a reader sees the
    // end of the data only if the vector has been cut to the message's length. No overflow or
    // underflow is overridden: a write past the block or a read past its end fails on the stream
    // instead of growing the memory.
    void rewind() {
        setp(memory_.data(), memory_.data() + memory_.size());
        setg(memory_.data(), memory_.data(), memory_.data() + memory_.size());
    }
    // Counts from the last rewind(), so it gives the size of one message when each pass rewinds
    // first.
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }

protected:
    // Moves only the read position and ignores the open mode. With 100 bytes and the reader at 40,
    // an offset of 10 from the current position gives 50, and an offset of 0 just reports 40. A
    // target outside the block returns -1 and leaves the position as it was.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        char* base = eback();
        char* at = dir == std::ios_base::beg ? base : dir == std::ios_base::cur ? gptr() : egptr();
        at += off;
        if (at < base || at > egptr()) {
            return pos_type(off_type(-1));
        }
        setg(base, at, egptr());
        return pos_type(at - base);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }

private:
    // Held by reference, with raw pointers into its storage: the vector must outlive the buffer,
    // and a resize that moves the storage needs a rewind() before the next use.
    std::vector<char>& memory_;
};

struct Image : qn::Message<Image> {
    static constexpr const char* typeName = "bench::Image";
    template <class Fields>
    void fields(Fields& f) {
        // This order is the byte layout that the hand-written pair below must follow, so a change
        // here needs the same change there.
        f(width, height, index, stamp, orientation, pixels);
    }
    std::int32_t width = 1024;
    std::int32_t height = 1024;
    std::uint64_t index = 7;
    std::int64_t stamp = 1234567;
    qn::types::Mat<double, 3, 1> orientation{{0.1, 0.2, 0.3}};
    qn::PoolBuffer pixels;
};

struct Reading : qn::Message<Reading> {
    static constexpr const char* typeName = "bench::Reading";
    template <class Fields>
    void fields(Fields& f) {
        f(index, stamp, width, height, rotation, angle, name, value);
    }
    std::uint64_t index = 7;
    std::int64_t stamp = 1234567;
    std::int32_t width = 640;
    std::int32_t height = 480;
    qn::types::Mat<double, 3, 3> rotation{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    double angle = 12.5;
    std::string name = "mean";
    double value = 127.25;
};

template <class T>
void put(std::ostream& out, const T& value) {
    // Copies the object's bytes as they lie in memory, which suits the plain numbers passed here.
    // A string or buffer would write its internal pointers, so those are written as a length and
    // then their contents.
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
void get(std::istream& in, T& value) {
    in.read(reinterpret_cast<char*>(&value), sizeof value);
}

// The hand-written forms of the same bytes (the host is little-endian).
void writeByHand(std::ostream& out, const Image& m) {
    put(out, m.width);
    put(out, m.height);
    put(out, m.index);
    put(out, m.stamp);
    // The element count is fixed by the type, so no length goes before the three doubles. The
    // pixels vary in size and carry a 64-bit length. The frame is 4 + 4 + 8 + 8 + 24 + 8 = 56
    // bytes plus the pixels.
    out.write(reinterpret_cast<const char*>(m.orientation.elements.data()), 3 * sizeof(double));
    const std::uint64_t size = m.pixels.size();
    put(out, size);
    out.write(m.pixels.data(), static_cast<std::streamsize>(size));
}
void readByHand(std::istream& in, Image& m) {
    get(in, m.width);
    get(in, m.height);
    get(in, m.index);
    get(in, m.stamp);
    in.read(reinterpret_cast<char*>(m.orientation.elements.data()), 3 * sizeof(double));
    std::uint64_t size = 0;
    get(in, size);
    // A buffer is acquired on every read, so the cost of the pool is part of the measured time.
    m.pixels = qn::globalMemoryPool().acquire(size);
    in.read(m.pixels.data(), static_cast<std::streamsize>(size));
}
// With the default values this comes to 8 + 8 + 4 + 4 + 72 + 8 + 8 + 4 + 8 = 124 bytes, the 4
// being the characters of the name.
void writeByHand(std::ostream& out, const Reading& m) {
    put(out, m.index);
    put(out, m.stamp);
    put(out, m.width);
    put(out, m.height);
    out.write(reinterpret_cast<const char*>(m.rotation.elements.data()), 9 * sizeof(double));
    put(out, m.angle);
    const std::uint64_t size = m.name.size();
    put(out, size);
    out.write(m.name.data(), static_cast<std::streamsize>(size));
    put(out, m.value);
}
void readByHand(std::istream& in, Reading& m) {
    get(in, m.index);
    get(in, m.stamp);
    get(in, m.width);
    get(in, m.height);
    in.read(reinterpret_cast<char*>(m.rotation.elements.data()), 9 * sizeof(double));
    get(in, m.angle);
    std::uint64_t size = 0;
    get(in, size);
    // The string must have its full length before the read, which writes straight into its
    // characters.
    m.name.resize(size);
    in.read(m.name.data(), static_cast<std::streamsize>(size));
    get(in, m.value);
}

template <class M>
M sample() {
    M m;
    // Only Image has pixels; the discarded branch is not instantiated for Reading, which would not
    // compile with it.
    if constexpr (std::is_same_v<M, Image>) {
        m.pixels = qn::globalMemoryPool().acquire(std::size_t(1) << 20);
        std::memset(m.pixels.data(), 0x5a, m.pixels.size());
    }
    return m;
}

template <class M, bool byHand>
void BM_Write(benchmark::State& state) {
    const M message = sample<M>();
    // Room for one frame, 1048576 + 56 bytes, with some to spare, but not for two.
    std::vector<char> memory((std::size_t(1) << 20) + 4096);
    MemoryBuffer buffer(memory);
    std::ostream out(&buffer);
    for (auto _ : state) {
        // Each pass overwrites the last one. Without this the second frame would run out of room
        // and the stream would stay in a failed state.
        buffer.rewind();
        if constexpr (byHand) {
            writeByHand(out, message);
        } else {
            message.serialize(out);
        }
        benchmark::DoNotOptimize(memory.data());
    }
    // written() covers the last pass alone, and every pass writes the same message, so multiplying
    // by the iterations gives the total.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.written()));
}

template <class M, bool byHand>
void BM_Read(benchmark::State& state) {
    const M message = sample<M>();
    std::vector<char> memory((std::size_t(1) << 20) + 4096);
    MemoryBuffer buffer(memory);
    std::ostream out(&buffer);
    // Both variants read bytes produced by serialize(), so readByHand must match that layout
    // exactly.
    message.serialize(out);
    // Cuts the block to the message before the input buffer takes its pointers, so the reader's
    // end is the message's end. The size is also used for the byte count below.
    memory.resize(buffer.written());
    MemoryBuffer input(memory);
    std::istream in(&input);
    // One object is reused for all passes, so a string that already has room is not allocated
    // again.
    M read;
    for (auto _ : state) {
        input.rewind();
        // An end-of-file or error flag left by one pass would make the reads of the next do
        // nothing.
        in.clear();
        if constexpr (byHand) {
            readByHand(in, read);
        } else {
            read.deserialize(in);
        }
        benchmark::DoNotOptimize(&read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * memory.size()));
}

// The wrappers give each template instance a plain function name, which is the name shown in the
// results.
void BM_Fields_WriteFrame(benchmark::State& s) { BM_Write<Image, false>(s); }
void BM_ByHand_WriteFrame(benchmark::State& s) { BM_Write<Image, true>(s); }
void BM_Fields_ReadFrame(benchmark::State& s) { BM_Read<Image, false>(s); }
void BM_ByHand_ReadFrame(benchmark::State& s) { BM_Read<Image, true>(s); }
void BM_Fields_WriteSmall(benchmark::State& s) { BM_Write<Reading, false>(s); }
void BM_ByHand_WriteSmall(benchmark::State& s) { BM_Write<Reading, true>(s); }
void BM_Fields_ReadSmall(benchmark::State& s) { BM_Read<Reading, false>(s); }
void BM_ByHand_ReadSmall(benchmark::State& s) { BM_Read<Reading, true>(s); }

BENCHMARK(BM_Fields_WriteFrame);
BENCHMARK(BM_ByHand_WriteFrame);
BENCHMARK(BM_Fields_ReadFrame);
BENCHMARK(BM_ByHand_ReadFrame);
BENCHMARK(BM_Fields_WriteSmall);
BENCHMARK(BM_ByHand_WriteSmall);
BENCHMARK(BM_Fields_ReadSmall);
BENCHMARK(BM_ByHand_ReadSmall);

} // namespace
