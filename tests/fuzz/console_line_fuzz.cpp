// Fuzzes the console line and long log messages: standard output is a
// pseudo-terminal (raw, so the bytes arrive as printed) whose other end the
// target reads; the clock (`time`) and the system log (`syslog`) are wrapped at
// link time (--wrap). The input names providers (short, long, empty, with a NUL,
// or none), switches the colour and background flags, and logs texts of any
// length at any level: straight through LogLine, through an EVENT_LOG of a
// plug-in, and through the core's LogMessage (texts of 512 characters and more).
//
// Oracle, written out independently: each line on the terminal byte for byte:
// the time of day in UTC, the name cut or padded to six characters ("?" for an
// unknown provider), the text, the colours by level / 25 for levels up to 100
// and none above; nothing while in the background; level 100, and only 100, in
// the system log at LOG_CRIT with the text; a long LogMessage text whole at
// level 0 and cut to 511 characters at every other level.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pty.h>
#include <string>
#include <syslog.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/dvrcore.h"
#include "fuzz_core.h"
#include "logging/log.h"

extern "C" {
time_t __real_time(time_t* out);
time_t __wrap_time(time_t* out);
void __wrap_syslog(int priority, const char* format, ...);
}

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "console line: %s\n", what);
    std::abort();
}

std::atomic<bool> clockFaked{false};
time_t fakeNow = 0;
std::vector<std::pair<int, std::string>> systemLog;

// What arrives on the terminal's other end.
struct Terminal {
    int master = -1;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string bytes;
    std::atomic<int> readerEnd{0}; // errno (or -1 for end of file) when the reader stopped

    void Read() {
        char buffer[8192];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                readerEnd = n < 0 ? errno : -1;
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            bytes.append(buffer, static_cast<size_t>(n));
            arrived.notify_all();
        }
    }

    // Waits for `expected` (and nothing else before it) and takes it.
    void Expect(const std::string& expected) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(15),
                         [&] { return bytes.size() >= expected.size(); });
        if (bytes.size() < expected.size() || bytes.compare(0, expected.size(), expected) != 0) {
            std::fprintf(stderr, "expected %zu bytes, have %zu; reader %s (%d); stdout error %d\n",
                         expected.size(), bytes.size(), readerEnd ? "ended" : "running",
                         readerEnd.load(), std::ferror(stdout));
            for (const std::string* text : {&expected, static_cast<const std::string*>(&bytes)}) {
                std::fprintf(stderr, "%s: ", text == &expected ? "expected" : "got");
                for (size_t i = 0; i < std::min<size_t>(text->size(), 96); ++i)
                    std::fprintf(stderr, "%02x", static_cast<unsigned char>((*text)[i]));
                std::fprintf(stderr, "\n");
            }
            Fail("the terminal shows other bytes than the model");
        }
        bytes.erase(0, expected.size());
    }
} terminal;

class ConsoleCore : public dvrcore {
  public:
    ConsoleCore() : dvrcore("/nonexistent/lib/dvrcore/dvrcore") {}
    // The router queues what it printed; nobody delivers it here.
    void DropQueuedEvents() { queue.FreeAll(); }
};

ConsoleCore* core = nullptr;

std::string TimeOfDay(time_t now) {
    const long long day = 86400;
    long long seconds = static_cast<long long>(now) % day;
    if (seconds < 0) seconds += day;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

std::string NameColumn(const std::string* name) {
    std::string shown = name ? name->substr(0, name->find('\0')) : "?";
    shown = shown.substr(0, 6);
    shown.resize(6, ' ');
    return shown;
}

std::string Line(uint64_t level, const std::string* name, const std::string& text, bool colour) {
    static const char colours[] = {'5', '2', '3', '1', '1'};
    const std::string shownText = text.substr(0, text.find('\0'));
    if (colour && level <= 100) {
        return std::string("\033[3") + colours[level / 25] + "m" + TimeOfDay(fakeNow) +
               "\033[36m " + NameColumn(name) + "\033[0m " + shownText + "\n";
    }
    return TimeOfDay(fakeNow) + " " + NameColumn(name) + " " + shownText + "\n";
}

struct Provider {
    uint64_t id;
    bool named;
    std::string name;
};

} // namespace

extern "C" time_t __wrap_time(time_t* out) {
    if (!clockFaked) return __real_time(out);
    if (out) *out = fakeNow;
    return fakeNow;
}

extern "C" void __wrap_syslog(int priority, const char* format, ...) {
    // The core never lets a text be a format: always "%s".
    if (format == nullptr || std::strcmp(format, "%s") != 0)
        Fail("a system log call with a format other than %s");
    va_list args;
    va_start(args, format);
    const char* text = va_arg(args, const char*);
    va_end(args);
    systemLog.emplace_back(priority, text);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Fail("openpty");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    std::fflush(stdout);
    if (dup2(slave, STDOUT_FILENO) < 0) Fail("dup2");
    close(slave);
    terminal.master = master;
    std::thread([] { terminal.Read(); }).detach();
    core = new ConsoleCore(); // reachable for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool restarting = [] {
        // The fuzzer's timeout alarm would cut a write to a full terminal short
        // (EINTR), and the C library drops such a line: a lost line of the
        // harness, not of the core. Restarted writes keep every line whole.
        struct sigaction action {};
        if (sigaction(SIGALRM, nullptr, &action) == 0 && action.sa_handler != SIG_DFL) {
            action.sa_flags |= SA_RESTART;
            sigaction(SIGALRM, &action, nullptr);
        }
        return true;
    }();
    (void)restarting;
    FuzzInput input(data, size);
    clockFaked = true;
    systemLog.clear();
    core->providerNames.clear();
    core->DropQueuedEvents();

    // Providers: the core, and three plug-in slots whose names the input gives.
    const uint8_t flags = input.Byte();
    Provider providers[4] = {{DVRCORE_PROVIDER_ID, true, "core"},
                             {0x00010000, false, ""},
                             {0x00020000, false, ""},
                             {0x00FE0000, false, ""}};
    for (int i = 1; i < 4; ++i) {
        const uint8_t form = input.Byte();
        if (form % 4 == 0) continue; // no name: "?"
        providers[i].named = true;
        providers[i].name.resize(form % 4 == 1 ? input.Byte() % 12 : input.Byte());
        input.Bytes(providers[i].name.data(), providers[i].name.size());
    }
    for (const Provider& p : providers) {
        if (p.named) core->SetProviderName(p.id, p.name);
        // Every line passes (the core's slot is beyond the array: no threshold).
        if (DVRCORE_SLOT_INDEX(p.id) < LogLevelArraySize)
            core->levelTable.logLevels[DVRCORE_SLOT_INDEX(p.id)].store(-1);
    }

    for (int step = 0; step < 12 && !input.Empty(); ++step) {
        const uint8_t op = input.Byte();
        const Provider& provider = providers[op % 4];
        const uint8_t levelByte = input.Byte();
        uint64_t level = levelByte <= 110  ? levelByte
                         : levelByte < 250 ? levelByte % 101
                                           : UINT64_MAX - levelByte;
        const uint32_t high = input.U16();
        const uint32_t seconds = high << 16 | input.U16();
        fakeNow = static_cast<time_t>(static_cast<int64_t>(seconds) * (op & 0x80 ? -977 : 1013));
        core->colourFlag = (flags & 1) == 0;
        core->backgroundFlag = (op & 0x40) != 0 && (flags & 2) != 0;
        // A text of up to about 3,000 bytes, or a long run of one character.
        std::string text;
        if (op & 0x20) {
            text.assign(400 + input.U16() % 3000, static_cast<char>('a' + input.Byte() % 26));
        } else {
            text.resize(input.Byte() * 4u);
            input.Bytes(text.data(), text.size());
        }
        std::string shown = text.substr(0, text.find('\0'));
        const size_t lines = systemLog.size();
        switch ((op >> 2) % 3) {
        case 0:
            core->LogLine(provider.id, level, text.c_str());
            break;
        case 1: {
            // A plug-in's log event; the router gives LogLine its text.
            if (level > UINT32_MAX) level = UINT32_MAX;
            std::vector<char> payload(shown.begin(), shown.end());
            payload.push_back('\0');
            _EventParmsIn event{};
            event.size = sizeof event;
            event.version = 1;
            event.providerID = provider.id;
            event.eventType = EVENT_LOG;
            event.flags = EVENT_FLAG_LOG_MESSAGE;
            event.level = static_cast<uint32_t>(level);
            event.data = payload.data();
            event.length = static_cast<int32_t>(payload.size());
            _EventParmsOut out{};
            out.size = sizeof out;
            out.version = 1;
            CoreEventEntry(&event, &out);
            break;
        }
        default:
            // The core's log call: a long text whole at level 0, else cut to 511.
            if (level > 110) level = 100;
            LogMessage(provider.id, CoreEventEntry, static_cast<int>(level), "%s", shown.c_str());
            if (level != 0 && shown.size() > 511) shown.resize(511);
            break;
        }
        core->DropQueuedEvents();
        const bool empty = (op >> 2) % 3 == 2 && shown.empty(); // LogMessage sends nothing
        if (!empty && !core->backgroundFlag) {
            terminal.Expect(
                Line(level, provider.named ? &provider.name : nullptr, shown, core->colourFlag));
        }
        const bool toSystemLog = level == 100 && !empty;
        if (systemLog.size() != lines + (toSystemLog ? 1 : 0))
            Fail("system log lines differ from the model");
        if (toSystemLog && (systemLog.back().first != LOG_CRIT || systemLog.back().second != shown))
            Fail("the system log line differs from the model");
    }
    // Nothing more than the model's lines: a marker printed last arrives next.
    std::printf("#end\n");
    std::fflush(stdout);
    terminal.Expect("#end\n");
    clockFaked = false;
    return 0;
}
