// Tests of trace stamps in recordings: a message sent while tracing is on has its stamp in the
// channel "<topic>/trace" just before it, in every mode and encoding, and only then; a replay
// continues the recorded traces.
#include <qn/connection.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/player.hpp>
#include <qn/record/recorder.hpp>
#include <qn/record/schema.hpp>
#include <qn/trace.hpp>

#include "independent_reader.hpp"
#include "sample.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qn::test::Sample;

// Nanoseconds on the steady clock. StampSink subtracts a stamp's originNs from this value, so the
// two have to count from the same epoch; a wall clock reading here would give ages without
// meaning.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A source wired straight to a sink, giving the recorder an output with traffic on it. The node
// pointers come from root and are used while root lives; root is declared before the connection,
// so it is destroyed after it.
struct Tree {
    Tree() {
        qn::test::registerSamples();
        source = root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        sink = root.emplaceNode<qn::test::SinkNode<Sample>>("sink");
        connection = qn::connect(source, "out", sink, "in");
    }
    // The connection goes first, while both of its nodes still exist. Tracing is switched through
    // static calls and not per tree, so it is stopped here too: a test that ends early would
    // otherwise leave it on for the next one.
    ~Tree() {
        connection.disconnect();
        qn::Tracing::stop();
    }
    qn::NodeBase root;
    qn::test::SourceNode<Sample>* source;
    qn::test::SinkNode<Sample>* sink;
    qn::Connection connection;
};

// Records six messages, the middle three (2, 3, 4) sent while tracing is on when `traced`;
// returns the trace ids they were given. `configure` sets the recorder up; it returns the file.
std::vector<std::uint64_t>
recordSix(bool traced, const std::function<std::string(qn::record::Recorder&)>& configure,
          std::string& file) {
    Tree tree;
    auto* recorder = tree.root.emplaceNode<qn::record::Recorder>("recorder");
    // The outputs and the settings made by `configure` are in place before start.
    recorder->setOutputs({"source.out"});
    const std::string snapshot = configure(*recorder);
    EXPECT_TRUE(tree.root.start());
    // Of the string `configure` returned, just its being empty or not counts. A snapshot is
    // requested before the first send, so the six messages fall into the time after the request.
    file = snapshot.empty() ? recorder->file() : recorder->snapshot();
    std::vector<std::uint64_t> ids;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // Started before message 2 and stopped before message 5, so indices 2, 3 and 4 are sent
        // with tracing on. The stop also runs when tracing was never started.
        if (traced && i == 2) {
            qn::Tracing::start();
        }
        if (i == 5) {
            qn::Tracing::stop();
        }
        auto message = std::make_shared<Sample>(i, "s" + std::to_string(i));
        tree.source->out->send(message);
        // The stamp is read from the message after its send, through the pointer kept here. A
        // message sent without tracing gives id 0, so a traced run returns three zeros and three
        // ids, the position being the message's index.
        ids.push_back(message->traceStamp().id);
    }
    // The tree is shut down before returning because the callers open the file right away, and a
    // snapshot still waiting for its 10 seconds is ended by deinit.
    tree.root.stop();
    tree.root.deinit();
    return ids;
}

struct Read {
    std::string topic;
    // A stamp carries the sequence of the message it belongs to, not a count of its own.
    std::uint32_t sequence;
    std::uint64_t logTime;
    nlohmann::json value; // decoded from the schema, as JSON
};

// Reads the file in the order the reader delivers it, stamps and messages mixed, and brings both
// encodings to JSON so that the tests compare values in one way.
std::vector<Read> readAll(const std::string& file) {
    qn::record::McapReader reader(file);
    std::vector<Read> read;
    reader.readMessages([&](const qn::record::MessageView& m) {
        const qn::record::Channel& channel = reader.channels().at(m.channelId);
        const std::string bytes(reinterpret_cast<const char*>(m.data), m.size);
        // With the JSON encoding the payload already is the text to parse. A binary payload is
        // replaced by the text made from the layout stored in its channel's schema, so the check
        // rests on what the file says about itself.
        std::string json = bytes;
        if (channel.messageEncoding == qn::record::kBinaryMessageEncoding) {
            json = qn::record::toJson(
                qn::record::parseLayout(reader.schemas().at(channel.schemaId).data), m.data,
                m.size);
        }
        read.push_back({channel.topic, m.sequence, m.logTime, nlohmann::json::parse(json)});
        return true;
    });
    return read;
}

TEST(RecordedTraces, EachStampedMessageHasItsStampJustBeforeItInEveryModeAndOnlyThen) {
    struct Case {
        const char* name;
        bool traced;
        const char* encoding;
        bool snapshot;
    };
    for (const Case c :
         {Case{"untraced", false, "binary", false}, Case{"binary", true, "binary", false},
          Case{"json", true, "json", false}, Case{"snapshot", true, "binary", true}}) {
        SCOPED_TRACE(c.name);
        qn::test::TempDir dir;
        std::string file;
        const auto ids = recordSix(
            c.traced,
            [&](qn::record::Recorder& r) {
                r.setFile(dir / "run.mcap");
                r.property("encoding")->value().setFromString(c.encoding);
                if (c.snapshot) {
                    r.property("mode")->value().setFromString("snapshot");
                    r.property("snapshotAfter")->value().setFromString("10s"); // until deinit
                    return std::string("snapshot");
                }
                return std::string();
            },
            file);
        const std::vector<Read> read = readAll(file);

        // Six messages, and a stamp just before each of the three sent while tracing was on.
        std::vector<std::string> order;
        for (const auto& r : read) {
            // Topic and sequence in one string let a single comparison check the count, the order
            // and the numbering.
            order.push_back(r.topic + " " + std::to_string(r.sequence));
        }
        const std::vector<std::string> untraced{"source.out 0", "source.out 1", "source.out 2",
                                                "source.out 3", "source.out 4", "source.out 5"};
        const std::vector<std::string> traced{
            "source.out 0",       "source.out 1",       "source.out/trace 2",
            "source.out 2",       "source.out/trace 3", "source.out 3",
            "source.out/trace 4", "source.out 4",       "source.out 5"};
        // Fatal on a mismatch, since the loop below takes the entry after a stamp for its message
        // and uses that message's sequence as an index into ids.
        ASSERT_EQ(order, c.traced ? traced : untraced);
        // Written as i + 1 < size so that read[i + 1] exists and an empty list does not wrap
        // around, as size() - 1 would.
        for (std::size_t i = 0; i + 1 < read.size(); ++i) {
            if (read[i].topic != "source.out/trace") {
                continue;
            }
            const Read& stamp = read[i];
            const Read& message = read[i + 1];
            EXPECT_EQ(stamp.logTime, message.logTime);
            EXPECT_EQ(stamp.value["id"], ids[message.sequence]);
            EXPECT_NE(ids[message.sequence], 0u);
            EXPECT_EQ(stamp.value["origin"], "source.out");
            // On the wall clock, as the log times: within a second of the send.
            const std::int64_t age = static_cast<std::int64_t>(message.logTime) -
                                     stamp.value["originTime"].get<std::int64_t>();
            // The difference is signed and taken absolute, because the origin time may lie on
            // either side of the log time. The limit is 1,000,000,000 ns, one second.
            EXPECT_LT(std::abs(age), 1000000000) << age;
        }
        EXPECT_EQ(ids[0], 0u);
        EXPECT_EQ(ids[5], 0u);

        qn::record::McapReader reader(file);
        if (c.traced) {
            const qn::record::Schema* stampSchema = nullptr;
            // The schemas are keyed by id, so the stamp's schema is searched for by name.
            for (const auto& s : reader.schemas()) {
                if (s.second.name == "qn::TraceStamp") {
                    stampSchema = &s.second;
                }
            }
            ASSERT_NE(stampSchema, nullptr);
            if (std::string(c.encoding) == "binary") {
                EXPECT_EQ(stampSchema->encoding, "quenor-fields");
                EXPECT_EQ(stampSchema->data, "id: uint64\noriginTime: int64\norigin: string\n");
            } else {
                EXPECT_EQ(stampSchema->encoding, "jsonschema");
                EXPECT_EQ(nlohmann::json::parse(stampSchema->data)["title"], "qn::TraceStamp");
            }
            // Looked up by id, so this fixes the number of the stamps' channel as well as its
            // topic and metadata.
            const qn::record::Channel& channel = reader.channels().at(1);
            EXPECT_EQ(channel.topic, "source.out/trace");
            EXPECT_EQ(channel.metadata,
                      (std::map<std::string, std::string>{{"traceOf", "source.out"},
                                                          {"type", "qn::TraceStamp"}}));
        } else {
            // Without tracing the file must not even declare a channel or a schema for stamps.
            EXPECT_EQ(reader.channels().size(), 1u);
            EXPECT_EQ(reader.schemas().size(), 1u);
        }

        if (qn::test::haveNode()) {
            const auto doc = qn::test::independentRead(file);
            ASSERT_FALSE(doc.contains("error")) << doc["error"];
            // Stamps count as messages in the file: 9 entries in a traced case, 6 in the untraced
            // one.
            EXPECT_EQ(doc["indexed"]["messages"].size(), read.size());
            EXPECT_EQ(doc["indexed"]["indexedMessages"], read.size());
        }
    }
}

// What the consumer of a replay sees of each message's stamp.
struct StampSink : qn::NodeBase {
    struct Seen {
        std::uint64_t id;
        std::string origin;
        std::int64_t age;
    };
    // Guards `seen` while messages arrive. The test reads the list without the lock, but after the
    // tree has been stopped and deinitialized.
    std::mutex mutex;
    std::vector<Seen> seen;
    StampSink() {
        emplaceInput<qn::Input<Sample>>("in", [this](const Sample& s) {
            const qn::TraceStamp stamp = s.traceStamp();
            std::lock_guard<std::mutex> lock(mutex);
            // The age is taken on arrival, so it includes the way from the source to this
            // consumer.
            seen.push_back({stamp.id, stamp.origin, steadyNs() - stamp.originNs});
        });
    }
};

TEST(RecordedTraces, AReplayContinuesTheRecordedTraces) {
    qn::test::TempDir dir;
    std::string file;
    const auto ids = recordSix(
        true,
        [&](qn::record::Recorder& r) {
            r.setFile(dir / "run.mcap");
            return std::string();
        },
        file);

    // The reader gives each message its stamp; the channel of stamps is no topic of its own.
    qn::record::Reader reader(file);
    EXPECT_EQ(reader.topics(), std::vector<std::string>{"source.out"});
    std::vector<std::int64_t> recordedAges;
    qn::record::Recorded r;
    while (reader.next(r)) {
        EXPECT_EQ(r.trace.id, ids[r.sequence]) << r.sequence;
        EXPECT_EQ(r.trace.origin, r.trace.id != 0 ? "source.out" : "") << r.sequence;
        // Kept for unstamped messages too, so that the index stays equal to the message's; their
        // values are not used below.
        recordedAges.push_back(static_cast<std::int64_t>(r.logTime) - r.trace.originTime);
    }
    ASSERT_EQ(recordedAges.size(), 6u);

    for (const bool tracing : {true, false}) {
        SCOPED_TRACE(tracing ? "tracing" : "not tracing");
        qn::test::registerSamples();
        qn::NodeBase root;
        auto* source = root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        auto* sink = root.emplaceNode<StampSink>("sink");
        auto connection = qn::connect(source, "out", sink, "in");
        auto* player = root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        player->setRate(0);
        std::promise<void> finished;
        // The handler is set before start, so that even a very short replay cannot finish
        // unnoticed.
        player->setFinishedHandler([&] { finished.set_value(); });
        if (tracing) {
            // Tracing is on before the player starts, so the first replayed message is already
            // covered.
            qn::Tracing::start();
        }
        ASSERT_TRUE(root.start());
        // A limited wait turns a replay that never finishes into a failure instead of a hang.
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        root.stop();
        root.deinit();
        qn::Tracing::stop();
        connection.disconnect();
        ASSERT_EQ(sink->seen.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            const auto& seen = sink->seen[i];
            if (!tracing) {
                // With tracing off the recorded ids are not passed on, though the file holds them.
                EXPECT_EQ(seen.id, 0u) << i;
            } else if (ids[i] == 0) {
                // Sent anew while tracing: a trace of its own, begun at the player's send.
                EXPECT_NE(seen.id, 0u) << i;
                EXPECT_EQ(seen.origin, "source.out") << i;
            } else {
                // The recorded trace, as old at the consumer as it was when recorded and more.
                EXPECT_EQ(seen.id, ids[i]) << i;
                EXPECT_EQ(seen.origin, "source.out") << i;
                // Ages can be compared across the two clocks where points in time cannot. If a
                // message was logged 2,000 ns after its origin, the consumer must see at least
                // 2,000 ns and less than 2,000 ns plus 10 seconds.
                EXPECT_GE(seen.age, recordedAges[i]) << i;
                EXPECT_LT(seen.age, recordedAges[i] + 10'000'000'000) << i;
            }
        }
    }
}

} // namespace
