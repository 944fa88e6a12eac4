/*
 * Measures how long messages take between ports and, at level 2, also writes each step as an event
 * for the trace file. A send stamps the message with a trace id and origin time, then calls the
 * subscribers while a thread-local context carries the trace into whatever they send. Directly
 * called inputs are measured inside the send; queued ones when their message is popped and again
 * when its handling ends. Results gather in per-port records that a registry owns and reuses, and
 * the report functions read them from there.
 */
#include <qn/trace.hpp>

#include "trace_writer.hpp"

#include <qn/input.hpp>
#include <qn/message.hpp>
#include <qn/output.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace qn {

namespace detail {

// What the thread handling or sending a message knows of it.
struct TraceContext {
    std::uint64_t id;      // the trace continued by this thread's sends, 0 for none
    // Steady-clock time at which the trace began; ages are counted from it.
    std::int64_t originNs; //
    // Name of the output that began the trace, not owned here. It is compared by address with
    // kOtherHost, so that pointer has to be passed on unchanged.
    const char* origin;    //
    std::uint64_t hopId;   // the hop being delivered (flow id in the trace file), 0 for none
    std::int64_t sentNs;   // when the delivering send began
    // Grows and is not put back after a delivery: comparing two readings tells whether anything
    // was sent on in between.
    std::uint64_t sends;   // sends with subscribers made by this thread
    PortTrace* handling;   // the queued input whose message this thread handles, or null
    // This field and the two below hold values of the latest pop and mean something only while
    // `handling` is set.
    std::int64_t handlingStart;
    std::uint64_t handlingSerial; // the record's serial at the pop
    std::uint64_t sendsBefore;
};

// What tracing keeps for one port. Records are never freed while the process runs: a port
// that goes gives its record back for the next port to take, so a thread still holding a
// pointer to it (a handling not yet finished) reaches valid memory, and `serial` tells it the
// record changed hands.
struct PortTrace {
    // Goes up when a port takes the record and again when it gives it back, so a remembered value
    // stops matching after either.
    std::atomic<std::uint64_t> serial{0};
    const char* name = "";
    const char* waitName = "";
    bool isInput = false;
    bool queued = false;
    bool live = false; // under the registry's mutex
    // Set once a message's chain ended at this input and kept until reset(), even if later
    // messages are sent on.
    std::atomic<bool> chainEnd{false};
    std::atomic<bool> clockAssumed{false}; // an age counted from another host's origin
    // Inputs.
    LatencyHistogram delivery;
    // From queueing to the pop; stays empty for inputs that are called directly.
    LatencyHistogram queueWait;
    LatencyHistogram handling;
    // Origin to start of handling, recorded only for messages whose handling sent nothing on.
    LatencyHistogram age;
    // Outputs: the times of the latest sends, written under the output's lock.
    static constexpr std::size_t kRecent = 64;
    // Counts the sends and also picks the slot: send number n, counted from 0, goes to n %
    // kRecent.
    std::atomic<std::uint64_t> sent{0};
    std::array<std::atomic<std::int64_t>, kRecent> recent{};

    // Leaves `recent` as it is: with `sent` back at 0, outputRateOf looks only at slots written
    // since. The names, flags and serial also stay, because a live port goes on using the record.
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

// Reaches the trace members of ports and messages through const references, since a delivery sees
// both as const.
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

namespace {

// The mutex guards both lists and each record's `live`. `records` owns every record; `spare`
// merely points at those waiting for a new port.
struct PortRegistry {
    std::mutex mutex;
    std::vector<std::unique_ptr<PortTrace>> records;
    std::vector<PortTrace*> spare;
};

PortRegistry& ports() {
    static PortRegistry* instance = new PortRegistry; // reached by ports destroyed at exit
    return *instance;
}

// Starts zeroed: no trace, no handling. The initial-exec model makes access cheap but takes static
// thread storage, which is limited when the library is loaded with dlopen.
thread_local TraceContext tlsContext __attribute__((tls_model("initial-exec"))) = {};

std::int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Inside one delivery the time of each hop is read from the processor's time-stamp counter
// (a third of the clock's cost here) and placed on the monotonic clock from the delivery's own
// reading of it, so no error accumulates beyond one delivery. Without an invariant counter
// (constant and running in every sleep state, as the kernel reports it) the clock is read.
struct HopClock {
    // False makes DeliveryClock read the steady clock each time; nsPerTick is then not used.
    bool counter = false;
    double nsPerTick = 1;
};

std::uint64_t readCounter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Not a serialising instruction, so the processor may move the reading slightly against
    // neighbouring instructions.
    return __rdtsc();
#else
    return 0;
#endif
}

bool invariantCounter() {
#if !defined(__x86_64__) && !defined(__i386__)
    return false;
#else
    std::ifstream info("/proc/cpuinfo");
    std::string word;
    bool constant = false;
    bool nonstop = false;
    // Stops as soon as both flags are seen, normally within the first processor's entry. If the
    // file cannot be opened the loop does not run and the answer is false.
    while (info >> word && !(constant && nonstop)) {
        constant = constant || word == "constant_tsc";
        nonstop = nonstop || word == "nonstop_tsc";
    }
    return constant && nonstop;
#endif
}

// The first call calibrates and, with a usable counter, spins for about 2 ms; later calls return
// the stored result. Tracing::start makes that first call so that no delivery pays for it.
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
            // Spins rather than sleeps, so the interval ends close to the 2 ms mark.
            while (ns1 - ns0 < 2'000'000) {
                ns1 = nowNs();
            }
            const std::uint64_t tick1 = readCounter();
            // A counter that did not advance is given up for the clock, which also keeps the
            // division below from dividing by zero. For example, 2,000,000 ns over 6,000,000 ticks
            // gives about 0.333 ns per tick.
            c.counter = tick1 > tick0;
            c.nsPerTick =
                c.counter ? static_cast<double>(ns1 - ns0) / static_cast<double>(tick1 - tick0) : 1;
        }
        return c;
    }();
    return clock;
}

// The monotonic time of the hops of one delivery.
class DeliveryClock {
public:
    // The initialisers depend on the members' declaration order: clock_ comes first because
    // startTick_ asks it whether to read the counter, and any calibration is over before startNs_
    // is taken.
    DeliveryClock() noexcept
        : clock_(hopClock()), startNs_(nowNs()), startTick_(clock_.counter ? readCounter() : 0) {}
    std::int64_t start() const noexcept { return startNs_; }
    std::int64_t now() const noexcept {
        if (!clock_.counter) {
            return nowNs();
        }
        // Ticks since the start are scaled and added to the start time: at 0.333 ns per tick, 3000
        // ticks are about 1000 ns after startNs_.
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
const char kOtherHost[] = "(another host)";

// Which monotonic clock this process reads: the same for every process since the host's boot.
std::uint64_t clockIdentity() noexcept {
    static const std::uint64_t identity = []() -> std::uint64_t {
        try {
            std::ifstream file("/proc/sys/kernel/random/boot_id");
            std::string boot;
            file >> boot;
            // The low bit is forced to 1 so that a real identity is not 0, the value that stands
            // for an identity that could not be read.
            return boot.empty() ? 0 : std::hash<std::string>{}(boot) | 1;
        } catch (...) {
            return 0;
        }
    }();
    return identity;
}

// Trace and hop ids: unique in the process, and with a random start, across processes too.
std::atomic<std::uint64_t>& idBlocks() {
    static std::atomic<std::uint64_t> blocks{[] {
        std::random_device random;
        const std::uint64_t start =
            (static_cast<std::uint64_t>(random()) << 32) ^ static_cast<std::uint64_t>(random());
        // Clearing the low 16 bits aligns the blocks to 0x10000 ids, so id 0 can only be the first
        // of a block, the one place where newId looks for it.
        return start & ~std::uint64_t{0xffff};
    }()};
    return blocks;
}

// Next id and end of this thread's block. Both start at 0, and being equal they make the first
// newId() fetch a block.
thread_local std::uint64_t tlsNextId __attribute__((tls_model("initial-exec"))) = 0;
thread_local std::uint64_t tlsIdLimit __attribute__((tls_model("initial-exec"))) = 0;

// The shared counter is touched once per 65536 ids; otherwise an id costs a thread-local
// increment. Ids therefore do not show the order of events between threads.
std::uint64_t newId() noexcept {
    if (tlsNextId == tlsIdLimit) {
        tlsNextId = idBlocks().fetch_add(0x10000, std::memory_order_relaxed);
        tlsIdLimit = tlsNextId + 0x10000;
        if (tlsNextId == 0) {
            ++tlsNextId; // 0 means "no trace"
        }
    }
    return tlsNextId++;
}

// Finds or builds the port's record under the registry's mutex. The slot is looked at again inside
// the lock because two threads can both have found it empty in recordOf.
template <class Port>
PortTrace* makeRecord(const Port& port, bool isInput) {
    PortRegistry& r = ports();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::atomic<PortTrace*>& slot = TraceAccess::of(port);
    if (PortTrace* existing = slot.load(std::memory_order_acquire)) {
        return existing; // made by another thread meanwhile
    }
    PortTrace* record;
    if (!r.spare.empty()) {
        record = r.spare.back();
        r.spare.pop_back();
    } else {
        r.records.push_back(std::make_unique<PortTrace>());
        record = r.records.back().get();
    }
    // A thread still handling a message of the record's former port now sees another serial and
    // drops its measurement.
    record->serial.fetch_add(1, std::memory_order_relaxed);
    record->reset();
    const std::string path = port.objectPath();
    record->name = internName(path);
    record->isInput = isInput;
    record->queued = false;
    // Only an input can be queued. The flag decides who measures: sendTraced for direct inputs,
    // dequeued and finishHandling for queued ones.
    if constexpr (std::is_same_v<Port, InputBase>) {
        record->queued = dynamic_cast<const QueuedPort*>(&port) != nullptr;
        record->waitName = internName("wait " + path);
    }
    record->live = true;
    // Stored last and with release, so a thread that finds the pointer by its acquire load also
    // sees the fields filled in above.
    slot.store(record, std::memory_order_release);
    return record;
}

// Made at the port's first traced use; never throws into a delivery (a record that cannot be
// made leaves the port unmeasured).
template <class Port>
PortTrace* recordOf(const Port& port, bool isInput) noexcept {
    // The usual path: once the record exists, a single load and no lock.
    if (PortTrace* record = TraceAccess::of(port).load(std::memory_order_acquire)) {
        return record;
    }
    try {
        return makeRecord(port, isInput);
    } catch (...) {
        return nullptr;
    }
}

bool fileOn() noexcept { return TraceHooks::level.load(std::memory_order_relaxed) >= 2; }

// Reads before writing, so that once the flags are set, deliveries on several threads do not keep
// invalidating the cache line they share.
void markChainEnd(PortTrace& record, const char* origin) noexcept {
    if (!record.chainEnd.load(std::memory_order_relaxed)) {
        record.chainEnd.store(true, std::memory_order_relaxed);
    }
    // Compares addresses, not text: only WireArrival hands out kOtherHost.
    if (origin == kOtherHost && !record.clockAssumed.load(std::memory_order_relaxed)) {
        record.clockAssumed.store(true, std::memory_order_relaxed);
    }
}

// The thread's handling of a popped message ends now.
void finishHandling(TraceContext& ctx) noexcept {
    PortTrace* record = ctx.handling;
    ctx.handling = nullptr;
    const std::int64_t end = nowNs();
    // A record that changed hands since the pop belongs to another port now.
    if (record->serial.load(std::memory_order_relaxed) == ctx.handlingSerial) {
        const std::int64_t start = ctx.handlingStart;
        record->handling.record(end - start);
        // The chain ends if the thread sent nothing since the pop: with `sends` at 7 then and 7
        // now it does, with 8 the message counts as passed on. Messages without a trace have no
        // age to record.
        const bool chainEnd = ctx.sends == ctx.sendsBefore && ctx.id != 0;
        if (chainEnd) {
            // The age runs to the start of the handling, so the handling's own time is not part of
            // it.
            record->age.record(start - ctx.originNs);
            markChainEnd(*record, ctx.origin);
        }
        if (fileOn()) {
            TraceEvent event;
            event.kind = TraceEvent::Handle;
            event.chainEnd = chainEnd;
            event.ts = start;
            event.dur = end - start;
            event.age = start - ctx.originNs;
            event.flow = ctx.hopId;
            event.trace = ctx.id;
            event.name = record->name;
            TraceWriter::record(event);
        }
    }
    // Without this, a later send by this thread outside any handling would continue the finished
    // message's trace.
    ctx.id = 0;
    ctx.originNs = 0;
    ctx.origin = nullptr;
    ctx.hopId = 0;
}

// Restores what a delivery changed in the thread's context, however it ends.
class DeliveryScope {
public:
    explicit DeliveryScope(TraceContext& ctx) noexcept
        : ctx_(ctx), id_(ctx.id), originNs_(ctx.originNs), origin_(ctx.origin), hopId_(ctx.hopId),
          sentNs_(ctx.sentNs) {}
    // `sends` is left out on purpose: sends made during the delivery must stay visible to an
    // enclosing handling, or it would be taken for a chain's end.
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

// Collects pointers under the lock and lets the caller read the figures after it, which works
// because records are not freed.
std::vector<PortTrace*> liveRecords(bool inputs) {
    std::vector<PortTrace*> result;
    PortRegistry& r = ports();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& record : r.records) {
        if (record->live && record->isInput == inputs) {
            result.push_back(record.get());
        }
    }
    return result;
}

// Each figure is read on its own while deliveries may go on, so counts within one result can
// differ slightly.
InputLatency inputLatencyOf(const PortTrace& record) {
    InputLatency result;
    result.path = record.name;
    result.queued = record.queued;
    result.delivery = record.delivery.summary();
    result.queueWait = record.queueWait.summary();
    result.handling = record.handling.summary();
    result.age = record.age.summary();
    result.chainEnd = record.chainEnd.load(std::memory_order_relaxed);
    result.clockAssumed = record.clockAssumed.load(std::memory_order_relaxed);
    return result;
}

// Sends per second over the second before the latest send, from at most 64 kept times. The window
// ends at the latest send, not at the present, so an output that fell silent keeps its last rate.
OutputRate outputRateOf(const PortTrace& record) {
    OutputRate result;
    result.path = record.name;
    result.sent = record.sent.load(std::memory_order_relaxed);
    const std::uint64_t known = std::min<std::uint64_t>(result.sent, PortTrace::kRecent);
    // One time gives no interval, so the rate keeps its default value.
    if (known < 2) {
        return result;
    }
    const std::int64_t latest =
        record.recent[(result.sent - 1) % PortTrace::kRecent].load(std::memory_order_relaxed);
    std::int64_t earliest = latest;
    std::uint64_t inWindow = 0;
    for (std::uint64_t i = 0; i < known; ++i) {
        const std::int64_t t = record.recent[i].load(std::memory_order_relaxed);
        // Leaves out empty slots, times over a second older than the latest, and times written by
        // sends that came after `sent` was read.
        if (t != 0 && latest - t <= 1'000'000'000 && t <= latest) {
            earliest = std::min(earliest, t);
            ++inWindow;
        }
    }
    // n times span n - 1 intervals: ten sends 100 ms apart lie 0.9 s between first and last, and 9
    // / 0.9 s gives 10 per second. Equal times would divide by zero.
    if (inWindow >= 2 && latest > earliest) {
        result.rate =
            static_cast<double>(inWindow - 1) * 1e9 / static_cast<double>(latest - earliest);
    }
    return result;
}

std::string summaryText(const LatencySummary& s) {
    return "p50 " + formatLatency(s.p50) + ", p99 " + formatLatency(s.p99) + ", max " +
           formatLatency(s.max) + ", count " + std::to_string(s.count);
}

} // namespace

void traceThreadName(const std::string& name) {
    // A name given while no trace file is being written is not passed on or remembered here.
    if (fileOn()) {
        TraceWriter::setThreadName(name);
    }
}

// Takes a port's slot and returns its record for reuse; the slot is null if the port was never
// traced. The port's figures leave the reports at once, since liveRecords skips records that are
// not live.
void releasePortTrace(std::atomic<PortTrace*>& trace) noexcept {
    PortTrace* record = trace.load(std::memory_order_acquire);
    if (record == nullptr) {
        return;
    }
    PortRegistry& r = ports();
    std::lock_guard<std::mutex> lock(r.mutex);
    record->live = false;
    // Makes a handling still under way on some thread discard its result, even before another port
    // takes the record.
    record->serial.fetch_add(1, std::memory_order_relaxed);
    try {
        r.spare.push_back(record);
    } catch (...) {
        // the record stays unused
    }
    trace.store(nullptr, std::memory_order_relaxed);
}

} // namespace detail

// 0 is off, 1 measures into the records, 2 also writes events to the file.
std::atomic<int> TraceHooks::level{0};

// Has to run on the sending thread, inside the delivery, because the hop id and send time come
// from that thread's context. The result travels with the queued message to dequeued().
detail::TraceHop TraceHooks::queuedHop() noexcept {
    using namespace detail;
    TraceHop hop;
    hop.hopId = tlsContext.hopId;
    hop.sentNs = tlsContext.sentNs;
    hop.queuedNs = nowNs();
    if (hop.sentNs == 0) {
        hop.sentNs = hop.queuedNs; // queued by hand, outside a delivery
    }
    return hop;
}

// Called by the receiving thread after a pop. Nothing else marks the end of the previous message's
// handling in a plain receive loop, so the next pop closes it first.
void TraceHooks::dequeued(const InputBase& input, const MessageBase& message,
                          const detail::TraceHop& hop) noexcept {
    using namespace detail;
    TraceContext& ctx = tlsContext;
    if (ctx.handling != nullptr) {
        finishHandling(ctx);
    }
    PortTrace* record = recordOf(input, true);
    if (record == nullptr) {
        return;
    }
    const std::int64_t now = nowNs();
    const TraceStamp stamp = message.traceStamp();
    // A hop without a queueing time has nothing to measure from. Otherwise, sent at 1000, queued
    // at 1200 and popped at 5000 gives a queue wait of 3800 ns and a delivery of 4000 ns.
    if (hop.queuedNs != 0) {
        record->queueWait.record(now - hop.queuedNs);
        record->delivery.record(now - hop.sentNs);
        if (fileOn()) {
            TraceEvent event;
            event.kind = TraceEvent::QueueWait;
            event.ts = hop.queuedNs;
            event.dur = now - hop.queuedNs;
            // A hop made while no file was written has no flow id, so the event gets a fresh one.
            event.flow = hop.hopId != 0 ? hop.hopId : newId();
            event.trace = stamp.id;
            event.name = record->waitName;
            TraceWriter::record(event);
        }
    }
    // From here on, messages this thread sends continue the popped message's trace, until the next
    // pop or handled().
    ctx.id = stamp.id;
    ctx.originNs = stamp.originNs;
    ctx.origin = stamp.origin;
    ctx.hopId = hop.hopId;
    ctx.handling = record;
    ctx.handlingStart = now;
    ctx.handlingSerial = record->serial.load(std::memory_order_relaxed);
    ctx.sendsBefore = ctx.sends;
}

// Ends the current handling without waiting for another pop; does nothing when none is open.
void TraceHooks::handled() noexcept {
    using namespace detail;
    if (tlsContext.handling != nullptr) {
        finishHandling(tlsContext);
    }
}

// Describes the trace for a message leaving the process. The result stays at its defaults when
// tracing is off or the message has no stamp.
detail::WireTrace TraceHooks::toWire(const MessageBase& message) noexcept {
    using namespace detail;
    WireTrace wire;
    if (!TraceHooks::on()) {
        return wire;
    }
    const TraceStamp stamp = message.traceStamp();
    if (stamp.id == 0) {
        return wire;
    }
    const std::int64_t now = nowNs();
    ++tlsContext.sends; // the message goes on: the handling that sends it ends no chain
    wire.id = stamp.id;
    wire.originNs = stamp.originNs;
    // Sent beside the origin because a receiver on another clock cannot use originNs and rebuilds
    // the origin from the age.
    wire.ageNs = now - stamp.originNs;
    wire.clock = clockIdentity();
    if (fileOn()) {
        wire.hop = newId();
        TraceEvent event;
        event.kind = TraceEvent::FlowStart;
        event.ts = now;
        event.flow = wire.hop;
        event.trace = stamp.id;
        TraceWriter::record(event);
    }
    return wire;
}

const char* TraceHooks::name(const std::string& name) { return detail::internName(name); }

// Takes up a trace from the wire for as long as the object lives: stamps the message and puts the
// trace in the thread's context. When tracing is off or the wire has no id it stays inactive and
// the destructor does nothing.
TraceHooks::WireArrival::WireArrival(const MessageBase& message, const detail::WireTrace& wire,
                                     std::int64_t sentEpochUs, const char* name) noexcept
    : wire_(wire), name_(name) {
    using namespace detail;
    if (!TraceHooks::on() || wire.id == 0) {
        return;
    }
    active_ = true;
    start_ = nowNs();
    std::int64_t originNs = wire.originNs;
    const char* origin = "";
    // With the same clock identity the origin is valid as received. Otherwise it is rebuilt: a
    // message 3 ms old when sent and 2 ms on the way, by the wall clocks, gets an origin 5 ms
    // before start_.
    if (wire.clock == 0 || wire.clock != clockIdentity()) {
        const std::int64_t epochNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        const std::int64_t transit = epochNs - sentEpochUs * 1000;
        originNs = start_ - transit - wire.ageNs;
        origin = kOtherHost;
    }
    TraceAccess::stamp(message, wire.id, originNs, origin);
    TraceContext& ctx = tlsContext;
    savedId_ = ctx.id;
    savedOrigin_ = ctx.originNs;
    savedSource_ = ctx.origin;
    ctx.id = wire.id;
    ctx.originNs = originNs;
    ctx.origin = origin;
}

// Puts the trace back as it was before the arrival; it must run on the thread that built the
// object, whose context was changed.
TraceHooks::WireArrival::~WireArrival() {
    using namespace detail;
    if (!active_) {
        return;
    }
    TraceContext& ctx = tlsContext;
    ctx.id = savedId_;
    ctx.originNs = savedOrigin_;
    ctx.origin = savedSource_;
    if (fileOn()) {
        TraceEvent event;
        event.kind = TraceEvent::Handle;
        event.ts = start_;
        // The added nanosecond keeps the slice from having zero length.
        event.dur = nowNs() - start_ + 1;
        event.flow = wire_.hop;
        event.trace = wire_.id;
        event.name = name_;
        TraceWriter::record(event);
    }
}

using detail::PortTrace;
using detail::TraceContext;
using detail::TraceEvent;
using detail::TraceWriter;

// Sends to one subscriber (`only`) or, when it is null, to all, timing each call. The output's
// lock is held throughout, including while observers and subscribers run.
void OutputBase::sendTraced(const unsigned long* only,
                            const std::shared_ptr<MessageBase>& message) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    const auto first = only == nullptr ? subscribers.begin() : subscribers.find(*only);
    if (only != nullptr && first == subscribers.end()) {
        // at() throws std::out_of_range here, so std::next below is not applied to the end
        // iterator.
        static_cast<void>(subscribers.at(*only)); // the library's text for an unknown id
    }
    const auto last = only == nullptr ? subscribers.end() : std::next(first);
    // With nobody listening, the message is not stamped and no record or id is made.
    if (first == last && observers_.empty()) {
        return;
    }

    TraceContext& ctx = detail::tlsContext;
    PortTrace* out = detail::recordOf(*this, false);
    const detail::DeliveryClock clock;
    const std::int64_t t0 = clock.start();
    std::uint64_t id = 0;
    std::int64_t originNs = 0;
    const char* origin = nullptr;
    // The message's own stamp wins, then the trace this thread is handling, and failing both a new
    // trace begins here at t0. A null message is delivered with id 0, so no age is recorded for
    // it.
    if (message) {
        const TraceStamp stamp = message->traceStamp();
        if (stamp.id != 0) {
            id = stamp.id;
            originNs = stamp.originNs;
            origin = stamp.origin;
        } else if (ctx.id != 0) {
            id = ctx.id;
            originNs = ctx.originNs;
            origin = ctx.origin;
            detail::TraceAccess::stamp(*message, id, originNs, origin);
        } else {
            id = detail::newId();
            originNs = t0;
            origin = out != nullptr ? out->name : "";
            detail::TraceAccess::stamp(*message, id, originNs, origin);
        }
    }
    // The observers see the message stamped, before any subscriber.
    for (const auto& observer : observers_) {
        observer.second(message);
    }
    // With observers alone the send is not counted, so it does not stop an enclosing handling from
    // being a chain's end.
    if (first == last) {
        return;
    }
    if (out != nullptr) {
        // A plain load and store are enough, as writers hold the output's lock. The 65th send has
        // n = 64 and overwrites slot 0.
        const std::uint64_t n = out->sent.load(std::memory_order_relaxed);
        out->recent[n % PortTrace::kRecent].store(t0, std::memory_order_relaxed);
        out->sent.store(n + 1, std::memory_order_relaxed);
    }
    // Also restores the context when a subscriber throws; that subscriber's time and the send's
    // own event are then not recorded.
    const detail::DeliveryScope scope(ctx);
    ctx.id = id;
    ctx.originNs = originNs;
    ctx.origin = origin;
    ctx.sentNs = t0;
    ++ctx.sends;
    const bool file = detail::fileOn();

    std::int64_t previous = t0;
    auto input = inputs_.begin();
    for (auto entry = first; entry != last; ++entry) {
        // Walks both containers in step, which relies on both being ordered by id. A subscriber
        // without an input is still called but not measured.
        while (input != inputs_.end() && input->first < entry->first) {
            ++input;
        }
        InputBase* target =
            input != inputs_.end() && input->first == entry->first ? input->second : nullptr;
        PortTrace* record = target != nullptr ? detail::recordOf(*target, true) : nullptr;
        const std::uint64_t hop = file ? detail::newId() : 0;
        ctx.hopId = hop;
        // Without a file, the previous subscriber's end serves as this one's start and saves a
        // clock reading. If the first takes 50 us, the second's delivery is thus about 50 us.
        std::int64_t start = previous;
        if (file) {
            TraceEvent event;
            event.kind = TraceEvent::FlowStart;
            event.ts = t0;
            event.flow = hop;
            event.trace = id;
            event.name = out != nullptr ? out->name : "";
            TraceWriter::record(event);
            // The handling's slice starts after the send's, so the flow leaves the send.
            start = std::max(clock.now(), t0 + 1);
        }
        // Read after this send was counted, so only sends made by the subscriber itself can change
        // it.
        const std::uint64_t sendsBefore = ctx.sends;
        entry->second(message);
        const std::int64_t end = clock.now();
        // A queued input's callback is not its handling; dequeued and finishHandling measure that
        // on the receiving side.
        if (record != nullptr && !record->queued) {
            record->delivery.record(start - t0);
            record->handling.record(end - start);
            const bool chainEnd = ctx.sends == sendsBefore && id != 0;
            if (chainEnd) {
                record->age.record(start - originNs);
                detail::markChainEnd(*record, origin);
            }
            if (file) {
                TraceEvent event;
                event.kind = TraceEvent::Handle;
                event.chainEnd = chainEnd;
                event.ts = start;
                event.dur = end - start;
                event.age = start - originNs;
                event.flow = hop;
                event.trace = id;
                event.name = record->name;
                TraceWriter::record(event);
            }
        }
        previous = end;
    }
    if (file) {
        TraceEvent event;
        event.kind = TraceEvent::Send;
        event.ts = t0;
        // One nanosecond longer than the last subscriber's end, so the send's slice encloses the
        // handlings within it.
        event.dur = previous - t0 + 1;
        event.trace = id;
        event.name = out != nullptr ? out->name : "";
        TraceWriter::record(event);
    }
}

TraceScope::TraceScope(const MessageBase& message) noexcept : TraceScope(message.traceStamp()) {}

// Makes this thread's sends continue the given trace while the object lives. A stamp with id 0
// leaves the current trace in place; the destructor restores the saved values either way.
TraceScope::TraceScope(const TraceStamp& stamp) noexcept {
    TraceContext& ctx = detail::tlsContext;
    id_ = ctx.id;
    originNs_ = ctx.originNs;
    origin_ = ctx.origin;
    if (stamp.id != 0) {
        ctx.id = stamp.id;
        ctx.originNs = stamp.originNs;
        ctx.origin = stamp.origin;
    }
}

TraceScope::~TraceScope() {
    TraceContext& ctx = detail::tlsContext;
    ctx.id = id_;
    ctx.originNs = originNs_;
    ctx.origin = origin_;
}

// Clears the figures of all records, then turns measuring on. Calling it again while tracing is
// running starts the figures afresh.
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
    // Changes the level from 0 only, so a running file trace stays at 2.
    TraceHooks::level.compare_exchange_strong(level, 1);
}

// The writer is opened before the level reaches 2, because from then on deliveries hand it events.
void Tracing::startFile(const std::string& path) {
    TraceWriter::open(path);
    start();
    TraceHooks::level.store(2);
}

void Tracing::stop() {
    // Lowered before the writer closes, so that sends starting afterwards produce no more events.
    TraceHooks::level.store(0);
    TraceWriter::close();
}

bool Tracing::isActive() noexcept { return TraceHooks::on(); }

std::uint64_t Tracing::droppedEvents() noexcept { return TraceWriter::dropped(); }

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

// Lists the latencies of all measured inputs first, then the ages at the inputs where chains
// ended. Inputs without any recorded message are left out of the first part.
std::vector<std::string> Tracing::reportLines() {
    std::vector<std::string> lines;
    for (const InputLatency& input : inputLatencies()) {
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

// Empty until the input's first traced use, which is when its record is made.
std::optional<InputLatency> inputLatency(const InputBase& input) {
    const PortTrace* record = detail::TraceAccess::of(input).load(std::memory_order_acquire);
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

// Uses the largest unit that fits and about three digits: 1,234,567 ns becomes "1.23ms", 15,300 ns
// "15.3us" and 250,000 ns "250us". The unit is chosen before rounding, so 999,999 ns prints as
// "1000us".
std::string formatLatency(std::chrono::nanoseconds duration) {
    const double ns = static_cast<double>(duration.count());
    struct Unit {
        double size;
        const char* name;
    };
    static constexpr Unit units[] = {{1e9, "s"}, {1e6, "ms"}, {1e3, "us"}};
    for (const Unit& unit : units) {
        if (ns >= unit.size) {
            const double value = ns / unit.size;
            char text[32];
            std::snprintf(text, sizeof text,
                          value >= 100  ? "%.0f%s"
                          : value >= 10 ? "%.1f%s"
                                        : "%.2f%s",
                          value, unit.name);
            return text;
        }
    }
    // Below a microsecond, and for negative durations, the plain count of nanoseconds is given.
    return std::to_string(duration.count()) + "ns";
}

} // namespace qn
