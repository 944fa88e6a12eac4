// The recorder's tap: the sending threads hand their messages to the writer thread, within the
// budget, without a lock unless the budget is full and the policy is to wait.
#include "record/recorder_impl.hpp"

namespace qn::record {

void Recorder::Impl::push(Topic& topic, const std::shared_ptr<MessageBase>& message) {
    const std::uint64_t reading = clock.read();
    const std::size_t cost = topic.estimate.load(std::memory_order_relaxed);
    const std::size_t before = queuedBytes.fetch_add(cost, std::memory_order_relaxed);
    // A message larger than the whole budget still goes when nothing else waits.
    if (before != 0 && before + cost > budgetBytes) {
        queuedBytes.fetch_sub(cost, std::memory_order_relaxed);
        if (!wait || !waitForRoom(cost)) {
            lose(topic);
            return;
        }
    }
    if (!topic.tap.push(message, reading, cost)) {
        queuedBytes.fetch_sub(cost, std::memory_order_relaxed);
        lose(topic);
        return;
    }
    if ((before + cost) * 2 > budgetBytes && !wakeRequested.load(std::memory_order_relaxed)) {
        requestWake();
    }
}

bool Recorder::Impl::waitForRoom(std::size_t cost) {
    std::unique_lock<std::mutex> lock(mutex);
    roomWaiters.fetch_add(1);
    wakeRequested.store(true, std::memory_order_relaxed);
    wake.notify_one();
    bool admitted = false;
    while (!stopping) {
        std::size_t before = queuedBytes.load();
        if (before == 0 || before + cost <= budgetBytes) {
            if (queuedBytes.compare_exchange_weak(before, before + cost,
                                                  std::memory_order_relaxed)) {
                admitted = true;
                break;
            }
            continue;
        }
        room.wait(lock);
    }
    roomWaiters.fetch_sub(1, std::memory_order_relaxed);
    return admitted;
}

void Recorder::Impl::lose(Topic& topic) {
    topic.lostForRoom.fetch_add(1, std::memory_order_relaxed);
    lostCount.fetch_add(1, std::memory_order_relaxed);
}

void Recorder::Impl::requestWake() {
    if (!wakeRequested.exchange(true, std::memory_order_relaxed)) {
        const std::lock_guard<std::mutex> lock(mutex);
        wake.notify_one();
    }
}

} // namespace qn::record
