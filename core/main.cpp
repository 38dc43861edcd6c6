// The dvrcore executable: parses the command line, resolves its own path and
// drives the one core object through Init and Start.
#include <boost/filesystem.hpp>
#include <cstdio>
#include <wx/init.h>

#include "core/command_line.h"
#include "core/dvrcore.h"
#include "core/version.h"

int main(int argc, char** argv) {
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.help) {
        std::fprintf(stderr, "core version %s\n", DvrcoreVersion());
        std::fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 && argv[0] ? argv[0] : "");
        return 0;
    }

    wxInitialize();

    boost::system::error_code error;
    const boost::filesystem::path exe = boost::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        std::fputs("failed to find canonical path\n", stderr);
        return 1;
    }

    // Large (inline receive buffer and level arrays): an automatic object by design.
    dvrcore core(exe.string());
    if (!core.Init(commandLine.descriptor)) {
        std::fputs("failed to initialize core\n", stderr);
        return 2;
    }
    core.Start();
    wxUninitialize();
    return 0;
}
