// The core's XML document: TinyXML's document with a nesting limit on parsing,
// loads that never block, never follow a file that is not regular and never throw
// on a failed allocation, and room for error codes and texts of its own
// (TinyXML's error table has no entry for them).
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include <tinyxml.h>

// The deepest node a parsed document may hold: the root element is depth 1.
constexpr int XmlMaxParseDepth = 100;
constexpr int XmlErrorNestedTooDeeply = 17;
constexpr const char* XmlNestedTooDeeplyText =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";
// A parse or load that ran out of memory; the document is left empty.
constexpr int XmlErrorOutOfMemory = 18;
constexpr const char* XmlOutOfMemoryText = "Out of memory.";

// Every parse, from a string or from a file, first walks the raw text's nesting
// without recursion, so a deep document never reaches TinyXML's recursive
// parser: when the text crosses the limit, TinyXML parses only the part before
// that point (with the open elements closed), so the document keeps the nodes
// read before the limit, and the error is 17. Error(), ErrorId(), ErrorDesc() and
// ClearError() hide TinyXML's versions (which are not virtual) so that they
// report this type's own errors; TinyXML's own error flag is set too, so its load
// functions fail as they should.
class XmlDocument : public TiXmlDocument {
  public:
    XmlDocument() = default;

    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;
    // Parse with another nesting limit (the root element is depth 1).
    const char* ParseWithDepthLimit(const char* text, int limit, TiXmlParsingData* data = nullptr,
                                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    // A file that is not a regular file (a directory, a FIFO, a device; a link
    // is judged by its target) is not read: "Failed to open file", as for a
    // missing one. Opening never waits for a writer.
    bool LoadFile(TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
    bool LoadFile(const char* filename, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
    bool LoadFile(const std::string& filename, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) {
        return LoadFile(filename.c_str(), encoding);
    }
    bool LoadFile(FILE* file, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    bool Error() const { return ownError || TiXmlDocument::Error(); }
    int ErrorId() const { return ownError ? ownErrorId : TiXmlDocument::ErrorId(); }
    const char* ErrorDesc() const {
        return ownError ? ownErrorDesc.data() : TiXmlDocument::ErrorDesc();
    }
    void ClearError();

    // Sets an error of this type's own: `id` and `text` are what ErrorId() and
    // ErrorDesc() report until the next load, parse or ClearError(). Allocates
    // nothing (a text longer than 127 bytes is cut), so it serves after a failed
    // allocation too.
    void SetOwnError(int id, const char* text);
    void SetOwnError(int id, const std::string& text) { SetOwnError(id, text.c_str()); }

  private:
    // A failed allocation: the document is emptied, error 18.
    void OutOfMemory();

    bool ownError = false;
    int ownErrorId = 0;
    std::array<char, 128> ownErrorDesc{};
};
