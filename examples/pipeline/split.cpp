/*
 * Splits the pipeline into a sending and a receiving node tree joined by a ZeroMQ bridge.
 * SourceHalf passes the test pattern's frames to a bridge sender; AnalyzerHalf passes received
 * frames to the analyzer, whose results go both to the monitor and back to the half itself, which
 * records their indices. Both constructors create their children by type name, so
 * registerNodeTypes() and registerSplitTypes() must have run first. The start and stop callbacks
 * impose the order in which the children run. The recorded indices are shared between threads
 * under a mutex, while the idle watch works on its own count and time.
 */
#include "split.hpp"

#include <qn/messageregistry.hpp>
#include <qn/property.hpp>
#include <qn/zmq/bridge.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

namespace pipeline {

namespace {

const std::string senderType = qn::zmq::senderTypeName<Frame>();
const std::string receiverType = qn::zmq::receiverTypeName<Frame>();

void printLine(std::ostream& stream, const std::string& line) {
    // The newline is joined on first, so the line is one insertion and not two between which
    // another thread's output could come.
    stream << line + '\n' << std::flush;
}

// "0-3 5 7-9": the analysed frames, short however many there are.
std::string ranges(const std::set<unsigned long>& numbers) {
    // Relies on the set being sorted and free of duplicates, so consecutive numbers are
    // neighbours. For 0 1 2 3 5 the inner loop moves last to 3 and stops at 5, giving "0-3", then
    // "5" on its own.
    std::string text;
    for (auto it = numbers.begin(); it != numbers.end();) {
        const unsigned long first = *it;
        unsigned long last = first;
        // Advances the outer loop's iterator too, which is why the for statement has no increment:
        // afterwards it stands on the start of the next run or at the end.
        while (++it != numbers.end() && *it == last + 1) {
            last = *it;
        }
        text += (text.empty() ? "" : " ") + std::to_string(first);
        if (last != first) {
            text += "-" + std::to_string(last);
        }
    }
    return text.empty() ? "none" : text;
}

std::string counter(qn::NodeBase& node, const std::string& name) {
    return node.property(name)->value().getAsString();
}

// Goes through the property's text form, as a configured value would. The name must be one the
// node has, since the lookup's result is used unchecked.
void set(qn::NodeBase& node, const std::string& name, const std::string& text) {
    node.property(name)->value().setFromString(text);
}

} // namespace

void registerSplitTypes() {
    qn::MessageRegistry* messages = qn::MessageRegistry::defaultRegistry();
    messages->registerMessage<Frame>();
    messages->registerMessage<Analysis>();
    qn::zmq::registerBridgeNodes<Frame>();
}

// --- SourceHalf ---

SourceHalf::SourceHalf() {
    qn::NodeRegistry* registry = qn::NodeRegistry::defaultRegistry();
    addNode("source", registry->createNodeInstance("TestPatternSource"));
    addNode("link", registry->createNodeInstance(senderType));
    qn::NodeBase& sender = *node("link");
    set(sender, "pattern", "pushpull");
    set(sender, "endpoint", "tcp://127.0.0.1:5560");
    connections_.emplace_back(qn::connect(node("source"), "frames", &sender, "in"));

    addProperty("waitForAnalyzers",
                qn::bindProperty(waitForAnalyzers_, "analyzers to wait for (at most 10 s) before "
                                                    "the first frame; 0: start at once"));
    publishChildProperties("source", "source_");
    // The settings only: the counters are read-only and have no place in the file.
    publishChildProperties("link", "link_",
                           {"endpoint", "bind", "pattern", "highWaterMark", "queueSize",
                            "dropPolicy", "linger", "secretKeyFile", "serverKeyFile"});

    // The endpoint is known once the link runs (with a port "*", only then).
    linkState_ = sender.onStateChanged([this] {
        auto& link = dynamic_cast<qn::zmq::SenderBase&>(*node("link"));
        if (link.state() == qn::NodeBase::State::Running) {
            printLine(std::cout, "link: sending on " + link.boundEndpoint());
        }
    });
    // The link starts before the source (in name order too), here so that the source can wait
    // for its analyzers.
    setStartCallback([this] {
        auto& link = dynamic_cast<qn::zmq::SenderBase&>(*node("link"));
        // Started by hand, because analyzers can only connect, and be counted below, while the
        // link runs. If it fails, the half's start fails without the wait.
        if (!link.start()) {
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms until enough peers are there or the time is up. With waitForAnalyzers_
        // at 0 the comparison is false at once, so there is no wait.
        while (link.peers() < waitForAnalyzers_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Tells the two ways out of the loop apart. Too few analyzers is only reported, not a
        // failed start: with 1 of 2 connected the frames still begin after 10 s.
        if (link.peers() < waitForAnalyzers_) {
            printLine(std::cerr, "link: " + std::to_string(link.peers()) + " of " +
                                     std::to_string(waitForAnalyzers_) +
                                     " analyzers connected after 10 s, starting anyway");
        }
        return true;
    });
    // The source stops first, so the link still sends the frames it has queued.
    setStopCallback([this] {
        node("source")->stop();
        qn::NodeBase& link = *node("link");
        link.stop();
        // Read after the link has stopped, so that frames sent during the stop are counted too.
        printLine(std::cout, "link: " + counter(link, "sent") + " frames sent, " +
                                 counter(link, "droppedLocally") + " dropped locally, " +
                                 counter(link, "droppedAtHighWaterMark") +
                                 " at the high-water mark");
    });
}

void SourceHalf::setFinishedHandler(std::function<void()> handler) {
    dynamic_cast<TestPatternSource&>(*node("source")).setFinishedHandler(std::move(handler));
}

// --- AnalyzerHalf ---

AnalyzerHalf::AnalyzerHalf() {
    qn::NodeRegistry* registry = qn::NodeRegistry::defaultRegistry();
    addNode("link", registry->createNodeInstance(receiverType));
    addNode("analyzer", registry->createNodeInstance("FrameAnalyzer"));
    addNode("monitor", registry->createNodeInstance("RateMonitor"));
    qn::NodeBase& receiver = *node("link");
    set(receiver, "pattern", "pushpull");
    set(receiver, "endpoint", "tcp://127.0.0.1:5560");
    set(receiver, "bind", "false");
    connections_.emplace_back(qn::connect(&receiver, "out", node("analyzer"), "frames"));
    connections_.emplace_back(
        qn::connect(node("analyzer"), "analysis", node("monitor"), "analysis"));
    // The half's own input, so that it can say which frames this process analysed.
    addInput("analysed", std::make_unique<qn::Input<Analysis>>(
                             [this](const std::shared_ptr<const Analysis>& analysis) {
                                 record(analysis->index);
                             },
                             "the analyses, to list the frames analysed here"));
    // A second receiver on the analyzer's output, beside the monitor. It runs on the analyzer's
    // thread, hence the lock in record().
    connections_.emplace_back(qn::connect(node("analyzer"), "analysis", this, "analysed"));

    addProperty("idleExit", qn::bindProperty(idleExit_, "seconds without a frame, once frames "
                                                        "have come, before the program ends "
                                                        "(0: never)"));
    publishChildProperties("link", "link_",
                           {"endpoint", "bind", "pattern", "highWaterMark", "topic", "linger",
                            "secretKeyFile", "allowedKeys"});
    publishChildProperties("analyzer", "analyzer_");
    publishChildProperties("monitor", "monitor_");

    setStartCallback([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each start begins a new list and a new idle count, so a restarted half does not report
        // the frames of its previous run.
        analysed_.clear();
        seen_ = 0;
        lastFrame_ = std::chrono::steady_clock::now();
        return true;
    });
    // Upstream first, so that every frame received is analysed and counted.
    setStopCallback([this] {
        qn::NodeBase& link = *node("link");
        link.stop();
        node("analyzer")->stop();
        node("monitor")->stop();
        // Locked only after the children have stopped: record() takes the same mutex on the
        // analyzer's thread, and holding it during the stop could leave the two waiting for each
        // other.
        std::lock_guard<std::mutex> lock(mutex_);
        printLine(std::cout, "link: " + counter(link, "received") + " frames received, " +
                                 counter(link, "gaps") + " gaps, " +
                                 counter(link, "decodeFailures") + " malformed");
        printLine(std::cout, "analysed frames: " + ranges(analysed_));
    });
}

// Stored without a lock, and checkIdle() reads it on the watch's thread, so it has to be set
// before the start.
void AnalyzerHalf::setIdleHandler(std::function<void()> handler) { idle_ = std::move(handler); }

void AnalyzerHalf::record(unsigned long index) {
    std::lock_guard<std::mutex> lock(mutex_);
    analysed_.insert(index);
}

// Returns true to keep the watch running and false to end it, so the idle handler is called at
// most once per start.
bool AnalyzerHalf::checkIdle() {
    if (idleExit_ <= 0) {
        return false; // nothing to watch until the next start
    }
    const auto& link = dynamic_cast<const qn::zmq::ReceiverBase&>(*node("link"));
    const auto now = std::chrono::steady_clock::now();
    const unsigned long received = link.received();
    // Activity is seen as a change in the link's counter, so lastFrame_ is when the watch noticed
    // a frame, slightly later than its arrival.
    if (received != seen_) {
        seen_ = received;
        lastFrame_ = now;
        return true;
    }
    // Before the first frame there is no limit, so an analyzer may be started long before its
    // source. With idleExit_ at 2.5 and the last change noticed at 10 s, the handler is called on
    // the first pass from 12.5 s on.
    if (seen_ == 0 || now - lastFrame_ < std::chrono::duration<double>(idleExit_)) {
        return true;
    }
    if (idle_) {
        idle_();
    }
    return false;
}

} // namespace pipeline
