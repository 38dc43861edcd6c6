/*
 * Runs ParseCommandLine over a table of argument lists and checks whether it asks for help or
 * which descriptor it yields. The scan goes from left to right and the first deciding argument
 * wins: "7", "-h" gives 7, while "-x", "-h", "7" gives help.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/command_line.h"

namespace {

struct CommandLineCase {
    std::vector<const char*> args; // after the program name
    bool help;
    // -1 when no number was given, which differs from the 0 that "abc" yields; not compared when
    // `help` is true.
    int descriptor;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, Parses) {
    const CommandLineCase& c = GetParam();
    // No null pointer ends this array, so the parser must stop at the count it is given.
    std::vector<const char*> argv{"dvrcore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.help, c.help);
    if (!c.help) {
        EXPECT_EQ(parsed.descriptor, c.descriptor);
    }
}

// A number is read as far as its digits go: "12abc" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(CommandLineCase{{}, false, -1}, CommandLineCase{{"7"}, false, 7},
                      CommandLineCase{{"-v", "7"}, false, 7}, CommandLineCase{{"-", "7"}, false, 7},
                      CommandLineCase{{"-help"}, true, 0}, CommandLineCase{{"-h"}, true, 0},
                      CommandLineCase{{"-hx"}, true, 0},
                      CommandLineCase{{"-x", "-h", "7"}, true, 0},
                      CommandLineCase{{"7", "-h"}, false, 7}, CommandLineCase{{"abc"}, false, 0},
                      CommandLineCase{{"12abc"}, false, 12}, CommandLineCase{{"  +9"}, false, 9},
                      CommandLineCase{{"-v"}, false, -1}, CommandLineCase{{"3", "5"}, false, 3},
                      // Long options are questions about the program, never a start.
                      CommandLineCase{{"--help"}, true, 0}, CommandLineCase{{"--version"}, true, 0},
                      CommandLineCase{{"--x"}, true, 0}, CommandLineCase{{"--"}, true, 0},
                      CommandLineCase{{"--x", "7"}, true, 0},
                      CommandLineCase{{"-v", "--version", "7"}, true, 0},
                      CommandLineCase{{"7", "--help"}, false, 7}));

} // namespace
