// The recorder's writer thread: the queue drained into the file, each message encoded, the
// losses counted and reported.
#include "record/recorder_impl.hpp"
#include "record/string_sink.hpp"
#include "record/trace_stamps.hpp"

#include <qn/log.hpp>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace qn::record {

using detail::nowNs;

namespace {

// The estimate of a topic's next message, as the tap counts it against the budget; stored only
// when it changes, so the line the senders read it from stays theirs.
void updateEstimate(std::atomic<std::size_t>& estimate, std::size_t size) {
    // An estimate never falls under 64: a message of 10 bytes is counted as 64, one of 300 as 300.
    const std::size_t value = std::max<std::size_t>(size, 64);
    if (estimate.load(std::memory_order_relaxed) != value) {
        estimate.store(value, std::memory_order_relaxed);
    }
}

} // namespace

// Opens the file and adds a channel for each topic, in the order of `topics`. write() uses
// t.channel, which is not set here, so the ids given by addChannel have to agree with it.
void Recorder::Impl::openFile(const std::string& path) {
    WriterOptions options;
    options.compression = compression == "zstd"  ? Compression::Zstd
                          : compression == "lz4" ? Compression::Lz4
                                                 : Compression::None;
    options.chunkSize = chunkSize;
    writer = std::make_unique<McapWriter>(path, options);
    std::map<std::string, std::uint16_t> schemas;
    // Schema and channel ids hold for one file only. Zero here and traceOpen false below make
    // traceChannelOf() register both again in the new file.
    traceSchema = 0;
    for (const auto& t : topics) {
        t->traceOpen = false;
        std::uint16_t schemaId = 0;
        // A binary topic without layout text keeps schema id 0, which in MCAP means no schema; a
        // JSON topic gets a schema even then.
        if (!t->layoutText.empty() || json) {
            const auto found = schemas.find(t->type);
            if (found != schemas.end()) {
                schemaId = found->second;
            } else {
                schemaId = json ? writer->addSchema(t->type, "jsonschema",
                                                    toJsonSchema(t->type, t->layout))
                                : writer->addSchema(t->type, kLayoutSchemaEncoding, t->layoutText);
                schemas[t->type] = schemaId;
            }
        }
        writer->addChannel(schemaId, t->path, json ? "json" : kBinaryMessageEncoding,
                           {{"type", t->type}});
    }
}

// The losses go in as metadata before close() finishes the file. A failure is logged and not
// passed on, so the writer is released either way.
void Recorder::Impl::closeFile() {
    if (!writer) {
        return;
    }
    std::map<std::string, std::string> losses;
    for (const auto& t : topics) {
        losses[t->path] = std::to_string(t->lostForRoom.load() + t->lostForFailure.load());
    }
    try {
        writer->addMetadata("quenor.losses", losses);
        writer->close();
    } catch (const std::exception& e) {
        logLine(LogKind::Failure, prefix() + ": " + e.what());
    }
    bytesWritten.store(writer->bytesWritten());
    writer.reset();
}

// Appends the message to `out` without clearing it. Binary bytes go there directly; for JSON they
// pass through `scratch` and are decoded by the topic's layout. toJson throws when the bytes do
// not fit that layout, and write() counts this as a loss.
void Recorder::Impl::encode(const Entry& e, std::string& out) {
    if (!json) {
        detail::StringSink sink(out);
        std::ostream stream(&sink);
        e.message->serialize(stream);
        if (!stream) {
            throw std::runtime_error("serialize left the stream failed");
        }
        return;
    }
    scratch.clear();
    {
        detail::StringSink sink(scratch);
        std::ostream stream(&sink);
        e.message->serialize(stream);
    }
    out += toJson(e.topic->layout, scratch.data(), scratch.size());
}

// Returns false and leaves `out` as it was for a message without a stamp (id 0); otherwise `out`
// is replaced. For JSON it uses the same `scratch` as encode(), so neither may run inside the
// other.
bool Recorder::Impl::encodeStamp(const Entry& e, std::string& out) {
    // Read here, on the writer thread: the stamp travels with the message.
    const TraceStamp stamp = e.message->traceStamp();
    if (stamp.id == 0) {
        return false;
    }
    out.clear();
    if (!json) {
        detail::encodeStamp(stamp, monotonicToWall, out);
        return true;
    }
    static const FieldType fields = parseLayout(detail::stampLayout());
    scratch.clear();
    detail::encodeStamp(stamp, monotonicToWall, scratch);
    out = toJson(fields, scratch.data(), scratch.size());
    return true;
}

// Opens the trace channel at the topic's first stamped message, so a topic without stamps gets
// none in the file. The first such topic also registers the schema, which the later ones share.
// Needs an open writer.
std::uint16_t Recorder::Impl::traceChannelOf(Topic& topic) {
    if (!topic.traceOpen) {
        const char* type = detail::StampRecord::typeName;
        if (traceSchema == 0) {
            traceSchema =
                json ? writer->addSchema(type, "jsonschema",
                                         toJsonSchema(type, parseLayout(detail::stampLayout())))
                     : writer->addSchema(type, kLayoutSchemaEncoding, detail::stampLayout());
        }
        topic.traceChannel = writer->addChannel(traceSchema, detail::traceTopic(topic.path),
                                                json ? "json" : kBinaryMessageEncoding,
                                                {{"type", type}, {kTraceOfKey, topic.path}});
        topic.traceOpen = true;
    }
    return topic.traceChannel;
}

void Recorder::Impl::loseForFailure(Topic& topic, const std::string& what) {
    topic.lostForFailure.fetch_add(1, std::memory_order_relaxed);
    lostCount.fetch_add(1, std::memory_order_relaxed);
    writeFailure = what;
}

// Puts one entry into `kept` or into the file. A std::exception from encoding becomes a counted
// loss, so one bad message does not end the writer thread.
void Recorder::Impl::write(Entry& e) {
    Topic& t = *e.topic;
    if (snapshotMode) {
        Kept k{t.channel, e.sequence, e.time, {}, {}};
        try {
            encodeStamp(e, k.stamp);
            encode(e, k.bytes);
        } catch (const std::exception& error) {
            loseForFailure(t, t.path + ": " + error.what());
            return;
        }
        updateEstimate(t.estimate, k.bytes.size());
        keptBytes += k.bytes.size() + k.stamp.size();
        kept.push_back(std::move(k));
        recordedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Once the file has failed, messages are still drained and counted as lost, with the last
    // reason.
    if (!writer) {
        loseForFailure(t, writeFailure);
        return;
    }
    std::size_t size = 0;
    try {
        // The stamp first, so that a reader going through the file has it when the message comes.
        if (encodeStamp(e, stampScratch)) {
            writer->addMessage(traceChannelOf(t), e.sequence, e.time, e.time, stampScratch.data(),
                               stampScratch.size());
        }
        writer->addMessage(t.channel, e.sequence, e.time, e.time, [&](std::string& out) {
            // `out` may already hold bytes, so the size is a difference: 100 before and 340 after
            // make 240.
            const std::size_t start = out.size();
            encode(e, out);
            size = out.size() - start;
        });
    } catch (const std::exception& error) {
        // An error text beginning with the file's path marks a failure of the file; any other
        // error costs only this message. The test depends on how McapWriter words its errors.
        if (writer && !writer->path().empty() &&
            std::string(error.what()).rfind(writer->path(), 0) == 0) {
            // The file itself failed: nothing more can be written to it.
            logLine(LogKind::Failure, prefix() + ": " + error.what());
            writeFailure = error.what();
            writer.reset();
        }
        loseForFailure(t, t.path + ": " + error.what());
        return;
    }
    updateEstimate(t.estimate, size);
    recordedCount.fetch_add(1, std::memory_order_relaxed);
    bytesWritten.store(writer->bytesWritten(), std::memory_order_relaxed);
}

// Reports at most once a second unless forced. lastReport moves only when a line was logged, so a
// loss after a quiet stretch is reported by the next pass.
void Recorder::Impl::reportLosses(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport < std::chrono::seconds(1)) {
        return;
    }
    bool any = false;
    for (const auto& t : topics) {
        const unsigned long noRoom = t->lostForRoom.load(std::memory_order_relaxed);
        const unsigned long failed = t->lostForFailure.load(std::memory_order_relaxed);
        // `reported` is the total at the last line: once 3 + 2 losses are reported, the topic
        // stays silent until the sixth.
        if (noRoom + failed == t->reported) {
            continue;
        }
        any = true;
        std::string line = prefix() + ": " + t->path + ": " + std::to_string(noRoom + failed) +
                           " messages lost so far";
        if (noRoom > 0) {
            line += ", " + std::to_string(noRoom) + " for want of room in the budget of " +
                    std::to_string(budgetBytes) + " bytes";
        }
        if (failed > 0) {
            line += ", " + std::to_string(failed) + " not written (" + writeFailure + ")";
        }
        logLine(LogKind::Warning, line);
        t->reported = noRoom + failed;
    }
    if (any) {
        lastReport = now;
    }
}

bool Recorder::Impl::pass(bool finishing) {
    std::uint64_t serving = 0;
    {
        // Read before the taps are drained: a request made later waits for the next pass, so
        // flushDone never covers messages this one may have missed.
        std::lock_guard<std::mutex> lock(mutex);
        serving = flushWanted;
    }
    // Cleared before draining, so a wake-up asked for during the pass stays set for the next wait.
    wakeRequested.store(false, std::memory_order_relaxed);
    // A snapshot is due once this time has passed its window: the messages sent before then are
    // taken by this pass.
    const std::uint64_t started = nowNs();
    clock.anchor();
    // Every tap up to what it holds now; the bytes go out of the budget as they are taken, so
    // the senders have room again while this pass writes.
    std::size_t taken = 0;
    std::size_t topicsTaken = 0;
    for (auto& t : topics) {
        Topic* topic = t.get();
        const std::size_t n = topic->tap.drain([&](detail::TapQueue::Slot& slot) {
            batch.push_back(
                Entry{topic, 0, clock.wallNs(slot.reading), std::move(slot.message), slot.cost});
            taken += slot.cost;
        });
        topicsTaken += n > 0 ? 1 : 0;
    }
    if (taken > 0) {
        queuedBytes.fetch_sub(taken);
    }
    // Taking the mutex once before notifying closes a gap: a sender that tests for room under it
    // is either waiting by now or will see the lowered queuedBytes.
    if (roomWaiters.load() > 0) {
        { const std::lock_guard<std::mutex> lock(mutex); }
        room.notify_all();
    }
    // The topics' messages in the order they were sent, each topic numbered in its own order;
    // a log time never goes back (a sender between its clock reading and its tap may come late).
    if (topicsTaken > 1) {
        // A stable sort keeps messages of equal time in the order they were drained, on which the
        // numbering within a topic rests.
        std::stable_sort(batch.begin(), batch.end(),
                         [](const Entry& a, const Entry& b) { return a.time < b.time; });
    }
    std::uint64_t last = lastTime.load(std::memory_order_relaxed);
    monotonicToWall = detail::monotonicToWall();
    for (auto& e : batch) {
        // With `last` at 100, times 90 and 120 become 100 and 120. lastTime carries the limit into
        // the next pass.
        last = std::max(last, e.time);
        e.time = last;
        e.sequence = e.topic->sequence++;
        write(e);
    }
    lastTime.store(last, std::memory_order_relaxed);
    const bool found = !batch.empty();
    batch.clear(); // the pass's messages released together
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        flush = serving > flushDone;
    }
    if (flush && writer) {
        try {
            writer->flush();
            bytesWritten.store(writer->bytesWritten());
        } catch (const std::exception& error) {
            logLine(LogKind::Failure, prefix() + ": " + error.what());
            writeFailure = error.what();
            writer.reset();
        }
    }
    // The request is marked done even without a writer or after a failed flush; otherwise whoever
    // waits for it would not be released.
    if (flush) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            flushDone = std::max(flushDone, serving);
        }
        drained.notify_all();
    }
    if (snapshotMode) {
        // Snapshots are written before old messages are pruned, so that a due one still finds
        // them.
        writeSnapshots(started, finishing);
        pruneKept(nowNs());
    }
    reportLosses(finishing);
    return found;
}

void Recorder::Impl::run() {
    lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (true) {
        bool finishing = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The wait ends after about 5 ms even when nobody notifies, so the taps are drained
            // regularly.
            wake.wait_for(lock, std::chrono::milliseconds(5), [&] {
                return stopping || flushWanted > flushDone || roomWaiters.load() > 0 ||
                       wakeRequested.load(std::memory_order_relaxed);
            });
            finishing = stopping;
        }
        // Stopping comes after the taps are removed: what a pass then finds is the last.
        if (!pass(finishing) && finishing) {
            break;
        }
    }
}

} // namespace qn::record
