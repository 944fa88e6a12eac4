// The example pipeline cut on its frame edge, for two or more processes: a source half that
// sends its frames over a bridge sender, and analyzing halves that receive them.
#pragma once

#include "nodes.hpp"

#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/node.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace pipeline {

/// Registers what the halves need beside the node types of `registerNodeTypes`: the messages in
/// the message registry, the bridge nodes for frames in the node registry.
void registerSplitTypes();

/// The test-pattern source and a bridge sender "link" in place of the analyzer.
///
/// Properties: the source's ("source_"), the link's settings ("link_"; push/pull on
/// tcp://127.0.0.1:5560, bound, by default), and waitForAnalyzers: how many analyzers to wait
/// for, at most 10 s, before the first frame. Prints the endpoint it sends on once started, and
/// what the link sent and dropped when it stops.
class SourceHalf : public qn::NodeBase {
public:
    SourceHalf();
    /// Forwards to the source's finished handler.
    void setFinishedHandler(std::function<void()> handler);

private:
    unsigned long waitForAnalyzers_ = 0;
    std::vector<qn::ScopedConnection> connections_;
    sigslot::scoped_connection linkState_;
};

/// A bridge receiver "link", the analyzer and the monitor.
///
/// Properties: the link's settings ("link_"; push/pull, connecting to tcp://127.0.0.1:5560, by
/// default), the analyzer's ("analyzer_"), the monitor's ("monitor_"), and idleExit: seconds
/// without a frame, once frames have come, after which the idle handler is called (0: never).
/// When it stops it prints what it received and the frames it analysed.
class AnalyzerHalf : public qn::NodeBase {
public:
    AnalyzerHalf();
    /// Called once, on a thread of this node, when the link has been idle for idleExit seconds.
    /// Set it before the node starts.
    void setIdleHandler(std::function<void()> handler);

private:
    void record(unsigned long index);
    bool checkIdle();

    double idleExit_ = 0;
    std::function<void()> idle_;
    std::mutex mutex_;
    std::set<unsigned long> analysed_;
    // Used by the watch's thread only, and reset by the start before that thread runs.
    unsigned long seen_ = 0;
    std::chrono::steady_clock::time_point lastFrame_;
    std::vector<qn::ScopedConnection> connections_;
    qn::PeriodicActivity idleWatch_{*this, [this] { return checkIdle(); }, 20};
};

} // namespace pipeline
