# Shell functions shared by the package tests: a temporary folder cleaned up on
# exit, the install into a prefix there, and the installed core run under the
# installed development parent as an operator runs it.
#   source package_test_lib.sh; package_begin NAME
# Callers run with `set -euo pipefail`.
# shellcheck shell=bash

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Makes $tmp and removes it, and stops whatever the test left running, on exit.
package_begin() {
  tmp=$(mktemp -d "/tmp/dvrcore-$1-XXXXXX")
  core_pid=""
  job_pid=""
  trap package_cleanup EXIT
}

package_cleanup() {
  local pid
  for pid in "$core_pid" "$job_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
      kill -KILL "$pid" 2> /dev/null || true
    fi
  done
  [ -z "$job_pid" ] || wait "$job_pid" 2> /dev/null || true
  [ -z "$core_pid" ] || wait "$core_pid" 2> /dev/null || true
  exec 3>&- 2> /dev/null || true
  rm -rf "$tmp"
}

# install_package BUILD_DIR CMAKE: installs the build into $tmp/prefix and sets
# $prefix.
install_package() {
  prefix=$tmp/prefix
  "$2" --install "$1" --prefix "$prefix" > "$tmp/install.log" 2>&1 \
    || { cat "$tmp/install.log"; fail "cmake --install"; }
}

# start_main_job WORKDIR: starts the installed parent, which starts the
# installed core with the plug-ins of $prefix/lib/dvrcore/plugins in WORKDIR.
# The core prints its console lines only on a terminal, so both run on a
# pseudo-terminal (script); its output goes to $console_log. Standard input is a
# pipe the test writes commands to (send_command). Waits until the core has
# started and sets $core_pid; $job_pid is the terminal's.
start_main_job() {
  local work=$1 command
  console_log=$tmp/console.log
  mkfifo "$tmp/commands"
  # Read and write: opening never blocks, and the pipe never sees its end of
  # input while the test holds it.
  exec 3<> "$tmp/commands"
  printf -v command 'exec %q --workdir %q' "$prefix/bin/dvrcore-parent" "$work"
  script -qefc "$command" /dev/null < "$tmp/commands" > "$console_log" 2>&1 3>&- &
  job_pid=$!
  wait_for_console 'successfully started core version' 30 \
    || { console; fail "the core did not start"; }
  core_pid=$(console | sed -n 's/^parent started .* (pid \([0-9]*\)).*/\1/p')
  core_pid=${core_pid%%[!0-9]*}
  [ -n "$core_pid" ] || { console; fail "the parent named no core pid"; }
}

# The console as text: without colours and carriage returns.
console() {
  sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$console_log"
}

# console_has PATTERN: true when an extended regular expression matches a
# console line. (grep reads to the end: with pipefail, an early exit would fail
# the pipe.)
console_has() {
  console | grep -E -- "$1" > /dev/null
}

# wait_for_console PATTERN SECONDS: true once an extended regular expression
# matches a console line.
wait_for_console() {
  for _ in $(seq $(($2 * 10))); do
    console_has "$1" && return 0
    kill -0 "$job_pid" 2> /dev/null || { console_has "$1"; return; }
    sleep 0.1
  done
  return 1
}

send_command() {
  printf '%s\n' "$1" >&3
}

# stop_main_job: sends "stop" and waits (up to 60 s) for the parent to exit;
# checks that the core stopped in order and that both exited with status 0.
stop_main_job() {
  local status=0
  send_command stop
  for _ in $(seq 600); do
    kill -0 "$job_pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$job_pid" 2> /dev/null && { console | tail -n 20; fail "the core did not stop"; }
  wait "$job_pid" || status=$?
  job_pid=""
  core_pid=""
  console_has '^..:..:.. core   stopping core version' \
    || { console | tail -n 20; fail "the core did not log its stop"; }
  console_has '^parent core exited with status 0$' \
    || { console | tail -n 20; fail "the core did not exit with status 0"; }
  [ "$status" -eq 0 ] || fail "the parent exited with status $status"
}
