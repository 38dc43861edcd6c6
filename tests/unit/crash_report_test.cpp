// The crash report's pieces: the text it is built from, the naming of code
// addresses, the alternate signal stack, and the handler itself in a process
// of its own (forked), with every place the report goes.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/crash_report.h"
#include "diagnostics/crash_report_format.h"
#include "diagnostics/plugin_calls.h"
#include "diagnostics/signal_stack.h"

namespace {

using diagnostics::CodeAddress;
using diagnostics::ReportText;

std::string Text(const std::function<void(ReportText&)>& build, size_t capacity = 256) {
    std::vector<char> buffer(capacity, 'X');
    ReportText text(buffer.data(), buffer.size());
    build(text);
    EXPECT_EQ(buffer[text.Length()], '\0');
    return std::string(text.Data(), text.Length());
}

struct FormatCase {
    const char* name;
    std::function<void(ReportText&)> build;
    const char* expected;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class ReportTextTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReportTextTest, Formats) {
    EXPECT_EQ(Text(GetParam().build), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReportTextTest,
    ::testing::Values(
        FormatCase{"Zero", [](ReportText& r) { r.Dec(0); }, "0"},
        FormatCase{"Negative", [](ReportText& r) { r.Dec(-42); }, "-42"},
        FormatCase{"Lowest", [](ReportText& r) { r.Dec(INT64_MIN); }, "-9223372036854775808"},
        FormatCase{"Highest", [](ReportText& r) { r.Unsigned(UINT64_MAX); },
                   "18446744073709551615"},
        FormatCase{"HexZero", [](ReportText& r) { r.Hex(0); }, "0x0"},
        FormatCase{"HexPadded", [](ReportText& r) { r.Hex(0x910000, 8); }, "0x00910000"},
        FormatCase{"HexWide", [](ReportText& r) { r.Hex(0xfedcba9876543210, 8); },
                   "0xfedcba9876543210"},
        FormatCase{"Epoch", [](ReportText& r) { r.UtcTime(0); }, "1970-01-01 00:00:00 UTC"},
        FormatCase{"LeapDay", [](ReportText& r) { r.UtcTime(951868799); },
                   "2000-02-29 23:59:59 UTC"},
        FormatCase{"YearEnd", [](ReportText& r) { r.UtcTime(1798761599); },
                   "2026-12-31 23:59:59 UTC"},
        FormatCase{"BeforeEpoch", [](ReportText& r) { r.UtcTime(-1); }, "1969-12-31 23:59:59 UTC"},
        // A name cannot forge a line of the report, nor send terminal codes.
        FormatCase{"ControlCharacters", [](ReportText& r) { r.Str("a\nend\x1b[0m\x7f"); },
                   "a?end?[0m?"},
        FormatCase{"NewlineOnlyByItself", [](ReportText& r) { r.Str("x").Newline(); }, "x\n"},
        FormatCase{"Null", [](ReportText& r) { r.Str(nullptr).Str("ok"); }, "ok"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) {
        return std::string(param.param.name);
    });

TEST(ReportTextCut, StopsAtTheEndOfTheBufferAndSaysSo) {
    char buffer[8];
    ReportText text(buffer, sizeof buffer);
    text.Str("0123").Hex(0xabcdef);
    EXPECT_TRUE(text.Cut());
    EXPECT_EQ(text.Length(), 7u);
    EXPECT_STREQ(buffer, "01230xa");
}

// ---- Naming code addresses ----

TEST(CodeAddressTest, NamesALibraryFunctionFromItsDynamicSymbols) {
    diagnostics::RecordLoadedLibraries();
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    const auto function = reinterpret_cast<uintptr_t>(dlsym(libc, "getpid"));
    dlclose(libc);
    ASSERT_NE(function, 0u);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(function), &info), 0);

    CodeAddress address;
    diagnostics::DescribeCodeAddress(function + 2, false, address);
    ASSERT_TRUE(address.found);
    EXPECT_STREQ(address.library, info.dli_fname);
    EXPECT_EQ(address.offset, function + 2 - reinterpret_cast<uintptr_t>(info.dli_fbase));
    ASSERT_TRUE(address.named);
    EXPECT_NE(std::string(address.symbol).find("getpid"), std::string::npos) << address.symbol;
    EXPECT_EQ(address.symbolOffset, 2u);

    // A return address right after a call at the end of a function is looked
    // up inside the call, and still reported as it is.
    CodeAddress returned;
    diagnostics::DescribeCodeAddress(function + 1, true, returned);
    ASSERT_TRUE(returned.named);
    EXPECT_STREQ(returned.symbol, address.symbol);
    EXPECT_EQ(returned.symbolOffset, 1u);

    char buffer[512];
    ReportText text(buffer, sizeof buffer);
    diagnostics::AppendCodeAddress(text, address, true);
    const std::string base = std::strrchr(info.dli_fname, '/') + 1;
    EXPECT_EQ(std::string(text.Data()).rfind(base + "+0x", 0), 0u) << text.Data();
    EXPECT_NE(std::string(text.Data()).find(std::string(" ") + address.symbol + "+0x2"),
              std::string::npos)
        << text.Data();
}

__attribute__((noinline)) int CrashReportTestLocal(int value) {
    return value * 5 + 2;
}

// A function that is not exported is named from the file's own symbol table
// (this test program is not stripped).
TEST(CodeAddressTest, NamesAFunctionOfTheProgramFromItsFileSymbols) {
    diagnostics::RecordLoadedLibraries();
    EXPECT_EQ(CrashReportTestLocal(1), 7);
    const auto function = reinterpret_cast<uintptr_t>(&CrashReportTestLocal);
    CodeAddress address;
    diagnostics::DescribeCodeAddress(function + 1, false, address);
    ASSERT_TRUE(address.found);
    ASSERT_TRUE(address.named);
    EXPECT_NE(std::string(address.symbol).find("CrashReportTestLocal"), std::string::npos)
        << address.symbol;
    EXPECT_EQ(address.symbolOffset, 1u);
}

// Libraries this test program does not link, with a function each exports.
struct SpareLibrary {
    const char* file;
    const char* function;
};
constexpr SpareLibrary SpareLibraries[] = {
    {"libz.so.1", "adler32"},
    {"libresolv.so.2", "__b64_ntop"},
    {"libBrokenLocale.so.1", "__ctype_get_mb_cur_max"},
};

void ExpectNamed(void* library, const char* function) {
    const auto address = reinterpret_cast<uintptr_t>(dlsym(library, function));
    ASSERT_NE(address, 0u) << function;
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(address), &info), 0);
    CodeAddress described;
    diagnostics::DescribeCodeAddress(address, false, described);
    ASSERT_TRUE(described.found) << function;
    EXPECT_STREQ(described.library, info.dli_fname);
    ASSERT_TRUE(described.named) << function;
    EXPECT_NE(std::string(described.symbol).find(function), std::string::npos) << described.symbol;
}

// A library opened after the first record is added by the next one (a load
// only appends); one opened after a close comes into a record made afresh,
// which still names the libraries and the program that stayed.
TEST(CodeAddressTest, LibrariesOpenedLaterAndAfterACloseAreNamed) {
    std::vector<std::pair<const char*, const char*>> spares; // file, function
    for (const SpareLibrary& spare : SpareLibraries) {
        if (dlopen(spare.file, RTLD_NOW | RTLD_NOLOAD) != nullptr) continue; // linked after all
        spares.emplace_back(spare.file, spare.function);
    }
    if (spares.size() < 2) GTEST_SKIP() << "fewer than two spare system libraries";

    diagnostics::RecordLoadedLibraries();
    void* first = dlopen(spares[0].first, RTLD_NOW | RTLD_LOCAL);
    void* second = dlopen(spares[1].first, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    diagnostics::RecordLoadedLibraries();
    ExpectNamed(first, spares[0].second);
    ExpectNamed(second, spares[1].second);

    ASSERT_EQ(dlclose(first), 0);
    diagnostics::RecordLoadedLibraries();
    ExpectNamed(second, spares[1].second);
    first = dlopen(spares[0].first, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr);
    diagnostics::RecordLoadedLibraries();
    ExpectNamed(first, spares[0].second);
    ExpectNamed(second, spares[1].second);
    CodeAddress own;
    diagnostics::DescribeCodeAddress(reinterpret_cast<uintptr_t>(&CrashReportTestLocal), false,
                                     own);
    ASSERT_TRUE(own.named);
    EXPECT_NE(std::string(own.symbol).find("CrashReportTestLocal"), std::string::npos);
    dlclose(first);
    dlclose(second);
}

TEST(CodeAddressTest, MappedFileOutsideTheRecordIsNamedFromTheProcessMaps) {
    diagnostics::RecordLoadedLibraries();
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const int fd = open(self, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, page);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);

    CodeAddress address;
    diagnostics::DescribeCodeAddress(reinterpret_cast<uintptr_t>(mapped) + 16, false, address);
    munmap(mapped, static_cast<size_t>(page));
    ASSERT_TRUE(address.found);
    EXPECT_STREQ(address.library, self);
    EXPECT_EQ(address.offset, static_cast<uint64_t>(page) + 16);
    EXPECT_FALSE(address.named);
}

TEST(CodeAddressTest, AnonymousMemoryIsNoLibrary) {
    diagnostics::RecordLoadedLibraries();
    void* anonymous =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    CodeAddress address;
    diagnostics::DescribeCodeAddress(reinterpret_cast<uintptr_t>(anonymous), false, address);
    munmap(anonymous, 4096);
    EXPECT_FALSE(address.found);
    char buffer[64];
    ReportText text(buffer, sizeof buffer);
    diagnostics::AppendCodeAddress(text, address, true);
    EXPECT_STREQ(buffer, "(no library)");
}

// ---- The alternate signal stack ----

stack_t CurrentAlternateStack() {
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    return stack;
}

TEST(AlternateSignalStackTest, InstalledForTheScopeAndKeptByAnInnerOne) {
    std::thread([] {
        const stack_t before = CurrentAlternateStack();
        if ((before.ss_flags & SS_DISABLE) == 0) {
            // A sanitizer gave the thread its own: it is kept, and freed by it.
            diagnostics::AlternateSignalStack kept;
            EXPECT_FALSE(kept.Installed());
            EXPECT_EQ(CurrentAlternateStack().ss_sp, before.ss_sp);
            return;
        }
        {
            diagnostics::AlternateSignalStack outer;
            EXPECT_TRUE(outer.Installed());
            const stack_t stack = CurrentAlternateStack();
            EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
            EXPECT_EQ(stack.ss_size, diagnostics::AlternateSignalStackSize);
            {
                diagnostics::AlternateSignalStack inner;
                EXPECT_FALSE(inner.Installed());
                EXPECT_EQ(CurrentAlternateStack().ss_sp, stack.ss_sp);
            }
            EXPECT_EQ(CurrentAlternateStack().ss_sp, stack.ss_sp);
        }
        EXPECT_NE(CurrentAlternateStack().ss_flags & SS_DISABLE, 0);
    }).join();
}

// ---- The handler, in a forked process ----

class TempFolder {
  public:
    TempFolder() {
        char pattern[] = "/tmp/dvrcore-crash-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempFolder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    std::string Read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

  private:
    std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

struct Child {
    pid_t pid = -1;
    int errors = -1; // its standard error
};

// A real fault, which the undefined-behaviour sanitizer must not stop first.
__attribute__((noinline, no_sanitize("null"))) void StoreThroughNull() {
    static int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// A child that arms the report, takes the part of a worker thread inside the
// worker IOCTL of "unit.so" and dereferences a null pointer. `plugins` more
// names make the report longer.
Child StartCrashingChild(const TempFolder& folder, const std::string& logSocket, int plugins,
                         int errorPipeSize) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    if (errorPipeSize > 0) fcntl(pipeFds[1], F_SETPIPE_SZ, errorPipeSize);
    const std::string folderPath = folder.Path();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        diagnostics::CrashReportSetup setup;
        setup.systemLogPath = logSocket.c_str();
        setup.folder = folderPath.c_str();
        diagnostics::ArmCrashReport(setup);
        const uint32_t plugin = diagnostics::RegisterPlugin("unit.so");
        diagnostics::SetPluginIdentity(plugin, 0x00ab0000);
        diagnostics::SetPluginLoaded(plugin, true);
        for (int i = 0; i < plugins; ++i) {
            const std::string name = "padding-" + std::to_string(i) + "-" + std::string(60, 'p');
            diagnostics::RegisterPlugin(name.c_str());
        }
        diagnostics::ThreadScope thread(diagnostics::ThreadKind::Worker, plugin);
        diagnostics::CallScope call(plugin, diagnostics::CallEntry::WorkerIoctl);
        StoreThroughNull();
        _exit(0);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// The exit status, or -1 once `seconds` have passed (the child is then killed).
int WaitFor(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(CrashHandlerTest, ReportGoesToStandardErrorFileAndSystemLogThenSameSignal) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string socketPath = folder.Path() + "/log";
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Three hundred plug-ins: a report far longer than the socket's queue, so the
    // writer waits for room again and again while the daemon keeps up.
    const Child child = StartCrashingChild(folder, socketPath, 300, 0);
    ASSERT_GT(child.pid, 0);
    // Read as a daemon would, while the child writes: the socket's queue is short.
    std::vector<std::string> logged;
    std::atomic<bool> ended{false};
    std::thread daemon([&] {
        char datagram[2048];
        for (;;) {
            pollfd ready{log, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                if (ended) return;
                continue;
            }
            const ssize_t got = recv(log, datagram, sizeof datagram, 0);
            if (got > 0) logged.emplace_back(datagram, static_cast<size_t>(got));
        }
    });
    const std::string errors = ReadAll(child.errors);
    close(child.errors);
    const int status = WaitFor(child.pid, 60);
    ended = true;
    daemon.join();
    close(log);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const std::vector<std::string> lines = Lines(errors);
    ASSERT_GE(lines.size(), 5u) << errors;
    EXPECT_EQ(lines.front().rfind("dvrcore crash report: signal 11 (SIGSEGV, segmentation fault), "
                                  "address 0x0 (address not mapped)",
                                  0),
              0u)
        << errors;
    EXPECT_EQ(lines.back(), "end of crash report");
    EXPECT_EQ(lines[1], "thread " + std::to_string(child.pid) + " of process " +
                            std::to_string(child.pid) + ": worker thread of plug-in unit.so");
    EXPECT_EQ(lines[2], "call on this thread: IOCTL (worker) of plug-in unit.so (ID 0x00ab0000)");
    EXPECT_NE(errors.find("\n  unit.so ID 0x00ab0000, loaded\n"), std::string::npos) << errors;

    EXPECT_EQ(folder.Read(diagnostics::CrashReportFileName), errors);
    struct stat file {};
    ASSERT_EQ(lstat((folder.Path() + "/" + diagnostics::CrashReportFileName).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);

    // One datagram per line, as the C library's syslog would send it: priority
    // critical of facility user, the program's name and the process ID.
    const std::string prefix = std::string("<10>") + program_invocation_short_name + "[" +
                               std::to_string(child.pid) + "]: ";
    ASSERT_EQ(logged.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(logged[i], prefix + lines[i]);
}

// Standard error that nobody reads holds up the report: the time limit, or a
// second fatal signal while it waits, still ends the process by the first
// signal, and the file, written first, holds the whole report.
struct StuckCase {
    const char* name;
    int secondSignal; // sent once the file is there; 0 for none
};

void PrintTo(const StuckCase& c, std::ostream* out) {
    *out << c.name;
}

class StuckReportTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckReportTest, EndsByTheOriginalSignal) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    // A report well beyond the smallest pipe, which is one page.
    const Child child = StartCrashingChild(folder, folder.Path() + "/no-log", 200, 4096);
    ASSERT_GT(child.pid, 0);
    const std::string file = folder.Path() + "/" + diagnostics::CrashReportFileName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (GetParam().secondSignal != 0) kill(child.pid, GetParam().secondSignal);
    const int status = WaitFor(child.pid, 60);
    close(child.errors);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = folder.Read(diagnostics::CrashReportFileName);
    EXPECT_GT(report.size(), 4096u);
    const std::vector<std::string> lines = Lines(report);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "end of crash report");
    EXPECT_NE(report.find("padding-199-"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckReportTest,
                         ::testing::Values(StuckCase{"TimeLimit", 0},
                                           StuckCase{"SecondSignal", SIGBUS},
                                           StuckCase{"SecondSegfault", SIGSEGV}),
                         [](const ::testing::TestParamInfo<StuckCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
