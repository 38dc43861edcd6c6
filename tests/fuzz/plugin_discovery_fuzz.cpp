// Fuzzes discovery and load order over generated folder trees: the input builds
// an installation folder (its own path with or without the load-order marker)
// whose "plugins" and "protected-plugins" are folders, missing, files or links,
// holding files, folders, links (to files, to folders, dangling, chained) and
// FIFOs under names made of pieces that matter (".so", "SO", "wobnix", dots,
// upper and lower case, bytes above 0x7f). Then the two scans and the sort run
// as LoadPlugins runs them.
//
// Oracle, written out independently: the candidates are exactly the entries of
// the two folders (links followed) that are regular files with the extension
// ".so" (from the last dot; none for "." and ".."), named by folder path and
// entry name; the order puts paths containing "wobnix" first, then compares the
// paths element by element from the root as unsigned bytes, a shorter path
// first. PluginPathBefore agrees with that rule on every pair.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "fuzz_core.h"
#include "plugins/plugin_discovery.h"

namespace {

namespace fs = boost::filesystem;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "plugin discovery: %s\n", what);
    std::abort();
}

enum class Kind { File, Folder, LinkToFile, LinkToFolder, Dangling, LinkToLink, Fifo };

bool IsCandidateKind(Kind kind) {
    return kind == Kind::File || kind == Kind::LinkToFile || kind == Kind::LinkToLink;
}

bool HasSoExtension(const std::string& name) {
    if (name == "." || name == "..") return false;
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.substr(dot) == ".so";
}

std::vector<std::string> Elements(const std::string& path) {
    std::vector<std::string> elements{"/"};
    std::string current;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!current.empty()) elements.push_back(current);
            current.clear();
        } else {
            current.push_back(path[i]);
        }
    }
    return elements;
}

// -1, 0, 1 as unsigned bytes, a proper prefix smaller.
int CompareBytes(const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool ModelBefore(const std::string& a, const std::string& b) {
    const bool ma = a.find("wobnix") != std::string::npos;
    const bool mb = b.find("wobnix") != std::string::npos;
    if (ma != mb) return ma;
    const std::vector<std::string> ea = Elements(a), eb = Elements(b);
    for (size_t i = 0; i < ea.size() && i < eb.size(); ++i) {
        const int c = CompareBytes(ea[i], eb[i]);
        if (c != 0) return c < 0;
    }
    return ea.size() < eb.size();
}

std::string Name(FuzzInput& input) {
    static const char* const pieces[] = {
        "a",   "B",   "Z", "zeta",     "alpha", "wobnix", "cam", ".",    "so", "SO",
        ".so", "bak", "1", "\xc3\xa9", "lib",   ".so.1",  "x",   "\x7f", "~",  "wob"};
    std::string name;
    const int count = 1 + input.Byte() % 3;
    for (int i = 0; i < count; ++i) name += pieces[input.Byte() % (sizeof pieces / sizeof *pieces)];
    return name;
}

void Make(const std::string& path, Kind kind, const std::string& outside) {
    switch (kind) {
    case Kind::File: {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file) std::fclose(file);
        break;
    }
    case Kind::Folder:
        mkdir(path.c_str(), 0700);
        break;
    case Kind::LinkToFile:
        (void)!symlink((outside + "/file").c_str(), path.c_str());
        break;
    case Kind::LinkToFolder:
        (void)!symlink(outside.c_str(), path.c_str());
        break;
    case Kind::Dangling:
        (void)!symlink((outside + "/none").c_str(), path.c_str());
        break;
    case Kind::LinkToLink:
        (void)!symlink((outside + "/link").c_str(), path.c_str());
        break;
    case Kind::Fifo:
        mkfifo(path.c_str(), 0600);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::string work = fs::current_path().string();
    const uint8_t shape = input.Byte();
    const std::string root = work + (shape & 1 ? "/inst-wobnix" : "/inst");
    const std::string outside = work + "/outside";
    boost::system::error_code ignored;
    fs::remove_all(work + "/inst", ignored);
    fs::remove_all(work + "/inst-wobnix", ignored);
    fs::remove_all(outside, ignored);
    fs::create_directories(root);
    fs::create_directories(outside + "/folder");
    Make(outside + "/file", Kind::File, outside);
    (void)!symlink((outside + "/file").c_str(), (outside + "/link").c_str());

    std::set<std::string> expected;
    const char* const folders[] = {"plugins", "protected-plugins"};
    for (int f = 0; f < 2; ++f) {
        const std::string folder = root + "/" + folders[f];
        // The folder itself: a folder, missing, a file, or a link to a folder.
        const uint8_t form = (shape >> (1 + 2 * f)) & 3;
        std::string real = folder;
        if (form == 1) continue;
        if (form == 2) {
            Make(folder, Kind::File, outside);
            continue;
        }
        if (form == 3) {
            real = outside + "/" + folders[f];
            fs::create_directories(real);
            (void)!symlink(real.c_str(), folder.c_str());
        } else {
            fs::create_directories(folder);
        }
        const int entries = input.Byte() % 12;
        std::set<std::string> names;
        for (int e = 0; e < entries; ++e) {
            const std::string name = Name(input);
            const Kind kind = static_cast<Kind>(input.Byte() % 7);
            if (name == "." || name == ".." || !names.insert(name).second) continue;
            Make(real + "/" + name, kind, outside);
            // One level further down is never looked at.
            if (kind == Kind::Folder) Make(real + "/" + name + "/inner.so", Kind::File, outside);
            if (IsCandidateKind(kind) && HasSoExtension(name)) expected.insert(folder + "/" + name);
        }
    }

    std::vector<std::string> candidates;
    const fs::path installDir = fs::path(root + "/dvrcore").parent_path();
    ScanForPlugins(installDir / "plugins", PluginExtension, candidates);
    ScanForPlugins(installDir / "protected-plugins", PluginExtension, candidates);
    if (std::set<std::string>(candidates.begin(), candidates.end()) != expected ||
        candidates.size() != expected.size())
        Fail("candidates differ from the rule");
    SortPluginPaths(candidates);

    std::vector<std::string> ordered(expected.begin(), expected.end());
    std::sort(ordered.begin(), ordered.end(), ModelBefore);
    if (candidates != ordered) Fail("load order differs from the rule");
    for (const std::string& a : ordered) {
        if (PluginPathBefore(a, a)) Fail("a path ordered before itself");
        for (const std::string& b : ordered) {
            if (PluginPathBefore(a, b) != ModelBefore(a, b))
                Fail("PluginPathBefore differs from the rule");
        }
    }
    return 0;
}
