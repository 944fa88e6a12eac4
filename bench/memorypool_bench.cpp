// A frame buffer taken from the pool, filled and given back, against one buffer reused for ever
// (the limit) and against malloc + fill + free (which may map and fault fresh pages each time).
#include <qn/memorypool.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>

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

} // namespace
