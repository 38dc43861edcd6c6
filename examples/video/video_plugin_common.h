// Helpers the video plug-ins share: the name of their own library file, the
// identity number it gives, and the small settings file each reads.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "dvrcore_plugin.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <time.h>

namespace video {

inline constexpr int64_t kSecond = 1000000000;

inline int64_t MonotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

inline int64_t WallClockNs() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

// FFmpeg's text for one of its error codes.
inline std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The file name stem of the library that holds `anchor`, an object of the
// plug-in's own file ("testsrc-camera-2" for .../plugins/testsrc-camera-2.so).
// Each copy of a library under another name is loaded on its own and sees its
// own name. Empty when the loader cannot tell. (The anchor is the caller's: an
// object of an inline function here would be one object for every library.)
inline std::string LibraryStem(const void* anchor) {
    Dl_info info{};
    if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string name = info.dli_fname;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

// The identity number within the plug-in's slot: the decimal digits that end the
// stem ("testsrc-camera-2" -> 2, "cam07" -> 7, "testsrc-camera" -> 0). Empty for
// a number above 0xFFFF, which does not fit an identity.
inline std::optional<uint16_t> IdentityNumber(const std::string& stem) {
    size_t begin = stem.size();
    while (begin > 0 && stem[begin - 1] >= '0' && stem[begin - 1] <= '9') --begin;
    if (begin == stem.size()) return 0;
    uint64_t number = 0;
    for (size_t i = begin; i < stem.size(); ++i) {
        number = number * 10 + static_cast<uint64_t>(stem[i] - '0');
        if (number > 0xFFFF) return std::nullopt;
    }
    return static_cast<uint16_t>(number);
}

// A settings file: "key = value" lines; '#' starts a comment; blanks around
// keys and values are dropped. Unknown keys are the caller's to report.
struct Settings {
    std::map<std::string, std::string> values;
    std::string problem; // the first line that is not "key = value"
    bool found = false;  // the file exists
};

inline std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline Settings ReadSettings(const std::string& path) {
    Settings settings;
    std::ifstream file(path);
    if (!file) return settings;
    settings.found = true;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const size_t equals = line.find('=');
        const std::string key = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
        if (key.empty()) {
            if (settings.problem.empty())
                settings.problem = "line " + std::to_string(number) + " is not \"key = value\"";
            continue;
        }
        settings.values[key] = Trim(line.substr(equals + 1));
    }
    return settings;
}

// A whole decimal number within [low, high]; empty otherwise.
inline std::optional<int64_t> ParseInteger(const std::string& text, int64_t low, int64_t high) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace video
