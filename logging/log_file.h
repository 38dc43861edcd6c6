// The log file: with DVRCORE_LOG_FILE=PATH in the environment, every line the
// console sink would print on a terminal is also appended to PATH, plain, one
// line per write. It is meant for a core without a terminal, so neither the
// terminal test nor the parent's background flag applies to it.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <ctime>
#include <mutex>

constexpr const char* LogFileVariable = "DVRCORE_LOG_FILE";
// Room for one line in the file: a longer line is cut and marked.
constexpr size_t LogFileLineSize = 4096;
constexpr const char* LogFileCutMark = " [cut]";

// Formats "HH:MM:SS name   text\n" (the console's plain line) into `buffer`:
// always whole, ending in a newline, at most size - 1 bytes plus a NUL. Control
// characters and DEL become '?', so a text cannot start a line of its own or
// bring colours into the file. A text that does not fit is cut and ends with
// LogFileCutMark. Returns the length without the NUL (0 when size is too small
// for any line). Allocates nothing.
size_t FormatLogFileLine(char* buffer, size_t size, const struct tm& time, const char* name,
                         const char* text);

// Opens `path` for appending: O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode
// 0600 for a new file. A symbolic link at the path, or anything but a regular
// file, is refused (a FIFO is not waited on). Returns the descriptor, or -1
// with errno set (ELOOP for a link, EINVAL for a file of another kind).
int OpenLogFile(const char* path);

// What an errno value of OpenLogFile means for the operator: the refusals in
// words of their own, anything else as strerror says.
const char* LogFileErrorText(int error);

// One log file: its path and the descriptor lines go to. Writers only load the
// descriptor; a reopen puts the new file under the same descriptor number with
// dup3, so a line being written at that moment goes whole to the old file or
// the new one and never to a descriptor that was closed or reused meanwhile.
class LogFile {
  public:
    constexpr LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Takes the path and opens it. Returns 0 or the errno value of the failure;
    // ENAMETOOLONG (and no path kept) when the path does not fit.
    int Open(const char* path);
    // Opens the path again (after a rotation renamed the file) and makes the
    // descriptor name the new file; without a descriptor yet, the first one.
    // On failure the current file stays in use. Returns 0 or an errno value.
    int Reopen();
    // Closes the file and forgets the path; only while no line is being written.
    void Close();

    bool Configured() const { return path_[0] != '\0'; }
    const char* Path() const { return path_; }
    // -1 when no file is open. A relaxed load: the only cost when unset.
    int Descriptor() const { return descriptor_.load(std::memory_order_relaxed); }

    // Formats the line and writes it with one write(2). Failures are ignored,
    // as the console's are.
    void WriteLine(const struct tm& time, const char* name, const char* text) const;

  private:
    int OpenPath(); // under reopenMutex_

    char path_[PATH_MAX] = {};
    std::atomic<int> descriptor_{-1};
    std::mutex reopenMutex_; // one reopen at a time
};

// The process's log file, opened from DVRCORE_LOG_FILE when the program starts
// (before the core takes on its parent's user, so that a failed start is in the
// file too). A path that cannot be opened is told on standard error and the
// system log; the core runs on without the file, and a reopen tries again.
LogFile& ProcessLogFile();
