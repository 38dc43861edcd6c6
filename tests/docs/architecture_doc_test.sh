#!/usr/bin/env bash
# docs/architecture.md agrees with the sources, and the check notices when it
# does not: each case below changes one thing in a copy of the tree and must be
# reported.
#   architecture_doc_test.sh <source-root>
set -euo pipefail
source_root="$1"
check="$source_root/scripts/check_architecture.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$check" "$source_root"

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs" "$work/tree/scripts"
  for folder in core events parentlink config logging monitor plugins diagnostics; do
    cp -r "$source_root/$folder" "$work/tree/"
  done
  cp "$source_root/docs/architecture.md" "$work/tree/docs/"
}

# name ~ file in the copy ~ sed expression ~ text the report must contain
cases=(
  "lock renamed in the doc~docs/architecture.md~s/\`CoreQueue::queueLock\`/\`CoreQueue::queueMutex\`/~lock CoreQueue::queueMutex is not declared"
  "lock of the wrong kind~docs/architecture.md~s/| \`dvrcore::providerNamesLock\` | \`std::shared_mutex\`/| \`dvrcore::providerNamesLock\` | \`std::mutex\`/~is a std::shared_mutex"
  "undocumented lock~events/stream_gate.h~s/^#pragma once/#pragma once\nstruct GateExtra {\n    std::mutex extraMutex;\n};/~GateExtra::extraMutex (std::mutex) is missing"
  "tag differs~docs/architecture.md~s/| \`receiveCount\` | \[I\/O thread\]/| \`receiveCount\` | [main thread]/~receiveCount: tagged [I/O thread]"
  "member used in an unlisted folder~monitor/monitor_tick.cpp~\$a int UnlistedUse(dvrcore\& core) { return static_cast<int>(core.receiveCount); }~receiveCount is used in monitor/ too"
  "folder listed that does not use it~docs/architecture.md~s/| \`streamTable\` | \(.*\) | events |/| \`streamTable\` | \1 | events, logging |/~streamTable is listed for logging/"
  "use without the lock of its tag~logging/log_filter.cpp~\$a bool UnlockedUse(dvrcore\& core) { return core.identityReceived; }~never names queueLock"
  "owned field used directly~config/read_configuration.cpp~s/levelTable\.SetThreshold(slot, /levelTable.logLevels[slot].store(/~uses levelTable.logLevels; use the operations"
  "outbox field used directly~diagnostics/metrics_file.cpp~s/core\.parentOutbox\.Waiting()/core.parentOutbox.packets.size()/~uses parentOutbox.packets; use the operations"
  "outgoing queue field used directly~diagnostics/metrics_file.cpp~s/core\.outgoingPackets\.size()/core.outgoingPackets.packets.size()/~uses outgoingPackets.packets; use the operations"
  "stream table field used directly~events/plugin_event.cpp~s/core\.streamTable\.Drop(copy\.providerID)/core.streamTable.counts.erase(copy.providerID)/~uses streamTable.counts; use the operations"
  "member without a tag~core/dvrcore.h~s/^    \/\/ \[I\/O thread\]\$/    \/\/ no tag here/~has no thread tag"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='~' read -r name file expression expected <<< "$entry"
  fresh_copy
  sed -i "$expression" "$work/tree/$file"
  if cmp -s "$work/tree/$file" "$source_root/$file"; then
    echo "FAIL $name: the change did not apply"; failed=1; continue
  fi
  if output="$(python3 "$check" "$work/tree" 2>&1)"; then
    echo "FAIL $name: not reported"; failed=1
  elif [[ "$output" != *"$expected"* ]]; then
    echo "FAIL $name: reported as: $output"; failed=1
  else
    echo "ok   $name"
  fi
done
exit "$failed"
