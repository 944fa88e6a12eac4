#include <qn/health.hpp>
#include <qn/node.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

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

TEST(NodeHealth, RefusesAnExpectedRateOrToleranceOutsideItsRange) {
    qn::NodeBase node;
    EXPECT_THROW_MSG(qn::RateExpectation(node, "frames", 0.0, 0.1), std::invalid_argument,
                     "expected rate must be above 0, not 0");
    EXPECT_THROW_MSG(qn::RateExpectation(node, "frames", 30.0, 1.5), std::invalid_argument,
                     "rate tolerance must be from 0 to 1, not 1.5");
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // about 500 a second
        report = node.health();
        if (report.health == qn::Health::Ok) {
            break;
        }
    }
    EXPECT_EQ(qn::healthName(report.health), "ok") << report.reason;
    node.stop();
    expectHealth(node, qn::Health::Ok, "");
}
