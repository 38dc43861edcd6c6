// What the command line asks for: help, or a parent-link descriptor.
#pragma once

struct CommandLine {
    bool help = false;
    int descriptor = -1; // -1: no parent link
};

CommandLine ParseCommandLine(int argc, const char* const* argv);
