#!/usr/bin/env bash
# Runs the benchmark binary; the figures to compare come from the same run.
set -euo pipefail
bench=${1:?usage: run-bench.sh BENCH_BINARY}
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
         --benchmark_min_time=0.05
