/*
 * Turns bucket counts and a separately kept largest sample into counts, percentiles and summaries
 * of latencies. A percentile is found by converting the quantile to a rank and walking the buckets
 * until that many samples have been seen. The counts are first copied to a local array and the
 * total is taken from that copy, so a rank fits the counts it is looked up in even if the atomics
 * change meanwhile. The loads are relaxed, so the buckets and the maximum need not belong to one
 * moment.
 */
#include <qn/histogram.hpp>

#include <algorithm>
#include <cmath>

namespace qn {

namespace {

using Counts = std::array<std::uint64_t, LatencyHistogram::kBuckets>;

// The value reported for the sample of rank `rank` (1-based): the middle of its bucket, never
// above the largest sample (which the open-ended last bucket reports).
std::uint64_t valueAtRank(const Counts& counts, std::uint64_t rank, std::uint64_t max) {
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
        seen += counts[bucket];
        if (seen >= rank) {
            if (bucket + 1 == counts.size()) {
                return max; // the last bucket is open-ended
            }
            const std::uint64_t low = LatencyHistogram::bucketLow(bucket);
            const std::uint64_t high = LatencyHistogram::bucketHigh(bucket);
            // With bounds 8 and 12 this gives 8 + 3 / 2 = 9, or 8 if the largest sample is 8.
            return std::min(low + (high - low - 1) / 2, max);
        }
    }
    return max;
}

// Rounding up picks the sample that covers the quantile: 0.5 of 5 samples is 2.5, so rank 3. Rank
// 0 is raised to 1, because valueAtRank would otherwise stop at the first bucket even if it were
// empty.
std::uint64_t rankOf(double q, std::uint64_t total) {
    const double clamped = std::clamp(q, 0.0, 1.0);
    const auto rank = static_cast<std::uint64_t>(std::ceil(clamped * static_cast<double>(total)));
    return std::max<std::uint64_t>(rank, 1);
}

} // namespace

std::uint64_t LatencyHistogram::count() const noexcept {
    std::uint64_t total = 0;
    for (const auto& bucket : buckets_) {
        total += bucket.load(std::memory_order_relaxed);
    }
    return total;
}

std::chrono::nanoseconds LatencyHistogram::max() const noexcept {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(max_.load(std::memory_order_relaxed)));
}

std::chrono::nanoseconds LatencyHistogram::percentile(double q) const noexcept {
    Counts counts;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = buckets_[i].load(std::memory_order_relaxed);
        total += counts[i];
    }
    if (total == 0) {
        return std::chrono::nanoseconds(0);
    }
    const std::uint64_t max = max_.load(std::memory_order_relaxed);
    // The top quantile is the recorded maximum itself, not the middle of a bucket.
    if (q >= 1.0) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(max));
    }
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(valueAtRank(counts, rankOf(q, total), max)));
}

LatencySummary LatencyHistogram::summary() const noexcept {
    Counts counts;
    LatencySummary result;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = buckets_[i].load(std::memory_order_relaxed);
        result.count += counts[i];
    }
    if (result.count == 0) {
        return result;
    }
    // All three percentiles use the same copied counts and the same maximum, so they cannot
    // decrease from p50 to max.
    const std::uint64_t max = max_.load(std::memory_order_relaxed);
    const auto at = [&](double q) {
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(valueAtRank(counts, rankOf(q, result.count), max)));
    };
    result.p50 = at(0.5);
    result.p90 = at(0.9);
    result.p99 = at(0.99);
    result.max = std::chrono::nanoseconds(static_cast<std::int64_t>(max));
    return result;
}

// The values are cleared one at a time, so a concurrent reader can see some of them already zero
// and others not yet.
void LatencyHistogram::reset() noexcept {
    for (auto& bucket : buckets_) {
        bucket.store(0, std::memory_order_relaxed);
    }
    max_.store(0, std::memory_order_relaxed);
}

} // namespace qn
