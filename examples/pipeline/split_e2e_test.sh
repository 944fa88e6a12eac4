#!/bin/sh
# End-to-end test of the split pipeline over ipc in a scratch directory: frames spread over two
# analyzing processes, each analysed once; one analyzer killed mid-run while the source and the
# other go on; a subscriber killed and started again, which resumes and counts what it missed.
# Usage: split_e2e_test.sh PROGRAM
set -u

program=${1:?usage: split_e2e_test.sh PROGRAM}
base=${QN_TEST_TMPDIR:-/tmp}
mkdir -p "$base"
work=$(mktemp -d "$base/split-XXXXXX") || exit 1
pids=""
trap 'for p in $pids; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_CONFIG_HOME
mkdir -p "$HOME"
endpoint="ipc://$work/frames.sock"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# start NAME HALF ARGS...: runs one half in the background, its streams in $work/NAME.out; the
# process id is left in $started.
start() {
    name=$1
    shift
    "$program" "$@" --link_endpoint="$endpoint" >"$work/$name.out" 2>&1 &
    started=$!
    pids="$pids $started"
}

# finish PID NAME SECONDS: waits for the process to end by itself; its status goes to $status.
finish() {
    waited=0
    while kill -0 "$1" 2>/dev/null && [ "$waited" -lt $(($3 * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$1" 2>/dev/null; then
        fail "$2 still running after $3 s"
        kill -9 "$1"
    fi
    wait "$1"
    status=$?
}

expect_status() {
    if [ "$status" -ne "$1" ]; then
        fail "$2: exit status $status, expected $1"
        sed 's/^/  out: /' "$work/$2.out"
    fi
}

# frames NAME: the frame numbers an analyzer printed as analysed, one a line.
frames() {
    sed -n 's/^analysed frames: //p' "$work/$1.out" | tr ' ' '\n' |
        awk -F- '/^[0-9]/ { last = NF > 1 ? $2 : $1; for (i = $1; i <= last; i++) print i }'
}

# field NAME PATTERN: the first number of the line matching PATTERN.
field() {
    sed -n "s/$2/\\1/p" "$work/$1.out" | head -1
}


# 0. A check refuses what a run would refuse, with status 2, and starts nothing: an endpoint of
# no known form, an address off this machine without keys, key files missing or readable by
# others.
check() {
    "$program" source --check-config "$@" >"$work/check.out" 2>&1
    status=$?
}
expect_refusal() {
    expect_status 2 check
    grep -qxF "quenor_pipeline_split: $1" "$work/check.out" || fail "check: no refusal \"$1\""
}
check --link_endpoint=foo://x
expect_refusal 'command line: --link_endpoint: "foo://x" is not an endpoint tcp://HOST:PORT or ipc://PATH'
check --link_endpoint=tcp://10.1.2.3:5555
expect_refusal 'link: endpoint "tcp://10.1.2.3:5555" is not on this machine: give secretKeyFile and serverKeyFile to use it with CURVE'
check --link_secretKeyFile="$work/none.key" --link_serverKeyFile="$work/none.key"
expect_refusal "link: key file \"$work/none.key\" cannot be read: No such file or directory"
printf 'public = x\nsecret = y\n' >"$work/open.key"
chmod 644 "$work/open.key"
check --link_secretKeyFile="$work/open.key" --link_serverKeyFile="$work/open.key"
expect_refusal "link: key file \"$work/open.key\" can be read by other users (mode 0644): run chmod 600 on it"
check --link_endpoint="$endpoint"
expect_status 0 check
grep -qxF "configuration is valid" "$work/check.out" || fail "check: a clean input is not valid"
[ ! -e "$HOME/.config/quenor/pipeline-source.json" ] || fail "check: a configuration file was written"

# 1. Push/pull spreads the frames: each of them is analysed by one analyzer, exactly once.
start a analyzer --idleExit=1.5
a=$started
start b analyzer --idleExit=1.5
b=$started
start source source --source_frames=120 --source_rate=60 --waitForAnalyzers=2
source=$started
finish "$source" source 30
expect_status 0 source
grep -qxF "link: sending on $endpoint" "$work/source.out" || fail "spread: no endpoint line"
grep -qxF "link: 120 frames sent, 0 dropped locally, 0 at the high-water mark" "$work/source.out" ||
    fail "spread: the source did not send its 120 frames"
finish "$a" a 30
expect_status 0 a
finish "$b" b 30
expect_status 0 b
frames a >"$work/a.frames"
frames b >"$work/b.frames"
[ -s "$work/a.frames" ] && [ -s "$work/b.frames" ] || fail "spread: an analyzer got no frame"
twice=$(sort -n "$work/a.frames" "$work/b.frames" | uniq -d | head -3)
[ -z "$twice" ] || fail "spread: frames analysed twice: $twice"
dropped=$(cat "$work/a.out" "$work/b.out" | sed -n 's/^analyzer: \([0-9]*\) frames dropped.*/\1/p' |
          awk '{ s += $1 } END { print s + 0 }')
analysed=$(cat "$work/a.frames" "$work/b.frames" | wc -l)
[ $((analysed + dropped)) -eq 120 ] ||
    fail "spread: $analysed frames analysed and $dropped dropped, not 120"
sort -n "$work/a.frames" "$work/b.frames" | awk '$1 < 0 || $1 >= 120 { exit 1 }' ||
    fail "spread: a frame number outside 0..119"
echo "spread: $(wc -l <"$work/a.frames") and $(wc -l <"$work/b.frames") frames analysed, $dropped dropped"

# 2. One analyzer killed mid-run: the source never stops, the other analyzer takes every frame.
start a analyzer --idleExit=1.5
a=$started
start b analyzer --idleExit=1.5
b=$started
start source source --source_frames=300 --source_rate=60 --waitForAnalyzers=2
source=$started
sleep 1.5
kill -9 "$b"
wait "$b" 2>/dev/null
kill -0 "$source" 2>/dev/null || fail "kill: the source stopped with the analyzer"
finish "$source" source 30
expect_status 0 source
sent=$(field source '^link: \([0-9]*\) frames sent.*')
lost=$(sed -n 's/^link: [0-9]* frames sent, \([0-9]*\) dropped locally, \([0-9]*\) at.*/\1 \2/p' \
       "$work/source.out" | awk '{ print $1 + $2 }')
[ "${sent:-0}" -gt 0 ] && [ $((sent + lost)) -eq 300 ] ||
    fail "kill: the source accounted for ${sent:-?} sent and ${lost:-?} dropped of 300 frames"
finish "$a" a 30
expect_status 0 a
frames a >"$work/a.frames"
[ "$(wc -l <"$work/a.frames")" -gt 150 ] ||
    fail "kill: the surviving analyzer analysed only $(wc -l <"$work/a.frames") of 300 frames"
echo "kill: the source sent $sent frames and dropped $lost, the survivor analysed $(wc -l <"$work/a.frames")"

# 3. Publish/subscribe: a subscriber killed and started again gets frames again from the running
# source, and counts the frames it never saw as gaps.
start first analyzer --idleExit=1.5 --link_pattern=pubsub
first=$started
start source source --source_frames=300 --source_rate=60 --link_pattern=pubsub --waitForAnalyzers=1
source=$started
sleep 1.2
kill -9 "$first"
wait "$first" 2>/dev/null
start second analyzer --idleExit=1.5 --link_pattern=pubsub
second=$started
finish "$source" source 30
expect_status 0 source
finish "$second" second 30
expect_status 0 second
received=$(field second '^link: \([0-9]*\) frames received.*')
gaps=$(field second '^link: [0-9]* frames received, \([0-9]*\) gaps.*')
[ "${received:-0}" -gt 0 ] || fail "pubsub: the subscriber started again received nothing"
[ "${gaps:-0}" -gt 0 ] || fail "pubsub: the frames missed before the second subscriber came are not counted"

echo "pubsub: the second subscriber received ${received:-?} frames and counted ${gaps:-?} gaps"

# 4. The source killed mid-run: the analyzer stays, and takes the frames of a source started
# again on the same endpoint without being restarted itself.
start a analyzer --idleExit=3
a=$started
start first source --source_frames=100000 --source_rate=60 --waitForAnalyzers=1
first=$started
sleep 1
kill -9 "$first"
wait "$first" 2>/dev/null
kill -0 "$a" 2>/dev/null || fail "source killed: the analyzer ended with it"
start second source --source_frames=120 --source_rate=60 --waitForAnalyzers=1
second=$started
finish "$second" second 30
expect_status 0 second
finish "$a" a 30
expect_status 0 a
received=$(field a '^link: \([0-9]*\) frames received.*')
[ "${received:-0}" -gt 120 ] ||
    fail "source killed: the analyzer received ${received:-?} frames, not the first source's and all 120 of the second"
echo "source killed: the analyzer received $received frames from the two sources"

# 5. The edge as a user meets it, over loopback tcp with the analyzer binding: it says when the
# source connects, when the source is killed, and when a source started again connects; it keeps
# running throughout and goes on receiving. Push/pull loses nothing at the reconnect; whatever
# publish/subscribe loses there is said in a line, not only counted.

# wait_line NAME LINE [COUNT]: waits up to 10 s for NAME's output to hold LINE COUNT times (1).
wait_line() {
    waited=0
    while [ "$(grep -cxF -- "$2" "$work/$1.out")" -lt "${3:-1}" ] && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    [ "$(grep -cxF -- "$2" "$work/$1.out")" -ge "${3:-1}" ] ||
        fail "edge $pattern: no line \"$2\" (${3:-1} times) in $1 after 10 s"
}

# wait_match NAME REGEX: waits up to 10 s for a line of NAME's output matching REGEX.
wait_match() {
    waited=0
    while ! grep -q -- "$2" "$work/$1.out" && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    grep -q -- "$2" "$work/$1.out" || fail "edge $pattern: no line like \"$2\" in $1 after 10 s"
}

# bind_analyzer PATTERN: starts an analyzer binding a loopback port, another port if one is
# taken; its endpoint is left in $endpoint, its process id in $edge.
bind_analyzer() {
    for attempt in 1 2 3 4 5; do
        endpoint="tcp://127.0.0.1:$((20000 + ($$ * 7 + attempt * 7919) % 40000))"
        start edge analyzer --idleExit=3 --link_bind=true --link_pattern="$1"
        edge=$started
        waited=0
        while kill -0 "$edge" 2>/dev/null &&
            ! grep -qxF "State changed: starting -> running" "$work/edge.out" &&
            [ "$waited" -lt 100 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if kill -0 "$edge" 2>/dev/null; then
            return 0
        fi
        wait "$edge" 2>/dev/null
    done
    fail "edge $1: the analyzer could bind no loopback port"
    return 1
}

edge_run() {
    pattern=$1
    bind_analyzer "$pattern" || return
    start first source --link_bind=false --link_pattern="$pattern" --source_frames=100000 \
        --source_rate=60 --waitForAnalyzers=1
    first=$started
    wait_line edge "link: a peer connected on $endpoint (1 peer)"
    wait_line first "link: connected to $endpoint (1 peer)"
    wait_match edge '^monitor: .* fps, frame '
    kill -9 "$first"
    wait "$first" 2>/dev/null
    wait_line edge "link: a peer left $endpoint (0 peers)"
    kill -0 "$edge" 2>/dev/null || fail "edge $pattern: the analyzer ended with the source"
    start second source --link_bind=false --link_pattern="$pattern" --source_frames=120 \
        --source_rate=60 --waitForAnalyzers=1
    second=$started
    wait_line edge "link: a peer connected on $endpoint (1 peer)" 2
    finish "$second" second 30
    expect_status 0 second
    expect_line_in second "link: connected to $endpoint (1 peer)"
    finish "$edge" edge 30
    expect_status 0 edge
    # Frames were analysed after the second source connected.
    awk -v line="link: a peer connected on $endpoint (1 peer)" \
        '$0 == line { n++ } n >= 2 && /^monitor: .* fps, frame / { seen = 1 } END { exit !seen }' \
        "$work/edge.out" || fail "edge $pattern: nothing analysed after the source was started again"
    received=$(field edge '^link: \([0-9]*\) frames received.*')
    gaps=$(field edge '^link: [0-9]* frames received, \([0-9]*\) gaps.*')
    missing=$(grep -c '^link: messages missing from .* ([0-9a-f]*): [0-9]* before sequence [0-9]*$' \
              "$work/edge.out")
    if [ "$pattern" = pushpull ]; then
        [ "${received:-0}" -gt 120 ] && [ "${gaps:-x}" = 0 ] ||
            fail "edge pushpull: ${received:-?} frames received and ${gaps:-?} gaps, not more than 120 and none"
    elif [ "${gaps:-0}" -gt 0 ] && [ "$missing" -eq 0 ]; then
        fail "edge pubsub: $gaps frames missed and counted, but no line says so"
    fi
    echo "edge $pattern: the analyzer received ${received:-?} frames over two sources, ${gaps:-?} gaps, $missing line(s) telling them"
}

expect_line_in() {
    grep -qxF -- "$2" "$work/$1.out" || fail "edge $pattern: no line \"$2\" in $1"
}

edge_run pushpull
edge_run pubsub

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "split pipeline: all checks passed"
