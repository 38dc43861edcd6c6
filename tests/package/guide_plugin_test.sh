#!/usr/bin/env bash
# A newcomer's first plug-in, made the way the plug-in guide tells: the frame
# counter the guide shows (the files of guide_plugin/, checked against the
# installed guide) is built outside the project against the installed package
# with find_package(dvrcore), installed into the installed core's plug-in
# folder, and run with the example plug-ins under the installed development
# parent. Checks that the core loaded and opened it, that its lines reach the
# console, that it received every frame the camera sent, and that the core
# stops in order.
#   guide_plugin_test.sh BUILD_DIR CMAKE CC
set -euo pipefail
build=$1 cmake=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
source "$here/package_test_lib.sh"

package_begin guide-plugin
install_package "$build" "$cmake"

# The guide shows the plug-in's files in full, each after a comment naming it:
# they are the ones built here.
guide=$prefix/share/doc/dvrcore/plugin-guide.md
for file in frame_counter.c CMakeLists.txt; do
  awk -v mark="<!-- $file -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$guide" > "$tmp/guide-$file"
  diff -u "$tmp/guide-$file" "$here/guide_plugin/$file" \
    || fail "the guide's $file is not guide_plugin/$file"
done

"$cmake" -S "$here/guide_plugin" -B "$tmp/frame-counter" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" > "$tmp/cmake.log" 2>&1 \
  || { cat "$tmp/cmake.log"; fail "configure"; }
"$cmake" --build "$tmp/frame-counter" > "$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "build"; }
"$cmake" --install "$tmp/frame-counter" > "$tmp/plugin-install.log" 2>&1 \
  || { cat "$tmp/plugin-install.log"; fail "install of the plug-in"; }
[ -f "$prefix/lib/dvrcore/plugins/frame_counter.so" ] \
  || fail "cmake --install put no frame_counter.so into the core's plug-in folder"

work=$tmp/work
mkdir "$work"
start_main_job "$work"
# Two figures lines: the count goes on.
wait_for_console '^..:..:.. frame_ counted: frames 200 ' 60 \
  || { console | tail -n 20; fail "the frame counter logged no figures for 200 frames"; }
stop_main_job

failures=()
check() { "${@:2}" || failures+=("$1"); }

check "the status document does not show frame_counter.so loaded and opened" \
  grep -qE '<Plugin ID="2621440" Filename="frame_counter.so" Opened="1" .*OpenCode="0"' \
  "$work/plugins.xml"
check "the frame counter's Open line is not on the console" \
  console_has '^..:..:.. frame_ counting the camera.s frames$'
figures='s/^..:..:.. frame_ \(counted\|closed\): frames \([0-9]*\) bytes \([0-9]*\) key frames \([0-9]*\)$'
figures+='/\1 \2 \3 \4/p'
lines=0
while read -r what frames bytes keys; do
  lines=$((lines + 1))
  check "$what: no bytes for $frames frames" [ "$bytes" -gt 0 ]
  # A key frame every 30 frames, the first one first.
  check "$what: $keys key frames in $frames frames" [ "$keys" -ge $((frames / 30)) ]
  if [ "$what" = closed ]; then closed=$frames; fi
done < <(console | sed -n "$figures")
check "only $lines figures lines" [ "$lines" -ge 3 ]
sent=$(console | sed -n 's/^..:..:.. camera capture stopped: \([0-9]*\) frames sent, .*/\1/p')
check "the frame counter counted ${closed:-no} frames of the ${sent:-?} the camera sent" \
  [ "${closed:-}" = "${sent:-none}" ]

if [ ${#failures[@]} -gt 0 ]; then
  console | tail -n 40
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "guide plug-in: built with find_package, installed, loaded; counted all ${closed} frames" \
  "the camera sent; stopped in order"
