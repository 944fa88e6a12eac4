// Latency histograms with a fixed relative error: log-linear buckets, nothing allocated per sample.
#pragma once

#include <qn/export.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qn {

/// What a histogram holds, read at one moment: the number of samples and a few of its
/// percentiles. Every duration is zero while the count is zero.
struct LatencySummary {
    std::uint64_t count = 0;         ///< Samples recorded.
    std::chrono::nanoseconds p50{0}; ///< Median.
    std::chrono::nanoseconds p90{0}; ///< 90th percentile.
    std::chrono::nanoseconds p99{0}; ///< 99th percentile.
    std::chrono::nanoseconds max{0}; ///< The largest sample, exact.
};

/// Counts durations in log-linear buckets: exact below 32 ns, then 32 buckets per power of two,
/// so a percentile is within 1/64 (about 1.6 %) of a sample that was recorded. Durations of
/// about 4.9 hours and more fall into the last bucket (the maximum stays exact); negative ones
/// count as zero.
///
/// `record` may be called from any number of threads at once: it adds to one bucket with a
/// relaxed atomic operation and allocates nothing. The readers may run meanwhile and then see
/// some of the samples being recorded and not others. The object is about 10 KiB.
class QN_API LatencyHistogram {
public:
    /// Mantissa bits: 2^kSubBits buckets per power of two.
    static constexpr int kSubBits = 5;
    /// The highest power of two with buckets of its own; larger samples share the last bucket.
    static constexpr int kTopPower = 43;
    /// The number of buckets.
    static constexpr std::size_t kBuckets =
        (std::size_t{1} << kSubBits) * static_cast<std::size_t>(kTopPower - kSubBits + 2);

    LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;

    /// Counts one sample of `ns` nanoseconds.
    void record(std::int64_t ns) noexcept {
        const std::uint64_t value = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
        buckets_[bucketOf(value)].fetch_add(1, std::memory_order_relaxed);
        std::uint64_t seen = max_.load(std::memory_order_relaxed);
        while (value > seen &&
               !max_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    }
    /// Counts one sample.
    template <class Rep, class Period>
    void record(std::chrono::duration<Rep, Period> duration) noexcept {
        record(static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()));
    }

    /// The number of samples.
    std::uint64_t count() const noexcept;
    /// The duration below which a fraction `q` (0 to 1, clamped) of the samples lie: the middle
    /// of the bucket holding that rank (the maximum for q = 1). Zero with no samples.
    std::chrono::nanoseconds percentile(double q) const noexcept;
    /// The largest sample, exactly.
    std::chrono::nanoseconds max() const noexcept;
    /// Count, p50, p90, p99 and max from one reading of the buckets.
    LatencySummary summary() const noexcept;
    /// Forgets every sample. Samples recorded meanwhile may survive it.
    void reset() noexcept;

    /// The bucket a value falls into.
    static constexpr std::size_t bucketOf(std::uint64_t value) noexcept {
        constexpr std::uint64_t sub = std::uint64_t{1} << kSubBits;
        if (value < sub) {
            return static_cast<std::size_t>(value);
        }
        const int power = 63 - __builtin_clzll(value);
        if (power > kTopPower) {
            return kBuckets - 1;
        }
        const int shift = power - kSubBits;
        const std::uint64_t mantissa = (value >> shift) - sub;
        return static_cast<std::size_t>(sub * static_cast<std::uint64_t>(shift + 1) + mantissa);
    }
    /// The smallest value of a bucket.
    static constexpr std::uint64_t bucketLow(std::size_t bucket) noexcept {
        constexpr std::size_t sub = std::size_t{1} << kSubBits;
        if (bucket < sub) {
            return bucket;
        }
        const std::size_t shift = bucket / sub - 1;
        return (std::uint64_t{sub} + bucket % sub) << shift;
    }
    /// One past the largest value of a bucket (the last one's as if it had the same width).
    static constexpr std::uint64_t bucketHigh(std::size_t bucket) noexcept {
        constexpr std::size_t sub = std::size_t{1} << kSubBits;
        if (bucket < sub) {
            return bucket + 1;
        }
        return bucketLow(bucket) + (std::uint64_t{1} << (bucket / sub - 1));
    }

private:
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
    std::atomic<std::uint64_t> max_{0};
};

} // namespace qn
