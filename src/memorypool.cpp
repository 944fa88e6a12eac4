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
//
// A set orders candidate blocks by size, then by the order they were added (which the tick's
// compaction keeps, so ties go to the block a scan of the records from the front would pick).
// Every unlocked block is in the set; a block taken stays in it until a later request meets it
// still locked and drops it, so a block taken and given back again and again costs one search of
// the set and one hash look-up, and each block dropped was paid for by one insertion.
//
// Giving a block back never allocates (it cannot fail): each block dropped from the set leaves its
// node aside for its return. All of it is guarded by `blocksMutex`, like the records.
template <class Allocator>
class MemoryPool<Allocator>::Index {
public:
    explicit Index(std::vector<MemBlock>& records) : records_(records) {}

    // Enters the block that is about to become the last record. Strong guarantee: if it throws
    // (std::bad_alloc), the index is unchanged.
    void add(char* data, std::size_t size) {
        // One spare node per block at most, so dropping a candidate never reallocates.
        if (spareNodes_.capacity() <= slots_.size()) {
            spareNodes_.reserve(std::max<std::size_t>(8, 2 * (slots_.size() + 1)));
        }
        const auto entered = slots_.emplace(data, Slot{records_.size(), nextNumber_, size, true});
        try {
            candidates_.insert(Candidate{size, nextNumber_, &entered.first->second});
        } catch (...) {
            slots_.erase(entered.first);
            throw;
        }
        ++nextNumber_;
    }

    // Locks and returns the smallest unlocked block of `size` to twice `size` bytes, the earliest
    // among equal sizes; null if none fits.
    MemBlock* takeFitting(std::size_t size) noexcept {
        auto it = candidates_.lower_bound(Candidate{size, 0, nullptr});
        // A block far bigger than asked would pin memory a smaller request does not need.
        while (it != candidates_.end() && it->size - size <= size) {
            Slot& slot = *it->slot;
            MemBlock& record = records_[slot.position];
            if (!record.locked) {
                record.locked = true;
                return &record;
            }
            slot.candidate = false; // still held: dropped until it comes back
            spareNodes_.push_back(candidates_.extract(it++));
        }
        return nullptr;
    }

    // Unlocks the block `data` (age 0); does nothing if the pool has no such block.
    void giveBack(char* data) noexcept {
        const auto found = slots_.find(data);
        if (found == slots_.end()) {
            return;
        }
        Slot& slot = found->second;
        if (!slot.candidate && !spareNodes_.empty()) {
            auto node = std::move(spareNodes_.back());
            spareNodes_.pop_back();
            node.value() = Candidate{slot.size, slot.number, &slot};
            candidates_.insert(std::move(node));
            slot.candidate = true;
        }
        MemBlock& record = records_[slot.position];
        record.locked = false;
        record.age = 0;
    }

    // The tick is freeing the unlocked block `data`.
    void forget(char* data) noexcept {
        const auto found = slots_.find(data);
        if (found != slots_.end()) {
            candidates_.erase(Candidate{found->second.size, found->second.number, nullptr});
            slots_.erase(found);
        }
    }

    // The tick's compaction moves the record of `data` down to `position`.
    void moved(char* data, std::size_t position) noexcept {
        slots_.find(data)->second.position = position;
    }

private:
    struct Slot {
        std::size_t position; // of the record in `blocks`
        std::uint64_t number; // order of addition
        std::size_t size;
        bool candidate; // in the set; always so while unlocked
    };
    struct Candidate {
        std::size_t size;
        std::uint64_t number;
        Slot* slot; // the hash map's nodes do not move
        bool operator<(const Candidate& other) const noexcept {
            return size != other.size ? size < other.size : number < other.number;
        }
    };

    std::vector<MemBlock>& records_;
    std::unordered_map<char*, Slot> slots_;
    std::set<Candidate> candidates_;
    std::vector<typename std::set<Candidate>::node_type> spareNodes_;
    std::uint64_t nextNumber_ = 0;
};

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge)
    : maxAge_(maxAge), index_(std::make_unique<Index>(blocks)) {
    worker = std::thread([this] { run(); });
}

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge, ManualTicks)
    : maxAge_(maxAge), index_(std::make_unique<Index>(blocks)) {}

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
    if (MemBlock* reused = index_->takeFitting(size)) {
        return Buffer(this, reused->data, size);
    }
    // Everything that can fail comes before the record joins the pool.
    if (blocks.size() == blocks.capacity()) {
        blocks.reserve(std::max<std::size_t>(8, 2 * blocks.size()));
    }
    char* data = allocateBlock<Allocator>(size);
    try {
        index_->add(data, size);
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
    index_->giveBack(data);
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
