/*
 * Copying or assigning a message base carries no trace data over, and traceStamp reads that data
 * without locking.
 */
#include <qn/message.hpp>

#include <qn/trace.hpp>

namespace qn {

MessageBase::MessageBase() = default;

MessageBase::MessageBase(const MessageBase&) noexcept {}

MessageBase& MessageBase::operator=(const MessageBase&) noexcept { return *this; }

MessageBase::~MessageBase() = default;

// Three separate relaxed loads, so a stamp read during a write may mix old and new fields.
TraceStamp MessageBase::traceStamp() const noexcept {
    TraceStamp stamp;
    stamp.id = traceId_.load(std::memory_order_relaxed);
    stamp.originNs = traceOrigin_.load(std::memory_order_relaxed);
    const char* source = traceSource_.load(std::memory_order_relaxed);
    stamp.origin = source != nullptr ? source : "";
    return stamp;
}

} // namespace qn
