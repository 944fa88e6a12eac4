// The node types of the example pipeline: a test-pattern source, a frame analyzer, a rate monitor,
// and the root that assembles them.
#pragma once

#include "messages.hpp"

#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/fpscounter.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pipeline {

/// Registers the node types below in the default registry under their class names.
void registerNodeTypes();

/// Produces frames of a moving test pattern on its own thread, at a fixed rate, each with an
/// orientation that spins about a fixed axis.
///
/// Properties: width, height, pattern, format (read-only), rate, frames, spin. Output "frames"
/// (`Frame`). The frames are sent
/// by a periodic activity, which runs while the node runs.
class TestPatternSource : public qn::NodeBase {
public:
    TestPatternSource();

    /// Called once, on the source's thread, after the last of `frames` frames has been sent.
    /// Set it before the node starts.
    void setFinishedHandler(std::function<void()> handler);

private:
    // Copied when the node starts, the live ones (size, pattern, rate) again before each frame,
    // on the activity's thread, so that nothing the activity reads changes under it.
    struct Settings {
        int width;
        int height;
        bool flat;
        double rate;
        unsigned long frames;
        double spin;
    };

    bool checkSettings() const;
    bool produce();

    int width_ = 320;
    int height_ = 240;
    std::string pattern_ = "stripes";
    std::string format_ = "gray8";
    unsigned long frames_ = 90;
    double spin_ = 45;

    std::function<void()> finished_;
    Settings settings_{};
    unsigned long next_ = 0;
    qn::Output<Frame>* output_ =
        emplaceOutput<qn::Output<Frame>>("frames", "the frames, oldest first");
    // Last: joined before anything it uses goes.
    qn::PeriodicActivity activity_{*this, [this] { return produce(); }, 30};
};

/// Converts each frame's orientation to a rotation matrix and computes one statistic of its
/// pixels, on its own thread, fed by a bounded queue.
///
/// Property: statistic (mean, minimum, maximum, deviation). Input "frames" (`Frame`, queued),
/// output "analysis" (`Analysis`, sent on the analyzer's thread).
class FrameAnalyzer : public qn::NodeBase {
public:
    enum Statistic : int { Mean = 0, Minimum = 1, Maximum = 2, Deviation = 3 };
    /// Frames waiting beyond this many are dropped, oldest first.
    static constexpr std::size_t queueCapacity = 8;

    FrameAnalyzer();

private:
    void analyze(std::shared_ptr<const Frame> frame);

    int statistic_ = Mean;
    // The statistic in use, copied when the node starts and when it changes (it is live).
    Statistic running_ = Mean;
    std::string runningName_;
    qn::QueuedInput<Frame>* input_ =
        emplaceInput<qn::QueuedInput<Frame>>("frames", queueCapacity, "frames to analyze");
    qn::Output<Analysis>* output_ =
        emplaceOutput<qn::Output<Analysis>>("analysis", "one analysis per frame");
    qn::WorkerActivity<Frame> worker_{
        *this, *input_, [this](std::shared_ptr<const Frame> frame) { analyze(std::move(frame)); }};
};

/// Measures the rate of the analyses it receives and prints one line an interval while they
/// come, from a periodic activity (so a replay on the recording's time prints the same lines).
///
/// Properties: window (how many frames the rate is averaged over), interval (between two lines).
/// Input "analysis" (`Analysis`), handled on the sender's thread.
class RateMonitor : public qn::NodeBase {
public:
    RateMonitor();

private:
    void receive(const std::shared_ptr<const Analysis>& analysis);
    void printRate();

    unsigned long window_ = 30;
    std::chrono::milliseconds interval_{1000};

    // Made at initialization, when the window is known. Siblings start and stop in name order,
    // whatever their place in the pipeline, so the sending thread may already run when the
    // monitor's start callback does, or still run during its stop: the mutex keeps them apart.
    std::mutex mutex_;
    std::unique_ptr<qn::FpsCounter> counter_;
    float fps_ = 0;
    unsigned long received_ = 0;
    unsigned long printed_ = 0; // received_ at the last line
    std::shared_ptr<const Analysis> last_;
    // Last: joined before anything it uses goes. Its rate is set from the interval at the start.
    qn::PeriodicActivity lines_{*this, [this] { printRate(); }, 1};
};

/// The root: creates source, analyzer and monitor by type name, connects them, and publishes
/// their properties as its own (prefixed "source_", "analyzer_", "monitor_") so that they are
/// kept in the configuration file.
class Pipeline : public qn::NodeBase {
public:
    Pipeline();

private:
    // Declared in the derived class, so they are ended before the base destroys the children:
    // no message can reach a node that is already gone.
    std::vector<qn::ScopedConnection> connections_;
};

} // namespace pipeline
