// Start-up and stop of the real executable with 100 and 1,000 tiny plug-ins and
// no parent link, against a core with one. Baselines: a fresh process that loads
// and keeps the same libraries (dlopen and eight dlsym each), and a warm loop that
// loads and closes them one at a time. Also the idle core's allocator live bytes
// and resident size with the example plug-ins, and the wake-ups and resident
// size of a core without plug-ins against a minimal program with the same waits.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/dvrcore.h"
#include "dvrcore_plugin.h"

namespace fs = boost::filesystem;

namespace {

// The tiny plug-in's file with `identity` written after its marker.
std::string TinyPluginImage(const std::string& image, const std::string& identity) {
    static const std::string marker = "TINYID:";
    const size_t at = image.find(marker + "0000000000");
    if (at == std::string::npos || identity.size() != 10) return {};
    std::string copy = image;
    copy.replace(at + marker.size(), identity.size(), identity);
    return copy;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path.string(), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A temporary install tree with the executable and some plug-ins: tiny_<n>.so
// are tiny plug-ins with system IDs of their own, tiny_last.so the one that
// stops the core.
struct Tree {
    fs::path root;
    explicit Tree(int tinyPlugins, bool examples = false) {
        root = fs::temp_directory_path() / fs::unique_path("dvrcore-bench-%%%%%%");
        fs::create_directories(root / "lib/dvrcore/plugins");
        fs::create_directories(root / "lib/dvrcore/protected-plugins");
        fs::create_directories(root / "work");
        fs::copy_file(DVRCORE_EXECUTABLE, Exe());
        std::ifstream file(TINY_PLUGIN, std::ios::binary);
        const std::string image((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        if (tinyPlugins >= 0)
            WriteFile(Plugins() / "tiny_last.so", TinyPluginImage(image, "stop000000"));
        for (int i = 0; i < tinyPlugins; ++i) {
            char name[32];
            char identity[16];
            std::snprintf(name, sizeof name, "tiny_%04d.so", i);
            // Slots 1 to 250 (the level array has 254), told apart by the low bits.
            const unsigned long id = (static_cast<unsigned long>(i % 250 + 1) << 16) | (i / 250);
            std::snprintf(identity, sizeof identity, "%010lu", id);
            WriteFile(Plugins() / name, TinyPluginImage(image, identity));
        }
        if (examples) {
            for (const char* name : {"camera.so", "recorder.so", "heartbeat.so"}) {
                fs::copy_file(fs::path(EXAMPLE_PLUGIN_DIR) / name, Plugins() / name);
            }
            fs::copy_file(ALLOC_PROBE_PLUGIN, Plugins() / "alloc_probe.so");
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
    ->Arg(1000)
    ->ArgName("plugins")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tiny copies of a tree, in load order.
std::vector<std::string> TinyPluginPaths(const Tree& tree, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tiny_%04d.so", i);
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
    const int count = static_cast<int>(state.range(0));
    Tree tree(count);
    const std::vector<std::string> paths = TinyPluginPaths(tree, count);
    for (auto _ : state) {
        for (const std::string& path : paths) {
            dlclose(OpenWithEntries(path));
        }
    }
}
BENCHMARK(BaselineDlopenLoop)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("plugins")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the loader alone costs a fresh process that keeps the libraries loaded
// together, as the core must, and exits.
void ReferenceDlopenAllInChild(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Tree tree(count);
    const std::vector<std::string> paths = TinyPluginPaths(tree, count);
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
BENCHMARK(ReferenceDlopenAllInChild)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("plugins")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The status write of a running core with 1,000 plug-ins: the document built,
// printed, saved as "core.xml" (with its flushes to disk) and "plugins.xml", and
// queued for the plug-ins.
void CoreStatusWrite(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("dvrcore-status-%%%%%%");
    fs::create_directories(dir);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    {
        dvrcore core("/bench/dvrcore");
        for (int i = 0; i < state.range(0); ++i) {
            PLUGININFO plugin;
            char name[32];
            std::snprintf(name, sizeof name, "tiny_%04d.so", i);
            plugin.Filename = name;
            plugin.loadResult.systemID = (static_cast<uint64_t>(i % 250 + 1) << 16) | (i / 250);
            core.plugins.push_back(std::move(plugin));
        }
        for (auto _ : state) {
            core.WriteStatus();
            core.queue.FreeAll();
        }
    }
    fs::current_path(before);
    fs::remove_all(dir);
}
BENCHMARK(CoreStatusWrite)
    ->Arg(1000)
    ->ArgName("plugins")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A running core with the three example plug-ins, after a few seconds of their
// traffic: the allocator's live bytes (reported by the probe plug-in as the core
// closes it) and the resident size.
void CoreIdleResident(benchmark::State& state) {
    if (!fs::exists(fs::path(EXAMPLE_PLUGIN_DIR) / "camera.so")) {
        state.SkipWithError("example plug-ins not built");
        return;
    }
    Tree tree(-1, true);
    long kib = 0;
    long long live = -1;
    for (auto _ : state) {
        const pid_t pid = tree.Start();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        kib = bench::ResidentKiB("/proc/" + std::to_string(pid) + "/status");
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::ifstream report((tree.root / "work/allocated_bytes").string());
        if (!(report >> live)) state.SkipWithError("no allocator figure from the probe");
    }
    state.counters["rss_kib"] = static_cast<double>(kib);
    state.counters["live_kib"] = static_cast<double>(live) / 1024.0;
}
BENCHMARK(CoreIdleResident)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Context switches of every thread of a process so far: each one is a wake-up
// of a thread that had gone to sleep, or a preemption.
long long ContextSwitches(pid_t pid) {
    long long total = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    boost::system::error_code error;
    for (fs::directory_iterator task(tasks, error), end; !error && task != end;
         task.increment(error)) {
        std::ifstream status((task->path() / "status").string());
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Starts `start`'s process, lets it settle, counts its wake-ups over a window
// and reads its resident size, then stops it with SIGTERM.
template <typename StartProcess> void MeasureIdle(benchmark::State& state, StartProcess start) {
    using namespace std::chrono_literals;
    constexpr auto Settle = 2s;
    constexpr auto Window = 5s;
    double wakeups = 0;
    long kib = 0;
    for (auto _ : state) {
        const pid_t pid = start();
        std::this_thread::sleep_for(Settle);
        const long long before = ContextSwitches(pid);
        std::this_thread::sleep_for(Window);
        const long long after = ContextSwitches(pid);
        kib = bench::ResidentKiB("/proc/" + std::to_string(pid) + "/status");
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (before <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the idle process did not run and stop as it should");
        wakeups =
            static_cast<double>(after - before) / std::chrono::duration<double>(Window).count();
    }
    // Not "per second" in the name: fewer is better, as for times.
    state.counters["wakeups"] = wakeups;
    state.counters["rss_kib"] = static_cast<double>(kib);
}

// The core with no plug-ins and no parent: its monitor timer, the metrics
// timer, the watchdog's sampling and the main loop's wait.
void CoreIdleWaits(benchmark::State& state) {
    Tree tree(-1);
    MeasureIdle(state, [&] { return tree.Start(); });
}
BENCHMARK(CoreIdleWaits)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same waits in the smallest Asio program with tcmalloc (idle_baseline.cpp).
void BaselineIdleWaits(benchmark::State& state) {
    MeasureIdle(state, [] {
        const pid_t pid = fork();
        if (pid == 0) {
            execl(IDLE_BASELINE, IDLE_BASELINE, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    });
}
BENCHMARK(BaselineIdleWaits)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
