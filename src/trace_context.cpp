/*
 * Keeps each thread's trace context, hands out ids and closes the measurement of a popped message.
 * The context is thread-local and needs no lock; ids come in blocks taken off one shared atomic
 * counter. TraceHooks::dequeued() opens a handling by filling the context, and finishHandling()
 * records it and clears the trace. A TraceScope swaps another message's trace in for its lifetime.
 */
#include "trace_internal.hpp"
#include "trace_writer.hpp"

#include <random>

namespace qn {

namespace detail {

thread_local TraceContext tlsContext __attribute__((tls_model("initial-exec"))) = {};

namespace {

std::atomic<std::uint64_t>& idBlocks() {
    static std::atomic<std::uint64_t> blocks{[] {
        std::random_device random;
        const std::uint64_t start =
            (static_cast<std::uint64_t>(random()) << 32) ^ static_cast<std::uint64_t>(random());
        // Starts on a multiple of 0x10000, so an id of 0 can only be the first of a block, the one
        // place newId() checks.
        return start & ~std::uint64_t{0xffff};
    }()};
    return blocks;
}

thread_local std::uint64_t tlsNextId __attribute__((tls_model("initial-exec"))) = 0;
thread_local std::uint64_t tlsIdLimit __attribute__((tls_model("initial-exec"))) = 0;

} // namespace

std::uint64_t newId() noexcept {
    // Both start at 0, so a thread's first call takes a block; after that it touches the shared
    // counter once per 65536 ids.
    if (tlsNextId == tlsIdLimit) {
        tlsNextId = idBlocks().fetch_add(0x10000, std::memory_order_relaxed);
        tlsIdLimit = tlsNextId + 0x10000;
        if (tlsNextId == 0) {
            ++tlsNextId; // 0 means "no trace"
        }
    }
    return tlsNextId++;
}

void finishHandling(TraceContext& ctx) noexcept {
    PortTrace* record = ctx.handling;
    ctx.handling = nullptr;
    const std::int64_t end = nowNs();
    // A record that changed hands since the pop belongs to another port now.
    if (record->serial.load(std::memory_order_relaxed) == ctx.handlingSerial) {
        const std::int64_t start = ctx.handlingStart;
        record->handling.record(end - start);
        // An unchanged count means nothing was sent on since the pop: 5 then 5 ends the chain, 5
        // then 6 does not.
        const bool chainEnd = ctx.sends == ctx.sendsBefore && ctx.id != 0;
        if (chainEnd) {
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
    // Without this, sends made after the handling would still join its trace.
    ctx.id = 0;
    ctx.originNs = 0;
    ctx.origin = nullptr;
    ctx.hopId = 0;
}

void traceThreadName(const std::string& name) {
    if (fileOn()) {
        TraceWriter::setThreadName(name);
    }
}

} // namespace detail

using detail::TraceContext;

TraceScope::TraceScope(const MessageBase& message) noexcept : TraceScope(message.traceStamp()) {}

TraceScope::TraceScope(const TraceStamp& stamp) noexcept {
    TraceContext& ctx = detail::tlsContext;
    id_ = ctx.id;
    originNs_ = ctx.originNs;
    origin_ = ctx.origin;
    // An unstamped message leaves the current trace in place.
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

} // namespace qn
