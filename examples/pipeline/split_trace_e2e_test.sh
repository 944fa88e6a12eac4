#!/bin/sh
# End-to-end test of tracing across processes: the split pipeline's source and one analyzer each
# write a trace file; merged, they are one valid trace in which flow events follow a frame from
# the source's send over the bridge to the monitor in the other process. Each process ends with
# its latency lines.
# Usage: split_trace_e2e_test.sh PROGRAM SCRIPTS_DIR
set -u

program=${1:?usage: split_trace_e2e_test.sh PROGRAM SCRIPTS_DIR}
scripts=${2:?usage: split_trace_e2e_test.sh PROGRAM SCRIPTS_DIR}
base=${QN_TEST_TMPDIR:-/tmp}
mkdir -p "$base"
work=$(mktemp -d "$base/split-trace-XXXXXX") || exit 1
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_CONFIG_HOME QN_TRACE
mkdir -p "$HOME"
endpoint="ipc://$work/frames.sock"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$program" analyzer --link_endpoint="$endpoint" --idleExit=1 --trace="$work/analyzer.json" \
    >"$work/analyzer.out" 2>&1 &
analyzer=$!
timeout 30 "$program" source --link_endpoint="$endpoint" --source_frames=20 --source_rate=60 \
    --waitForAnalyzers=1 --trace="$work/source.json" >"$work/source.out" 2>&1 ||
    fail "source: exit status $?"
timeout 30 sh -c "while kill -0 $analyzer 2>/dev/null; do sleep 0.1; done" ||
    fail "analyzer still running"
wait "$analyzer" || fail "analyzer: exit status $?"

grep -qxF "trace written to $work/source.json" "$work/source.out" || fail "source: no trace line"
grep -qxF "trace written to $work/analyzer.json" "$work/analyzer.out" ||
    fail "analyzer: no trace line"
grep -q '^latency link.in: send to handling p50 .*, count 20; in queue p50 .*, count 20$' \
    "$work/source.out" || fail "source: no latency of link.in"
grep -q '^age at monitor.analysis: p50 .*, count [0-9]*$' "$work/analyzer.out" ||
    fail "analyzer: no age at monitor.analysis"
grep -q '^age at link.in' "$work/source.out" && fail "source: the bridge's sender counted as a chain end"

python3 "$scripts/merge-traces.py" "$work/merged.json" "$work/source.json" "$work/analyzer.json" ||
    fail "the trace files do not merge"
if python3 "$scripts/follow-trace.py" "$work/merged.json" source.frames monitor.analysis \
    >"$work/followed" 2>&1; then
    # Across the bridge: the handling of the sender's queue, then the receiver's arrival in the
    # other process, then the analyzer and the monitor there.
    sed -n 's/^\(send\|handle\) *\([^ ]*\) *pid \([0-9]*\).*/\2 \3/p' "$work/followed" >"$work/hops"
    names=$(cut -d' ' -f1 "$work/hops" | tr '\n' ' ')
    [ "$names" = "source.frames link.in link link.out analyzer.frames analyzer.analysis monitor.analysis " ] ||
        fail "the hops are: $names"
    [ "$(cut -d' ' -f2 "$work/hops" | sort -u | wc -l)" -eq 2 ] || fail "not two processes"
    tail -1 "$work/followed"
else
    fail "no frame followed: $(cat "$work/followed")"
fi

if [ "$failures" -ne 0 ]; then
    sed 's/^/  source: /' "$work/source.out" | grep -v '^  source: \(size\|  \|block\|=\|mem\)'
    sed 's/^/  analyzer: /' "$work/analyzer.out" | grep -v '^  analyzer: \(size\|  \|block\|=\|mem\)'
    exit 1
fi
echo "tracing across processes: ok"
