// Stop signals at every step of start-up: the core either ends with status 0
// after running its start-up to the end, or, when the signal came before it
// catches stop signals, is ended by the signal's default action. Never anything
// else.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "core_fixture.h"

namespace {

struct StartupSignal {
    int delayMs;
    bool identity; // without it, start-up waits up to 10 s for the parent
};

void PrintTo(const StartupSignal& signal, std::ostream* out) {
    *out << signal.delayMs << " ms" << (signal.identity ? "" : " without identity");
}

class FaultStartupSignal : public ::testing::TestWithParam<StartupSignal> {};

TEST_P(FaultStartupSignal, EndsWithStatusZeroOrTheSignalsDefaultAction) {
    CoreInstall install;
    // Plug-ins with threads of their own and traffic from load on.
    for (const char* plugin :
         {"soak_source", "soak_sink_a", "soak_reader", "probe_both", "probe_plain1"})
        install.AddPlugin(plugin);
    CoreProcess core(install, {.sendIdentity = GetParam().identity, .terminal = true});
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().delayMs));
    const auto signalledAt = std::chrono::steady_clock::now();
    core.Signal(SIGTERM);

    const int status = core.Wait(30000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalledAt).count();
    RecordProperty("exit_status", status);
    ASSERT_TRUE(status == 0 || status == 128 + SIGTERM) << "status " << status << "\n"
                                                        << core.Output() << core.Errors();
    if (status == 0) {
        // Start-up ran to its end before the stop; nothing was skipped.
        const std::string output = core.Output();
        EXPECT_NE(output.find("successfully started core version"), std::string::npos) << output;
        EXPECT_NE(output.find("stopping core version"), std::string::npos);
        EXPECT_NE(install.ReadWorkFile("core.xml").find("soak_source.so"), std::string::npos);
        EXPECT_NE(install.ReadWorkFile("probe_both.calls").find("Unload main"), std::string::npos);
        // The stop also ends the wait for the parent's identity.
        EXPECT_LT(seconds, 9.0);
    }
}

std::string Name(const ::testing::TestParamInfo<StartupSignal>& info) {
    return std::to_string(info.param.delayMs) + "ms" +
           (info.param.identity ? "" : "WithoutIdentity");
}

INSTANTIATE_TEST_SUITE_P(Delays, FaultStartupSignal,
                         ::testing::Values(StartupSignal{0, true}, StartupSignal{1, true},
                                           StartupSignal{2, true}, StartupSignal{5, true},
                                           StartupSignal{10, true}, StartupSignal{15, true},
                                           StartupSignal{20, true}, StartupSignal{25, true},
                                           StartupSignal{30, true}, StartupSignal{40, true},
                                           StartupSignal{50, true}, StartupSignal{100, true},
                                           StartupSignal{200, true}, StartupSignal{500, true},
                                           StartupSignal{1000, true}, StartupSignal{50, false},
                                           StartupSignal{300, false}, StartupSignal{1500, false}),
                         Name);

} // namespace
