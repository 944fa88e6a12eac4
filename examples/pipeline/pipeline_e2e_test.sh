#!/bin/sh
# End-to-end test of the example pipeline: the configuration file made on the first run, values
# from the file and from the command line, the help, input refused by strict loading, and SIGINT.
# Usage: pipeline_e2e_test.sh PROGRAM
set -u

program=${1:?usage: pipeline_e2e_test.sh PROGRAM}
. "$(dirname "$0")/e2e_support.sh"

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
    "monitor_interval": "1000ms",
    "monitor_window": "30",
    "source_frames": "90",
    "source_height": "240",
    "source_pattern": "stripes",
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

# The help lists every option and ends the run at once, with no file made (what it says of each
# is checked by introspection_e2e_test.sh).
helphome="$work/helphome"
mkdir -p "$helphome"
run "$helphome" --help
expect_status 0 "--help"
for option in --help --config --source_width --source_frames --analyzer_statistic \
    --monitor_window; do
    grep -q -- "^  $option " "$work/out" || fail "--help: $option not listed"
done
expect_no_line "$work/out" "config file not found" "--help"
[ ! -e "$helphome/.config/quenor/pipeline.json" ] || fail "--help: a config file was written"

# Strict loading refuses the whole input when anything in it is wrong: every problem on a line
# of its own on standard error, naming where it came from, a non-zero status, the file untouched
# and nothing run.
# check_refused WHAT LINES ARGS...: LINES are the problems, one per line, each after the
# program's name.
check_refused() {
    what=$1
    lines=$2
    shift 2
    run "$home" "$@"
    if [ "$status" -eq 0 ]; then fail "$what: exit status 0"; fi
    printf '%s\n' "$lines" | sed 's/^/quenor_pipeline: /' >"$work/expected-err"
    cmp -s "$work/err" "$work/expected-err" ||
        fail "$what: standard error differs: $(cat "$work/err")"
    expect_no_line "$work/out" "State changed: uninitialized -> initializing" "$what"
    cmp -s "$config" "$work/edited.json" || fail "$what: config file changed"
}
check_refused "text for a number" \
    'command line: --source_width: cannot convert "abc" to int: not a decimal integer' \
    --source_width=abc
check_refused "negative text for an unsigned number" \
    'command line: --source_frames: cannot convert "-1" to unsigned long: negative, and the type is unsigned' \
    --source_frames=-1
check_refused "unknown options" \
    'command line: unknown option --nonsense
command line: unknown option --source_widht, did you mean --source_width?' \
    --nonsense=1 --source_widht 640
check_refused "a word that is no option" \
    'command line: "source_width=640" is not an option, did you mean --source_width=640?' \
    source_width=640
check_refused "a name that is not a choice" \
    'command line: --analyzer.statistic: "median" is not one of: mean, minimum, maximum, deviation' \
    --analyzer.statistic=median
check_refused "values outside the constraints" \
    'command line: --monitor_window: 1 is below the minimum 2
command line: --source_pattern: "dots" is not one of: stripes, flat
command line: --monitor.interval: 50ms is below the minimum 100ms
command line: --source.width: 20000 is above the maximum 16384' \
    --source.width=20000 --source_pattern=dots --monitor.interval=50ms --monitor_window=1
check_refused "a read-only property" \
    'command line: --source_format: "rgb" cannot be set: the property is read-only' \
    --source_format=rgb
check_refused "one property under both its names" \
    'command line: options --source_width=640 and --source.width=320 set the same property differently' \
    --source.width=320 --source_width=640
check_refused "a duration without its unit" \
    'command line: --monitor.interval: cannot convert "500" to a duration: a number needs its unit; the units read are ns, us, ms, s, min and h' \
    --monitor.interval=500
check_refused "a rate the source cannot run at" \
    'command line: --source_rate: 0 is not above 0' \
    --source_rate=0
# The same name twice is all right when the texts agree.
run "$home" --source.width=32 --source_width=32 --source_frames=2
expect_status 0 "one property under both its names, one text"
expect_line "$work/out" "source: 32x240 at 30 fps, 2 frames" "one property under both its names, one text"

# In the file: keys that name no property (at any depth, with the close name when there is
# one), and values the properties refuse.
sed 's/"source_width": "64"/"source_widht": "64"/; s/"source_height": "240"/"source_height": "tall"/;
     s/"analyzer_statistic": "mean"/"analyzer_statistic": "median"/;
     s/"source_pattern": "stripes"/"source_pattern": "dots"/;
     s/"monitor_window": "30"/"monitor": { "window": "30" }, "zoom": "2"/' \
    "$work/edited.json" >"$config"
cp "$config" "$work/edited.json"
check_refused "problems in the file" \
    "$config: unknown key \"monitor.window\", did you mean \"monitor_window\"?
$config: unknown key \"zoom\"
$config: unknown key \"source_widht\", did you mean \"source_width\"?
$config: key \"analyzer_statistic\": \"median\" is not one of: mean, minimum, maximum, deviation
$config: key \"source_height\": cannot convert \"tall\" to int: not a decimal integer
$config: key \"source_pattern\": \"dots\" is not one of: stripes, flat"
# Problems of both sources at once, the command line's first.
check_refused "problems on the command line and in the file" \
    "command line: \"extra\" is not an option
$config: unknown key \"monitor.window\", did you mean \"monitor_window\"?
$config: unknown key \"zoom\"
$config: unknown key \"source_widht\", did you mean \"source_width\"?
$config: key \"analyzer_statistic\": \"median\" is not one of: mean, minimum, maximum, deviation
$config: key \"source_height\": cannot convert \"tall\" to int: not a decimal integer
$config: key \"source_pattern\": \"dots\" is not one of: stripes, flat" \
    extra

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

finish
