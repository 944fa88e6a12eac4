// The recorder's tap: the sending threads hand their messages to the writer thread's queue,
// within the budget.
#include "record/recorder_impl.hpp"

namespace qn::record {

namespace detail {

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

} // namespace detail

using detail::nowNs;

void Recorder::Impl::push(Topic& topic, const std::shared_ptr<MessageBase>& message) {
    const std::size_t cost = topic.estimate.load(std::memory_order_relaxed);
    const std::uint64_t now = nowNs();
    std::unique_lock<std::mutex> lock(mutex);
    if (queuedBytes + cost > budgetBytes && !queue.empty()) {
        if (!wait || stopping) {
            topic.lostForRoom.fetch_add(1, std::memory_order_relaxed);
            lostCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ++roomWaiters;
        wake.notify_one();
        room.wait(lock,
                  [&] { return queuedBytes + cost <= budgetBytes || queue.empty() || stopping; });
        --roomWaiters;
    }
    lastTime = std::max(lastTime, now);
    queue.push_back(Entry{&topic, topic.sequence++, lastTime, message, cost});
    queuedBytes += cost;
    ++pushed;
    if (writerSleeping && queuedBytes * 2 > budgetBytes) {
        wake.notify_one();
    }
}

} // namespace qn::record
