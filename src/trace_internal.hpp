// Internal to the tracing sources: what the thread-local context, the port records, the
// hop clock and the hooks share.
#pragma once

#include <qn/trace.hpp>

#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qn {

namespace detail {

// What the thread handling or sending a message knows of it.
struct TraceContext {
    std::uint64_t id;      // the trace continued by this thread's sends, 0 for none
    std::int64_t originNs; //
    const char* origin;    //
    std::uint64_t hopId;   // the hop being delivered (flow id in the trace file), 0 for none
    std::int64_t sentNs;   // when the delivering send began
    std::uint64_t sends;   // sends with subscribers made by this thread
    PortTrace* handling;   // the queued input whose message this thread handles, or null
    std::int64_t handlingStart;
    std::uint64_t handlingSerial; // the record's serial at the pop
    std::uint64_t sendsBefore;
};

// What tracing keeps for one port. Records are never freed while the process runs: a port
// that goes gives its record back for the next port to take, so a thread still holding a
// pointer to it (a handling not yet finished) reaches valid memory, and `serial` tells it the
// record changed hands.
struct PortTrace {
    std::atomic<std::uint64_t> serial{0};
    const char* name = "";
    const char* waitName = "";
    bool isInput = false;
    bool queued = false;
    bool live = false; // under the registry's mutex
    std::atomic<bool> chainEnd{false};
    std::atomic<bool> clockAssumed{false}; // an age counted from another host's origin
    // Inputs.
    LatencyHistogram delivery;
    LatencyHistogram queueWait;
    LatencyHistogram handling;
    LatencyHistogram age;
    // Outputs: the times of the latest sends, written under the output's lock.
    static constexpr std::size_t kRecent = 64;
    std::atomic<std::uint64_t> sent{0};
    std::array<std::atomic<std::int64_t>, kRecent> recent{};

    void reset() noexcept {
        chainEnd.store(false, std::memory_order_relaxed);
        clockAssumed.store(false, std::memory_order_relaxed);
        delivery.reset();
        queueWait.reset();
        handling.reset();
        age.reset();
        sent.store(0, std::memory_order_relaxed);
    }
};

struct TraceAccess {
    static std::atomic<PortTrace*>& of(const InputBase& input) { return input.trace_; }
    static std::atomic<PortTrace*>& of(const OutputBase& output) { return output.trace_; }
    static void stamp(const MessageBase& message, std::uint64_t id, std::int64_t originNs,
                      const char* origin) noexcept {
        message.traceOrigin_.store(originNs, std::memory_order_relaxed);
        message.traceSource_.store(origin, std::memory_order_relaxed);
        message.traceId_.store(id, std::memory_order_relaxed);
    }
};

struct PortRegistry {
    std::mutex mutex;
    std::vector<std::unique_ptr<PortTrace>> records;
    std::vector<PortTrace*> spare;
};

PortRegistry& ports();

extern thread_local TraceContext tlsContext __attribute__((tls_model("initial-exec")));

inline std::int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Inside one delivery the time of each hop is read from the processor's time-stamp counter
// (a third of the clock's cost here) and placed on the monotonic clock from the delivery's own
// reading of it, so no error accumulates beyond one delivery. Without an invariant counter
// (constant and running in every sleep state, as the kernel reports it) the clock is read.
struct HopClock {
    bool counter = false;
    double nsPerTick = 1;
};

inline std::uint64_t readCounter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

const HopClock& hopClock();

// The monotonic time of the hops of one delivery.
class DeliveryClock {
public:
    DeliveryClock() noexcept
        : clock_(hopClock()), startNs_(nowNs()), startTick_(clock_.counter ? readCounter() : 0) {}
    std::int64_t start() const noexcept { return startNs_; }
    std::int64_t now() const noexcept {
        if (!clock_.counter) {
            return nowNs();
        }
        const std::uint64_t ticks = readCounter() - startTick_;
        return startNs_ + static_cast<std::int64_t>(static_cast<double>(ticks) * clock_.nsPerTick);
    }

private:
    const HopClock& clock_;
    std::int64_t startNs_;
    std::uint64_t startTick_;
};

// The origin of a trace begun on another host: its time was moved onto this host's clock
// through the wall clocks of both, which are assumed to agree.
extern const char kOtherHost[];

// Which monotonic clock this process reads: the same for every process since the host's boot.
std::uint64_t clockIdentity() noexcept;

// Trace and hop ids: unique in the process, and with a random start, across processes too.
std::uint64_t newId() noexcept;

PortTrace* makeRecord(const InputBase& port, bool isInput);
PortTrace* makeRecord(const OutputBase& port, bool isInput);

// Made at the port's first traced use; never throws into a delivery (a record that cannot be
// made leaves the port unmeasured).
template <class Port>
PortTrace* recordOf(const Port& port, bool isInput) noexcept {
    if (PortTrace* record = TraceAccess::of(port).load(std::memory_order_acquire)) {
        return record;
    }
    try {
        return makeRecord(port, isInput);
    } catch (...) {
        return nullptr;
    }
}

inline bool fileOn() noexcept { return TraceHooks::level.load(std::memory_order_relaxed) >= 2; }

inline void markChainEnd(PortTrace& record, const char* origin) noexcept {
    if (!record.chainEnd.load(std::memory_order_relaxed)) {
        record.chainEnd.store(true, std::memory_order_relaxed);
    }
    if (origin == kOtherHost && !record.clockAssumed.load(std::memory_order_relaxed)) {
        record.clockAssumed.store(true, std::memory_order_relaxed);
    }
}

// The thread's handling of a popped message ends now.
void finishHandling(TraceContext& ctx) noexcept;

// Restores what a delivery changed in the thread's context, however it ends.
class DeliveryScope {
public:
    explicit DeliveryScope(TraceContext& ctx) noexcept
        : ctx_(ctx), id_(ctx.id), originNs_(ctx.originNs), origin_(ctx.origin), hopId_(ctx.hopId),
          sentNs_(ctx.sentNs) {}
    ~DeliveryScope() {
        ctx_.id = id_;
        ctx_.originNs = originNs_;
        ctx_.origin = origin_;
        ctx_.hopId = hopId_;
        ctx_.sentNs = sentNs_;
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    TraceContext& ctx_;
    std::uint64_t id_;
    std::int64_t originNs_;
    const char* origin_;
    std::uint64_t hopId_;
    std::int64_t sentNs_;
};

std::vector<PortTrace*> liveRecords(bool inputs);
InputLatency inputLatencyOf(const PortTrace& record);
OutputRate outputRateOf(const PortTrace& record);

} // namespace detail

} // namespace qn
