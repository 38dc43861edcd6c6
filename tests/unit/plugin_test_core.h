// A core for the plug-in host's tests: a fake steady clock that entries can move
// on, and the log lines it would print, with their levels. The core's own
// threshold is 0 so that detail lines are seen too.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "capture_core.h"
#include "core/dvrcore.h"

namespace plugin_test {

using LoggedLine = test_support::CapturedLine;

class PluginTestCore : public test_support::CaptureCore {
  public:
    explicit PluginTestCore(const std::string& executable = "/nonexistent/lib/dvrcore/dvrcore")
        : CaptureCore(executable) {
        useFakeClock = true;
        steadyNow = 1'000'000'000;
        levelTable.logLevels[0].store(0);
        SetProviderName(DVRCORE_PROVIDER_ID, "core");
    }

    // Moves the fake clock on; entries call it through the core instance.
    static void Advance(int64_t nanoseconds) {
        static_cast<PluginTestCore*>(coreInstance)->steadyNow.fetch_add(nanoseconds);
    }
};

inline PLUGININFO Record(const std::string& filename, DvrcorePluginEntry load) {
    PLUGININFO record;
    record.Filename = filename;
    record.Load = load;
    return record;
}

} // namespace plugin_test
