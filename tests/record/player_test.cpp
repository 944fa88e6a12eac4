// Tests of replay: a recording played into a tree reaches the same consumers, in order, while
// its producer stays out of the lifecycle; a reader gives the messages back as their types.
#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/queued_input.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/player.hpp>
#include <qn/record/recorder.hpp>

#include "expect_throw.hpp"
#include "log_capture.hpp"
#include "sample.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qn::test::Sample;

// A sink with two inputs and one list, so the list also shows how messages of the two topics were
// interleaved. An entry from "in" looks like "4 s4", one from "other" like "other 4". The tests
// compare the list of a live run with the list of a replay.
struct Collector : qn::NodeBase {
    // Guards `seen` while messages arrive. The tests read the list without it, which is fine
    // because they do so after the tree has been stopped.
    std::mutex mutex;
    std::vector<std::string> seen;
    Collector() {
        emplaceInput<qn::Input<Sample>>("in", [this](const Sample& s) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(std::to_string(s.index) + " " + s.text);
        });
        emplaceInput<qn::Input<Sample>>("other", [this](const Sample& s) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back("other " + std::to_string(s.index));
        });
    }
};

// The tree that is both recorded and replayed into: two sources joined to one sink. Recording and
// replay build it the same way, so the output names in the file match those of the tree being
// played into.
struct Pipeline {
    Pipeline() {
        qn::test::registerSamples();
        source = root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        // The node is called "second", so its topic is "second.out" although the field is `other`.
        other = root.emplaceNode<qn::test::SourceNode<Sample>>("second");
        sink = root.emplaceNode<Collector>("sink");
        connections.push_back(qn::connect(source, "out", sink, "in"));
        connections.push_back(qn::connect(other, "out", sink, "other"));
    }
    // Runs before the members are destroyed, so the nodes at both ends still exist when the
    // connections are undone.
    ~Pipeline() {
        for (auto& c : connections) {
            c.disconnect();
        }
    }
    // Owns the nodes the pointers below refer to, so those pointers are good for as long as the
    // pipeline lives.
    qn::NodeBase root;
    qn::test::SourceNode<Sample>* source;
    qn::test::SourceNode<Sample>* other;
    Collector* sink;
    std::vector<qn::Connection> connections;
};

// Records a live run and returns what the sink saw during it, as the measure for the replays.
std::vector<std::string> recordSample(const std::string& file) {
    Pipeline p;
    auto* recorder = p.root.emplaceNode<qn::record::Recorder>("recorder");
    recorder->setFile(file);
    // EXPECT and not ASSERT, because a fatal assertion can be used just in functions that return
    // nothing.
    EXPECT_TRUE(p.root.start());
    for (std::uint32_t i = 0; i < 20; ++i) {
        p.source->out->send(std::make_shared<Sample>(i, "s" + std::to_string(i)));
        // Holds for 0, 4, 8, 12 and 16, so the sink sees 20 + 5 = 25 messages, with "other 4"
        // straight after "4 s4".
        if (i % 4 == 0) {
            p.other->out->send(std::make_shared<Sample>(i, "o"));
        }
        // Spreads the recorded times over some 20 ms, so the replays at a rate have gaps to keep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.root.stop();
    p.root.deinit();
    return p.sink->seen;
}

TEST(Player, PlaysTheRecordingToTheSameConsumersInPlaceOfItsProducers) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    const auto live = recordSample(file);
    ASSERT_EQ(live.size(), 25u);

    for (const double rate : {0.0, 1.0, 3.0}) {
        Pipeline p;
        auto* player = p.root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        player->setRate(rate);
        // Carries the end of the replay to the test. The wait has a limit, so a replay that does
        // not finish fails the test instead of hanging it.
        std::promise<void> finished;
        player->setFinishedHandler([&] { finished.set_value(); });
        // Taken before the start, because looking the node up by name throws while the player
        // stands in for it.
        auto* source = p.source;
        ASSERT_TRUE(p.root.start());
        EXPECT_EQ(source->state(), qn::NodeBase::State::Idle);  // never initialized nor started
        source->stop();                                         // a stop by hand finds nothing
        EXPECT_THROW(p.root.node("source"), std::out_of_range); // out of the lifecycle
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        p.root.stop();
        p.root.deinit();
        EXPECT_EQ(p.root.node("source"), source); // back in its place
        EXPECT_EQ(source->state(), qn::NodeBase::State::Uninitialized);
        // The whole list is compared, so the order between the two topics has to match as well as
        // the order within each.
        EXPECT_EQ(p.sink->seen, live) << "rate " << rate;
        EXPECT_EQ(player->played(), 25u);
    }
}

// A recording of "source.out" with messages at chosen times (milliseconds from `start`).
void writeTimed(const std::string& file, std::uint64_t start, const std::vector<int>& times) {
    // Goes straight to the writer and not through a recorder, so the times are exactly the chosen
    // ones and owe nothing to the clock of the run.
    qn::record::McapWriter writer(file);
    // Type name and field layout come from Sample itself, so the file describes the type the
    // tree's outputs carry.
    const auto schema =
        writer.addSchema(Sample::typeName, "quenor-fields", qn::fieldLayout<Sample>());
    const auto channel =
        writer.addChannel(schema, "source.out", "quenor", {{"type", Sample::typeName}});
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::ostringstream bytes;
        Sample(static_cast<std::uint32_t>(i), "m").serialize(bytes);
        const std::string data = bytes.str();
        // Milliseconds to nanoseconds: with a start of 1,000,000,000, a time of 30 becomes
        // 1,030,000,000.
        const std::uint64_t t = start + static_cast<std::uint64_t>(times[i]) * 1'000'000ull;
        writer.addMessage(channel, static_cast<std::uint32_t>(i), t, t, data.data(), data.size());
    }
    writer.close();
}

// What the consumers did, at which time of the activities' clock (ms from `start`).
struct TimedLog {
    std::uint64_t start = 0;
    std::mutex mutex;
    std::string text;
    // Reads the program's activity clock, which follows the recording during these replays. With
    // the clock at start + 150,000,000 ns, "m2" is logged as "m2@150 ".
    void add(const std::string& what) {
        const auto now = qn::ActivityClock::program().now().time_since_epoch();
        const auto ms = (std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                         static_cast<std::int64_t>(start)) /
                        1'000'000;
        // Entries come from the worker as well as from other activities, so the text is built
        // under a lock.
        std::lock_guard<std::mutex> lock(mutex);
        text += what + "@" + std::to_string(ms) + " ";
    }
};

// Handles each message on its worker, slowly, and sends it on to a direct input.
struct SlowWorker : qn::NodeBase {
    explicit SlowWorker(TimedLog& log) : log_(log) {
        emplaceInput<qn::Input<Sample>>(
            "direct", [this](const Sample& s) { log_.add("d" + std::to_string(s.index)); });
    }
    TimedLog& log_;
    // Has to be declared before `worker`, whose initializer dereferences it; members are
    // initialized in the order of their declaration.
    qn::QueuedInput<Sample>* in = emplaceInput<qn::QueuedInput<Sample>>("in", 16);
    qn::Output<Sample>* out = emplaceOutput<qn::Output<Sample>>("out");
    // The pause is real time, not replay time. If the replay moved its clock on without waiting
    // for the worker, the entry below would carry a later time and the expected text would not
    // match.
    qn::WorkerActivity<Sample> worker{*this, *in, [this](std::shared_ptr<const Sample> s) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                          log_.add("m" + std::to_string(s->index));
                                          // Sent after the worker's own entry, which is why each
                                          // "m" comes before its "d" in the expected text.
                                          out->send(std::make_shared<Sample>(*s));
                                      }};
};

// Ticks every 100 ms on the program clock.
struct Ticker : qn::NodeBase {
    // The 10.0 is runs per second, hence a tick each 100 ms. The log is held by reference and must
    // outlive the node.
    explicit Ticker(TimedLog& log)
        : activity(
              *this, [&log] { log.add("tick"); }, 10.0) {}
    qn::PeriodicActivity activity;
};

TEST(Player, OnTheRecordingsTimeInterleavesActivitiesAndMessagesTheSameAtEveryRate) {
    qn::test::registerSamples();
    qn::test::TempDir dir;
    const std::string file = dir / "timed.mcap";
    const std::uint64_t start = 1'700'000'000'000'000'000ull;
    // The two messages at 400 check that equal times keep their order in the file, and that the
    // tick due at 400 comes before both.
    writeTimed(file, start, {0, 30, 150, 260, 400, 400});
    // A run due at t comes after the messages before t are handled (downstream too) and before
    // those after it; a message at t comes after the runs due at t.
    const std::string whole = "tick@0 m0@0 d0@0 m1@30 d1@30 tick@100 m2@150 d2@150 tick@200 "
                              "m3@260 d3@260 tick@300 tick@400 m4@400 d4@400 m5@400 d5@400 ";
    // From 100 ms on: the clock starts there, and so does the ticker.
    const std::string later = "tick@100 m2@150 d2@150 tick@200 m3@260 d3@260 tick@300 tick@400 "
                              "m4@400 d4@400 m5@400 d5@400 ";
    // The first case stands there twice so that a repeated replay has to give the same text. The
    // last one starts 100 ms in, which drops messages 0 and 1 while the others keep their numbers.
    const struct {
        double rate;
        const char* start;
        const std::string& expected;
    } cases[] = {{0, "0ms", whole}, {0, "0ms", whole}, {4, "0ms", whole}, {0, "100ms", later}};
    for (const auto& [rate, startAt, expected] : cases) {
        // Declared before the tree, so it is destroyed after the nodes that hold a reference to
        // it.
        TimedLog log;
        log.start = start;
        qn::NodeBase root;
        root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        auto* worker = root.emplaceNode<SlowWorker>("worker", log);
        root.emplaceNode<Ticker>("ticker", log);
        qn::Connection a = qn::connect(root.node("source"), "out", worker, "in");
        // The worker's output is joined to its own second input, which makes "direct" the
        // downstream consumer.
        qn::Connection b = qn::connect(worker, "out", worker, "direct");
        auto* player = root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        player->setRate(rate);
        // Puts the program clock on the recording's time, which both the ticker and the log read.
        player->setClock(true);
        player->property("start")->value().setFromString(startAt);
        std::promise<void> finished;
        player->setFinishedHandler([&] { finished.set_value(); });
        ASSERT_TRUE(root.start());
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        root.stop();
        root.deinit();
        a.disconnect();
        b.disconnect();
        EXPECT_EQ(log.text, expected) << "rate " << rate << ", from " << startAt;
        // After the stop, the player's clock still shows the time of the last message, 400 ms
        // after the start.
        EXPECT_EQ(player->clock().now(), qn::record::ReplayClock::TimePoint(
                                             std::chrono::nanoseconds(start + 400'000'000ull)));
    }
    // The program clock is the steady one again.
    EXPECT_NO_THROW(qn::ActivityClock::setProgramClock(nullptr));
}

// A queued input that nobody empties never comes to rest: the replay says so and waits, and a
// stop still ends it at once.
TEST(Player, OnTheRecordingsTimeSaysWhatKeepsTheTreeFromRestingAndStillStops) {
    qn::test::registerSamples();
    qn::test::TempDir dir;
    const std::string file = dir / "timed.mcap";
    writeTimed(file, 1'000'000'000, {0, 10, 20});
    struct Unread : qn::NodeBase {
        // No worker is attached to this input, so the first message stays in the queue and the
        // tree does not come to rest.
        qn::QueuedInput<Sample>* in = emplaceInput<qn::QueuedInput<Sample>>("in", 4);
    };
    qn::test::LogCapture log;
    qn::NodeBase root;
    root.emplaceNode<qn::test::SourceNode<Sample>>("source");
    auto* unread = root.emplaceNode<Unread>("unread");
    qn::Connection c = qn::connect(root.node("source"), "out", unread, "in");
    auto* player = root.emplaceNode<qn::record::Player>("player");
    player->setFile(file);
    player->setRate(0);
    player->setClock(true);
    ASSERT_TRUE(root.start());
    const std::string warning = "player: the tree has not come to rest for 2 s, so the replay "
                                "waits: unread.in is not emptied by a worker waiting on it";
    // Leaves ample room beyond the 2 s after which the warning is due.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.texts(qn::LogKind::Warning).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Compares the whole list, so a second warning or a different one fails too.
    EXPECT_EQ(log.texts(qn::LogKind::Warning), std::vector<std::string>{warning});
    EXPECT_EQ(player->played(), 1u); // the first message, then waiting
    root.stop();
    root.deinit();
    c.disconnect();
}

TEST(Player, PlaysChosenTopicsFromAnOffsetAndRefusesWhatTheTreeCannotTake) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    recordSample(file);
    {
        // The offset counts from the recording's first message, however close the next ones.
        const std::string timed = dir / "timed.mcap";
        // With an offset of 100 ms the messages at 0, 30, 60 and 90 are left out, and those at 120
        // and 150, numbers 4 and 5, are played.
        writeTimed(timed, 1'000'000'000, {0, 30, 60, 90, 120, 150});
        Pipeline p;
        auto* player = p.root.emplaceNode<qn::record::Player>("player");
        player->setFile(timed);
        player->setRate(0);
        player->property("start")->value().setFromString("100ms");
        std::promise<void> finished;
        player->setFinishedHandler([&] { finished.set_value(); });
        ASSERT_TRUE(p.root.start());
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        p.root.stop();
        p.root.deinit();
        EXPECT_EQ(p.sink->seen, (std::vector<std::string>{"4 m", "5 m"}));
    }
    {
        Pipeline p;
        auto* player = p.root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        // Replaces "second" alone, so "source" takes part in the start as usual and the sink
        // receives just the five "other" entries.
        player->setOutputs({"second.out"});
        player->setRate(0);
        std::promise<void> finished;
        player->setFinishedHandler([&] { finished.set_value(); });
        ASSERT_TRUE(p.root.start());
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        EXPECT_EQ(p.source->state(), qn::NodeBase::State::Running); // not replaced
        p.root.stop();
        p.root.deinit();
        EXPECT_EQ(p.sink->seen, (std::vector<std::string>{"other 0", "other 4", "other 8",
                                                          "other 12", "other 16"}));
    }
    {
        Pipeline p;
        auto* player = p.root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        player->setOutputs({"source.nothing"});
        // Called directly and not through a start, so the exception itself reaches the test.
        EXPECT_THROW_MSG(player->takeOver(), std::runtime_error,
                         file + ": no topic \"source.nothing\" to play");
    }
    {
        // The file does hold "source.out" here, but this tree has no such output: the reverse of
        // the case before.
        qn::NodeBase root;
        auto* player = root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
        player->setOutputs({"source.out"});
        EXPECT_THROW_MSG(player->takeOver(), std::runtime_error,
                         "player: the tree has no output \"source.out\" to play " + file + " into");
    }
}

TEST(Reader, GivesTheMessagesOfATopicAsTheirType) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    recordSample(file);
    qn::record::Reader reader(file);
    // In alphabetical order, although source.out was sent first.
    EXPECT_EQ(reader.topics(), (std::vector<std::string>{"second.out", "source.out"}));
    std::vector<std::uint32_t> indexes;
    for (const auto& sample : reader.messages<Sample>("source.out")) {
        indexes.push_back(sample->index);
        EXPECT_EQ(sample->text, "s" + std::to_string(sample->index));
    }
    EXPECT_EQ(indexes.size(), 20u);
    EXPECT_EQ(indexes.back(), 19u);
    qn::record::Recorded r;
    // The range above and next() share one position in the file, so nothing is left to read until
    // rewind() is called.
    EXPECT_FALSE(reader.next(r)); // the range read to the end
    reader.rewind();
    ASSERT_TRUE(reader.next(r, {"second.out"}));
    EXPECT_EQ(r.type, "test::Sample");
    // This message was sent after the first of source.out and still has number 0: sequence numbers
    // run separately for each topic.
    EXPECT_EQ(r.sequence, 0u);
    // The type is checked by the call to messages() itself, before any message is taken from the
    // range.
    EXPECT_THROW_MSG(reader.messages<qn::test::Held>("source.out"), std::runtime_error,
                     file + ": source.out holds test::Sample, not test::Held");
    EXPECT_THROW_MSG(reader.typeOf("nothing"), std::runtime_error, file + ": no topic \"nothing\"");
}

} // namespace
