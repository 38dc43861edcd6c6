#include "core/command_line.h"

#include <cstdlib>

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) continue;
        if (arg[0] == '-') {
            // "--help", "--version" and every other long option: an operator
            // asking about the program, never a request to start a core.
            if (arg[1] == 'h' || arg[1] == '-') {
                result.help = true;
                return result;
            }
            continue; // other options are ignored
        }
        // strtol rules: leading space and sign accepted, no digits give 0.
        result.descriptor = static_cast<int>(std::strtol(arg, nullptr, 10));
        return result;
    }
    return result;
}
