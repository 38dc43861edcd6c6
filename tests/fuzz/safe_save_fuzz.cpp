// Fuzzes the safe save with a failure injected at any step: the file calls of
// SaveTextSafely (unlink, open, fdopen, fwrite, ferror, fflush, fsync, fclose,
// rename) are wrapped at link time (--wrap), and the input picks the call that
// fails, how, and optionally a second one (a failure while the save puts things
// back). The files start in any state a run of the core can leave them in: the
// document present, damaged or absent, a stale backup, a stale pending file or a
// link planted at the pending name.
//
// Oracles, from the rules of the safe save:
// - a true answer: the file holds exactly the printed new document and no
//   pending file is left;
// - a false answer: error 2 with the text the failing step calls for, the file
//   byte for byte as it was (one failure), no pending file left;
// - whatever happened: the next load with backup gives the new document or the
//   previous one, and with one failure exactly the one the answer says; a file
//   that loaded before never stops loading; nothing is written through a link.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/safe_xml.h"
#include "config/xml_document.h"
#include "fuzz_core.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
FILE* __real_fdopen(int fd, const char* mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* file);
int __real_ferror(FILE* file);
int __real_fflush(FILE* file);
int __real_fsync(int fd);
int __real_fclose(FILE* file);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __wrap_open(const char* path, int flags, ...);
int __wrap_open64(const char* path, int flags, ...);
FILE* __wrap_fdopen(int fd, const char* mode);
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* file);
int __wrap_ferror(FILE* file);
int __wrap_fflush(FILE* file);
int __wrap_fsync(int fd);
int __wrap_fclose(FILE* file);
int __wrap_rename(const char* from, const char* to);
int __wrap_unlink(const char* path);
}

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "safe save: %s\n", what);
    std::abort();
}

enum class Call { Unlink, Open, Fdopen, Fwrite, Ferror, Fflush, Fsync, Fclose, Rename };

struct Fault {
    int at = 0; // the n-th armed call fails (1 = the first); 0: none
    int error = 0;
};

struct Record {
    Call call;
    std::string path; // unlink, open, rename (its source)
    bool failed;
    int error;
};

struct Injector {
    bool armed = false;
    int calls = 0;
    Fault faults[2];
    std::vector<Record> records;
    size_t shortWrite = 0; // what a failing fwrite writes
} injector;

// Counts one armed call; true when it is to fail (errno set for it).
bool Fails(Call call, const char* path) {
    if (!injector.armed) return false;
    ++injector.calls;
    for (const Fault& fault : injector.faults) {
        if (fault.at == injector.calls) {
            injector.records.push_back({call, path ? path : "", true, fault.error});
            errno = fault.error;
            return true;
        }
    }
    injector.records.push_back({call, path ? path : "", false, 0});
    return false;
}

} // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if (Fails(Call::Open, path)) return -1;
    return __real_open(path, flags, mode);
}

// The build asks for large-file support, which names the call open64.
extern "C" int __wrap_open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if (Fails(Call::Open, path)) return -1;
    return __real_open64(path, flags, mode);
}

extern "C" FILE* __wrap_fdopen(int fd, const char* mode) {
    if (Fails(Call::Fdopen, nullptr)) return nullptr;
    return __real_fdopen(fd, mode);
}

extern "C" size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* file) {
    if (Fails(Call::Fwrite, nullptr)) {
        // A short write that the stream does not flag, as a full disk may give.
        const size_t part = count == 0 ? 0 : injector.shortWrite % count;
        return __real_fwrite(data, size, part, file);
    }
    return __real_fwrite(data, size, count, file);
}

extern "C" int __wrap_ferror(FILE* file) {
    if (Fails(Call::Ferror, nullptr)) return 1;
    return __real_ferror(file);
}

extern "C" int __wrap_fflush(FILE* file) {
    if (Fails(Call::Fflush, nullptr)) return EOF;
    return __real_fflush(file);
}

extern "C" int __wrap_fsync(int fd) {
    if (Fails(Call::Fsync, nullptr)) return -1;
    return __real_fsync(fd);
}

extern "C" int __wrap_fclose(FILE* file) {
    if (Fails(Call::Fclose, nullptr)) {
        const int error = errno;
        __real_fclose(file); // a failed close still releases the stream
        errno = error;
        return EOF;
    }
    return __real_fclose(file);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    if (Fails(Call::Rename, from)) return -1;
    return __real_rename(from, to);
}

extern "C" int __wrap_unlink(const char* path) {
    if (Fails(Call::Unlink, path)) return -1;
    return __real_unlink(path);
}

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) return std::string("<not a regular file>");
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("cannot write a file of the starting state");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void Remove(const std::string& path) {
    __real_unlink(path.c_str());
    rmdir(path.c_str());
}

// The printed document a file loads as, when it loads on its own.
std::optional<std::string> LoadsAs(const std::string& path) {
    XmlDocument document;
    if (!document.LoadFile(path.c_str())) return std::nullopt;
    return PrintDocument(document);
}

std::string Document(FuzzInput& input, int salt) {
    XmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    auto* root = new TiXmlElement("Core");
    root->SetAttribute("Version", salt);
    const int rows = input.Byte() % 6;
    for (int i = 0; i < rows; ++i) {
        auto* row = new TiXmlElement("Plugin");
        row->SetAttribute("ID", i + 1);
        row->SetAttribute("LogLevel", static_cast<int8_t>(input.Byte()));
        root->LinkEndChild(row);
    }
    document.LinkEndChild(root);
    return PrintDocument(document);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// What the one failure calls for: the answer and the error text, given what
// failed (the first record with `failed`) and the starting state.
struct Expected {
    bool result;
    std::string text; // empty: any (the answer is enough)
};

// `swapped`: the new file already has its name (the failure came after).
Expected ForOneFailure(const Record& failed, const std::string& name, bool stalePending,
                       bool swapped, size_t size) {
    const std::string pending = name + ".pending";
    const std::string number = std::to_string(failed.error);
    switch (failed.call) {
    case Call::Unlink:
        // The stale pending file stays and the exclusive create meets it; a
        // backup that cannot be removed (other than ENOENT) fails the swap; the
        // last removal of the backup is not looked at.
        if (failed.path == pending) {
            return stalePending ? Expected{false, "create error " + std::to_string(EEXIST)}
                                : Expected{true, ""};
        }
        if (failed.error == ENOENT || swapped) return {true, ""};
        return {false, "xml file swap failed"};
    case Call::Open:
        if (failed.path == pending) return {false, "create error " + number};
        return {true, ""}; // the folder cannot be opened: it is not synchronised
    case Call::Fdopen:
        return {false, "create error " + number};
    case Call::Fwrite:
        return {false, "only wrote " + std::to_string(size == 0 ? 0 : injector.shortWrite % size) +
                           " of " + std::to_string(size) + " bytes"};
    case Call::Ferror:
        return {false, "write error " + number};
    case Call::Fflush:
        return {false, "close error " + number};
    case Call::Fsync:
        if (failed.error == EINVAL) return {true, ""}; // nothing to synchronise
        return {false, "write error " + number};
    case Call::Fclose:
        return {false, "close error " + number};
    case Call::Rename:
        if (failed.path == name && failed.error == ENOENT) return {true, ""};
        return {false, "xml file swap failed"};
    }
    return {false, ""};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t setup = input.Byte();
    const std::string name = setup & 0x80 ? "sub/saved.xml" : "saved.xml";
    const std::string pending = name + ".pending", backup = name + ".bak";
    mkdir("sub", 0700);
    for (const std::string& path : {name, pending, backup, std::string("victim")}) Remove(path);

    // The starting state.
    const std::string previous = Document(input, 1);
    switch (setup % 4) {
    case 0:
        break; // no file yet
    case 1:
        WriteFile(name, previous);
        break; // the document
    case 2:
        WriteFile(name, previous.substr(0, previous.size() / 2));
        break; // damaged
    default:
        mkdir(name.c_str(), 0700);
        break; // not a file at all
    }
    if (setup & 0x04) WriteFile(backup, Document(input, 2)); // a stale backup
    if (setup & 0x08) mkdir(backup.c_str(), 0700);           // a backup that cannot go
    bool stalePending = false;
    if (setup & 0x10) {
        WriteFile(pending, "stale");
        stalePending = true;
    } else if (setup & 0x20) {
        WriteFile("victim", "not the core's");
        if (symlink(setup & 0x80 ? "../victim" : "victim", pending.c_str()) != 0) Fail("symlink");
        stalePending = true;
    }
    const std::optional<std::string> before = ReadFile(name);
    const std::optional<std::string> previousLoads = LoadsAs(name);

    // The new document and the faults.
    const std::string text = Document(input, 3);
    // No ENOENT: the save reads it as "that file is not there", which only the
    // file system can say truly (missing files give it for real).
    static constexpr int errors[] = {EIO, ENOSPC, EACCES, EPERM, EINVAL, EROFS, EDQUOT, EBUSY};
    injector = Injector{};
    const uint8_t first = input.Byte();
    injector.faults[0] = {first % 20, errors[input.Byte() % 8]};
    if (input.Byte() & 1) injector.faults[1] = {input.Byte() % 24, errors[input.Byte() % 8]};
    if (injector.faults[1].at == injector.faults[0].at) injector.faults[1] = {};
    injector.shortWrite = input.U16();

    XmlDocument document;
    injector.armed = true;
    const bool result = SaveTextSafely(document, name.c_str(), text);
    injector.armed = false;

    if (std::getenv("DVRCORE_FUZZ_TRACE")) {
        static const char* const names[] = {"unlink", "open",  "fdopen", "fwrite", "ferror",
                                            "fflush", "fsync", "fclose", "rename"};
        for (const Record& r : injector.records)
            std::fprintf(stderr, "%s %s%s\n", names[static_cast<int>(r.call)], r.path.c_str(),
                         r.failed ? " FAILED" : "");
        std::fprintf(stderr, "result %d: %s\n", result,
                     document.Error() ? document.ErrorDesc() : "");
    }
    int failures = 0;
    const Record* firstFailure = nullptr;
    for (const Record& record : injector.records) {
        if (!record.failed) continue;
        if (++failures == 1) firstFailure = &record;
    }
    const std::optional<std::string> after = ReadFile(name);
    const std::optional<std::string> victim = ReadFile("victim");
    if ((setup & 0x30) == 0x20 && victim != std::string("not the core's"))
        Fail("written through a link at the pending name");

    if (result) {
        if (after != text) Fail("a true answer, but the file does not hold the new document");
        if (document.Error()) Fail("a true answer with an error set");
    } else {
        if (document.ErrorId() != XmlSaveErrorId) Fail("a false answer without error 2");
        const std::string error = document.ErrorDesc();
        if (!StartsWith(error, "create error ") && !StartsWith(error, "write error ") &&
            !StartsWith(error, "close error ") && !StartsWith(error, "only wrote ") &&
            error != "xml file swap failed")
            Fail("a false answer with a text the save never gives");
    }
    if (failures == 0) {
        // No fault: the save fails only where the starting state makes it: a
        // folder in the backup's place cannot be removed. (A folder in the
        // file's place is moved aside like a file.)
        const bool blocked = (setup & 0x08) && !(setup & 0x04);
        if (result == blocked) Fail("a save without faults answered against the starting state");
    } else if (failures == 1 && (setup % 4) != 3 && !(setup & 0x08)) {
        bool swapped = false;
        for (const Record& record : injector.records) {
            if (&record == firstFailure) break;
            swapped |= record.call == Call::Rename && record.path == pending;
        }
        const Expected expected =
            ForOneFailure(*firstFailure, name, stalePending, swapped, text.size());
        if (result != expected.result)
            Fail("the answer differs from what the failed step calls for");
        if (!result && !expected.text.empty() && document.ErrorDesc() != expected.text)
            Fail("the error text differs from what the failed step calls for");
    }
    if (!result && failures <= 1 && (setup % 4) != 3 && after != before)
        Fail("a failed save changed the file");
    const bool pendingLeft = ReadFile(pending).has_value();
    const bool pendingRemovalFailed = failures > 0 && firstFailure->call == Call::Unlink;
    if (pendingLeft && failures == 0) Fail("a pending file was left behind");
    if (pendingLeft && failures == 1 && !pendingRemovalFailed)
        Fail("a pending file was left behind");

    // The next start: the document loads as the new one or the previous one.
    XmlDocument loaded;
    const bool loads = LoadFileWithBackup(loaded, name.c_str());
    const std::optional<std::string> got =
        loads ? std::optional<std::string>(PrintDocument(loaded)) : std::nullopt;
    if (result && got != text) Fail("a saved file does not load as the saved document");
    if (previousLoads && !loads) Fail("a file that loaded before a save no longer loads");
    if (loads && got != text && got != previousLoads && !(setup & 0x04))
        Fail("the load gives neither the new nor the previous document");
    if (!result && failures == 1 && previousLoads && got != previousLoads)
        Fail("a failed save lost the previous document");

    for (const std::string& path : {name, pending, backup, std::string("victim")}) Remove(path);
    return 0;
}
