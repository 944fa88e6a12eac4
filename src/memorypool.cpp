#include <qn/memorypool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <unordered_map>

namespace qn {

namespace {

template <class Allocator>
char* allocateBlock(std::size_t size) {
    Allocator allocator;
    return std::allocator_traits<Allocator>::allocate(allocator, size);
}

template <class Allocator>
void freeBlock(char* data, std::size_t size) noexcept {
    Allocator allocator;
    std::allocator_traits<Allocator>::deallocate(allocator, data, size);
}

} // namespace

// The pool's records stay a plain vector in the order the blocks were added, as the report and the
// tick need them; this index beside them answers the two questions of the clients' path without a
// scan: where the record of a given-back block sits, and which unlocked block fits a request best.
// Blocks are numbered in the order they are added; since the tick's compaction keeps that order,
// the number breaks ties between equal sizes exactly as a scan of the records from the front would.
//
// Giving a block back never allocates (it cannot fail): each locked block has a spare node of the
// set of unlocked blocks set aside for it when it was taken. All of it is guarded by `blocksMutex`.
template <class Allocator>
class MemoryPool<Allocator>::Index {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Enters a new locked block that will sit at `position`. Strong guarantee: if it throws
    // (std::bad_alloc), the index is unchanged.
    void addLocked(char* data, std::size_t size, std::size_t position) {
        if (spareNodes_.size() == spareNodes_.capacity()) {
            spareNodes_.reserve(std::max<std::size_t>(8, 2 * spareNodes_.capacity()));
        }
        std::set<Unlocked> scratch;
        scratch.insert(Unlocked{size, nextNumber_, data});
        auto node = scratch.extract(scratch.begin());
        slots_.emplace(data, Slot{position, nextNumber_, size});
        spareNodes_.push_back(std::move(node));
        ++nextNumber_;
    }

    // The position of the smallest unlocked block of `size` to twice `size` bytes, the earliest
    // among equal sizes, now counted as locked; npos if none fits.
    std::size_t takeFitting(std::size_t size) noexcept {
        const auto best = unlocked_.lower_bound(Unlocked{size, 0, nullptr});
        // A block far bigger than asked would pin memory a smaller request does not need.
        if (best == unlocked_.end() || best->size - size > size) {
            return npos;
        }
        const std::size_t position = slots_.find(best->data)->second.position;
        spareNodes_.push_back(unlocked_.extract(best));
        return position;
    }

    // The position of the locked block `data`, now counted as unlocked; npos if the pool has no
    // such block.
    std::size_t giveBack(char* data) noexcept {
        const auto found = slots_.find(data);
        if (found == slots_.end() || spareNodes_.empty()) {
            return npos;
        }
        const Slot& slot = found->second;
        auto node = std::move(spareNodes_.back());
        spareNodes_.pop_back();
        node.value() = Unlocked{slot.size, slot.number, data};
        auto inserted = unlocked_.insert(std::move(node));
        if (!inserted.inserted) { // it was not locked: keep the node for the next one
            spareNodes_.push_back(std::move(inserted.node));
        }
        return slot.position;
    }

    // The tick freed the unlocked block `data`.
    void forget(char* data) noexcept {
        const auto found = slots_.find(data);
        if (found != slots_.end()) {
            unlocked_.erase(Unlocked{found->second.size, found->second.number, data});
            slots_.erase(found);
        }
    }

    // The tick's compaction moved the record of `data` down to `position`.
    void moved(char* data, std::size_t position) noexcept {
        slots_.find(data)->second.position = position;
    }

private:
    struct Slot {
        std::size_t position; // in `blocks`
        std::uint64_t number; // order of addition
        std::size_t size;
    };
    struct Unlocked {
        std::size_t size;
        std::uint64_t number;
        char* data;
        bool operator<(const Unlocked& other) const noexcept {
            return size != other.size ? size < other.size : number < other.number;
        }
    };

    std::unordered_map<char*, Slot> slots_;
    std::set<Unlocked> unlocked_;
    std::vector<typename std::set<Unlocked>::node_type> spareNodes_;
    std::uint64_t nextNumber_ = 0;
};

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge)
    : maxAge_(maxAge), index_(std::make_unique<Index>()) {
    worker = std::thread([this] { run(); });
}

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge, ManualTicks)
    : maxAge_(maxAge), index_(std::make_unique<Index>()) {}

template <class Allocator>
MemoryPool<Allocator>::~MemoryPool() {
    report();
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        keepRunning = false;
    }
    wake_.notify_one();
    if (worker.joinable()) {
        worker.join();
    }
    for (MemBlock& block : blocks) {
        freeBlock<Allocator>(block.data, block.size);
    }
    blocks.clear();
    blocks.shrink_to_fit();
}

template <class Allocator>
typename MemoryPool<Allocator>::Buffer MemoryPool<Allocator>::acquire(std::size_t size) {
    std::lock_guard<std::mutex> lock(blocksMutex);
    const std::size_t reused = index_->takeFitting(size);
    if (reused != Index::npos) {
        MemBlock& block = blocks[reused];
        block.locked = true;
        return Buffer(this, block.data, size);
    }
    // Everything that can fail comes before the record joins the pool.
    if (blocks.size() == blocks.capacity()) {
        blocks.reserve(std::max<std::size_t>(8, 2 * blocks.size()));
    }
    char* data = allocateBlock<Allocator>(size);
    try {
        index_->addLocked(data, size, blocks.size());
    } catch (...) {
        freeBlock<Allocator>(data, size);
        throw;
    }
    blocks.emplace_back(size, data, maxAge_);
    return Buffer(this, data, size);
}

template <class Allocator>
void MemoryPool<Allocator>::giveBack(char* data) noexcept {
    std::lock_guard<std::mutex> lock(blocksMutex);
    const std::size_t position = index_->giveBack(data);
    if (position != Index::npos) {
        blocks[position].locked = false;
        blocks[position].age = 0;
    }
}

template <class Allocator>
void MemoryPool<Allocator>::tick() {
    std::lock_guard<std::mutex> lock(blocksMutex);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        MemBlock& block = blocks[i];
        if (!block.locked) {
            ++block.age;
        }
        if (MemBlock::isOld(block)) {
            index_->forget(block.data);
            freeBlock<Allocator>(block.data, block.size);
            block.data = nullptr;
        } else {
            if (kept != i) {
                index_->moved(block.data, kept);
                blocks[kept] = std::move(block);
            }
            ++kept;
        }
    }
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(kept), blocks.end());
}

template <class Allocator>
void MemoryPool<Allocator>::report() {
    std::lock_guard<std::mutex> lock(blocksMutex);
    std::cout << "mem pool statistics:" << std::endl;
    std::cout << "size: " << blocks.size() << std::endl;
    std::cout << "=========================" << std::endl;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::cout << "block[" << i << "]" << std::endl;
        std::cout << "  size:   " << blocks[i].size << std::endl;
        std::cout << "  locked: " << blocks[i].locked << std::endl;
    }
}

template <class Allocator>
void MemoryPool<Allocator>::run() {
    // Reclamation is batched off the clients' path, once a second. The destructor cuts the pause
    // short (a process would otherwise wait up to a second to exit), and the last tick still runs.
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (keepRunning) {
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !keepRunning; });
        lock.unlock();
        tick();
        lock.lock();
    }
}

template class MemoryPool<std::allocator<char>>;

MemoryPool<std::allocator<char>>& globalMemoryPool() {
    static MemoryPool<std::allocator<char>> pool;
    return pool;
}

} // namespace qn
