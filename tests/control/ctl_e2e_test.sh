#!/bin/sh
# quenor_ctl against the running example: list, describe, get, set (refused, with its exit
# status), metrics, save and quit, the program reached through the runtime directory.
program=${1:?usage: ctl_e2e_test.sh PIPELINE QUENOR_CTL}
ctl=${2:?usage: ctl_e2e_test.sh PIPELINE QUENOR_CTL}
. "$(dirname "$0")/../../examples/pipeline/e2e_support.sh"

export XDG_RUNTIME_DIR="$work/runtime"
export XDG_CONFIG_HOME="$work/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p -m 700 "$XDG_CONFIG_HOME/quenor" # so the first run makes its configuration file

"$ctl" list >"$work/list" 2>&1
[ -s "$work/list" ] && fail "list before any program runs: $(cat "$work/list")"
"$ctl" get source.width >"$work/out" 2>"$work/err"
status=$?
expect_status 1 "get with no program"
expect_line "$work/err" "quenor_ctl: no program has an endpoint in $XDG_RUNTIME_DIR/quenor" "get with no program"

# A run long enough for the checks, ended by the client.
"$program" --source_frames=100000 >"$work/program.out" 2>"$work/program.err" &
pid=$!
address=
for _ in $(seq 1 100); do
    address=$(sed -n 's/^control: //p' "$work/program.out")
    [ -n "$address" ] && break
    sleep 0.05
done
[ -n "$address" ] || fail "no control line: $(cat "$work/program.out" "$work/program.err")"

"$ctl" list >"$work/list"
expect_line "$work/list" "$pid quenor_pipeline $address" "list"

"$ctl" get source.width >"$work/out" 2>"$work/err"
status=$?
expect_status 0 "get"
expect_line "$work/out" "320" "get"
"$ctl" get source_rate monitor.interval >"$work/out" 2>"$work/err"
expect_line "$work/out" "source_rate=30" "get two"
expect_line "$work/out" "monitor.interval=1000ms" "get two"

"$ctl" set source.width=20000 sourse_height=10 source.format=rgb source.spin=90 >"$work/out" 2>"$work/err"
status=$?
expect_status 2 "set refused"
expect_line "$work/err" "quenor_ctl: source.width: 20000 is above the maximum 16384" "set refused"
expect_line "$work/err" "quenor_ctl: unknown key \"sourse_height\", did you mean \"source_height\"?" "set refused"
expect_line "$work/err" "quenor_ctl: source.format: \"rgb\" cannot be set: the property is read-only" "set refused"
expect_line "$work/err" "quenor_ctl: source.spin: not settable while running" "set refused"
"$ctl" set source.width=640 analyzer.statistic=maximum >"$work/out" 2>"$work/err"
status=$?
expect_status 0 "set"
expect_line "$work/out" "analyzer.statistic=maximum" "set"
expect_line "$work/out" "source.width=640" "set"
"$ctl" get source_width >"$work/out" 2>"$work/err"
expect_line "$work/out" "640" "get after set"
"$ctl" set width >"$work/out" 2>"$work/err"
status=$?
expect_status 2 "set without a value"
expect_line "$work/err" "quenor_ctl: \"width\" is not PATH=TEXT" "set without a value"

"$ctl" describe >"$work/tree" 2>"$work/err"
status=$?
expect_status 0 "describe"
grep -q '"path": "source.width"' "$work/tree" || fail "describe: no source.width"
"$ctl" metrics >"$work/metrics"
expect_line "$work/metrics" 'quenor_node_state{node="source"} 4' "metrics"
"$ctl" --endpoint "$address" save >"$work/out" 2>"$work/err"
status=$?
expect_status 0 "save"
expect_line "$work/out" "saved $XDG_CONFIG_HOME/quenor/pipeline.json" "save"
"$ctl" snapshot >"$work/out" 2>"$work/err"
status=$?
expect_status 1 "snapshot"
expect_line "$work/err" "quenor_ctl: recording is off: start the program with --record=FILE --record-snapshot" "snapshot"
"$ctl" bogus >"$work/out" 2>"$work/err"
status=$?
expect_status 2 "unknown command"

"$ctl" quit >"$work/out" 2>"$work/err"
status=$?
expect_status 0 "quit"
wait "$pid"
status=$?
expect_status 0 "the program after quit"
"$ctl" list >"$work/list"
[ -s "$work/list" ] && fail "list after the program ended: $(cat "$work/list")"
"$ctl" --endpoint "$address" get source.width >"$work/out" 2>"$work/err"
status=$?
expect_status 1 "get after the end"

# With the recorder in snapshot mode, a snapshot is its file.
if "$program" --help 2>/dev/null | grep -q -- --record-snapshot; then
    : >"$work/program.out"
    "$program" --source_frames=0 --record="$work/rec.mcap" --record-snapshot \
        --record-snapshot-length=1s >"$work/program.out" 2>"$work/program.err" &
    pid=$!
    for _ in $(seq 1 100); do
        grep -q '^control: ' "$work/program.out" && break
        sleep 0.05
    done
    "$ctl" snapshot >"$work/out" 2>"$work/err"
    status=$?
    expect_status 0 "snapshot while recording"
    expect_line "$work/out" "$work/rec-001.mcap" "snapshot while recording"
    "$ctl" quit >/dev/null 2>&1
    wait "$pid"
fi
finish
