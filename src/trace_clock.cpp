#include "trace_internal.hpp"
#include "trace_writer.hpp"

#include <fstream>
#include <functional>

namespace qn {

namespace detail {

namespace {

bool invariantCounter() {
#if !defined(__x86_64__) && !defined(__i386__)
    return false;
#else
    std::ifstream info("/proc/cpuinfo");
    std::string word;
    bool constant = false;
    bool nonstop = false;
    while (info >> word && !(constant && nonstop)) {
        constant = constant || word == "constant_tsc";
        nonstop = nonstop || word == "nonstop_tsc";
    }
    return constant && nonstop;
#endif
}

} // namespace

const HopClock& hopClock() {
    static const HopClock clock = [] {
        HopClock c;
        try {
            c.counter = invariantCounter();
        } catch (...) {
            c.counter = false;
        }
        if (c.counter) {
            // Two readings of both clocks 2 ms apart: the rate within a few parts in a million.
            const std::int64_t ns0 = nowNs();
            const std::uint64_t tick0 = readCounter();
            std::int64_t ns1 = ns0;
            while (ns1 - ns0 < 2'000'000) {
                ns1 = nowNs();
            }
            const std::uint64_t tick1 = readCounter();
            c.counter = tick1 > tick0;
            c.nsPerTick =
                c.counter ? static_cast<double>(ns1 - ns0) / static_cast<double>(tick1 - tick0) : 1;
        }
        return c;
    }();
    return clock;
}

// The origin of a trace begun on another host: its time was moved onto this host's clock
// through the wall clocks of both, which are assumed to agree.
extern const char kOtherHost[] = "(another host)";

std::uint64_t clockIdentity() noexcept {
    static const std::uint64_t identity = []() -> std::uint64_t {
        try {
            std::ifstream file("/proc/sys/kernel/random/boot_id");
            std::string boot;
            file >> boot;
            return boot.empty() ? 0 : std::hash<std::string>{}(boot) | 1;
        } catch (...) {
            return 0;
        }
    }();
    return identity;
}

// Trace and hop ids: unique in the process, and with a random start, across processes too.
} // namespace detail

using detail::TraceWriter;

void Tracing::start() {
    static_cast<void>(detail::hopClock()); // calibrated once, before the first delivery
    {
        detail::PortRegistry& r = detail::ports();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& record : r.records) {
            record->reset();
        }
    }
    int level = 0;
    TraceHooks::level.compare_exchange_strong(level, 1);
}

void Tracing::startFile(const std::string& path) {
    TraceWriter::open(path);
    start();
    TraceHooks::level.store(2);
}

void Tracing::stop() {
    TraceHooks::level.store(0);
    TraceWriter::close();
}

bool Tracing::isActive() noexcept { return TraceHooks::on(); }

std::uint64_t Tracing::droppedEvents() noexcept { return TraceWriter::dropped(); }

} // namespace qn
