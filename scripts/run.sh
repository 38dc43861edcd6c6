#!/usr/bin/env bash
# The main job: sets up, builds dvrcore, installs it into build/install and runs
# the installed development parent, which starts the installed core on this
# terminal with the video pipeline: two test-picture cameras and the segment
# recorder, which writes MPEG-TS segments into build/work/recordings. "stop" or
# Ctrl-C stops it in order; then it says where the segments are and how to play
# them.
#   scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/run
prefix=$PWD/build/install
work=$PWD/build/work
plugins=$prefix/lib/dvrcore/plugins
examples=$prefix/lib/dvrcore/examples

# Only what building and running needs: no test or benchmark library.
scripts/setup.sh
mkdir -p build "$work"
# Tests and benchmarks are not needed to run it: scripts/test.sh builds those.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVRCORE_TESTS=OFF -DDVRCORE_BENCH=OFF \
  -DDVRCORE_VIDEO_EXAMPLES=ON > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix" > "$build.install.log" \
  || { cat "$build.install.log"; exit 1; }

# The plug-in folder holds the video pipeline, and the heartbeat of the simple
# examples; the simple camera and recorder stay installed in lib/dvrcore/examples
# for the plug-in guide. Each camera is a copy under its own name: the number at
# the end of the name is its identity (a link would load the same library twice,
# which the cameras refuse).
rm -f "$plugins/camera.so" "$plugins/recorder.so" "$plugins"/testsrc-camera*.so \
  "$plugins/segment-recorder.so"
install -m 0755 "$examples/testsrc-camera.so" "$plugins/testsrc-camera-1.so"
install -m 0755 "$examples/testsrc-camera.so" "$plugins/testsrc-camera-2.so"
install -m 0755 "$examples/segment-recorder.so" "$plugins/segment-recorder.so"
# The second camera shows a smaller picture; the first keeps 1280x720 at 30/s.
[ -f "$work/testsrc-camera-2.conf" ] || printf 'width = 640\nheight = 360\n' > "$work/testsrc-camera-2.conf"

cat << TEXT

dvrcore is installed in build/install; the core works in build/work.
The development parent starts it with two test-picture cameras
(testsrc-camera-1 and -2, slot 45), the segment recorder (slot 47, 60 s
MPEG-TS segments in build/work/recordings/<camera>/) and the heartbeat (slot 35).
The core's lines also go to build/work/dvrcore.log, plain.
Type "send 47 1" for the recorder's figures, "help" for every command,
"stop" or Ctrl-C to stop the core.

TEXT
status=0
"$prefix/bin/dvrcore-parent" --workdir "$work" --log-file "$work/dvrcore.log" || status=$?

recordings=$work/recordings
latest=$(find "$recordings" -name '*.ts' -type f -printf '%T@ %p\n' 2> /dev/null | sort -n | tail -n 1 \
  | cut -d' ' -f2- || true)
echo
if [ -n "$latest" ]; then
  echo "The segments are in $recordings, one folder per camera:"
  for folder in "$recordings"/*/; do
    [ -d "$folder" ] || continue
    echo "  $folder: $(find "$folder" -name '*.ts' -type f | wc -l) segments," \
      "$(du -sh "$folder" | cut -f1)"
  done
  echo "Play the latest with:"
  echo "  ffplay $latest"
  echo "  mpv $latest"
  echo "or one camera's segments one after the other:"
  echo "  mpv $recordings/testsrc-camera-1/*.ts"
else
  echo "No segments were recorded in $recordings."
fi
exit "$status"
