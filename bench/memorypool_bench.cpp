// A frame buffer taken from the pool, filled and given back, against one buffer reused for ever
// (the limit) and against malloc + fill + free (which may map and fault fresh pages each time).
#include <qn/connection.hpp>
#include <qn/memorypool.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Other benchmarks of this process (thousands of frames at once, frames freed on another thread,
// large trees) leave free memory in the heap that is already faulted in, from which a large malloc
// would then be served without faulting. The benchmarks that measure malloc against the pool start
// and end with the free memory given back, as a fresh process has it.
void trimTheHeap() { malloc_trim(0); }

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
    trimTheHeap();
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

// A cross-thread frame pipeline as a camera node and a worker make it: the source thread takes a
// frame, writes it (only a header, or every byte) and hands it over a bounded queue; the worker
// reads it and gives it back. With malloc, the frame is freed on the worker's thread, where
// glibc's arena trimming can hand the pages back to the system, so the source faults them again.
template <class Frame>
class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
    void push(Frame frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return frames_.size() < capacity_; });
        frames_.push_back(std::move(frame));
        notEmpty_.notify_one();
    }
    Frame pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !frames_.empty(); });
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        notFull_.notify_one();
        return frame;
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<Frame> frames_;
};

struct MallocFrame {
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> bytes;
    static MallocFrame take(std::size_t size) {
        MallocFrame frame{std::unique_ptr<char, Free>(static_cast<char*>(std::malloc(size)))};
        if (!frame.bytes) {
            throw std::bad_alloc();
        }
        return frame;
    }
    char* data() const { return bytes.get(); }
    explicit operator bool() const { return static_cast<bool>(bytes); }
};

struct PoolFrame {
    qn::MemoryPool<std::allocator<char>>::Buffer bytes;
    static PoolFrame take(std::size_t size) { return {qn::globalMemoryPool().acquire(size)}; }
    char* data() const { return bytes.data(); }
    explicit operator bool() const { return static_cast<bool>(bytes); }
};

constexpr std::size_t kHeaderBytes = 64;

// Arguments: frame size, then 0 for a header written, 1 for every byte.
template <class Frame>
void framePipeline(benchmark::State& state) {
    trimTheHeap();
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t written = state.range(1) != 0 ? size : kHeaderBytes;
    FrameQueue<Frame> queue(4);
    std::thread worker([&queue, written] {
        long sum = 0;
        while (Frame frame = queue.pop()) {
            sum += frame.data()[0] + frame.data()[written - 1];
        }
        benchmark::DoNotOptimize(sum);
    });
    int fill = 0;
    for (auto _ : state) {
        Frame frame = Frame::take(size);
        std::memset(frame.data(), ++fill, written);
        queue.push(std::move(frame));
    }
    queue.push(Frame{}); // the empty frame ends the worker
    worker.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    trimTheHeap();
}

void pipelineArgs(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{1 << 20, 8 << 20}, {0, 1}})->UseRealTime();
}

void BM_FramePipeline_Malloc(benchmark::State& state) { framePipeline<MallocFrame>(state); }
BENCHMARK(BM_FramePipeline_Malloc)->Apply(pipelineArgs);

void BM_FramePipeline_Pool(benchmark::State& state) { framePipeline<PoolFrame>(state); }
BENCHMARK(BM_FramePipeline_Pool)->Apply(pipelineArgs);

// The same frames through the library's road with a deep queue: the source's output feeds a
// queued input of 2,500 that makes the source wait when full, and the worker, slower than the
// source (about a microsecond of work per frame), keeps it full, so the pool holds thousands of
// blocks, most of them locked, while every frame is taken from it and given back.
template <class Frame>
struct FrameMessage : qn::Message<FrameMessage<Frame>> {
    static constexpr const char* typeName = "bench::FrameMessage";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    Frame frame;
};

template <class Frame>
void deepQueuePipeline(benchmark::State& state) {
    using Message = FrameMessage<Frame>;
    trimTheHeap();
    constexpr std::size_t kDepth = 2500;
    const auto size = static_cast<std::size_t>(state.range(0));
    qn::Output<Message> output;
    qn::QueuedInput<Message> queue(kDepth);
    queue.setPolicy(qn::QueuePolicy::Block);
    queue.setBlockTimeout(std::chrono::seconds(10));
    const qn::ScopedConnection connection = qn::connect(&output, &queue);
    std::thread worker([&queue] {
        long sum = 0;
        while (auto message = queue.pop(std::chrono::hours::max())) {
            sum += message->frame.data()[0];
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        benchmark::DoNotOptimize(sum);
    });
    int fill = 0;
    for (auto _ : state) {
        auto message = std::make_shared<Message>();
        message->frame = Frame::take(size);
        std::memset(message->frame.data(), ++fill, kHeaderBytes);
        output.send(std::move(message));
    }
    queue.close();
    worker.join();
    state.counters["peak_queued"] = static_cast<double>(queue.counters().peak);
    trimTheHeap();
}

void BM_DeepQueuePipeline_Malloc(benchmark::State& state) { deepQueuePipeline<MallocFrame>(state); }
BENCHMARK(BM_DeepQueuePipeline_Malloc)->Arg(1 << 20)->UseRealTime();

void BM_DeepQueuePipeline_Pool(benchmark::State& state) { deepQueuePipeline<PoolFrame>(state); }
BENCHMARK(BM_DeepQueuePipeline_Pool)->Arg(1 << 20)->UseRealTime();

} // namespace
