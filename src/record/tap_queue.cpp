/*
 * Circulates the queue's blocks between its two sides. The reader pushes each emptied block onto a
 * shared atomic stack, and the sender, when its block is full, takes that whole stack at once,
 * uses it up privately, and allocates only when it finds none.
 */
#include "record/tap_queue.hpp"

#include <new>

namespace qn::record::detail {

TapQueue::TapQueue() : write_(new Block), read_(write_) {
    // One spare, so the first block change does not allocate either.
    giveBack(new Block);
}

TapQueue::~TapQueue() {
    drain([](Slot& slot) { slot.message.reset(); });
    delete read_; // the senders' block too: the reader is on it once everything is taken
    freeList(spare_);
    freeList(returned_.load(std::memory_order_acquire));
}

bool TapQueue::nextBlock() noexcept {
    if (spare_ == nullptr) {
        spare_ = returned_.exchange(nullptr, std::memory_order_acquire);
    }
    Block* block = spare_;
    if (block != nullptr) {
        spare_ = block->nextFree;
        returnedCount_.fetch_sub(1, std::memory_order_relaxed);
    } else {
        block = new (std::nothrow) Block;
        if (block == nullptr) {
            return false;
        }
    }
    write_->next.store(block, std::memory_order_release);
    write_ = block;
    writeIndex_ = 0;
    return true;
}

void TapQueue::giveBack(Block* b) {
    // Blocks waiting in `spare_` count too, since nextBlock() lowers the count only as one goes
    // into use.
    if (returnedCount_.load(std::memory_order_relaxed) >= kKept) {
        delete b;
        return;
    }
    // Reset before the exchange below hands the block over: a stale count would make the reader
    // take old slots as new messages.
    b->count.store(0, std::memory_order_relaxed);
    b->next.store(nullptr, std::memory_order_relaxed);
    returnedCount_.fetch_add(1, std::memory_order_relaxed);
    b->nextFree = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(b->nextFree, b, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
}

void TapQueue::freeList(Block* b) {
    while (b != nullptr) {
        Block* next = b->nextFree;
        delete b;
        b = next;
    }
}

} // namespace qn::record::detail
