// The core's XML document: TinyXML's document with a nesting limit on parsing
// and room for error codes and texts of its own (TinyXML's error table has no
// entry for either).
#pragma once

#include <cstdio>
#include <string>

#include <tinyxml.h>

// The deepest node a parsed document may hold: the root element is depth 1.
constexpr int XmlMaxParseDepth = 100;
constexpr int XmlErrorNestedTooDeeply = 17;
constexpr const char* XmlNestedTooDeeplyText =
    "Elements nested too deeply (exceeds the configured maximum parse depth).";

// Every parse, from a string or from a file, first checks the raw text's nesting
// without recursion, so a deep document never reaches TinyXML's recursive
// parser. Error(), ErrorId(), ErrorDesc() and ClearError() hide TinyXML's
// versions (which are not virtual) so that they report this type's own errors;
// TinyXML's own error flag is set too, so its load functions fail as they should.
class XmlDocument : public TiXmlDocument {
  public:
    XmlDocument() = default;

    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

    bool LoadFile(TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
    bool LoadFile(const char* filename, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
    bool LoadFile(const std::string& filename, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) {
        return LoadFile(filename.c_str(), encoding);
    }
    bool LoadFile(FILE* file, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    bool Error() const { return ownError || TiXmlDocument::Error(); }
    int ErrorId() const { return ownError ? ownErrorId : TiXmlDocument::ErrorId(); }
    const char* ErrorDesc() const {
        return ownError ? ownErrorDesc.c_str() : TiXmlDocument::ErrorDesc();
    }
    void ClearError();

    // Sets an error of this type's own: `id` and `text` are what ErrorId() and
    // ErrorDesc() report until the next load, parse or ClearError().
    void SetOwnError(int id, const std::string& text);

  private:
    bool ownError = false;
    int ownErrorId = 0;
    std::string ownErrorDesc;
};
