// What a queued input does when a message does not fit, and what it counts.
#pragma once

#include <cstddef>

namespace qn {

/// What a queue does with a message that arrives when it holds its capacity.
enum class QueuePolicy : int {
    DropOldest = 0, ///< drops the oldest queued message to make room; the sender never waits
    DropNewest = 1, ///< drops the message arriving; the sender never waits
    Block = 2,      ///< the sender waits for room, up to the queue's block timeout, then the
                    ///< message arriving is dropped (at once when the queue is closed)
    KeepLatest = 3  ///< holds only the newest message: each arrival drops what is queued
};

/// A consistent snapshot of a queue's counters, each since the queue was made.
struct QueueCounters {
    unsigned long received = 0; ///< messages handed to the queue
    unsigned long taken = 0;    ///< messages taken out by pops
    unsigned long dropped = 0;  ///< messages dropped by the policy (a clear is not a drop)
    unsigned long waited = 0;   ///< arrivals that had to wait for room (`QueuePolicy::Block`)
    std::size_t peak = 0;       ///< the most messages queued at once
};

} // namespace qn
