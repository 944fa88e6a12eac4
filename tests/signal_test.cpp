#include <qn/signal.hpp>

#include "stress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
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

// Stress: emitters against threads that connect and disconnect (through handles, scoped handles,
// from inside the slot itself and with disconnect_all), checking what the snapshot emission
// promises under any scheduling.
//
// Every event that matters is stamped from one counter. A stamp is a read-modify-write, so an
// emission that reads the counter above a stamp has seen everything done before that stamp: if a
// disconnect (or a disconnect_all) had returned before the stamp, the slot must not run in it.
// A slot already under way on another thread when the disconnect returns may still finish; that
// is allowed, so the checks only compare against what each emission saw when it began.

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

struct StressSlot {
    StressSlot(int ownerId, bool once, std::atomic<long>& liveCount)
        : owner(ownerId), oneShot(once), live(liveCount) {
        ++live;
    }
    ~StressSlot() { --live; }
    StressSlot(const StressSlot&) = delete;
    StressSlot& operator=(const StressSlot&) = delete;

    const int owner; // the thread that connected it
    const bool oneShot;
    std::atomic<long>& live;
    std::atomic<std::uint64_t> connectedAt{kNever};    // stamped after connect returned
    std::atomic<std::uint64_t> disconnectedAt{kNever}; // stamped after a disconnect returned
    std::atomic<int> disconnectedBy{-1};
    long ownerCalls = 0; // calls made on the owner's thread; only that thread touches it
    std::mutex selfMutex;
    sigslot::connection self; // a one-shot slot disconnects itself through this
    bool armed = false;
};

struct SignalStress {
    std::atomic<std::uint64_t> clock{1};
    // Slots whose connect was stamped below this were listed when a disconnect_all ran.
    std::atomic<std::uint64_t> clearedBelow{0};
    // One thread runs every disconnect_all, counting it before it starts and after it returned.
    std::atomic<long> clearsStarted{0};
    std::atomic<long> clearsFinished{0};
    std::atomic<long> liveSlots{0};
    std::atomic<long> calls{0};
    std::atomic<long> oneShotsFired{0};
    // Faults; each must stay 0.
    std::atomic<long> wrongArgument{0};
    std::atomic<long> afterOwnDisconnect{0};
    std::atomic<long> afterEarlierDisconnect{0};
    std::atomic<long> afterDisconnectAll{0};
    std::atomic<long> missedByOwnEmission{0};
    std::atomic<long> secondDisconnectDidIt{0};

    std::uint64_t stamp() { return clock.fetch_add(1); }
};

// What the emission running on this thread saw when it began.
struct EmissionStart {
    int thread = -1;
    std::uint64_t at = 0;
    std::uint64_t clearedBelow = 0;
};
thread_local EmissionStart currentEmission;

using StressSignal = sigslot::signal<unsigned long>;

void emitStress(StressSignal& signal, SignalStress& st, int thread) {
    currentEmission = {thread, st.clock.load(), st.clearedBelow.load()};
    signal(static_cast<unsigned long>(thread));
}

void markDisconnected(SignalStress& st, StressSlot& slot, int thread) {
    slot.disconnectedBy.store(thread);
    slot.disconnectedAt.store(st.stamp());
}

void runStressSlot(SignalStress& st, StressSlot& slot, unsigned long argument) {
    const EmissionStart start = currentEmission;
    st.calls.fetch_add(1, std::memory_order_relaxed);
    if (argument != static_cast<unsigned long>(start.thread)) {
        ++st.wrongArgument;
    }
    if (slot.disconnectedBy.load() == start.thread) {
        ++st.afterOwnDisconnect;
    }
    if (slot.disconnectedAt.load() < start.at) {
        ++st.afterEarlierDisconnect;
    }
    if (slot.connectedAt.load() < start.clearedBelow) {
        ++st.afterDisconnectAll;
    }
    if (start.thread == slot.owner) {
        ++slot.ownerCalls;
    }
    if (slot.oneShot) {
        sigslot::connection self;
        {
            std::lock_guard<std::mutex> lock(slot.selfMutex);
            if (!slot.armed) {
                return;
            }
            self = slot.self;
        }
        if (self.disconnect()) {
            ++st.oneShotsFired;
        }
        // Whoever got there first, the slot is disconnected once disconnect() has returned.
        markDisconnected(st, slot, start.thread);
    }
}

TEST(SignalStress, SnapshotEmissionKeepsItsPromisesUnderConcurrentChanges) {
    constexpr int kEmitters = 4;
    constexpr int kMutators = 3;
    constexpr long kMaxEmissions = 2000000; // per emitter
    constexpr long kMaxMutations = 200000;  // per mutator
    constexpr std::size_t kHeld = 8;        // handles a mutator keeps at most

    SignalStress st;
    auto signal = std::make_unique<StressSignal>();
    std::atomic<long> emissions{0};
    std::atomic<long> connects{0};
    std::atomic<long> disconnects{0};
    std::atomic<long> scopedDisconnects{0};
    std::atomic<long> clears{0};
    std::mutex outlivingMutex;
    std::vector<std::pair<std::shared_ptr<StressSlot>, sigslot::connection>> outliving;

    const qn::test::StressDeadline deadline;
    {
        const qn::test::Watchdog watchdog("SignalStress");
        std::vector<std::thread> threads;
        for (int e = 0; e < kEmitters; ++e) {
            threads.emplace_back([&, e] {
                long n = 0;
                for (; n < kMaxEmissions && deadline.running(); ++n) {
                    emitStress(*signal, st, e);
                }
                emissions += n;
            });
        }
        for (int m = 0; m < kMutators; ++m) {
            const int self = kEmitters + m;
            threads.emplace_back([&, self, m] {
                std::mt19937 rng(static_cast<unsigned>(1234 + m));
                std::vector<std::pair<std::shared_ptr<StressSlot>, sigslot::connection>> plain;
                std::vector<std::pair<std::shared_ptr<StressSlot>, sigslot::scoped_connection>>
                    scoped;
                auto connectOne = [&](bool oneShot) {
                    auto slot = std::make_shared<StressSlot>(self, oneShot, st.liveSlots);
                    const long clearsDone = st.clearsFinished.load();
                    const std::function<void(unsigned long)> f = [&st, slot](unsigned long a) {
                        runStressSlot(st, *slot, a);
                    };
                    sigslot::connection c = signal->connect(f);
                    slot->connectedAt.store(st.stamp());
                    if (oneShot) {
                        std::lock_guard<std::mutex> lock(slot->selfMutex);
                        slot->self = c;
                        slot->armed = true;
                    }
                    // An emission on this thread after connect returned calls the slot exactly
                    // once, unless a disconnect_all got in between (or a one-shot already fired):
                    // none did if every one started by now had already returned before connect.
                    emitStress(*signal, st, self);
                    if (!oneShot && clearsDone == st.clearsStarted.load() &&
                        slot->ownerCalls != 1) {
                        ++st.missedByOwnEmission;
                    }
                    ++connects;
                    return std::make_pair(std::move(slot), std::move(c));
                };
                long ops = 0;
                for (; ops < kMaxMutations && deadline.running(); ++ops) {
                    const auto r = static_cast<unsigned>(rng() % 100);
                    if (m == 0 && r == 0) {
                        const std::uint64_t before = st.stamp();
                        ++st.clearsStarted;
                        signal->disconnect_all();
                        st.clearedBelow.store(before);
                        ++st.clearsFinished;
                        ++clears;
                        emitStress(*signal, st, self);
                    } else if (r < 10) {
                        connectOne(true); // held by nobody but itself
                    } else if (r < 55 && plain.size() + scoped.size() < 2 * kHeld) {
                        auto held = connectOne(false);
                        if (rng() % 3 == 0 && !scoped.empty()) {
                            // Reassigning a scoped handle disconnects the slot it held.
                            auto& target = scoped[rng() % scoped.size()];
                            auto old = std::move(target.first);
                            target.second = std::move(held.second);
                            target.first = std::move(held.first);
                            markDisconnected(st, *old, self);
                            ++scopedDisconnects;
                        } else if (rng() % 2 == 0) {
                            scoped.emplace_back(std::move(held.first),
                                                sigslot::scoped_connection(std::move(held.second)));
                        } else {
                            plain.push_back(std::move(held));
                        }
                    } else if (r < 80 && !plain.empty()) {
                        const std::size_t i = rng() % plain.size();
                        auto held = std::move(plain[i]);
                        plain[i] = std::move(plain.back());
                        plain.pop_back();
                        held.second.disconnect();
                        markDisconnected(st, *held.first, self);
                        if (held.second.disconnect()) {
                            ++st.secondDisconnectDidIt;
                        }
                        ++disconnects;
                        emitStress(*signal, st, self);
                    } else if (!scoped.empty()) {
                        const std::size_t i = rng() % scoped.size();
                        auto held = std::move(scoped[i]);
                        scoped[i] = std::move(scoped.back());
                        scoped.pop_back();
                        { const sigslot::scoped_connection going = std::move(held.second); }
                        markDisconnected(st, *held.first, self);
                        ++scopedDisconnects;
                        emitStress(*signal, st, self);
                    }
                }
                // Plain handles are left to outlive the signal; scoped ones disconnect here.
                std::lock_guard<std::mutex> lock(outlivingMutex);
                for (auto& held : plain) {
                    outliving.push_back(std::move(held));
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    const double seconds = deadline.elapsedSeconds();

    signal.reset();
    for (auto& held : outliving) {
        EXPECT_FALSE(held.second.connected());
        EXPECT_FALSE(held.second.disconnect()); // the slot went with its signal
    }
    outliving.clear();

    EXPECT_EQ(st.wrongArgument.load(), 0);
    EXPECT_EQ(st.afterOwnDisconnect.load(), 0) << "a slot ran after its disconnect returned";
    EXPECT_EQ(st.afterEarlierDisconnect.load(), 0)
        << "a slot ran in an emission begun after its disconnect returned";
    EXPECT_EQ(st.afterDisconnectAll.load(), 0)
        << "a slot ran in an emission begun after disconnect_all returned";
    EXPECT_EQ(st.missedByOwnEmission.load(), 0) << "a connected slot was skipped";
    EXPECT_EQ(st.secondDisconnectDidIt.load(), 0);
    EXPECT_EQ(st.liveSlots.load(), 0) << "slots (or what they captured) leaked";

    std::cout << "signal stress: " << kEmitters << " emitters, " << kMutators
              << " mutators: " << emissions.load() << " emissions, " << st.calls.load()
              << " slot calls, " << connects.load() << " connects, " << disconnects.load()
              << " handle disconnects, " << scopedDisconnects.load() << " scoped disconnects, "
              << st.oneShotsFired.load() << " self-disconnects, " << clears.load()
              << " disconnect_all in " << seconds << " s" << std::endl;
    RecordProperty("emissions", static_cast<int>(emissions.load()));
    RecordProperty("connects", static_cast<int>(connects.load()));
}

} // namespace
