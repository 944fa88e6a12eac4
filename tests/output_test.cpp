#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/method.hpp>
#include <qn/output.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct TestMessage : qn::MessageBase {
    std::string messageType() const override { return "TestMessage"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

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
    out.send(1, message);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

TEST(Output, FailuresStopTheDeliveryAndReleaseTheLock) {
    TestOutput out;
    std::vector<unsigned long> called;
    out.subscribe([&](const auto&) { called.push_back(0); });
    out.subscribe([&](const auto&) { throw std::runtime_error("receiver failed"); });
    out.subscribe([&](const auto&) { called.push_back(2); });
    auto message = std::make_shared<TestMessage>();

    EXPECT_THROW(out.send(message), std::runtime_error);
    EXPECT_EQ(called, (std::vector<unsigned long>{0}));

    try {
        out.send(5, message);
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }

    out.unsubscribe(1); // would deadlock if a failed send had kept the mutex
    out.subscribe(qn::OutputBase::Subscriber{});
    called.clear();
    EXPECT_THROW(out.send(message), std::bad_function_call);
    EXPECT_EQ(called, (std::vector<unsigned long>{0, 2}));
}

TEST(Output, SecondSendWaitsForTheRunningDelivery) {
    TestOutput out;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> deliveries{0};
    bool first = true;
    out.subscribe([&](const auto&) {
        const int now = active.fetch_add(1) + 1;
        maxActive.store(std::max(maxActive.load(), now));
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
        }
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
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                out.send(message);
            }
        });
    }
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

} // namespace
