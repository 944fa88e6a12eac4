#include <qn/connection.hpp>
#include <qn/health.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include "rate_watch.hpp"

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

namespace {

struct Sample : qn::Message<Sample> {
    static constexpr const char* typeName = "test::Sample";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

void expectHealth(const qn::NodeBase& node, qn::Health health, const std::string& reason) {
    const qn::HealthReport report = node.health();
    EXPECT_EQ(qn::healthName(report.health), qn::healthName(health));
    EXPECT_EQ(report.reason, reason);
}

} // namespace

TEST(NodeHealth, IsWhatTheNodeLastReportedAndOkClearsTheReason) {
    qn::NodeBase node;
    expectHealth(node, qn::Health::Ok, "");
    node.reportHealth(qn::Health::Degraded, "camera at 12 fps");
    expectHealth(node, qn::Health::Degraded, "camera at 12 fps");
    node.reportHealth(qn::Health::Failed, "camera unplugged");
    expectHealth(node, qn::Health::Failed, "camera unplugged");
    node.reportHealth(qn::Health::Ok, "ignored");
    expectHealth(node, qn::Health::Ok, "");
    EXPECT_EQ(qn::healthName(static_cast<qn::Health>(7)), "unknown");
}

// Both ways of expecting a rate refuse the same values with the same texts; a refused call
// leaves an input's expectation as it was.
TEST(NodeHealth, RefusesAnExpectedRateOrToleranceOutsideItsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string rateText = "expected rate must be a finite number above 0, not ";
    const std::string toleranceText = "rate tolerance must be at least 0 and below 1, not ";
    const struct {
        double rate;
        double tolerance;
        std::string message;
    } cases[] = {
        {0.0, 0.1, rateText + "0"},           {-30.0, 0.1, rateText + "-30"},
        {inf, 0.1, rateText + "inf"},         {nan, 0.1, rateText + "nan"},
        {30.0, -0.1, toleranceText + "-0.1"}, {30.0, 1.0, toleranceText + "1"},
        {30.0, 1.5, toleranceText + "1.5"},   {30.0, nan, toleranceText + "nan"},
    };
    qn::NodeBase node;
    auto* input = node.emplaceInput<qn::Input<Sample>>("frames", [](const Sample&) {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THROW_MSG(qn::RateExpectation(node, "frames", c.rate, c.tolerance),
                         std::invalid_argument, c.message);
        EXPECT_THROW_MSG(input->expectRate(c.rate, c.tolerance), std::invalid_argument, c.message);
    }
    EXPECT_NO_THROW(input->expectRate(1e-3, 0.0));
}

// The judgement over windows, at times the test chooses: 30/s expected, 20 % tolerance, windows
// of a second.
TEST(NodeHealth, ARateIsJudgedOverWindowsOfASecondFromTheFirstLookAtTheRunningNode) {
    constexpr std::int64_t ms = 1000000;
    const std::int64_t t0 = 5000 * ms;
    qn::detail::RateWatch watch(30.0, 0.2);
    const auto feed = [&watch](std::int64_t from, std::int64_t to, std::int64_t every) {
        for (std::int64_t t = from; t < to; t += every) {
            watch.tickAt(t);
        }
    };
    const auto reason = [&watch](bool running, std::int64_t now) {
        const auto finding = watch.judge(running, now);
        return finding ? finding->reason("frames") : std::string("fine");
    };
    EXPECT_EQ(reason(false, t0), "fine");           // not running: nothing is expected
    EXPECT_EQ(reason(true, t0), "fine");            // the first window opens
    EXPECT_EQ(reason(true, t0 + 500 * ms), "fine"); // nothing known before it closes
    feed(t0, t0 + 1000 * ms, 40 * ms);              // 25/s: within 80 % of 30
    EXPECT_EQ(reason(true, t0 + 1000 * ms), "fine");
    feed(t0 + 1000 * ms, t0 + 2000 * ms, 100 * ms); // 10/s, the last at 1.9 s
    EXPECT_EQ(reason(true, t0 + 2000 * ms), "frames at 10/s, expected 30/s");
    EXPECT_EQ(reason(true, t0 + 2500 * ms), "frames at 10/s, expected 30/s"); // until it closes
    EXPECT_EQ(reason(true, t0 + 3000 * ms), "no frames for 1.1 s, expected 30/s");
    EXPECT_EQ(reason(true, t0 + 4500 * ms), "no frames for 2.6 s, expected 30/s");
    feed(t0 + 4500 * ms, t0 + 5500 * ms, 20 * ms);
    EXPECT_EQ(reason(true, t0 + 5500 * ms), "fine"); // back
    // Stopped and started again: silence counts from the new first look, not from before.
    EXPECT_EQ(reason(false, t0 + 6000 * ms), "fine");
    EXPECT_EQ(reason(true, t0 + 9000 * ms), "fine");
    EXPECT_EQ(reason(true, t0 + 10000 * ms), "no frames for 1.0 s, expected 30/s");
    // A new expectation starts measuring afresh; a low rate's window spans three periods.
    watch.expect(0.5, 0.0);
    EXPECT_EQ(reason(true, t0 + 10000 * ms), "fine");
    watch.tickAt(t0 + 11000 * ms);
    EXPECT_EQ(reason(true, t0 + 15000 * ms), "fine"); // 6 s window still open
    EXPECT_EQ(reason(true, t0 + 16000 * ms), "frames at 0.167/s, expected 0.5/s");
}

// The node runs; its messages stop, then come back at its rate: degraded, then ok. Bounded by
// the windows of a second each.
TEST(NodeHealth, AnExpectedRateDegradesTheNodeWhileItsMessagesStopAndNotOnceTheyReturn) {
    qn::NodeBase node;
    qn::RateExpectation expected(node, "frames", 100.0, 0.2);
    expectHealth(node, qn::Health::Ok, ""); // not running: nothing expected
    ASSERT_TRUE(node.start());
    node.reportHealth(qn::Health::Ok);
    expectHealth(node, qn::Health::Ok, ""); // the first window opens
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    qn::HealthReport report;
    while (std::chrono::steady_clock::now() < deadline) {
        report = node.health();
        if (report.health == qn::Health::Degraded) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(qn::healthName(report.health), "degraded");
    EXPECT_EQ(report.reason.compare(0, 11, "no frames f"), 0) << report.reason;
    EXPECT_NE(report.reason.find(" s, expected 100/s"), std::string::npos) << report.reason;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 10; ++i) {
            expected.tick();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // about 1000 a second
        report = node.health();
        if (report.health == qn::Health::Ok) {
            break;
        }
    }
    EXPECT_EQ(qn::healthName(report.health), "ok") << report.reason;
    node.stop();
    expectHealth(node, qn::Health::Ok, "");
}

// An input's expectation, fed through a connection as a running pipeline feeds it: the node turns
// degraded naming the input when the messages stop, ok once they come again, and expects nothing
// once stopped. Bounded by windows of a second each.
TEST(NodeHealth, AnInputExpectingARateDegradesItsNodeWhileItsMessagesStop) {
    qn::NodeBase node;
    unsigned long handled = 0;
    auto* input = node.emplaceInput<qn::Input<Sample>>("frames", [&](const Sample&) { ++handled; });
    input->expectRate(100.0, 0.2);
    qn::Output<Sample> output;
    qn::ScopedConnection connection = qn::connect(&output, input);
    const auto send = [&output](int n) {
        for (int i = 0; i < n; ++i) {
            output.send(std::make_shared<Sample>());
        }
    };
    send(5); // counted while stopped, judged by nobody
    expectHealth(node, qn::Health::Ok, "");
    ASSERT_TRUE(node.start());
    expectHealth(node, qn::Health::Ok, ""); // the first window opens
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    qn::HealthReport report;
    while (std::chrono::steady_clock::now() < deadline &&
           (report = node.health()).health != qn::Health::Degraded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(qn::healthName(report.health), "degraded");
    EXPECT_EQ(report.reason.rfind("input \"frames\": no messages for ", 0), 0) << report.reason;
    EXPECT_EQ(report.reason.substr(report.reason.size() - 18), " s, expected 100/s")
        << report.reason;
    // A report of the node's own that is worse wins; one that is better does not hide the rate.
    node.reportHealth(qn::Health::Failed, "camera unplugged");
    expectHealth(node, qn::Health::Failed, "camera unplugged");
    node.reportHealth(qn::Health::Ok);
    EXPECT_EQ(qn::healthName(node.health().health), "degraded");
    while (std::chrono::steady_clock::now() < deadline &&
           (report = node.health()).health != qn::Health::Ok) {
        send(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // about 1000 a second
    }
    EXPECT_EQ(qn::healthName(report.health), "ok") << report.reason;
    EXPECT_GE(handled, 15u);
    node.stop();
    expectHealth(node, qn::Health::Ok, "");
}
