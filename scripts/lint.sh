#!/usr/bin/env bash
# The format check and clang-tidy, each in parallel, warnings as errors.
#   scripts/lint.sh [build-dir]
# The build folder supplies compile_commands.json (scripts/test.sh writes one
# into its folder); without one there, the folder is configured (not built).
# Format: every C and C++ file git tracks but the plug-in header, whose tables
# are laid out by hand. clang-tidy: the core's folders, with the checks of
# .clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/lint}"
jobs="$(nproc)"
scripts/setup.sh lint

echo "== format (clang-format)"
git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' ':!:plugin-api/dvrcore_plugin.h' |
  xargs -0 -r -n 16 -P "$jobs" clang-format --dry-run -Werror

echo "== clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  mkdir -p "$build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
folders="core|events|parentlink|config|logging|monitor|plugins|diagnostics"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "$PWD/($folders)/[^/]*\.(c|cpp)\$" > "$report" 2>&1 ||
  status=$?
# Only the lines that name a finding, not the thousands of suppressed ones.
grep -v -e '^[0-9]* warnings\? generated\.$' -e '^clang-tidy-[0-9]* ' \
  -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter=' "$report" || true
[ "$status" -eq 0 ] && echo "clang-tidy: no findings"
exit "$status"
