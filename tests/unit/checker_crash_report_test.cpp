// The plug-in checker's reading of the core's crash report on its standard
// error (tools/checker/): the lines between the report's first and last line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_crash_report.h"

namespace {

using check_plugin::CrashReportLines;
using check_plugin::QuoteCrashReport;

// An empty `quoted` stands for input without a complete report. Rows are filled by position, so
// the order of the fields matters.
struct ReportCase {
    const char* name;
    std::string errors;              // the core's standard error
    std::vector<std::string> quoted; // the lines the finding quotes
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ReportCase; without it a failure would show the struct's raw bytes.
void PrintTo(const ReportCase& test, std::ostream* out) {
    *out << test.name;
}

class CrashReportLinesTest : public ::testing::TestWithParam<ReportCase> {};

// Whole vectors are compared, so a missing, extra, reordered or untrimmed line fails the case.
TEST_P(CrashReportLinesTest, AreTheLinesBetweenTheReportsFirstAndLastLine) {
    EXPECT_EQ(CrashReportLines(GetParam().errors), GetParam().quoted);
}

// A second opening line discards what the cut-short report had gathered: "#0 cut" goes, "#0 whole"
// stays. In the carriage-return row three lines lie between the markers, but the middle one is
// empty once its \r is gone, so two remain. The lambda makes `name` the test's suffix, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Errors, CrashReportLinesTest,
    ::testing::Values(
        ReportCase{"nothing", "", {}},
        ReportCase{"other_lines_only", "warning: something\nanother line\n", {}},
        ReportCase{"whole_report_among_other_lines",
                   "before\n"
                   "dvrcore crash report: signal 11 (SIGSEGV) at 0x0\n"
                   "thread: main\n"
                   "#0 0x7f00 crash.so(Write+0x1a)\n"
                   "#1 0x5500 dvrcore(DeliverQueued+0x40)\n"
                   "end of crash report\n"
                   "after\n",
                   {"thread: main", "#0 0x7f00 crash.so(Write+0x1a)",
                    "#1 0x5500 dvrcore(DeliverQueued+0x40)"}},
        ReportCase{"carriage_returns_and_empty_lines",
                   "dvrcore crash report: signal 6\r\n#0 a\r\n\r\n#1 b\r\nend of crash report\r\n",
                   {"#0 a", "#1 b"}},
        ReportCase{"last_line_without_a_newline",
                   "dvrcore crash report: signal 7\n#0 a\nend of crash report",
                   {"#0 a"}},
        // Cut short: the process died while it wrote the report.
        ReportCase{"no_closing_line", "dvrcore crash report: signal 11\n#0 a\n#1 b", {}},
        ReportCase{"closing_line_alone", "#0 a\nend of crash report\n", {}},
        // Only a line that begins with the opening words opens a report.
        ReportCase{"opening_words_inside_a_line",
                   "plug-in says: dvrcore crash report: fake\n#0 a\nend of crash report\n",
                   {}},
        ReportCase{"closing_words_inside_a_line_do_not_close",
                   "dvrcore crash report: signal 11\n#0 not the end of crash report\n"
                   "end of crash report\n",
                   {"#0 not the end of crash report"}},
        ReportCase{"first_whole_report_of_two",
                   "dvrcore crash report: one\n#0 first\nend of crash report\n"
                   "dvrcore crash report: two\n#0 second\nend of crash report\n",
                   {"#0 first"}},
        ReportCase{"a_report_cut_short_then_a_whole_one",
                   "dvrcore crash report: one\n#0 cut\n"
                   "dvrcore crash report: two\n#0 whole\nend of crash report\n",
                   {"#0 whole"}}),
    [](const auto& param) { return std::string(param.param.name); });

// The quote brings its own leading space, so no lines must give a wholly empty string.
TEST(CrashReportQuote, SaysNothingWithoutAReport) {
    EXPECT_EQ(QuoteCrashReport({}), "");
}

// With a limit of 2, three lines give two quotes and 3 - 2 = 1 left out. The first call passes no
// limit, so the default must admit at least two.
TEST(CrashReportQuote, QuotesEachLineAndCountsWhatItLeavesOut) {
    EXPECT_EQ(QuoteCrashReport({"#0 a", "#1 b"}), " (the core's crash report: \"#0 a\", \"#1 b\")");
    EXPECT_EQ(QuoteCrashReport({"#0 a", "#1 b", "#2 c"}, 2),
              " (the core's crash report: \"#0 a\", \"#1 b\" and 1 more line(s))");
}

} // namespace
