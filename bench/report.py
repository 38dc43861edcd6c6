#!/usr/bin/env python3
"""Pairs each benchmark with its baselines and prints medians and ratios.

Arguments: one folder of JSON results per run. For each pair, the ratio is
formed within each run (benchmark and baseline measured side by side) and
printed as the median and the range over the runs; the figures are medians
over the runs of the medians of the repetitions.

A ratio above 1 means the core does better than the baseline: for rates it is
core/baseline, for times baseline/core. Start-up rows are time ratios (the time
the core's plug-ins add over the reference's time: lower is better)."""
import glob
import json
import os
import re
import statistics
import sys

# (core benchmark prefix, baseline prefix, what is compared)
PAIRS = [
    ("CoreQueued/", "BaselineConcurrentQueue/", "items_per_second"),
    ("CoreQueued/", "BaselineHandoff/", "items_per_second"),
    ("CoreQueued/", "BaselineZeroMQ/", "items_per_second"),
    ("CoreForwardToPlugin/", "BaselineRawToPeer/", "items_per_second"),
    ("CorePacketsToParent/", "BaselineRawFromPeer/", "items_per_second"),
    ("CoreLogBelowThreshold", "BaselineSpdlogOff", "real_time"),
    ("CoreLogBelowThreshold", "BaselineAtomicCompare", "real_time"),
    ("CorePluginLevelQuery", "BaselineSpdlogShouldLog", "real_time"),
    ("CorePluginLogDropped", "BaselineFormatLine", "real_time"),
    ("CoreDirectDelivery/", "BaselineThreadStart/", "items_per_second"),
    ("CoreIdleWaits", "BaselineIdleWaits", "wakeups"),
    ("CoreIdleWaits", "BaselineIdleWaits", "rss_kib"),
    ("CoreChannels/", "BaselineChannelsHandoff/", "frames_per_second"),
    ("CoreChannels/", "BaselineChannelsZeroMQ/", "frames_per_second"),
    ("CoreChannels/", "BaselineChannelsHandoff/", "p999_ms"),
    ("CoreChannels/", "BaselineChannelsZeroMQ/", "p999_ms"),
    ("CoreChannels/", "BaselineChannelsHandoff/", "cpu_per_channel_pct"),
    ("CoreChannels/", "BaselineChannelsZeroMQ/", "cpu_per_channel_pct"),
]
# Figures reported alone: (benchmark, counter, unit label)
SINGLES = [
    ("CoreLogAboveThreshold", "real_time", "ns"),
    ("CorePluginLogAbove", "real_time", "ns"),
    ("CoreStatusWrite/plugins:1000", "real_time", "ms"),
    ("CoreIdleResident", "live_kib", "live KiB"),
    ("CoreIdleResident", "rss_kib", "rss KiB"),
    ("CoreQueuedMemory", "live_growth_bytes", "live growth B"),
]
CHANNEL_SHAPES = [f"bytes:{b}/per_thread:{t}" for b in (16384, 102400) for t in (8, 1)]
SINGLES += [(f"CoreChannelsLargest/{shape}", "channels", "channels") for shape in CHANNEL_SHAPES]
SINGLES += [(f"BaselineMemcpy/bytes:{b}", "channels", "channels, one copy") for b in (16384, 102400)]
SINGLES += [("CoreChannelsOverload/bytes:102400/per_thread:8", counter, label)
            for counter, label in (("min_throughput_ratio", "overload min throughput / max"),
                                   ("peak_live_mib", "overload peak live MiB"),
                                   ("refused_other", "overload non-stream refusals"),
                                   ("recovery_s", "overload recovery s"))]


def load_run(folder):
    found = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name", "median") != "median":
                    continue
                if b.get("error_occurred"):
                    continue
                name = re.sub(r"/(real_time|iterations:\d+|repeats:\d+|min_time:[\d.]+)", "", b.get("run_name", b["name"]))
                found[name] = b
    return found


def fmt(x):
    return f"{x:.4g}"


def spread(values):
    if not values:
        return "", ""
    med = statistics.median(values)
    return f"{med:.2f}", f"{min(values):.2f}-{max(values):.2f}"


def main():
    runs = [load_run(folder) for folder in sys.argv[1:]]
    names = sorted(set().union(*runs)) if runs else []
    rows = [("benchmark", "baseline", "measure", "core", "baseline", "ratio", "range")]
    for core_prefix, base_prefix, measure in PAIRS:
        for name in names:
            if not name.startswith(core_prefix):
                continue
            base = base_prefix + name[len(core_prefix):]
            mine, theirs, ratios = [], [], []
            for run in runs:
                b, c = run.get(name), run.get(base)
                if b is None or c is None or measure not in b or measure not in c:
                    continue
                mine.append(b[measure])
                theirs.append(c[measure])
                m, t = b[measure], c[measure]
                ratios.append(m / t if measure.endswith("per_second") else t / m)
            if ratios:
                rows.append((name, base, measure, fmt(statistics.median(mine)),
                             fmt(statistics.median(theirs)), *spread(ratios)))
    for count in (100, 1000):
        core = f"CoreStartStop/plugins:{count}"
        for reference in (f"ReferenceDlopenAllInChild/plugins:{count}",
                          f"BaselineDlopenLoop/plugins:{count}"):
            added, refs, ratios = [], [], []
            for run in runs:
                with_plugins, bare, ref = (run.get(core), run.get("CoreStartStop/plugins:0"),
                                           run.get(reference))
                if not (with_plugins and bare and ref):
                    continue
                a = with_plugins["real_time"] - bare["real_time"]
                added.append(a)
                refs.append(ref["real_time"])
                ratios.append(a / ref["real_time"])
            if ratios:
                rows.append((f"CoreStartStop {count} - 0 plug-ins", reference, "ms",
                             fmt(statistics.median(added)), fmt(statistics.median(refs)),
                             *spread(ratios)))
    for name, counter, label in SINGLES:
        values = [run[name][counter] for run in runs if name in run and counter in run[name]]
        if values:
            rows.append((name, "", label, fmt(statistics.median(values)), "", "",
                         f"{fmt(min(values))}-{fmt(max(values))}"))
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
