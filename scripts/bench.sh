#!/usr/bin/env bash
# Builds the benchmarks (normal build), runs every program three times and prints
# one table: each benchmark, its baseline, the medians of the repetitions, and
# the ratio as the median and the range over the three runs.
#   scripts/bench.sh [repetitions] [runs]
# DVRCORE_BENCH_CPUS: the CPUs the programs are pinned to (taskset list, default
# 0-6, seven CPUs); "none" leaves them unpinned.
# bench_channels takes about three minutes a run; its DVRCORE_CHANNELS_* variables
# (bench/channels_bench.cpp) lengthen the overload run, e.g.
# DVRCORE_CHANNELS_OVERLOAD=30 for the full 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${1:-5}"
runs="${2:-3}"
cpus="${DVRCORE_BENCH_CPUS:-0-6}"
# Not build/bench: that is the benchmark folder of a build configured in build/.
build=build/benchmarks
mkdir -p "$build"
scripts/setup.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDVRCORE_TESTS=OFF > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

pin=()
[ "$cpus" = none ] || pin=(taskset -c "$cpus")
results="$build/results"
rm -rf "$results"
for run in $(seq 1 "$runs"); do
  mkdir -p "$results/run$run"
  for program in bench_queue bench_log bench_direct bench_parent_link bench_startup bench_channels; do
    echo "run $run: $program" >&2
    # Repetitions of the benchmarks and their baselines interleaved at random, so
    # that a change of load on the machine hits both alike.
    "${pin[@]}" "$build/bench/$program" --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_format=json \
      --benchmark_out="$results/run$run/$program.json" --benchmark_out_format=json > /dev/null
  done
done
python3 bench/report.py "$results"/run*
