#!/usr/bin/env bash
# Runs every benchmark (repetitions, medians) and prints one table of ratios against the targets
# in bench/targets.txt; each ratio compares two medians of the same run.
set -euo pipefail
bench=${1:?usage: run-bench.sh BENCH_BINARY [OUTPUT_DIR]}
out=${2:-$(dirname "$bench")}
root=$(cd "$(dirname "$0")/.." && pwd)

# Interleaving the repetitions spreads the load of a shared machine over ours and the baselines.
args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_min_time=0.05
      --benchmark_enable_random_interleaving=true --benchmark_out_format=json)

"$bench" "${args[@]}" --benchmark_out="$out/bench.json"

# The memory pool against malloc once more, in a process whose frees have not yet raised glibc's
# dynamic mmap threshold (so every large malloc is a fresh mmap).
pool_filter='Pool|Malloc|ReusedBuffer'
rm -f "$out/bench-threshold.json"
if "$bench" --benchmark_list_tests --benchmark_filter="$pool_filter" 2>/dev/null | grep -q .; then
  GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 \
    "$bench" "${args[@]}" --benchmark_filter="$pool_filter" --benchmark_out="$out/bench-threshold.json"
fi

python3 "$root/scripts/bench-table.py" "$root/bench/targets.txt" "$out/bench.json" \
  threshold="$out/bench-threshold.json" | tee "$out/bench-table.md"
