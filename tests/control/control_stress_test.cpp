// Live settings under load: a source at full rate and a worker, their live properties set over
// the endpoint while a client reads the tree a thousand times a second.
#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/control/control.hpp>
#include <qn/live.hpp>

#include "http_client.hpp"

#include <args.hpp>
#include <stress.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

namespace {

using boost::beast::http::verb;
using Json = nlohmann::json;

// Carries the source's width at the moment of the send; typeName is the text by which output and
// input are matched on connecting.
struct Sample : qn::Message<Sample> {
    static constexpr const char* typeName = "stress::Sample";
    int width = 0;
};

// Runs produce() from activity_ and sends what it makes through output_. Members are initialised
// before the constructor body, which is why the properties can already refer to activity_. It is
// declared last and so destroyed first, while width_ and output_, which its callback uses, still
// exist.
class Source : public qn::NodeBase {
public:
    Source() {
        // width_ is a plain int that produce() reads without a lock, so the property is tied to
        // the settings of the very activity that runs produce().
        addProperty("width", qn::live(qn::bindProperty(width_, "width", qn::range(1, 100000)),
                                      activity_.liveSettings()));
        addProperty("rate", activity_.makeRateProperty("runs a second"));
    }

private:
    void produce() {
        auto sample = std::make_shared<Sample>();
        sample->width = width_;
        output_->send(sample);
    }

    int width_ = 1;
    qn::Output<Sample>* output_ = emplaceOutput<qn::Output<Sample>>("samples");
    qn::PeriodicActivity activity_{*this, [this] { produce(); }, 0};
};

// Collects what the worker handled for the test's main thread to read: widths_ under mutex_, the
// count as an atomic that needs no lock.
class Sink : public qn::NodeBase {
public:
    Sink() {
        addProperty("scale", qn::live(qn::bindProperty(scale_, "scale"), worker_.liveSettings()));
    }
    std::set<int> widths() const {
        // The set is copied while the lock is held, so the caller can walk its copy as the worker
        // goes on inserting.
        std::lock_guard<std::mutex> lock(mutex_);
        return widths_;
    }
    unsigned long handled() const { return handled_.load(); }

private:
    void handle(const std::shared_ptr<const Sample>& sample) {
        const int scaled = sample->width * scale_;
        std::lock_guard<std::mutex> lock(mutex_);
        widths_.insert(scaled);
        handled_.fetch_add(1);
    }

    int scale_ = 1;
    mutable std::mutex mutex_;
    std::set<int> widths_;
    std::atomic<unsigned long> handled_{0};
    qn::QueuedInput<Sample>* input_ = emplaceInput<qn::QueuedInput<Sample>>("samples", 64);
    // Must follow input_, which its initialiser dereferences.
    qn::WorkerActivity<Sample> worker_{*this, *input_,
                                       [this](std::shared_ptr<const Sample> s) { handle(s); }};
};

class Tree : public qn::NodeBase {
public:
    Tree() {
        emplaceNode<Source>("source");
        sink_ = emplaceNode<Sink>("sink");
        // Held as a scoped connection: members of Tree are destroyed before its NodeBase part, so
        // the subscription ends first.
        connection_ = qn::connect(node("source"), "samples", node("sink"), "samples");
        publishChildProperties("source", "source_");
    }
    Sink* sink_ = nullptr;

private:
    qn::ScopedConnection connection_;
};

} // namespace

TEST(ControlStress, LiveSetsWhileTheTreeRunsAtFullRateAndIsReadAtOneKilohertz) {
    qn::test::Watchdog watchdog("ControlStress");
    qn::test::Args args({});
    char** argv = args.argv();
    auto made = std::make_unique<Tree>();
    // Taken now, because made is empty once the tree has moved into the application.
    Sink* sink = made->sink_;
    qn::Application app(args.argc(), argv, std::move(made));
    qn::control::ControlNode& control = qn::control::enableControl(app);
    app.loadProperties();
    ASSERT_TRUE(app.run());
    const std::string address = control.address();
    const std::map<std::string, std::string> json{{"Host", qn::test::hostOf(address)},
                                                  {"Content-Type", "application/json"}};

    qn::test::StressDeadline deadline(std::chrono::milliseconds(2000));
    std::atomic<unsigned long> reads{0};
    std::atomic<unsigned long> failures{0};
    std::thread reader([&] {
        // The schedule is absolute: after a 5 ms read, next already lies in the past and reads
        // follow back to back until they have caught up.
        auto next = std::chrono::steady_clock::now();
        while (deadline.running()) {
            const auto answer = qn::test::httpRequest(address, verb::get, "/tree", json);
            reads.fetch_add(1);
            // Four nodes are the root, source, sink and the control node. The body is parsed only
            // after a 200, since a parse error thrown in this thread would end the program.
            if (answer.status != 200 || Json::parse(answer.body)["nodes"].size() != 4) {
                failures.fetch_add(1);
            }
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    unsigned long sets = 0;
    for (int i = 0; deadline.running(); ++i) {
        const int width = 2 + i % 50;
        // For i = 4 this asks for width 6, scale 2 and rate "0"; one request thus changes both
        // nodes, through a published name and through dotted paths.
        const Json body = {{"source_width", std::to_string(width)},
                           {"sink.scale", std::to_string(1 + i % 3)},
                           {"source.rate", i % 2 == 0 ? "0" : "20000"}};
        const auto answer =
            qn::test::httpRequest(address, verb::put, "/properties", json, body.dump());
        ++sets;
        const Json reply = Json::parse(answer.body);
        if (answer.status != 200 || reply["values"]["source_width"] != std::to_string(width)) {
            failures.fetch_add(1);
            std::cerr << answer.body << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The reader ends before the application quits, so no read meets a closing endpoint and the
    // counters are final.
    reader.join();
    app.quit();
    std::cout << "stress: " << reads.load() << " tree reads, " << sets << " live sets, "
              << sink->handled() << " messages in " << deadline.elapsedSeconds() << " s"
              << std::endl;
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(reads.load(), 20u);         // fewer under the sanitizers, which slow each reading
    // A width stuck at its initial 1 would give at most 1, 2 and 3 through the three scales; a
    // fourth value needs a changed width.
    EXPECT_GT(sink->widths().size(), 3u); // the sink saw the widths change while it ran
}
