#!/usr/bin/env bash
# The main job: sets up, builds dvrcore, installs it into build/install and runs
# the installed development parent, which starts the installed core with the
# example plug-ins on this terminal. "stop" or Ctrl-C stops it in order.
#   scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/run
prefix=$PWD/build/install
work=$PWD/build/work

# Only what building and running needs: no test or benchmark library.
scripts/setup.sh
mkdir -p build "$work"
# Tests and benchmarks are not needed to run it: scripts/test.sh builds those.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVRCORE_TESTS=OFF -DDVRCORE_BENCH=OFF \
  > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix" > "$build.install.log" \
  || { cat "$build.install.log"; exit 1; }

cat << TEXT

dvrcore is installed in build/install; the core works in build/work.
The development parent starts it with the example plug-ins: camera (slot 33),
recorder (slot 34, records into build/work/recording.bin) and heartbeat (slot 35).
The core's lines also go to build/work/dvrcore.log, plain.
Type "send 34 1" for the recorder's status packet, "help" for every command,
"stop" or Ctrl-C to stop the core.

TEXT
exec "$prefix/bin/dvrcore-parent" --workdir "$work" --log-file "$work/dvrcore.log"
