// Finding the plug-in libraries and putting them in load order.
#include "plugins/plugin_discovery.h"

#include <boost/filesystem.hpp>
#include <exception>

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

// Byte strings compared as unsigned bytes; a proper prefix is smaller.
int CompareBytes(const std::string& a, const std::string& b) {
    const std::string::size_type n = a.size() < b.size() ? a.size() : b.size();
    for (std::string::size_type i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Element by element from the root; the path that runs out first is smaller.
bool ElementwiseBefore(const std::string& a, const std::string& b) {
    const fs::path pa(a);
    const fs::path pb(b);
    auto ia = pa.begin();
    auto ib = pb.begin();
    for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib) {
        const int order = CompareBytes(ia->string(), ib->string());
        if (order != 0) return order < 0;
    }
    return ia == pa.end() && ib != pb.end();
}

} // namespace

bool PluginPathBefore(const std::string& a, const std::string& b) {
    const bool aMarked = a.find(PluginLoadOrderMarker) != std::string::npos;
    const bool bMarked = b.find(PluginLoadOrderMarker) != std::string::npos;
    if (aMarked != bMarked) return aMarked;
    return ElementwiseBefore(a, b);
}
