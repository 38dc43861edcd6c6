// The life of the core: start-up, main loop, shut-down.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <unistd.h>

#include "core/dvrcore.h"
#include "core/version.h"
#include "diagnostics/crash_report.h"
#include "diagnostics/metrics_file.h"
#include "diagnostics/plugin_calls.h"
#include "diagnostics/watchdog.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "monitor/monitor_cancel.h"

namespace {

// A failure start-up cannot go on from: logged, told on stderr, status 3.
[[noreturn]] void FailStartup(const char* what, const char* detail) {
    CORE_LOG(100, "%s: %s", what, detail);
    std::fprintf(stderr, "%s: %s\n", what, detail);
    std::fflush(nullptr);
    _exit(3);
}

void RunIoService(dvrcore& core) {
    diagnostics::ThreadScope thread(diagnostics::ThreadKind::Io);
    for (;;) {
        try {
            core.ioService.run();
            return;
        } catch (const std::exception& e) {
            // Turned into an orderly stop so plug-ins are still closed and unloaded.
            CORE_LOG(100, "I/O thread failed: %s", e.what());
            core.RequestStop();
        }
    }
}

// SIGHUP, caught only while a log file is configured: it reopens the file, so
// that a rotation that renamed it starts a new one. Renewed after each signal.
// Without a log file SIGHUP keeps its default action.
void AwaitHangup(boost::asio::signal_set& hangups) {
    hangups.async_wait([&hangups](const boost::system::error_code& error, int) {
        if (error) return; // the set is going
        LogFile& file = ProcessLogFile();
        const int failure = file.Reopen();
        if (failure != 0) {
            // The file in use, if any, stays: its lines are better than none.
            CORE_LOG(100, "failed to reopen log file %s: %s", file.Path(),
                     LogFileErrorText(failure));
        } else {
            CORE_LOG(0, "reopened log file %s", file.Path());
        }
        try {
            AwaitHangup(hangups);
        } catch (const std::exception& e) {
            // Later SIGHUPs stay caught by the set and are absorbed.
            CORE_LOG(100, "failed to wait for SIGHUP again: %s", e.what());
        }
    });
}

// Sleeps the full duration even when signals interrupt the sleep.
void SleepFully(time_t seconds) {
    timespec remaining{seconds, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

void dvrcore::Start() {
    // Before anything of a plug-in runs: a crash from here on is reported.
    diagnostics::ArmCrashReport();
    // Named in crash reports and hang lines as the main thread.
    diagnostics::ThreadScope mainThread(diagnostics::ThreadKind::Main);

    // Watches every call into a plug-in from loading to the last unload; its
    // own thread, since the main or the I/O thread may be the one that hangs.
    diagnostics::Watchdog watchdog;
    if (char reason[128]; !watchdog.Start(reason, sizeof reason)) {
        CORE_LOG(100, "failed to start the hang watchdog: %s", reason);
    }

    coreVersion = DvrcoreVersion(); // 1
    plugins.clear();                // 2
    ReadConfiguration();            // 3

    std::unique_ptr<boost::asio::signal_set> signals; // 4
    try {
        signals = std::make_unique<boost::asio::signal_set>(ioService, SIGINT, SIGTERM, SIGQUIT);
        // Not renewed: later signals stay caught and absorbed until the set goes.
        signals->async_wait([this](const boost::system::error_code&, int) { RequestStop(); });
    } catch (const std::exception& e) {
        FailStartup("failed to catch stop signals", e.what());
    }
    std::unique_ptr<boost::asio::signal_set> hangups;
    if (ProcessLogFile().Configured()) {
        try {
            hangups = std::make_unique<boost::asio::signal_set>(ioService, SIGHUP);
            AwaitHangup(*hangups);
        } catch (const std::exception& e) {
            // The core runs on; the file is just not reopened on SIGHUP.
            CORE_LOG(100, "failed to catch SIGHUP for the log file: %s", e.what());
        }
    }

    // "metrics.prom"; its timer is made before the I/O thread runs.
    metrics::MetricsFile metricsFile(*this);
    try { // 5
        LoadPlugins();
    } catch (const std::bad_alloc& e) {
        // Start-up goes on with the plug-ins loaded so far.
        CORE_LOG(100, "failed to load plugins: %s", e.what());
    }
    try {
        // Room for the shut-down order now, so that closing the plug-ins at
        // the end does not depend on memory being left then.
        shutdownOrder.reserve(plugins.size());
    } catch (const std::bad_alloc& e) {
        CORE_LOG(100, "failed to prepare the shutdown order: %s", e.what());
    }
    try { // 6
        if (parentSocket.is_open()) ReadParentLink();
    } catch (const std::exception& e) {
        FailStartup("failed to read the ipc pipe", e.what());
    }

    auto work = boost::asio::make_work_guard(ioService); // 7
    std::thread ioThread;
    try {
        ioThread = std::thread(RunIoService, std::ref(*this));
    } catch (const std::exception& e) {
        FailStartup("failed to start the I/O thread", e.what());
    }

    if (parentSocket.is_open()) { // 8
        std::unique_lock<std::mutex> lock(queue.queueLock);
        if (!identityReceived) {
            queue.queueCondition.wait_until(lock, std::chrono::system_clock::now() +
                                                      std::chrono::seconds(10));
        }
    }

    OpenPlugins();                              // 9
    if (getuid() != 0) SetCapabilities(0x3000); // 10
    for (PLUGININFO& plugin : plugins) {        // 11
        if (plugin.wantsReader()) StartAsyncReader(plugin);
    }
    try { // 12
        ArmMonitor();
    } catch (const std::bad_alloc& e) {
        // The core runs on without memory throttling and clock watch.
        CORE_LOG(100, "failed to start the monitor: %s", e.what());
    }
    metricsFile.Start();
    WriteStatus();                                                             // 13
    CORE_LOG(25, "successfully started core version %s", coreVersion.c_str()); // 14
    RunMainLoop();                                                             // 15
    CORE_LOG(25, "stopping core version %s...", coreVersion.c_str());          // 16

    // 17: not waited for, the I/O thread may be busy in a plug-in's IOCTL.
    CancelMonitor(monitorState, monitorTimer);

    if (parentLost) SleepFully(60); // 18
    ClosePlugins();                 // 19

    work.reset(); // 20
    ioService.stop();
    ioThread.join();
    metricsFile.WriteAtStop(); // the I/O thread has ended: nothing else writes it now

    outgoingPackets.FreeAll(); // 21

    UnloadPlugins(); // 22
    plugins.clear();
    hangups.reset();
    signals.reset(); // 23
    watchdog.Stop();
}
