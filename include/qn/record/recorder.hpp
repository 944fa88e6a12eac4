// A node that records the messages of chosen outputs of a tree into an MCAP file.
#pragma once

#include <qn/node.hpp>
#include <qn/record/export.hpp>
#include <qn/record/mcap.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qn::record {

/// Records the messages sent on outputs of a tree, each output a channel of an MCAP file whose
/// topic is the output's path below the root ("source.frames") and whose schema is its message
/// type with the type's field layout (`qn::MessageFactory::fieldLayout`, from the message
/// registry).
///
/// The outputs are tapped with send observers (`qn::OutputBase::addSendObserver`), so nothing
/// changes for their subscribers. On the sending thread the recorder only keeps the message's
/// shared pointer, with its time, in a queue; its own thread serialises, compresses and writes.
/// The messages waiting are bounded by a byte budget (each counted at the size its topic's last
/// message had when written); a message that does not fit is lost and counted against its topic
/// (`policy` "drop", the default), or the sender waits for room (`policy` "wait"). Losses are
/// reported as one failure line per topic at most once a second and written into the file's
/// metadata ("quenor.losses") at the end.
///
/// A message with a trace stamp (sent while tracing was on, see `qn/trace.hpp`) has it written
/// just before it in the channel "<topic>/trace" (`qn::record::kTraceChannelSuffix`), read with
/// the message on the recorder's thread; without stamps the file has no such channel.
///
/// The outputs are tapped from initialization to deinitialization, so a message sent by any
/// node of the tree while it runs is recorded whatever the order the nodes start in. With
/// `mode` "snapshot" nothing is written until `snapshot()` is called: the last `snapshotSeconds`
/// (at most `snapshotBytes` bytes, serialised) are kept in memory, and a trigger writes them and
/// the `snapshotAfter` that follow into a file of their own, named after `file` with a number
/// ("run.mcap" gives "run-001.mcap", "run-002.mcap", ...).
///
/// Properties: `file`, `outputs` (comma-separated paths; empty: every output of the tree),
/// `compression` ("none", "zstd", "lz4"), `encoding` ("binary": the types' own `serialize`;
/// "json": JSON objects with a JSON Schema, for general viewers), `budget` (bytes), `policy`,
/// `chunkSize` (bytes), `mode`, `snapshotSeconds`, `snapshotBytes`, `snapshotAfter`; read-only
/// counters `recorded`, `lost`, `bytesWritten`, and `losses` (per topic).
class QN_RECORD_API Recorder : public NodeBase {
public:
    /// A recorder of the outputs of the tree under `root` (not owned; it must outlive the
    /// recorder's initialized state). Null: the root of the tree the recorder is in.
    explicit Recorder(NodeBase* root = nullptr);
    ~Recorder() override;

    /// The tree whose outputs are recorded; set before initialization.
    void setRoot(NodeBase* root);

    /// The file recorded into (in snapshot mode, the name the snapshots are named after).
    std::string file() const;
    void setFile(const std::string& path);
    /// The outputs to record, by path below the root; empty records every output.
    void setOutputs(const std::vector<std::string>& paths);
    /// The compression of the chunks.
    void setCompression(Compression compression);

    /// In snapshot mode, asks for a snapshot: the messages of the last `snapshotSeconds` and of
    /// the `snapshotAfter` that follow are written to a new file, whose path is returned (it is
    /// complete once the window has passed; `snapshotsWritten()` counts it then). Any thread;
    /// not from a signal handler. Throws `std::logic_error` when not in snapshot mode or not
    /// initialized.
    std::string snapshot();
    /// Snapshot files completed so far.
    unsigned long snapshotsWritten() const;

    /// Messages written (or kept, in snapshot mode) so far, over every topic.
    unsigned long recorded() const;
    /// Messages lost so far, over every topic: no room in the budget, or a `serialize` that
    /// threw.
    unsigned long lost() const;
    /// Messages lost on one topic; 0 for a topic not recorded.
    unsigned long lost(const std::string& topic) const;
    /// The recorded topics, in ascending order, once initialized.
    std::vector<std::string> topics() const;

    /// Waits until every message queued so far has been written to the file (or kept in
    /// memory, in snapshot mode). For tests and tools; any thread but a sending one.
    void drain();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qn::record
