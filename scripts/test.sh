#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh [--quick] [build-dir]
# --quick leaves out the tests labelled "slow" (each over 10 s).
# DVRCORE_SANITIZE=address,undefined|thread selects a sanitizer build (tcmalloc off).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
build=build/test
for argument in "$@"; do
  case "$argument" in
    --quick) quick=(-LE slow) ;;
    -*) echo "usage: scripts/test.sh [--quick] [build-dir]" >&2; exit 2 ;;
    *) build="$argument" ;;
  esac
done
sanitize="${DVRCORE_SANITIZE:-}"
tcmalloc=ON
[ -n "$sanitize" ] && tcmalloc=OFF

scripts/setup.sh test
mkdir -p "$build"
# compile_commands.json is for scripts/lint.sh.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVRCORE_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DDVRCORE_SANITIZE="$sanitize" -DDVRCORE_TCMALLOC="$tcmalloc" > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:${TSAN_OPTIONS:-}"
# ThreadSanitizer needs the address layout of older kernels.
runner=()
if [ "$sanitize" = "thread" ] && command -v setarch > /dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
"${runner[@]}" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${quick[@]}"
