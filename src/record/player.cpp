/*
 * Reads recordings back, either message by message for a caller or into the outputs of a node tree
 * in place of the nodes that produced them. For the tree, init opens the recording and takes the
 * producers out, start launches a thread that sends the messages, stop ends that thread, and
 * deinit puts the producers back. The thread either paces messages by the steady clock alone, or
 * moves a replay clock and lets the tree come to rest after each message. A stop request reaches
 * it through a mutex and a condition variable, and the loops check for it between messages.
 */
#include <qn/record/player.hpp>

#include <qn/input.hpp>
#include <qn/log.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/record/replay_clock.hpp>
#include <qn/record/schema.hpp>
#include <qn/signal.hpp>
#include <qn/trace.hpp>

#include "record/list_setting.hpp"
#include "record/memory_source.hpp"
#include "record/trace_stamps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace qn::record {

using detail::sendRecorded;
using detail::splitList;
using detail::stampsOf;

namespace {

// A channel recorded without a type gives an empty string, not an error.
std::string typeOfChannel(const Channel& channel) {
    const auto type = channel.metadata.find("type");
    return type != channel.metadata.end() ? type->second : std::string();
}

void deserializeInto(MessageBase& message, const MessageView& m, const Channel& channel,
                     const std::string& path) {
    if (channel.messageEncoding != kBinaryMessageEncoding) {
        throw std::runtime_error(path + ": " + channel.topic + " was recorded as " +
                                 channel.messageEncoding +
                                 ", which cannot be read back into its type");
    }
    // The message is parsed straight from the view's bytes, which must stay valid until
    // deserialize returns.
    detail::MemorySource source(m.data, m.size);
    std::istream in(&source);
    try {
        message.deserialize(in);
    } catch (const std::exception& e) {
        // The topic and sequence are added so that a bad message can be found in the recording.
        throw std::runtime_error(path + ": " + channel.topic + " message " +
                                 std::to_string(m.sequence) + ": " + e.what());
    }
}

// Where a pass begins: `offset` after the recording's first message, skipped or not.
class StartOffset {
public:
    explicit StartOffset(std::chrono::milliseconds offset)
        : skip_(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count())) {}

    /// True when the message recorded at `logTime` comes before the beginning of the pass.
    bool skips(std::uint64_t logTime) {
        if (!seen_) {
            first_ = logTime;
            seen_ = true;
        }
        return logTime < begin();
    }
    /// The log time the pass begins at (known once a message was seen).
    std::uint64_t begin() const { return first_ + skip_; }

private:
    std::uint64_t skip_;
    std::uint64_t first_ = 0;
    bool seen_ = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
    std::string path;
    McapReader reader;
    // The stamp met last for each topic, waiting for its message (same sequence) to follow.
    std::map<std::string, std::pair<std::uint32_t, RecordedTrace>> stamps;
    explicit Impl(const std::string& p) : path(p), reader(p) {}

    // Returns a pointer into the reader's own channel map, or null when the topic is not there.
    const Channel* channelOf(const std::string& topic) {
        const auto find = [&]() -> const Channel* {
            for (const auto& entry : reader.channels()) {
                if (entry.second.topic == topic) {
                    return &entry.second;
                }
            }
            return nullptr;
        };
        if (const Channel* c = find()) {
            return c;
        }
        if (!reader.hasSummary()) {
            // Without a summary, channels become known only as they are met, so the whole
            // recording is read once. The rewind after it puts the reading position back at the
            // start, wherever it was before.
            reader.readMessages([](const MessageView&) { return true; });
            reader.rewind();
        }
        return find();
    }
};

Reader::Reader(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

Reader::~Reader() = default;

// Lists each topic once, in sorted order, leaving out the channels that carry trace stamps. Like
// channelOf, it starts the reading over when there is no summary, so call it before reading
// messages.
std::vector<std::string> Reader::topics() {
    if (!impl_->reader.hasSummary()) {
        impl_->reader.readMessages([](const MessageView&) { return true; });
        impl_->reader.rewind();
    }
    std::set<std::string> names;
    for (const auto& entry : impl_->reader.channels()) {
        if (stampsOf(entry.second) == nullptr) {
            names.insert(entry.second.topic);
        }
    }
    return {names.begin(), names.end()};
}

std::string Reader::typeOf(const std::string& topic) {
    const Channel* channel = impl_->channelOf(topic);
    if (channel == nullptr) {
        throw std::runtime_error(impl_->path + ": no topic \"" + topic + "\"");
    }
    return typeOfChannel(*channel);
}

void Reader::rewind() {
    impl_->reader.rewind();
    // A stamp left from the previous pass could otherwise be matched to a message with the same
    // sequence in the new one.
    impl_->stamps.clear();
}

void Reader::checkType(const std::string& topic, const std::string& type) {
    const std::string recorded = typeOf(topic);
    if (recorded != type) {
        throw std::runtime_error(impl_->path + ": " + topic + " holds " + recorded + ", not " +
                                 type);
    }
}

// Messages of other topics are passed over for good. With A1, B1, A2 recorded, asking for A twice
// and then for B returns false until a rewind.
bool Reader::nextInto(const std::string& topic, MessageBase& message) {
    MessageView m;
    while (impl_->reader.next(m)) {
        const Channel& channel = impl_->reader.channels().at(m.channelId);
        if (channel.topic == topic) {
            deserializeInto(message, m, channel, impl_->path);
            return true;
        }
    }
    return false;
}

// Fills `out` with the next message of the chosen topics, an empty list choosing all of them, and
// joins it with the trace stamp recorded ahead of it.
bool Reader::next(Recorded& out, const std::vector<std::string>& topics,
                  const MessageRegistry& registry) {
    MessageView m;
    const auto chosen = [&](const std::string& topic) {
        return topics.empty() || std::find(topics.begin(), topics.end(), topic) != topics.end();
    };
    while (impl_->reader.next(m)) {
        const Channel& channel = impl_->reader.channels().at(m.channelId);
        if (const std::string* of = stampsOf(channel)) {
            if (chosen(*of) && channel.messageEncoding == kBinaryMessageEncoding) {
                try {
                    // Only the latest stamp of a topic is kept; a newer one replaces it.
                    impl_->stamps[*of] = {m.sequence, detail::decodeStamp(m.data, m.size)};
                } catch (const std::exception& e) {
                    throw std::runtime_error(impl_->path + ": " + channel.topic + " message " +
                                             std::to_string(m.sequence) + ": " + e.what());
                }
            }
            continue;
        }
        if (!chosen(channel.topic)) {
            continue;
        }
        // `out` is reused from call to call, so the last message's trace must not show through on
        // one that has no stamp.
        out.trace = RecordedTrace();
        const auto stamp = impl_->stamps.find(channel.topic);
        if (stamp != impl_->stamps.end()) {
            if (stamp->second.first == m.sequence) {
                out.trace = std::move(stamp->second.second);
            }
            // Dropped whether it matched or not: a stamp for sequence 7 followed by message 8
            // leaves message 8 without a trace.
            impl_->stamps.erase(stamp);
        }
        out.topic = channel.topic;
        out.type = typeOfChannel(channel);
        out.sequence = m.sequence;
        out.logTime = m.logTime;
        out.message = registry.createMessage(out.type);
        deserializeInto(*out.message, m, channel, impl_->path);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Player

struct Player::Impl {
    // A producer lifted out of its parent's map. The handle owns the map entry, so the node stays
    // alive at the same address and can go back in under the same name.
    struct Taken {
        NodeBase* parent;
        std::string name;
        NodeBase::NodeMap::node_type handle;
        // Set when takeOver moved the node to Idle itself, so that giveBack undoes only its own
        // change.
        bool idled;
    };

    Player& node;
    // Null means the topmost ancestor of the player, looked up when needed.
    NodeBase* root = nullptr;
    std::string file;
    std::string outputs;
    double rate = 1;
    std::chrono::milliseconds start{0};
    bool loop = false;
    bool onClock = false;
    std::function<void()> finished;

    // With `clock` on: the clock the tree's activities follow, the queued inputs whose rest
    // tells that every message sent has been handled, and whether the tree runs.
    // Left behind, never freed, by a player destroyed while activities still follow it.
    std::unique_ptr<ReplayClock> ownClock = std::make_unique<ReplayClock>();
    ReplayClock& clock = *ownClock;
    // True while this player's clock is installed as the program clock; leaveClock has nothing to
    // do otherwise.
    bool programClock = false;
    // Plain pointers into the tree, gathered anew at each start on the clock; the nodes must stay
    // in place while it plays. `portPaths` runs parallel to it, index by index.
    std::vector<const QueuedPort*> ports;
    std::vector<std::string> portPaths;
    sigslot::scoped_connection treeState;
    bool treeRunning = false; // under mutex

    std::unique_ptr<Reader> reader;
    // The outputs belong to the producers held in `taken`, which keeps these pointers good until
    // giveBack.
    std::map<std::string, OutputBase*> targets;
    std::map<std::string, const char*> originNames; // the player thread's
    std::vector<std::string> topics;
    std::vector<Taken> taken;
    // Lets takeOver be called by hand and again by the init callback, the second call doing
    // nothing.
    bool tookOver = false;

    std::atomic<unsigned long> playedCount{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::thread thread;

    explicit Impl(Player& owner) : node(owner) {}

    std::string prefix() const {
        const std::string path = node.objectPath();
        return path.empty() ? "player" : path;
    }

    NodeBase* tree() {
        NodeBase* t = root;
        if (t == nullptr) {
            t = &node;
            while (t->parent() != nullptr) {
                t = static_cast<NodeBase*>(t->parent());
            }
        }
        return t;
    }

    // Checks every topic and its type before the first producer is lifted out, so an unsuitable
    // recording is refused with the tree untouched.
    void takeOver() {
        if (tookOver) {
            return;
        }
        if (file.empty()) {
            throw std::runtime_error(prefix() + ": no recording to play (property file)");
        }
        reader = std::make_unique<Reader>(file);
        NodeBase* t = tree();
        const std::vector<std::string> chosen = splitList(outputs);
        const std::vector<std::string> recorded = reader->topics();
        for (const auto& topic : chosen) {
            // A misspelled topic is caught here; otherwise it would just never be played.
            if (std::find(recorded.begin(), recorded.end(), topic) == recorded.end()) {
                throw std::runtime_error(file + ": no topic \"" + topic + "\" to play");
            }
        }
        targets.clear();
        topics.clear();
        for (const auto& topic : chosen.empty() ? recorded : chosen) {
            OutputBase* output = nullptr;
            try {
                output = t->output(topic);
            } catch (const std::out_of_range&) {
            }
            if (output == nullptr) {
                // A topic asked for by name must have an output. When everything is played,
                // recorded topics that the tree lacks are passed over.
                if (!chosen.empty()) {
                    throw std::runtime_error(prefix() + ": the tree has no output \"" + topic +
                                             "\" to play " + file + " into");
                }
                continue;
            }
            if (output->messageType() != reader->typeOf(topic)) {
                throw std::runtime_error(prefix() + ": " + topic + " produces " +
                                         output->messageType() + ", the recording holds " +
                                         reader->typeOf(topic));
            }
            targets[topic] = output;
            topics.push_back(topic);
        }
        // The producers leave the lifecycle: their parents no longer hold them.
        std::set<NodeBase*> producers;
        for (const auto& target : targets) {
            producers.insert(static_cast<NodeBase*>(target.second->parent()));
        }
        for (NodeBase* producer : producers) {
            if (producer == nullptr || producer == t || producer->parent() == nullptr) {
                throw std::runtime_error(prefix() + ": the producer of a recorded output is the "
                                                    "tree's root, which cannot be replaced");
            }
            // A player below the producer would be taken out of the tree along with it, so the
            // whole chain of parents is checked.
            for (Object* up = &node; up != nullptr; up = up->parent()) {
                if (up == producer) {
                    throw std::runtime_error(prefix() + ": the player is inside a producer it "
                                                        "replaces");
                }
            }
            auto* parent = static_cast<NodeBase*>(producer->parent());
            const std::string name = producer->name();
            // Extracting moves the map entry out without destroying the node.
            auto handle = parent->nodes().extract(name);
            // Idle without having been initialized, so that a parent that stops it by hand finds
            // nothing to stop; no callback of its own runs for the change.
            const bool idled = producer->state() == NodeBase::State::Uninitialized;
            if (idled) {
                producer->setState(NodeBase::State::Idle);
            }
            taken.push_back(Taken{parent, name, std::move(handle), idled});
        }
        tookOver = true;
        if (onClock) {
            useClock();
        }
    }

    // The clock reads the recording's time from the first message played; the activities that
    // are given no clock of their own follow it.
    void useClock() {
        const std::uint64_t skip = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(start).count());
        Recorded first;
        std::uint64_t begin = 0;
        // Reads with the same topics as playOnClock, so the clock starts at the time where the
        // first pass begins: a first message at 10 s and 2 s to skip give 12 s. With no message it
        // starts at 0.
        if (reader->next(first, topics)) {
            begin = first.logTime + skip;
        }
        // Gives back the message just read, so that playing starts from the first one.
        reader->rewind();
        try {
            clock.reset(timeOf(begin));
            ActivityClock::setProgramClock(&clock);
        } catch (const std::logic_error& e) {
            throw std::runtime_error(prefix() + ": " + e.what());
        }
        programClock = true;
    }

    // False when activities still follow the clock, which then stays the program clock.
    bool leaveClock() {
        if (!programClock) {
            return true;
        }
        try {
            ActivityClock::setProgramClock(nullptr);
            programClock = false;
            return true;
        } catch (const std::logic_error& e) {
            // `programClock` stays true, so a later call tries again; giveBack ignores the refusal
            // and the destructor makes another attempt.
            logLine(LogKind::Failure, prefix() + ": " + e.what());
            return false;
        }
    }

    // Takes a log time as nanoseconds since the epoch of the clock's time points.
    static ActivityClock::TimePoint timeOf(std::uint64_t nanoseconds) {
        return ActivityClock::TimePoint(std::chrono::duration_cast<ActivityClock::Duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds))));
    }

    // The queued inputs of every node in the tree (the producers taken out are not in it).
    void collectPorts(const NodeBase& n) {
        for (const auto& input : n.inputs()) {
            if (const auto* port = dynamic_cast<const QueuedPort*>(input.second.get())) {
                ports.push_back(port);
                portPaths.push_back(input.second->objectPath());
            }
        }
        for (const auto& child : n.nodes()) {
            collectPorts(*child.second);
        }
    }

    // One reading of whether the tree has nothing left to do; `counts` gets what must not move
    // between two readings.
    bool quiet(std::vector<std::uint64_t>& counts) const {
        counts.clear();
        std::uint64_t changes = 0;
        bool rest = clock.idle(changes);
        counts.push_back(changes);
        for (const QueuedPort* port : ports) {
            unsigned long received = 0;
            // atRest stands first so that it runs for every port, even when an earlier one was
            // busy; its count is needed either way.
            rest = port->atRest(received) && rest;
            counts.push_back(received);
        }
        return rest;
    }

    // Waits until every message sent has been handled and every activity woken is waiting
    // again: two readings at rest with nothing moved between them. False when a stop came.
    bool settle() {
        std::vector<std::uint64_t> before;
        std::vector<std::uint64_t> after;
        const auto warnAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool warned = false;
        for (int round = 0;; ++round) {
            if (stopping()) {
                return false;
            }
            if (quiet(before) && quiet(after) && before == after) {
                return true;
            }
            // Warns once and goes on waiting, as sending the next message early would break the
            // order of the replay.
            if (!warned && round >= 64 && std::chrono::steady_clock::now() > warnAt) {
                warned = true;
                logLine(LogKind::Warning, prefix() +
                                              ": the tree has not come to rest for 2 s, "
                                              "so the replay waits: " +
                                              whatMoves());
            }
            // Most waits should be short, so the first 64 rounds only yield; after that it sleeps
            // 50 µs a round to spare the processor.
            if (round < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }

    // What keeps the tree from resting, for the warning.
    std::string whatMoves() const {
        std::string what;
        std::uint64_t changes = 0;
        if (!clock.idle(changes)) {
            what = "an activity on the clock is still running";
        }
        for (std::size_t i = 0; i < ports.size(); ++i) {
            unsigned long received = 0;
            if (!ports[i]->atRest(received)) {
                what += (what.empty() ? "" : "; ") + portPaths[i] +
                        " is not emptied by a worker waiting on it";
            }
        }
        return what.empty() ? std::string("it keeps moving") : what;
    }

    // Waits until the whole tree runs, so that every activity has started; false when a stop
    // came.
    bool awaitTree() {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopRequested || treeRunning; });
        return !stopRequested;
    }

    // Moves the clock to `until`, waking each activity due by then in turn, and lets what it
    // did be handled before the next; paced as the messages are at a rate.
    bool advanceClock(ActivityClock::TimePoint until, ActivityClock::TimePoint paceFrom,
                      std::chrono::steady_clock::time_point base) {
        for (;;) {
            const std::optional<ActivityClock::TimePoint> due = clock.nextDeadline();
            // Activities due no later than `paceFrom` run at once, since pacing is measured from
            // there. With `paceFrom` at 10 s, one due at 14 s at rate 2 waits until 2 s after
            // `base`.
            if (due && *due <= until && rate > 0 && *due > paceFrom) {
                if (!waitUntil(base + paced(*due - paceFrom))) {
                    return false;
                }
            }
            if (!clock.step(until)) {
                return true;
            }
            if (!settle()) {
                return false;
            }
        }
    }

    // Divides by the rate, so callers check that it is above 0 first. A span of 3 s becomes 1.5 s
    // at rate 2 and 6 s at rate 0.5.
    std::chrono::nanoseconds paced(ActivityClock::Duration span) const {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()) /
            rate));
    }

    void giveBack() {
        leaveClock();
        for (auto& t : taken) {
            NodeBase* producer = t.handle.mapped().get();
            // A node whose state has changed since is left as it is.
            if (t.idled && producer->state() == NodeBase::State::Idle) {
                producer->setState(NodeBase::State::Uninitialized);
            }
            // The handle is empty after this, which is why the producer's state is restored first.
            t.parent->nodes().insert(std::move(t.handle));
        }
        taken.clear();
        tookOver = false;
        // Closes the reading of this recording; the next takeOver opens the file set by then.
        reader.reset();
    }

    // Sleeps until `deadline`, the last part spinning so the message leaves on time; false
    // when a stop came.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        // A timed wait can wake late, so it ends 150 µs early and the loop below covers the rest.
        const auto early = deadline - std::chrono::microseconds(150);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked even when the deadline has passed, so a stop already requested
        // still returns false.
        if (wake.wait_until(lock, early, [&] { return stopRequested; })) {
            return false;
        }
        // Released before spinning, so that a stop can be requested meanwhile.
        lock.unlock();
        while (std::chrono::steady_clock::now() < deadline) {
        }
        return true;
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopRequested;
    }

    // Runs on the player's thread, and so does `finished`. The handler is called at the end of the
    // recording and also after a failure, but not after a stop.
    void run() {
        try {
            if (onClock ? playOnClock() : play()) {
                return;
            }
        } catch (const std::exception& e) {
            logLine(LogKind::Failure, prefix() + ": " + e.what());
        }
        if (!stopping() && finished) {
            finished();
        }
    }

    // Each message is sent once the activities due before it have run and everything sent
    // before it has been handled; the clock reads the message's time while it is handled.
    // True when a stop ended it.
    bool playOnClock() {
        // Messages sent before every activity has started and settled could be handled differently
        // from one replay to the next.
        if (!awaitTree() || !settle()) {
            return true;
        }
        // Each pass after the first goes on from the time the one before ended.
        ActivityClock::Duration offset{};
        do {
            reader->rewind();
            Recorded r;
            bool first = true;
            StartOffset pass(start);
            ActivityClock::TimePoint paceFrom{};
            ActivityClock::TimePoint last = clock.now();
            auto base = std::chrono::steady_clock::now();
            while (!stopping() && reader->next(r, topics)) {
                if (pass.skips(r.logTime)) {
                    continue;
                }
                const ActivityClock::TimePoint at = timeOf(r.logTime) + offset;
                // Pacing counts from the first message sent, not from the first recorded, so
                // skipped time is not waited for.
                if (first) {
                    paceFrom = at;
                    base = std::chrono::steady_clock::now();
                    first = false;
                }
                // Brings the clock to the message's time before it is sent, running the activities
                // due until then.
                if (!advanceClock(at, paceFrom, base)) {
                    return true;
                }
                if (rate > 0 && !waitUntil(base + paced(at - paceFrom))) {
                    return true;
                }
                sendRecorded(*targets.at(r.topic), r, originNames);
                // The player lets go of its message before waiting, so it does not hold on to it
                // while the tree handles it.
                r.message.reset();
                playedCount.fetch_add(1, std::memory_order_relaxed);
                if (!settle()) {
                    return true;
                }
                last = at;
            }
            offset = last - timeOf(pass.begin());
        } while (loop && !stopping());
        return stopping();
    }

    // True when a stop ended it.
    bool play() {
        {
            do {
                reader->rewind();
                Recorded r;
                bool first = true;
                std::uint64_t t0 = 0;
                StartOffset pass(start);
                auto base = std::chrono::steady_clock::now();
                while (!stopping() && reader->next(r, topics)) {
                    if (pass.skips(r.logTime)) {
                        continue;
                    }
                    // A log time of 0 does not hold as the origin: if 0 is followed by
                    // 5,000,000,000, the origin moves to the second message, which then leaves
                    // without a wait of 5 s.
                    if (first || t0 == 0) {
                        t0 = r.logTime;
                        base = std::chrono::steady_clock::now();
                        first = false;
                    }
                    // At rate 0 messages are sent one after another without waiting. At rate 2 a
                    // message 4 s after the origin leaves 2 s after `base`; measuring from `base`
                    // keeps small delays from adding up.
                    if (rate > 0) {
                        const auto offset = std::chrono::nanoseconds(
                            static_cast<std::int64_t>(static_cast<double>(r.logTime - t0) / rate));
                        if (!waitUntil(base + offset)) {
                            return true;
                        }
                    }
                    sendRecorded(*targets.at(r.topic), r, originNames);
                    playedCount.fetch_add(1, std::memory_order_relaxed);
                }
            } while (loop && !stopping());
        }
        return stopping();
    }

    bool startPlaying() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared at each start, or a player stopped once would end at once when started
            // again.
            stopRequested = false;
            treeRunning = false;
        }
        if (onClock) {
            ports.clear();
            portPaths.clear();
            NodeBase* t = tree();
            collectPorts(*t);
            // Told on the lifecycle's thread once every node of the tree runs.
            treeState = t->onStateChanged([this, t] {
                if (t->state() == NodeBase::State::Running) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        treeRunning = true;
                    }
                    wake.notify_all();
                }
            });
            // The callback tells of later changes only, so a tree already running is noticed here.
            // A player that is itself the root does not wait for its own change of state.
            if (t == &node || t->state() == NodeBase::State::Running) {
                treeRunning = true;
            }
        }
        // Started last, because the thread reads the ports without a lock.
        thread = std::thread([this] { run(); });
        return true;
    }

    // Does nothing harmful when no thread was started or it was already joined, so the destructor
    // can call it after a normal stop.
    void stopPlaying() {
        treeState.disconnect();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex so that a thread between checking the flag and going to sleep
            // cannot miss the wake-up.
            stopRequested = true;
        }
        wake.notify_all();
        // A thread cannot join itself. When `finished` stops the player, the call arrives on the
        // playing thread, which is detached instead.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
    }
};

// The properties are bound to fields of Impl, the same ones that the setters change.
Player::Player(NodeBase* root) : impl_(std::make_unique<Impl>(*this)) {
    Impl& i = *impl_;
    i.root = root;
    addProperty("file", bindProperty(i.file, "the recording to play"));
    addProperty("outputs",
                bindProperty(i.outputs, "the recorded outputs to play, by path, separated by "
                                        "commas; empty plays every one the tree has"));
    addProperty("rate", bindProperty(i.rate,
                                     "1 plays at the recorded pace, 2 twice as fast, 0 as fast "
                                     "as the consumers take the messages",
                                     atLeast(0.0)));
    // At most 86400000 ms, which is 24 hours.
    addProperty("start", bindProperty(i.start, "how much of the recording's beginning to skip",
                                      range(std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(86400000))));
    addProperty("loop", bindProperty(i.loop, "play the recording again and again"));
    addProperty("clock", bindProperty(i.onClock, "run the activities on the recording's time, "
                                                 "each message sent once everything before it "
                                                 "is handled, the same at every replay"));
    addProperty("played", makeProperty<unsigned long>([this] { return impl_->playedCount.load(); },
                                                      [](const unsigned long&) {},
                                                      "messages played", readOnly()));
    // A failure to take over is logged and turned into false, so init fails without an exception
    // leaving the callback.
    setInitCallback([this] {
        try {
            impl_->takeOver();
        } catch (const std::exception& e) {
            logLine(LogKind::Failure, e.what());
            return false;
        }
        return true;
    });
    setStartCallback([this] { return impl_->startPlaying(); });
    setStopCallback([this] { impl_->stopPlaying(); });
    setDeinitCallback([this] { impl_->giveBack(); });
}

// A producer still taken out goes with the player: the tree that held it is being destroyed
// (its map may be the one destroying the player), so it is not put back there.
Player::~Player() {
    // The thread uses Impl's fields and the clock, so it is stopped before either is given up.
    impl_->stopPlaying();
    if (!impl_->leaveClock()) {
        static_cast<void>(impl_->ownClock.release()); // still waited on: not pulled from under them
    }
}

// Read by takeOver, so a change made after it counts only from the next takeover.
void Player::setFile(const std::string& path) { impl_->file = path; }

void Player::setOutputs(const std::vector<std::string>& topics) {
    // Stored as the same text that the `outputs` property holds and takeOver splits again.
    impl_->outputs = detail::joinList(topics);
}

// Not checked against the property's lower limit; a rate below 0 plays unpaced, just as 0 does.
void Player::setRate(double rate) { impl_->rate = rate; }

// The handler is called on the player's thread, so it must be set before the start.
void Player::setFinishedHandler(std::function<void()> handler) {
    impl_->finished = std::move(handler);
}

// May be called ahead of init; failures are then thrown to the caller instead of logged.
void Player::takeOver() { impl_->takeOver(); }

// Has to be set before takeOver, which is where the clock is installed.
void Player::setClock(bool on) { impl_->onClock = on; }

ReplayClock& Player::clock() { return impl_->clock; }

unsigned long Player::played() const { return impl_->playedCount.load(); }

} // namespace qn::record
