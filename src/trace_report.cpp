/*
 * Turns the records kept for traced ports into figures a program can read and into lines of text.
 * The list functions of Tracing collect the live records of inputs or of outputs and sort the
 * results by path, while inputLatency and outputRate read the record of a single port. reportLines
 * builds its text from inputLatencies, with summaryText and formatLatency rendering the durations;
 * output rates do not appear in those lines.
 */
#include "trace_internal.hpp"

#include <algorithm>
#include <cstdio>

namespace qn {

namespace detail {

namespace {

std::string summaryText(const LatencySummary& s) {
    return "p50 " + formatLatency(s.p50) + ", p99 " + formatLatency(s.p99) + ", max " +
           formatLatency(s.max) + ", count " + std::to_string(s.count);
}

} // namespace

} // namespace detail

using detail::PortTrace;

std::vector<InputLatency> Tracing::inputLatencies() {
    std::vector<InputLatency> result;
    for (PortTrace* record : detail::liveRecords(true)) {
        result.push_back(detail::inputLatencyOf(*record));
    }
    std::sort(result.begin(), result.end(),
              [](const InputLatency& a, const InputLatency& b) { return a.path < b.path; });
    return result;
}

std::vector<OutputRate> Tracing::outputRates() {
    std::vector<OutputRate> result;
    for (PortTrace* record : detail::liveRecords(false)) {
        result.push_back(detail::outputRateOf(*record));
    }
    std::sort(result.begin(), result.end(),
              [](const OutputRate& a, const OutputRate& b) { return a.path < b.path; });
    return result;
}

std::vector<std::string> Tracing::reportLines() {
    std::vector<std::string> lines;
    for (const InputLatency& input : inputLatencies()) {
        // An input is left out when both counts are zero; with handlings but no deliveries it
        // still gets a line, whose summary then says count 0.
        if (input.delivery.count == 0 && input.handling.count == 0) {
            continue;
        }
        std::string line =
            "latency " + input.path + ": send to handling " + detail::summaryText(input.delivery);
        if (input.queued) {
            line += "; in queue " + detail::summaryText(input.queueWait);
        }
        lines.push_back(std::move(line));
    }
    // A second pass, so the age lines follow after the latency lines; it takes its own fresh set
    // of figures.
    for (const InputLatency& input : inputLatencies()) {
        if (input.chainEnd) {
            lines.push_back("age at " + input.path + ": " + detail::summaryText(input.age) +
                            (input.clockAssumed ? " (from another host: assumes the two hosts' "
                                                  "clocks agree)"
                                                : ""));
        }
    }
    return lines;
}

std::optional<InputLatency> inputLatency(const InputBase& input) {
    const PortTrace* record = detail::TraceAccess::of(input).load(std::memory_order_acquire);
    // A port without a record gives nullopt, which differs from a record with a count of zero.
    if (record == nullptr) {
        return std::nullopt;
    }
    return detail::inputLatencyOf(*record);
}

std::optional<OutputRate> outputRate(const OutputBase& output) {
    const PortTrace* record = detail::TraceAccess::of(output).load(std::memory_order_acquire);
    if (record == nullptr) {
        return std::nullopt;
    }
    return detail::outputRateOf(*record);
}

std::string formatLatency(std::chrono::nanoseconds duration) {
    const double ns = static_cast<double>(duration.count());
    struct Unit {
        double size;
        const char* name;
    };
    // Largest unit first, because the loop takes the first one the duration reaches.
    static constexpr Unit units[] = {{1e9, "s"}, {1e6, "ms"}, {1e3, "us"}};
    for (const Unit& unit : units) {
        if (ns >= unit.size) {
            const double value = ns / unit.size;
            char text[32];
            // Keeps about three significant digits: 1234567 ns gives 1.23ms, 45600 ns gives 45.6us
            // and 250000 ns gives 250us.
            std::snprintf(text, sizeof text,
                          value >= 100  ? "%.0f%s"
                          : value >= 10 ? "%.1f%s"
                                        : "%.2f%s",
                          value, unit.name);
            return text;
        }
    }
    return std::to_string(duration.count()) + "ns";
}

} // namespace qn
