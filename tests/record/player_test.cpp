// Tests of replay: a recording played into a tree reaches the same consumers, in order, while
// its producer stays out of the lifecycle; a reader gives the messages back as their types.
#include <qn/connection.hpp>
#include <qn/record/player.hpp>
#include <qn/record/recorder.hpp>

#include "expect_throw.hpp"
#include "sample.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qn::test::Sample;

struct Collector : qn::NodeBase {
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

struct Pipeline {
    Pipeline() {
        qn::test::registerSamples();
        source = root.emplaceNode<qn::test::SourceNode<Sample>>("source");
        other = root.emplaceNode<qn::test::SourceNode<Sample>>("second");
        sink = root.emplaceNode<Collector>("sink");
        connections.push_back(qn::connect(source, "out", sink, "in"));
        connections.push_back(qn::connect(other, "out", sink, "other"));
    }
    ~Pipeline() {
        for (auto& c : connections) {
            c.disconnect();
        }
    }
    qn::NodeBase root;
    qn::test::SourceNode<Sample>* source;
    qn::test::SourceNode<Sample>* other;
    Collector* sink;
    std::vector<qn::Connection> connections;
};

std::vector<std::string> recordSample(const std::string& file) {
    Pipeline p;
    auto* recorder = p.root.emplaceNode<qn::record::Recorder>("recorder");
    recorder->setFile(file);
    EXPECT_TRUE(p.root.start());
    for (std::uint32_t i = 0; i < 20; ++i) {
        p.source->out->send(std::make_shared<Sample>(i, "s" + std::to_string(i)));
        if (i % 4 == 0) {
            p.other->out->send(std::make_shared<Sample>(i, "o"));
        }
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
        std::promise<void> finished;
        player->setFinishedHandler([&] { finished.set_value(); });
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
        EXPECT_EQ(p.sink->seen, live) << "rate " << rate;
        EXPECT_EQ(player->played(), 25u);
    }
}

TEST(Player, PlaysChosenTopicsFromAnOffsetAndRefusesWhatTheTreeCannotTake) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    recordSample(file);
    {
        Pipeline p;
        auto* player = p.root.emplaceNode<qn::record::Player>("player");
        player->setFile(file);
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
        EXPECT_THROW_MSG(player->takeOver(), std::runtime_error,
                         file + ": no topic \"source.nothing\" to play");
    }
    {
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
    EXPECT_EQ(reader.topics(), (std::vector<std::string>{"second.out", "source.out"}));
    std::vector<std::uint32_t> indexes;
    for (const auto& sample : reader.messages<Sample>("source.out")) {
        indexes.push_back(sample->index);
        EXPECT_EQ(sample->text, "s" + std::to_string(sample->index));
    }
    EXPECT_EQ(indexes.size(), 20u);
    EXPECT_EQ(indexes.back(), 19u);
    qn::record::Recorded r;
    EXPECT_FALSE(reader.next(r)); // the range read to the end
    reader.rewind();
    ASSERT_TRUE(reader.next(r, {"second.out"}));
    EXPECT_EQ(r.type, "test::Sample");
    EXPECT_EQ(r.sequence, 0u);
    EXPECT_THROW_MSG(reader.messages<qn::test::Held>("source.out"), std::runtime_error,
                     file + ": source.out holds test::Sample, not test::Held");
    EXPECT_THROW_MSG(reader.typeOf("nothing"), std::runtime_error, file + ": no topic \"nothing\"");
}

} // namespace
