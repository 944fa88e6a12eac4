/*
 * Checks tracing from the stamp on a single message up to what a whole application prints. Small
 * trees of nodes are built, frames are sent through them, and the stamps, latency figures, send
 * counts and JSON trace events are compared with what that number of frames must give. One tree
 * hands its frames to a second thread through a queue, to show a trace crossing threads; a simpler
 * one is run inside an application. A trace file is read only after tracing was stopped, its
 * writer closed or the application quit.
 */
#include <qn/trace.hpp>

#include "../src/trace_writer.hpp"
#include "support/args.hpp"
#include "support/environment.hpp"
#include "support/expect_throw.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <qn/application.hpp>
#include <qn/connection.hpp>
#include <qn/describe.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::MatchesRegex;

struct Frame : qn::Message<Frame> {
    // The name under which a port's message type appears in the described table, as the last test
    // expects.
    static constexpr const char* typeName = "test::Frame";
    int index = 0;
};
struct Result : qn::Message<Result> {
    static constexpr const char* typeName = "test::Result";
    int index = 0;
};

// Tracing is process-wide: every test leaves it off.
class Traced : public testing::Test {
protected:
    // Starting also clears earlier measurements, so the exact counts in these tests do not depend
    // on which test ran before.
    void SetUp() override { qn::Tracing::start(); }
    // Runs even when an ASSERT has left the test body early, so a failing test does not hand
    // active tracing to the next one.
    void TearDown() override { qn::Tracing::stop(); }
};

// source.frames -> worker.frames (queued, popped on a thread of the test) -> worker.results ->
// sink.results (handled at once, the chain's end).
class Chain {
public:
    Chain() {
        auto* source = root_.emplaceNode<qn::NodeBase>("source");
        auto* worker = root_.emplaceNode<qn::NodeBase>("worker");
        auto* sink = root_.emplaceNode<qn::NodeBase>("sink");
        frames_ = source->emplaceOutput<qn::Output<Frame>>("frames");
        queue_ = worker->emplaceInput<qn::QueuedInput<Frame>>("frames", 16);
        results_ = worker->emplaceOutput<qn::Output<Result>>("results");
        // The handler keeps `this`, so a Chain has to stay where it was built. It runs inside
        // results_->send(), which here means on the worker thread when run() is used.
        sinkInput_ = sink->emplaceInput<qn::Input<Result>>(
            "results", [this](const std::shared_ptr<const Result>& r) { received_.push_back(r); });
        connections_.emplace_back(qn::connect(frames_, queue_));
        connections_.emplace_back(qn::connect(results_, sinkInput_));
    }

    // Sends `count` frames and lets a worker thread turn each into a result.
    std::vector<std::shared_ptr<Frame>> run(int count) {
        std::vector<std::shared_ptr<Frame>> sent;
        // Started before the first send, so frames are taken while others are still being sent.
        // The counted loop needs no stop signal: it ends after `count` frames.
        std::thread worker([this, count] {
            for (int i = 0; i < count; ++i) {
                // The limit keeps a lost frame from hanging the join: after 10 s without one the
                // worker gives up, and the caller sees too few results.
                const auto frame = queue_->pop(10s);
                if (!frame) {
                    return;
                }
                auto result = std::make_shared<Result>();
                result->index = frame->index;
                // Sent while the frame is still being handled, that is before the next pop; this
                // is what makes the result continue the frame's trace.
                results_->send(result);
            }
            queue_->pop(0s); // ends the last handling, as a worker's next pop does
        });
        for (int i = 0; i < count; ++i) {
            auto frame = std::make_shared<Frame>();
            frame->index = i;
            frames_->send(frame);
            sent.push_back(frame);
        }
        // The worker fills received_ without a lock, so callers may read it only because the
        // thread has been joined here.
        worker.join();
        return sent;
    }

    // Declared first, so destroyed last: members go in reverse order, and connections_ and
    // received_ are gone before the nodes whose ports the raw pointers name.
    qn::NodeBase root_;
    qn::Output<Frame>* frames_;
    qn::QueuedInput<Frame>* queue_;
    qn::Output<Result>* results_;
    qn::Input<Result>* sinkInput_;
    std::vector<std::shared_ptr<const Result>> received_;
    std::vector<qn::ScopedConnection> connections_;
};

// An id of 0 means that a message has no trace. The port queries return an empty result when
// tracing is off, not figures of zero.
TEST(Tracing, OffLeavesMessagesAndPortsAsTheyWere) {
    Chain chain;
    const auto sent = chain.run(2);
    EXPECT_EQ(sent[0]->traceStamp().id, 0u);
    // at() throws if fewer than two results came through, where [] would read past the end.
    EXPECT_EQ(chain.received_.at(1)->traceStamp().id, 0u);
    EXPECT_FALSE(qn::inputLatency(*chain.queue_));
    EXPECT_FALSE(qn::outputRate(*chain.frames_));
}

TEST_F(Traced, ATraceFollowsItsMessageAcrossAQueueAndAThread) {
    Chain chain;
    const auto sent = chain.run(3);
    ASSERT_EQ(chain.received_.size(), 3u);
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        const qn::TraceStamp frame = sent[i]->traceStamp();
        const qn::TraceStamp result = chain.received_[i]->traceStamp();
        EXPECT_NE(frame.id, 0u);
        EXPECT_EQ(result.id, frame.id);
        // The result takes over the time at which its frame was first sent, not that of its own
        // send, so an age taken from it spans the whole chain.
        EXPECT_EQ(result.originNs, frame.originNs);
        EXPECT_STREQ(result.origin, "source.frames");
        ids.insert(frame.id);
    }
    EXPECT_EQ(ids.size(), 3u); // one trace per frame

    const auto queued = qn::inputLatency(*chain.queue_);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->path, "worker.frames");
    EXPECT_TRUE(queued->queued);
    // The worker sends a result while handling a frame, so the chain goes on from here. That is
    // also why no age is counted at this input below.
    EXPECT_FALSE(queued->chainEnd);
    EXPECT_EQ(queued->queueWait.count, 3u);
    EXPECT_EQ(queued->delivery.count, 3u);
    // A handling on a queued input ends at the next pop: pops two and three close the first two,
    // and the extra pop(0s) in run() closes the third. Without it the count would be 2.
    EXPECT_EQ(queued->handling.count, 3u);
    EXPECT_EQ(queued->age.count, 0u);
    // Delivery runs from the send to the start of handling and so contains the wait in the queue.
    // What holds for each message holds for the two maxima.
    EXPECT_GE(queued->delivery.max, queued->queueWait.max);

    const auto end = qn::inputLatency(*chain.sinkInput_);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->chainEnd);
    EXPECT_EQ(end->age.count, 3u);
    EXPECT_EQ(end->handling.count, 3u);
    // The age at the end covers the queue wait before it.
    EXPECT_GE(end->age.max.count() * 65 / 64, queued->queueWait.p50.count());

    EXPECT_EQ(qn::outputRate(*chain.frames_)->sent, 3u);
    const std::vector<std::string> lines = qn::Tracing::reportLines();
    // Two inputs give a latency line each, and the single chain end adds an age line. The latency
    // lines come in path order, "sink" before "worker", not in the order of the flow.
    ASSERT_EQ(lines.size(), 3u);
    const std::string summary = "p50 [0-9.]+(ns|us|ms|s), p99 [0-9.]+(ns|us|ms|s), "
                                "max [0-9.]+(ns|us|ms|s), count 3";
    EXPECT_THAT(lines[0], MatchesRegex("latency sink.results: send to handling " + summary));
    // Only the queued input has the "in queue" part; MatchesRegex compares the whole line, so the
    // sink's pattern above would fail if it had one too.
    EXPECT_THAT(lines[1], MatchesRegex("latency worker.frames: send to handling " + summary +
                                       "; in queue " + summary));
    EXPECT_THAT(lines[2], MatchesRegex("age at sink.results: " + summary));
}

TEST_F(Traced, AMessageKeepsItsFirstStampAndAScopeChoosesTheTraceContinued) {
    qn::NodeBase root;
    auto* node = root.emplaceNode<qn::NodeBase>("fusion");
    auto* images = node->emplaceOutput<qn::Output<Frame>>("images");
    auto* depths = node->emplaceOutput<qn::Output<Frame>>("depths");
    auto* fused = node->emplaceOutput<qn::Output<Result>>("fused");
    std::shared_ptr<const Frame> lastImage;
    std::shared_ptr<const Result> last;
    auto* imageIn = node->emplaceInput<qn::Input<Frame>>(
        "image", [&](const std::shared_ptr<const Frame>& f) { lastImage = f; });
    // Reads lastImage without a null check, so an image must have been sent before anything goes
    // out on `depths`.
    auto* depthIn = node->emplaceInput<qn::Input<Frame>>("depth", [&](const Frame&) {
        // Until the handler returns, sends on this thread continue the image's trace. Without the
        // scope the fused result would join the trace of the depth message being handled.
        const qn::TraceScope continued(*lastImage);
        fused->send(std::make_shared<Result>());
    });
    auto* fusedIn = node->emplaceInput<qn::Input<Result>>(
        "fusedIn", [&](const std::shared_ptr<const Result>& r) { last = r; });
    // Declared after the variables that the handlers capture by reference, so the connections are
    // cut before those variables go.
    qn::ScopedConnection a(qn::connect(images, imageIn));
    qn::ScopedConnection b(qn::connect(depths, depthIn));
    qn::ScopedConnection c(qn::connect(fused, fusedIn));

    auto image = std::make_shared<Frame>();
    images->send(image);
    const qn::TraceStamp first = image->traceStamp();
    // This also runs the depth handler, so `last` is already set here. Only the later send of
    // `depth`, a message with a trace of its own, can show which of two traces was chosen.
    depths->send(image); // sent again: the stamp stays
    EXPECT_EQ(image->traceStamp().id, first.id);
    EXPECT_STREQ(image->traceStamp().origin, "fusion.images");

    auto depth = std::make_shared<Frame>();
    depths->send(depth);
    ASSERT_TRUE(last);
    EXPECT_NE(depth->traceStamp().id, first.id);
    EXPECT_EQ(last->traceStamp().id, first.id); // the image's trace, not the depth's
    // A copy is a new message; assigning keeps the stamp of the one assigned to.
    Frame copy(*image);
    // Were the stamp copied, the copy would count as already traced and its own first send would
    // not begin a trace.
    EXPECT_EQ(copy.traceStamp().id, 0u);
    *depth = *image;
    EXPECT_NE(depth->traceStamp().id, first.id);
}

TEST_F(Traced, AThrowingHandlerLeavesTheThreadOutsideTheTrace) {
    qn::NodeBase root;
    auto* node = root.emplaceNode<qn::NodeBase>("n");
    auto* out = node->emplaceOutput<qn::Output<Frame>>("out");
    auto* in = node->emplaceInput<qn::Input<Frame>>(
        "in", [](const Frame&) { throw std::runtime_error("refused"); });
    qn::ScopedConnection connection(qn::connect(out, in));
    auto first = std::make_shared<Frame>();
    // The handler runs inside send(), so its exception comes out at the sender and has to unwind
    // the thread's current trace on the way.
    EXPECT_THROW_MSG(out->send(first), std::runtime_error, "refused");
    // Here the exception comes from a lookup inside send() itself and not from a handler; the
    // thread must leave the trace on this path as well.
    EXPECT_THROW_MSG(out->send(99, first), std::out_of_range, "map::at");
    connection.disconnect();
    auto second = std::make_shared<Frame>();
    out->send(second); // no subscriber: nothing to trace
    EXPECT_EQ(second->traceStamp().id, 0u);
    qn::ScopedConnection again(qn::connect(out, in));
    EXPECT_THROW(out->send(second), std::runtime_error);
    // The real check of the test: had either exception left the thread inside the first message's
    // trace, the second message would have continued it and carried the same id.
    EXPECT_NE(second->traceStamp().id, first->traceStamp().id);
}

TEST_F(Traced, StartForgetsEarlierMeasurementsAndRatesCountSends) {
    Chain chain;
    chain.run(4);
    EXPECT_EQ(qn::inputLatency(*chain.sinkInput_)->handling.count, 4u);
    // Starting again while tracing is active is allowed and sets the counts to zero; the existing
    // ports stay known.
    qn::Tracing::start();
    EXPECT_EQ(qn::inputLatency(*chain.sinkInput_)->handling.count, 0u);
    EXPECT_EQ(qn::outputRate(*chain.frames_)->sent, 0u);
    for (int i = 0; i < 5; ++i) {
        // Sent straight from the test's thread, past the queue, so the `frames` output stays at
        // zero while `results` counts five.
        chain.results_->send(std::make_shared<Result>());
        std::this_thread::sleep_for(2ms);
    }
    const auto rate = qn::outputRate(*chain.results_);
    EXPECT_EQ(rate->sent, 5u);
    EXPECT_GT(rate->rate, 0.0);
    // A sleep may last longer than asked but not shorter, so a busy machine only lowers the rate
    // and cannot break this bound: 5 sends in at least 10 ms are at most 500 per second.
    EXPECT_LT(rate->rate, 500.0); // at most one every 2 ms
    const auto rates = qn::Tracing::outputRates();
    // An output that has sent nothing since the restart is still listed, and the list is in path
    // order.
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].path, "source.frames");
    EXPECT_EQ(rates[1].path, "worker.results");
}

TEST(TracingText, DurationsHaveThreeDigitsAndAUnit) {
    // Below 1000 ns the number is printed whole. Above that three digits are kept whatever the
    // size: 1234 ns gives 1.23us, 12345 ns gives 12.3us, 123456 ns gives 123us. A trailing zero
    // stays, as in 1.20s, and seconds are the largest unit, so 75 s does not become minutes.
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {0ns, "0ns"},        {850ns, "850ns"},      {1234ns, "1.23us"},      {12345ns, "12.3us"},
        {123456ns, "123us"}, {4560000ns, "4.56ms"}, {1200000000ns, "1.20s"}, {75s, "75.0s"}};
    for (const auto& c : cases) {
        EXPECT_EQ(qn::formatLatency(c.duration), c.text);
    }
}

// --- the trace file ---

nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    // Parsing throws on an absent, cut off or malformed file, so each test that reads a trace also
    // checks that the file is complete JSON.
    return nlohmann::json::parse(in);
}

// Whether `event` starts during `slice` on the same thread; both ends count. A flow event names no
// slice, and trace viewers join it to one by this same rule. Only the start of `event` is looked
// at, not its duration.
bool within(const nlohmann::json& slice, const nlohmann::json& event) {
    const double ts = event["ts"];
    const double start = slice["ts"];
    const double dur = slice["dur"];
    return slice["tid"] == event["tid"] && slice["pid"] == event["pid"] && ts >= start &&
           ts <= start + dur;
}

TEST(TraceFile, FlowsJoinTheHopsOfOneMessageFromSourceToChainEnd) {
    qn::test::TempDir dir;
    const std::string path = dir / "trace.json";
    qn::Tracing::startFile(path);
    Chain chain;
    const auto sent = chain.run(3);
    qn::Tracing::stop();

    const nlohmann::json trace = readJson(path);
    EXPECT_EQ(trace["otherData"]["droppedEvents"], 0);
    const nlohmann::json& events = trace["traceEvents"];
    std::vector<nlohmann::json> slices;
    std::map<std::string, nlohmann::json> flowStarts, flowEnds;
    std::set<std::string> threadNames;
    for (const auto& e : events) {
        const std::string ph = e["ph"];
        // Phases of the Trace Event Format: "X" is a slice with a duration, "s" and "f" are the
        // start and finish of a flow, "M" is metadata such as a thread's name.
        if (ph == "X") {
            slices.push_back(e);
        } else if (ph == "s") {
            // emplace reports false for an id already present, so this fails if two hops share a
            // flow id and would be drawn as one arrow.
            EXPECT_TRUE(flowStarts.emplace(e["id"], e).second);
        } else if (ph == "f") {
            // Ties the arrow's end to the slice around it; without this field a viewer ties it to
            // the next slice that begins on the thread.
            EXPECT_EQ(e["bp"], "e");
            EXPECT_TRUE(flowEnds.emplace(e["id"], e).second);
        } else if (ph == "M" && e["name"] == "thread_name") {
            threadNames.insert(std::to_string(e["tid"].get<int>()));
        }
    }
    EXPECT_EQ(flowStarts.size(), 6u); // one hop per frame into the queue, one per result
    EXPECT_EQ(flowEnds.size(), 6u);
    // The test's own thread, which sends the frames, and the worker, on which the sink's handler
    // runs too.
    EXPECT_EQ(threadNames.size(), 2u);

    // Follow the second frame: its send, the flow to the worker's handling, the result's send
    // nested in it, the flow to the sink's handling, which ends the chain.
    const std::string trace1 = [&] {
        // The file holds trace ids as hexadecimal text, so the number is put in the same form: an
        // id of 26 is looked up as "0x1a".
        std::ostringstream id;
        id << "0x" << std::hex << sent[1]->traceStamp().id;
        return id.str();
    }();
    const auto sliceNamed = [&](const std::string& name, const std::string& cat) {
        for (const auto& s : slices) {
            // The order matters: a const json must not be indexed with a key it lacks, so "args"
            // is read only once name and category have matched.
            if (s["name"] == name && s["cat"] == cat && s["args"]["trace"] == trace1) {
                return s;
            }
        }
        // Records which slice was absent first; the null value returned then makes the lookups
        // that follow fail as well.
        ADD_FAILURE() << "no " << cat << " slice " << name << " of trace " << trace1;
        return nlohmann::json();
    };
    // Goes from a send slice to the handling it caused: a flow start inside the send, the flow end
    // with the same id, then the "handle" slice around that end. The first match is enough,
    // because each output here has one receiver and so one flow per send.
    const auto follow = [&](const nlohmann::json& send) {
        for (const auto& [id, start] : flowStarts) {
            // count() comes before flowEnds[id] is used, since [] would insert an empty entry for
            // a flow without an end.
            if (within(send, start) && flowEnds.count(id)) {
                for (const auto& s : slices) {
                    if (s["cat"] == "handle" && within(s, flowEnds[id])) {
                        return s;
                    }
                }
            }
        }
        ADD_FAILURE() << "no flow leaves " << send.dump();
        return nlohmann::json();
    };
    const nlohmann::json sourceSend = sliceNamed("source.frames", "send");
    const nlohmann::json workerHandle = follow(sourceSend);
    EXPECT_EQ(workerHandle["name"], "worker.frames");
    // Different threads show that the arrow really crosses the queue.
    EXPECT_NE(workerHandle["tid"], sourceSend["tid"]);
    const nlohmann::json resultSend = sliceNamed("worker.results", "send");
    EXPECT_TRUE(within(workerHandle, resultSend));
    const nlohmann::json sinkHandle = follow(resultSend);
    EXPECT_EQ(sinkHandle["name"], "sink.results");
    EXPECT_EQ(sinkHandle["args"]["chainEnd"], true);
    EXPECT_GE(sinkHandle["args"]["age_us"].get<double>(), 0.0);
    EXPECT_EQ(sinkHandle["args"]["trace"], trace1);

    // The wait in the queue: an async slice from the push to the pop.
    int waits = 0;
    for (const auto& e : events) {
        if (e["ph"] == "b" && e["name"] == "wait worker.frames") {
            ++waits;
        }
    }
    // One wait for each of the three frames; the results add none, as the sink's input has no
    // queue.
    EXPECT_EQ(waits, 3);
}

TEST(TraceFile, AFullBufferDropsAndCountsWithoutBlocking) {
    using qn::detail::TraceWriter;
    qn::test::TempDir dir;
    const std::string path = dir / "trace.json";
    // With an hour between reads nothing is taken out while the thread records, so the point at
    // which the buffer is full is exact.
    TraceWriter::open(path, std::chrono::hours(1)); // read only when closed
    std::thread thread([] {
        qn::detail::TraceEvent event;
        event.kind = qn::detail::TraceEvent::Run;
        // Quotes and a backslash would break the JSON if written as they are; the name must come
        // back unchanged after parsing.
        event.name = "a \"quoted\"\\ name";
        // The first kCapacity events fit and the last ten do not. A record() that waited for room
        // would hang the join below.
        for (std::size_t i = 0; i < TraceWriter::kCapacity + 10; ++i) {
            // Nanoseconds, 1 us apart with 1 ns on top, so that a timestamp cut to whole
            // microseconds would show.
            event.ts = static_cast<std::int64_t>(i) * 1000 + 1;
            TraceWriter::record(event);
        }
    });
    thread.join();
    EXPECT_EQ(TraceWriter::dropped(), 10u);
    TraceWriter::close();
    const nlohmann::json trace = readJson(path);
    EXPECT_EQ(trace["otherData"]["droppedEvents"], 10);
    std::size_t runs = 0;
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "X") {
            EXPECT_EQ(e["name"], "a \"quoted\"\\ name");
            ++runs;
        }
    }
    EXPECT_EQ(runs, TraceWriter::kCapacity);
    // The second event, i = 1, has 1 * 1000 + 1 = 1001 ns, written as 1.001 us.
    EXPECT_EQ(trace["traceEvents"][1]["ts"], 1.001);
}

TEST(TraceFile, AFileThatCannotBeMadeIsRefusedAndTracingStaysOff) {
    EXPECT_THROW_MSG(qn::Tracing::startFile("/nonexistent/dir/trace.json"), std::runtime_error,
                     "cannot write the trace file /nonexistent/dir/trace.json: No such file or "
                     "directory");
    // The failed start must not leave tracing half on, since this test has no fixture to stop it.
    EXPECT_FALSE(qn::Tracing::isActive());
}

// --- the application ---

// A root with a source output feeding a sink input, sent on by hand once the tree runs.
class TinyTree : public qn::NodeBase {
public:
    TinyTree() {
        auto* source = emplaceNode<qn::NodeBase>("source");
        auto* sink = emplaceNode<qn::NodeBase>("sink");
        out_ = source->emplaceOutput<qn::Output<Frame>>("frames");
        // The handler sends nothing on, which makes this input the end of the chain and gives it
        // an age.
        in_ = sink->emplaceInput<qn::Input<Frame>>("frames", [](const Frame&) {});
        connection_ = qn::ScopedConnection(qn::connect(out_, in_));
    }
    void send(int count) {
        for (int i = 0; i < count; ++i) {
            out_->send(std::make_shared<Frame>());
        }
    }

private:
    qn::Output<Frame>* out_;
    qn::Input<Frame>* in_;
    // A member of the derived class, so it disconnects before the base class destroys the nodes
    // and their ports.
    qn::ScopedConnection connection_;
};

// Plays one whole run of an application around a TinyTree and returns the progress lines left once
// those about state changes and loading are taken out. With tracing off nothing should remain.
std::vector<std::string> runTiny(qn::test::Args& args, bool enable, int frames = 2) {
    // Made before the application and so destroyed after it: lines printed while the application
    // is torn down are caught too.
    qn::test::LogCapture log;
    qn::Application app(args.argc(), args.argv(), std::make_unique<TinyTree>());
    if (enable) {
        app.enableTracing();
    }
    app.loadProperties();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. run() comes back while the tree is running, so the frames can be sent next.
    EXPECT_TRUE(app.run());
    static_cast<TinyTree*>(app.rootNode())->send(frames);
    app.quit();
    // quit() has ended the tracing, so the latency lines are logged and the trace file can be
    // read.
    EXPECT_FALSE(qn::Tracing::isActive());
    std::vector<std::string> lines;
    for (const std::string& line : log.texts(qn::LogKind::Progress)) {
        // rfind with position 0 looks only at the start of the line, so this is a prefix test.
        if (line.rfind("State changed", 0) != 0 && line.rfind("load", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(TracedApplication, ARunEndsWithItsLatenciesAndTheTraceFileTheOptionNamed) {
    qn::test::TempDir dir;
    // Unset, so that a value in the environment of whoever runs the tests cannot ask for a trace
    // of its own.
    const qn::test::ScopedVariable variable("QN_TRACE", std::nullopt);
    qn::test::Args args({"--trace=" + (dir / "run.json")});
    const std::vector<std::string> lines = runTiny(args, true);
    // One input gives one latency line and one age line; the third names the file.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_THAT(lines[0], MatchesRegex("latency sink.frames: send to handling p50 .*, count 2"));
    EXPECT_THAT(lines[1], MatchesRegex("age at sink.frames: p50 .*, count 2"));
    EXPECT_EQ(lines[2], "trace written to " + (dir / "run.json"));
    EXPECT_EQ(readJson(dir / "run.json")["otherData"]["droppedEvents"], 0);
}

TEST(TracedApplication, TheEnvironmentAsksForATraceOfAnyApplication) {
    qn::test::TempDir dir;
    {
        const qn::test::ScopedVariable variable("QN_TRACE", dir / "env.json");
        qn::test::Args args({});
        // Tracing is not enabled in code here: the variable alone has to turn it on and name the
        // file.
        const std::vector<std::string> lines = runTiny(args, false);
        ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[2], "trace written to " + (dir / "env.json"));
        EXPECT_TRUE(readJson(dir / "env.json")["traceEvents"].is_array());
    }
    const qn::test::ScopedVariable unset("QN_TRACE", std::nullopt);
    qn::test::Args plain({});
    EXPECT_EQ(runTiny(plain, false), std::vector<std::string>{}); // untraced: no new line
    qn::test::Args enabled({});
    EXPECT_EQ(runTiny(enabled, true).size(), 2u); // the latencies, no file
}

TEST(TracedApplication, DescribingShowsTheColumnsEmptyBeforeARunAndFilledAfter) {
    const qn::test::ScopedVariable variable("QN_TRACE", std::nullopt);
    qn::test::Args args({});
    qn::Application app(args.argc(), args.argv(), std::make_unique<TinyTree>());
    // Untraced: the renderings are those of a library without tracing.
    EXPECT_EQ(qn::toJson(app.describe()).find("latency"), std::string::npos);
    EXPECT_EQ(qn::toTable(app.describe()).find("LATENCY"), std::string::npos);

    app.enableTracing();
    app.loadProperties();
    // Enabling tracing is enough to add the fields, and null marks a port not measured yet, as
    // distinct from a measured count of zero.
    const nlohmann::json before = nlohmann::json::parse(qn::toJson(app.describe()));
    // The root, then "sink" and "source".
    EXPECT_TRUE(before.at("nodes").at(1).at("inputs").at(0).at("latency").is_null());
    EXPECT_TRUE(before.at("nodes").at(2).at("outputs").at(0).at("rate").is_null());
    EXPECT_THAT(qn::toTable(app.describe()),
                testing::HasSubstr("LATENCY p50/p99/max  AGE p50/p99/max  RATE  NOTES"));

    {
        // Keeps the lines of the run out of the test's output. The block ends it before the
        // application is described again.
        qn::test::LogCapture quiet;
        ASSERT_TRUE(app.run());
        static_cast<TinyTree*>(app.rootNode())->send(3);
        app.quit();
    }
    // Described after quit(): the measurements outlive the run and can still be read.
    const nlohmann::json after = nlohmann::json::parse(qn::toJson(app.describe()));
    const nlohmann::json& latency = after.at("nodes").at(1).at("inputs").at(0).at("latency");
    EXPECT_EQ(latency["sendToHandling"]["count"], 3);
    EXPECT_EQ(latency["age"]["count"], 3);
    // Null and not zero, because this input handles messages at once and has no queue to wait in.
    EXPECT_TRUE(latency["inQueue"].is_null());
    EXPECT_EQ(latency["chainEnd"], true);
    EXPECT_GE(latency["handling"]["maxNs"].get<long>(), latency["handling"]["p50Ns"].get<long>());
    EXPECT_EQ(after.at("nodes").at(2).at("outputs").at(0).at("rate").at("sent"), 3);
    // Looks for the row of the sink's input: the latency triple with its count, then the beginning
    // of the age triple. "[num]?s" accepts ns, us, ms and s, as the speed of the machine decides
    // the unit.
    EXPECT_THAT(qn::toTable(app.describe()),
                testing::ContainsRegex("input +frames +test::Frame +[0-9.]+[num]?s/[0-9.]+[num]?s/"
                                       "[0-9.]+[num]?s, count 3 +[0-9.]+[num]?s/"));
}

} // namespace
