#include "nodes.hpp"

#include <qn/connection.hpp>
#include <qn/live.hpp>
#include <qn/math.hpp>
#include <qn/memorypool.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>
#include <qn/time.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace pipeline {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int maxSide = 16384;

const std::map<int, std::string>& statisticNames() {
    static const std::map<int, std::string> names{{FrameAnalyzer::Mean, "mean"},
                                                  {FrameAnalyzer::Minimum, "minimum"},
                                                  {FrameAnalyzer::Maximum, "maximum"},
                                                  {FrameAnalyzer::Deviation, "deviation"}};
    return names;
}

// Several threads print; a line written in one piece is not broken up by another one.
void printLine(std::ostream& stream, const std::string& line) {
    stream << line + '\n' << std::flush;
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(decimals);
    text << value;
    return text.str();
}

// The orientation of frame `index`: `spin` degrees per second about a tilted axis, as a rotation
// vector with its angle kept in [0, 2 pi).
Vec3 orientationAt(unsigned long index, double rate, double spin) {
    const double seconds = static_cast<double>(index) / rate;
    const double angle = std::fmod(seconds * spin * pi / 180.0, 2 * pi);
    const double a = 1.0 / std::sqrt(3.0);
    const double turned = angle < 0 ? angle + 2 * pi : angle;
    return Vec3{a * turned, a * turned, a * turned};
}

std::shared_ptr<Frame> makeFrame(unsigned long index, int width, int height, bool flat, double rate,
                                 double spin) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    qn::PoolBuffer pixels = qn::globalMemoryPool().acquire(size);
    auto* out = reinterpret_cast<unsigned char*>(pixels.data());
    // Diagonal stripes that move by a few pixels a frame, or one middle grey.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)] =
                flat
                    ? 128
                    : static_cast<unsigned char>((x + y + static_cast<int>(index % 64) * 4) & 0xff);
        }
    }
    return std::make_shared<Frame>(std::move(pixels), width, height, index, qn::timestamp_us(),
                                   orientationAt(index, rate, spin));
}

double computeStatistic(const Frame& frame, FrameAnalyzer::Statistic statistic) {
    const unsigned char* pixels = frame.pixels();
    const std::size_t count = frame.pixelCount();
    switch (statistic) {
    case FrameAnalyzer::Minimum:
        return *std::min_element(pixels, pixels + count);
    case FrameAnalyzer::Maximum:
        return *std::max_element(pixels, pixels + count);
    case FrameAnalyzer::Mean:
    case FrameAnalyzer::Deviation:
        break;
    }
    double sum = 0;
    double squares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += pixels[i];
        squares += static_cast<double>(pixels[i]) * pixels[i];
    }
    const double mean = sum / static_cast<double>(count);
    if (statistic == FrameAnalyzer::Mean) {
        return mean;
    }
    return std::sqrt(std::max(0.0, squares / static_cast<double>(count) - mean * mean));
}

std::string describe(const Analysis& analysis) {
    return "frame " + std::to_string(analysis.index) + " " + std::to_string(analysis.width) + "x" +
           std::to_string(analysis.height) + ", turned " + fixed(analysis.angleDegrees, 1) +
           " deg, " + analysis.statisticName + " " + fixed(analysis.statistic, 1);
}

} // namespace

void registerNodeTypes() {
    qn::NodeRegistry* registry = qn::NodeRegistry::defaultRegistry();
    registry->registerNode<TestPatternSource>("TestPatternSource");
    registry->registerNode<FrameAnalyzer>("FrameAnalyzer");
    registry->registerNode<RateMonitor>("RateMonitor");
}

// --- TestPatternSource ---

TestPatternSource::TestPatternSource() {
    // Size and pattern may change while the source runs: the activity takes them between frames.
    qn::LiveSettings& betweenFrames = activity_.liveSettings();
    addProperty("width",
                qn::live(qn::bindProperty(width_, "frame width in pixels", qn::range(1, maxSide)),
                         betweenFrames));
    addProperty("height",
                qn::live(qn::bindProperty(height_, "frame height in pixels", qn::range(1, maxSide)),
                         betweenFrames));
    addProperty("pattern", qn::live(qn::bindProperty(pattern_, "what the frames show",
                                                     qn::oneOf({"stripes", "flat"})),
                                    betweenFrames));
    addProperty("format", qn::bindProperty(format_, "pixel format of the frames", qn::readOnly()));
    addProperty("rate",
                activity_.makeRateProperty("frames per second", qn::above(0.0).atMost(10000.0)));
    addProperty("frames", qn::bindProperty(frames_, "frames to produce before the program "
                                                    "ends; 0 runs until SIGINT or SIGTERM"));
    addProperty("spin", qn::bindProperty(spin_, "rotation of the orientation, degrees/second"));

    setInitCallback([this] { return checkSettings(); });
    setStartCallback([this] {
        settings_ = {width_, height_, pattern_ == "flat", activity_.rate(), frames_, spin_};
        next_ = 0;
        printLine(std::cout, objectPath() + ": " + std::to_string(width_) + "x" +
                                 std::to_string(height_) + " at " + qn::toString(settings_.rate) +
                                 " fps, " +
                                 (frames_ == 0 ? std::string("until stopped")
                                               : std::to_string(frames_) + " frames"));
        return true;
    });
}

void TestPatternSource::setFinishedHandler(std::function<void()> handler) {
    finished_ = std::move(handler);
}

bool TestPatternSource::checkSettings() const {
    // Width, height and rate are kept within their ranges by their properties.
    if (!std::isfinite(spin_)) {
        printLine(std::cerr, objectPath() + ": spin must be a finite number");
        return false;
    }
    return true;
}

// One frame per run of the activity; the run after the last frame ends it (whatever the sends
// did) and tells the program.
bool TestPatternSource::produce() {
    if (settings_.frames != 0 && next_ >= settings_.frames) {
        if (finished_) {
            finished_();
        }
        return false;
    }
    const unsigned long index = next_++;
    // The live settings, as they are between two frames.
    settings_.width = width_;
    settings_.height = height_;
    settings_.flat = pattern_ == "flat";
    settings_.rate = activity_.rate();
    output_->send(makeFrame(index, settings_.width, settings_.height, settings_.flat,
                            settings_.rate, settings_.spin));
    return true;
}

// --- FrameAnalyzer ---

FrameAnalyzer::FrameAnalyzer() {
    // Degraded while the frames stop or come at less than half the source's default rate.
    input_->expectRate(30.0, 0.5);
    // Live: the worker takes a new statistic between two frames.
    addProperty("statistic", qn::live(qn::bindEnumProperty(statistic_, statisticNames(),
                                                           "statistic of the pixels"),
                                      worker_.liveSettings()));

    setStartCallback([this] {
        running_ = static_cast<Statistic>(statistic_);
        runningName_ = statisticNames().at(running_);
        return true;
    });
    // The worker has handled every queued frame by the time this runs.
    setStopCallback([this] {
        if (const unsigned long dropped = input_->droppedCount(); dropped > 0) {
            printLine(std::cout, objectPath() + ": " + std::to_string(dropped) +
                                     " frames dropped, the queue was full");
        }
    });
}

void FrameAnalyzer::analyze(std::shared_ptr<const Frame> frame) {
    auto analysis = std::make_shared<Analysis>();
    analysis->index = frame->index;
    analysis->timestamp = frame->timestamp;
    analysis->width = frame->width;
    analysis->height = frame->height;
    analysis->rotation = qn::math::rodrigues(frame->orientation);
    const Mat3& r = analysis->rotation;
    const double cosine = (r(0, 0) + r(1, 1) + r(2, 2) - 1) / 2;
    analysis->angleDegrees = std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / pi;
    if (running_ != static_cast<Statistic>(statistic_)) {
        running_ = static_cast<Statistic>(statistic_);
        runningName_ = statisticNames().at(running_);
    }
    analysis->statisticName = runningName_;
    analysis->statistic = computeStatistic(*frame, running_);
    frame.reset(); // the pool block can be reused while the analysis travels on
    output_->send(std::move(analysis));
}

// --- RateMonitor ---

RateMonitor::RateMonitor() {
    addProperty("window",
                qn::bindProperty(window_, "frames the rate is averaged over", qn::atLeast(2ul)));
    using namespace std::chrono_literals;
    addProperty("interval", qn::bindProperty(interval_, "time between two lines of the rate",
                                             qn::range(100ms, 1min)));
    emplaceInput<qn::Input<Analysis>>(
        "analysis", [this](const std::shared_ptr<const Analysis>& analysis) { receive(analysis); },
        "the analyses to count");

    setInitCallback([this] {
        counter_ = std::make_unique<qn::FpsCounter>(window_);
        return true;
    });
    setStartCallback([this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        received_ = 0;
        printed_ = 0;
        fps_ = 0;
        last_.reset();
        counter_->reset();
        lines_.setRate(1 / std::chrono::duration<double>(interval_).count());
        return true;
    });
    setStopCallback([this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        printLine(std::cout, objectPath() + ": " + std::to_string(received_) + " frames received" +
                                 (last_ ? ", last: " + describe(*last_) : std::string()));
        last_.reset();
    });
}

void RateMonitor::receive(const std::shared_ptr<const Analysis>& analysis) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    last_ = analysis;
    // On the activities' clock: the recording's time in a replay that follows it.
    fps_ = counter_->trigger(qn::ActivityClock::program().now());
}

// The first run, at the start, finds nothing yet; later ones print only when analyses came.
void RateMonitor::printRate() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!last_ || received_ == printed_) {
        return;
    }
    printed_ = received_;
    printLine(std::cout, objectPath() + ": " + fixed(fps_, 1) + " fps, " + describe(*last_));
}

// --- Pipeline ---

Pipeline::Pipeline() {
    qn::NodeRegistry* registry = qn::NodeRegistry::defaultRegistry();
    auto* source = emplaceNode("source", registry->createNodeInstance("TestPatternSource"));
    auto* analyzer = emplaceNode("analyzer", registry->createNodeInstance("FrameAnalyzer"));
    auto* monitor = emplaceNode("monitor", registry->createNodeInstance("RateMonitor"));

    connections_.emplace_back(qn::connect(source, "frames", analyzer, "frames"));
    connections_.emplace_back(qn::connect(analyzer, "analysis", monitor, "analysis"));

    publishChildProperties("source", "source_");
    publishChildProperties("analyzer", "analyzer_");
    publishChildProperties("monitor", "monitor_");

    // Children would stop in name order (analyzer first); stopping upstream first lets every
    // frame already sent be analysed and counted.
    setStopCallback([source, analyzer, monitor] {
        source->stop();
        analyzer->stop();
        monitor->stop();
    });
}

} // namespace pipeline
