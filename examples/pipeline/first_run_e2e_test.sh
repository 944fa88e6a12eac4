#!/bin/sh
# End-to-end test of the example's first run with a home that is not what it should be: unset,
# naming a directory that does not exist, or not writable. The configuration file's directory is
# made only below an existing home; otherwise the program runs on its defaults and says why, and
# a directory it cannot make ends it with status 1 and one line naming the directory and the
# reason. The cases that need an unprivileged user run as nobody when the test runs as root (they
# are skipped when that is impossible): so a regression cannot write at the root either.
# Usage: first_run_e2e_test.sh PROGRAM
set -u

program=${1:?usage: first_run_e2e_test.sh PROGRAM}
. "$(dirname "$0")/e2e_support.sh"
# The unprivileged user reaches the scratch directory, and nothing more of it than it is given.
chmod 755 "$work"

name=$(basename "$program")
defaults="running on the defaults without a configuration file (--config FILE names one)"

# as_user CMD...: CMD as an unprivileged user; as_user stays empty when there is none.
as_user=
if [ "$(id -u)" -ne 0 ]; then
    as_user=env
elif command -v setpriv >/dev/null 2>&1 &&
    setpriv --reuid=65534 --regid=65534 --clear-groups "$program" --help >/dev/null 2>&1; then
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups env"
fi

# run_as_user ARGS...: as run, as the unprivileged user, with the environment given in ARGS.
run_as_user() {
    $as_user "$@" "$program" --source_frames=1 >"$work/out" 2>"$work/err"
    status=$?
}

# A home that does not exist: nothing is made, the run goes on with the defaults.
run "$work/no/such/home" --source_frames=1
expect_status 0 "missing home"
expect_line "$work/out" "the home directory $work/no/such/home does not exist; $defaults" \
    "missing home"
expect_no_line "$work/out" "writing config file $work/no/such/home/.config/quenor/pipeline.json..." \
    "missing home"
[ ! -e "$work/no" ] || fail "missing home: $(cd "$work" && find no | tr '\n' ' ')were made"
grep -q '^monitor: 1 frames received' "$work/out" || fail "missing home: the pipeline did not run"

# --config names a file to use instead, whose directory exists: written as on any first run.
env -u HOME -u XDG_CONFIG_HOME "$program" --source_frames=1 --config "$work/chosen.json" \
    >"$work/out" 2>"$work/err"
status=$?
expect_status 0 "--config without a home"
expect_line "$work/out" "writing config file $work/chosen.json..." "--config without a home"
[ -f "$work/chosen.json" ] || fail "--config without a home: no file"

if [ -z "$as_user" ]; then
    echo "skipped: no unprivileged user to run as (HOME unset, HOME not writable)"
    finish
fi

# HOME unset: the path would start at the root directory; nothing is made there.
run_as_user -u HOME -u XDG_CONFIG_HOME
expect_status 0 "HOME unset"
expect_line "$work/out" "HOME is not set; $defaults" "HOME unset"
expect_no_line "$work/out" "writing config file //.config/quenor/pipeline.json..." "HOME unset"

# A home the user cannot write to: the failure in our words, status 1, nothing run.
mkdir "$work/readonly"
chmod 555 "$work/readonly"
run_as_user -u XDG_CONFIG_HOME HOME="$work/readonly"
expect_status 1 "home not writable"
expect_line "$work/err" "$name: cannot create the directory $work/readonly/.config: Permission denied" \
    "home not writable"
[ "$(ls -A "$work/readonly")" = "" ] || fail "home not writable: $(ls -A "$work/readonly") made"
expect_no_line "$work/out" "State changed: starting -> running" "home not writable"

finish
