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

# Runs the benchmarks matching FILTER again in a process of their own, into bench-LABEL.json;
# the table names their figures LABEL:BM_Name.
extra_run() {
  local label=$1 filter=$2 title=$3
  rm -f "$out/bench-$label.json"
  if "$bench" --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null | grep -q .; then
    echo
    echo "== $title =="
    "$bench" "${flags[@]}" --benchmark_filter="$filter" --benchmark_out="$out/bench-$label.json"
  fi
}

# Pool against malloc needs a heap as a fresh process has it: other benchmarks (large trees,
# thousands of frames at once) leave free memory in the heap already faulted in, from which a
# large malloc would be served without faulting. Those comparisons run in processes of their own,
# and so does the deep-queue pipeline, which leaves gigabytes of it.
pool_filter='^BM_MemoryPool_(Acquire|MallocFree|ReusedBuffer)/'
fresh_filter="$pool_filter|^BM_FramePipeline_"
isolated_filter='^BM_DeepQueuePipeline_'

echo "== all other benchmarks, default allocator settings =="
"$bench" "${flags[@]}" --benchmark_filter="-$fresh_filter|$isolated_filter" \
    --benchmark_out="$out/bench.json"

extra_run fresh "$fresh_filter" "pool against malloc, default allocator settings"
extra_run isolated "$isolated_filter" "the deep-queue pipeline, default allocator settings"

# A fixed mmap threshold stops glibc from raising it after large frees, as in a process that has
# not freed a large block yet: every large malloc then maps and faults fresh pages.
tunables="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.mmap_threshold=131072"
GLIBC_TUNABLES="$tunables" extra_run threshold "$pool_filter" \
    "memory pool benchmarks again, GLIBC_TUNABLES=$tunables"

# GStreamer's latency tracer, for the cost of our tracing beside it: GStreamer reads its tracers
# from the environment once per process, so its pipeline runs again with the tracer on, logging
# as it does for users (to /dev/null).
GST_TRACERS=latency GST_DEBUG=GST_TRACER:7 GST_DEBUG_FILE=/dev/null GST_DEBUG_NO_COLOR=1 \
    extra_run gsttrace '^BM_SourceQueueSink_GStreamer/bytes:64/' \
    "GStreamer's pipeline with its latency tracer on"

echo
python3 "$root/scripts/bench-table.py" "$root/bench/targets.txt" "$out/bench.json" \
  fresh="$out/bench-fresh.json" threshold="$out/bench-threshold.json" \
  isolated="$out/bench-isolated.json" gsttrace="$out/bench-gsttrace.json" \
  | tee "$out/bench-table.md"
