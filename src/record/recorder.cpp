#include <qn/record/recorder.hpp>

#include <qn/log.hpp>
#include <qn/messageregistry.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/record/schema.hpp>

#include "record/string_sink.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace qn::record {

namespace {

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        const auto first = item.find_first_not_of(' ');
        const auto last = item.find_last_not_of(' ');
        if (first != std::string::npos) {
            items.push_back(item.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return items;
}

std::string joinPath(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "." + b;
}

void collectOutputs(const NodeBase& node, const std::string& path, const NodeBase* skip,
                    std::vector<std::pair<std::string, OutputBase*>>& out) {
    for (const auto& entry : node.outputs()) {
        if (entry.second) {
            out.emplace_back(joinPath(path, entry.first), entry.second.get());
        }
    }
    for (const auto& entry : node.nodes()) {
        if (entry.second && entry.second.get() != skip) {
            collectOutputs(*entry.second, joinPath(path, entry.first), skip, out);
        }
    }
}

std::string numberedName(const std::string& file, unsigned number) {
    const auto slash = file.find_last_of('/');
    const auto dot = file.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    char digits[16];
    std::snprintf(digits, sizeof digits, "-%03u", number);
    return hasExtension ? file.substr(0, dot) + digits + file.substr(dot) : file + digits;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

struct Recorder::Impl {
    struct Topic {
        std::string path;
        OutputBase* output = nullptr;
        unsigned long observer = 0;
        bool observing = false;
        std::uint16_t channel = 0;
        std::string type;
        std::string layoutText;
        FieldType layout;
        std::atomic<std::size_t> estimate{1024};
        std::atomic<unsigned long> lostForRoom{0};
        std::atomic<unsigned long> lostForFailure{0};
        unsigned long reported = 0;
        std::uint32_t sequence = 0; // under the queue's mutex
    };
    struct Entry {
        Topic* topic;
        std::uint32_t sequence;
        std::uint64_t time;
        std::shared_ptr<MessageBase> message;
        std::size_t cost;
    };
    struct Kept {
        std::uint16_t channel;
        std::uint32_t sequence;
        std::uint64_t time;
        std::string bytes;
    };

    Recorder& node;
    NodeBase* root = nullptr;

    // Settings.
    std::string file;
    std::string outputs;
    std::string compression = "none";
    std::string encoding = "binary";
    std::string policy = "drop";
    std::string mode = "continuous";
    unsigned long budget = 256ul * 1024 * 1024;
    unsigned long chunkSize = 4ul * 1024 * 1024;
    std::chrono::milliseconds snapshotLength{30000};
    std::chrono::milliseconds snapshotAfter{5000};
    unsigned long snapshotBytes = 256ul * 1024 * 1024;

    // Counters.
    std::atomic<unsigned long> recordedCount{0};
    std::atomic<unsigned long> lostCount{0};
    std::atomic<unsigned long> bytesWritten{0};
    std::atomic<unsigned long> snapshotCount{0};

    std::vector<std::unique_ptr<Topic>> topics;
    bool wait = false;
    bool json = false;
    bool snapshotMode = false;
    bool initialized = false;

    // The queue between the sending threads and the writer thread.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable room;
    std::condition_variable drained;
    std::deque<Entry> queue;
    std::size_t queuedBytes = 0;
    std::size_t budgetBytes = 0;
    std::uint64_t lastTime = 0;
    std::uint64_t pushed = 0;
    std::uint64_t processed = 0;
    bool writerSleeping = false;
    bool stopping = false;
    bool flushRequested = false;
    int roomWaiters = 0;
    std::vector<std::uint64_t> triggers; // snapshot trigger times, under the mutex
    unsigned nextSnapshot = 1;
    std::thread writerThread;

    // The writer thread's own.
    std::unique_ptr<McapWriter> writer;
    std::deque<Kept> kept;
    std::size_t keptBytes = 0;
    std::string scratch;
    std::string writeFailure;
    std::chrono::steady_clock::time_point lastReport{};

    explicit Impl(Recorder& owner) : node(owner) {}

    std::string prefix() const {
        const std::string path = node.objectPath();
        return path.empty() ? "recorder" : path;
    }

    void push(Topic& topic, const std::shared_ptr<MessageBase>& message) {
        const std::size_t cost = topic.estimate.load(std::memory_order_relaxed);
        const std::uint64_t now = nowNs();
        std::unique_lock<std::mutex> lock(mutex);
        if (queuedBytes + cost > budgetBytes && !queue.empty()) {
            if (!wait || stopping) {
                topic.lostForRoom.fetch_add(1, std::memory_order_relaxed);
                lostCount.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            ++roomWaiters;
            wake.notify_one();
            room.wait(lock, [&] {
                return queuedBytes + cost <= budgetBytes || queue.empty() || stopping;
            });
            --roomWaiters;
        }
        lastTime = std::max(lastTime, now);
        queue.push_back(Entry{&topic, topic.sequence++, lastTime, message, cost});
        queuedBytes += cost;
        ++pushed;
        if (writerSleeping && queuedBytes * 2 > budgetBytes) {
            wake.notify_one();
        }
    }

    void openFile(const std::string& path) {
        WriterOptions options;
        options.compression = compression == "zstd"  ? Compression::Zstd
                              : compression == "lz4" ? Compression::Lz4
                                                     : Compression::None;
        options.chunkSize = chunkSize;
        writer = std::make_unique<McapWriter>(path, options);
        std::map<std::string, std::uint16_t> schemas;
        for (const auto& t : topics) {
            std::uint16_t schemaId = 0;
            if (!t->layoutText.empty() || json) {
                const auto found = schemas.find(t->type);
                if (found != schemas.end()) {
                    schemaId = found->second;
                } else {
                    schemaId =
                        json ? writer->addSchema(t->type, "jsonschema",
                                                 toJsonSchema(t->type, t->layout))
                             : writer->addSchema(t->type, kLayoutSchemaEncoding, t->layoutText);
                    schemas[t->type] = schemaId;
                }
            }
            writer->addChannel(schemaId, t->path, json ? "json" : kBinaryMessageEncoding,
                               {{"type", t->type}});
        }
    }

    void closeFile() {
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

    // Serialises one message into `out` in the file's encoding; false (counted) when it fails.
    void encode(const Entry& e, std::string& out) {
        if (!json) {
            StringSink sink(out);
            std::ostream stream(&sink);
            e.message->serialize(stream);
            if (!stream) {
                throw std::runtime_error("serialize left the stream failed");
            }
            return;
        }
        scratch.clear();
        {
            StringSink sink(scratch);
            std::ostream stream(&sink);
            e.message->serialize(stream);
        }
        out += toJson(e.topic->layout, scratch.data(), scratch.size());
    }

    void loseForFailure(Topic& topic, const std::string& what) {
        topic.lostForFailure.fetch_add(1, std::memory_order_relaxed);
        lostCount.fetch_add(1, std::memory_order_relaxed);
        writeFailure = what;
    }

    void write(Entry& e) {
        Topic& t = *e.topic;
        if (snapshotMode) {
            Kept k{t.channel, e.sequence, e.time, {}};
            try {
                encode(e, k.bytes);
            } catch (const std::exception& error) {
                loseForFailure(t, t.path + ": " + error.what());
                return;
            }
            t.estimate.store(std::max<std::size_t>(k.bytes.size(), 64), std::memory_order_relaxed);
            keptBytes += k.bytes.size();
            kept.push_back(std::move(k));
            recordedCount.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!writer) {
            loseForFailure(t, writeFailure);
            return;
        }
        std::size_t size = 0;
        try {
            writer->addMessage(t.channel, e.sequence, e.time, e.time, [&](std::string& out) {
                const std::size_t start = out.size();
                encode(e, out);
                size = out.size() - start;
            });
        } catch (const std::exception& error) {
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
        t.estimate.store(std::max<std::size_t>(size, 64), std::memory_order_relaxed);
        recordedCount.fetch_add(1, std::memory_order_relaxed);
        bytesWritten.store(writer->bytesWritten(), std::memory_order_relaxed);
    }

    void pruneKept(std::uint64_t now) {
        std::uint64_t keepFrom = now - std::min<std::uint64_t>(now, lengthNs());
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto trigger : triggers) {
                keepFrom =
                    std::min(keepFrom, trigger - std::min<std::uint64_t>(trigger, lengthNs()));
            }
        }
        while (!kept.empty() && (kept.front().time < keepFrom || keptBytes > snapshotBytes)) {
            keptBytes -= kept.front().bytes.size();
            kept.pop_front();
        }
    }

    std::uint64_t lengthNs() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(snapshotLength).count());
    }
    std::uint64_t afterNs() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(snapshotAfter).count());
    }

    std::string claimSnapshotName() {
        while (exists(numberedName(file, nextSnapshot))) {
            ++nextSnapshot;
        }
        return numberedName(file, nextSnapshot++);
    }

    void writeSnapshots(std::uint64_t now, bool finishing) {
        std::vector<std::pair<std::uint64_t, std::string>> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = triggers.begin(); it != triggers.end();) {
                if (finishing || *it + afterNs() <= now) {
                    due.emplace_back(*it, snapshotNames.front());
                    snapshotNames.pop_front();
                    it = triggers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& d : due) {
            const std::uint64_t from = d.first - std::min<std::uint64_t>(d.first, lengthNs());
            const std::uint64_t to = d.first + afterNs();
            try {
                openFile(d.second);
                for (const auto& k : kept) {
                    if (k.time >= from && k.time <= to) {
                        writer->addMessage(k.channel, k.sequence, k.time, k.time, k.bytes.data(),
                                           k.bytes.size());
                    }
                }
                closeFile();
                snapshotCount.fetch_add(1);
            } catch (const std::exception& e) {
                logLine(LogKind::Failure, prefix() + ": " + e.what());
                writer.reset();
            }
        }
    }
    std::deque<std::string> snapshotNames; // under the mutex, one per trigger

    void reportLosses(bool force) {
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - lastReport < std::chrono::seconds(1)) {
            return;
        }
        bool any = false;
        for (const auto& t : topics) {
            const unsigned long noRoom = t->lostForRoom.load(std::memory_order_relaxed);
            const unsigned long failed = t->lostForFailure.load(std::memory_order_relaxed);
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

    void run() {
        lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        while (true) {
            std::deque<Entry> batch;
            bool finishing = false;
            bool flush = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                writerSleeping = true;
                wake.wait_for(lock, std::chrono::milliseconds(5), [&] {
                    return stopping || flushRequested || roomWaiters > 0 ||
                           queuedBytes * 2 > budgetBytes;
                });
                writerSleeping = false;
                batch.swap(queue);
                finishing = stopping;
                flush = flushRequested;
                flushRequested = false;
            }
            std::size_t done = 0;
            for (auto& e : batch) {
                write(e);
                e.message.reset(); // the message goes as soon as it is written
                done += e.cost;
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
            {
                std::lock_guard<std::mutex> lock(mutex);
                queuedBytes -= done;
                processed += batch.size();
            }
            room.notify_all();
            drained.notify_all();
            if (snapshotMode) {
                const std::uint64_t now = nowNs();
                writeSnapshots(now, finishing);
                pruneKept(now);
            }
            reportLosses(finishing);
            if (finishing) {
                std::lock_guard<std::mutex> lock(mutex);
                if (queue.empty()) {
                    break;
                }
            }
        }
    }

    bool init() {
        if (file.empty()) {
            logLine(LogKind::Failure, prefix() + ": no file to record into (property file)");
            return false;
        }
        json = encoding == "json";
        wait = policy == "wait";
        snapshotMode = mode == "snapshot";
        budgetBytes = budget;
        NodeBase* tree = root;
        if (tree == nullptr) {
            tree = &node;
            while (tree->parent() != nullptr) {
                tree = static_cast<NodeBase*>(tree->parent());
            }
        }
        std::vector<std::pair<std::string, OutputBase*>> found;
        if (outputs.empty()) {
            collectOutputs(*tree, "", &node, found);
        } else {
            for (const auto& path : splitList(outputs)) {
                OutputBase* output = nullptr;
                try {
                    output = tree->output(path);
                } catch (const std::out_of_range&) {
                }
                if (output == nullptr) {
                    logLine(LogKind::Failure, prefix() + ": no output \"" + path + "\" to record");
                    return false;
                }
                found.emplace_back(path, output);
            }
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        topics.clear();
        for (const auto& f : found) {
            auto t = std::make_unique<Topic>();
            t->path = f.first;
            t->output = f.second;
            t->type = f.second->messageType();
            auto* registry = MessageRegistry::defaultRegistry();
            if (registry->isRegistered(t->type)) {
                t->layoutText = registry->factory(t->type)->fieldLayout();
            }
            if (json && t->layoutText.empty()) {
                logLine(LogKind::Failure,
                        prefix() + ": " + t->path + ": the fields of " + t->type +
                            " are not known (register the type with its fields in "
                            "qn::MessageRegistry), so it cannot be recorded as JSON");
                return false;
            }
            t->layout = parseLayout(t->layoutText);
            // Each file adds its channels in this order, so the ids stay the same in all of them
            // (the kept messages of snapshots carry them).
            t->channel = static_cast<std::uint16_t>(topics.size());
            topics.push_back(std::move(t));
        }
        try {
            if (!snapshotMode) {
                openFile(file);
            }
        } catch (const std::exception& e) {
            logLine(LogKind::Failure, prefix() + ": " + e.what());
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = false;
            queue.clear();
            queuedBytes = 0;
        }
        writerThread = std::thread([this] { run(); });
        for (auto& t : topics) {
            Topic* topic = t.get();
            t->observer = t->output->addSendObserver(
                [this, topic](const std::shared_ptr<MessageBase>& message) {
                    push(*topic, message);
                });
            t->observing = true;
        }
        initialized = true;
        return true;
    }

    void deinit() {
        for (auto& t : topics) {
            if (t->observing) {
                t->output->removeSendObserver(t->observer);
                t->observing = false;
            }
        }
        if (writerThread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            wake.notify_one();
            room.notify_all();
            writerThread.join();
        }
        closeFile();
        kept.clear();
        keptBytes = 0;
        initialized = false;
    }
};

Recorder::Recorder(NodeBase* root) : impl_(std::make_unique<Impl>(*this)) {
    Impl& i = *impl_;
    i.root = root;
    addProperty("file", bindProperty(i.file, "the MCAP file to record into"));
    addProperty("outputs",
                bindProperty(i.outputs, "the outputs to record, by path, separated by commas; "
                                        "empty records every output"));
    addProperty("compression", bindProperty(i.compression, "compression of the file's chunks",
                                            oneOf({"none", "zstd", "lz4"})));
    addProperty("encoding",
                bindProperty(i.encoding,
                             "binary: the types' own form; json: JSON for general viewers (slower)",
                             oneOf({"binary", "json"})));
    addProperty("policy", bindProperty(i.policy,
                                       "when the budget is full: drop the message and count it, "
                                       "or wait for room (the sender waits)",
                                       oneOf({"drop", "wait"})));
    addProperty("budget", bindProperty(i.budget, "bytes of messages waiting to be written, at most",
                                       atLeast(1ul)));
    addProperty("chunkSize",
                bindProperty(i.chunkSize, "bytes of a chunk before it is written", atLeast(1ul)));
    addProperty("mode", bindProperty(i.mode,
                                     "continuous: everything to the file; snapshot: the last "
                                     "moments kept in memory, written when triggered",
                                     oneOf({"continuous", "snapshot"})));
    addProperty("snapshotLength", bindProperty(i.snapshotLength, "how far back a snapshot reaches",
                                               range(std::chrono::milliseconds(1),
                                                     std::chrono::milliseconds(86400000))));
    addProperty(
        "snapshotAfter",
        bindProperty(i.snapshotAfter, "how long a snapshot goes on after its trigger",
                     range(std::chrono::milliseconds(0), std::chrono::milliseconds(86400000))));
    addProperty(
        "snapshotBytes",
        bindProperty(i.snapshotBytes, "bytes kept in memory for snapshots, at most", atLeast(1ul)));
    const auto counter = [this](const char* name, std::atomic<unsigned long>& value,
                                const char* description) {
        addProperty(name, makeProperty<unsigned long>(
                              [&value] { return value.load(std::memory_order_relaxed); },
                              [](const unsigned long&) {}, description, readOnly()));
    };
    counter("recorded", i.recordedCount, "messages recorded");
    counter("lost", i.lostCount, "messages lost: no room in the budget, or not written");
    counter("bytesWritten", i.bytesWritten, "bytes written to the file");
    addProperty("losses", makeProperty<std::string>(
                              [this] {
                                  std::string text;
                                  for (const auto& t : impl_->topics) {
                                      text += (text.empty() ? "" : ", ") + t->path + " " +
                                              std::to_string(t->lostForRoom.load() +
                                                             t->lostForFailure.load());
                                  }
                                  return text;
                              },
                              [](const std::string&) {}, "messages lost per topic", readOnly()));
    setInitCallback([this] { return impl_->init(); });
    setDeinitCallback([this] { impl_->deinit(); });
}

Recorder::~Recorder() { impl_->deinit(); }

void Recorder::setRoot(NodeBase* root) { impl_->root = root; }

std::string Recorder::file() const { return impl_->file; }

void Recorder::setFile(const std::string& path) { impl_->file = path; }

void Recorder::setOutputs(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& p : paths) {
        text += (text.empty() ? "" : ",") + p;
    }
    impl_->outputs = text;
}

void Recorder::setCompression(Compression compression) {
    impl_->compression = compression == Compression::None ? "none" : compressionName(compression);
}

std::string Recorder::snapshot() {
    Impl& i = *impl_;
    if (!i.snapshotMode || !i.initialized) {
        throw std::logic_error(i.prefix() + ": a snapshot needs mode \"snapshot\" and an "
                                            "initialized recorder");
    }
    std::lock_guard<std::mutex> lock(i.mutex);
    const std::string name = i.claimSnapshotName();
    i.triggers.push_back(std::max(nowNs(), i.lastTime));
    i.snapshotNames.push_back(name);
    return name;
}

unsigned long Recorder::snapshotsWritten() const { return impl_->snapshotCount.load(); }

unsigned long Recorder::recorded() const { return impl_->recordedCount.load(); }

unsigned long Recorder::lost() const { return impl_->lostCount.load(); }

unsigned long Recorder::lost(const std::string& topic) const {
    for (const auto& t : impl_->topics) {
        if (t->path == topic) {
            return t->lostForRoom.load() + t->lostForFailure.load();
        }
    }
    return 0;
}

std::vector<std::string> Recorder::topics() const {
    std::vector<std::string> names;
    for (const auto& t : impl_->topics) {
        names.push_back(t->path);
    }
    return names;
}

void Recorder::drain() {
    Impl& i = *impl_;
    std::unique_lock<std::mutex> lock(i.mutex);
    if (!i.writerThread.joinable()) {
        return;
    }
    const std::uint64_t target = i.pushed;
    i.flushRequested = true;
    i.wake.notify_one();
    i.drained.wait(lock, [&] { return i.processed >= target && !i.flushRequested; });
}

} // namespace qn::record
