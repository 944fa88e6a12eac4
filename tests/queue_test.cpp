// The bounded queue on its own: order, the drop of the oldest item, items leaving with the lock
// released, closing. qn::QueuedInput's tests cover it through the port.
#include <qn/detail/bounded_queue.hpp>

#include "expect_throw.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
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

} // namespace
