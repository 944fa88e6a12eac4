#!/bin/sh
# End-to-end test of what the example pipeline shows of itself: the help that explains, the tree
# described as a table and as JSON, the configuration checked and written, and the drawings made
# at each state change.
# Usage: introspection_e2e_test.sh PROGRAM
set -u

program=${1:?usage: introspection_e2e_test.sh PROGRAM}
. "$(dirname "$0")/e2e_support.sh"

home="$work/home"
mkdir -p "$home"
config="$home/.config/quenor/pipeline.json"

# expect_text FILE WHAT: FILE, its blanks and line ends squeezed to single blanks, holds the text
# of the remaining arguments (so the help's wrapping does not matter).
expect_text() {
    file=$1
    what=$2
    shift 2
    flat=$(tr -s ' \n' '  ' <"$file")
    case "$flat" in
    *"$*"*) ;;
    *) fail "$what: no \"$*\" in $(basename "$file")" ;;
    esac
}

expect_no_file() {
    [ ! -e "$1" ] || fail "$2: $1 was written"
}

# The help explains each option once: type, description, default, choices, its other name.
run "$home" --help
expect_status 0 "--help"
expect_text "$work/out" --help "--help produce help message"
expect_text "$work/out" --help "--config string configuration file [default:"
expect_text "$work/out" --help "--describe [=format(=table)] print the tree, its settings and" \
    "connections after loading them, then exit (format: table or json)"
expect_text "$work/out" --help "--analyzer_statistic enum statistic of the pixels [default: mean]" \
    "[choices: mean, minimum, maximum, deviation] [also --analyzer.statistic]"
expect_text "$work/out" --help "--source_width int frame width in pixels [default: 320]" \
    "[accepts 1 to 16384] [also --source.width]"
expect_text "$work/out" --help "--source_pattern string what the frames show [default: stripes]" \
    "[accepts one of: stripes, flat] [also --source.pattern]"
expect_text "$work/out" --help "--source_format string pixel format of the frames" \
    "[default: gray8] [read-only] [also --source.format]"
expect_text "$work/out" --help "--monitor_interval duration time between two lines of the rate" \
    "[default: 1000ms] [accepts 100ms to 1min] [also --monitor.interval]"
expect_text "$work/out" --help "--source_frames unsigned long frames to produce before the" \
    "program ends; 0 runs until SIGINT or SIGTERM [default: 90] [also --source.frames]"
for child in --source.width --analyzer.statistic --monitor.window; do
    if grep -qF -- "  $child " "$work/out"; then fail "--help: $child listed on its own"; fi
done
expect_no_file "$config" "--help"

# --describe with no configuration file: the defaults and one command-line value, nothing
# written, the progress lines on standard error so standard output is the table alone.
run "$home" --describe --source_width=64
expect_status 0 "--describe without a file"
expect_no_file "$config" "--describe"
expect_line "$work/err" "load properties" "--describe without a file"
expect_line "$work/err" "config file not found" "--describe without a file"
expect_text "$work/out" "--describe without a file" "property source_width int 64 command line" \
    "(default 320) 1 to 16384 = source.width; frame width in pixels"

# --write-config saves the file with the command line applied, and does not run the tree.
run "$home" --write-config --source_rate=12.5
expect_status 0 "--write-config"
expect_line "$work/out" "writing config file $config..." "--write-config"
expect_no_line "$work/out" "State changed: uninitialized -> initializing" "--write-config"
cat >"$work/written.json" <<'JSON'
{
    "analyzer_statistic": "mean",
    "monitor_interval": "1000ms",
    "monitor_window": "30",
    "source_frames": "90",
    "source_height": "240",
    "source_pattern": "stripes",
    "source_rate": "12.5",
    "source_spin": "45",
    "source_width": "320"
}
JSON
cmp -s "$config" "$work/written.json" || fail "--write-config: the file holds $(cat "$config")"

# Written again over an edited file: the file's values stay, the command line's are added.
sed 's/"source_width": "320"/"source_width": "64"/' "$work/written.json" >"$config"
run "$home" --write-config --source_frames=4
expect_status 0 "--write-config over a file"
sed 's/"source_width": "320"/"source_width": "64"/; s/"source_frames": "90"/"source_frames": "4"/' \
    "$work/written.json" >"$work/expected.json"
cmp -s "$config" "$work/expected.json" || fail "--write-config over a file: $(cat "$config")"

# The table: every node, its values with where they came from, its ports and connections.
sed 's/"source_frames": "4"/"source_frames": "90"/' "$work/expected.json" >"$config"
cp "$config" "$work/edited.json"
run "$home" --describe --source_frames=4 --analyzer.statistic=maximum
expect_status 0 "--describe"
cat >"$work/table" <<'TABLE'
  KIND      NAME                TYPE                VALUE      ORIGIN                       CONSTRAINTS                LATENCY p50/p99/max  AGE p50/p99/max  RATE  NOTES
(root): uninitialized
  property  analyzer_statistic  enum                maximum    command line (default mean)                                                                         = analyzer.statistic; choices mean, minimum, maximum, deviation; statistic of the pixels
  property  monitor_interval    duration            1000ms     config file                  100ms to 1min                                                          = monitor.interval; time between two lines of the rate
  property  monitor_window      unsigned long       30         config file                  at least 2                                                             = monitor.window; frames the rate is averaged over
  property  source_format       string              gray8      default                      read-only                                                              = source.format; pixel format of the frames
  property  source_frames       unsigned long       4          command line (default 90)                                                                           = source.frames; frames to produce before the program ends; 0 runs until SIGINT or SIGTERM
  property  source_height       int                 240        config file                  1 to 16384                                                             = source.height; frame height in pixels
  property  source_pattern      string              stripes    config file                  one of: stripes, flat                                                  = source.pattern; what the frames show
  property  source_rate         double              12.5       config file (default 30)     above 0 and at most 10000                                              = source.rate; frames per second
  property  source_spin         double              45         config file                                                                                         = source.spin; rotation of the orientation, degrees/second
  property  source_width        int                 64         config file (default 320)    1 to 16384                                                             = source.width; frame width in pixels
analyzer: uninitialized
  property  statistic           enum                maximum    command line (default mean)                                                                         choices mean, minimum, maximum, deviation; statistic of the pixels
  input     frames              pipeline::Frame                                                                                                                    queue 0/8, 0 dropped; frames to analyze
  output    analysis            pipeline::Analysis                                                                                                                 -> monitor.analysis; one analysis per frame
control: uninitialized
  property  address             string              127.0.0.1  default                                                                                             where the endpoint listens: an IP address, or "unix" for a socket in the runtime directory
  property  port                int                 0          default                      0 to 65535                                                             the TCP port; 0 takes a free one
  property  token_file          string              ""         default                                                                                             a file (mode 0600) holding the token every request must carry; needed off the loopback
monitor: uninitialized
  property  interval            duration            1000ms     config file                  100ms to 1min                                                          time between two lines of the rate
  property  window              unsigned long       30         config file                  at least 2                                                             frames the rate is averaged over
  input     analysis            pipeline::Analysis                                                                                                                 the analyses to count
source: uninitialized
  property  format              string              gray8      default                      read-only                                                              pixel format of the frames
  property  frames              unsigned long       4          command line (default 90)                                                                           frames to produce before the program ends; 0 runs until SIGINT or SIGTERM
  property  height              int                 240        config file                  1 to 16384                                                             frame height in pixels
  property  pattern             string              stripes    config file                  one of: stripes, flat                                                  what the frames show
  property  rate                double              12.5       config file (default 30)     above 0 and at most 10000                                              frames per second
  property  spin                double              45         config file                                                                                         rotation of the orientation, degrees/second
  property  width               int                 64         config file (default 320)    1 to 16384                                                             frame width in pixels
  output    frames              pipeline::Frame                                                                                                                    -> analyzer.frames; the frames, oldest first
TABLE
cmp -s "$work/out" "$work/table" || fail "--describe: the table differs: $(diff "$work/table" "$work/out")"
cmp -s "$config" "$work/edited.json" || fail "--describe: the config file changed"

# The same as JSON: one document on standard output.
run "$home" --describe=json --source_frames=4
expect_status 0 "--describe=json"
[ "$(head -c 1 "$work/out")" = "{" ] && [ "$(tail -n 1 "$work/out")" = "}" ] ||
    fail "--describe=json: standard output is not one document"
expect_text "$work/out" --describe=json '"name": "frames", "path": "source.frames",' \
    '"description": "frames to produce before the program ends; 0 runs until SIGINT or' \
    'SIGTERM", "displayName": "", "type": "unsigned long", "value": "4", "default": "90",' \
    '"origin": "command line", "choices": [], "constraints": null, "linkTarget": null'
expect_text "$work/out" --describe=json '"name": "width", "path": "source.width",' \
    '"description": "frame width in pixels", "displayName": "", "type": "int", "value": "64",' \
    '"default": "320", "origin": "config file", "choices": [], "constraints": { "minimum": "1",' \
    '"maximum": "16384", "minimumOpen": false, "maximumOpen": false, "allowed": [],' \
    '"readOnly": false }, "linkTarget": null'
expect_text "$work/out" --describe=json '"queue": { "capacity": 8, "size": 0, "dropped": 0 }'
expect_text "$work/out" --describe=json '"feeds": [ "monitor.analysis" ]'
cmp -s "$config" "$work/edited.json" || fail "--describe=json: the config file changed"

# --check-config: clean input passes and nothing is written; a bad value in the file or on the
# command line fails with its message.
run "$home" --check-config
expect_status 0 "--check-config"
expect_line "$work/out" "configuration is valid" "--check-config"
mkdir -p "$work/fresh"
run "$work/fresh" --check-config
expect_status 0 "--check-config without a file"
expect_no_file "$work/fresh/.config/quenor/pipeline.json" "--check-config without a file"
run "$home" --check-config --source_width=abc
[ "$status" -ne 0 ] || fail "--check-config with a bad option: exit status 0"
expect_line "$work/err" \
    'quenor_pipeline: command line: --source_width: cannot convert "abc" to int: not a decimal integer' \
    "--check-config with a bad option"
# Every problem at once, those the plain parser would stop at or ignore included.
run "$home" --check-config --nonsense=1 extra --source_widht=64
[ "$status" -ne 0 ] || fail "--check-config with several problems: exit status 0"
for line in 'quenor_pipeline: command line: unknown option --nonsense' \
    'quenor_pipeline: command line: "extra" is not an option' \
    'quenor_pipeline: command line: unknown option --source_widht, did you mean --source_width?'; do
    expect_line "$work/err" "$line" "--check-config with several problems"
done
sed 's/"source_height": "240"/"source_height": "tall"/' "$work/edited.json" >"$config"
cp "$config" "$work/bad.json"
run "$home" --check-config
[ "$status" -ne 0 ] || fail "--check-config with a bad file: exit status 0"
expect_line "$work/err" \
    "quenor_pipeline: $config: key \"source_height\": cannot convert \"tall\" to int: not a decimal integer" \
    "--check-config with a bad file"
cmp -s "$config" "$work/bad.json" || fail "--check-config: the config file changed"
cp "$work/edited.json" "$config"

# Refused switches.
run "$home" --describe=xml
[ "$status" -ne 0 ] || fail "--describe=xml: exit status 0"
expect_line "$work/err" 'quenor_pipeline: option --describe: "xml" is not a format: table or json' \
    "--describe=xml"
run "$home" --describe --write-config
[ "$status" -ne 0 ] || fail "two switches: exit status 0"
expect_line "$work/err" "quenor_pipeline: give only one of --describe, --write-config" \
    "two switches"
cmp -s "$config" "$work/edited.json" || fail "refused switches: the config file changed"

# QN_DOT_DIR: one drawing per state change, named by time, sequence and state, each one that
# Graphviz renders: the seven of the run and quit, and the four of the quit on destruction.
dots="$work/dots"
export QN_DOT_DIR="$dots"
run "$home" --source_frames=3
unset QN_DOT_DIR
expect_status 0 "QN_DOT_DIR"
n=0
for state in initializing starting running stopping deinitializing uninitialized quit \
    stopping deinitializing uninitialized quit; do
    n=$((n + 1))
    sequence=$(printf %03d "$n")
    found=$(ls "$dots" | grep -E "^[0-9]{8}T[0-9]{6}\.[0-9]{6}Z-$sequence-$state\.dot\$")
    if [ -z "$found" ]; then
        fail "QN_DOT_DIR: no drawing $n for $state in: $(ls "$dots" | tr '\n' ' ')"
        continue
    fi
    if command -v dot >/dev/null 2>&1; then
        dot -Tsvg "$dots/$found" -o "$work/drawing.svg" 2>"$work/dot-errors" ||
            fail "QN_DOT_DIR: Graphviz refuses $found: $(cat "$work/dot-errors")"
    fi
done
[ "$(ls "$dots" | wc -l)" -eq 11 ] || fail "QN_DOT_DIR: $(ls "$dots" | wc -l) drawings, expected 11"
running=$(ls "$dots"/*-running.dot 2>/dev/null)
grep -qF ' -> n1:i0:w [label="pipeline::Frame"];' "$running" ||
    fail "QN_DOT_DIR: no edge from the source to the analyzer in $running"

finish
