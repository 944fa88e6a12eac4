// Tests of the activities: deadlines read on a clock the test moves, the binding to the node's
// lifecycle, ending, failures, and the worker emptying its queue.
#include <qn/activity.hpp>

#include "expect_throw.hpp"
#include "latch.hpp"
#include "log_capture.hpp"
#include "manual_clock.hpp"
#include "stress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qn::NodeBase;
using qn::PeriodicActivity;
using qn::test::LogCapture;
using qn::test::ManualClock;
using qn::test::Watchdog;
using TimePoint = qn::ActivityClock::TimePoint;

struct Number : qn::Message<Number> {
    static constexpr const char* typeName = "test::Number";
    explicit Number(int v = 0) : value(v) {}
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    int value;
};

// The times at which the activity's function ran, as the clock read them.
class RunLog {
public:
    void add(TimePoint t) {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(t);
    }
    std::vector<TimePoint> times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TimePoint> times_;
};

TEST(PeriodicActivity, DeadlinesStayOnTheirGridAndOverrunsSkipWithoutBursts) {
    NodeBase node;
    ManualClock clock;
    RunLog runs;
    const TimePoint t0 = clock.now();
    std::atomic<int> calls{0};
    PeriodicActivity activity(
        node,
        [&] {
            runs.add(clock.now());
            // The fourth run takes 25 ms: it ends after the next deadline (t0 + 40 ms).
            if (++calls == 4) {
                clock.advance(25ms);
            }
        },
        100, clock);

    node.start();
    // The first run is at once, the next one period later.
    EXPECT_EQ(clock.nextDeadline(), t0 + 10ms);
    // Woken late: the run is late, the grid is not moved.
    clock.advanceTo(t0 + 13ms);
    EXPECT_EQ(clock.nextDeadline(), t0 + 20ms);
    clock.advanceTo(t0 + 20ms);
    EXPECT_EQ(clock.nextDeadline(), t0 + 30ms);
    clock.advanceTo(t0 + 30ms);
    // The overrunning run ends at t0 + 55 ms: t0 + 40 ms is skipped, t0 + 50 ms runs at once,
    // late, and the grid goes on at t0 + 60 ms.
    EXPECT_EQ(clock.nextDeadline(), t0 + 60ms);
    node.stop();

    EXPECT_EQ(runs.times(),
              (std::vector<TimePoint>{t0, t0 + 13ms, t0 + 20ms, t0 + 30ms, t0 + 55ms}));
    EXPECT_EQ(activity.runCount(), 5u);
    EXPECT_EQ(activity.overrunCount(), 1u);
    EXPECT_EQ(activity.skippedCount(), 1u);
    EXPECT_EQ(activity.errorCount(), 0u);
}

TEST(PeriodicActivity, RatePropertyWithAConstraintRefusesRatesOutsideIt) {
    NodeBase node;
    PeriodicActivity activity(
        node, [] {}, 10);
    node.addProperty("rate", activity.makeRateProperty("runs per second", qn::above(0.0)));
    qn::PropertyBase* rate = node.property("rate");
    EXPECT_THROW_MSG(rate->value().setFromString("0"), std::invalid_argument,
                     "rate: 0 is not above 0");
    EXPECT_EQ(activity.rate(), 10.0);
    rate->value().setFromString("2.5");
    EXPECT_EQ(activity.rate(), 2.5);
}

TEST(PeriodicActivity, RateIsAPropertyTakingEffectFromTheLastRun) {
    NodeBase node;
    ManualClock clock;
    const TimePoint t0 = clock.now();
    PeriodicActivity activity(
        node, [] {}, 10, clock);
    node.addProperty("rate", activity.makeRateProperty("runs per second"));
    qn::PropertyBase* rate = node.property("rate");
    EXPECT_EQ(rate->description(), "runs per second");
    EXPECT_EQ(rate->value().getAsString(), "10");

    node.start();
    EXPECT_EQ(clock.nextDeadline(), t0 + 100ms);
    // Changed while the thread waits for t0 + 100 ms: the new period counts from the last run.
    rate->value().setFromString("40");
    EXPECT_EQ(clock.nextDeadline(), t0 + 25ms);
    clock.advanceTo(t0 + 25ms);
    EXPECT_EQ(clock.nextDeadline(), t0 + 50ms);

    for (const char* bad : {"-1", "nan", "inf"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW_MSG(rate->value().setFromString(bad), std::invalid_argument,
                         std::string("activity rate must be a finite number of at least 0, not ") +
                             qn::toString(qn::fromString<double>(bad)));
    }
    EXPECT_EQ(activity.rate(), 40.0);
    node.stop();
    EXPECT_THROW_MSG(PeriodicActivity(
                         node, [] {}, -2),
                     std::invalid_argument,
                     "activity rate must be a finite number of at least 0, not -2");
    EXPECT_THROW_MSG(PeriodicActivity(node, std::function<void()>()), std::invalid_argument,
                     "activity function is empty");
}

// A period longer than the clock holds once overflowed its conversion and became one tick, so a
// rate of one run in 31,700 years ran flat out.
TEST(PeriodicActivity, ARateTooLowForTheClockWaitsTheLongestSpanItHoldsHoweverItIsSet) {
    enum class Way { Constructor, SetRate, Property };
    for (const Way way : {Way::Constructor, Way::SetRate, Way::Property}) {
        for (const double low : {1e-12, 1e-300, 5e-324}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(way)) + " " + qn::toString(low));
            NodeBase node;
            ManualClock clock;
            const TimePoint t0 = clock.now();
            std::atomic<int> calls{0};
            PeriodicActivity activity(
                node, [&] { ++calls; }, way == Way::Constructor ? low : 10, clock);
            node.addProperty("rate", activity.makeRateProperty());
            node.start();
            if (way != Way::Constructor) {
                EXPECT_EQ(clock.nextDeadline(), t0 + 100ms);
                if (way == Way::SetRate) {
                    activity.setRate(low);
                } else {
                    node.property("rate")->value().setFromString(qn::toString(low));
                }
            }
            EXPECT_EQ(clock.nextDeadline(), TimePoint::max());
            node.stop();
            EXPECT_EQ(calls, 1);
        }
    }
    // The longest period the clock does hold is kept exactly: 2^30 s, about 34 years.
    NodeBase node;
    ManualClock clock;
    const TimePoint t0 = clock.now();
    PeriodicActivity activity(
        node, [] {}, 1.0 / 1073741824, clock);
    node.start();
    EXPECT_EQ(clock.nextDeadline(), t0 + 1073741824s);
    node.stop();
}

TEST(PeriodicActivity, ARateTooLowForTheClockRunsOnceAndStopsAtOnceOnTheSteadyClock) {
    Watchdog watchdog("ARateTooLowForTheClockRunsOnceAndStopsAtOnceOnTheSteadyClock");
    NodeBase node;
    qn::test::Latch ran;
    PeriodicActivity activity(
        node, [&] { ran.open(); }, 1e-12);
    node.start();
    ran.wait();
    std::this_thread::sleep_for(20ms);
    node.stop();
    EXPECT_EQ(activity.runCount(), 1u);
}

TEST(PeriodicActivity, RunsExactlyWhileItsNodeRuns) {
    Watchdog watchdog("RunsExactlyWhileItsNodeRuns");
    NodeBase parent;
    auto owned = std::make_unique<NodeBase>();
    NodeBase& child = *owned;
    parent.addNode("child", std::move(owned));
    ManualClock clock;
    std::atomic<int> calls{0};
    PeriodicActivity activity(
        child, [&] { ++calls; }, 1, clock);

    // Started after the start callback, stopped before the stop callback.
    bool runningInStartCallback = true;
    bool runningInStopCallback = true;
    child.setStartCallback([&] {
        runningInStartCallback = activity.isRunning();
        return true;
    });
    child.setStopCallback([&] { runningInStopCallback = activity.isRunning(); });

    child.init();
    EXPECT_FALSE(activity.isRunning());
    parent.start(); // reaches the child
    EXPECT_TRUE(activity.isRunning());
    const TimePoint first = clock.nextDeadline();
    EXPECT_EQ(calls.load(), 1);
    // The stop does not wait for the deadline an hour away: the clock never moves here.
    parent.stop();
    parent.stop(); // Idle: nothing
    EXPECT_FALSE(activity.isRunning());
    EXPECT_FALSE(runningInStartCallback);
    EXPECT_FALSE(runningInStopCallback);
    clock.advance(1h);
    EXPECT_EQ(calls.load(), 1);

    // A new start starts a new grid.
    parent.start();
    EXPECT_EQ(clock.nextDeadline(), first + 1h);
    EXPECT_EQ(calls.load(), 2);
    parent.deinit(); // stops first
    EXPECT_FALSE(activity.isRunning());
    EXPECT_EQ(activity.runCount(), 2u);
}

TEST(PeriodicActivity, AFunctionEndsItByReturningFalseOrByStoppingItsNode) {
    Watchdog watchdog("AFunctionEndsIt");
    NodeBase node;
    std::atomic<int> calls{0};
    // As fast as it can: no clock involved; ends itself after three runs.
    PeriodicActivity counting(node, [&] { return ++calls % 3 != 0; });
    node.start();
    while (counting.isRunning()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(node.state(), NodeBase::State::Running);
    node.stop();
    node.start(); // runs again
    while (counting.isRunning()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(calls.load(), 6);
    node.stop();

    // A node stopped from its own activity: the stop cannot join that thread, which ends when
    // the function returns; the next start joins it.
    NodeBase self;
    std::atomic<int> selfCalls{0};
    PeriodicActivity stopper(self, [&] {
        if (++selfCalls % 2 == 0) {
            self.stop();
        }
    });
    self.start();
    while (selfCalls < 2 || stopper.isRunning()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(self.state(), NodeBase::State::Idle);
    EXPECT_EQ(selfCalls.load(), 2);
    self.start();
    while (selfCalls < 4 || stopper.isRunning()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(self.state(), NodeBase::State::Idle);
}

TEST(PeriodicActivity, AFunctionThatThrowsIsReportedAndTheActivityGoesOn) {
    LogCapture log;
    auto owned = std::make_unique<NodeBase>();
    NodeBase root;
    NodeBase& node = *owned;
    root.addNode("ticker", std::move(owned));
    ManualClock clock;
    int calls = 0;
    PeriodicActivity activity(
        node,
        [&] {
            if (++calls == 1) {
                throw std::runtime_error("camera unplugged");
            }
            if (calls == 2) {
                throw 42;
            }
        },
        1000, clock);
    node.start();
    const TimePoint t0 = clock.nextDeadline() - 1ms;
    clock.advanceTo(t0 + 1ms);
    clock.advanceTo(clock.nextDeadline());
    EXPECT_EQ(clock.nextDeadline(), t0 + 3ms);
    node.stop();

    EXPECT_EQ(activity.runCount(), 3u);
    EXPECT_EQ(activity.errorCount(), 2u);
    using Line = std::pair<qn::LogKind, std::string>;
    EXPECT_EQ(log.lines(),
              (std::vector<Line>{{qn::LogKind::Failure, "ticker: camera unplugged"},
                                 {qn::LogKind::Failure, "ticker: unknown exception"}}));
}

TEST(WorkerActivity, HandlesQueuedMessagesInOrderOnItsOwnThreadAndDrainsThemAtTheStop) {
    Watchdog watchdog("WorkerDrains");
    LogCapture log;
    NodeBase node;
    auto* input = new qn::QueuedInput<Number>(16);
    node.addInput("numbers", std::unique_ptr<qn::InputBase>(input));
    qn::test::Latch gate;
    std::mutex mutex;
    std::vector<int> handled;
    std::thread::id handlerThread;
    qn::WorkerActivity<Number> worker(node, *input, [&](const std::shared_ptr<const Number>& n) {
        if (n->value == 0) {
            gate.wait();
        }
        if (n->value == 3) {
            throw std::runtime_error("three is bad");
        }
        std::lock_guard<std::mutex> lock(mutex);
        handled.push_back(n->value);
        handlerThread = std::this_thread::get_id();
    });

    input->receive(std::make_shared<Number>(0)); // queued before the start, handled after it
    node.start();
    for (int i = 1; i < 6; ++i) {
        input->receive(std::make_shared<Number>(i));
    }
    // The worker holds 0 at the gate while the rest wait in the queue; the stop closes it, and
    // the worker handles everything queued before it ends.
    std::thread opener([&] {
        while (!input->isClosed()) {
            std::this_thread::yield();
        }
        gate.open();
    });
    node.stop();
    opener.join();

    EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 4, 5}));
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(input->size(), 0u);
    EXPECT_EQ(worker.runCount(), 6u);
    EXPECT_EQ(worker.errorCount(), 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "activity: three is bad");

    // Restarted, it takes messages again.
    node.start();
    input->receive(std::make_shared<Number>(7));
    node.stop();
    EXPECT_EQ(handled.back(), 7);
}

TEST(WorkerActivity, StopsAlthoughASenderNeverPauses) {
    Watchdog watchdog("WorkerStopsUnderLoad");
    NodeBase node;
    auto* input = new qn::QueuedInput<Number>(4);
    node.addInput("numbers", std::unique_ptr<qn::InputBase>(input));
    std::atomic<unsigned long> handled{0};
    qn::WorkerActivity<Number> worker(node, *input,
                                      [&](const std::shared_ptr<const Number>&) { ++handled; });
    std::atomic<bool> sending{true};
    node.start();
    std::thread sender([&] {
        while (sending) {
            input->receive(std::make_shared<Number>(1));
        }
    });
    while (handled < 100) {
        std::this_thread::yield();
    }
    node.stop(); // must return although the queue never stays empty
    EXPECT_FALSE(worker.isRunning());
    sending = false;
    sender.join();
    EXPECT_THROW_MSG(qn::WorkerActivity<Number>(node, *input, {}), std::invalid_argument,
                     "activity function is empty");
}

} // namespace
