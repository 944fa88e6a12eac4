// Tests of the recorder node: it records the tapped outputs without changing their delivery,
// loses (and counts) or waits when its budget is full, writes JSON for general viewers, and keeps
// the last moments for snapshots.
#include <qn/connection.hpp>
#include <qn/messageregistry.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/recorder.hpp>
#include <qn/record/schema.hpp>

#include "independent_reader.hpp"
#include "log_capture.hpp"
#include "sample.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qn::test::Sample;

// The tree the tests share: three sources, a sink and a recorder under one root. Only "source" is
// connected to the sink, so what is recorded from "other" and "held" comes without any receiver.
// The recorder has its file but no choice of outputs yet; a test makes its settings between
// building the tree and starting it.
struct Tree {
    explicit Tree(const std::string& file) {
        qn::test::registerSamples();
        source = root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        other = root.emplaceNode<qn::test::SourceNode<Sample>>("other");
        held = root.emplaceNode<qn::test::SourceNode<qn::test::Held>>("held");
        sink = root.emplaceNode<qn::test::SinkNode<Sample>>("sink");
        recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(file);
        connection = qn::connect(source, "out", sink, "in");
    }
    // The body of a destructor runs before any member is destroyed, so the connection is cut while
    // both of its nodes still exist.
    ~Tree() { connection.disconnect(); }

    // Declared first and so destroyed last. The raw pointers below refer to nodes emplaced in it,
    // and Tree never deletes them.
    qn::NodeBase root;
    qn::test::SourceNode<Sample>* source;
    qn::test::SourceNode<Sample>* other;
    qn::test::SourceNode<qn::test::Held>* held;
    qn::test::SinkNode<Sample>* sink;
    qn::record::Recorder* recorder;
    qn::Connection connection;
};

// One recorded message, copied out of the reader: the strings own their contents, so a result
// stays usable after the reader and its buffers are gone.
struct ReadBack {
    std::string topic;
    std::uint32_t sequence;
    std::string bytes;
    std::uint64_t logTime;
};

// Reads a finished file in the order the reader delivers it. The topic comes from looking up the
// message's channel id; at() throws if a message names a channel the reader does not know, which
// fails the test.
std::vector<ReadBack> readBack(const std::string& path) {
    qn::record::McapReader reader(path);
    std::vector<ReadBack> read;
    reader.readMessages([&](const qn::record::MessageView& m) {
        read.push_back({reader.channels().at(m.channelId).topic, m.sequence,
                        std::string(reinterpret_cast<const char*>(m.data), m.size), m.logTime});
        return true;
    });
    return read;
}

// Joins the message texts with line ends between them, so a search for a single-line text cannot
// match across two entries.
std::string allText(const qn::test::LogCapture& log) {
    std::string text;
    for (const auto& line : log.lines()) {
        text += line.second + "\n";
    }
    return text;
}

// Rebuilds a Sample through the registry, so registerSamples() must have run before; the Tree
// constructor does that, and the test without a Tree calls it itself. The cast is unchecked: the
// bytes must be a Sample in its own serialized form, not the JSON encoding.
Sample decode(const std::string& bytes) {
    auto message = qn::MessageRegistry::defaultRegistry()->createMessage(Sample::typeName);
    std::istringstream in(bytes);
    message->deserialize(in);
    return *std::static_pointer_cast<Sample>(message);
}

TEST(Recorder, RecordsTheChosenOutputsWithoutChangingTheirDelivery) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    {
        Tree tree(file);
        tree.recorder->setOutputs({"source.out", "other.out"});
        ASSERT_TRUE(tree.root.start());
        // The topics come back sorted by name, not in the order they were asked for.
        EXPECT_EQ(tree.recorder->topics(), (std::vector<std::string>{"other.out", "source.out"}));
        for (std::uint32_t i = 0; i < 50; ++i) {
            auto message = std::make_shared<Sample>(i, "frame " + std::to_string(i));
            const Sample* sent = message.get();
            tree.source->out->send(std::shared_ptr<qn::MessageBase>(std::move(message)));
            EXPECT_NE(sent, nullptr);
            // Sends on the second output at 0, 5, ... 45, which is 10 messages; with the 50 from
            // "source" that makes the 60 expected below.
            if (i % 5 == 0) {
                tree.other->out->send(std::make_shared<Sample>(1000 + i, "other"));
            }
        }
        // The counters and the file are checked only after stop and deinit, since messages are
        // written by another thread than the sender's.
        tree.root.stop();
        tree.root.deinit();
        EXPECT_EQ(tree.sink->received, 50);
        EXPECT_EQ(tree.recorder->recorded(), 60u);
        EXPECT_EQ(tree.recorder->lost(), 0u);
        EXPECT_EQ(tree.recorder->property("losses")->value().getAsString(),
                  "other.out 0, source.out 0");
    }
    const auto read = readBack(file);
    ASSERT_EQ(read.size(), 60u);
    // Counts the messages of "source.out" alone. Sequence numbers run per topic, so those of
    // "other.out" in between leave no gap in them.
    std::uint32_t next = 0;
    for (const auto& r : read) {
        const Sample s = decode(r.bytes);
        if (r.topic == "source.out") {
            EXPECT_EQ(r.sequence, next);
            EXPECT_EQ(s.index, next);
            EXPECT_EQ(s.text, "frame " + std::to_string(next));
            ++next;
        } else {
            EXPECT_EQ(r.topic, "other.out");
            EXPECT_EQ(s.text, "other");
        }
    }
    EXPECT_EQ(next, 50u);
    qn::record::McapReader reader(file);
    // Schema ids start at 1, because MCAP keeps 0 for a channel without a schema; channel ids do
    // start at 0.
    EXPECT_EQ(reader.schemas().at(1).name, "test::Sample");
    EXPECT_EQ(reader.schemas().at(1).encoding, "quenor-fields");
    EXPECT_EQ(reader.schemas().at(1).data,
              "index: uint32\ntext: string\nvalues: float64[]\nflag: bool\n");
    EXPECT_EQ(reader.schemas().size(), 1u); // one schema for the type, two channels
    // The losses are written for a topic even when nothing was lost, so a reader can tell "none"
    // from "not known".
    EXPECT_EQ(reader.metadata().at("quenor.losses").at("source.out"), "0");

    // Comes after the checks that use the library's own reader, so these have been made even where
    // the rest is skipped.
    QN_SKIP_WITHOUT_NODE();
    const auto doc = qn::test::independentRead(file);
    ASSERT_FALSE(doc.contains("error")) << doc["error"];
    EXPECT_EQ(doc["indexed"]["messages"].size(), 60u);
    EXPECT_EQ(doc["indexed"]["indexedMessages"], 60);
}

TEST(Recorder, RecordsEveryOutputByDefaultAndRefusesAnUnknownOne) {
    qn::test::TempDir dir;
    Tree tree(dir / "all.mcap");
    // No outputs were chosen, so all three sources appear. The topics are known after init,
    // without a start.
    ASSERT_TRUE(tree.root.init());
    EXPECT_EQ(tree.recorder->topics(),
              (std::vector<std::string>{"held.out", "other.out", "source.out"}));
    tree.root.deinit();

    qn::test::LogCapture log;
    // One unknown name is enough to fail the whole init, even beside a valid one. The outputs are
    // changed after deinit and take effect at the next init.
    tree.recorder->setOutputs({"source.out", "source.nothing"});
    EXPECT_FALSE(tree.root.init());
    EXPECT_NE(allText(log).find("recorder: no output \"source.nothing\" to record"),
              std::string::npos)
        << allText(log);
}

// Ten messages are sent: one is being written, one waits in the queue, and eight are lost. Once
// the writer is released, the two that were accepted reach the file.
TEST(Recorder, AFullBudgetLosesAndCountsPerTopicWithoutHoldingTheSender) {
    qn::test::TempDir dir;
    const std::string file = dir / "lossy.mcap";
    // The latches are shared by all tests that use Held, so they may still be open from an earlier
    // one. They are closed before the first send, or the writer would not be held.
    qn::test::Held::started().reset();
    qn::test::Held::release().reset();
    {
        Tree tree(file);
        tree.recorder->setOutputs({"held.out"});
        // One byte is less than any message here needs, yet a message is still accepted while the
        // queue is empty. In effect the queue has room for exactly one.
        tree.recorder->property("budget")->value().setFromString("1");
        qn::test::LogCapture log;
        ASSERT_TRUE(tree.root.start());
        tree.held->out->send(std::make_shared<qn::test::Held>());
        // Without this wait the first message might still be in the queue when the loop starts,
        // and nine would be lost instead of eight.
        qn::test::Held::started().wait(); // the writer is inside the first message
        for (int i = 0; i < 9; ++i) {     // the first waits in the queue, the rest find no room
            tree.held->out->send(std::make_shared<qn::test::Held>());
        }
        // Read while the writer is still held, which shows that the sends returned without waiting
        // for it.
        EXPECT_EQ(tree.recorder->lost("held.out"), 8u);
        EXPECT_EQ(tree.recorder->property("lost")->value().getAsString(), "8");
        // Must come before the stop: the writer is inside the first message until this opens, and
        // both accepted messages have to be written.
        qn::test::Held::release().open();
        tree.root.stop();
        tree.root.deinit();
        EXPECT_EQ(tree.recorder->recorded(), 2u);
        EXPECT_EQ(tree.recorder->property("losses")->value().getAsString(), "held.out 8");
        EXPECT_NE(
            allText(log).find("recorder: held.out: 8 messages lost so far, 8 for want of room "
                              "in the budget of 1 bytes"),
            std::string::npos)
            << allText(log);
    }
    EXPECT_EQ(readBack(file).size(), 2u);
    // The same count is kept in the file itself, so a loss can be seen without the log or the
    // recorder.
    EXPECT_EQ(qn::record::McapReader(file).metadata().at("quenor.losses").at("held.out"), "8");
    // Both latches are left open at the end, as they outlive this test.
    qn::test::Held::started().open();
}

// The same one-byte budget as above, but a sender that finds no room blocks. Of three messages one
// is being written, one is queued, and the third waits in send() until the writer goes on; nothing
// is lost.
TEST(Recorder, TheWaitPolicyHoldsTheSenderUntilThereIsRoom) {
    qn::test::TempDir dir;
    const std::string file = dir / "waiting.mcap";
    qn::test::Held::started().reset();
    qn::test::Held::release().reset();
    {
        Tree tree(file);
        tree.recorder->setOutputs({"held.out"});
        tree.recorder->property("budget")->value().setFromString("1");
        tree.recorder->property("policy")->value().setFromString("wait");
        ASSERT_TRUE(tree.root.start());
        tree.held->out->send(std::make_shared<qn::test::Held>());
        qn::test::Held::started().wait();
        tree.held->out->send(std::make_shared<qn::test::Held>()); // queued
        // The async policy is needed: a deferred call would not start by itself, and wait_for
        // would report "deferred" rather than "timeout". The future is destroyed before the tree,
        // and its destructor waits for the call, so the send cannot outlive the node.
        auto third = std::async(std::launch::async,
                                [&] { tree.held->out->send(std::make_shared<qn::test::Held>()); });
        // Here the timeout is the success: the third send is still blocked after 100 ms.
        EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        qn::test::Held::release().open();
        // The third send has to be over before the stop, so that its message is among the three in
        // the file.
        EXPECT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        tree.root.stop();
        tree.root.deinit();
        EXPECT_EQ(tree.recorder->lost(), 0u);
    }
    EXPECT_EQ(readBack(file).size(), 3u);
    qn::test::Held::started().open();
}

TEST(Recorder, WritesJsonWithAJsonSchemaForGeneralViewers) {
    qn::test::TempDir dir;
    const std::string file = dir / "viewer.mcap";
    {
        Tree tree(file);
        tree.recorder->setOutputs({"source.out"});
        tree.recorder->property("encoding")->value().setFromString("json");
        tree.recorder->setCompression(qn::record::Compression::Lz4);
        ASSERT_TRUE(tree.root.start());
        tree.source->out->send(std::make_shared<Sample>(7, "seven \"quoted\""));
        tree.root.stop();
        tree.root.deinit();
    }
    const auto read = readBack(file);
    ASSERT_EQ(read.size(), 1u);
    // Compared byte for byte, so the key order (alphabetical), the escaped quotes and the form of
    // the numbers all count.
    EXPECT_EQ(read[0].bytes,
              R"({"flag":true,"index":7,"text":"seven \"quoted\"","values":[3.5,-1.0]})");
    qn::record::McapReader reader(file);
    EXPECT_EQ(reader.channels().at(0).messageEncoding, "json");
    EXPECT_EQ(reader.schemas().at(1).encoding, "jsonschema");
    const auto schema = nlohmann::json::parse(reader.schemas().at(1).data);
    EXPECT_EQ(schema["title"], "test::Sample");
    EXPECT_EQ(schema["properties"]["values"]["type"], "array");

    QN_SKIP_WITHOUT_NODE();
    const auto doc = qn::test::independentRead(file);
    ASSERT_FALSE(doc.contains("error")) << doc["error"];
    EXPECT_EQ(doc["indexed"]["messages"].size(), 1u);
}

// The window runs from 300 ms before the trigger to 400 ms after it. Indices 0 to 9 are sent about
// 800 ms too early, 10 to 19 just before and 20 to 29 just after; with one message from "other"
// that makes 21.
TEST(Recorder, ASnapshotHoldsTheMomentsAroundItsTriggerInAFileOfItsOwn) {
    qn::test::TempDir dir;
    Tree tree(dir / "moments.mcap");
    tree.recorder->setOutputs({"source.out", "other.out"});
    tree.recorder->property("mode")->value().setFromString("snapshot");
    tree.recorder->property("snapshotLength")->value().setFromString("300ms");
    tree.recorder->property("snapshotAfter")->value().setFromString("400ms");
    ASSERT_TRUE(tree.root.start());
    const auto sendRange = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i < to; ++i) {
            tree.source->out->send(std::make_shared<Sample>(i, "s"));
        }
    };
    sendRange(0, 10); // long before the trigger: not in the snapshot
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    sendRange(10, 20);
    // Returns the path at once, before the file is complete, so that messages sent next can still
    // fall into the window.
    const std::string first = tree.recorder->snapshot();
    sendRange(20, 30); // within the window after the trigger
    tree.other->out->send(std::make_shared<Sample>(99, "other"));
    EXPECT_EQ(first, dir / "moments-001.mcap");
    // The file is written only once the window after the trigger has passed, so the test polls for
    // it; the deadline keeps a failure from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tree.recorder->snapshotsWritten() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tree.recorder->snapshotsWritten(), 1u);
    auto read = readBack(first);
    ASSERT_EQ(read.size(), 21u);
    EXPECT_EQ(read.back().topic, "other.out");
    EXPECT_EQ(decode(read.back().bytes).index, 99u);
    // Takes off the one message of "other.out", so that the remaining 20 can be checked as a run
    // from 10 to 29.
    read.pop_back();
    for (const auto& r : read) {
        EXPECT_EQ(r.topic, "source.out");
    }
    EXPECT_EQ(decode(read.front().bytes).index, 10u);
    EXPECT_EQ(decode(read.back().bytes).index, 29u);

    EXPECT_EQ(tree.recorder->snapshot(), dir / "moments-002.mcap");
    tree.root.stop();
    tree.root.deinit(); // a snapshot still waiting for its window is written at the end
    EXPECT_EQ(tree.recorder->snapshotsWritten(), 2u);
    EXPECT_TRUE(qn::record::McapReader(dir / "moments-002.mcap").complete());
    // This tree was neither started nor set to snapshot mode, so there is nothing to take a
    // snapshot of.
    EXPECT_THROW(Tree(dir / "x.mcap").recorder->snapshot(), std::logic_error);
}

// Nanoseconds on the system clock, the same scale as the recorded log times, so that both can be
// compared directly.
std::uint64_t wallNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(Recorder, LogTimesAreTheWallClockAtEachSend) {
    qn::test::TempDir dir;
    const std::string file = dir / "times.mcap";
    // The wall clock just before and just after each send. With one sender and one topic, entry i
    // belongs to message i of the file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> brackets;
    {
        Tree tree(file);
        tree.recorder->setOutputs({"source.out"});
        ASSERT_TRUE(tree.root.start());
        for (std::uint32_t i = 0; i < 6; ++i) {
            // The pauses keep the brackets at least 3 ms apart, far more than the slack, so a log
            // time taken from a neighbouring message would fall outside. The longer one at 3 makes
            // the spacing uneven, so evenly spread times would fail too.
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 3 ? 30 : 3));
            const std::uint64_t before = wallNs();
            tree.source->out->send(std::make_shared<Sample>(i, "t"));
            brackets.emplace_back(before, wallNs());
        }
        tree.root.stop();
        tree.root.deinit();
    }
    const auto read = readBack(file);
    ASSERT_EQ(read.size(), brackets.size());
    // Allows 0.1 ms on either side. It is added and never subtracted, so the unsigned values
    // cannot wrap below zero.
    constexpr std::uint64_t slack = 100'000; // ns
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_GE(read[i].logTime + slack, brackets[i].first) << i;
        EXPECT_LE(read[i].logTime, brackets[i].second + slack) << i;
    }
}

// Two threads on each of four outputs while the recorder drains or takes snapshots, stopped while
// they still send: each topic is numbered without a gap, each thread's messages keep their
// order, log times never go back, and what the counters say is what the files hold.
TEST(Recorder, SendersOnSeveralOutputsRaceWithDrainsSnapshotsAndTheStop) {
    qn::test::registerSamples();
    for (const std::string mode : {"continuous", "snapshot"}) {
        SCOPED_TRACE(mode);
        qn::test::TempDir dir;
        const std::string file = dir / "race.mcap";
        qn::NodeBase root;
        std::vector<qn::test::SourceNode<Sample>*> sources;
        for (int i = 0; i < 4; ++i) {
            sources.push_back(
                root.emplaceNode<qn::test::SourceNode<Sample>>("s" + std::to_string(i)));
        }
        auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(file);
        recorder->property("mode")->value().setFromString(mode);
        // With nothing to wait for after the trigger, the window of each snapshot closes at once.
        recorder->property("snapshotAfter")->value().setFromString("0ms");
        ASSERT_TRUE(root.init());
        const std::uint64_t start = wallNs();
        constexpr std::uint32_t perThread = 3000;
        std::atomic<int> finished{0};
        std::vector<std::thread> senders;
        // Threads t and t + 4 share an output: 0 and 4 both send on "s0".
        for (std::uint32_t t = 0; t < 8; ++t) {
            senders.emplace_back([&, t] {
                for (std::uint32_t n = 0; n < perThread; ++n) {
                    // The index carries the thread and its own count, which stays below 1'000'000.
                    // Thread 5's message 42 is 5'000'042, sent on "s1"; the checks below divide it
                    // back into 5 and 42.
                    sources[t % 4]->out->send(std::make_shared<Sample>(t * 1'000'000 + n, ""));
                }
                ++finished;
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Makes sure something has been recorded before the stop can come, or the files could be
        // empty and the checks would prove nothing.
        while (recorder->recorded() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<std::string> snapshots;
        do { // at least once, and on until half the senders are done; stopped while the rest send
            if (mode == "snapshot") {
                snapshots.push_back(recorder->snapshot());
            } else {
                recorder->drain();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (finished < 4);
        // Up to four threads may still be sending here. Messages sent after this are not recorded,
        // and they must not count as lost either.
        root.deinit();
        const unsigned long recorded = recorder->recorded();
        // The senders use the sources and the counter by reference, so they are joined before
        // either goes out of scope.
        for (auto& s : senders) {
            s.join();
        }
        const std::uint64_t end = wallNs();
        EXPECT_EQ(recorder->lost(), 0u);
        if (mode == "continuous") {
            // The single continuous file goes through the same checks as the snapshots.
            snapshots.push_back(file);
        } else {
            EXPECT_EQ(recorder->snapshotsWritten(), snapshots.size());
        }
        std::size_t largest = 0;
        for (const auto& path : snapshots) {
            const auto read = readBack(path);
            EXPECT_GE(read.size(), largest) << path; // each snapshot holds the one before
            largest = read.size();
            // Both maps start at zero for a new key, so in every file each topic must be numbered
            // from 0 and each thread's messages must begin with its first.
            std::map<std::string, std::uint32_t> nextSequence;
            std::map<std::uint32_t, std::uint32_t> nextOfThread;
            // Starts with the time taken before any thread ran, so the first message is checked
            // against it as well; the last is checked against the time after the join.
            std::uint64_t previous = start;
            for (const auto& r : read) {
                ASSERT_EQ(r.sequence, nextSequence[r.topic]++) << path << " " << r.topic;
                const std::uint32_t index = decode(r.bytes).index;
                const std::uint32_t t = index / 1'000'000;
                ASSERT_EQ(r.topic, "s" + std::to_string(t % 4) + ".out");
                // How the two threads of a topic interleave is left open; only each thread's own
                // run must be complete and in order.
                ASSERT_EQ(index % 1'000'000, nextOfThread[t]++) << path;
                ASSERT_GE(r.logTime, previous) << path;
                previous = r.logTime;
            }
            EXPECT_LE(previous, end) << path;
        }
        // Continuous: the file has every message; snapshots: none has more than were kept.
        if (mode == "continuous") {
            EXPECT_EQ(largest, recorded);
        } else {
            EXPECT_LE(largest, recorded);
        }
        EXPECT_GT(largest, 0u);
    }
}

} // namespace
