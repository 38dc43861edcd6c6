// The log file beside the console (see log_file.h).
#include "logging/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

bool IsControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Tells why the file named in the environment is not used. There is no core yet
// to log it, and the file itself is what failed.
void ReportOpenFailure(const char* path, int error) {
    std::fprintf(stderr, "dvrcore: log file %s not opened: %s\n", path, LogFileErrorText(error));
    syslog(LOG_ERR, "log file %s not opened: %s", path, LogFileErrorText(error));
}

LogFile processLogFile;

int OpenFromEnvironment() {
    const char* path = std::getenv(LogFileVariable);
    if (path == nullptr || *path == '\0') return 0;
    const int error = processLogFile.Open(path);
    if (error != 0) ReportOpenFailure(path, error);
    return error;
}

// Before main: the identity switch and the first lines come after it.
[[maybe_unused]] const int openedAtStart = OpenFromEnvironment();

} // namespace

size_t FormatLogFileLine(char* buffer, size_t size, const struct tm& time, const char* name,
                         const char* text) {
    const size_t mark = std::strlen(LogFileCutMark);
    // The shortest line: "HH:MM:SS " + six columns + " " + mark + "\n" + NUL.
    if (buffer == nullptr || size < 16 + mark + 2) return 0;
    const int prefix = std::snprintf(buffer, size, "%02d:%02d:%02d %-6.6s ", time.tm_hour,
                                     time.tm_min, time.tm_sec, name != nullptr ? name : "?");
    if (prefix < 0) return 0;
    size_t at = static_cast<size_t>(prefix);
    if (at + mark + 2 > size) return 0; // hours out of range made it longer
    // Room for the text: everything but the newline and the NUL.
    const size_t end = size - 2;
    const char* next = text != nullptr ? text : "";
    while (*next != '\0' && at < end) buffer[at++] = *next++;
    if (*next != '\0') {
        at = end - mark;
        std::memcpy(buffer + at, LogFileCutMark, mark);
        at += mark;
    }
    for (size_t i = 0; i < at; ++i) {
        if (IsControl(static_cast<unsigned char>(buffer[i]))) buffer[i] = '?';
    }
    buffer[at++] = '\n';
    buffer[at] = '\0';
    return at;
}

const char* LogFileErrorText(int error) {
    switch (error) {
    case ELOOP:
        return "it is a symbolic link, which is refused";
    case EINVAL:
        return "it is not a regular file";
    default:
        return std::strerror(error);
    }
}

int OpenLogFile(const char* path) {
    // Non-blocking so that a FIFO at the path cannot hold the core up; it is
    // refused below like any file that is not a regular one.
    const int descriptor = open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (descriptor < 0) {
        // A FIFO without a reader, a socket or a device without its driver.
        if (errno == ENXIO) errno = EINVAL;
        return -1;
    }
    struct stat status {};
    int error = 0;
    if (fstat(descriptor, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
    } else if (fcntl(descriptor, F_SETFL, O_APPEND) != 0) {
        error = errno;
    }
    if (error != 0) {
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int LogFile::Open(const char* path) {
    std::lock_guard<std::mutex> lock(reopenMutex_);
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length == 0) return ENOENT;
    if (length >= sizeof path_) return ENAMETOOLONG;
    std::memcpy(path_, path, length + 1);
    return OpenPath();
}

int LogFile::Reopen() {
    std::lock_guard<std::mutex> lock(reopenMutex_);
    if (path_[0] == '\0') return ENOENT;
    return OpenPath();
}

int LogFile::OpenPath() {
    const int fresh = OpenLogFile(path_);
    if (fresh < 0) return errno;
    const int current = descriptor_.load();
    if (current < 0) {
        descriptor_.store(fresh);
        return 0;
    }
    // The number stays: a writer that loaded it a moment ago writes to one file
    // or the other, never to whatever might reuse a closed number. EBUSY is the
    // kernel's answer while another thread's open holds that number for a moment.
    int error = 0;
    for (int attempt = 0; dup3(fresh, current, O_CLOEXEC) < 0; ++attempt) {
        if ((errno != EINTR && errno != EBUSY) || attempt == 100) {
            error = errno;
            break;
        }
    }
    close(fresh);
    return error;
}

void LogFile::Close() {
    std::lock_guard<std::mutex> lock(reopenMutex_);
    const int old = descriptor_.exchange(-1);
    if (old >= 0) close(old);
    path_[0] = '\0';
}

void LogFile::WriteLine(const struct tm& time, const char* name, const char* text) const {
    const int descriptor = Descriptor();
    if (descriptor < 0) return;
    char line[LogFileLineSize];
    const size_t length = FormatLogFileLine(line, sizeof line, time, name, text);
    if (length == 0) return;
    // One write per line: with O_APPEND each lands whole at the end of the file.
    while (write(descriptor, line, length) < 0 && errno == EINTR) {
    }
}

LogFile& ProcessLogFile() {
    return processLogFile;
}
