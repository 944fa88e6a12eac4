// The global operator new and delete of every binary that links this object library: malloc and
// free, as the standard library's own, plus a per-thread count of allocations.
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

// Initialised with a constant, so it is usable by allocations made before main() starts. Nothing
// lowers it: it counts requests, not live blocks.
thread_local std::uint64_t allocations = 0;

// The count rises once per request, before the first attempt, so retries add nothing and a failed
// request still counts.
void* allocate(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which the loop below would take for a failure, while operator new
    // must return a non-null pointer even for size 0.
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        if (void* p = std::malloc(size)) {
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        // The handler may free memory, install another handler, throw or end the program. If it
        // returns, the allocation is tried again, with the current handler read afresh.
        handler();
    }
}

// The size is rounded up to a multiple of the alignment: 20 bytes at alignment 16 become (20 + 15)
// / 16 * 16 = 32.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    size = (size + align - 1) / align * align;
    // Zero stays zero after the rounding, so one full alignment unit is requested instead.
    if (size == 0) {
        size = align;
    }
    for (;;) {
        if (void* p = std::aligned_alloc(align, size)) {
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

} // namespace

// Callers take the difference of two readings on the same thread.
std::uint64_t qn::test::allocationCount() noexcept { return allocations; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// An exception leaving a noexcept function would end the program, so bad_alloc, or whatever a new
// handler throws, becomes a null pointer here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Memory from malloc and from aligned_alloc is released alike by free, so every form below can
// ignore its size and alignment. A null pointer is a no-op.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
