// Message-flow tracing: the stamp every message carries, the latency of each port, the trace file.
#pragma once

#include <qn/export.hpp>
#include <qn/histogram.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// @file
/// While tracing is on (`qn::Tracing::start`, or `qn::Application::enableTracing` with a run),
/// every message gets a stamp when it is first sent: a trace id and its origin (the time on the
/// monotonic clock and the output that sent it). A message sent while a thread handles another
/// one (in an input's handler, in a worker after its queued input's `pop`) continues that
/// message's trace, so a chain source -> analyzer -> monitor is followed without any code in the
/// nodes. A node combining several inputs says which one it continues with a `qn::TraceScope`:
/// @code
/// void Fusion::onDepth(const std::shared_ptr<const Depth>& depth) {
///     qn::TraceScope continued(*lastImage_); // the result is the image's, not the depth's
///     output_->send(fuse(*lastImage_, *depth));
/// }
/// @endcode
/// Each input then measures the time from the send to the start of its handling (the queue
/// wait, separately, for a queued input), the handling itself, and, when the handling sends
/// nothing further (a chain end), the message's age since its origin; each output counts its
/// messages per second over the last second. With a trace file, every handling, queue wait and
/// send becomes an event of the Chrome trace event format, joined by flow arrows.
///
/// Tracing off costs one relaxed atomic load per send and per queued message.

namespace qn {

class InputBase;
class MessageBase;
class OutputBase;

/// The stamp of a message: which trace it belongs to and where that began.
struct TraceStamp {
    /// The trace; 0 for a message never sent while tracing was on.
    std::uint64_t id = 0;
    /// When the trace began, in nanoseconds of the monotonic clock (`std::chrono::steady_clock`).
    std::int64_t originNs = 0;
    /// The path of the output that sent it first (it lives as long as the process); empty when
    /// unknown.
    const char* origin = "";
};

/// Makes the sends of this thread continue the trace of `message`, until the scope ends (the
/// trace continued before is restored then). Without tracing on, or with a message that has no
/// stamp, it changes nothing. Not to be moved between threads.
class QN_API TraceScope {
public:
    /// Continues the trace of `message` on this thread.
    explicit TraceScope(const MessageBase& message) noexcept;
    /// Continues the trace `stamp` on this thread (a stamp received from elsewhere).
    explicit TraceScope(const TraceStamp& stamp) noexcept;
    /// Restores the trace continued before.
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    std::uint64_t id_;
    std::int64_t originNs_;
    const char* origin_;
};

/// What tracing measured at one input.
struct InputLatency {
    std::string path;    ///< The input's path (its `objectPath()` when first traced).
    bool queued = false; ///< A queued input: `queueWait` is the wait in its queue.
    /// From the send to the start of handling (the queue wait included).
    LatencySummary delivery;
    /// In the queue, from the send to the pop (queued inputs only).
    LatencySummary queueWait;
    /// The handling: the handler's run, or for a queued input from the pop to the end of the
    /// worker's handling.
    LatencySummary handling;
    /// The age since the trace's origin at the start of handlings that sent nothing further.
    LatencySummary age;
    /// Whether some handling sent nothing further (the input ends a chain).
    bool chainEnd = false;
    /// Whether some age counted from an origin on another host, whose clock was assumed to
    /// agree with this host's (the wall clocks of both carry it across).
    bool clockAssumed = false;
};

/// What tracing measured at one output.
struct OutputRate {
    std::string path;       ///< The output's path (its `objectPath()` when first traced).
    std::uint64_t sent = 0; ///< Messages sent while tracing was on.
    /// Messages per second over the last second before the latest send (0 with fewer than two
    /// in it).
    double rate = 0;
};

/// Tracing for the whole process. Every operation may be called from any thread.
class QN_API Tracing {
public:
    /// Turns stamps and measurements on, forgetting every earlier measurement.
    static void start();
    /// As `start`, and writes every event to the Chrome trace event file `path` (JSON, opened
    /// by Perfetto and chrome://tracing), from a thread of its own, until `stop`. Each thread
    /// keeps its events in a buffer of its own; when that is full, events are dropped and
    /// counted, and the sender never waits. Throws `std::runtime_error` ("cannot write the trace
    /// file <path>: <reason>") when the file cannot be created; tracing is then unchanged.
    static void startFile(const std::string& path);
    /// Turns tracing off; a trace file is completed and closed (its last member tells the events
    /// dropped). The measurements stay readable until the next start.
    static void stop();
    /// Whether stamps and measurements are on.
    static bool isActive() noexcept;
    /// Events dropped because a thread's buffer was full, since the trace file was started.
    static std::uint64_t droppedEvents() noexcept;

    /// Every input traced since the last start, by path.
    static std::vector<InputLatency> inputLatencies();
    /// Every output traced since the last start, by path.
    static std::vector<OutputRate> outputRates();
    /// One line per traced input and per chain end, by path:
    /// "latency <path>: send to handling p50 <d>, p99 <d>, max <d>, count <n>" (with
    /// "; in queue p50 ..." for a queued input) and "age at <path>: p50 <d>, p99 <d>, max <d>,
    /// count <n>" (with " (from another host: assumes the two hosts' clocks agree)" when it
    /// counts from another host's origin), durations as "850ns", "12.3us", "4.56ms", "1.2s".
    static std::vector<std::string> reportLines();
};

/// What tracing measured at `input` since the last start; empty when nothing was.
QN_API std::optional<InputLatency> inputLatency(const InputBase& input);
/// What tracing measured at `output` since the last start; empty when nothing was.
QN_API std::optional<OutputRate> outputRate(const OutputBase& output);

/// A duration as the trace lines show it: three significant digits and a unit ("850ns",
/// "12.3us", "4.56ms", "1.2s").
QN_API std::string formatLatency(std::chrono::nanoseconds duration);

namespace detail {

struct PortTrace;

// The hop a queued input keeps with each message: taken on the sending thread.
struct TraceHop {
    std::uint64_t hopId = 0;
    std::int64_t sentNs = 0;
    std::int64_t queuedNs = 0; // 0: queued while tracing was off
};

// Names this thread's track in the trace file (internal to the library).
void traceThreadName(const std::string& name);

// What a message's trace becomes on the wire to another process (the bridge's header).
struct WireTrace {
    std::uint64_t id = 0;      // 0: no trace
    std::int64_t originNs = 0; // on the sending host's monotonic clock
    std::int64_t ageNs = 0;    // since the origin, when sent
    std::uint64_t hop = 0;     // the hop's flow id in both trace files
    std::uint64_t clock = 0;   // which monotonic clock: this host's boot
};

// Called by the ports' destructors (internal to the library).
void releasePortTrace(std::atomic<PortTrace*>& trace) noexcept;

} // namespace detail

/// What the library's own templates (`qn::QueuedInput`, `qn::WorkerActivity`) and components
/// (the bridge) call to take part in tracing. Not for programs: use `qn::Tracing` and
/// `qn::TraceScope`.
class QN_API TraceHooks {
public:
    /// 0: off; 1: stamps and measurements; 2: and the trace file.
    static std::atomic<int> level;
    /// Whether tracing is on: one relaxed load.
    static bool on() noexcept { return level.load(std::memory_order_relaxed) != 0; }
    /// On a sending thread, inside a delivery: the hop a queued input keeps with a message.
    static detail::TraceHop queuedHop() noexcept;
    /// On the thread that popped `message` from `input`, with the hop kept: counts the wait and
    /// starts the handling (ending the one before on this thread).
    static void dequeued(const InputBase& input, const MessageBase& message,
                         const detail::TraceHop& hop) noexcept;
    /// Ends the handling this thread started at its last pop, if any.
    static void handled() noexcept;
    /// On the thread sending `message` to another process: its trace for the wire (id 0 while
    /// tracing is off or for a message without a stamp).
    static detail::WireTrace toWire(const MessageBase& message) noexcept;
    /// A copy of `name` that lives as long as the process, for `WireArrival`.
    static const char* name(const std::string& name);

    /// On the thread that received `message` from another process, around its delivery: stamps
    /// it with the trace of the wire (its origin moved onto this host's monotonic clock when it
    /// comes from another host, through the two hosts' wall clocks, assumed to agree), continues
    /// that trace on this thread, and makes the arrival a slice named `name` that ends the hop's
    /// flow in the trace file.
    class QN_API WireArrival {
    public:
        /// Begins the arrival of `message`, sent at `sentEpochUs` (microseconds since the epoch).
        WireArrival(const MessageBase& message, const detail::WireTrace& wire,
                    std::int64_t sentEpochUs, const char* name) noexcept;
        /// Ends it; restores the trace the thread continued before.
        ~WireArrival();
        WireArrival(const WireArrival&) = delete;
        WireArrival& operator=(const WireArrival&) = delete;

    private:
        bool active_ = false;
        std::int64_t start_ = 0;
        detail::WireTrace wire_;
        const char* name_;
        std::uint64_t savedId_ = 0;
        std::int64_t savedOrigin_ = 0;
        const char* savedSource_ = nullptr;
    };
};

} // namespace qn
