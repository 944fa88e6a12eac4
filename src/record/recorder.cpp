/*
 * Sets up and tears down the recording of messages sent by a node tree's outputs, and holds the
 * public calls that steer it. The constructor ties properties to the settings in the
 * implementation object; init() turns them into a sorted topic list, starts the writer thread and
 * then hooks an observer onto each topic's output. From there a sent message passes through push()
 * into its topic's queue and on to the writer thread. deinit() goes the other way: observers off,
 * thread joined, file closed. drain() and snapshot() leave requests under the shared mutex for the
 * writer thread; drain() waits for the answer, snapshot() does not.
 */
#include <qn/record/recorder.hpp>

#include "record/list_setting.hpp"
#include "record/recorder_impl.hpp"

#include <qn/log.hpp>
#include <qn/messageregistry.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/record/schema.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qn::record {

namespace {

// An empty prefix adds no dot, so an output "out" on the starting node is named "out" and not
// ".out".
std::string joinPath(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + "." + b;
}

// Walks the tree depth first, passing over null entries. A node equal to `skip` is left out
// together with everything below it.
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

} // namespace

using detail::nowNs;
using detail::splitList;

// A node with an empty object path still gets a readable name in the log.
std::string Recorder::Impl::prefix() const {
    const std::string path = node.objectPath();
    return path.empty() ? "recorder" : path;
}

// Steps that can be refused come first: the thread and the observers start only after the
// settings, the outputs and the file have been accepted, so a false return leaves neither running.
bool Recorder::Impl::init() {
    if (file.empty()) {
        logLine(LogKind::Failure, prefix() + ": no file to record into (property file)");
        return false;
    }
    // The text settings are turned into flags and a fixed budget here, so changing those
    // properties later has no effect on push() until the next init().
    json = encoding == "json";
    wait = policy == "wait";
    snapshotMode = mode == "snapshot";
    budgetBytes = budget;
    NodeBase* tree = root;
    if (tree == nullptr) {
        // Without a given root the search climbs from the recorder to its topmost ancestor, so
        // outputs anywhere in the tree can be found.
        tree = &node;
        while (tree->parent() != nullptr) {
            tree = static_cast<NodeBase*>(tree->parent());
        }
    }
    std::vector<std::pair<std::string, OutputBase*>> found;
    if (outputs.empty()) {
        // The recorder skips itself here; outputs listed by path are not filtered this way.
        collectOutputs(*tree, "", &node, found);
    } else {
        for (const auto& path : splitList(outputs)) {
            OutputBase* output = nullptr;
            try {
                // A path that throws and one that yields null both end in the failure below.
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
    // Sorting makes equal pairs neighbours, which std::unique needs, and makes channel ids
    // independent of the order in the setting: "b,a,b" gives a channel 0 and b channel 1.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // The old topics go only now, not in deinit(), so names and loss counts stay readable after a
    // recording has ended.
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
        // Only JSON needs the field layout; a type without one is still accepted in the binary
        // encoding.
        if (json && t->layoutText.empty()) {
            logLine(LogKind::Failure, prefix() + ": " + t->path + ": the fields of " + t->type +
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
        // In snapshot mode no file is opened yet; writeSnapshots() opens one for each trigger that
        // falls due.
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
        flushWanted = 0;
        flushDone = 0;
    }
    // The shared counters must be reset before the first observer is added, since push() reads and
    // raises them from then on.
    queuedBytes.store(0);
    wakeRequested.store(false);
    lastTime.store(0);
    clock.start();
    writerThread = std::thread([this] { run(); });
    for (auto& t : topics) {
        // The topics are held by unique_ptr, so this raw pointer stays valid until the next init()
        // clears the list, by which time deinit() must have removed the observer.
        Topic* topic = t.get();
        t->observer = t->output->addSendObserver(
            [this, topic](const std::shared_ptr<MessageBase>& message) { push(*topic, message); });
        t->observing = true;
    }
    initialized = true;
    return true;
}

// Can be called again without a recording running: the `observing` flags and joinable() then skip
// the first two steps.
void Recorder::Impl::deinit() {
    for (auto& t : topics) {
        if (t->observing) {
            t->output->removeSendObserver(t->observer);
            t->observing = false;
        }
    }
    if (writerThread.joinable()) {
        {
            // The flag changes under the mutex so that a thread between testing it and starting to
            // wait cannot miss the notification. Senders blocked in waitForRoom() wake too, and
            // their messages count as lost.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        room.notify_all();
        writerThread.join();
    }
    // The file and the kept messages belong to the writer thread, so they are touched here only
    // after the join.
    closeFile();
    kept.clear();
    keptBytes = 0;
    initialized = false;
}

// A null root is allowed and makes init() search for the top of the tree. The value checks on the
// text properties matter because init() compares against one word each: anything but "json", for
// instance, means binary.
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
    // Captures the counter by reference, so a read gives its current value; the counters live in
    // the implementation object. The setter does nothing because the property is read-only.
    const auto counter = [this](const char* name, std::atomic<unsigned long>& value,
                                const char* description) {
        addProperty(name, makeProperty<unsigned long>(
                              [&value] { return value.load(std::memory_order_relaxed); },
                              [](const unsigned long&) {}, description, readOnly()));
    };
    counter("recorded", i.recordedCount, "messages recorded");
    counter("lost", i.lostCount, "messages lost: no room in the budget, or not written");
    counter("bytesWritten", i.bytesWritten, "bytes written to the file");
    // Topics without losses are listed as well, in path order, for example "a.out 0, b.out 3",
    // with both kinds of loss added up.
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

// Destroying a std::thread that is still joinable ends the program, so the writer thread has to be
// stopped here if nobody did it before.
Recorder::~Recorder() { impl_->deinit(); }

// Read by init() only, so a new root takes effect at the next initialisation.
void Recorder::setRoot(NodeBase* root) { impl_->root = root; }

std::string Recorder::file() const { return impl_->file; }

void Recorder::setFile(const std::string& path) { impl_->file = path; }

void Recorder::setOutputs(const std::vector<std::string>& paths) {
    impl_->outputs = detail::joinList(paths);
}

void Recorder::setCompression(Compression compression) {
    impl_->compression = compression == Compression::None ? "none" : compressionName(compression);
}

// Returns the name before the file is written: that happens on the writer thread once the time
// after the trigger has passed, or when recording ends. The trigger and its name are pushed under
// one lock, which keeps the two queues paired.
std::string Recorder::snapshot() {
    Impl& i = *impl_;
    if (!i.snapshotMode || !i.initialized) {
        throw std::logic_error(i.prefix() + ": a snapshot needs mode \"snapshot\" and an "
                                            "initialized recorder");
    }
    std::lock_guard<std::mutex> lock(i.mutex);
    const std::string name = i.claimSnapshotName();
    // The trigger is never earlier than the latest log time, so messages already logged with a
    // time ahead of the clock still fall inside the snapshot.
    i.triggers.push_back(std::max(nowNs(), i.lastTime.load()));
    i.snapshotNames.push_back(name);
    return name;
}

unsigned long Recorder::snapshotsWritten() const { return impl_->snapshotCount.load(); }

unsigned long Recorder::recorded() const { return impl_->recordedCount.load(); }

unsigned long Recorder::lost() const { return impl_->lostCount.load(); }

// An unknown topic gives 0, the same as a topic that lost nothing.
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

// Blocks until the writer thread has answered this request; returns at once when no such thread
// exists.
void Recorder::drain() {
    Impl& i = *impl_;
    std::unique_lock<std::mutex> lock(i.mutex);
    if (!i.writerThread.joinable()) {
        return;
    }
    // With four calls made before, this one takes ticket 5 and waits until flushDone reaches at
    // least 5. Comparing with >= lets one answer release several callers.
    const std::uint64_t ticket = ++i.flushWanted;
    i.wake.notify_one();
    i.drained.wait(lock, [&] { return i.flushDone >= ticket; });
}

} // namespace qn::record
