#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang build (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Fails on the first finding; the input that caused it is kept in
# <build>/artifacts/<target>/. DVRCORE_FUZZ_BUILD names the build folder
# (default build/fuzz).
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
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  seeds="$PWD/tests/fuzz/corpus/$target"
  # Inputs found during the run go to the build folder, never into the seeds.
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/fuzz-$target.log"
  # Some targets write the core's files in their working directory; a memory file
  # system keeps the core's fsync calls cheap.
  mkdir -p "$corpus" "$artifacts" "$build/scratch"
  scratch_root="$build/scratch"
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
  scratch="$(mktemp -d "$scratch_root/dvrcore-fuzz-$target.XXXXXX")"
  echo "== fuzz $target for ${seconds}s"
  (cd "$scratch" && exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds") \
    > "$log" 2>&1 || { tail -n 80 "$log"; echo "fuzz $target: finding in $artifacts"; exit 1; }
  rm -rf "$scratch"
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)" "$log"
done
echo "fuzz: every target ran clean"
