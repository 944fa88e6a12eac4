/*
 * Collects trace events from many threads and writes them to one JSON file with a single
 * background thread. record puts an event into the calling thread's ring; drain takes the pending
 * events out of each ring, formats them through appendEvent and writes them, at first on the
 * writer thread and finally in close. The registry owns the rings and the track names under its
 * mutex, while the ring positions are atomics, so recording after a thread's first event takes no
 * lock. open has to set up the file state before the thread starts, and close has to join the
 * thread before it uses the file itself.
 */
#include "trace_writer.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qn {
namespace detail {

namespace {

// One thread's events: a ring written by that thread alone and read by the writer thread alone.
struct EventBuffer {
    std::unique_ptr<TraceEvent[]> events{new TraceEvent[TraceWriter::kCapacity]};
    // head and tail are running counts, not slot numbers; the slot is the count modulo kCapacity.
    // With head 8195 and tail 3 the ring holds 8192 unread events and is full.
    std::atomic<std::uint64_t> head{0}; // written by the owning thread
    std::atomic<std::uint64_t> tail{0}; // written by the writer thread (or under the registry)
    // Runs on across files and owners, which is why open notes a starting total.
    std::atomic<std::uint64_t> dropped{0};
    int tid = 0; // under the registry's mutex, as are the fields below
    std::string name;
    bool owned = true;
};

// Buffers are added but not removed, and each sits behind its own pointer, so a raw EventBuffer
// pointer stays valid after the mutex is released and when the vector grows.
struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<EventBuffer>> buffers;
    // Tracks named in the open file (a thread's tid and name), whatever became of the thread.
    std::vector<std::pair<int, std::string>> tracks;
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives every thread's last event
    return *instance;
}

struct Writer {
    std::mutex lifecycle; // open and close
    std::mutex mutex;     // stop flag
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    std::FILE* file = nullptr;
    bool first = true;
    int pid = 0;
    std::atomic<bool> open{false};
    std::uint64_t droppedAtOpen = 0;
};

Writer& writer() {
    static Writer* instance = new Writer;
    return *instance;
}

// A plain pointer with no destructor, so the usual path is one load and a test. The initial-exec
// model reads it without a call into the loader's runtime, at the price of needing static TLS
// space if this code is loaded with dlopen.
thread_local EventBuffer* tlsBuffer __attribute__((tls_model("initial-exec"))) = nullptr;

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// Gives the thread's buffer back when the thread ends.
struct BufferOwner {
    EventBuffer* buffer = nullptr;
    // The ring itself stays in the registry with its unread events; clearing the pointer keeps
    // this thread from writing into a ring that another thread may take over.
    ~BufferOwner() {
        if (buffer != nullptr) {
            std::lock_guard<std::mutex> lock(registry().mutex);
            buffer->owned = false;
            tlsBuffer = nullptr;
        }
    }
};

EventBuffer* registerThread() {
    static thread_local BufferOwner owner;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    EventBuffer* buffer = nullptr;
    for (const auto& candidate : r.buffers) {
        // A buffer whose thread has ended is taken once the writer has read all of it.
        if (!candidate->owned && (candidate->tail.load(std::memory_order_acquire) ==
                                      candidate->head.load(std::memory_order_relaxed) ||
                                  !writer().open.load(std::memory_order_relaxed))) {
            buffer = candidate.get();
            // Changes nothing for a ring already read to the end; with no file open it discards
            // the leftovers, so the new thread starts with an empty ring.
            buffer->tail.store(buffer->head.load(std::memory_order_relaxed),
                               std::memory_order_release);
            break;
        }
    }
    if (buffer == nullptr) {
        r.buffers.push_back(std::make_unique<EventBuffer>());
        buffer = r.buffers.back().get();
    }
    buffer->owned = true;
    buffer->tid = currentTid();
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        name[0] = '\0';
    }
    buffer->name = name;
    r.tracks.emplace_back(buffer->tid, buffer->name);
    owner.buffer = buffer;
    tlsBuffer = buffer;
    return buffer;
}

EventBuffer* threadBuffer() {
    EventBuffer* buffer = tlsBuffer;
    return buffer != nullptr ? buffer : registerThread();
}

// --- JSON ---

void appendNumber(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void appendHex(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    // Quoted, because a reader that holds JSON numbers as doubles would round ids above 2 to the
    // 53rd.
    out += "\"0x";
    out.append(digits, result.ptr);
    out += '"';
}

// Nanoseconds as microseconds with three decimals, the unit of the format.
void appendMicros(std::string& out, std::int64_t ns) {
    // The sign is written apart so that the digits come from a positive value: -1500 becomes
    // -1.500, and 1234005 becomes 1234.005.
    if (ns < 0) {
        out += '-';
        ns = -ns;
    }
    const auto value = static_cast<std::uint64_t>(ns);
    appendNumber(out, value / 1000);
    const std::uint64_t fraction = value % 1000;
    out += '.';
    out += static_cast<char>('0' + fraction / 100);
    out += static_cast<char>('0' + fraction / 10 % 10);
    out += static_cast<char>('0' + fraction % 10);
}

void appendString(std::string& out, const char* text) {
    out += '"';
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += *c;
        } else if (byte < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += *c;
        }
    }
    out += '"';
}

// Writes the fields the events share and leaves the object open: the caller adds its own fields
// and the closing brace. The phase and category go in unescaped, so they must be plain literals;
// the name is escaped.
void beginEvent(std::string& out, Writer& w, const char* phase, const char* category,
                const char* name, int tid, std::int64_t ts) {
    out += w.first ? "\n" : ",\n";
    w.first = false;
    out += "{\"ph\":\"";
    out += phase;
    out += "\",\"cat\":\"";
    out += category;
    out += "\",\"name\":";
    appendString(out, name);
    out += ",\"pid\":";
    appendNumber(out, static_cast<std::uint64_t>(w.pid));
    out += ",\"tid\":";
    appendNumber(out, static_cast<std::uint64_t>(tid));
    out += ",\"ts\":";
    appendMicros(out, ts);
}

void appendFlow(std::string& out, Writer& w, const char* phase, const TraceEvent& e) {
    beginEvent(out, w, phase, "flow", "message", e.tid, e.ts);
    out += ",\"id\":";
    appendHex(out, e.flow);
    // Ties the arrow's end to the slice enclosing its timestamp, here the handle slice starting at
    // the same ts, and not to the next slice to begin.
    if (phase[0] == 'f') {
        out += ",\"bp\":\"e\"";
    }
    out += '}';
}

void appendEvent(std::string& out, Writer& w, const TraceEvent& e) {
    switch (e.kind) {
    case TraceEvent::Send:
    case TraceEvent::Handle:
    case TraceEvent::Run:
        beginEvent(out, w, "X",
                   e.kind == TraceEvent::Send     ? "send"
                   : e.kind == TraceEvent::Handle ? "handle"
                                                  : "run",
                   e.name, e.tid, e.ts);
        out += ",\"dur\":";
        appendMicros(out, e.dur);
        if (e.kind != TraceEvent::Run) {
            out += ",\"args\":{\"trace\":";
            appendHex(out, e.trace);
            if (e.chainEnd) {
                out += ",\"chainEnd\":true,\"age_us\":";
                appendMicros(out, e.age);
            }
            out += '}';
        }
        out += '}';
        if (e.kind == TraceEvent::Handle && e.flow != 0) {
            appendFlow(out, w, "f", e);
        }
        break;
    case TraceEvent::FlowStart:
        appendFlow(out, w, "s", e);
        break;
    case TraceEvent::QueueWait: {
        // One wait becomes a pair of async events matched by id: with ts 1000 and dur 500, b is
        // written at 1.000 and e at 1.500 microseconds.
        for (int end = 0; end < 2; ++end) {
            beginEvent(out, w, end == 0 ? "b" : "e", "queue", e.name, e.tid,
                       end == 0 ? e.ts : e.ts + e.dur);
            out += ",\"id\":";
            appendHex(out, e.flow);
            if (end == 0) {
                out += ",\"args\":{\"trace\":";
                appendHex(out, e.trace);
                out += '}';
            }
            out += '}';
        }
        break;
    }
    }
}

// On the writer thread, or in close once it has ended.
void drain(Writer& w) {
    // Pointers are copied under the lock so that formatting and file writes do not hold up threads
    // that are registering.
    std::vector<EventBuffer*> buffers;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (const auto& buffer : registry().buffers) {
            buffers.push_back(buffer.get());
        }
    }
    std::string out;
    for (EventBuffer* buffer : buffers) {
        // Pairs with the release store in record, so the events below head are complete. Head is
        // read once; what arrives later waits for the next drain.
        const std::uint64_t head = buffer->head.load(std::memory_order_acquire);
        std::uint64_t tail = buffer->tail.load(std::memory_order_relaxed);
        for (; tail < head; ++tail) {
            appendEvent(out, w, buffer->events[tail % TraceWriter::kCapacity]);
            if (out.size() > (1u << 20)) {
                std::fwrite(out.data(), 1, out.size(), w.file);
                out.clear();
            }
        }
        // Frees the slots after their events have been formatted; until then record counts them as
        // occupied and does not overwrite them.
        buffer->tail.store(tail, std::memory_order_release);
    }
    std::fwrite(out.data(), 1, out.size(), w.file);
}

std::uint64_t totalDropped() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::uint64_t total = 0;
    for (const auto& buffer : registry().buffers) {
        total += buffer->dropped.load(std::memory_order_relaxed);
    }
    return total;
}

} // namespace

void TraceWriter::record(TraceEvent event) noexcept {
    EventBuffer* buffer;
    try {
        buffer = threadBuffer();
    } catch (...) {
        return; // no memory for a buffer: the event is lost with the rest of the thread's
    }
    const std::uint64_t head = buffer->head.load(std::memory_order_relaxed);
    // Acquire pairs with the release store of tail in drain: a slot is reused after the writer has
    // finished reading it.
    if (head - buffer->tail.load(std::memory_order_acquire) >= kCapacity) {
        // A load and a store do instead of an atomic add, as the owning thread alone changes this
        // count.
        buffer->dropped.store(buffer->dropped.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        return;
    }
    event.tid = buffer->tid;
    buffer->events[head % kCapacity] = event;
    buffer->head.store(head + 1, std::memory_order_release);
}

void TraceWriter::open(const std::string& path, std::chrono::milliseconds drainPeriod) {
    Writer& w = writer();
    std::lock_guard<std::mutex> lifecycle(w.lifecycle);
    if (w.open.load()) {
        throw std::runtime_error("cannot write the trace file " + path +
                                 ": a trace file is already being written");
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        throw std::runtime_error("cannot write the trace file " + path + ": " +
                                 std::strerror(errno));
    }
    w.file = file;
    w.first = true;
    w.pid = static_cast<int>(::getpid());
    w.stop = false;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.tracks.clear();
        for (const auto& buffer : r.buffers) {
            // What an earlier file left unread is not this file's.
            buffer->tail.store(buffer->head.load(std::memory_order_acquire),
                               std::memory_order_release);
            if (buffer->owned) {
                r.tracks.emplace_back(buffer->tid, buffer->name);
            }
        }
    }
    w.droppedAtOpen = totalDropped();
    std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", file);
    w.thread = std::thread([&w, drainPeriod] {
        std::unique_lock<std::mutex> lock(w.mutex);
        while (!w.stop) {
            // Wakes at each period, or at once on stop, and drains after either. The mutex is
            // released while draining so that close can set the flag without waiting for file
            // output.
            w.wake.wait_for(lock, drainPeriod, [&w] { return w.stop; });
            lock.unlock();
            drain(w);
            lock.lock();
        }
    });
    w.open.store(true);
}

void TraceWriter::close() noexcept {
    Writer& w = writer();
    std::lock_guard<std::mutex> lifecycle(w.lifecycle);
    if (!w.open.load()) {
        return;
    }
    // Cleared first, so threads that check isOpen stop adding events before the last drain.
    w.open.store(false);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stop = true;
    }
    w.wake.notify_all();
    w.thread.join();
    try {
        drain(w);
        std::string out;
        beginEvent(out, w, "M", "__metadata", "process_name", 0, 0);
        out += ",\"args\":{\"name\":";
        appendString(out, program_invocation_short_name);
        out += "}}";
        std::vector<std::pair<int, std::string>> tracks;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            tracks = registry().tracks;
        }
        for (const auto& track : tracks) {
            beginEvent(out, w, "M", "__metadata", "thread_name", track.first, 0);
            out += ",\"args\":{\"name\":";
            appendString(out, track.second.c_str());
            out += "}}";
        }
        out += "\n],\"otherData\":{\"droppedEvents\":";
        // The loss during this file alone: 5 at open and 12 now gives 7.
        appendNumber(out, totalDropped() - w.droppedAtOpen);
        out += ",\"clock\":\"monotonic (CLOCK_MONOTONIC), microseconds\",\"ages\":\"from the "
               "origin of each trace; a frame from another process of this host shares its "
               "clock, one from another host assumes the two clocks agree\"}}\n";
        std::fwrite(out.data(), 1, out.size(), w.file);
    } catch (...) {
        // no memory for the last part: the file ends early
    }
    std::fclose(w.file);
    w.file = nullptr;
}

bool TraceWriter::isOpen() noexcept { return writer().open.load(std::memory_order_relaxed); }

std::uint64_t TraceWriter::dropped() noexcept {
    try {
        return totalDropped() - writer().droppedAtOpen;
    } catch (...) {
        return 0;
    }
}

void TraceWriter::setThreadName(const std::string& name) {
    // Creates the ring if this thread has none. The name is kept there for files opened later and
    // put into the tracks for the present one.
    EventBuffer* buffer = threadBuffer();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    buffer->name = name;
    for (auto& track : r.tracks) {
        if (track.first == buffer->tid) {
            track.second = name;
        }
    }
}

const char* internName(const std::string& text) {
    static std::mutex* mutex = new std::mutex;
    // Elements of an unordered_set do not move on a rehash and none is erased here, so the
    // returned pointers stay valid.
    static auto* names = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    return names->insert(text).first->c_str();
}

} // namespace detail
} // namespace qn
