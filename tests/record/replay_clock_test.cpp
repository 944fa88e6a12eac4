// Tests of the replay clock: activities woken one at a time, earliest deadline first, at the
// clock's time; idle once they wait again; stops and shutdowns never held up by the clock.
#include <qn/activity.hpp>
#include <qn/node.hpp>
#include <qn/record/replay_clock.hpp>

#include "expect_throw.hpp"
#include "latch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qn::record::ReplayClock;
using TimePoint = qn::ActivityClock::TimePoint;

const TimePoint t0 = TimePoint(std::chrono::hours(1000));
constexpr std::chrono::nanoseconds limit = std::chrono::seconds(10);

// What the activities did, at which time of the clock; and how many ran at once, at most.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    void add(const std::string& name, const qn::ActivityClock& clock) {
        const int now = ++running;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(1ms); // long enough for a second run to overlap, were it let
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(name + "@" +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               clock.now() - t0)
                                               .count()));
        }
        --running;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& line : lines) {
            all += line + " ";
        }
        return all;
    }
};

struct Ticker : qn::NodeBase {
    Ticker(Log& log, qn::ActivityClock& clock, double rate)
        : activity(
              *this, [this, &log, &clock] { log.add(name(), clock); }, rate, clock) {}
    qn::PeriodicActivity activity;
};

TEST(ReplayClock, WakesTheActivitiesDueOneAtATimeEarliestFirstInTheOrderTheyStarted) {
    ReplayClock clock(t0);
    Log log;
    qn::NodeBase root;
    root.emplaceNode<Ticker>("a", log, clock, 10.0); // every 100 ms
    root.emplaceNode<Ticker>("b", log, clock, 4.0);  // every 250 ms
    ASSERT_TRUE(root.start());
    EXPECT_EQ(clock.followers(), 2u);
    // Started, each waits for the turn of its first run: nothing ran yet.
    ASSERT_TRUE(clock.waitIdle(limit));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(clock.nextDeadline(), t0);

    while (clock.step(t0 + 500ms)) {
        ASSERT_TRUE(clock.waitIdle(limit));
    }
    // At 500 ms both are due: "a" started first.
    EXPECT_EQ(log.text(), "a@0 b@0 a@100 a@200 b@250 a@300 a@400 a@500 b@500 ");
    EXPECT_EQ(log.most.load(), 1);
    EXPECT_EQ(clock.now(), t0 + 500ms);
    EXPECT_EQ(clock.nextDeadline(), t0 + 600ms);
    // Nothing due: the clock moves to the time asked, and never back.
    EXPECT_FALSE(clock.step(t0 + 550ms));
    EXPECT_EQ(clock.now(), t0 + 550ms);
    EXPECT_FALSE(clock.step(t0 + 10ms));
    EXPECT_EQ(clock.now(), t0 + 550ms);
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    EXPECT_TRUE(clock.idle(before));
    EXPECT_TRUE(clock.idle(after));
    EXPECT_EQ(before, after);
    root.stop();
    EXPECT_EQ(clock.followers(), 0u);
}

// Two activities due at one instant: while the first runs, the second, woken by a change of its
// rate, finds its deadline not come (it reads the time of its own last turn) and waits for its
// turn, rather than run beside the first.
TEST(ReplayClock, AnActivityWokenOtherwiseThanByAStepWaitsForItsTurn) {
    ReplayClock clock(t0);
    qn::test::Latch release;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    struct Held : qn::NodeBase {
        Held(ReplayClock& clock, std::atomic<int>& running, std::atomic<int>& most,
             qn::test::Latch* hold)
            : activity(
                  *this,
                  [this, &running, &most, hold] {
                      most = std::max(most.load(), ++running);
                      if (hold != nullptr && activity.runCount() == 2) {
                          hold->wait();
                      }
                      --running;
                  },
                  10.0, clock) {}
        qn::PeriodicActivity activity;
    };
    qn::NodeBase root;
    auto* a = root.emplaceNode<Held>("a", clock, running, most, &release);
    auto* b = root.emplaceNode<Held>("b", clock, running, most, nullptr);
    ASSERT_TRUE(root.start());
    ASSERT_TRUE(clock.waitIdle(limit));
    while (clock.step(t0)) {
        ASSERT_TRUE(clock.waitIdle(limit));
    }
    ASSERT_TRUE(clock.step(t0 + 100ms)); // a's second run, held
    const auto until = std::chrono::steady_clock::now() + limit;
    while (a->activity.runCount() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    b->activity.setRate(10.0); // wakes b: its deadline is the one a runs at
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(b->activity.runCount(), 1u);
    release.open();
    ASSERT_TRUE(clock.waitIdle(limit));
    ASSERT_TRUE(clock.step(t0 + 100ms)); // now b's turn
    ASSERT_TRUE(clock.waitIdle(limit));
    EXPECT_EQ(b->activity.runCount(), 2u);
    EXPECT_EQ(most.load(), 1);
    root.stop();
}

TEST(ReplayClock, AStopEndsActivitiesWaitingForATurnOrADeadlineAndTheyStartAgain) {
    ReplayClock clock(t0);
    Log log;
    qn::NodeBase root;
    auto* ticker = root.emplaceNode<Ticker>("a", log, clock, 1.0);
    // Stopped while waiting for the turn of its first run: it never ran.
    ASSERT_TRUE(root.start());
    ASSERT_TRUE(clock.waitIdle(limit));
    root.stop();
    EXPECT_FALSE(ticker->activity.isRunning());
    EXPECT_EQ(ticker->activity.runCount(), 0u);
    EXPECT_EQ(clock.followers(), 0u);

    // Started again, run once, stopped while waiting a second that never comes.
    ASSERT_TRUE(root.start());
    ASSERT_TRUE(clock.waitIdle(limit));
    ASSERT_TRUE(clock.step(t0));
    ASSERT_TRUE(clock.waitIdle(limit));
    EXPECT_EQ(clock.nextDeadline(), t0 + 1s);
    root.stop();
    EXPECT_EQ(ticker->activity.runCount(), 1u);
    EXPECT_EQ(clock.followers(), 0u);
    EXPECT_FALSE(clock.step(t0 + 1h)); // nobody left to wake
    EXPECT_EQ(log.text(), "a@0 ");

    // Destroyed while it waits: the destructor's stop does not wait for the clock either.
    ASSERT_TRUE(root.start());
    ASSERT_TRUE(clock.waitIdle(limit));
}

TEST(ReplayClock, IsResetOnlyWithoutFollowersAndAnActivityAsFastAsItCanDoesNotFollowIt) {
    ReplayClock clock(t0);
    Log log;
    qn::NodeBase root;
    root.emplaceNode<Ticker>("a", log, clock, 10.0);
    ASSERT_TRUE(root.start());
    EXPECT_THROW_MSG(clock.reset(TimePoint()), std::logic_error,
                     "a replay clock cannot be reset while 1 activities follow it");
    root.stop();
    clock.reset(TimePoint());
    EXPECT_EQ(clock.now(), TimePoint());

    qn::NodeBase fast;
    auto* spinner = fast.emplaceNode<Ticker>("fast", log, clock, 0.0);
    ASSERT_TRUE(fast.start());
    const auto until = std::chrono::steady_clock::now() + limit;
    while (spinner->activity.runCount() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(spinner->activity.runCount(), 3u); // ran without a step
    EXPECT_EQ(clock.followers(), 0u);
    EXPECT_TRUE(clock.waitIdle(limit));
    fast.stop();
}

TEST(ProgramClock, CarriesTheActivitiesGivenNoClockAndChangesOnlyWhileNoneRuns) {
    ReplayClock clock(t0);
    std::atomic<int> runs{0};
    qn::NodeBase root;
    struct Plain : qn::NodeBase {
        explicit Plain(std::atomic<int>& runs)
            : activity(
                  *this, [&runs] { ++runs; }, 1000.0) {}
        qn::PeriodicActivity activity; // on the program clock
    };
    root.emplaceNode<Plain>("plain", runs);
    qn::ActivityClock::setProgramClock(&clock);
    ASSERT_TRUE(root.start());
    EXPECT_EQ(clock.followers(), 1u);
    EXPECT_THROW_MSG(qn::ActivityClock::setProgramClock(nullptr), std::logic_error,
                     "the program clock cannot change while 1 activities run on it");
    EXPECT_EQ(qn::ActivityClock::program().now(), t0);
    // At 1000 a second, the steady clock would have run it often by now; this one waits.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    ASSERT_TRUE(clock.step(t0 + 5ms));
    ASSERT_TRUE(clock.waitIdle(limit));
    EXPECT_EQ(runs.load(), 1);
    root.stop();
    qn::ActivityClock::setProgramClock(nullptr);
    EXPECT_EQ(clock.followers(), 0u);

    // On the steady clock again.
    ASSERT_TRUE(root.start());
    const auto until = std::chrono::steady_clock::now() + limit;
    while (runs.load() < 5 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(runs.load(), 5);
    root.stop();
}

} // namespace
