// The console and system-log sink: the one place where log lines leave the
// process.
#include "core/dvrcore.h"
#include "logging/log_file.h"
#include "plugins/provider_names.h"

#include <cstdio>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr uint64_t SystemLogLevel = 100;
constexpr uint64_t HighestColouredLevel = 100;
// The name column is six characters wide; longer names are cut.
constexpr size_t NameColumn = 6;

// ANSI colour numbers by level / 25: magenta, green, yellow, red, red.
constexpr int LevelColours[] = {5, 2, 3, 1, 1};

// Fixed on the first call for the life of the process; a later redirection of
// standard output changes nothing.
bool StandardOutputIsTerminal() {
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    return terminal;
}

} // namespace

void dvrcore::LogLine(uint64_t providerID, uint64_t level, const char* text) {
    if (text == nullptr) return;
    const bool terminal = StandardOutputIsTerminal();
    if (level == SystemLogLevel) syslog(LOG_CRIT, "%s", text);
    // The log file takes every line a terminal would show, whether or not there
    // is one and whatever the background flag says: it is for a core without one.
    LogFile& file = ProcessLogFile();
    const bool toFile = file.Descriptor() >= 0;
    const bool toConsole = terminal && !backgroundFlag.load();
    if (!toConsole && !toFile) return;

    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    // Copied, not returned as a string: a long name would cost an allocation
    // for every line.
    char name[NameColumn + 1];
    CopyProviderName({providerNames, providerNamesLock}, providerID, name, sizeof name);

    if (toFile) file.WriteLine(utc, name, text);
    if (!toConsole) return;
    // One printf per line, so lines from different threads stay whole.
    if (colourFlag.load() && level <= HighestColouredLevel) {
        std::printf("\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m %s\n", LevelColours[level / 25],
                    utc.tm_hour, utc.tm_min, utc.tm_sec, name, text);
    } else {
        std::printf("%02d:%02d:%02d %-6.6s %s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, name, text);
    }
}
