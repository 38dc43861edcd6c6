#!/usr/bin/env bash
# The main job, as scripts/run.sh runs it: the installed core with the example
# camera, recorder and heartbeat under the installed development parent, for a
# minute. Checks that no frame is refused or lost, that the core's resident size
# does not grow after a warm-up, that the recording grows, that no payload is
# left unreleased at the end, and that "stop" on the parent's input stops it in
# order.
#   main_job_test.sh BUILD_DIR CMAKE sanitize=[SANITIZERS]
# In a sanitizer build the resident size is not checked: those allocators keep
# freed memory in quarantine or history on purpose.
set -euo pipefail
build=$1 cmake=$2 sanitize=${3#sanitize=}
# shellcheck source-path=SCRIPTDIR
source "$(dirname "$0")/package_test_lib.sh"

run_seconds=60
sample_seconds=5
# Until then the process is still reaching its steady state: the allocator's
# per-thread caches and page heap fill, the recorder's file buffer, the parent
# link's buffers and the event queue's blocks are allocated, the heartbeat keeps
# its first status document.
warm_up_seconds=15
# The steady state allocates and frees the same sizes over and over, so the
# allocator reuses what it cached; what it still takes from the system after the
# warm-up stays within a few hundred KiB. A lost frame copy per frame grows the
# process by about 100 KiB a second (30 frames of 3 to 12 KiB), over 4 MiB in the
# 45 s watched: 1 MiB over the warm-up sample tells the two apart.
rss_margin_kib=1024

package_begin main-job
install_package "$build" "$cmake"
for plugin in camera recorder heartbeat; do
  [ -f "$prefix/lib/dvrcore/plugins/$plugin.so" ] || fail "the example $plugin.so is not installed"
done

work=$tmp/work
mkdir "$work"
# The core's own threshold 0 (it is 25 by default): its detail lines reach the
# console, among them the report of payloads never given back, made at the end.
cat > "$work/core.xml" << 'XML'
<?xml ?>
<Zuvo Delta="0"><Modules><Module><Plugin ID="-2147483648" LogLevel="0" /></Module></Modules></Zuvo>
XML

start_main_job "$work"
recording=$work/recording.bin
samples=() # "seconds rss_kib recording_bytes"
for ((at = sample_seconds; at <= run_seconds; at += sample_seconds)); do
  sleep "$sample_seconds"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$core_pid/status" 2> /dev/null) \
    || { console | tail -n 20; fail "the core ended after about $at s"; }
  samples+=("$at $rss $(stat -c %s "$recording" 2> /dev/null || echo 0)")
  # Half way the parent asks the recorder for its figures, as an operator would.
  if [ "$at" -eq 30 ]; then send_command "send 34 1"; fi
done
stop_main_job
# shellcheck disable=SC2048,SC2086 # each sample is three words
printf 'at %s s: VmRSS %s KiB, recording %s bytes\n' ${samples[*]}

failures=()
check() { "${@:2}" || failures+=("$1"); }
lines() { console | grep -E -- "$1" || true; }

# Refusals: the camera warns at the first of a run of refused frames and counts
# them; the recorder warns of every gap in the frame numbers; the core warns when
# it throttles video.
for pattern in '^..:..:.. camera frame [0-9]+ (refused|not taken)' \
    '^..:..:.. record frames [0-9]+ to [0-9]+ missing' \
    '^..:..:.. core   available system memory is low'; do
  check "a refusal: $(lines "$pattern" | head -n 3)" [ -z "$(lines "$pattern")" ]
done
read -r sent refused < <(console \
  | sed -n 's/^..:..:.. camera capture stopped: \([0-9]*\) frames sent, \([0-9]*\) refused$/\1 \2/p') \
  || true
check "the camera reported no figures at its stop" [ -n "${sent:-}" ]
check "the camera sent no frame" [ "${sent:-0}" -gt 0 ]
check "the camera counted ${refused:-?} refused frames" [ "${refused:-1}" -eq 0 ]
figures='s/^..:..:.. record recording closed: \([0-9]*\) frames ([0-9]* key frames), '
figures+='\([0-9]*\) KiB in recording.bin, \([0-9]*\) missing, \([0-9]*\) failed$/\1 \2 \3 \4/p'
read -r recorded kib missing failed < <(console | sed -n "$figures") || true
check "the recorder reported no figures at its stop" [ -n "${recorded:-}" ]
# Every frame the core accepted is delivered before the plug-ins are closed.
check "the recorder recorded ${recorded:-?} of the ${sent:-?} frames sent" \
  [ "${recorded:-0}" = "${sent:-}" ]
check "the recorder counted ${missing:-?} missing, ${failed:-?} failed frames" \
  [ "${missing:-1}${failed:-1}" = 00 ]
# Any other warning (yellow) or failure (red) line of the core or a plug-in. A
# step of the machine's wall clock is the monitor's to report, not a fault of
# the core or of the plug-ins: shared test machines have their clocks set
# while they run.
warnings=$(grep -aE $'\e\\[3[13]m[0-9]{2}:[0-9]{2}:[0-9]{2}' "$console_log" \
  | grep -av 'system time changed by' || true)
check "warnings or failures: $(printf '%s' "$warnings" | sed 's/\x1b\[[0-9;]*m//g')" \
  [ -z "$warnings" ]

# The recording grows between every two samples, and holds what the recorder
# counted.
previous=0
for sample in "${samples[@]}"; do
  read -r at _ bytes <<< "$sample"
  check "the recording did not grow by $at s" [ "$bytes" -gt "$previous" ]
  previous=$bytes
done
final_bytes=$(stat -c %s "$recording")
check "recording.bin holds $final_bytes bytes, the recorder counted ${kib:-?} KiB" \
  [ "$((final_bytes / 1024))" = "${kib:-}" ]

# The resident size after the warm-up.
baseline=""
for sample in "${samples[@]}"; do
  read -r at rss _ <<< "$sample"
  if [ "$at" -lt "$warm_up_seconds" ] || [ -n "$sanitize" ]; then continue; fi
  [ -n "$baseline" ] || baseline=$rss
  check "VmRSS $rss KiB at $at s: more than $rss_margin_kib KiB over the $baseline KiB at $warm_up_seconds s" \
    [ "$rss" -le "$((baseline + rss_margin_kib))" ]
done
memory="VmRSS ${baseline} KiB at $warm_up_seconds s and $rss KiB at the end"
[ -z "$sanitize" ] || memory="VmRSS not bounded ($sanitize)"

# Payloads: the core reports each one still held at its end at level 0; its
# level-0 lines reach the console (it reports loading each plug-in so).
check "the core's detail lines do not reach the console" \
  console_has '^..:..:.. core   Core: Loaded plugin: camera\.so$'
check "leaked payloads: $(lines 'leaked by plugin' | head -n 3)" \
  [ -z "$(lines 'leaked by plugin')" ]

# The recorder answered the parent; every plug-in stopped in order.
check "the recorder did not answer the parent" console_has 'frames=[0-9]+ keyframes=[0-9]+ '
for pattern in '^..:..:.. camera capture stopped' '^..:..:.. record recording closed' \
    '^..:..:.. heartb stopped after [0-9]+ beats'; do
  check "no stop line \"$pattern\"" console_has "$pattern"
done

if [ ${#failures[@]} -gt 0 ]; then
  console | tail -n 40
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "main job: ran $run_seconds s, $sent frames recorded, none refused, $memory, nothing leaked," \
  "stopped in order"
