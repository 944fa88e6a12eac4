// One tapped output's messages on their way from its senders to the recorder's writer thread.
#pragma once

#include <qn/message.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qn::record::detail {

// A list of blocks of slots without a lock: written by one sender at a time (the output's mutex,
// under which send observers run, orders the threads that send on it) and read by one reader, the
// writer thread. A block the reader has emptied goes back to the senders' side to be used again,
// so a sender allocates only when the backlog is larger than any it had before (what bounds it is
// the recorder's byte budget, not a count of slots).
class TapQueue {
public:
    struct Slot {
        std::shared_ptr<MessageBase> message;
        std::uint64_t reading; // the send clock's reading (detail::SendClock)
        std::size_t cost;      // bytes counted against the budget
    };
    static constexpr unsigned kSlots = 512;

    TapQueue();
    ~TapQueue();
    TapQueue(const TapQueue&) = delete;
    TapQueue& operator=(const TapQueue&) = delete;

    // The sender's side: keeps a reference to `message`; false (nothing kept) when a new block was
    // needed and there was no memory for it.
    bool push(const std::shared_ptr<MessageBase>& message, std::uint64_t reading,
              std::size_t cost) noexcept {
        if (writeIndex_ == kSlots && !nextBlock()) {
            return false;
        }
        Slot& slot = write_->slots[writeIndex_];
        slot.message = message;
        slot.reading = reading;
        slot.cost = cost;
        write_->count.store(++writeIndex_, std::memory_order_release);
        return true;
    }

    // The reader's side: calls `take(slot)` for each slot published so far, in the order sent;
    // `take` moves the message out. Returns how many there were.
    template <class Take>
    std::size_t drain(Take&& take) {
        std::size_t taken = 0;
        while (true) {
            const unsigned count = read_->count.load(std::memory_order_acquire);
            for (; readIndex_ < count; ++readIndex_) {
                take(read_->slots[readIndex_]);
                ++taken;
            }
            if (readIndex_ < kSlots) {
                return taken;
            }
            Block* next = read_->next.load(std::memory_order_acquire);
            if (next == nullptr) {
                return taken;
            }
            Block* done = read_;
            read_ = next;
            readIndex_ = 0;
            giveBack(done);
        }
    }

private:
    struct Block {
        alignas(64) std::atomic<unsigned> count{0};
        alignas(64) Slot slots[kSlots];
        std::atomic<Block*> next{nullptr};
        Block* nextFree = nullptr;
    };
    // Blocks kept for reuse at most, beyond which an emptied block is freed.
    static constexpr unsigned kKept = 16;

    bool nextBlock() noexcept; // sender
    void giveBack(Block* b);   // reader
    static void freeList(Block* b);

    // The senders' own.
    alignas(64) Block* write_;
    unsigned writeIndex_ = 0;
    Block* spare_ = nullptr;
    // The reader's own.
    alignas(64) Block* read_;
    unsigned readIndex_ = 0;
    // Emptied blocks on their way back to the senders.
    alignas(64) std::atomic<Block*> returned_{nullptr};
    std::atomic<unsigned> returnedCount_{0};
};

} // namespace qn::record::detail
