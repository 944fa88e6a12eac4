// Recording and replay for a whole program: command-line options that record any outputs into
// an MCAP file, keep snapshots, or play a recording back in place of the nodes that made it.
#pragma once

#include <qn/application.hpp>
#include <qn/record/export.hpp>

namespace qn::record {

/// Gives the program recording and replay through its command line; call it before
/// `loadProperties()` (or `exec()`). Without the call nothing changes.
///
/// Options:
/// - `--record=FILE`: records every output of the tree (or those of `--record-outputs=a.b,c.d`)
///   into FILE with a `qn::record::Recorder` added to the root as "recorder";
///   `--record-compression=none|zstd|lz4`, `--record-budget=BYTES`;
/// - `--record-snapshot`: keeps the last `--record-snapshot-length` (a duration, 30s by
///   default) in memory instead, and writes them with the `--record-snapshot-after` that follow
///   into FILE-001.mcap, FILE-002.mcap, ... at each SIGUSR1 (when the program has not claimed
///   that signal itself);
/// - `--replay=FILE`: plays FILE back with a `qn::record::Player` added to the root as
///   "player", in place of the nodes that produced its streams (created and configured, never
///   started), and ends the program at the recording's end; `--replay-outputs=a.b,c.d`,
///   `--replay-rate=R` (1 as recorded, the default; 2 twice as fast; 0 as fast as the
///   consumers take them), `--replay-start=DURATION`, `--replay-loop`.
/// Both may be given at once (recording what the rest of the tree makes of a replay). A bad
/// value refuses the settings (`exec()` exits with status 2), naming the option. With
/// `--describe` the description shows the "recorder" and the "player" the run would have, with
/// their settings and counters (nothing is opened, no producer is taken out).
QN_RECORD_API void enableRecording(Application& app);

} // namespace qn::record
