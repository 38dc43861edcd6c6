// The dvrcore executable: parses the command line, resolves its own path and
// drives the one core object through Init and Start.
#include <boost/filesystem.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <wx/init.h>

#include "core/command_line.h"
#include "core/dvrcore.h"
#include "core/version.h"
#include "logging/log.h"

namespace {

constexpr int StartFailedStatus = 3;

// Room for the one core on the main thread's stack, made in place. Not
// std::optional: its empty state clears the whole room first, which makes every
// page of the core's 64 KiB receive buffer resident before anything is received.
class CoreRoom {
  public:
    CoreRoom() = default;
    CoreRoom(const CoreRoom&) = delete;
    CoreRoom& operator=(const CoreRoom&) = delete;
    ~CoreRoom() {
        if (core_ != nullptr) core_->~dvrcore();
    }

    // The constructor's exception passes through, and the room stays empty.
    void Make(const std::string& exePath) { core_ = ::new (room_) dvrcore(exePath); }
    dvrcore* operator->() const { return core_; }

  private:
    alignas(dvrcore) unsigned char room_[sizeof(dvrcore)];
    dvrcore* core_ = nullptr;
};

// A start-up the process cannot go on from (no memory, no descriptors for the
// I/O service): told on standard error, status 3. There is no core yet to log it.
int StartFailed(const char* what, const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.what());
    return StartFailedStatus;
}

} // namespace

int main(int argc, char** argv) {
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.help) {
        std::fprintf(stderr, "core version %s\n", DvrcoreVersion());
        std::fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 && argv[0] ? argv[0] : "");
        return 0;
    }

    try {
        wxInitialize();
    } catch (const std::exception& e) {
        return StartFailed("failed to initialize the base library", e);
    }

    boost::system::error_code error;
    boost::filesystem::path exe;
    try {
        exe = boost::filesystem::canonical("/proc/self/exe", error);
    } catch (const std::exception&) {
        // Only an allocation can fail here: the path was not found all the same.
        error = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    if (error) {
        std::fputs("failed to find canonical path\n", stderr);
        return 1;
    }

    // Large (inline receive buffer and level arrays): an automatic object by
    // design, made in place so that a constructor that throws (the I/O service
    // finds no descriptors or no memory) can be answered.
    CoreRoom core;
    try {
        core.Make(exe.string());
    } catch (const std::exception& e) {
        return StartFailed("failed to create core", e);
    }

    bool initialised = false;
    try {
        initialised = core->Init(commandLine.descriptor);
    } catch (const std::exception& e) {
        // No thread of the core exists yet: an initialisation that could not
        // be finished is a failed one.
        CORE_LOG(100, "failed to initialize core: %s", e.what());
    }
    if (!initialised) {
        std::fputs("failed to initialize core\n", stderr);
        return 2;
    }
    core->Start();
    try {
        wxUninitialize();
    } catch (const std::exception&) {
        // The core has stopped in order; what the base library could not tidy
        // up goes with the process.
    }
    return 0;
}
