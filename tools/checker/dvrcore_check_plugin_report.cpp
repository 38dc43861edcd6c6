/*
 * Renders the results of the dry run and of the core run as one text for a person to read.
 * RenderReport passes a single Report buffer through the section functions in a fixed order, and
 * they append to it without changing the findings. Nothing is judged here: the sections only word
 * what the findings hold, and the last line depends on whether the list of failures is empty. Most
 * sections also print a line when they have nothing to show, so that an absent result can be told
 * from an empty one.
 */
#include "tools/checker/dvrcore_check_plugin_report.h"

#include <cstdio>
#include <sstream>

#include "tools/checker/dvrcore_check_plugin_format.h"

namespace check_plugin {

namespace {

// Bounds the quoted lines in LogLines: of 45 lines, 40 are shown, followed by "... 5 more".
constexpr size_t kLogLinesShown = 40;

// Collects the text in one stream. Line indents by two spaces and ends the line; Raw adds nothing,
// so its callers bring their own newlines.
class Report {
  public:
    void Section(const char* title) { out_ << "\n== " << title << '\n'; }
    void Line(const std::string& text) { out_ << "  " << text << '\n'; }
    void Raw(const std::string& text) { out_ << text; }
    std::string Text() const { return out_.str(); }

  private:
    std::ostringstream out_;
};

void Exports(Report& report, const DryRun& dry) {
    report.Section("Exports");
    // The export flags are read only after both tests: without a finished dry run and an opened
    // library they would say nothing about the plug-in.
    if (!dry.finished) {
        report.Line("unknown: the dry run did not finish");
        return;
    }
    if (!dry.opened) {
        report.Line("unknown: the library does not open (" + dry.loaderError + ")");
        return;
    }
    std::string exported, missing;
    // The conditional picks which of the two strings the name is appended to, so the names keep
    // the order of kEntryNames in both lists.
    for (int i = 0; i < kEntryCount; ++i)
        (dry.exports[i] ? exported : missing) += std::string(" ") + kEntryNames[i];
    report.Line("exported:" + (exported.empty() ? std::string(" none") : exported));
    if (!missing.empty())
        report.Line("not exported:" + missing + " (the core leaves those calls out)");
}

void LoadResult(Report& report, const DryRun& dry, const Findings& findings) {
    report.Section("Load result");
    // Without a Load call the output fields below have no meaning, so the section ends here. A
    // missing Load is blamed on the library only if the dry run finished and the library opened;
    // otherwise the cause lies earlier and the neutral wording is used.
    if (!dry.loadCalled) {
        report.Line(dry.finished && dry.opened ? "no Load: the core refuses a library without it"
                                               : "Load was not called");
        return;
    }
    const _LoadParmsOut& load = dry.out;
    // These values come from the dry run, not from the core's own call of Load, and the line says
    // so.
    report.Line("returned " + std::to_string(dry.result) + ", error " + std::to_string(load.error) +
                " (in the checker's dry run)");
    report.Line("systemID " + Hex(load.systemID) + ", slot " +
                std::to_string(DVRCORE_SLOT_INDEX(load.systemID)) + ", console name \"" +
                findings.consoleName + "\"");
    std::string masks;
    // Lists the masks that are not zero, each with its index. Mask 5 is printed again after the
    // list, even when it is 0, because it serves as the shut-down key.
    for (int k = 0; k < DVRCORE_SUBSCRIPTION_CLASSES; ++k) {
        if (load.subscriptionMasks[k] != 0)
            masks += " [" + std::to_string(k) + "] " + Hex(load.subscriptionMasks[k]);
    }
    report.Line("subscriptionMasks:" + (masks.empty() ? std::string(" all 0") : masks) +
                "; shut-down key (mask 5) " + Hex(load.subscriptionMasks[5]));
    report.Line("wantsWorker " + std::to_string(load.wantsWorker) + ", wantsReader " +
                std::to_string(load.wantsReader) + ", wantsWrite " +
                std::to_string(load.wantsWrite));
    report.Line("logLevelDefault " + std::to_string(load.logLevelDefault));
    report.Line("events sent during Load: " + std::to_string(dry.eventsSent));
}

void Verdict(Report& report, const Findings& findings) {
    report.Section("Core verdict");
    // The first case that fits wins, so the order carries meaning. A refusal text outranks the
    // status row, a listed plug-in counts as accepted even if the core failed later, and the last
    // case is reached only when the core did start but shows no row for the plug-in.
    if (!findings.ran) {
        report.Line("not run");
    } else if (!findings.refusal.empty()) {
        report.Line("refused: \"" + findings.refusal + "\"");
    } else if (findings.listed) {
        report.Line("accepted: listed as " + findings.row.filename + ", OpenCode " +
                    std::to_string(findings.row.openCode) + ", LogLevel " +
                    std::to_string(findings.row.logLevel) +
                    " (set by the checker), "
                    "LogLevelDefault " +
                    std::to_string(findings.row.logLevelDefault));
    } else if (!findings.started && !findings.crashedIn.empty()) {
        report.Line("unknown: the core crashed in the plug-in's " + findings.crashedIn +
                    " before it finished starting");
    } else if (!findings.started) {
        report.Line("unknown: the core did not finish starting");
    } else {
        report.Line("not loaded: the core's status document does not list it");
    }
}

void Events(Report& report, const Findings& findings) {
    report.Section("Events");
    // An empty list has two readings: a listed plug-in had nothing to receive, while one that is
    // not listed never got that far.
    if (findings.events.empty()) {
        report.Line(findings.listed ? "none sent: it subscribes to no class through a delivery "
                                      "it asked for"
                                    : "none sent");
    }
    for (const EventFinding& found : findings.events) {
        std::string line = std::string(found.planned.direct ? "direct" : "queued") + " " +
                           ClassName(found.planned.classIndex) + ", flags " +
                           Hex(found.planned.flags) + ": " + std::to_string(found.sent) +
                           " sent, " + std::to_string(found.accepted) + " accepted";
        // Adds one part per result in refused, for example ", 2 answered 5" when two events got
        // the result 5.
        for (const auto& [result, count] : found.refused)
            line += ", " + std::to_string(count) + " answered " + std::to_string(result);
        // The delivery path decides what calls counts: Read calls for direct events, Write calls
        // for queued ones.
        line += found.planned.direct
                    ? "; " + std::to_string(found.calls) + " Read call(s) on event threads"
                    : "; " + std::to_string(found.calls) + " Write call(s) timed";
        report.Line(line);
    }
    // These calls are taken from the timings, as they belong to no planned event; a count of 0
    // prints nothing.
    for (const CallTiming& timing : findings.timings) {
        if (timing.call == "IOCTL_UPDATE_CONFIG" && timing.count > 0)
            report.Line("and the core's status document: " + std::to_string(timing.count) +
                        " IOCTL_UPDATE_CONFIG call(s) timed");
    }
}

void Times(Report& report, const Findings& findings) {
    report.Section("Call times");
    for (const CallTiming& timing : findings.timings) {
        char name[32];
        // Pads the name to 24 characters to line up the figures. A longer name pushes them to the
        // right and is cut at 31, the room the buffer leaves before its closing zero.
        std::snprintf(name, sizeof name, "%-24s", timing.call.c_str());
        std::string line = name;
        // One call needs no "longest", and with a count of 0 the line holds just the name and the
        // note. The total is left out when it is 0.
        if (timing.count == 1) {
            line += Milliseconds(timing.longestNs);
        } else if (timing.count > 1) {
            line +=
                std::to_string(timing.count) + " calls, longest " + Milliseconds(timing.longestNs);
            if (timing.totalNs > 0) line += ", in all " + Milliseconds(timing.totalNs);
        }
        // The two spaces part the note from the figures; without figures the padded name already
        // does that.
        if (!timing.note.empty()) line += (timing.count > 0 ? "  " : "") + timing.note;
        report.Line(line);
    }
}

void Threads(Report& report, const Findings& findings) {
    report.Section("Threads");
    if (findings.threads.empty())
        report.Line(findings.listed ? "no worker or reader thread, none left after its Close"
                                    : "none");
    for (const ThreadFinding& thread : findings.threads) {
        // One ending per thread, strongest first: stuck hides the two below it, and outliving the
        // library hides the time after Close. A negative endedAfterCloseNs means the thread was
        // gone before its Close began, while 0 still counts as after.
        std::string line = std::to_string(thread.tid) + " (" + thread.name + ") " + thread.role;
        if (thread.stuck)
            line += ": still running when the checker gave up";
        else if (thread.outlivedLibrary)
            line += ": still running when the core closed its library";
        else if (thread.endedAfterCloseNs >= 0)
            line += ": ended " + Milliseconds(thread.endedAfterCloseNs) + " after its Close began";
        else
            line += ": ended before its Close";
        report.Line(line);
    }
}

void Payloads(Report& report, const Findings& findings) {
    report.Section("Payloads");
    // An empty list is good news only if the core ran; otherwise nothing was observed.
    if (findings.leaks.empty())
        report.Line(findings.ran ? "none kept and never given back" : "not run");
    for (const std::string& leak : findings.leaks)
        report.Line("kept and never given back: \"" + leak + "\"");
}

void LogLines(Report& report, const Findings& findings) {
    report.Section("Log lines");
    // The counts per band come first and are not cut, whatever the limit on the quoted lines
    // below.
    if (findings.logCounts.empty()) report.Line("none");
    for (const auto& [band, count] : findings.logCounts)
        report.Line("level " + BandName(band) + ": " + std::to_string(count));
    for (size_t i = 0; i < findings.logLines.size() && i < kLogLinesShown; ++i) {
        const ConsoleLine& line = findings.logLines[i];
        report.Line("  [" + BandName(line.band) + "] " + line.name + ": " + line.text);
    }
    if (findings.logLines.size() > kLogLinesShown)
        report.Line("  ... " + std::to_string(findings.logLines.size() - kLogLinesShown) + " more");
    for (const std::string& text : findings.otherOutput) report.Line("other output: " + text);
}

void CoreMessages(Report& report, const Findings& findings) {
    report.Section("Core messages about the plug-in");
    if (findings.coreLines.empty()) report.Line("none");
    for (const std::string& line : findings.coreLines) report.Line(line);
    // Unlike the sections before it, this one and the next appear only when they have content.
    if (!findings.packets.empty()) {
        report.Section("Packets to the parent");
        for (const std::string& packet : findings.packets) report.Line(packet);
    }
    if (!findings.coreEnd.empty() || !findings.coreErrors.empty()) {
        report.Section("Core");
        if (!findings.coreEnd.empty()) report.Line(findings.coreEnd);
        // Explains the lack of findings about the event entry, so that it is not read as a good
        // result.
        if (!findings.spied)
            report.Line("its event entry was not watched: no spy beside the witness, or a core "
                        "built with the thread sanitizer");
        // Split into lines so that each carries the prefix and the indent; the raw text would
        // break the layout.
        std::istringstream errors(findings.coreErrors);
        for (std::string line; std::getline(errors, line);) report.Line("standard error: " + line);
    }
}

} // namespace

// The heading names the plug-in file and the paths used, the sections follow, and the verdict
// closes the text. The dry run feeds the first two sections alone; the rest draws on the findings.
std::string RenderReport(const ReportHeading& heading, const DryRun& dryRun,
                         const Findings& findings) {
    Report report;
    report.Raw("dvrcore-check-plugin " + heading.version + ": " + findings.pluginFile + "\n");
    report.Line("library: " + heading.library);
    report.Line("core:    " + heading.core);
    if (!heading.keptTree.empty()) report.Line("tree:    " + heading.keptTree + " (kept)");
    Exports(report, dryRun);
    LoadResult(report, dryRun, findings);
    Verdict(report, findings);
    Events(report, findings);
    Times(report, findings);
    Threads(report, findings);
    Payloads(report, findings);
    LogLines(report, findings);
    CoreMessages(report, findings);
    // Printed on the flag, not on the content: if that second check was made, its heading shows
    // even without lines.
    if (findings.checkedWithInstalled) {
        report.Section("With the installed plug-ins");
        for (const std::string& line : findings.withInstalled) report.Line(line);
    }
    if (!findings.warnings.empty()) {
        report.Section("Warnings");
        for (const std::string& warning : findings.warnings) report.Line(warning);
    }
    // Raw keeps the verdict free of the indent, so the last line starts with PASS or FAIL in its
    // first column.
    report.Raw("\n");
    if (findings.failures.empty()) {
        report.Raw("PASS\n");
    } else {
        // Joined into one line: two failures a and b give "FAIL: a; b".
        std::string reasons;
        for (const std::string& failure : findings.failures)
            reasons += (reasons.empty() ? "" : "; ") + failure;
        report.Raw("FAIL: " + reasons + "\n");
    }
    return report.Text();
}

} // namespace check_plugin
