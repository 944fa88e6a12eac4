// A frame buffer taken from the pool, filled and given back, against one buffer reused for ever
// (the limit) and against malloc + fill + free (which may map and fault fresh pages each time).
#include <qn/memorypool.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

namespace {

void frameSizes(benchmark::internal::Benchmark* b) {
    b->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20);
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_MemoryPool_ReusedBuffer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(buffer, 0, size);
    int fill = 0;
    for (auto _ : state) {
        std::memset(buffer, ++fill, size);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    std::free(buffer);
    setBytes(state);
}
BENCHMARK(BM_MemoryPool_ReusedBuffer)->Apply(frameSizes);

void BM_MemoryPool_MallocFree(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    int fill = 0;
    for (auto _ : state) {
        char* buffer = static_cast<char*>(std::malloc(size));
        benchmark::DoNotOptimize(buffer);
        std::memset(buffer, ++fill, size);
        benchmark::ClobberMemory();
        std::free(buffer);
    }
    setBytes(state);
}
BENCHMARK(BM_MemoryPool_MallocFree)->Apply(frameSizes);

void BM_MemoryPool_Acquire(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto& pool = qn::globalMemoryPool();
    {
        // Only the first use of a block pays for its pages, as in a long-running pipeline.
        auto warm = pool.acquire(size);
        std::memset(warm.data(), 0, size);
    }
    int fill = 0;
    for (auto _ : state) {
        auto buffer = pool.acquire(size);
        char* data = buffer.data();
        benchmark::DoNotOptimize(data);
        std::memset(data, ++fill, size);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_MemoryPool_Acquire)->Apply(frameSizes);

// Acquire + release of a 4 KiB block while the pool holds N - 1 other blocks that do not fit the
// request, half of them locked and half unlocked: the cost must not grow with the pool.
void BM_MemoryPool_AcquireRelease(benchmark::State& state) {
    const auto others = static_cast<std::size_t>(state.range(0)) - 1;
    constexpr std::size_t kSize = 4096;
    std::ostringstream report; // the pool prints its records when it goes
    std::streambuf* const coutBuffer = std::cout.rdbuf(report.rdbuf());
    {
        // Nothing ages out while the benchmark runs.
        qn::MemoryPool<std::allocator<char>> pool(std::numeric_limits<std::size_t>::max() - 1);
        std::vector<qn::MemoryPool<std::allocator<char>>::Buffer> held;
        held.reserve(others);
        for (std::size_t i = 0; i < others; ++i) {
            held.push_back(pool.acquire(64 + i % 1024)); // all less than half the request
        }
        for (std::size_t i = 0; i < others; i += 2) {
            held[i].release();
        }
        pool.acquire(kSize).release();
        for (auto _ : state) {
            auto buffer = pool.acquire(kSize);
            benchmark::DoNotOptimize(buffer.data());
        }
        held.clear();
    }
    std::cout.rdbuf(coutBuffer);
}
BENCHMARK(BM_MemoryPool_AcquireRelease)->Arg(1)->Arg(100)->Arg(10000);

} // namespace
