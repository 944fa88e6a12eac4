#!/bin/sh
# End-to-end test of the example pipeline: the configuration file made on the first run, values
# from the file and from the command line, the help, refused values, and SIGINT.
# Usage: pipeline_e2e_test.sh PROGRAM
set -u

program=${1:?usage: pipeline_e2e_test.sh PROGRAM}
base=${QN_TEST_TMPDIR:-/tmp}
mkdir -p "$base"
work=$(mktemp -d "$base/pipeline-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run HOME ARGS...: runs the program with that home and no XDG_CONFIG_HOME; leaves its status in
# $status and its streams in $work/out and $work/err.
run() {
    run_home=$1
    shift
    env -u XDG_CONFIG_HOME HOME="$run_home" "$program" "$@" >"$work/out" 2>"$work/err"
    status=$?
}

expect_status() {
    if [ "$status" -ne "$1" ]; then
        fail "$2: exit status $status, expected $1"
        sed 's/^/  out: /' "$work/out"
        sed 's/^/  err: /' "$work/err"
    fi
}

# expect_line FILE LINE WHAT: FILE holds LINE as one whole line.
expect_line() {
    grep -qxF -- "$2" "$1" || fail "$3: no line \"$2\" in $(basename "$1")"
}

expect_no_line() {
    if grep -qxF -- "$2" "$1"; then fail "$3: unexpected line \"$2\""; fi
}

home="$work/home"
mkdir -p "$home"
config="$home/.config/quenor/pipeline.json"

# First run: the file is created from the defaults; the command-line value is used, not saved.
run "$home" --source_frames=3
expect_status 0 "first run"
for line in "load properties" "config file not found" "writing config file $config..." \
    "source: 320x240 at 30 fps, 3 frames" "State changed: uninitialized -> initializing" \
    "State changed: starting -> running" "State changed: uninitialized -> quit"; do
    expect_line "$work/out" "$line" "first run"
done
grep -q '^monitor: 3 frames received, last: frame 2 320x240, turned [0-9.]* deg, mean ' \
    "$work/out" || fail "first run: no summary of 3 frames"
cat >"$work/expected.json" <<'JSON'
{
    "analyzer_statistic": "mean",
    "monitor_window": "30",
    "source_frames": "90",
    "source_height": "240",
    "source_rate": "30",
    "source_spin": "45",
    "source_width": "320"
}
JSON
cmp -s "$config" "$work/expected.json" || fail "first run: config file differs: $(cat "$config")"
# The missing directory was made with the file, for its owner only.
[ "$(stat -c %a "$home/.config/quenor")" = 700 ] ||
    fail "first run: $home/.config/quenor has mode $(stat -c %a "$home/.config/quenor")"

# Second run: a value edited in the file and others given on the command line (as a published
# option and as the child's own path) all take effect; the file is read, not rewritten.
sed 's/"source_width": "320"/"source_width": "64"/' "$work/expected.json" >"$config"
cp "$config" "$work/edited.json"
run "$home" --source_frames 4 --analyzer.statistic=maximum
expect_status 0 "second run"
expect_line "$work/out" "loading config file $config..." "second run"
expect_no_line "$work/out" "config file not found" "second run"
expect_line "$work/out" "source: 64x240 at 30 fps, 4 frames" "second run"
expect_line "$work/out" "monitor: 4 frames received, last: frame 3 64x240, turned 4.5 deg, maximum 255.0" \
    "second run"
cmp -s "$config" "$work/edited.json" || fail "second run: config file changed"

# The help lists every option and ends the run at once, with no file made.
helphome="$work/helphome"
mkdir -p "$helphome"
run "$helphome" --help
expect_status 0 "--help"
for option in --help --config --source_width --source_frames --analyzer_statistic \
    --monitor_window --source.width --analyzer.statistic; do
    grep -q -- "^  $option " "$work/out" || fail "--help: $option not listed"
done
expect_no_line "$work/out" "config file not found" "--help"
[ ! -e "$helphome/.config/quenor/pipeline.json" ] || fail "--help: a config file was written"

# Refused values: a clear message on standard error, a non-zero status, the file untouched.
check_refused() {
    what=$1
    message=$2
    shift 2
    run "$home" "$@"
    if [ "$status" -eq 0 ]; then fail "$what: exit status 0"; fi
    expect_line "$work/err" "$message" "$what"
    cmp -s "$config" "$work/edited.json" || fail "$what: config file changed"
}
check_refused "text for a number" \
    'quenor_pipeline: option --source_width: cannot convert "abc" to int: not a decimal integer' \
    --source_width=abc
check_refused "unknown option" "quenor_pipeline: unrecognised option '--nonsense=1'" --nonsense=1
check_refused "rate out of range" "source: rate must lie above 0 and at most 10000, not 0" \
    --source_rate=0
expect_line "$work/err" "quenor_pipeline: the tree did not start" "rate out of range"

sed 's/"source_width": "64"/"source_width": "wide"/' "$work/edited.json" >"$config"
cp "$config" "$work/edited.json"
check_refused "text for a number in the file" \
    "quenor_pipeline: $config: property \"source_width\": cannot convert \"wide\" to int: not a decimal integer"

# SIGINT ends an unbounded run through the quit, with the status of an interrupted program.
cp "$work/expected.json" "$config"
env -u XDG_CONFIG_HOME HOME="$home" "$program" --source_frames=0 >"$work/out" 2>"$work/err" &
pid=$!
tries=0
until grep -qxF "State changed: starting -> running" "$work/out" || [ $tries -ge 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
kill -INT "$pid"
wait "$pid"
status=$?
expect_status 130 "SIGINT"
expect_line "$work/out" "quenor_pipeline: SIGINT received" "SIGINT"
expect_line "$work/out" "State changed: uninitialized -> quit" "SIGINT"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
