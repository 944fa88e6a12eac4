#include <qn/memorypool.hpp>

#include <chrono>
#include <iostream>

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

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge) : maxAge_(maxAge) {
    worker = std::thread([this] { run(); });
}

template <class Allocator>
MemoryPool<Allocator>::MemoryPool(std::size_t maxAge, ManualTicks) : maxAge_(maxAge) {}

template <class Allocator>
MemoryPool<Allocator>::~MemoryPool() {
    report();
    keepRunning = false;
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
    MemBlock* best = nullptr;
    for (MemBlock& block : blocks) {
        // A block far bigger than asked would pin memory a smaller request does not need.
        const bool fits = !block.locked && block.size >= size && block.size - size <= size;
        if (fits && (best == nullptr || block.size < best->size)) {
            best = &block;
        }
    }
    if (best != nullptr) {
        best->locked = true;
        return Buffer(this, best->data, size);
    }
    char* data = allocateBlock<Allocator>(size);
    try {
        blocks.emplace_back(size, data, maxAge_);
    } catch (...) {
        freeBlock<Allocator>(data, size);
        throw;
    }
    return Buffer(this, data, size);
}

template <class Allocator>
void MemoryPool<Allocator>::giveBack(char* data) noexcept {
    std::lock_guard<std::mutex> lock(blocksMutex);
    for (MemBlock& block : blocks) {
        if (block.data == data) {
            block.locked = false;
            block.age = 0;
            return;
        }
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
            freeBlock<Allocator>(block.data, block.size);
            block.data = nullptr;
        } else {
            if (kept != i) {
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
    while (keepRunning) {
        // Reclamation is batched off the clients' path; the sleep is not cut short on shutdown.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        tick();
    }
}

template class MemoryPool<std::allocator<char>>;

MemoryPool<std::allocator<char>>& globalMemoryPool() {
    static MemoryPool<std::allocator<char>> pool;
    return pool;
}

} // namespace qn
