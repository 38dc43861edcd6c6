#!/usr/bin/env bash
# A newcomer's first plug-in, made the way the plug-in guide tells: the frame
# counter the guide shows (the files of guide_plugin/, checked against the
# installed guide) is built outside the project against the installed package
# with find_package(dvrcore), installed into the installed core's plug-in
# folder, and run with the example plug-ins under the installed development
# parent; its C++ twin (cxx_counter.cpp, the guide's other style) with it.
# Both first pass the installed plug-in checker. Checks that the core loaded and
# opened both, that their lines reach the console, that each received every
# frame the camera sent, and that the core stops in order.
#   guide_plugin_test.sh BUILD_DIR CMAKE CC CXX sanitize=[SANITIZERS]
# Under the thread sanitizer the checker is not run: that runtime's own thread in
# the core reads to the checker as one the plug-in left running.
set -euo pipefail
build=$1 cmake=$2 cc=$3 cxx=$4 sanitize=${5#sanitize=}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
source "$here/package_test_lib.sh"

package_begin guide-plugin
install_package "$build" "$cmake"

# The guide shows the plug-in's files in full, each after a comment naming it:
# they are the ones built here.
guide=$prefix/share/doc/dvrcore/plugin-guide.md
for file in frame_counter.c cxx_counter.cpp CMakeLists.txt; do
  awk -v mark="<!-- $file -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }' "$guide" > "$tmp/guide-$file"
  diff -u "$tmp/guide-$file" "$here/guide_plugin/$file" \
    || fail "the guide's $file is not guide_plugin/$file"
done

"$cmake" -S "$here/guide_plugin" -B "$tmp/frame-counter" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" > "$tmp/cmake.log" 2>&1 \
  || { cat "$tmp/cmake.log"; fail "configure"; }
"$cmake" --build "$tmp/frame-counter" > "$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "build"; }
"$cmake" --install "$tmp/frame-counter" > "$tmp/plugin-install.log" 2>&1 \
  || { cat "$tmp/plugin-install.log"; fail "install of the plug-in"; }
for plugin in frame_counter cxx_counter; do
  [ -f "$prefix/lib/dvrcore/plugins/$plugin.so" ] \
    || fail "cmake --install put no $plugin.so into the core's plug-in folder"
  # Made of the helpers alone, each passes the checker.
  [[ $sanitize == *thread* ]] && continue
  "$prefix/bin/dvrcore-check-plugin" "$tmp/frame-counter/$plugin.so" > "$tmp/check-$plugin.log" 2>&1 \
    || { cat "$tmp/check-$plugin.log"; fail "the checker fails $plugin.so"; }
  grep -q '^PASS' "$tmp/check-$plugin.log" || { cat "$tmp/check-$plugin.log"; fail "$plugin.so: no PASS"; }
done

work=$tmp/work
mkdir "$work"
start_main_job "$work"
# Two figures lines: the count goes on.
wait_for_console '^..:..:.. frame_ counted: frames 200 ' 60 \
  || { console | tail -n 20; fail "the frame counter logged no figures for 200 frames"; }
stop_main_job

failures=()
check() { "${@:2}" || failures+=("$1"); }

sent=$(console | sed -n 's/^..:..:.. camera capture stopped: \([0-9]*\) frames sent, .*/\1/p')
# Each counter by its console name (the first six letters of its file name).
for plugin in "frame_counter 2621440 frame_" "cxx_counter 2686976 cxx_co"; do
  read -r file id name <<< "$plugin"
  check "the status document does not show $file.so loaded and opened" \
    grep -qE "<Plugin ID=\"$id\" Filename=\"$file.so\" Opened=\"1\" .*OpenCode=\"0\"" \
    "$work/plugins.xml"
  check "the Open line of $file is not on the console" \
    console_has "^..:..:.. $name counting the camera.s frames$"
  figures="s/^..:..:.. $name \\(counted\\|closed\\): frames \\([0-9]*\\) bytes \\([0-9]*\\)"
  figures+=' key frames \([0-9]*\)$/\1 \2 \3 \4/p'
  lines=0 closed=""
  while read -r what frames bytes keys; do
    lines=$((lines + 1))
    check "$file $what: no bytes for $frames frames" [ "$bytes" -gt 0 ]
    # A key frame every 30 frames, the first one first.
    check "$file $what: $keys key frames in $frames frames" [ "$keys" -ge $((frames / 30)) ]
    if [ "$what" = closed ]; then closed=$frames; fi
  done < <(console | sed -n "$figures")
  check "only $lines figures lines of $file" [ "$lines" -ge 3 ]
  check "$file counted ${closed:-no} frames of the ${sent:-?} the camera sent" \
    [ "${closed:-}" = "${sent:-none}" ]
done

if [ ${#failures[@]} -gt 0 ]; then
  console | tail -n 40
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "guide plug-ins (C and C++): built with find_package, checked, installed, loaded; each" \
  "counted all ${sent} frames the camera sent; stopped in order"
