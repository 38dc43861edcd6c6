#include "config/xml_document.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/xml_nesting.h"

namespace {

bool IsRegularFile(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding) {
    return ParseWithDepthLimit(text, XmlMaxParseDepth, data, encoding);
}

const char* XmlDocument::ParseWithDepthLimit(const char* text, int limit, TiXmlParsingData* data,
                                             TiXmlEncoding encoding) {
    ClearError();
    if (text == nullptr) return TiXmlDocument::Parse(text, data, encoding);
    try {
        // TinyXML's character reader steps over a whole multi-byte UTF-8
        // character even when the text ends inside it: the padding keeps it
        // inside the buffer.
        const size_t length = std::strlen(text);
        std::vector<char> padded(length + XmlNestingPadding, '\0');
        std::memcpy(padded.data(), text, length);

        XmlNestingCrossing crossing = XmlFindNestingCrossing(padded.data(), encoding, limit);
        if (!crossing.crossed) {
            const char* end = TiXmlDocument::Parse(padded.data(), data, encoding);
            if (end == nullptr) return nullptr;
            return text + std::min(static_cast<size_t>(end - padded.data()), length);
        }

        // The nodes before the one too deep, as the parser would have built them
        // had it stopped there: the text up to that node with the open elements
        // closed is never deeper than the limit, so it is safe for the parser.
        padded.resize(crossing.offset);
        for (auto tag = crossing.openEndTags.rbegin(); tag != crossing.openEndTags.rend(); ++tag) {
            padded.insert(padded.end(), tag->begin(), tag->end());
            padded.push_back('>');
        }
        padded.resize(padded.size() + XmlNestingPadding, '\0');
        TiXmlDocument::Parse(padded.data(), data, encoding);
        // TinyXML's own flag makes its load functions report the failure.
        SetOwnError(XmlErrorNestedTooDeeply, XmlNestedTooDeeplyText);
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
    return nullptr;
}

bool XmlDocument::LoadFile(TiXmlEncoding encoding) {
    try {
        const std::string filename = Value();
        return LoadFile(filename.c_str(), encoding);
    } catch (const std::bad_alloc&) {
        OutOfMemory();
        return false;
    }
}

bool XmlDocument::LoadFile(const char* filename, TiXmlEncoding encoding) {
    // A file that cannot be opened must not leave an older error in place.
    ClearError();
    try {
        if (filename == nullptr) {
            SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
            return false;
        }
        // A copy first: the name may be this document's own value.
        const std::string name = filename;
        SetValue(name);
        // Without O_NONBLOCK, opening a FIFO waits for a writer. Links are
        // followed: an operator may keep a document elsewhere, and reading
        // through a link writes nothing.
        const int descriptor = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        FILE* file = descriptor < 0 ? nullptr : fdopen(descriptor, "rb");
        if (file == nullptr) {
            if (descriptor >= 0) close(descriptor);
            SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
            return false;
        }
        const bool loaded = LoadFile(file, encoding);
        std::fclose(file);
        return loaded;
    } catch (const std::bad_alloc&) {
        OutOfMemory();
        return false;
    }
}

bool XmlDocument::LoadFile(FILE* file, TiXmlEncoding encoding) {
    ClearError();
    try {
        // A directory reports a size that no buffer can hold; a FIFO or a device
        // has none: only regular files are documents.
        if (file == nullptr || !IsRegularFile(fileno(file))) {
            SetError(TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
            return false;
        }
        return TiXmlDocument::LoadFile(file, encoding) && !Error();
    } catch (const std::bad_alloc&) {
        OutOfMemory();
        return false;
    }
}

void XmlDocument::ClearError() {
    ownError = false;
    ownErrorId = 0;
    ownErrorDesc[0] = '\0';
    TiXmlDocument::ClearError();
}

void XmlDocument::SetOwnError(int id, const char* text) {
    TiXmlDocument::ClearError();
    // TinyXML's flag carries the same code where its table has one. Its text is
    // copied into a string, which may fail; the plain "Error" needs no memory.
    try {
        SetError(id > TIXML_NO_ERROR && id < TIXML_ERROR_STRING_COUNT ? id : TIXML_ERROR, nullptr,
                 nullptr, TIXML_ENCODING_UNKNOWN);
    } catch (const std::bad_alloc&) {
        TiXmlDocument::ClearError();
        SetError(TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    }
    ownError = true;
    ownErrorId = id;
    const size_t length =
        text == nullptr ? 0 : std::min(std::strlen(text), ownErrorDesc.size() - 1);
    if (length > 0) std::memcpy(ownErrorDesc.data(), text, length);
    ownErrorDesc[length] = '\0';
}

void XmlDocument::OutOfMemory() {
    // Whatever was built before the failure is released: memory is short, and a
    // tree cut at a random point is no document.
    Clear();
    SetOwnError(XmlErrorOutOfMemory, XmlOutOfMemoryText);
}
