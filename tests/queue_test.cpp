// The bounded queue on its own: order, the overflow policies and their counters, items leaving
// with the lock released, closing, and producers racing consumers while the settings change.
// qn::QueuedInput's tests cover it through the port.
#include <qn/queued_input.hpp>

#include "expect_throw.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = qn::detail::BoundedQueue<int>;

TEST(BoundedQueue, CapacityMustBeAtLeastOne) {
    EXPECT_THROW_MSG(Queue(0), std::invalid_argument, "queue capacity must be at least 1");
    EXPECT_EQ(Queue(3).capacity(), 3u);
}

TEST(BoundedQueue, PopsOldestFirstAndDropsTheOldestWhenFull) {
    struct Case {
        std::size_t capacity;
        int pushes;
        std::vector<int> popped;
        unsigned long dropped;
    };
    const Case cases[] = {
        {1, 1, {0}, 0},
        {1, 3, {2}, 2},
        {3, 3, {0, 1, 2}, 0},
        {3, 5, {2, 3, 4}, 2},
    };
    for (const auto& c : cases) {
        Queue queue(c.capacity);
        for (int i = 0; i < c.pushes; ++i) {
            queue.push(i);
        }
        EXPECT_EQ(queue.size(), c.popped.size());
        std::vector<int> popped;
        while (const auto item = queue.pop(0ms)) {
            popped.push_back(*item);
        }
        EXPECT_EQ(popped, c.popped) << "capacity " << c.capacity << ", " << c.pushes << " pushes";
        EXPECT_EQ(queue.droppedCount(), c.dropped);
    }
}

// An item whose destructor asks the queue for its size: it would deadlock if the queue destroyed
// it under its own lock.
struct Probe {
    const qn::detail::BoundedQueue<std::unique_ptr<Probe>>* queue;
    std::vector<std::size_t>* sizesSeen;
    ~Probe() { sizesSeen->push_back(queue->size()); }
};

TEST(BoundedQueue, MoveOnlyItemsLeaveWithTheLockReleased) {
    qn::test::Watchdog watchdog("an item destroyed under the queue's lock");
    qn::detail::BoundedQueue<std::unique_ptr<Probe>> queue(2);
    std::vector<std::size_t> sizesSeen;
    const auto probe = [&] { return std::unique_ptr<Probe>(new Probe{&queue, &sizesSeen}); };

    queue.push(probe());
    queue.push(probe());
    queue.push(probe()); // drops the first
    EXPECT_EQ(sizesSeen, std::vector<std::size_t>{2});
    EXPECT_EQ(queue.droppedCount(), 1u);

    std::optional<std::unique_ptr<Probe>> taken = queue.pop(0ms);
    ASSERT_TRUE(taken && *taken);
    taken.reset();
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{2, 1}));

    queue.clear(); // not a drop
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(queue.droppedCount(), 1u);
}

TEST(BoundedQueue, CloseWakesAWaitingPopAndLaterPopsDrainWithoutWaiting) {
    Queue queue(4);
    EXPECT_EQ(queue.pop(0ms), std::nullopt);
    EXPECT_EQ(queue.pop(-1s), std::nullopt);

    auto waiter = std::async(std::launch::async, [&] { return queue.pop(30s); });
    queue.close();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::nullopt);

    queue.push(7); // a closed queue still takes items
    EXPECT_EQ(queue.pop(30s), 7);
    EXPECT_EQ(queue.pop(std::chrono::hours::max()), std::nullopt); // closed and empty: at once

    queue.open();
    EXPECT_FALSE(queue.isClosed());
    auto next =
        std::async(std::launch::async, [&] { return queue.pop(std::chrono::hours::max()); });
    queue.push(8);
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), 8);
}

// At rest: nothing queued and, once a pop with a timeout has been made, such a pop asleep (the
// thread that took the last item is done with it) or the queue closed.
TEST(BoundedQueue, IsAtRestWhenEmptyAndItsWaitingPopperIsBackWaiting) {
    Queue queue(4);
    unsigned long received = 99;
    EXPECT_TRUE(queue.atRest(received)); // nothing ever queued, nobody waits on it
    EXPECT_EQ(received, 0u);
    queue.push(1);
    EXPECT_FALSE(queue.atRest(received));
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(queue.pop(0ms), 1);
    EXPECT_TRUE(queue.atRest(received)); // emptied by polls: empty is enough

    queue.push(2);
    EXPECT_EQ(queue.pop(30s), 2);         // a thread that waits on it took the item...
    EXPECT_FALSE(queue.atRest(received)); // ...and may still be handling it
    auto waiter = std::async(std::launch::async, [&] { return queue.pop(30s); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (queue.waitingPops() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(queue.atRest(received)); // back waiting: done with it
    EXPECT_EQ(received, 2u);
    queue.close();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(queue.atRest(received)); // closed and empty
    queue.push(3);
    EXPECT_FALSE(queue.atRest(received));
}

// A close wakes every pop and every blocked push waiting when it is made, even when the queue
// is opened again at once: they return as after any close.
TEST(BoundedQueue, ACloseWakesEveryWaiterEvenWhenTheQueueOpensAtOnce) {
    qn::test::Watchdog watchdog("a waiter that a close did not wake", 120s);
    Queue queue(1, qn::QueuePolicy::Block);
    queue.setBlockTimeout(std::chrono::hours(1));
    constexpr std::size_t kPops = 4;
    std::vector<std::future<std::optional<int>>> pops;
    for (std::size_t i = 0; i < kPops; ++i) {
        pops.push_back(
            std::async(std::launch::async, [&] { return queue.pop(std::chrono::hours::max()); }));
    }
    while (queue.waitingPops() < kPops) {
        std::this_thread::yield();
    }
    queue.close();
    queue.open();
    std::vector<std::future_status> popped;
    for (auto& pop : pops) {
        popped.push_back(pop.wait_for(10s));
    }

    queue.push(1);
    auto push = std::async(std::launch::async, [&] { queue.push(2); });
    while (queue.counters().waited < 1) {
        std::this_thread::yield();
    }
    queue.close();
    queue.open();
    const std::future_status pushed = push.wait_for(10s);
    queue.close(); // lets whatever still waits go, so that the test ends either way

    for (std::size_t i = 0; i < kPops; ++i) {
        EXPECT_EQ(popped[i], std::future_status::ready) << "pop " << i;
        EXPECT_EQ(pops[i].get(), std::nullopt);
    }
    EXPECT_EQ(pushed, std::future_status::ready);
    push.get();
    EXPECT_EQ(queue.counters().dropped, 1u); // the waiting push dropped its item, as on a close
    EXPECT_EQ(queue.pop(0ms), 1);
    EXPECT_EQ(queue.pop(0ms), std::nullopt);
}

TEST(BoundedQueue, EachPolicyDropsWhatItSaysAndReportsTheTotal) {
    using Policy = qn::QueuePolicy;
    struct Case {
        const char* name;
        Policy policy;
        std::vector<int> popped;
        std::vector<unsigned long> reported;
    };
    // Capacity 3, five pushes (0 to 4); Block with no time to wait drops like DropNewest.
    const Case cases[] = {
        {"drop oldest", Policy::DropOldest, {2, 3, 4}, {1, 2}},
        {"drop newest", Policy::DropNewest, {0, 1, 2}, {1, 2}},
        {"block, no wait", Policy::Block, {0, 1, 2}, {1, 2}},
        {"keep latest", Policy::KeepLatest, {4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue(3, c.policy);
        queue.setBlockTimeout(Queue::Duration::zero());
        std::vector<unsigned long> reported;
        queue.setDropHandler([&](unsigned long total) { reported.push_back(total); });
        for (int i = 0; i < 5; ++i) {
            queue.push(i);
        }
        std::vector<int> popped;
        while (const auto item = queue.pop(0ms)) {
            popped.push_back(*item);
        }
        EXPECT_EQ(popped, c.popped);
        EXPECT_EQ(reported, c.reported);
        const qn::QueueCounters counters = queue.counters();
        EXPECT_EQ(counters.received, 5u);
        EXPECT_EQ(counters.taken, c.popped.size());
        EXPECT_EQ(counters.dropped, c.reported.back());
        EXPECT_EQ(counters.waited, 0u);
        EXPECT_EQ(counters.peak, c.policy == Policy::KeepLatest ? 1u : 3u);
    }
}

TEST(BoundedQueue, BlockWaitsForRoomUntilItsTimeoutOrAClose) {
    qn::test::Watchdog watchdog("a push blocked for ever");
    Queue queue(1, qn::QueuePolicy::Block);
    queue.setBlockTimeout(30s);
    queue.push(1);
    auto blocked = std::async(std::launch::async, [&] { queue.push(2); });
    while (queue.counters().waited < 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(queue.pop(0ms), 1); // makes room: the push goes on
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(queue.pop(0ms), 2);

    // Full again: a close lets the waiting push go, dropping its item.
    queue.push(3);
    auto closedOn = std::async(std::launch::async, [&] { queue.push(4); });
    while (queue.counters().waited < 2) {
        std::this_thread::yield();
    }
    queue.close();
    ASSERT_EQ(closedOn.wait_for(10s), std::future_status::ready);
    // And a short timeout drops the item when no room comes.
    queue.open();
    queue.setBlockTimeout(5ms);
    queue.push(5);
    const qn::QueueCounters counters = queue.counters();
    EXPECT_EQ(counters.dropped, 2u);
    EXPECT_EQ(counters.waited, 3u);
    EXPECT_EQ(queue.pop(0ms), 3);
    EXPECT_EQ(queue.pop(0ms), std::nullopt);
}

// A blocked push is woken once half the queue is free, not at every pop; a pop that leaves less
// than that room lets it go at its timeout, into the room there is, never dropping its item.
TEST(BoundedQueue, ABlockedPushTakesTheRoomThereIsAtItsTimeout) {
    qn::test::Watchdog watchdog("a push blocked for ever");
    Queue queue(4, qn::QueuePolicy::Block);
    queue.setBlockTimeout(50ms);
    for (int i = 0; i < 4; ++i) {
        queue.push(i);
    }
    auto blocked = std::async(std::launch::async, [&] { queue.push(4); });
    while (queue.counters().waited < 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(queue.pop(0ms), 0); // three left: not yet half free
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(queue.counters().dropped, 0u);
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(queue.pop(0ms), i);
    }

    // Half free: the push goes on at once, however long its timeout.
    queue.setBlockTimeout(std::chrono::hours(1));
    for (int i = 0; i < 4; ++i) {
        queue.push(i);
    }
    auto woken = std::async(std::launch::async, [&] { queue.push(4); });
    while (queue.counters().waited < 2) {
        std::this_thread::yield();
    }
    EXPECT_EQ(queue.pop(0ms), 0);
    EXPECT_EQ(queue.pop(0ms), 1);
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(queue.size(), 3u);
}

// The spin is an hour, far beyond the watchdog: a pop that missed the push or the close it
// spins for, or spun past its timeout, would fail the test by never returning.
TEST(BoundedQueue, ASpinningPopTakesAPushAndEndsAtItsTimeoutOrAClose) {
    qn::test::Watchdog watchdog("a pop spinning past its push, close or timeout");
    Queue queue(4);
    EXPECT_EQ(queue.spin(), Queue::Duration::zero());
    queue.setSpin(-5s);
    EXPECT_EQ(queue.spin(), Queue::Duration::zero());
    queue.setSpin(1h);
    EXPECT_EQ(queue.spin(), 1h);

    EXPECT_EQ(queue.pop(0ms), std::nullopt); // a zero timeout neither spins nor waits
    EXPECT_EQ(queue.pop(20ms), std::nullopt);
    const auto unlimited = std::chrono::hours::max();
    auto taken = std::async(std::launch::async, [&] { return queue.pop(unlimited); });
    std::this_thread::sleep_for(20ms); // most likely spinning by now
    queue.push(7);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taken.get(), 7);

    auto closedOn = std::async(std::launch::async, [&] { return queue.pop(unlimited); });
    std::this_thread::sleep_for(20ms);
    queue.close();
    ASSERT_EQ(closedOn.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closedOn.get(), std::nullopt);
    EXPECT_EQ(queue.counters().taken, 1u);
}

TEST(BoundedQueue, ACapacityChangeDropsTheOldestBeyondIt) {
    Queue queue(4);
    for (int i = 0; i < 4; ++i) {
        queue.push(i);
    }
    unsigned long reported = 0;
    queue.setDropHandler([&](unsigned long total) { reported = total; });
    queue.setCapacity(2);
    EXPECT_EQ(reported, 2u);
    EXPECT_EQ(queue.capacity(), 2u);
    EXPECT_THROW_MSG(queue.setCapacity(0), std::invalid_argument,
                     "queue capacity must be at least 1");
    queue.setCapacity(5);
    queue.push(4);
    std::vector<int> popped;
    while (const auto item = queue.pop(0ms)) {
        popped.push_back(*item);
    }
    EXPECT_EQ(popped, (std::vector<int>{2, 3, 4}));
}

// Producers and consumers race while another thread changes the policy and the capacity: every
// item is taken once or counted as dropped, and each producer's items come out in its order.
TEST(BoundedQueueStress, ProducersAndConsumersRaceWhileTheSettingsChange) {
    constexpr int kProducers = 3;
    constexpr int kConsumers = 2;
    constexpr int kMaxItems = 20000;
    const qn::test::Watchdog watchdog("BoundedQueueStress", std::chrono::seconds(60));
    const qn::test::StressDeadline deadline(std::chrono::milliseconds(1000));
    Queue queue(8);
    queue.setBlockTimeout(1ms);

    std::atomic<int> producing{kProducers};
    std::vector<std::thread> producers;
    std::atomic<long> pushed{0};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kMaxItems && deadline.running(); ++i) {
                queue.push(p * kMaxItems + i);
                ++pushed;
            }
            --producing;
        });
    }
    std::vector<std::vector<int>> taken(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            while (const auto item = queue.pop(std::chrono::hours::max())) {
                taken[static_cast<std::size_t>(c)].push_back(*item);
            }
        });
    }
    std::thread tuner([&] {
        std::mt19937 rng(5);
        const qn::QueuePolicy policies[] = {qn::QueuePolicy::DropOldest,
                                            qn::QueuePolicy::DropNewest, qn::QueuePolicy::Block,
                                            qn::QueuePolicy::KeepLatest};
        while (producing > 0) {
            queue.setOverflow(policies[rng() % 4]);
            queue.setCapacity(1 + rng() % 16);
            std::this_thread::yield();
        }
    });
    for (auto& producer : producers) {
        producer.join();
    }
    tuner.join();
    queue.close();
    for (auto& consumer : consumers) {
        consumer.join();
    }

    const qn::QueueCounters counters = queue.counters();
    std::size_t takenCount = 0;
    std::vector<int> all;
    for (const auto& items : taken) {
        takenCount += items.size();
        all.insert(all.end(), items.begin(), items.end());
        // One consumer sees each producer's items in the order they were pushed.
        std::map<int, int> lastOf;
        for (const int item : items) {
            const int producer = item / kMaxItems;
            const auto last = lastOf.find(producer);
            EXPECT_TRUE(last == lastOf.end() || last->second < item) << item;
            lastOf[producer] = item;
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an item taken twice";
    EXPECT_EQ(counters.received, static_cast<unsigned long>(pushed.load()));
    EXPECT_EQ(counters.taken, takenCount);
    EXPECT_EQ(counters.received, counters.taken + counters.dropped);
    std::cout << "queue stress: " << counters.received << " pushed, " << counters.taken
              << " taken, " << counters.dropped << " dropped, " << counters.waited << " waited"
              << std::endl;
}

} // namespace
