#include "config/safe_xml.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string WithErrno(const char* text, int error) {
    return text + std::to_string(error);
}

// fsync of a file system that cannot synchronise (EINVAL) is no failure: there
// is nothing more to wait for.
bool SyncFailed(int descriptor) {
    return fsync(descriptor) != 0 && errno != EINVAL;
}

// What went wrong while the pending file was written, kept as numbers until
// the file is closed, so that composing the text cannot leave the file open.
struct WriteFailure {
    const char* text = nullptr; // "create error ", "write error ", "close error "
    int error = 0;
    void Set(const char* what, int code) {
        if (text == nullptr) {
            text = what;
            error = code;
        }
    }
};

// Creates `path` afresh (a stale file or link of that name removed first, never
// followed: whoever may change the folder cannot make the core write elsewhere),
// writes `bytes` to it and flushes them to disk. Returns the failure's text,
// empty on success.
std::string WriteWholeFile(const std::string& path, const std::string& bytes) {
    WriteFailure failure;
    size_t written = 0;
    unlink(path.c_str());
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (file == nullptr) {
        failure.Set("create error ", errno);
        if (descriptor >= 0) close(descriptor);
    } else {
        written = std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (std::ferror(file) != 0) {
            failure.Set("write error ", errno);
        } else if (std::fflush(file) != 0) {
            // What a close would have written: its failure is a close error.
            failure.Set("close error ", errno);
        } else if (SyncFailed(fileno(file))) {
            // The content must be on disk before the swap gives it N's name.
            failure.Set("write error ", errno);
        }
        if (std::fclose(file) != 0) failure.Set("close error ", errno);
    }
    if (failure.text != nullptr) return WithErrno(failure.text, failure.error);
    if (written != bytes.size()) {
        return "only wrote " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
               " bytes";
    }
    return {};
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Flushes the directory's entries (the renames of the swap) to disk. Returns the
// errno of a failed flush, 0 otherwise. A directory that cannot be opened is not
// synchronised: the document itself is already on disk, only the new name's
// durability is left to the file system.
int SyncDirectory(const std::string& directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    const int error = SyncFailed(descriptor) ? errno : 0;
    close(descriptor);
    return error;
}

// Takes no memory: the files are already as the failure leaves them.
bool Fail(XmlDocument& document, const char* err) {
    document.SetOwnError(XmlSaveErrorId, err);
    return false;
}

} // namespace

std::string PrintDocument(const XmlDocument& document) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

bool WritePlainFile(const char* filename, const std::string& text) {
    // Never through a link, never into a FIFO or a device (and never waiting for
    // a FIFO's reader): only a regular file with no other name is truncated and
    // written, so nothing outside the folder can change.
    const int descriptor =
        open(filename, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) return false;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        ftruncate(descriptor, 0) != 0) {
        close(descriptor);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    return close(descriptor) == 0 && done == text.size();
}

bool SaveFileSafely(XmlDocument& document, const char* filename) {
    return SaveTextSafely(document, filename, PrintDocument(document));
}

bool SaveTextSafely(XmlDocument& document, const char* filename, const std::string& text) {
    if (filename == nullptr) return Fail(document, WithErrno("create error ", EINVAL).c_str());
    const std::string name = filename;
    const std::string pending = name + ".pending";
    const std::string backup = name + ".bak";

    const std::string err = WriteWholeFile(pending, text);
    if (!err.empty()) {
        unlink(pending.c_str());
        return Fail(document, err.c_str());
    }

    // A missing N is the first save of the file; a missing backup is the rule.
    if ((unlink(backup.c_str()) != 0 && errno != ENOENT) ||
        (rename(name.c_str(), backup.c_str()) != 0 && errno != ENOENT)) {
        unlink(pending.c_str());
        return Fail(document, "xml file swap failed");
    }
    if (rename(pending.c_str(), name.c_str()) != 0) {
        unlink(pending.c_str());
        rename(backup.c_str(), name.c_str());
        return Fail(document, "xml file swap failed");
    }
    if (const int error = SyncDirectory(DirectoryOf(name)); error != 0) {
        // The new name may not survive a power cut: put the previous content
        // back (none, at the first save), as every failure does.
        if (rename(backup.c_str(), name.c_str()) != 0 && errno == ENOENT) unlink(name.c_str());
        return Fail(document, WithErrno("write error ", error).c_str());
    }
    unlink(backup.c_str());
    return true;
}

bool LoadFileWithBackup(XmlDocument& document, const char* filename) {
    if (filename == nullptr) {
        document.SetOwnError(TiXmlBase::TIXML_ERROR_OPENING_FILE, "Failed to open file");
        return false;
    }
    try {
        const std::string name = filename;
        const std::string backup = name + ".bak";
        if (document.LoadFile(name.c_str())) {
            unlink(backup.c_str());
            return true;
        }
        // A file that could not be read for want of memory is not damaged: the
        // backup, older if it exists at all, must not take its place.
        if (document.ErrorId() == XmlErrorOutOfMemory) return false;
        if (document.LoadFile(backup.c_str())) {
            unlink(name.c_str());
            rename(backup.c_str(), name.c_str());
            document.SetValue(name);
            return true;
        }
        return false;
    } catch (const std::bad_alloc&) {
        document.Clear();
        document.SetOwnError(XmlErrorOutOfMemory, XmlOutOfMemoryText);
        return false;
    }
}
