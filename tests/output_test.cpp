/*
 * Tests how an output hands messages to its subscribers: the order of delivery, sends to one
 * subscriber, observers, failing receivers and the lock that keeps two deliveries apart. The
 * threaded tests hold a delivery open from inside a callback and watch what other threads can do
 * meanwhile. The stress test only records while its threads run: senders and subscribers note
 * stamps from one shared counter, and the records are compared after the threads have been joined.
 */
#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/output.hpp>

#include "expect_throw.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TestMessage : qn::MessageBase {
    std::string messageType() const override { return "TestMessage"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

// Supplies just the message type, so subscribing, sending and the signals tested here are those of
// OutputBase.
struct TestOutput : qn::OutputBase {
    std::string messageType() const override { return "TestMessage"; }
};

struct TestInput : qn::InputBase {
    void receive(const std::shared_ptr<qn::MessageBase>&) override {}
    std::string messageType() const override { return "TestMessage"; }
    std::string description() const override { return {}; }
    void setDescription(const std::string&) override {}
    std::string displayName() const override { return {}; }
    void setDisplayName(const std::string&) override {}
};

struct TestMethod : qn::MethodBase {
    std::string argumentType() const override { return "TestMessage"; }
    std::string resultType() const override { return "TestMessage"; }
    // Returns its argument, sharing the same message.
    std::shared_ptr<qn::MessageBase> call(const std::shared_ptr<qn::MessageBase>& a) override {
        return a;
    }
};

TEST(Ports, ElementsStartWithTheirKind) {
    TestInput input;
    TestOutput output;
    TestMethod method;
    EXPECT_EQ(input.objectType(), qn::Object::Type::Input);
    EXPECT_EQ(output.objectType(), qn::Object::Type::Output);
    EXPECT_EQ(method.objectType(), qn::Object::Type::Method);
    EXPECT_EQ(output.objectPath(), "");
    EXPECT_EQ(output.subscriberCount(), 0u);
}

TEST(Output, IdsGrowAndAreNeverReused) {
    TestOutput out;
    std::vector<unsigned long> added, removed;
    out.onSubscriberAdded([&](unsigned long id) {
        // The id is stored before the count is compared, so added includes the new subscriber. At
        // id 2 this gives 3 added minus 1 removed, the 2 subscribers present.
        added.push_back(id);
        EXPECT_EQ(out.subscriberCount(), added.size() - removed.size()); // already in place
    });
    out.onSubscriberRemoved([&](unsigned long id) { removed.push_back(id); });

    EXPECT_EQ(out.subscribe([](const auto&) {}), 0u);
    EXPECT_EQ(out.subscribe([](const auto&) {}), 1u);
    out.unsubscribe(0);
    EXPECT_EQ(out.subscribe([](const auto&) {}), 2u);
    EXPECT_EQ(out.subscriberCount(), 2u);

    out.unsubscribe(7); // never issued: nothing changes, but it is still announced
    EXPECT_EQ(out.subscriberCount(), 2u);
    EXPECT_EQ(added, (std::vector<unsigned long>{0, 1, 2}));
    EXPECT_EQ(removed, (std::vector<unsigned long>{0, 7}));
}

TEST(Output, SendReachesSubscribersInIdOrderWithTheSamePointer) {
    TestOutput out;
    out.send(std::make_shared<TestMessage>()); // nobody listens: nothing happens

    // Held as a pointer to the base, so send can bind to it directly. A shared_ptr<TestMessage>
    // would be converted to a temporary, and the use count seen by the subscribers would be 2
    // instead of 1.
    auto message = std::shared_ptr<qn::MessageBase>(std::make_shared<TestMessage>());
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        out.subscribe([&, i](const std::shared_ptr<qn::MessageBase>& m) {
            order.push_back(i);
            EXPECT_EQ(m.get(), message.get());
            EXPECT_EQ(m.use_count(), 1); // delivered by reference, never copied on the way
        });
    }
    out.send(message);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

    order.clear();
    // The overload with an id delivers to that one subscriber only.
    out.send(1, message);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(Output, FailuresStopTheDeliveryAndReleaseTheLock) {
    TestOutput out;
    std::vector<unsigned long> called;
    out.subscribe([&](const auto&) { called.push_back(0); });
    // The exception passes through send to the sender, and the subscriber with the next higher id
    // is not called.
    out.subscribe([&](const auto&) { throw std::runtime_error("receiver failed"); });
    out.subscribe([&](const auto&) { called.push_back(2); });
    auto message = std::make_shared<TestMessage>();

    EXPECT_THROW(out.send(message), std::runtime_error);
    EXPECT_EQ(called, (std::vector<unsigned long>{0}));

    // An id that was not issued is an error when sending, whereas unsubscribe accepts it.
    EXPECT_THROW_MSG(out.send(5, message), std::out_of_range, "map::at");

    out.unsubscribe(1); // would deadlock if a failed send had kept the mutex
    // An empty function is accepted here and fails only when it is called. It gets id 3, so
    // subscribers 0 and 2 have received the message before the exception.
    out.subscribe(qn::OutputBase::Subscriber{});
    called.clear();
    EXPECT_THROW(out.send(message), std::bad_function_call);
    EXPECT_EQ(called, (std::vector<unsigned long>{0, 2}));
}

TEST(Output, SendObserversSeeEveryMessageFirstWithoutBeingSubscribers) {
    TestOutput out;
    std::vector<std::string> order;
    auto message = std::shared_ptr<qn::MessageBase>(std::make_shared<TestMessage>());
    std::vector<unsigned long> announced;
    out.onSubscriberAdded([&](unsigned long id) { announced.push_back(id); });

    const auto watch = [&](const char* tag) {
        // tag is copied because the parameter of watch is gone when the callback runs. The same
        // callable serves as observer and as subscriber, so one list shows the order of both.
        return [&, tag](const std::shared_ptr<qn::MessageBase>& m) {
            order.push_back(tag);
            EXPECT_EQ(m.get(), message.get());
            EXPECT_EQ(m.use_count(), 1); // the sender's pointer, not a copy
        };
    };
    // Observers have their own ids: the first observer and the first subscriber both get 0, and
    // adding an observer announces no subscriber.
    EXPECT_EQ(out.addSendObserver(watch("a")), 0u);
    out.send(message); // observed even with nobody subscribed
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));

    out.subscribe(watch("subscriber"));
    EXPECT_EQ(out.addSendObserver(watch("b")), 1u);
    EXPECT_EQ(out.subscriberCount(), 1u);
    EXPECT_EQ(out.connectedInputs().size(), 1u);
    EXPECT_EQ(announced, (std::vector<unsigned long>{0}));

    order.clear();
    out.send(message);
    // A send to a single subscriber is shown to the observers as well, again before the delivery.
    out.send(0, message);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "subscriber", "a", "b", "subscriber"}));

    order.clear();
    // The id has to be checked before the observers run. An observation made here would stay in
    // order and break the comparison at the end of the test.
    EXPECT_THROW(out.send(9, message), std::out_of_range); // nothing delivered, nothing observed
    out.removeSendObserver(0);
    out.removeSendObserver(7); // never issued: ignored
    // Gets 2 although 0 has just been freed, so an old id cannot hit a newer observer.
    EXPECT_EQ(out.addSendObserver(watch("c")), 2u);
    out.send(message);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "subscriber"}));
}

TEST(Output, RemovingAnObserverWaitsForItsRunningCall) {
    TestOutput out;
    std::atomic<bool> inside{false}, release{false}, removed{false};
    const auto id = out.addSendObserver([&](const auto&) {
        // Tells the main thread that the observer is running. The loop then keeps send inside this
        // call until release is set, so the remover must meet a running call.
        inside = true;
        while (!release) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(removed.load());
    });
    std::thread sender([&] { out.send(std::make_shared<TestMessage>()); });
    while (!inside) {
        std::this_thread::yield();
    }
    std::thread remover([&] {
        out.removeSendObserver(id);
        removed = true;
    });
    // Gives the remover time to reach its call. If it has not started yet the check still passes,
    // so a slow machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed.load());
    // Has to come before the joins, because the sender is still in the observer's loop and the
    // remover waits for it.
    release = true;
    sender.join();
    remover.join();
    EXPECT_TRUE(removed.load());
}

TEST(Output, SecondSendWaitsForTheRunningDelivery) {
    TestOutput out;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // active counts the calls running at the moment and maxActive the highest number seen, which
    // stays 1 if deliveries do not overlap.
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> deliveries{0};
    bool first = true;
    out.subscribe([&](const auto&) {
        // fetch_add returns the old value, so adding one makes the count include this call.
        const int now = active.fetch_add(1) + 1;
        maxActive.store(std::max(maxActive.load(), now));
        // A plain bool is enough, since the output runs one delivery at a time. Only the first
        // call waits; the second must pass or the test would not end.
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
        }
        // Counted after the wait, so the total stays 0 for as long as the first delivery is held.
        deliveries.fetch_add(1);
        active.fetch_sub(1);
    });

    auto message = std::make_shared<TestMessage>();
    std::thread a([&] { out.send(message); });
    entered.get_future().wait();
    std::thread b([&] { out.send(message); });
    // b is either not started yet or blocked on the mutex; it cannot have delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(deliveries.load(), 0);
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(deliveries.load(), 2);
    EXPECT_EQ(maxActive.load(), 1);
}

TEST(Output, ConcurrentSubscribeAndSend) {
    TestOutput out;
    std::atomic<long> received{0};
    out.subscribe([&](const auto&) { received.fetch_add(1); });
    auto message = std::make_shared<TestMessage>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // Two threads with 2000 sends each make the 4000 messages expected by the lasting
        // subscriber.
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                out.send(message);
            }
        });
    }
    // Changes the set of subscribers while messages are being delivered. Each subscription is
    // ended in the same round, so only the first subscriber is left.
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            const unsigned long id = out.subscribe([](const auto&) {});
            (void)out.subscriberCount();
            out.unsubscribe(id);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(received.load(), 4000);
    EXPECT_EQ(out.subscriberCount(), 1u);
}

// Stress: senders on one output against threads that subscribe and unsubscribe. Sends, subscribes
// and unsubscribes are stamped from one counter before they are called and after they returned,
// so the checks at the end compare only orders that the threads really established.
namespace output_stress {

// Stands for an unsubscribe that did not happen. As the largest value it makes the end of the
// subscription later than any stamp.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

struct Message : TestMessage {
    explicit Message(std::uint64_t value) : id(value) {}
    // With this layout sender 2 and sequence number 5 give 8589934597, and both parts can be read
    // back from the id alone.
    const std::uint64_t id; // sender << 32 | sequence number
};

struct Send {
    std::uint64_t start = 0; // stamped before send was called
    std::uint64_t end = 0;   // stamped after it returned
};

// Each of the two calls is enclosed by a pair of stamps. A send that overlaps such a call may or
// may not reach the subscriber, so the checks demand nothing of it.
struct Subscriber {
    unsigned long id = 0;
    std::uint64_t subscribeCalledAt = 0;
    std::uint64_t subscribedAt = 0;
    std::uint64_t unsubscribeCalledAt = kNever;
    std::uint64_t unsubscribedAt = kNever;
    std::vector<std::uint64_t> received; // appended under the output's lock only
};

struct Shared {
    std::atomic<std::uint64_t> clock{1};
    std::atomic<int> active{0};            // subscriber calls running now
    std::atomic<std::uint64_t> current{0}; // the message the running delivery began with
    std::atomic<long> overlaps{0};         // a subscriber call while another one ran
    std::atomic<long> interleaved{0};      // a call for a message other than the delivery's own
    // Each stamp is handed out once. If the end of one call is smaller than the start of another,
    // the first had returned before the second began, even on different threads.
    std::uint64_t stamp() { return clock.fetch_add(1); }
};

// The first subscriber of the output opens every delivery; the others check they are in it.
qn::OutputBase::Subscriber subscriberFunction(Shared& st, std::shared_ptr<Subscriber> sub,
                                              bool opensDelivery) {
    // The function owns a share of the subscriber's record. The record's use count therefore tells
    // whether the output still keeps the function.
    return [&st, sub = std::move(sub), opensDelivery](const std::shared_ptr<qn::MessageBase>& m) {
        // The old value is nonzero if another subscriber call is still running, which one delivery
        // at a time rules out.
        if (st.active.fetch_add(1) != 0) {
            ++st.overlaps;
        }
        // The cast needs no check, because the stress test sends nothing but this Message type.
        const std::uint64_t id = static_cast<const Message&>(*m).id;
        if (opensDelivery) {
            // Subscribers are called in order of id, so the one with id 0 sets the current message
            // before the others compare with it.
            st.current.store(id);
        } else if (st.current.load() != id) {
            ++st.interleaved;
        }
        sub->received.push_back(id);
        st.active.fetch_sub(1);
    };
}

} // namespace output_stress

TEST(OutputStress, EveryMessageReachesExactlyTheSubscribersPresentThroughoutItsSend) {
    using namespace output_stress;
    constexpr int kSenders = 3;
    constexpr int kMutators = 2;
    // Keeps the number of records bounded on a fast machine and lets a sequence number fit in the
    // low 32 bits of an id.
    constexpr std::uint32_t kMaxSends = 100000; // per sender
    constexpr long kMaxMutations = 100000;      // per mutator
    constexpr std::size_t kHeld = 4;            // subscriptions a mutator keeps at most

    Shared st;
    TestOutput out;
    std::atomic<long> addedSignals{0};
    std::atomic<long> removedSignals{0};
    const auto addedConnection = out.onSubscriberAdded([&](unsigned long) { ++addedSignals; });
    const auto removedConnection =
        out.onSubscriberRemoved([&](unsigned long) { ++removedSignals; });

    // Subscribed before the threads start and not unsubscribed, so it must see all messages. It
    // also opens each delivery, which depends on its getting id 0; otherwise the interleaving
    // check would compare with an outdated message.
    auto first = std::make_shared<Subscriber>();
    first->subscribeCalledAt = st.stamp();
    first->id = out.subscribe(subscriberFunction(st, first, true));
    first->subscribedAt = st.stamp();
    ASSERT_EQ(first->id, 0u);

    // Each thread writes only to its own inner vector, so no lock is needed. The outer vectors
    // keep their size, and the main thread reads them after the joins.
    std::vector<std::vector<Send>> sends(kSenders);
    std::vector<std::vector<std::shared_ptr<Subscriber>>> subscribers(kMutators);
    std::atomic<long> keptMessage{0};
    std::atomic<long> keptSubscriber{0};

    const qn::test::StressDeadline deadline;
    {
        const qn::test::Watchdog watchdog("OutputStress");
        std::vector<std::thread> threads;
        for (int s = 0; s < kSenders; ++s) {
            threads.emplace_back([&, s] {
                auto& mine = sends[s];
                mine.reserve(kMaxSends);
                for (std::uint32_t q = 0; q < kMaxSends && deadline.running(); ++q) {
                    // The shift binds tighter than the bitwise or, so this is the sender number in
                    // the high half and q in the low half.
                    auto message = std::make_shared<Message>(std::uint64_t(s) << 32 | q);
                    Send record;
                    record.start = st.stamp();
                    out.send(message);
                    record.end = st.stamp();
                    mine.push_back(record);
                    // The pointer converted for the call is gone by now, so a count above 1 means
                    // that the output or a subscriber has kept the message.
                    if (message.use_count() != 1) {
                        ++keptMessage;
                    }
                }
            });
        }
        for (int m = 0; m < kMutators; ++m) {
            threads.emplace_back([&, m] {
                // Fixed seeds, 99 and 100, give each thread its own repeatable stream of random
                // numbers. How the threads interleave still differs from run to run.
                std::mt19937 rng(static_cast<unsigned>(99 + m));
                auto& all = subscribers[m];
                // Holds indices into all, which stay correct when that vector grows.
                std::vector<std::size_t> held;
                auto unsubscribeOne = [&](std::size_t at) {
                    const std::size_t i = held[at];
                    // The last entry fills the gap, since the order of held does not matter. This
                    // also works when the chosen entry is the last one.
                    held[at] = held.back();
                    held.pop_back();
                    Subscriber& sub = *all[i];
                    sub.unsubscribeCalledAt = st.stamp();
                    out.unsubscribe(sub.id);
                    sub.unsubscribedAt = st.stamp();
                    // Checked right after the call returns: by then all[i] must be the only owner,
                    // even if a delivery was running when unsubscribe was called.
                    if (all[i].use_count() != 1) {
                        ++keptSubscriber; // the output must have dropped its copy
                    }
                };
                for (long ops = 0; ops < kMaxMutations && deadline.running(); ++ops) {
                    // With nothing held a thread must subscribe, with four held it must
                    // unsubscribe, and in between the choice is random. The other branch is thus
                    // not entered with an empty held, whose size would be a zero divisor there.
                    if (held.size() < kHeld && (held.empty() || rng() % 2 == 0)) {
                        auto sub = std::make_shared<Subscriber>();
                        sub->subscribeCalledAt = st.stamp();
                        // The subscriber may receive messages before its id is stored. That is no
                        // conflict, because the callback touches only the received list and the id
                        // is used by this thread alone.
                        sub->id = out.subscribe(subscriberFunction(st, sub, false));
                        sub->subscribedAt = st.stamp();
                        held.push_back(all.size());
                        all.push_back(std::move(sub));
                    } else {
                        unsubscribeOne(rng() % held.size());
                    }
                    if (rng() % 4 == 0) {
                        std::this_thread::yield();
                    }
                }
                // Ends the remaining subscriptions, so that only the first subscriber is left and
                // the removal signals can be compared with the number of subscribes.
                while (!held.empty()) {
                    unsubscribeOne(held.size() - 1);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    const double seconds = deadline.elapsedSeconds();

    EXPECT_EQ(st.overlaps.load(), 0) << "two deliveries ran at once";
    EXPECT_EQ(st.interleaved.load(), 0) << "two deliveries interleaved";
    EXPECT_EQ(keptMessage.load(), 0) << "a message was still referenced after send returned";
    EXPECT_EQ(keptSubscriber.load(), 0) << "a subscriber function outlived its unsubscribe";
    EXPECT_EQ(out.subscriberCount(), 1u);

    long sent = 0;
    for (const auto& mine : sends) {
        sent += static_cast<long>(mine.size());
    }
    long subscribes = 0;
    long deliveries = 0;
    long missing = 0;
    long unexpected = 0;
    long duplicates = 0;
    auto check = [&](Subscriber& sub) {
        // Taken before repeats are dropped, so it counts calls and not distinct messages.
        deliveries += static_cast<long>(sub.received.size());
        std::sort(sub.received.begin(), sub.received.end());
        duplicates += static_cast<long>(sub.received.end() -
                                        std::unique(sub.received.begin(), sub.received.end()));
        sub.received.erase(std::unique(sub.received.begin(), sub.received.end()),
                           sub.received.end());
        // Per sender, the sends begun after subscribe returned and ended before unsubscribe was
        // called form one range of sequence numbers: each of them must have been received.
        std::vector<std::uint32_t> from(kSenders), to(kSenders), got(kSenders, 0);
        for (int s = 0; s < kSenders; ++s) {
            const auto& mine = sends[s];
            // The binary search works because a sender makes its calls one after another, so its
            // start and end stamps both rise. Take sends at 2-3, 5-8, 10-11 and 14-17, with
            // subscribedAt 4 and unsubscribeCalledAt 15: lo is 1 and hi is 3. Sends 1 and 2 must
            // have arrived, while the last one overlaps the unsubscribe and is left open.
            const auto lo = std::partition_point(mine.begin(), mine.end(), [&](const Send& x) {
                return x.start < sub.subscribedAt;
            });
            const auto hi = std::partition_point(mine.begin(), mine.end(), [&](const Send& x) {
                return x.end < sub.unsubscribeCalledAt;
            });
            from[s] = static_cast<std::uint32_t>(lo - mine.begin());
            // hi can lie before lo when a subscription fits inside one send: with a send at 2-9
            // and a subscription from 4 to 6, lo is 1 and hi is 0. The range is then made empty,
            // as the unsigned difference would otherwise wrap around.
            to[s] = std::max(from[s], static_cast<std::uint32_t>(hi - mine.begin()));
        }
        for (const std::uint64_t id : sub.received) {
            const auto s = static_cast<std::size_t>(id >> 32);
            const auto q = static_cast<std::uint32_t>(id & 0xffffffffu);
            // A sender appends one record per sequence number, starting from 0, so q is also the
            // index of the record.
            const Send& x = sends[s][q];
            // Received although the send began after unsubscribe returned, or ended before
            // subscribe was called.
            if (x.start > sub.unsubscribedAt || x.end < sub.subscribeCalledAt) {
                ++unexpected;
            }
            // Only messages from the required range count here. Those outside it were allowed but
            // not demanded, and must not make up for a missing one.
            if (q >= from[s] && q < to[s]) {
                ++got[s];
            }
        }
        for (int s = 0; s < kSenders; ++s) {
            missing += static_cast<long>(to[s] - from[s]) - static_cast<long>(got[s]);
        }
    };
    check(*first);
    // Its subscription covers the whole run, so the number it received must equal the number of
    // sends.
    EXPECT_EQ(static_cast<long>(first->received.size()), sent);
    for (auto& all : subscribers) {
        for (auto& sub : all) {
            check(*sub);
            ++subscribes;
        }
    }
    EXPECT_EQ(missing, 0) << "a subscriber present for a whole send did not receive it";
    EXPECT_EQ(unexpected, 0) << "a subscriber received a message sent outside its subscription";
    EXPECT_EQ(duplicates, 0) << "a subscriber received one message twice";
    // The extra one is the first subscriber, which was added after the signal was connected. It
    // was not removed, so the removal count has no such extra.
    EXPECT_EQ(addedSignals.load(), subscribes + 1);
    EXPECT_EQ(removedSignals.load(), subscribes);

    std::cout << "output stress: " << kSenders << " senders, " << kMutators
              << " subscribing threads: " << sent << " sends, " << deliveries << " deliveries, "
              << subscribes << " subscribes, " << subscribes << " unsubscribes in " << seconds
              << " s" << std::endl;
    // At most 3 times 100000 sends are possible, so the value fits in an int.
    RecordProperty("sends", static_cast<int>(sent));
    RecordProperty("subscribes", static_cast<int>(subscribes));
}

} // namespace
