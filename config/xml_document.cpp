#include "config/xml_document.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/xml_nesting.h"

const char* XmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding) {
    ClearError();
    if (text == nullptr) return TiXmlDocument::Parse(text, data, encoding);

    // TinyXML's character reader steps over a whole multi-byte UTF-8 character
    // even when the text ends inside it: the padding keeps it inside the buffer.
    const size_t length = std::strlen(text);
    std::vector<char> padded(length + XmlNestingPadding, '\0');
    std::memcpy(padded.data(), text, length);

    if (!XmlNestingWithinLimit(padded.data(), encoding, XmlMaxParseDepth)) {
        // TinyXML's own flag makes its load functions report the failure.
        SetError(TIXML_ERROR, nullptr, nullptr, encoding);
        ownError = true;
        ownErrorId = XmlErrorNestedTooDeeply;
        ownErrorDesc = XmlNestedTooDeeplyText;
        return nullptr;
    }
    const char* end = TiXmlDocument::Parse(padded.data(), data, encoding);
    if (end == nullptr) return nullptr;
    return text + std::min(static_cast<size_t>(end - padded.data()), length);
}

bool XmlDocument::LoadFile(TiXmlEncoding encoding) {
    ClearError();
    return TiXmlDocument::LoadFile(encoding);
}

bool XmlDocument::LoadFile(const char* filename, TiXmlEncoding encoding) {
    // A file that cannot be opened must not leave an older error in place.
    ClearError();
    return TiXmlDocument::LoadFile(filename, encoding);
}

bool XmlDocument::LoadFile(FILE* file, TiXmlEncoding encoding) {
    ClearError();
    return TiXmlDocument::LoadFile(file, encoding);
}

void XmlDocument::ClearError() {
    ownError = false;
    ownErrorId = 0;
    ownErrorDesc.clear();
    TiXmlDocument::ClearError();
}

void XmlDocument::SetOwnError(int id, const std::string& text) {
    TiXmlDocument::ClearError();
    // TinyXML's flag carries the same code where its table has one.
    SetError(id > TIXML_NO_ERROR && id < TIXML_ERROR_STRING_COUNT ? id : TIXML_ERROR, nullptr,
             nullptr, TIXML_ENCODING_UNKNOWN);
    ownError = true;
    ownErrorId = id;
    ownErrorDesc = text;
}
