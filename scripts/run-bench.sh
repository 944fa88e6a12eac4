#!/usr/bin/env bash
# Runs every benchmark (repetitions, medians) and prints one table of ratios against the targets
# in bench/targets.txt; each ratio compares two medians of the same run.
set -euo pipefail
bench=${1:?usage: run-bench.sh BENCH_BINARY [OUTPUT_DIR]}
out=${2:-$(dirname "$bench")}
root=$(cd "$(dirname "$0")/.." && pwd)

# Interleaving the repetitions spreads the load of a shared machine over ours and the baselines.
flags=(--benchmark_repetitions=15 --benchmark_report_aggregates_only=true --benchmark_min_time=0.06
       --benchmark_enable_random_interleaving=true --benchmark_out_format=json)

echo "== all benchmarks, default allocator settings =="
"$bench" "${flags[@]}" --benchmark_out="$out/bench.json"

# A fixed mmap threshold stops glibc from raising it after large frees, as in a process that has
# not freed a large block yet: every large malloc then maps and faults fresh pages.
tunables="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.mmap_threshold=131072"
pool_filter='^BM_MemoryPool_(Acquire|MallocFree|ReusedBuffer)/'
rm -f "$out/bench-threshold.json"
if "$bench" --benchmark_list_tests --benchmark_filter="$pool_filter" 2>/dev/null | grep -q .; then
  echo
  echo "== memory pool benchmarks again, GLIBC_TUNABLES=$tunables =="
  GLIBC_TUNABLES="$tunables" "$bench" "${flags[@]}" --benchmark_filter="$pool_filter" \
      --benchmark_out="$out/bench-threshold.json"
fi

echo
python3 "$root/scripts/bench-table.py" "$root/bench/targets.txt" "$out/bench.json" \
  threshold="$out/bench-threshold.json" | tee "$out/bench-table.md"
