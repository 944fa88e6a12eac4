#!/usr/bin/env bash
# Runs the benchmark binary; the figures to compare come from the same run.
set -euo pipefail
bench=${1:?usage: run-bench.sh BENCH_BINARY}
flags=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_min_time=0.05)

echo "== all benchmarks, default allocator settings =="
"$bench" "${flags[@]}"

# A fixed mmap threshold stops glibc from raising it after large frees, as in a process that has
# not freed a large block yet: every large malloc then maps and faults fresh pages.
tunables="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.mmap_threshold=131072"
echo
echo "== memory pool benchmarks again, GLIBC_TUNABLES=$tunables =="
GLIBC_TUNABLES="$tunables" "$bench" "${flags[@]}" --benchmark_filter='^BM_MemoryPool_' \
    --benchmark_context=glibc_tunables="$tunables"
