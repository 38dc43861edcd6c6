#!/usr/bin/env bash
# Builds the benchmarks (normal build) and prints one table: each benchmark, its
# baseline, the medians of several repetitions, and the ratio.
#   scripts/bench.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${1:-5}"
build=build/bench
mkdir -p "$build"
scripts/setup.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDVRCORE_TESTS=OFF > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

results="$build/results"
mkdir -p "$results"
for program in bench_queue bench_log bench_direct bench_parent_link bench_startup; do
  echo "running $program" >&2
  # Repetitions of the benchmarks and their baselines interleaved at random, so
  # that a change of load on the machine hits both alike.
  "$build/bench/$program" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out="$results/$program.json" --benchmark_out_format=json > /dev/null
done
python3 bench/report.py "$results"/*.json
