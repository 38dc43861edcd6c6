#!/usr/bin/env python3
"""Pairs each benchmark with its baselines and prints medians and ratios.

A ratio above 1 means the core does better than the baseline: for rates it is
core/baseline, for times baseline/core."""
import json
import re
import sys

# (core benchmark prefix, baseline prefix, what is compared)
PAIRS = [
    ("CoreQueued/", "BaselineHandoff/", "items_per_second"),
    ("CoreQueued/", "BaselineZeroMQ/", "items_per_second"),
    ("CoreForwardToPlugin/", "BaselineRawToPeer/", "items_per_second"),
    ("CorePacketsToParent/", "BaselineRawFromPeer/", "items_per_second"),
    ("CoreLogBelowThreshold", "BaselineSpdlogOff", "real_time"),
    ("CoreLogBelowThreshold", "BaselineAtomicCompare", "real_time"),
    ("CoreDirectDelivery/", "BaselineThreadStart/", "items_per_second"),
]


def medians(files):
    found = {}
    for path in files:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name", "median") != "median":
                    continue
                name = re.sub(r"/(real_time|iterations:\d+)", "", b.get("run_name", b["name"]))
                found[name] = b
    return found


def main():
    found = medians(sys.argv[1:])
    rows = [("benchmark", "baseline", "measure", "core", "baseline", "ratio")]
    for core_prefix, base_prefix, measure in PAIRS:
        for name, b in sorted(found.items()):
            if not name.startswith(core_prefix):
                continue
            suffix = name[len(core_prefix):]
            base = found.get(base_prefix + suffix)
            if base is None or measure not in b or measure not in base:
                continue
            mine, theirs = b[measure], base[measure]
            ratio = mine / theirs if measure.endswith("per_second") else theirs / mine
            rows.append((name, base_prefix + suffix, measure, f"{mine:.4g}", f"{theirs:.4g}", f"{ratio:.2f}"))
    startup = {n: b for n, b in found.items() if n.startswith("CoreStartStop/")}
    loop = found.get("BaselineDlopenLoop")
    if len(startup) == 2 and loop:
        added = startup["CoreStartStop/plugins:100"]["real_time"] - startup["CoreStartStop/plugins:0"]["real_time"]
        rows.append(("CoreStartStop 100 - 0 plug-ins", "BaselineDlopenLoop", "ms", f"{added:.4g}",
                     f"{loop['real_time']:.4g}", f"{added / loop['real_time']:.2f} (time ratio)"))
        bound = found.get("ReferenceDlopenAllInChild")
        if bound:
            rows.append(("CoreStartStop 100 - 0 plug-ins", "ReferenceDlopenAllInChild", "ms",
                         f"{added:.4g}", f"{bound['real_time']:.4g}",
                         f"{added / bound['real_time']:.2f} (time ratio)"))
    above = found.get("CoreLogAboveThreshold")
    if above:
        rows.append(("CoreLogAboveThreshold", "", "real_time", f"{above['real_time']:.4g}", "", ""))
    for name in ("CoreIdleResident", "CoreQueuedMemory"):
        b = found.get(name)
        if b:
            extra = f" growth {b['rss_growth_kib']:.0f} KiB" if "rss_growth_kib" in b else ""
            rows.append((name, "", "rss KiB", f"{b['rss_kib']:.0f}{extra}", "", ""))
    widths = [max(len(str(r[i])) for r in rows) for i in range(6)]
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
