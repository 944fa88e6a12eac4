#include <qn/record/player.hpp>

#include <qn/log.hpp>
#include <qn/output.hpp>
#include <qn/property.hpp>
#include <qn/record/schema.hpp>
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
#include <set>
#include <thread>
#include <utility>

namespace qn::record {

using detail::splitList;

namespace {

std::string typeOfChannel(const Channel& channel) {
    const auto type = channel.metadata.find("type");
    return type != channel.metadata.end() ? type->second : std::string();
}

// The topic whose trace stamps `channel` holds; null for a channel of messages.
const std::string* stampsOf(const Channel& channel) {
    const auto of = channel.metadata.find(kTraceOfKey);
    return of != channel.metadata.end() ? &of->second : nullptr;
}

// Sends a replayed message; with tracing on, it continues the trace it was recorded with, its
// origin placed so that its age at this send is its age when it was recorded.
void sendRecorded(OutputBase& output, const Recorded& r,
                  std::map<std::string, const char*>& names) {
    if (r.trace.id == 0 || !Tracing::isActive()) {
        output.send(r.message);
        return;
    }
    auto name = names.find(r.trace.origin);
    if (name == names.end()) {
        name = names.emplace(r.trace.origin, TraceHooks::name(r.trace.origin)).first;
    }
    const std::int64_t age =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(r.logTime) - r.trace.originTime);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const TraceScope continued(TraceStamp{r.trace.id, now - age, name->second});
    output.send(r.message);
}

void deserializeInto(MessageBase& message, const MessageView& m, const Channel& channel,
                     const std::string& path) {
    if (channel.messageEncoding != kBinaryMessageEncoding) {
        throw std::runtime_error(path + ": " + channel.topic + " was recorded as " +
                                 channel.messageEncoding +
                                 ", which cannot be read back into its type");
    }
    detail::MemorySource source(m.data, m.size);
    std::istream in(&source);
    try {
        message.deserialize(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + channel.topic + " message " +
                                 std::to_string(m.sequence) + ": " + e.what());
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
    std::string path;
    McapReader reader;
    // The stamp met last for each topic, waiting for its message (same sequence) to follow.
    std::map<std::string, std::pair<std::uint32_t, RecordedTrace>> stamps;
    explicit Impl(const std::string& p) : path(p), reader(p) {}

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
            reader.readMessages([](const MessageView&) { return true; });
            reader.rewind();
        }
        return find();
    }
};

Reader::Reader(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

Reader::~Reader() = default;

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
    impl_->stamps.clear();
}

void Reader::checkType(const std::string& topic, const std::string& type) {
    const std::string recorded = typeOf(topic);
    if (recorded != type) {
        throw std::runtime_error(impl_->path + ": " + topic + " holds " + recorded + ", not " +
                                 type);
    }
}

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
        out.trace = RecordedTrace();
        const auto stamp = impl_->stamps.find(channel.topic);
        if (stamp != impl_->stamps.end()) {
            if (stamp->second.first == m.sequence) {
                out.trace = std::move(stamp->second.second);
            }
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
    struct Taken {
        NodeBase* parent;
        std::string name;
        NodeBase::NodeMap::node_type handle;
        bool idled;
    };

    Player& node;
    NodeBase* root = nullptr;
    std::string file;
    std::string outputs;
    double rate = 1;
    std::chrono::milliseconds start{0};
    bool loop = false;
    std::function<void()> finished;

    std::unique_ptr<Reader> reader;
    std::map<std::string, OutputBase*> targets;
    std::map<std::string, const char*> originNames; // the player thread's
    std::vector<std::string> topics;
    std::vector<Taken> taken;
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
            for (Object* up = &node; up != nullptr; up = up->parent()) {
                if (up == producer) {
                    throw std::runtime_error(prefix() + ": the player is inside a producer it "
                                                        "replaces");
                }
            }
            auto* parent = static_cast<NodeBase*>(producer->parent());
            const std::string name = producer->name();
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
    }

    void giveBack() {
        for (auto& t : taken) {
            NodeBase* producer = t.handle.mapped().get();
            if (t.idled && producer->state() == NodeBase::State::Idle) {
                producer->setState(NodeBase::State::Uninitialized);
            }
            t.parent->nodes().insert(std::move(t.handle));
        }
        taken.clear();
        tookOver = false;
        reader.reset();
    }

    // Sleeps until `deadline`, the last part spinning so the message leaves on time; false
    // when a stop came.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        const auto early = deadline - std::chrono::microseconds(150);
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_until(lock, early, [&] { return stopRequested; })) {
            return false;
        }
        lock.unlock();
        while (std::chrono::steady_clock::now() < deadline) {
        }
        return true;
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopRequested;
    }

    void run() {
        try {
            const std::uint64_t skip = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(start).count());
            do {
                reader->rewind();
                Recorded r;
                bool first = true;
                std::uint64_t t0 = 0;
                std::uint64_t startTime = 0;
                auto base = std::chrono::steady_clock::now();
                while (!stopping() && reader->next(r, topics)) {
                    if (first) {
                        startTime = r.logTime;
                    }
                    if (r.logTime < startTime + skip) {
                        continue;
                    }
                    if (first || t0 == 0) {
                        t0 = r.logTime;
                        base = std::chrono::steady_clock::now();
                        first = false;
                    }
                    if (rate > 0) {
                        const auto offset = std::chrono::nanoseconds(
                            static_cast<std::int64_t>(static_cast<double>(r.logTime - t0) / rate));
                        if (!waitUntil(base + offset)) {
                            return;
                        }
                    }
                    sendRecorded(*targets.at(r.topic), r, originNames);
                    playedCount.fetch_add(1, std::memory_order_relaxed);
                }
            } while (loop && !stopping());
        } catch (const std::exception& e) {
            logLine(LogKind::Failure, prefix() + ": " + e.what());
        }
        if (!stopping() && finished) {
            finished();
        }
    }

    bool startPlaying() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = false;
        }
        thread = std::thread([this] { run(); });
        return true;
    }

    void stopPlaying() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = true;
        }
        wake.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (thread.joinable()) {
            thread.detach();
        }
    }
};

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
    addProperty("start", bindProperty(i.start, "how much of the recording's beginning to skip",
                                      range(std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(86400000))));
    addProperty("loop", bindProperty(i.loop, "play the recording again and again"));
    addProperty("played", makeProperty<unsigned long>([this] { return impl_->playedCount.load(); },
                                                      [](const unsigned long&) {},
                                                      "messages played", readOnly()));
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
Player::~Player() { impl_->stopPlaying(); }

void Player::setFile(const std::string& path) { impl_->file = path; }

void Player::setOutputs(const std::vector<std::string>& topics) {
    impl_->outputs = detail::joinList(topics);
}

void Player::setRate(double rate) { impl_->rate = rate; }

void Player::setFinishedHandler(std::function<void()> handler) {
    impl_->finished = std::move(handler);
}

void Player::takeOver() { impl_->takeOver(); }

unsigned long Player::played() const { return impl_->playedCount.load(); }

} // namespace qn::record
