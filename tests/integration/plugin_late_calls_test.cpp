// Plug-ins that keep using the core at the end of its life, with the real
// executable: direct deliveries after Close and during Unload, an event thread
// that returns only at its own Unload, a resident plug-in that sends from its
// Unload and one that leaves a thread calling the event entry after the core is
// gone. The core stops in order with status 0 and no sanitizer speaks.
#include <gtest/gtest.h>

#include <ostream>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

// The lines of `lines` that are in `expected`, in order, contain it as a
// subsequence.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < expected.size() && line == expected[next]) ++next;
    }
    return next == expected.size();
}

// The number after `prefix` on the first line that starts with it, or -1.
long NumberAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    const auto found = Starting(lines, prefix);
    return found.empty() ? -1 : std::stol(found.front().substr(prefix.size()));
}

struct LateCase {
    friend std::ostream& operator<<(std::ostream& out, const LateCase& c) { return out << c.name; }
    const char* name;
    std::vector<Installed> plugins;
    std::string late;                  // the late_caller plug-in whose records are read
    std::string readyLine;             // stopped once the late plug-in recorded it ("" = at once)
    std::vector<std::string> sequence; // lines the late plug-in recorded, in this order
    std::vector<std::string> counted;  // prefixes of "<prefix><n>" lines whose n must be > 0
};

class LateCalls : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateCalls, CoreStopsInOrder) {
    const LateCase& c = GetParam();
    CoreInstall install;
    InstallAll(install, c.plugins);
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    if (!c.readyLine.empty()) {
        ASSERT_TRUE(
            WaitUntil([&] { return Contains(Calls(install, c.late), c.readyLine); }, 10000));
    }
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    const std::string errors = core.Errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    EXPECT_NE(core.Output().find("stopping core version"), std::string::npos);

    const auto late = Calls(install, c.late);
    EXPECT_TRUE(InOrder(late, c.sequence)) << ::testing::PrintToString(late);
    EXPECT_FALSE(Contains(late, "read-timeout"));
    for (const std::string& prefix : c.counted) EXPECT_GT(NumberAfter(late, prefix), 0) << prefix;
    // Every Read on an event thread ran to its end: none was cut off by the
    // process's end or by its library going.
    EXPECT_EQ(Starting(late, "Read event").size(), Starting(late, "Read-return event").size());

    // A probe that receives direct deliveries gets none once its library is
    // closed (it would run unmapped code) and each of its Reads returns.
    for (const Installed& plugin : c.plugins) {
        if (plugin.built.rfind("probe_", 0) != 0) continue;
        const std::string name = plugin.as.substr(0, plugin.as.rfind('.'));
        const auto calls = Calls(install, name);
        const long unmapped = IndexOf(calls, "Destructor main");
        ASSERT_GE(unmapped, 0) << name;
        EXPECT_TRUE(Starting({calls.begin() + unmapped, calls.end()}, "Read ").empty()) << name;
        EXPECT_EQ(Starting(calls, "Read event ").size(),
                  Starting(calls, "Read-return event").size())
            << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateCalls,
    ::testing::Values(
        // The reader (key 16) is unloaded first while the sender (key 1) goes on
        // sending it direct deliveries, up to 300 ms after its Close and during
        // its own Unload.
        LateCase{"DirectDeliveriesAfterCloseAndDuringUnload",
                 {{"probe_late_reader", "plugins", "reader.so"},
                  {"late_sender", "plugins", "late_sender.so"}},
                 "late_sender",
                 "",
                 {"Unload"},
                 {"sent-after-close ", "sent-during-unload "}},
        // An event thread's Read that returns only at its plug-in's Unload must
        // not hold up the unloading of the plug-in before it (key 16).
        LateCase{"ReadReturnsOnlyAtItsOwnUnload",
                 {{"probe_key16", "plugins", "first.so"},
                  {"late_read_until_unload", "plugins", "late_read_until_unload.so"}},
                 "late_read_until_unload",
                 "Read event",
                 {"Read event", "Unload", "Read-return event"},
                 {}},
        // The resident library stays mapped, but its event thread must still end
        // before the core does. It is unloaded last, after a plug-in (key 16)
        // whose library closes.
        LateCase{"ResidentSendsADirectDeliveryFromItsUnload",
                 {{"late_resident_sends", "plugins", "late_resident_sends.so"},
                  {"probe_key16", "plugins", "first.so"}},
                 "late_resident_sends",
                 "",
                 {"Unload", "Read event", "Read-return event"},
                 {}},
        // Its thread calls the event entry in a loop from its Unload until the
        // process exits, and sees the refusal once the core is gone.
        LateCase{"ResidentThreadCallsTheEntryAfterTheCoreIsGone",
                 {{"late_resident_lingers", "plugins", "late_resident_lingers.so"},
                  {"probe_key16", "plugins", "first.so"}},
                 "late_resident_lingers",
                 "",
                 {"Unload", "refused-after-core"},
                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
