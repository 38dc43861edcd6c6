#include "config/safe_xml.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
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

// Writes `bytes` to `path` and flushes them to disk. Returns the failure's text,
// empty on success.
std::string WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::string err;
    size_t written = 0;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        err = WithErrno("create error ", errno);
    } else {
        written = std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (std::ferror(file) != 0) {
            err = WithErrno("write error ", errno);
        } else if (std::fflush(file) != 0) {
            err = WithErrno("write error ", errno);
        } else if (SyncFailed(fileno(file))) {
            // The content must be on disk before the swap gives it N's name.
            err = WithErrno("write error ", errno);
        }
        if (std::fclose(file) != 0 && err.empty()) err = WithErrno("close error ", errno);
    }
    if (err.empty() && written != bytes.size()) {
        err = "only wrote " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
              " bytes";
    }
    return err;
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

bool Fail(XmlDocument& document, const std::string& err) {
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
    FILE* file = std::fopen(filename, "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

bool SaveFileSafely(XmlDocument& document, const char* filename) {
    return SaveTextSafely(document, filename, PrintDocument(document));
}

bool SaveTextSafely(XmlDocument& document, const char* filename, const std::string& text) {
    if (filename == nullptr) return Fail(document, WithErrno("create error ", EINVAL));
    const std::string name = filename;
    const std::string pending = name + ".pending";
    const std::string backup = name + ".bak";

    const std::string err = WriteWholeFile(pending, text);
    if (!err.empty()) {
        unlink(pending.c_str());
        return Fail(document, err);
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
        return Fail(document, WithErrno("write error ", error));
    }
    unlink(backup.c_str());
    return true;
}

bool LoadFileWithBackup(XmlDocument& document, const char* filename) {
    if (filename == nullptr) {
        document.SetOwnError(TiXmlBase::TIXML_ERROR_OPENING_FILE, "Failed to open file");
        return false;
    }
    const std::string name = filename;
    const std::string backup = name + ".bak";
    if (document.LoadFile(name.c_str())) {
        unlink(backup.c_str());
        return true;
    }
    if (document.LoadFile(backup.c_str())) {
        unlink(name.c_str());
        rename(backup.c_str(), name.c_str());
        document.SetValue(name);
        return true;
    }
    return false;
}
