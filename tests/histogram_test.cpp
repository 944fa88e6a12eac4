/*
 * Checks a latency histogram from its bucket arithmetic up to recording from several threads. The
 * first test walks the static bucket functions alone; the others record samples into a histogram
 * of their own and read the results back. Inner percentiles of the wide distribution get a
 * tolerance, while counts and maxima must match exactly.
 */
#include <qn/histogram.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using std::chrono::nanoseconds;

TEST(LatencyHistogram, BucketsTileTheRangeWithinTheRelativeError) {
    using H = qn::LatencyHistogram;
    std::uint64_t expectedLow = 0;
    for (std::size_t bucket = 0; bucket + 1 < H::kBuckets; ++bucket) {
        const std::uint64_t low = H::bucketLow(bucket);
        const std::uint64_t high = H::bucketHigh(bucket);
        ASSERT_EQ(low, expectedLow) << "bucket " << bucket; // no gap, no overlap
        ASSERT_EQ(H::bucketOf(low), bucket);
        ASSERT_EQ(H::bucketOf(high - 1), bucket);
        // The ratio makes sense only from 32 up: bucket 0 would divide by zero, and a width of 1
        // at 31 already exceeds 1/32.
        if (low >= 32) {
            ASSERT_LE(static_cast<double>(high - low) / static_cast<double>(low), 1.0 / 32);
        }
        expectedLow = high;
    }
    // The loop stops before the last bucket, so this covers it: the largest 64-bit value must land
    // there.
    EXPECT_EQ(H::bucketOf(~std::uint64_t{0}), H::kBuckets - 1);
}

TEST(LatencyHistogram, PercentilesOfAKnownDistributionAreWithinTheirError) {
    qn::LatencyHistogram h;
    EXPECT_EQ(h.summary().count, 0u);
    EXPECT_EQ(h.percentile(0.5), nanoseconds(0));
    for (std::int64_t ns = 1; ns <= 100000; ++ns) {
        h.record(ns);
    }
    const qn::LatencySummary s = h.summary();
    EXPECT_EQ(s.count, 100000u);
    EXPECT_EQ(s.max, nanoseconds(100000));
    const struct {
        nanoseconds got;
        double expected;
    } cases[] = {{s.p50, 50000}, {s.p90, 90000}, {s.p99, 99000}, {h.percentile(0.5), 50000}};
    for (const auto& c : cases) {
        // The tolerance scales with the value: 50000 may be off by 781.25 ns.
        EXPECT_NEAR(static_cast<double>(c.got.count()), c.expected, c.expected / 64);
    }
    EXPECT_EQ(h.percentile(1.0), nanoseconds(100000));

    h.reset();
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.max(), nanoseconds(0));
}

TEST(LatencyHistogram, SmallNegativeAndHugeSamples) {
    qn::LatencyHistogram h;
    h.record(-5);
    h.record(std::chrono::microseconds(0));
    h.record(7);
    EXPECT_EQ(h.summary().p50, nanoseconds(0));   // negative samples count as zero
    EXPECT_EQ(h.percentile(0.9), nanoseconds(7)); // exact below 32 ns
    const std::int64_t day = 86'400'000'000'000;
    h.record(day);
    EXPECT_EQ(h.max(), nanoseconds(day)); // beyond the last bucket the maximum stays exact
    // With four samples this rank falls on the day-long one.
    EXPECT_EQ(h.percentile(0.99), nanoseconds(day));
}

TEST(LatencyHistogram, ConcurrentRecordsAreAllCounted) {
    qn::LatencyHistogram h;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&h, t] {
            for (int i = 0; i < 20000; ++i) {
                // Thread 3 records the largest values, 4000 + 0..99, hence the maximum of 4099
                // below.
                h.record(std::int64_t{1000} * (t + 1) + i % 100);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(h.count(), 80000u);
    EXPECT_EQ(h.max(), nanoseconds(4099));
}

} // namespace
