#include "diagnostics/crash_report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/version.h"
#include "diagnostics/crash_report_format.h"
#include "diagnostics/plugin_calls.h"

namespace diagnostics {

namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The whole report, symbolising included, gets this long; then the process
// ends by the signal all the same (a stuck unwinder, a full standard error).
constexpr unsigned TimeLimitSeconds = 10;
constexpr int MaxFrames = 64;
constexpr int SystemLogBudgetMs = 2000;
constexpr size_t MaxOtherCalls = 32;
constexpr const char* TemporaryName = "crash-report.txt.new";
constexpr const char* LastLine = "end of crash report";

// Room at the end of the report for the lines that close it.
constexpr size_t ReportCapacity = 64 * 1024;
constexpr size_t TailRoom = 256;
char report[ReportCapacity];
std::atomic<size_t> reportLength{0}; // written so far, for a report cut short

std::atomic<bool> armed{false};
std::atomic<pid_t> reportingThread{0};
std::atomic<int> reportSignal{0};
std::atomic<bool> flushStarted{false};

int folderFd = -1;
// The C library loads the unwinder at the first backtrace; when that could not
// be done at arming (no memory), a later try would allocate inside the handler.
bool unwinderLoaded = false;
int logSocket = -1;
sockaddr_un logAddress{};
socklen_t logAddressLength = 0;
char logPrefix[96];
size_t logPrefixLength = 0;
char datagram[1024];

pid_t ThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// ---- Where the report goes ----

void WriteFile(const char* text, size_t length) {
    if (folderFd < 0) return;
    // Written whole under another name, then put in place: the newest report
    // replaces the one before only once it is complete, and a link planted at
    // either name is replaced or refused, never followed.
    unlinkat(folderFd, TemporaryName, 0);
    const int fd =
        openat(folderFd, TemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    WriteAll(fd, text, length);
    close(fd);
    renameat(folderFd, TemporaryName, folderFd, CrashReportFileName);
}

// Async-signal-safe: clock_gettime is.
int64_t MillisecondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 +
           (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

// One datagram per line, as syslog(3) would send them, without its locks.
// A busy log daemon gets a little time to catch up (the socket's queue is
// short), within a budget for the whole report.
void WriteSystemLog(const char* text, size_t length) {
    if (logSocket < 0) return;
    // Connected, so that waiting for room waits for the daemon's queue.
    if (connect(logSocket, reinterpret_cast<const sockaddr*>(&logAddress), logAddressLength) != 0)
        return;
    // The time really spent waiting counts, not the longest each wait may take: a
    // daemon that keeps up wakes the writer at once, line after line, and a long
    // report (one name per plug-in) then waits hundreds of times.
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    size_t begin = 0;
    while (begin < length) {
        size_t end = begin;
        while (end < length && text[end] != '\n') ++end;
        ReportText line(datagram, sizeof datagram);
        line.Bytes(logPrefix, logPrefixLength).Bytes(text + begin, end - begin);
        for (;;) {
            if (send(logSocket, line.Data(), line.Length(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return; // no daemon
            const int64_t leftMs = SystemLogBudgetMs - MillisecondsSince(started);
            if (leftMs <= 0) return; // a daemon that does not read
            pollfd room{logSocket, POLLOUT, 0};
            poll(&room, 1, leftMs < 50 ? static_cast<int>(leftMs) : 50);
        }
        begin = end + 1;
    }
}

void Flush(const char* text, size_t length) {
    WriteFile(text, length);
    WriteSystemLog(text, length);
    // Last: a standard error nobody reads can block, and the time limit ends that.
    WriteAll(STDERR_FILENO, text, length);
}

// ---- Ending the process ----

[[noreturn]] void EndBySignal(int signal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_tgkill, getpid(), ThreadId(), signal);
    kill(getpid(), signal);
    _exit(128 + signal); // never reached: the default action of these signals ends the process
}

// Closes a report that could not be finished and sends what there is.
void CutShort(const char* why, int signal) {
    if (flushStarted.exchange(true)) return;
    size_t length = reportLength.load(std::memory_order_acquire);
    if (length > ReportCapacity - TailRoom) length = ReportCapacity - TailRoom;
    ReportText tail(report + length, ReportCapacity - length);
    tail.Str("report cut short: ").Str(why);
    if (signal != 0) tail.Str(" (signal ").Dec(signal).Char(')');
    tail.Newline().Str(LastLine).Newline();
    Flush(report, length + tail.Length());
}

void TimeLimitReached(int) {
    CutShort("the time limit was reached while writing it", 0);
    EndBySignal(reportSignal.load());
}

// ---- The report ----

const char* SignalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV, segmentation fault";
    case SIGBUS:
        return "SIGBUS, bus error";
    case SIGFPE:
        return "SIGFPE, arithmetic exception";
    case SIGILL:
        return "SIGILL, illegal instruction";
    case SIGABRT:
        return "SIGABRT, abort";
    default:
        return "signal";
    }
}

const char* FaultKind(int signal, int code) {
    switch (signal) {
    case SIGSEGV:
        if (code == SEGV_MAPERR) return "address not mapped";
        if (code == SEGV_ACCERR) return "access not permitted";
        break;
    case SIGBUS:
        if (code == BUS_ADRALN) return "misaligned address";
        if (code == BUS_ADRERR) return "no such physical address";
        if (code == BUS_OBJERR) return "hardware error of the object";
        break;
    case SIGFPE:
        if (code == FPE_INTDIV) return "integer division by zero";
        if (code == FPE_INTOVF) return "integer overflow";
        if (code == FPE_FLTDIV) return "floating-point division by zero";
        if (code == FPE_FLTINV) return "invalid floating-point operation";
        break;
    case SIGILL:
        if (code == ILL_ILLOPC) return "illegal opcode";
        if (code == ILL_ILLOPN) return "illegal operand";
        if (code == ILL_PRVOPC) return "privileged opcode";
        break;
    default:
        break;
    }
    return nullptr;
}

void AppendSignalLine(ReportText& text, int signal, const siginfo_t* info) {
    text.Str("dvrcore crash report: signal ")
        .Dec(signal)
        .Str(" (")
        .Str(SignalName(signal))
        .Char(')');
    if (info == nullptr) return;
    const int code = info->si_code;
    if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE) {
        if (info->si_pid == getpid()) {
            text.Str(", raised by the process itself");
        } else {
            text.Str(", sent by process ")
                .Dec(info->si_pid)
                .Str(" of user ")
                .Unsigned(info->si_uid);
        }
        return;
    }
    if (code == SI_KERNEL) {
        text.Str(", from the kernel (a protection fault: no address)");
        return;
    }
    if (code > 0) {
        text.Str(", address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
        const char* kind = FaultKind(signal, code);
        if (kind != nullptr) text.Str(" (").Str(kind).Char(')');
    }
}

void AppendPluginName(ReportText& text, uint32_t plugin) {
    const char* name = PluginFilename(plugin);
    text.Str("plug-in ").Str(name[0] != '\0' ? name : "(unknown)");
}

void AppendThread(ReportText& text, ThreadKind kind, uint32_t owner) {
    switch (kind) {
    case ThreadKind::Main:
        text.Str("main thread");
        break;
    case ThreadKind::Io:
        text.Str("I/O thread");
        break;
    case ThreadKind::Worker:
        text.Str("worker thread of ");
        AppendPluginName(text, owner);
        break;
    case ThreadKind::Reader:
        text.Str("reader thread of ");
        AppendPluginName(text, owner);
        break;
    case ThreadKind::Event:
        text.Str("event thread for ");
        AppendPluginName(text, owner);
        break;
    case ThreadKind::Core:
        text.Str("a thread of the core's own");
        break;
    case ThreadKind::Unknown:
        text.Str("a thread not started by the core");
        break;
    }
}

void AppendCall(ReportText& text, const CallSnapshot& call) {
    text.Str(CallEntryName(call.entry));
    if (call.plugin != NoPlugin) {
        text.Str(" of ");
        AppendPluginName(text, call.plugin);
        const uint64_t id = PluginAt(call.plugin).systemID.load(std::memory_order_relaxed);
        if (id != 0) text.Str(" (ID ").Hex(id, 8).Char(')');
    }
}

void AppendOtherCalls(ReportText& text, pid_t self) {
    size_t shown = 0;
    for (size_t i = 0; i < ThreadTableCapacity && shown < MaxOtherCalls; ++i) {
        CallSnapshot call;
        if (!ReadSlot(ThreadSlotAt(i), call) || !call.inCall || call.tid == self) continue;
        if (shown++ == 0) text.Str("other threads in calls:").Newline();
        text.Str("  thread ").Dec(call.tid).Str(", ");
        AppendThread(text, call.kind, call.owner);
        text.Str(": ");
        AppendCall(text, call);
        text.Newline();
    }
}

void AppendPlugins(ReportText& text) {
    const size_t count = PluginCount();
    text.Str("plug-ins (").Unsigned(count).Str("):").Newline();
    for (size_t i = 0; i < count && i < PluginTableCapacity; ++i) {
        const PluginName& plugin = PluginAt(i);
        if (!plugin.used.load(std::memory_order_acquire)) continue;
        const uint64_t id = plugin.systemID.load(std::memory_order_relaxed);
        text.Str("  ").Str(plugin.filename);
        if (id != 0) text.Str(" ID ").Hex(id, 8);
        if (plugin.loaded.load(std::memory_order_relaxed)) {
            text.Str(", loaded");
        } else {
            text.Str(id != 0 ? ", unloaded" : ", not loaded (in Load, or refused)");
        }
        text.Newline();
    }
}

struct Registers {
    uintptr_t pc = 0;
    uintptr_t sp = 0;
    uintptr_t fp = 0;
};

Registers RegistersOf(const void* context) {
    Registers registers;
    if (context == nullptr) return registers;
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers.pc = static_cast<uintptr_t>(machine->gregs[REG_RIP]);
    registers.sp = static_cast<uintptr_t>(machine->gregs[REG_RSP]);
    registers.fp = static_cast<uintptr_t>(machine->gregs[REG_RBP]);
#elif defined(__aarch64__)
    registers.pc = machine->pc;
    registers.sp = machine->sp;
    registers.fp = machine->regs[29];
#else
    (void)machine;
#endif
    return registers;
}

void Publish(const ReportText& text) {
    reportLength.store(text.Length(), std::memory_order_release);
}

void AppendFrame(ReportText& text, int number, uintptr_t address, bool returnAddress) {
    CodeAddress described;
    DescribeCodeAddress(address, returnAddress, described);
    text.Str("  #").Dec(number).Char(' ').Hex(address, 16).Char(' ');
    AppendCodeAddress(text, described, true);
    text.Newline();
}

void AppendBacktrace(ReportText& text, uintptr_t pc) {
    static void* frames[MaxFrames];
    const int count = unwinderLoaded ? backtrace(frames, MaxFrames) : 0;
    // The unwinder starts in this handler; the faulting frame follows the
    // signal frame. Everything before it is the report's own.
    int first = -1;
    for (int i = 0; i < count; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
            first = i;
            break;
        }
    }
    text.Str("backtrace:").Newline();
    int number = 0;
    AppendFrame(text, number++, pc, false);
    Publish(text);
    if (!unwinderLoaded) {
        text.Str("  (no unwinder: it could not be loaded when the core started)").Newline();
    } else if (first < 0) {
        text.Str("  (the frames below the signal could not be told apart; the report's own "
                 "frames come first)")
            .Newline();
    }
    for (int i = first < 0 ? 0 : first + 1; i < count; ++i) {
        AppendFrame(text, number++, reinterpret_cast<uintptr_t>(frames[i]), true);
        Publish(text);
    }
    if (count == MaxFrames) text.Str("  (more frames not shown)").Newline();
}

void WriteReport(int signal, const siginfo_t* info, const void* context) {
    ReportText text(report, ReportCapacity - TailRoom);
    const pid_t self = ThreadId();
    const Registers registers = RegistersOf(context);

    AppendSignalLine(text, signal, info);
    text.Newline();
    // The names come from static tables: safe to write before anything that
    // reads the libraries' memory.
    text.Str("thread ").Dec(self).Str(" of process ").Dec(getpid()).Str(": ");
    const ThreadSlot* slot = CurrentThreadSlot();
    CallSnapshot call;
    const bool registered = slot != nullptr && ReadSlot(*slot, call);
    if (registered) {
        AppendThread(text, call.kind, call.owner);
    } else {
        AppendThread(text, ThreadKind::Unknown, NoPlugin);
    }
    text.Newline().Str("call on this thread: ");
    if (registered && call.inCall) {
        AppendCall(text, call);
    } else {
        text.Str("none (not inside a call from the core to a plug-in)");
    }
    text.Newline();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    text.Str("core version ").Str(DvrcoreVersion()).Str(", ").UtcTime(now.tv_sec).Newline();
    AppendOtherCalls(text, self);
    Publish(text);

    text.Str("registers: pc ").Hex(registers.pc, 16).Str(" sp ").Hex(registers.sp, 16);
    text.Str(" fp ").Hex(registers.fp, 16).Newline();
    if (signal == SIGSEGV && info != nullptr && info->si_code > 0 && registers.sp != 0) {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        if (address <= registers.sp + 4096 && address + 65536 >= registers.sp) {
            text.Str("the address is next to the stack pointer: a stack overflow").Newline();
        }
    }
    Publish(text);
    CodeAddress faulting;
    DescribeCodeAddress(registers.pc, false, faulting);
    text.Str("faulting instruction: ").Hex(registers.pc, 16).Str(" in ");
    AppendCodeAddress(text, faulting, false);
    text.Newline();
    Publish(text);

    AppendBacktrace(text, registers.pc);
    Publish(text);
    AppendPlugins(text);
    if (text.Cut()) text.Str("(report cut: it did not fit)").Newline();

    ReportText end(report + text.Length(), ReportCapacity - text.Length());
    end.Str(LastLine).Newline();
    const size_t length = text.Length() + end.Length();
    reportLength.store(length, std::memory_order_release);
    if (flushStarted.exchange(true)) return;
    Flush(report, length);
}

void CrashHandler(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = ThreadId();
    pid_t expected = 0;
    if (!reportingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault while writing the report: send what there is, then end
            // the process by the signal that started it.
            CutShort("a fault while writing it", signal);
            EndBySignal(reportSignal.load());
        }
        // Another thread is writing its report and will end the process.
        for (unsigned waited = 0; waited < (TimeLimitSeconds + 2) * 10; ++waited) {
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        EndBySignal(reportSignal.load() != 0 ? reportSignal.load() : signal);
    }
    reportSignal.store(signal);

    struct sigaction limit {};
    limit.sa_handler = TimeLimitReached;
    limit.sa_flags = SA_ONSTACK;
    sigemptyset(&limit.sa_mask);
    sigaction(SIGALRM, &limit, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(TimeLimitSeconds);

    WriteReport(signal, info, context);
    errno = savedErrno;
    EndBySignal(signal);
}

void OpenSystemLog(const char* path) {
    if (path == nullptr || std::strlen(path) >= sizeof logAddress.sun_path) return;
    logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logSocket < 0) return;
    logAddress.sun_family = AF_UNIX;
    std::memcpy(logAddress.sun_path, path, std::strlen(path) + 1);
    logAddressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path) + 1);
    // Priority: critical, facility user, as the core's level-100 lines; the tag
    // the C library's syslog would give.
    ReportText prefix(logPrefix, sizeof logPrefix);
    prefix.Str("<").Dec(LOG_USER | LOG_CRIT).Str(">").Str(program_invocation_short_name);
    prefix.Char('[').Dec(getpid()).Str("]: ");
    logPrefixLength = prefix.Length();
}

} // namespace

void ArmCrashReport(const CrashReportSetup& setup) {
    if (armed.exchange(true)) return;
    // The first backtrace loads the unwinder (dlopen, malloc): never in the handler.
    void* frames[2];
    unwinderLoaded = backtrace(frames, 2) > 0;
    folderFd = open(setup.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    OpenSystemLog(setup.systemLogPath);
    RecordLoadedLibraries();
    SetPluginTableHook(RecordLoadedLibraries);

    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    // On the thread's alternate stack where it has one (a stack overflow);
    // not blocked while it runs, so that a fault inside it comes back here.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : FatalSignals) sigaction(signal, &action, nullptr);
}

} // namespace diagnostics
