#include <qn/fpscounter.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The counter reads the clock somewhere inside trigger(), so reading it just before and just
// after each call bounds every interval the counter measures, however loaded the machine is.
struct Call {
    Clock::time_point before;
    Clock::time_point after;
    float rate;
};

Call timedTrigger(qn::FpsCounter& counter) {
    Call call;
    call.before = Clock::now();
    call.rate = counter.trigger();
    call.after = Clock::now();
    return call;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The rate of call `k` must be (n - 1) / span, n being the events in the window after call k.
void expectWindowedRate(const std::vector<Call>& calls, std::size_t k, std::size_t window) {
    const std::size_t n = std::min(k + 1, window);
    if (n < 2) {
        EXPECT_EQ(calls[k].rate, 0.0f) << "call " << k;
        return;
    }
    const Call& oldest = calls[k + 1 - n];
    const Call& newest = calls[k];
    const double intervals = static_cast<double>(n - 1);
    const double lowest = intervals / seconds(newest.after - oldest.before);
    const double shortest = seconds(newest.before - oldest.after);
    const double highest =
        shortest > 0 ? intervals / shortest : std::numeric_limits<double>::infinity();
    EXPECT_GE(calls[k].rate, lowest * (1 - 1e-6)) << "call " << k;
    EXPECT_LE(calls[k].rate, highest * (1 + 1e-6)) << "call " << k;
}

TEST(FpsCounter, FirstTriggerReturnsZeroAfterConstructionAndReset) {
    static_assert(!std::is_convertible_v<unsigned long, qn::FpsCounter>);
    for (unsigned long window : {2ul, 10ul}) {
        SCOPED_TRACE(window);
        qn::FpsCounter counter(window);
        EXPECT_EQ(counter.trigger(), 0.0f);
        std::this_thread::sleep_for(milliseconds(1));
        EXPECT_GT(counter.trigger(), 0.0f);
        counter.reset();
        EXPECT_EQ(counter.trigger(), 0.0f);
    }
}

TEST(FpsCounter, WindowOfZeroOrOneAlwaysGivesZero) {
    for (unsigned long window : {0ul, 1ul}) {
        SCOPED_TRACE(window);
        qn::FpsCounter counter(window);
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(1));
            EXPECT_EQ(counter.trigger(), 0.0f);
        }
    }
}

TEST(FpsCounter, RateSpansOnlyTheLastEventsOfTheWindow) {
    // Long pauses among short ones, so a window that keeps one event too many or too few gives
    // a visibly different rate.
    const int pausesMs[] = {30, 1, 1, 2, 25, 1, 1, 1, 1, 20, 2, 1, 1, 1};
    for (std::size_t window : {2u, 3u, 5u, 10u}) {
        SCOPED_TRACE(window);
        qn::FpsCounter counter(window);
        std::vector<Call> calls{timedTrigger(counter)};
        for (int pause : pausesMs) {
            std::this_thread::sleep_for(milliseconds(pause));
            calls.push_back(timedTrigger(counter));
        }
        for (std::size_t k = 0; k < calls.size(); ++k) {
            expectWindowedRate(calls, k, window);
        }
    }
}

TEST(FpsCounter, ResetKeepsTheWindowSize) {
    qn::FpsCounter counter(3);
    for (int i = 0; i < 5; ++i) {
        counter.trigger();
    }
    counter.reset();
    std::vector<Call> calls;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(milliseconds(i % 2 == 0 ? 1 : 15));
        calls.push_back(timedTrigger(counter));
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
        expectWindowedRate(calls, k, 3);
    }
}

TEST(FpsCounter, TakesTheTimesItIsGivenAndNeverGoesBackInTime) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0(std::chrono::hours(1000));
    qn::FpsCounter counter(3);
    EXPECT_EQ(counter.trigger(t0), 0.0f);
    EXPECT_FLOAT_EQ(counter.trigger(t0 + 100ms), 10.0f);
    EXPECT_FLOAT_EQ(counter.trigger(t0 + 200ms), 10.0f);
    EXPECT_FLOAT_EQ(counter.trigger(t0 + 250ms), 2 / 0.15f); // the window: 100, 200, 250 ms
    EXPECT_FLOAT_EQ(counter.trigger(t0), 2 / 0.05f);         // counted at 250 ms: 200, 250, 250
}

TEST(FpsCounter, ConcurrentTriggersAndResetsKeepTheWindowConsistent) {
    qn::FpsCounter counter(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t == 0 && i % 100 == 0) {
                    counter.reset();
                }
                const float rate = counter.trigger();
                // Events are recorded in clock order under the lock, so no rate is negative.
                ASSERT_FALSE(std::isnan(rate));
                ASSERT_GE(rate, 0.0f);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace
