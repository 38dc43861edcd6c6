// Start-up and stop of the real executable with 100 tiny plug-ins and no parent
// link, against a core with one; baseline: dlopen, eight dlsym and dlclose of the
// same 100 libraries in a loop. Also the idle resident size with the example
// plug-ins.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dvrcore_plugin.h"

namespace fs = boost::filesystem;

namespace {

// A temporary install tree with the executable and some plug-ins.
struct Tree {
    fs::path root;
    explicit Tree(int tinyPlugins, bool examples = false) {
        root = fs::temp_directory_path() / fs::unique_path("dvrcore-bench-%%%%%%");
        fs::create_directories(root / "lib/dvrcore/plugins");
        fs::create_directories(root / "lib/dvrcore/protected-plugins");
        fs::create_directories(root / "work");
        fs::copy_file(DVRCORE_EXECUTABLE, Exe());
        if (tinyPlugins >= 0) fs::copy_file(TINY_PLUGIN, Plugins() / "tiny_last.so");
        for (int i = 0; i < tinyPlugins; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "tiny_%03d.so", i);
            fs::copy_file(TINY_PLUGIN, Plugins() / name);
        }
        if (examples) {
            for (const char* name : {"camera.so", "recorder.so", "heartbeat.so"}) {
                fs::copy_file(fs::path(EXAMPLE_PLUGIN_DIR) / name, Plugins() / name);
            }
        }
    }
    ~Tree() { fs::remove_all(root); }
    fs::path Exe() const { return root / "lib/dvrcore/dvrcore"; }
    fs::path Plugins() const { return root / "lib/dvrcore/plugins"; }

    pid_t Start() const {
        const std::string exe = Exe().string();
        const std::string work = (root / "work").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (chdir(work.c_str()) != 0) _exit(126);
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
};

// From exec to exit: tiny_last.so stops the core as soon as it is opened.
void CoreStartStop(benchmark::State& state) {
    Tree tree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int status = 0;
        waitpid(tree.Start(), &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("core failed");
    }
}
BENCHMARK(CoreStartStop)
    ->Arg(0)
    ->Arg(100)
    ->ArgName("plugins")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The 100 tiny copies of a tree, in load order.
std::vector<std::string> TinyPluginPaths(const Tree& tree) {
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tiny_%03d.so", i);
        paths.push_back((tree.Plugins() / name).string());
    }
    return paths;
}

// What the core does with a library before its Load: open it, look up the eight entries.
void* OpenWithEntries(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    for (const char* entry : {DVRCORE_ENTRY_POINTS(DVRCORE_ENTRY_NAME)}) {
        benchmark::DoNotOptimize(dlsym(library, entry));
    }
    return library;
}

void BaselineDlopenLoop(benchmark::State& state) {
    Tree tree(100);
    const std::vector<std::string> paths = TinyPluginPaths(tree);
    for (auto _ : state) {
        for (const std::string& path : paths) {
            dlclose(OpenWithEntries(path));
        }
    }
}
BENCHMARK(BaselineDlopenLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

// Not the goal's baseline, a bound: what the loader alone costs a fresh process
// that keeps the 100 libraries loaded together, as the core must, and exits.
void ReferenceDlopenAllInChild(benchmark::State& state) {
    Tree tree(100);
    const std::vector<std::string> paths = TinyPluginPaths(tree);
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<void*> libraries;
            for (const std::string& path : paths) {
                libraries.push_back(OpenWithEntries(path));
            }
            for (void* library : libraries) dlclose(library);
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(ReferenceDlopenAllInChild)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident size of a running core with the three example plug-ins, after a few
// seconds of their traffic.
void CoreIdleResident(benchmark::State& state) {
    if (!fs::exists(fs::path(EXAMPLE_PLUGIN_DIR) / "camera.so")) {
        state.SkipWithError("example plug-ins not built");
        return;
    }
    Tree tree(-1, true);
    long kib = 0;
    for (auto _ : state) {
        const pid_t pid = tree.Start();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        kib = bench::ResidentKiB("/proc/" + std::to_string(pid) + "/status");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    state.counters["rss_kib"] = static_cast<double>(kib);
}
BENCHMARK(CoreIdleResident)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
