#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang build (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# The duration applies to every target: 60 in CI, 600 or more for a long run
# before a release. DVRCORE_FUZZ_JOBS targets run at the same time (default 4).
# Fails when any target finds something; the input that caused it is kept in
# <build>/artifacts/<target>/. DVRCORE_FUZZ_BUILD names the build folder
# (default build/fuzz). Each target's run count is printed at the end and kept
# in <build>/fuzz-summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
build="${DVRCORE_FUZZ_BUILD:-build/fuzz}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# clang and its fuzzer and sanitizer runtimes come on top of the usual packages.
DVRCORE_SETUP_EXTRA="${DVRCORE_SETUP_EXTRA:-} clang libclang-rt-14-dev" scripts/setup.sh test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVRCORE_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDVRCORE_FUZZ=ON -DDVRCORE_TCMALLOC=OFF > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
# The whole project, tests included: it must compile with clang as well.
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build/tests/fuzz/targets.txt"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
jobs="${DVRCORE_FUZZ_JOBS:-4}"
# Some targets write the core's files in their working directory; a memory file
# system keeps the core's fsync calls cheap.
scratch_root="$build/scratch"
mkdir -p "$scratch_root"
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm

run_target() {
  local target="$1"
  local seeds="$PWD/tests/fuzz/corpus/$target"
  # Inputs found during the run go to the build folder, never into the seeds.
  local corpus="$build/corpus/$target"
  local artifacts="$build/artifacts/$target"
  local log="$build/fuzz-$target.log"
  mkdir -p "$corpus" "$artifacts"
  local scratch
  scratch="$(mktemp -d "$scratch_root/dvrcore-fuzz-$target.XXXXXX")"
  local status=0
  (cd "$scratch" && exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds") \
    > "$log" 2>&1 || status=$?
  rm -rf "$scratch"
  echo "$status" > "$build/fuzz-$target.status"
}

echo "== fuzz ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  rm -f "$build/fuzz-$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== fuzz $target"
  run_target "$target" &
done
wait

failed=0
: > "$build/fuzz-summary.txt"
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  log="$build/fuzz-$target.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rss="$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)"
  echo "$target: ${runs:-?} runs in ${seconds}s, peak ${rss:-?} MB" | tee -a "$build/fuzz-summary.txt"
  if [ "$(cat "$build/fuzz-$target.status" 2> /dev/null || echo 1)" != 0 ]; then
    tail -n 80 "$log"
    echo "fuzz $target: finding in $build/artifacts/$target"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: every target ran clean"
