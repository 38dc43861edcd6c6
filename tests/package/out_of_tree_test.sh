#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds example plug-ins outside
# the project against the installed package (with pkg-config, then with
# find_package(dvrcore)) and checks that the installed core loads and opens
# them.
#   out_of_tree_test.sh BUILD_DIR CMAKE CC CXX
set -euo pipefail
build=$1 cmake=$2 cc=$3 cxx=$4
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/package_test_lib.sh"

package_begin package
install_package "$build" "$cmake"

for file in lib/dvrcore/dvrcore bin/dvrcore-parent bin/dvrcore-check-plugin \
    lib/dvrcore/dvrcore-check-witness.so include/dvrcore/dvrcore_plugin.h \
    include/dvrcore/dvrcore_plugin.hpp \
    share/pkgconfig/dvrcore.pc share/cmake/dvrcore/dvrcoreConfig.cmake \
    share/cmake/dvrcore/dvrcoreConfigVersion.cmake lib/dvrcore/plugins/camera.so \
    lib/dvrcore/plugins/recorder.so lib/dvrcore/plugins/heartbeat.so share/man/man8/dvrcore.8.gz \
    share/doc/dvrcore/plugin-guide.md share/doc/dvrcore/parent-protocol.md \
    share/doc/dvrcore/plugin-checker.md; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/lib/dvrcore/dvrcore" ] || fail "the core is not executable"
[ -d "$prefix/lib/dvrcore/protected-plugins" ] || fail "protected-plugins/ is not installed"
examples=$prefix/share/doc/dvrcore/examples
[ -f "$examples/heartbeat.c" ] || fail "the example sources are not installed"

# With pkg-config: the header's folder and the plug-in folder of this prefix.
export PKG_CONFIG_PATH=$prefix/share/pkgconfig
cflags=$(pkg-config --cflags dvrcore)
[ "$(realpath "$(pkg-config --variable=plugindir dvrcore)")" = "$prefix/lib/dvrcore/plugins" ] \
  || fail "pkg-config plugindir is $(pkg-config --variable=plugindir dvrcore)"
mkdir "$tmp/pkg-config"
# shellcheck disable=SC2086 # cflags is a list of words
"$cc" $cflags -shared -fPIC -pthread -o "$tmp/pkg-config/heartbeat.so" "$examples/heartbeat.c"
# shellcheck disable=SC2086
"$cxx" $cflags -shared -fPIC -o "$tmp/pkg-config/recorder.so" "$examples/recorder.cpp"

# With find_package: the INTERFACE target, and the helper function.
mkdir "$tmp/cmake-source"
cat > "$tmp/cmake-source/CMakeLists.txt" << CMAKE
cmake_minimum_required(VERSION 3.16)
project(out_of_tree C)
find_package(dvrcore 1.0 REQUIRED)
find_package(Threads REQUIRED)
add_library(heartbeat MODULE $examples/heartbeat.c)
set_target_properties(heartbeat PROPERTIES PREFIX "")
target_link_libraries(heartbeat PRIVATE dvrcore::plugin Threads::Threads)
dvrcore_add_plugin(camera $examples/camera.c)
CMAKE
"$cmake" -S "$tmp/cmake-source" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" > "$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "configure"; }
"$cmake" --build "$tmp/cmake-build" > "$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "build"; }
for plugin in heartbeat camera; do
  [ -f "$tmp/cmake-build/$plugin.so" ] || fail "find_package build made no $plugin.so"
done

# Runs a copy of the installed core with the given plug-ins, without a parent
# link, until its status document lists every one of them opened; then stops it.
load_into_core() {
  local name=$1
  shift
  local tree=$tmp/tree-$name
  # Modes as an install gives them, whatever the umask: the core loads plug-ins
  # only from paths no other user can write.
  install -d -m 0755 "$tree" "$tree/lib" "$tree/lib/dvrcore" "$tree/lib/dvrcore/plugins" \
    "$tree/lib/dvrcore/protected-plugins" "$tree/work"
  install -m 0755 "$prefix/lib/dvrcore/dvrcore" "$tree/lib/dvrcore/"
  install -m 0644 "$@" "$tree/lib/dvrcore/plugins/"
  (cd "$tree/work" && exec "$tree/lib/dvrcore/dvrcore") &
  core_pid=$!
  local status=$tree/work/plugins.xml loaded=""
  for _ in $(seq 200); do
    loaded=yes
    for plugin in "$@"; do
      grep -q "Filename=\"$(basename "$plugin")\" Opened=\"1\".* OpenCode=\"0\"" "$status" \
        2> /dev/null || loaded=""
    done
    [ -n "$loaded" ] && break
    sleep 0.1
  done
  [ -n "$loaded" ] || { cat "$status" 2> /dev/null || true; fail "$name: plug-ins not loaded"; }
  kill -TERM "$core_pid"
  local exit_status=0
  wait "$core_pid" || exit_status=$?
  core_pid=""
  [ "$exit_status" -eq 0 ] || fail "$name: the core exited with status $exit_status"
  echo "$name: the core loaded and opened $*"
}

load_into_core pkg-config "$tmp/pkg-config/heartbeat.so" "$tmp/pkg-config/recorder.so"
load_into_core find-package "$tmp/cmake-build/heartbeat.so" "$tmp/cmake-build/camera.so"
echo "out-of-tree plug-ins: 2 passed, 0 failed"
