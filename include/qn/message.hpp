// The interface of every message that travels from an output to its inputs.
#pragma once

#include <qn/export.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace qn {

struct TraceStamp;

namespace detail {
struct TraceAccess;
} // namespace detail

/// A message: created by the sending node and shared by all receivers through
/// `std::shared_ptr<MessageBase>`; the last holder frees it.
///
/// Beside what a message type holds, every message carries a trace stamp (see `qn/trace.hpp`),
/// set by its first send while tracing is on. A copy of a message starts without one, and
/// assigning a message leaves the stamp of the one assigned to as it was.
class QN_API MessageBase {
public:
    MessageBase();
    /// A message with the same contents and no trace stamp.
    MessageBase(const MessageBase& other) noexcept;
    /// Keeps this message's trace stamp.
    MessageBase& operator=(const MessageBase& other) noexcept;
    virtual ~MessageBase();

    /// The qualified name of the concrete message type, in the form ports use ("ns::Type").
    virtual std::string messageType() const = 0;
    /// Writes the message to `out`; the format is the message type's own business.
    virtual void serialize(std::ostream& out) const = 0;
    /// Reads the message back from what `serialize` wrote.
    virtual void deserialize(std::istream& in) = 0;

    /// The trace this message belongs to; an empty stamp (id 0) when it was never sent while
    /// tracing was on. May be read from any thread.
    TraceStamp traceStamp() const noexcept;

private:
    friend struct detail::TraceAccess;
    // Written once, by the first traced send (or by a receiver from another process); relaxed
    // atomics, since that send hands the message to other threads only afterwards.
    mutable std::atomic<std::uint64_t> traceId_{0};
    mutable std::atomic<std::int64_t> traceOrigin_{0};
    mutable std::atomic<const char*> traceSource_{nullptr};
};

} // namespace qn
