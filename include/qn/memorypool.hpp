// Pool of reusable memory blocks whose unused blocks a background thread ages and frees.
#pragma once

#include <qn/export.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qn {

namespace detail {
struct MemoryPoolAccess;
} // namespace detail

/// A pool of memory blocks kept for reuse, typically big frame buffers.
///
/// Each block is either locked (handed out through a `Buffer`) or unlocked. Once a second the
/// pool's own background thread runs `tick()`: every unlocked block ages by one and an unlocked
/// block older than its `maxAge` is freed. The thread is started by the constructor and joined by
/// the destructor. Every operation may be called from any thread; they serialise on the pool's
/// one lock. Taking a block and giving it back search no list of blocks (an index beside them
/// answers in time logarithmic in their number, amortised), and neither frees memory: only
/// `tick()` does.
///
/// The library defines the pool for `std::allocator<char>` only (see `globalMemoryPool()`).
template <class Allocator>
class QN_API MemoryPool {
public:
    /// One block record: its memory and its reclamation state.
    struct MemBlock {
        std::size_t size = 0;   ///< Bytes allocated for the block.
        char* data = nullptr;   ///< The block's memory, owned by the pool.
        bool locked = false;    ///< Handed out through a `Buffer` and not given back yet.
        std::size_t age = 0;    ///< Ticks since the block was last given back.
        std::size_t maxAge = 0; ///< Age beyond which an unlocked block is freed.

        /// An empty record owning nothing.
        MemBlock() = default;
        /// A locked record of a freshly allocated block, age 0.
        MemBlock(std::size_t blockSize, char* blockData, std::size_t blockMaxAge)
            : size(blockSize), data(blockData), locked(true), maxAge(blockMaxAge) {}
        MemBlock(const MemBlock&) = delete;
        MemBlock& operator=(const MemBlock&) = delete;
        /// Transfers every field and leaves the source owning nothing (null `data`, zero `size`
        /// and `age`, unlocked). The record frees nothing itself: the pool does.
        MemBlock(MemBlock&& other) noexcept
            : size(std::exchange(other.size, 0)), data(std::exchange(other.data, nullptr)),
              locked(std::exchange(other.locked, false)), age(std::exchange(other.age, 0)),
              maxAge(other.maxAge) {}
        /// Transfers every field like the move constructor.
        MemBlock& operator=(MemBlock&& other) noexcept {
            size = std::exchange(other.size, 0);
            data = std::exchange(other.data, nullptr);
            locked = std::exchange(other.locked, false);
            age = std::exchange(other.age, 0);
            maxAge = other.maxAge;
            return *this;
        }

        /// True if the block is unlocked and its `age` is greater than its `maxAge`.
        static bool isOld(const MemBlock& block) {
            return !block.locked && block.age > block.maxAge;
        }
    };

    /// Move-only handle of one locked block of the pool.
    ///
    /// Releasing or destroying the handle gives the block back to the pool, which may then hand
    /// the same memory to another caller: do not touch `data()` after that. A handle must not
    /// outlive the pool it came from. A handle is not itself thread-safe: one thread at a time.
    class Buffer {
    public:
        /// An empty handle: null `data()`, zero `size()`, false.
        Buffer() noexcept = default;
        /// Takes over `other`'s block; `other` is left empty.
        Buffer(Buffer&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
        /// Gives back the block this handle held, then takes over the other's.
        Buffer& operator=(Buffer&& other) noexcept {
            if (this != &other) {
                release();
                pool_ = std::exchange(other.pool_, nullptr);
                data_ = std::exchange(other.data_, nullptr);
                size_ = std::exchange(other.size_, 0);
            }
            return *this;
        }
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer() { release(); }

        /// The block's memory, at least `size()` bytes; null for an empty handle.
        char* data() const noexcept { return data_; }
        /// The size that was asked for (the block may be larger).
        std::size_t size() const noexcept { return size_; }
        /// Gives the block back (unlocked, age 0) and empties the handle; no-op if empty.
        void release() noexcept {
            if (pool_ != nullptr) {
                pool_->giveBack(data_);
                pool_ = nullptr;
                data_ = nullptr;
                size_ = 0;
            }
        }
        /// True while the handle holds a block.
        explicit operator bool() const noexcept { return pool_ != nullptr; }

    private:
        friend class MemoryPool;
        Buffer(MemoryPool* pool, char* data, std::size_t size) noexcept
            : pool_(pool), data_(data), size_(size) {}

        MemoryPool* pool_ = nullptr;
        char* data_ = nullptr;
        std::size_t size_ = 0;
    };

    /// Starts the background thread; every block of this pool gets `maxAge`, so an unlocked
    /// block is freed by the (`maxAge` + 1)-th tick after it was given back.
    /// Throws the `std::system_error` of `std::thread` if the thread cannot start.
    explicit MemoryPool(std::size_t maxAge = 10);
    /// Prints `report()`, wakes the background thread from its wait, which then runs one last
    /// `tick()` and ends, joins it (no longer than that tick takes), then frees every block,
    /// locked or not.
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    /// A locked block of at least `size` bytes: an unlocked block whose size lies between `size`
    /// and twice `size` is reused, the smallest such one; otherwise a new block is allocated
    /// (throws `std::bad_alloc` if that fails, leaving the pool unchanged).
    Buffer acquire(std::size_t size);

    /// One reclamation step: ages every unlocked block by one, then frees the old ones; the
    /// remaining blocks keep their order. The background thread calls it about once a second.
    void tick();

    /// Writes the block count and each block's size and locked flag to the standard output.
    void report();

private:
    friend struct detail::MemoryPoolAccess;
    struct ManualTicks {};
    // Same pool without the background thread, so tests can drive tick() deterministically.
    MemoryPool(std::size_t maxAge, ManualTicks);

    // Where each block sits in `blocks` and which unlocked blocks fit a request; defined in the
    // source, kept in step with `blocks` under `blocksMutex`.
    class Index;

    void run();
    void giveBack(char* data) noexcept;

    std::vector<MemBlock> blocks;
    std::mutex blocksMutex;
    std::atomic<bool> keepRunning{true};
    std::thread worker;
    std::size_t maxAge_;
    std::unique_ptr<Index> index_;
    // The background thread waits on `wake_` between ticks, so the destructor need not wait out
    // the pause; `wakeMutex_` orders clearing `keepRunning` against the start of that wait.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};

extern template class MemoryPool<std::allocator<char>>;

/// The process-wide pool, created (with its thread) by the first call, safely for concurrent
/// first calls, and destroyed at normal process exit, where it prints its report. If creation
/// throws, the exception passes on and a later call tries again.
QN_API MemoryPool<std::allocator<char>>& globalMemoryPool();

} // namespace qn
