// Finding the plug-in libraries and putting them in load order.
#include "plugins/plugin_discovery.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <exception>
#include <numeric>

namespace fs = boost::filesystem;

std::string FileNameExtension(const std::string& fileName) {
    if (fileName == "." || fileName == "..") return std::string();
    const std::string::size_type dot = fileName.rfind('.');
    if (dot == std::string::npos) return std::string();
    return fileName.substr(dot);
}

std::string FileNameStem(const std::string& fileName) {
    return fileName.substr(0, fileName.size() - FileNameExtension(fileName).size());
}

void ScanForPlugins(const fs::path& directory, const std::string& extension,
                    std::vector<std::string>& candidates) {
    boost::system::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (error || !fs::exists(status) || !fs::is_directory(status)) return;

    fs::directory_iterator entry(directory, error);
    const fs::directory_iterator end;
    for (; !error && entry != end; entry.increment(error)) {
        // One entry that cannot be examined is skipped; the scan goes on.
        try {
            boost::system::error_code entryError;
            const fs::file_status entryStatus = fs::status(entry->path(), entryError);
            if (entryError || !fs::is_regular_file(entryStatus)) continue;
            if (FileNameExtension(entry->path().filename().string()) != extension) continue;
            candidates.push_back(entry->path().string());
        } catch (const std::exception&) {
            continue;
        }
    }
}

namespace {

// A path as the ordering sees it.
struct PathKey {
    bool marked;
    std::vector<std::string> elements; // from the root
};

PathKey MakePathKey(const std::string& path) {
    PathKey key{path.find(PluginLoadOrderMarker) != std::string::npos, {}};
    const fs::path p(path);
    for (const fs::path& element : p) key.elements.push_back(element.string());
    return key;
}

// Marker paths first; then element by element from the root, each compared as
// unsigned bytes (the character traits of char compare so), and the path that
// runs out first is smaller: the vectors' own lexicographic order.
bool KeyBefore(const PathKey& a, const PathKey& b) {
    if (a.marked != b.marked) return a.marked;
    return a.elements < b.elements;
}

} // namespace

bool PluginPathBefore(const std::string& a, const std::string& b) {
    return KeyBefore(MakePathKey(a), MakePathKey(b));
}

void SortPluginPaths(std::vector<std::string>& candidates) {
    // Splitting a path costs allocations; a comparison sort would split each
    // path about 2 log n times.
    std::vector<PathKey> keys;
    keys.reserve(candidates.size());
    for (const std::string& candidate : candidates) keys.push_back(MakePathKey(candidate));
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&keys](size_t a, size_t b) { return KeyBefore(keys[a], keys[b]); });
    std::vector<std::string> sorted;
    sorted.reserve(candidates.size());
    for (size_t index : order) sorted.push_back(std::move(candidates[index]));
    candidates = std::move(sorted);
}
