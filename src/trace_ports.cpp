/*
 * Gives ports their trace records, summarizes those records and performs the traced delivery of an
 * output. A port's first traced use takes a record from the registry, and releasePortTrace()
 * returns it for reuse; both change it under the registry's mutex. sendTraced() settles the
 * message's trace, shows the message to the observers, then calls the subscribers in turn, timing
 * those that are unqueued inputs. The thread's context carries the trace into each callback, so
 * sends made there can continue it.
 */
#include "trace_internal.hpp"
#include "trace_writer.hpp"

#include <algorithm>

namespace qn {

namespace detail {

PortRegistry& ports() {
    static PortRegistry* instance = new PortRegistry; // reached by ports destroyed at exit
    return *instance;
}

namespace {

template <class Port>
PortTrace* makeRecordOf(const Port& port, bool isInput) {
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
    // A new record goes from 0 to 1, its release makes it 2 and its next owner 3, so a handling
    // that saved 1 no longer matches.
    record->serial.fetch_add(1, std::memory_order_relaxed);
    record->reset();
    const std::string path = port.objectPath();
    record->name = internName(path);
    record->isInput = isInput;
    record->queued = false;
    if constexpr (std::is_same_v<Port, InputBase>) {
        record->queued = dynamic_cast<const QueuedPort*>(&port) != nullptr;
        record->waitName = internName("wait " + path);
    }
    record->live = true;
    // Published last, with release order: recordOf() reads the slot without the mutex and must
    // find the names and flags filled in.
    slot.store(record, std::memory_order_release);
    return record;
}

} // namespace

PortTrace* makeRecord(const InputBase& port, bool isInput) { return makeRecordOf(port, isInput); }

PortTrace* makeRecord(const OutputBase& port, bool isInput) { return makeRecordOf(port, isInput); }

std::vector<PortTrace*> liveRecords(bool inputs) {
    std::vector<PortTrace*> result;
    PortRegistry& r = ports();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& record : r.records) {
        // Records given back stay in the list, so `live` keeps them out.
        if (record->live && record->isInput == inputs) {
            result.push_back(record.get());
        }
    }
    return result;
}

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

OutputRate outputRateOf(const PortTrace& record) {
    OutputRate result;
    result.path = record.name;
    result.sent = record.sent.load(std::memory_order_relaxed);
    // reset() clears `sent` but not `recent`, so only the slots written since then are read: the
    // first `sent` of them, or all 64.
    const std::uint64_t known = std::min<std::uint64_t>(result.sent, PortTrace::kRecent);
    if (known < 2) {
        return result;
    }
    // The send numbered n, counted from 0, went to slot n % 64, so with 70 sent the latest is
    // number 69, in slot 5.
    const std::int64_t latest =
        record.recent[(result.sent - 1) % PortTrace::kRecent].load(std::memory_order_relaxed);
    std::int64_t earliest = latest;
    std::uint64_t inWindow = 0;
    for (std::uint64_t i = 0; i < known; ++i) {
        const std::int64_t t = record.recent[i].load(std::memory_order_relaxed);
        // Keeps the sends of the last second before the latest. A sender may be writing meanwhile,
        // so a slot can hold a time after `latest`, which is left out.
        if (t != 0 && latest - t <= 1'000'000'000 && t <= latest) {
            earliest = std::min(earliest, t);
            ++inWindow;
        }
    }
    if (inWindow >= 2 && latest > earliest) {
        // The rate counts the intervals between sends: 5 sends over 400 ms make 4 intervals in 0.4
        // s, a rate of 10 per second.
        result.rate =
            static_cast<double>(inWindow - 1) * 1e9 / static_cast<double>(latest - earliest);
    }
    return result;
}

void releasePortTrace(std::atomic<PortTrace*>& trace) noexcept {
    PortTrace* record = trace.load(std::memory_order_acquire);
    if (record == nullptr) {
        return;
    }
    PortRegistry& r = ports();
    std::lock_guard<std::mutex> lock(r.mutex);
    record->live = false;
    // From here a handling begun on this port is dropped by finishHandling(), before another port
    // can take the record.
    record->serial.fetch_add(1, std::memory_order_relaxed);
    try {
        r.spare.push_back(record);
    } catch (...) {
        // the record stays unused
    }
    trace.store(nullptr, std::memory_order_relaxed);
}

} // namespace detail

using detail::PortTrace;
using detail::TraceContext;
using detail::TraceEvent;
using detail::TraceWriter;

void OutputBase::sendTraced(const unsigned long* only,
                            const std::shared_ptr<MessageBase>& message) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    const auto first = only == nullptr ? subscribers.begin() : subscribers.find(*only);
    if (only != nullptr && first == subscribers.end()) {
        static_cast<void>(subscribers.at(*only)); // the library's text for an unknown id
    }
    const auto last = only == nullptr ? subscribers.end() : std::next(first);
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
    if (message) {
        const TraceStamp stamp = message->traceStamp();
        // The message's own stamp wins, then the trace this thread is handling; failing both, a
        // new trace begins at this send.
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
    // With observers alone the send is not counted, so the handling that made it can still end its
    // chain.
    if (first == last) {
        return;
    }
    if (out != nullptr) {
        // The output's lock admits one writer at a time, so a load and a store suffice in place of
        // an atomic increment.
        const std::uint64_t n = out->sent.load(std::memory_order_relaxed);
        out->recent[n % PortTrace::kRecent].store(t0, std::memory_order_relaxed);
        out->sent.store(n + 1, std::memory_order_relaxed);
    }
    // Saves the outer trace before it is overwritten, and restores it even when a subscriber
    // throws. `sends` is not restored, so the enclosing handling sees that it sent something.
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
        // Both sequences are walked once in ascending id: with subscribers 2, 5 and 7 and an input
        // under 5, only 5 finds a target.
        while (input != inputs_.end() && input->first < entry->first) {
            ++input;
        }
        InputBase* target =
            input != inputs_.end() && input->first == entry->first ? input->second : nullptr;
        PortTrace* record = target != nullptr ? detail::recordOf(*target, true) : nullptr;
        const std::uint64_t hop = file ? detail::newId() : 0;
        ctx.hopId = hop;
        // Without a file the previous subscriber's end serves as this one's start, saving a clock
        // reading per hop.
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
        // Taken after this send was counted, so only sends made inside the callback can change it.
        const std::uint64_t sendsBefore = ctx.sends;
        entry->second(message);
        const std::int64_t end = clock.now();
        // A queued input is measured at its pop instead, by dequeued() and finishHandling().
        if (record != nullptr && !record->queued) {
            // Includes the time spent in earlier subscribers: t0 at 100 and a first callback
            // ending at 400 give the second a delivery of at least 300.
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
        // The extra nanosecond keeps the slice from having no length when the clock has not
        // advanced.
        event.dur = previous - t0 + 1;
        event.trace = id;
        event.name = out != nullptr ? out->name : "";
        TraceWriter::record(event);
    }
}

} // namespace qn
