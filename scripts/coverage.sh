#!/usr/bin/env bash
# Measures line and branch coverage of the core (its folders core/, plugins/,
# events/, parentlink/, config/, logging/, monitor/) in a clang build with
# source-based coverage: the unit and integration tests, then every fuzz target
# once over its seeds and over the inputs that earlier fuzz runs kept.
#   scripts/coverage.sh [build-folder]          (default build/coverage)
# DVRCORE_FUZZ_CORPUS names the folder of kept inputs, one sub-folder per target
# (default build/fuzz/corpus, what scripts/fuzz.sh leaves). DVRCORE_COVERAGE_TESTS
# is a ctest regular expression that narrows the tests (default: all but the
# package test). It reports; it sets no floor, and failing tests do not stop it.
# Results: <build>/coverage.txt (the table), <build>/coverage-unreached.txt (the
# lines never run, per file).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"

build="${1:-build/coverage}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"
fuzz_corpus="${DVRCORE_FUZZ_CORPUS:-build/fuzz/corpus}"
[ -d "$fuzz_corpus" ] && fuzz_corpus="$(cd "$fuzz_corpus" && pwd)"

# clang with its fuzzer runtime, and llvm-profdata and llvm-cov.
DVRCORE_SETUP_EXTRA="${DVRCORE_SETUP_EXTRA:-} clang libclang-rt-14-dev llvm-14" scripts/setup.sh test
profdata="$(command -v llvm-profdata-14 || command -v llvm-profdata)"
llvmcov="$(command -v llvm-cov-14 || command -v llvm-cov)"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVRCORE_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDVRCORE_TCMALLOC=OFF \
  -DDVRCORE_FUZZ=ON -DDVRCORE_COVERAGE=ON -DDVRCORE_BENCH=OFF > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "${DVRCORE_COVERAGE_JOBS:-$(nproc)}"

# One merged profile per program (%4m: a pool of four files merged as they are
# written), so thousands of core starts do not leave thousands of files. Tests
# that drop to an ordinary user must still be able to write theirs.
profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
chmod 1777 "$profiles"
export LLVM_PROFILE_FILE="$profiles/%4m.profraw"

echo "== unit and integration tests"
tests_failed=0
ctest --test-dir "$build" -R "${DVRCORE_COVERAGE_TESTS:-.}" -E '^package\.' \
  -j "${DVRCORE_COVERAGE_JOBS:-$(nproc)}" --timeout 600 > "$build/ctest.log" 2>&1 || tests_failed=1
tail -n 3 "$build/ctest.log"

echo "== fuzz targets over their corpora"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/dvrcore-coverage.XXXXXX")"
while read -r target; do
  [ -n "$target" ] || continue
  dirs=("$source_dir/tests/fuzz/corpus/$target")
  [ -d "$fuzz_corpus/$target" ] && dirs+=("$fuzz_corpus/$target")
  mkdir -p "$scratch/$target"
  # -runs=0: every input once, nothing new generated.
  (cd "$scratch/$target" && "$build/tests/fuzz/fuzz_$target" -runs=0 "${dirs[@]}") \
    > "$build/fuzz-$target.log" 2>&1 || echo "fuzz $target: failed over its corpus (see $build/fuzz-$target.log)"
  echo "$target: $(grep -c . < <(find "${dirs[@]}" -type f)) inputs"
done < "$build/tests/fuzz/targets.txt"
rm -rf "$scratch"

"$profdata" merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"
objects=("$build/dvrcore" "$build/tests/dvrcore_unit_tests")
while read -r target; do
  [ -n "$target" ] && objects+=("$build/tests/fuzz/fuzz_$target")
done < "$build/tests/fuzz/targets.txt"
object_args=()
for object in "${objects[@]:1}"; do object_args+=(-object "$object"); done
mapfile -t sources < <(find core plugins events parentlink config logging monitor \
  -name '*.cpp' -o -name '*.h' | sort | sed "s|^|$source_dir/|")

"$llvmcov" report -instr-profile "$build/coverage.profdata" "${objects[0]}" "${object_args[@]}" \
  -show-branch-summary "${sources[@]}" > "$build/coverage-llvm.txt"
# Filename Regions Missed Cover Functions Missed Executed Lines Missed Cover
# Branches Missed Cover: keep the lines and the branches.
awk -v root="$source_dir/" '
  BEGIN { printf "| file | lines | line coverage | branches | branch coverage |\n| --- | ---: | ---: | ---: | ---: |\n" }
  $1 ~ /\.(cpp|h)$/ || $1 == "TOTAL" {
    name = $1; sub(root, "", name)
    if ($1 == "TOTAL") name = "**total**"
    printf "| %s | %s | %s | %s | %s |\n", name, $8, $10, $11, $13
  }' "$build/coverage-llvm.txt" > "$build/coverage.txt"

"$llvmcov" export -format=lcov -instr-profile "$build/coverage.profdata" "${objects[0]}" \
  "${object_args[@]}" "${sources[@]}" > "$build/coverage.lcov"
awk -v root="$source_dir/" '
  /^SF:/ { file = substr($0, 4); sub(root, "", file); list = "" }
  /^DA:/ { split(substr($0, 4), f, ","); if (f[2] == 0) list = list " " f[1] }
  /^end_of_record/ { if (list != "") print file ":" list }' "$build/coverage.lcov" \
  > "$build/coverage-unreached.txt"

cat "$build/coverage.txt"
echo "coverage: table in $build/coverage.txt, unreached lines in $build/coverage-unreached.txt"
[ "$tests_failed" -eq 0 ] || echo "coverage: some tests failed (see $build/ctest.log)"
