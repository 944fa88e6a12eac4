#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time, each from a scratch copy of its seed
# corpus (fuzz/corpus/<name> is never written), and prints per target the executions, the final
# corpus size and the result. Fails when any fuzzer reports a crash, a leak, a timeout, a
# sanitizer error, or leaves files in its temporary directory.
#
# usage: run-fuzz.sh [build-dir]   (default build/fuzz)
# FUZZ_SECONDS: time per target (default 60); FUZZ_JOBS: targets run at once (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
work="$build/run"

# name:max_len[:options] for each target of fuzz/targets.txt.
mapfile -t targets < <(sed -n 's/^\([a-z][a-z0-9_]*\) \([0-9][0-9]*\)\( -.*\)\{0,1\}$/\1:\2:\3/p' \
                       fuzz/targets.txt)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "run-fuzz.sh: no targets in fuzz/targets.txt" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"

run_one() {
  local name=$1 max_len=$2
  local -a options
  read -r -a options <<<"$3"
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  local rc=0
  TMPDIR="$PWD/$dir/tmp" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -detect_leaks=1 -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$PWD/$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for target in "${targets[@]}"; do
  IFS=: read -r name max_len options <<<"$target"
  run_one "$name" "$max_len" "$options" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-12s %12s %10s %8s  %s\n' target executions "exec/s" corpus result
for target in "${targets[@]}"; do
  name=${target%%:*}
  dir="$work/$name"
  rc=$(cat "$dir/rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  leftovers=$(find "$dir/tmp" -mindepth 1 | wc -l)
  result=clean
  if [ "$rc" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    result="FAILED (exit $rc; log $dir/log; input: $(ls "$dir/artifacts"))"
  elif [ "$leftovers" -ne 0 ]; then
    result="FAILED (left files in $dir/tmp)"
  fi
  [ "$result" = clean ] || failed=1
  printf '%-12s %12s %10s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$corpus" "$result"
done

if [ "$failed" -ne 0 ]; then
  for target in "${targets[@]}"; do
    dir="$work/${target%%:*}"
    if [ "$(cat "$dir/rc")" -ne 0 ]; then
      echo "---- ${target%%:*}: end of $dir/log"
      grep -v '^#[0-9]' "$dir/log" | tail -40
    fi
  done
  exit 1
fi
