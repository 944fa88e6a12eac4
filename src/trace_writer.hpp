// Internal: the trace file, written in the Chrome trace event format from per-thread buffers.
//
//   record(event)  on any thread while a file is open: appends the event to the calling thread's
//                  buffer (made at the thread's first event, a fixed ring of kCapacity events,
//                  handed to the next thread once its own has ended and it is drained). A full
//                  buffer drops the event and counts it; nothing here blocks or allocates after
//                  the first event of a thread.
//   open(path)     creates the file and starts the writer thread, which drains every buffer a
//                  few times a second and appends the events as JSON. Throws std::runtime_error
//                  when the file cannot be created.
//   close()        stops the writer thread, drains what is left, writes the names of the
//                  process and its threads and the count of dropped events, closes the file.
//   setThreadName  names the calling thread's track.
//
// open and close are serialised with each other; record never waits for either. An event
// recorded while close runs may be lost (not counted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qn {
namespace detail {

struct TraceEvent {
    enum Kind : std::uint8_t {
        Send,      // a send: slice on the sending thread
        Handle,    // a handling: slice on the handling thread, ending the hop's flow
        FlowStart, // a hop leaves a send (at the send's start)
        QueueWait, // a message's wait in a queue, from the push to the pop
        Run        // one run of a periodic activity
    };
    Kind kind = Send;
    bool chainEnd = false;
    int tid = 0;
    std::int64_t ts = 0;  // start, monotonic nanoseconds
    std::int64_t dur = 0; // nanoseconds
    std::int64_t age = 0; // Handle at a chain end: the message's age at the start
    std::uint64_t flow = 0;
    std::uint64_t trace = 0;
    const char* name = ""; // interned: lives as long as the process
};

class TraceWriter {
public:
    static constexpr std::size_t kCapacity = 8192;

    static void record(TraceEvent event) noexcept;
    // `drainPeriod`: how often the writer thread reads the buffers (tests make it long).
    static void open(const std::string& path,
                     std::chrono::milliseconds drainPeriod = std::chrono::milliseconds(20));
    static void close() noexcept;
    static bool isOpen() noexcept;
    static std::uint64_t dropped() noexcept;
    static void setThreadName(const std::string& name);
};

// A copy of `text` that lives as long as the process; the same text gives the same pointer.
const char* internName(const std::string& text);

} // namespace detail
} // namespace qn
