# Shared by the end-to-end tests of the example pipeline; sourced, after `program` is set.
# Makes the scratch directory $work (removed on exit) and the checks below, which count failures.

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

# finish: the verdict and the exit status of the test.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failures"
        exit 1
    fi
    echo "all passed"
    exit 0
}
