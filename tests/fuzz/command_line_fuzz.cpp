// Fuzzes ParseCommandLine: the input is the argument vector after the program
// name, its arguments separated by NUL bytes. Each result is checked against the
// rules of the command line written out independently below.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/command_line.h"

namespace {

CommandLine Expected(const std::vector<std::string>& args) {
    CommandLine expected;
    for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] == '-') {
            if (arg.size() > 1 && (arg[1] == 'h' || arg[1] == '-')) {
                expected.help = true;
                return expected;
            }
            continue;
        }
        // The first argument that is not an option, empty ones included.
        expected.descriptor = static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
        return expected;
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(current);

    std::vector<const char*> argv{"dvrcore"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    const CommandLine got = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    const CommandLine expected = Expected(args);
    if (got.help != expected.help || (!got.help && got.descriptor != expected.descriptor)) {
        std::fprintf(stderr,
                     "ParseCommandLine: help %d descriptor %d, expected help %d descriptor %d\n",
                     got.help, got.descriptor, expected.help, expected.descriptor);
        std::abort();
    }
    return 0;
}
