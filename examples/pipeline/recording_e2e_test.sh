#!/bin/sh
# End-to-end test of recording and replay with the example pipeline: a run recorded, its file
# described and read by an independent reader, two replays of its frames into the analyzer with
# another statistic giving the same analyses byte for byte, two replays on the recording's time
# giving the same lines and analyses, and a snapshot taken with SIGUSR1.
# Usage: recording_e2e_test.sh PROGRAM BAG_TOOL JS_DIR
set -u

program=${1:?usage: recording_e2e_test.sh PROGRAM BAG_TOOL JS_DIR}
bag=${2:?usage: recording_e2e_test.sh PROGRAM BAG_TOOL JS_DIR}
js=${3:?usage: recording_e2e_test.sh PROGRAM BAG_TOOL JS_DIR}
. "$(dirname "$0")/e2e_support.sh"
cd "$work" || exit 1

# The example traces its runs (it enables tracing), so every message carries its trace stamp
# into the recording.
run "$work" --config /dev/null --source_frames=30 --source_rate=100 --record="$work/run.mcap"
expect_status 0 "recorded run"
"$bag" info "$work/run.mcap" >"$work/info" 2>&1 || fail "info of the recording"
expect_line "$work/info" "state:       complete (summary and index)" "info"
expect_line "$work/info" "messages:    60" "info"
expect_line "$work/info" "lost:        none" "info"
expect_line "$work/info" \
    "traced:      analyzer.analysis 30 of 30, source.frames 30 of 30 (trace stamps in TOPIC/trace)" "info"
grep -q '^topics:      analyzer.analysis *30 msgs' "$work/info" || fail "info: no analyses"
grep -q '^             source.frames *30 msgs' "$work/info" || fail "info: no frames"

# --describe of a recording run shows the recorder it would have, with its counters, and records
# nothing.
run "$work" --config /dev/null --describe --record="$work/described.mcap" \
    --record-outputs=source.frames
expect_status 0 "--describe --record"
tr -s ' ' <"$work/out" >"$work/described"
for line in "recorder: uninitialized" \
    " property file string $work/described.mcap program (default ?) the MCAP file to record into" \
    " property recorded unsigned long 0 program (default ?) read-only messages recorded" \
    " property lost unsigned long 0 program (default ?) read-only messages lost: no room in the budget, or not written" \
    " property bytesWritten unsigned long 0 program (default ?) read-only bytes written to the file" \
    " property losses string \"\" program (default ?) read-only messages lost per topic"; do
    expect_line "$work/described" "$line" "--describe --record"
done
[ -e "$work/described.mcap" ] && fail "--describe --record wrote a recording"

if command -v node >/dev/null 2>&1; then
    node "$js/check.mjs" "$work/run.mcap" >"$work/check.json" 2>"$work/check.err" ||
        fail "the independent reader refused the recording: $(cat "$work/check.err")"
else
    echo "node is not installed: the independent MCAP reader cannot run"
fi

# Two replays of the frames into the live analyzer, with another statistic, recording its
# analyses: the same messages in the same order, byte for byte (but for the times of the
# recording and of the traces' origins, the recorded ones placed in each replay's time).
for n in 1 2; do
    run "$work" --config /dev/null --replay="$work/run.mcap" --replay-outputs=source.frames \
        --analyzer.statistic=deviation --record="$work/replay$n.mcap" \
        --record-outputs=analyzer.analysis
    expect_status 0 "replay $n"
    grep -q '^monitor: 30 frames received, last: frame 29 320x240, turned [0-9.]* deg, deviation ' \
        "$work/out" || fail "replay $n: the monitor did not see the 30 replayed frames"
    "$bag" export --json "$work/replay$n.mcap" | sed 's/"logTime":[0-9]*,//; s/"originTime":[0-9]*//' >"$work/analyses$n"
done
[ "$(wc -l <"$work/analyses1")" -eq 30 ] || fail "replay: not 30 analyses"
cmp -s "$work/analyses1" "$work/analyses2" || fail "two replays gave different analyses"
grep -q '"statisticName":"deviation"' "$work/analyses1" ||
    fail "replay: the analyses are not of the deviation"

# Two replays on the recording's time (--replay-clock), as fast as the consumers take the frames:
# the monitor's interval lines (printed by a periodic activity, so following the replay's clock)
# and every analysis are the same byte for byte, and no frame is dropped on the way.
run "$work" --config /dev/null --source_frames=60 --source_rate=100 --monitor.interval=100ms \
    --record="$work/timed.mcap"
expect_status 0 "recorded run for the replays on its time"
for n in 1 2; do
    run "$work" --config /dev/null --monitor.interval=100ms --replay="$work/timed.mcap" \
        --replay-outputs=source.frames --replay-rate=0 --replay-clock \
        --analyzer.statistic=deviation --record="$work/timed$n.mcap" \
        --record-outputs=analyzer.analysis
    expect_status 0 "replay $n on the recording's time"
    grep '^monitor: ' "$work/out" >"$work/lines$n"
    grep -q 'frames dropped' "$work/out" && fail "replay $n on the recording's time dropped frames"
    "$bag" export --json "$work/timed$n.mcap" |
        sed 's/"logTime":[0-9]*,//; s/"originTime":[0-9]*//' >"$work/timed$n"
done
grep -q '^monitor: 60 frames received, last: frame 59 320x240, turned [0-9.]* deg, deviation ' \
    "$work/lines1" || fail "replay on the recording's time: the monitor did not see the 60 frames"
[ "$(grep -c ' fps, frame ' "$work/lines1")" -ge 4 ] ||
    fail "replay on the recording's time: fewer than 4 interval lines: $(cat "$work/lines1")"
cmp -s "$work/lines1" "$work/lines2" ||
    fail "two replays on the recording's time printed different lines: $(diff "$work/lines1" "$work/lines2")"
[ "$(wc -l <"$work/timed1")" -eq 60 ] || fail "replay on the recording's time: not 60 analyses"
cmp -s "$work/timed1" "$work/timed2" ||
    fail "two replays on the recording's time gave different analyses"

# A snapshot of a running program at SIGUSR1, written once its window after the signal passed.
env -u XDG_CONFIG_HOME HOME="$work" "$program" --config /dev/null --source_frames=0 \
    --record="$work/moment.mcap" --record-snapshot --record-snapshot-length=2s \
    --record-snapshot-after=100ms >"$work/out" 2>"$work/err" &
pid=$!
tries=0
until grep -q "State changed: starting -> running" "$work/out" || [ $tries -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
sleep 0.5
kill -USR1 "$pid"
tries=0
until [ -f "$work/moment-001.mcap" ] && "$bag" info "$work/moment-001.mcap" >"$work/info" 2>&1 &&
    grep -q "complete" "$work/info" || [ $tries -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill -INT "$pid"
wait "$pid"
expect_line "$work/out" "recorder: SIGUSR1: snapshot to $work/moment-001.mcap" "snapshot"
expect_line "$work/info" "state:       complete (summary and index)" "snapshot"
grep -q '^             source.frames *[1-9][0-9]* msgs' "$work/info" || fail "snapshot: no frames"
[ -f "$work/moment.mcap" ] && fail "snapshot mode wrote the continuous file"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "recording end-to-end: all checks passed"
