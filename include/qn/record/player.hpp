// Recorded streams played back into a tree in place of the nodes that produced them, and the
// messages of a recording read as their own types.
#pragma once

#include <qn/messageregistry.hpp>
#include <qn/node.hpp>
#include <qn/record/export.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/replay_clock.hpp>
#include <qn/typed.hpp>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::record {

/// The trace stamp a message had when it was recorded.
struct RecordedTrace {
    std::uint64_t id = 0;        ///< the trace; 0 when the message had no stamp
    std::int64_t originTime = 0; ///< when the trace began, in nanoseconds since the epoch
    std::string origin;          ///< the path of the output that began it
};

/// One message of a recording, built as its type.
struct Recorded {
    std::string topic;
    std::string type;
    std::uint32_t sequence = 0;
    std::uint64_t logTime = 0; ///< nanoseconds since the epoch
    std::shared_ptr<MessageBase> message;
    /// Its trace stamp, from the topic's channel of stamps (id 0 when it had none).
    RecordedTrace trace;
};

/// Reads a recording's messages, in the order they were recorded, as messages of their types:
/// @code
/// qn::record::Reader reader("run.mcap");
/// for (const auto& frame : reader.messages<pipeline::Frame>("source.frames")) {
///     use(frame->width, frame->pixels());
/// }
/// @endcode
/// One message is in memory at a time. Throws `std::runtime_error` naming the file for a file
/// that cannot be read, a topic it does not hold, a topic of another type, or messages recorded
/// as JSON (they cannot be read back into their types).
class QN_RECORD_API Reader {
public:
    /// Opens `path`.
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// The recorded topics, in ascending order (read from the whole file when it has no summary);
    /// the channels of trace stamps are not topics (their stamps come with `next`).
    std::vector<std::string> topics();
    /// The message type recorded on `topic`; throws for a topic the file does not hold.
    std::string typeOf(const std::string& topic);

    /// Goes back to the first message.
    void rewind();
    /// The next message of `topics` (every topic when empty), built through `registry` by its
    /// type name and filled by its `deserialize`; false at the end. Throws for a type the
    /// registry does not know, and what `deserialize` throws (naming the topic and sequence).
    bool next(Recorded& out, const std::vector<std::string>& topics = {},
              const MessageRegistry& registry = *MessageRegistry::defaultRegistry());

    /// The messages of `topic` as `M` (a range read as it is iterated; one pass at a time).
    template <class M>
    class Range {
    public:
        class iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = std::shared_ptr<const M>;
            using difference_type = std::ptrdiff_t;
            using pointer = const value_type*;
            using reference = const value_type&;

            iterator() = default;
            iterator(Reader* reader, const std::string* topic) : reader_(reader), topic_(topic) {
                ++*this;
            }
            reference operator*() const { return current_; }
            pointer operator->() const { return &current_; }
            iterator& operator++() {
                auto message = std::make_shared<M>();
                if (reader_->nextInto(*topic_, *message)) {
                    current_ = std::move(message);
                } else {
                    reader_ = nullptr;
                    current_.reset();
                }
                return *this;
            }
            bool operator==(const iterator& other) const { return reader_ == other.reader_; }
            bool operator!=(const iterator& other) const { return !(*this == other); }

        private:
            Reader* reader_ = nullptr;
            const std::string* topic_ = nullptr;
            value_type current_;
        };

        Range(Reader& reader, std::string topic) : reader_(reader), topic_(std::move(topic)) {}
        /// Starts from the topic's first message.
        iterator begin() {
            reader_.rewind();
            return iterator(&reader_, &topic_);
        }
        iterator end() { return iterator(); }

    private:
        Reader& reader_;
        std::string topic_;
    };

    /// The messages of `topic`, each as a new `M` filled by its `deserialize`. Throws when the
    /// topic holds another type (`typeOf` differs from `qn::messageTypeName<M>()`).
    template <class M>
    Range<M> messages(const std::string& topic) {
        checkType(topic, messageTypeName<M>());
        return Range<M>(*this, topic);
    }

private:
    void checkType(const std::string& topic, const std::string& type);
    bool nextInto(const std::string& topic, MessageBase& message);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Plays a recording back into a tree: each recorded output's messages are sent, built through
/// the message registry, on the same output of the tree, to the same consumers, while the nodes
/// that produced them are taken out of the lifecycle (created and configured, never initialized
/// or started) for the time of the replay. Meanwhile they read as `Idle`, so a parent that stops
/// its children by hand finds nothing to stop; they are `Uninitialized` again afterwards.
///
/// Properties: `file`; `outputs` (comma-separated topics; empty: every topic the tree has);
/// `rate` (1: the recorded spacing; 2: twice as fast; 0: as fast as the consumers take them);
/// `start` (a duration skipped from the beginning); `loop`; `clock` (off); read-only `played`.
/// The messages keep their recorded order at every rate. While tracing is on, a message recorded
/// with a trace stamp continues its recorded trace (same id and origin output), its origin placed
/// so that it is as old at the replayed send as it was when recorded. Replaying starts when the
/// player starts and ends with the recording (then the finished handler is called on the player's
/// thread) or when the player stops.
///
/// With `clock` on, the replay is the same at every run, at every rate: the player's clock
/// (`clock()`) reads the recording's time and becomes the program clock
/// (`ActivityClock::setProgramClock`), so the periodic activities given no clock of their own
/// follow it. The player waits until the whole tree runs, then, for each message stamped `t`,
/// wakes the activities due up to `t` one at a time (earliest deadline first), and sends the
/// message; after each run and each message it waits until the tree is at rest: every activity
/// on the clock waits for a later instant and every queued input of the tree is empty with its
/// worker waiting for the next message. So a run due at `t` comes after every message stamped
/// before `t` has been handled by its consumers (a message stamped `t` itself comes after it),
/// and before any message after `t`; the clock reads the message's time while it is handled.
/// What the rule cannot see: threads of the program's own that neither follow the clock nor
/// empty a queued input, and queued inputs emptied by pops with a finite timeout. An activity at
/// rate 0 does not follow the clock (it never waits on it). A tree that does not come to rest
/// within 2 s is reported in one warning line naming what keeps it moving ("player: the tree
/// has not come to rest for 2 s, so the replay waits: a.in is not emptied by a worker waiting on
/// it"); the replay waits on, and a stop ends it.
///
/// The producing nodes are taken out by `takeOver()`, which the player's initialization calls
/// if nobody did before; call it after loading the properties and before running the tree
/// (the recording integration does), so a producer initialized before the player is never
/// initialized at all. They are put back at the player's deinitialization.
class QN_RECORD_API Player : public NodeBase {
public:
    /// A player into the tree under `root` (not owned). Null: the tree the player is in.
    explicit Player(NodeBase* root = nullptr);
    ~Player() override;

    /// The recording to play; set before initialization.
    void setFile(const std::string& path);
    /// The topics to play; empty plays every topic the tree has an output for.
    void setOutputs(const std::vector<std::string>& topics);
    /// The speed: 1 as recorded, 0 as fast as possible.
    void setRate(double rate);
    /// Whether the activities run on the recording's time (the `clock` property); set before
    /// `takeOver()`.
    void setClock(bool on);
    /// The clock the replay moves when `clock` is on; activities given it explicitly follow it
    /// as well as those given no clock.
    ReplayClock& clock();
    /// Called once, on the player's thread, when the recording has been played to its end.
    void setFinishedHandler(std::function<void()> handler);

    /// Opens the recording, finds each topic's output and takes its node out of the lifecycle.
    /// Throws `std::runtime_error` naming the file, a topic the tree does not have (when topics
    /// were chosen), or a producer that is the tree's root or holds the player.
    void takeOver();
    /// Messages sent so far.
    unsigned long played() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qn::record
