// The crash report: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT in any
// thread, a report naming the signal, the thread, the plug-in call in progress,
// the faulting library and a backtrace goes to standard error, the system log
// and "crash-report.txt" in the working folder. The process then ends by the
// same signal, with its default action, as it would have without the report.
#pragma once

namespace diagnostics {

inline constexpr const char* CrashReportFileName = "crash-report.txt";

struct CrashReportSetup {
    const char* systemLogPath = "/dev/log";
    // Where CrashReportFileName goes: the working folder at arming.
    const char* folder = ".";
};

// [main thread] Installs the handlers (once; later calls do nothing). Opens
// what the handler needs while that is still safe: the folder, a socket for the
// system log, the map of loaded libraries, the unwinder.
void ArmCrashReport(const CrashReportSetup& setup = {});

} // namespace diagnostics
