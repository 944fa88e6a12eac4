#include <qn/signal.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

std::function<void()> record(Calls& calls, const std::string& name) {
    return [&calls, name] { calls.push_back(name); };
}

TEST(Signal, EmittingWithoutSlotsDoesNothing) {
    sigslot::signal<> s;
    s();
    EXPECT_EQ(s.slot_count(), 0u);
}

TEST(Signal, RemovalMovesTheLastSlotIntoThePlace) {
    sigslot::signal<> s;
    Calls calls;
    auto a = s.connect(record(calls, "A"));
    s.connect(record(calls, "B"));
    s.connect(record(calls, "C"));
    s();
    EXPECT_EQ(calls, (Calls{"A", "B", "C"}));

    calls.clear();
    EXPECT_TRUE(a.disconnect());
    EXPECT_FALSE(a.connected());
    s();
    EXPECT_EQ(calls, (Calls{"C", "B"}));
    EXPECT_EQ(s.slot_count(), 2u);

    EXPECT_FALSE(a.disconnect()); // a second disconnection touches nothing
    EXPECT_EQ(s.slot_count(), 2u);
}

TEST(Signal, GroupsAreCalledInAscendingOrder) {
    sigslot::signal<> s;
    Calls calls;
    s.connect(record(calls, "g2"), 2);
    s.connect(record(calls, "g0a"));
    s.connect(record(calls, "g-1"), -1);
    s.connect(record(calls, "g1"), 1);
    s.connect(record(calls, "g0b"), 0);
    s();
    EXPECT_EQ(calls, (Calls{"g-1", "g0a", "g0b", "g1", "g2"}));
}

TEST(Signal, ChangesDuringAnEmissionApplyToTheNextOne) {
    sigslot::signal<> s;
    Calls calls;
    sigslot::connection second;
    s.connect([&] {
        calls.push_back("first");
        second.disconnect();
        s.connect(record(calls, "late"));
    });
    second = s.connect(record(calls, "second"));
    s();
    EXPECT_EQ(calls, (Calls{"first"}));

    calls.clear();
    s();
    EXPECT_EQ(calls, (Calls{"first", "late"}));
}

TEST(Signal, RunningEmissionKeepsItsSnapshotAfterDisconnectAll) {
    sigslot::signal<> s;
    Calls calls;
    s.connect([&] {
        calls.push_back("first");
        s.disconnect_all();
    });
    s.connect(record(calls, "second"));
    s();
    EXPECT_EQ(calls, (Calls{"first", "second"}));
    calls.clear();
    s();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(s.slot_count(), 0u);
}

TEST(Signal, HandlesControlTheSlotsLifetime) {
    sigslot::signal<> s;
    int calls = 0;
    {
        sigslot::connection plain = s.connect([&] { ++calls; });
    }
    {
        sigslot::scoped_connection scoped = s.connect([&] { calls += 10; });
        sigslot::scoped_connection moved = std::move(scoped);
        EXPECT_FALSE(scoped.connected());
        EXPECT_TRUE(moved.connected());
        s();
    }
    s();
    EXPECT_EQ(calls, 1 + 10 + 1);

    sigslot::connection copy;
    {
        sigslot::connection original = s.connect([&] { calls += 100; });
        copy = original;
    }
    EXPECT_TRUE(copy.connected());
    copy.disconnect();
    EXPECT_EQ(s.slot_count(), 1u);
}

TEST(Signal, HandleOutlivingItsSignalIsInert) {
    sigslot::connection handle;
    {
        sigslot::signal<> s;
        handle = s.connect([] {});
        EXPECT_TRUE(handle.connected());
    }
    EXPECT_FALSE(handle.connected());
    EXPECT_FALSE(handle.disconnect());
}

TEST(Signal, EachSlotGetsItsOwnCopyOfTheArgument) {
    sigslot::signal<std::string> s;
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        s.connect([&seen](std::string text) {
            seen.push_back(text);
            text += "!";
        });
    }
    const std::string argument = "name";
    s(argument);
    EXPECT_EQ(seen, (std::vector<std::string>{"name", "name", "name"}));
    EXPECT_EQ(argument, "name");
}

TEST(Signal, ArgumentsReachEachSlotAsDeclared) {
    // A literal is converted to the signal's std::string; every kind of slot parameter sees it.
    sigslot::signal<std::string> text;
    std::vector<std::string> seen;
    text.connect([&seen](std::string s) { seen.push_back(std::move(s)); });
    text.connect([&seen](const std::string& s) { seen.push_back(s); });
    text.connect([&seen](std::string&& s) {
        seen.push_back(s);
        s.clear(); // its own copy: the next slot still sees the text
    });
    text.connect([&seen](std::string s) { seen.push_back(s); });
    const char* literal = "a text longer than the short-string buffer";
    text(literal);
    EXPECT_EQ(seen, std::vector<std::string>(4, literal));

    // A reference argument reaches every slot as the same object.
    sigslot::signal<int&> counter;
    for (int i = 0; i < 3; ++i) {
        counter.connect([](int& n) { ++n; });
    }
    int n = 0;
    counter(n);
    EXPECT_EQ(n, 3);
}

TEST(Signal, ExceptionEndsTheEmissionAtTheThrowingSlot) {
    sigslot::signal<unsigned long> s;
    std::vector<unsigned long> seen;
    s.connect([&](unsigned long v) { seen.push_back(v); });
    s.connect([](unsigned long) { throw std::runtime_error("slot failed"); });
    s.connect([&](unsigned long v) { seen.push_back(v + 1); });
    EXPECT_THROW(s(7ul), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<unsigned long>{7}));

    s.connect(std::function<void(unsigned long)>{});
    s.disconnect_all();
    s.connect(std::function<void(unsigned long)>{});
    EXPECT_THROW(s(1ul), std::bad_function_call);
}

TEST(Signal, BlockingSkipsTheSignalOrOneSlot) {
    sigslot::signal<> s;
    Calls calls;
    auto a = s.connect(record(calls, "A"));
    s.connect(record(calls, "B"));
    a.block();
    s();
    s.block();
    s();
    s.unblock();
    a.unblock();
    s();
    EXPECT_EQ(calls, (Calls{"B", "A", "B"}));
    EXPECT_FALSE(s.blocked());
}

TEST(Signal, SlotDestroyedAfterRemovalMayUseTheSignal) {
    sigslot::signal<> s;
    auto inner = std::make_shared<sigslot::scoped_connection>(s.connect([] {}));
    // The only strong reference to this slot's callable sits in the signal; releasing it runs the
    // scoped connection's destructor, which goes back into the same signal.
    auto outer = s.connect([inner] {});
    inner.reset();
    outer.disconnect();
    EXPECT_EQ(s.slot_count(), 0u);
}

// Emitters, connecting threads and disconnecting threads on one signal at once: the permanent
// slots see every emission, the transient ones all leave the list, and TSan sees no race.
TEST(Signal, ConcurrentEmitConnectDisconnect) {
    sigslot::signal<std::string> s;
    std::atomic<long> permanentCalls{0};
    constexpr int kPermanent = 4;
    for (int i = 0; i < kPermanent; ++i) {
        s.connect([&](std::string) { permanentCalls.fetch_add(1); });
    }

    std::atomic<bool> stop{false};
    std::atomic<long> emissions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                s("payload that does not fit the small buffer");
                emissions.fetch_add(1);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto calls = std::make_shared<std::atomic<long>>(0);
                auto c = s.connect([calls](std::string text) {
                    EXPECT_EQ(text.size(), 42u);
                    calls->fetch_add(1);
                });
                std::this_thread::yield();
                EXPECT_TRUE(c.disconnect());
                EXPECT_FALSE(c.connected());
            }
        });
    }
    for (std::size_t t = 3; t < threads.size(); ++t) {
        threads[t].join();
    }
    // Let the emitters run a little with the final list, then stop them.
    const long before = emissions.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (emissions.load() < before + 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::size_t t = 0; t < 3; ++t) {
        threads[t].join();
    }

    EXPECT_EQ(s.slot_count(), static_cast<std::size_t>(kPermanent));
    EXPECT_EQ(permanentCalls.load(), emissions.load() * kPermanent);
}

} // namespace
