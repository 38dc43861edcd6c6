/*
 * Turns the command line into CheckOptions and holds the help text. ParseCheckOptions reads the
 * arguments once from left to right and stores each value as it goes, so after an error the
 * options may be partly filled. Its result tells the caller what to do: 0 when help was asked for,
 * 2 for a usage error with the reason in *error, and -1 when the check can go ahead. Rules that
 * concern several options are tested after the loop, so the order of the arguments does not matter
 * to them.
 */
#include "tools/checker/dvrcore_check_plugin_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "dvrcore_plugin.h"
#include "tools/parent/parent_commands.h"

namespace check_plugin {

// Limits, defaults and reserved commands are written out here by hand. The limit of 100 events,
// for one, stands again in ParseCheckOptions, and a change there must be repeated in this text.
const char* const kHelp =
    "Usage: dvrcore-check-plugin [options] LIBRARY.so\n"
    "\n"
    "Checks a dvrcore plug-in the way the real core would run it. The checker\n"
    "copies the core and the library into a temporary install tree, starts the\n"
    "core there as its parent (like dvrcore-parent), lets it run the plug-in's\n"
    "whole life - Load, Open, a few events of every class the plug-in subscribes\n"
    "to, Close, Unload - and reports what it saw:\n"
    "\n"
    "  Exports        the entry points the library exports\n"
    "  Load result    what Load reports (identity, slot, masks, threads asked for)\n"
    "  Core verdict   whether the core accepts the plug-in, or its refusal message\n"
    "  Events         the events sent to the plug-in and how the core took them\n"
    "  Call times     how long each call into the plug-in took\n"
    "  Threads        the plug-in's threads and when they ended after Close\n"
    "  Payloads       payloads it kept and never gave back\n"
    "  Log lines      its console lines, counted by level\n"
    "  Core messages  the core's lines about the plug-in\n"
    "\n"
    "The last line is PASS, or FAIL: followed by every reason. See\n"
    "docs/plugin-checker.md (installed with the documentation) for each section\n"
    "and the rule behind each failure.\n"
    "\n"
    "Two witness plug-ins are installed beside the library: they time its calls\n"
    "and send its events. The checker sets the log threshold of the core and of\n"
    "the plug-in's slot to 0, so that every line shows; a level query of the\n"
    "plug-in answers 0 during the check.\n"
    "\n"
    "Options:\n"
    "  --core PATH            the core to run; by default the installed one,\n"
    "                         ../lib/dvrcore/dvrcore beside this program\n"
    "  --prefix DIR           the install tree DIR: its core DIR/lib/dvrcore/dvrcore\n"
    "                         and witness, and with --with-installed its plug-ins\n"
    "                         (excludes --core)\n"
    "  --with-installed       run the core a second time with the installed\n"
    "                         plug-ins (the folders beside the core, or of the\n"
    "                         --prefix tree) and the library together, and report\n"
    "                         an identity or a slot it shares with one of them\n"
    "  --witness PATH         the witness plug-in; by default the installed\n"
    "                         ../lib/dvrcore/dvrcore-check-witness.so\n"
    "  --run-seconds N        how long the core runs once started (default 2)\n"
    "  --close-wait-seconds N how long the plug-in's Close may take, and after it\n"
    "                         its threads to end (default 3)\n"
    "  --events N             events sent per subscribed class and delivery path\n"
    "                         (default 3, at most 100)\n"
    "  --max-call-ms N        a Write, IOCTL_UPDATE_CONFIG or IOCTL_IPC call that\n"
    "                         takes longer fails the check (default 500); calls\n"
    "                         over 5 ms are reported as warnings\n"
    "  --packet COMMAND[:TEXT]\n"
    "                         after the start, send the plug-in a packet with this\n"
    "                         command (decimal or 0x hex, not 7 or 8) and TEXT as\n"
    "                         its body (escapes \\\\ \\0 \\n \\t \\r \\xHH); may be\n"
    "                         given several times. No packet is sent by default.\n"
    "  --keep                 keep the temporary tree and name it in the report\n"
    "  --json                 print the verdicts as JSON, one record per rule (id,\n"
    "                         verdict, detail), instead of the report\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 when the check passes, 1 when the core refuses the plug-in or\n"
    "the plug-in breaks a rule of the plug-in guide, 2 for a usage error or when\n"
    "the check cannot be made (no core, no witness, no such library).\n";

namespace {

// Accepts whatever strtod reads, such as "0.5" or "1e3", if it uses up the whole text and lies
// between 0 and 3600. *value is written only on success, so a default survives a bad argument.
bool ParseSeconds(const char* text, double* value) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would make a good
    // number look bad.
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // An empty text leaves end at its start, and "3s" leaves it at the "s". strtod also reads
    // "nan", which neither range comparison would catch, hence the test for a finite number.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed) || parsed < 0 ||
        parsed > 3600)
        return false;
    *value = parsed;
    return true;
}

bool ParsePacket(const std::string& text, PacketOrder* packet, std::string* error) {
    // Only the first colon separates, so "12:a:b" is command 12 with the body "a:b". Without a
    // colon, substr with npos takes the whole text as the number.
    const size_t colon = text.find(':');
    const std::string number = text.substr(0, colon);
    if (!parent_commands::ParseNumber(number, UINT32_MAX, &packet->command)) {
        *error = "--packet: COMMAND must be a number from 0 to 4294967295";
        return false;
    }
    // Tested on the parsed number, not on the text, so a reserved command is refused whether it
    // was written in decimal or in hex.
    if (DVRCORE_PARENT_COMMAND_RESERVED(packet->command)) {
        *error = "--packet: commands " + std::to_string(IPC_IDENTITY) + " and " +
                 std::to_string(IPC_STOP) + " are the core's own";
        return false;
    }
    // A command alone is a complete order; its body stays as the caller made it, which is empty
    // for a new PacketOrder.
    if (colon == std::string::npos) return true;
    std::string problem;
    // With the colon as the last character, the view starts exactly at the end of the text. That
    // is allowed and gives an empty text to decode.
    if (!parent_commands::DecodeEscapes(std::string_view(text).substr(colon + 1), &packet->body,
                                        &problem)) {
        *error = "--packet: " + problem;
        return false;
    }
    return true;
}

// Asked only after the branches that take a value have declined the argument for want of one. It
// tells "--core" at the end of the line, which needs a value, from an option that does not exist.
// A new option with a value must be added here too, or leaving out its value is reported as an
// unknown option.
bool IsValuedOption(const std::string& argument) {
    for (const char* name : {"--core", "--prefix", "--witness", "--run-seconds",
                             "--close-wait-seconds", "--events", "--max-call-ms", "--packet"}) {
        if (argument == name) return true;
    }
    return false;
}

} // namespace

int ParseCheckOptions(int argc, char** argv, CheckOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        // Ends the parsing at once, so help needs no library and later arguments are not looked
        // at. A mistake earlier on the line is still reported first.
        if (argument == "--help" || argument == "-h") return 0;
        if (argument == "--keep") {
            options->keep = true;
        } else if (argument == "--json") {
            options->json = true;
        } else if (argument == "--with-installed") {
            options->withInstalled = true;
        } else if ((argument == "--core" || argument == "--witness" || argument == "--prefix") &&
                   hasValue) {
            std::string& value = argument == "--core"     ? options->core
                                 : argument == "--prefix" ? options->prefix
                                                          : options->witness;
            // The next argument is the value whatever it looks like, so one that begins with a
            // dash is not read as an option. Given twice, the later value replaces the earlier.
            value = argv[++i];
            // Empty is how these fields say "not given", as in the test of --core against --prefix
            // at the end, so an empty value cannot be let through.
            if (value.empty()) {
                *error = argument + " needs a value";
                return 2;
            }
        } else if ((argument == "--run-seconds" || argument == "--close-wait-seconds") &&
                   hasValue) {
            double* target =
                argument == "--run-seconds" ? &options->runSeconds : &options->closeWaitSeconds;
            if (!ParseSeconds(argv[++i], target)) {
                *error = argument + " takes a number of seconds from 0 to 3600";
                return 2;
            }
        } else if ((argument == "--events" || argument == "--max-call-ms") && hasValue) {
            uint32_t value = 0;
            // 3600000 ms is one hour, the same ceiling as the 3600 seconds in ParseSeconds. Both
            // limits fit the 32-bit value.
            const uint64_t max = argument == "--events" ? 100 : 3600000;
            if (!parent_commands::ParseNumber(argv[++i], max, &value)) {
                *error = argument + " takes a number from 0 to " + std::to_string(max);
                return 2;
            }
            if (argument == "--events")
                options->events = value;
            else
                options->maxCallMs = value;
        } else if (argument == "--packet" && hasValue) {
            // A new order for each --packet, so no body carries over from the one before; they are
            // kept in the order given.
            PacketOrder packet;
            if (!ParsePacket(argv[++i], &packet, error)) return 2;
            options->packets.push_back(std::move(packet));
        } else if (IsValuedOption(argument)) {
            *error = argument + " needs a value";
            return 2;
        } else if (!argument.empty() && argument[0] == '-') {
            *error = "unknown option '" + argument + "' (see --help)";
            return 2;
        } else if (options->library.empty()) {
            // An empty argument also ends up here and leaves the library empty, so by itself it
            // leads to "no library given" below.
            options->library = argument;
        } else {
            *error = "only one library can be checked at a time";
            return 2;
        }
    }
    if (options->library.empty()) {
        *error = "no library given";
        return 2;
    }
    // Both choose the core to run, so neither could win without silently dropping the other.
    if (!options->core.empty() && !options->prefix.empty()) {
        *error = "--prefix and --core exclude each other";
        return 2;
    }
    // Neither of the exit statuses used above, so the caller can tell "go on" from "stop now".
    return -1;
}

} // namespace check_plugin
