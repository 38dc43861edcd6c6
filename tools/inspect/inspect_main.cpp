// dvrcore-inspect: lists the installed plug-ins as the core would load them,
// without starting the core. Exit status 0 when every plug-in would load, 1
// when any would not, 2 for bad usage or an install tree that is not there.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tools/checker/dvrcore_check_plugin_dry_run.h"
#include "tools/inspect/inspect_plugins.h"
#include "tools/inspect/inspect_report.h"

namespace fs = boost::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: dvrcore-inspect [--json] [--prefix DIR | --core PATH]\n"
    "       dvrcore-inspect [--json] LIBRARY\n"
    "Lists the plug-ins of <DIR>/lib/dvrcore (or of the folders beside the core PATH,\n"
    "or beside the installed core by default) in load order, each opened and its\n"
    "Load called in a child process, and tells which ones the core would refuse.\n"
    "Exit status: 0 all would load, 1 some would not, 2 bad usage.\n";

int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "dvrcore-inspect: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

struct Options {
    bool json = false;
    std::string prefix;
    std::string core;
    std::string library;
};

// The real path, or empty when there is none.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

bool IsFolder(const std::string& path) {
    boost::system::error_code error;
    return fs::is_directory(path, error);
}

// The folder the core's plug-in folders are in, as the core derives it from its
// own resolved path; empty with `problem` set when it cannot be found.
std::string InstallDir(const Options& options, std::string& problem) {
    if (!options.core.empty()) {
        const std::string core = RealPath(options.core);
        boost::system::error_code error;
        if (core.empty() || !fs::is_regular_file(core, error)) {
            problem = "no core executable at " + options.core;
            return std::string();
        }
        return fs::path(core).parent_path().string();
    }
    std::string folder;
    if (!options.prefix.empty()) {
        folder = options.prefix + "/lib/dvrcore";
    } else {
        // <prefix>/bin/dvrcore-inspect beside <prefix>/lib/dvrcore.
        const fs::path self(RealPath("/proc/self/exe"));
        const fs::path bin = self.parent_path();
        folder = bin.filename() == "bin" ? (bin.parent_path() / "lib" / "dvrcore").string()
                                         : std::string(DVRCORE_INSTALLED_DIR);
    }
    const std::string resolved = RealPath(folder);
    if (resolved.empty() || !IsFolder(resolved)) {
        problem = "no install folder " + folder;
        return std::string();
    }
    return resolved;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--prefix" || arg == "--core") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage(arg + " needs a value");
            std::string& value = arg == "--prefix" ? options.prefix : options.core;
            if (!value.empty()) return Usage(arg + " given twice");
            value = argv[++i];
        } else if (arg.rfind("-", 0) == 0) {
            return Usage("unknown option " + arg);
        } else if (!options.library.empty()) {
            return Usage("one library at a time");
        } else {
            options.library = arg;
        }
    }
    if (!options.prefix.empty() && !options.core.empty())
        return Usage("--prefix and --core exclude each other");
    if (!options.library.empty() && (!options.prefix.empty() || !options.core.empty()))
        return Usage("a library is inspected on its own, without --prefix or --core");

    std::vector<std::string> folders;
    std::vector<std::string> candidates;
    if (!options.library.empty()) {
        // The libraries are opened from another working folder, and a bare name
        // would send the loader to its search path: the core's paths are absolute.
        boost::system::error_code error;
        const fs::path here = fs::current_path(error);
        if (error) return Usage("no working folder: " + error.message());
        candidates.push_back(fs::absolute(options.library, here).string());
    } else {
        std::string problem;
        const std::string installDir = InstallDir(options, problem);
        if (installDir.empty()) return Usage(problem);
        folders = {installDir + "/plugins", installDir + "/protected-plugins"};
        candidates = inspect::InstalledCandidates(installDir);
    }

    // Whatever the plug-ins print while they load goes to standard error, so
    // that standard output holds the listing alone.
    std::fflush(stdout);
    const int listing = dup(STDOUT_FILENO);
    if (listing < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("dvrcore-inspect: standard output");
        return 2;
    }
    // The libraries run in a folder of their own, removed afterwards.
    boost::system::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp"; // TMPDIR is no folder
    std::string workdir = (temporary / "dvrcore-inspect-XXXXXX").string();
    if (mkdtemp(workdir.data()) == nullptr) {
        std::perror("dvrcore-inspect: working folder");
        return 2;
    }
    const std::vector<inspect::Plugin> plugins =
        inspect::InspectCandidates(candidates, geteuid(), workdir);
    fs::remove_all(workdir, error);
    dup2(listing, STDOUT_FILENO);
    close(listing);

    const int seconds = check_plugin::kDryRunSeconds;
    const std::string report = options.json ? inspect::JsonReport(folders, plugins, seconds)
                                            : inspect::TextReport(folders, plugins, seconds);
    std::fwrite(report.data(), 1, report.size(), stdout);
    if (std::fflush(stdout) != 0) return 2;
    for (const inspect::Plugin& plugin : plugins) {
        if (inspect::Faulty(plugin)) return 1;
    }
    return 0;
}
