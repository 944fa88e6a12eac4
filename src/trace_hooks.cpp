/*
 * Connects tracing to queues and to messages that cross between processes. A send leaves its hop
 * in the thread's context, queuedHop() copies it for the queue, and dequeued() turns it into
 * waiting times and opens a handling, which the next pop or handled() closes. For the wire,
 * toWire() packs the trace and WireArrival unpacks it, stamping the message and lending the trace
 * to the receiving thread until destroyed.
 */
#include "trace_internal.hpp"
#include "trace_writer.hpp"

#include <chrono>

namespace qn {

std::atomic<int> TraceHooks::level{0};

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

void TraceHooks::dequeued(const InputBase& input, const MessageBase& message,
                          const detail::TraceHop& hop) noexcept {
    using namespace detail;
    TraceContext& ctx = tlsContext;
    // A pop also ends the thread's previous handling, which must be recorded before the context is
    // overwritten below.
    if (ctx.handling != nullptr) {
        finishHandling(ctx);
    }
    PortTrace* record = recordOf(input, true);
    if (record == nullptr) {
        return;
    }
    const std::int64_t now = nowNs();
    const TraceStamp stamp = message.traceStamp();
    // Sent at 100, queued at 130 and popped at 200 gives a wait of 70 and a delivery of 100. A
    // zero queuedNs is skipped, or the whole clock reading would count as wait.
    if (hop.queuedNs != 0) {
        record->queueWait.record(now - hop.queuedNs);
        record->delivery.record(now - hop.sentNs);
        if (fileOn()) {
            TraceEvent event;
            event.kind = TraceEvent::QueueWait;
            event.ts = hop.queuedNs;
            event.dur = now - hop.queuedNs;
            event.flow = hop.hopId != 0 ? hop.hopId : newId();
            event.trace = stamp.id;
            event.name = record->waitName;
            TraceWriter::record(event);
        }
    }
    ctx.id = stamp.id;
    ctx.originNs = stamp.originNs;
    ctx.origin = stamp.origin;
    ctx.hopId = hop.hopId;
    ctx.handling = record;
    ctx.handlingStart = now;
    // finishHandling() compares this with the record's serial at that time, and drops the
    // measurement if the port has gone.
    ctx.handlingSerial = record->serial.load(std::memory_order_relaxed);
    ctx.sendsBefore = ctx.sends;
}

void TraceHooks::handled() noexcept {
    using namespace detail;
    if (tlsContext.handling != nullptr) {
        finishHandling(tlsContext);
    }
}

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
    // A monotonic origin means nothing on another host, so the age travels too.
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
    // An identity of 0 is unknown and matches nothing, not even another 0.
    if (wire.clock == 0 || wire.clock != clockIdentity()) {
        const std::int64_t epochNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
        const std::int64_t transit = epochNs - sentEpochUs * 1000;
        // With start_ at 9000, a transit of 300 and an age of 500 at sending, the origin lands at
        // 8200 on this clock.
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

TraceHooks::WireArrival::~WireArrival() {
    using namespace detail;
    // An inactive arrival saved nothing from the context, so there is nothing to put back.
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
        event.dur = nowNs() - start_ + 1;
        event.flow = wire_.hop;
        event.trace = wire_.id;
        event.name = name_;
        TraceWriter::record(event);
    }
}

} // namespace qn
