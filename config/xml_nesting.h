// The nesting check that runs over raw XML text before TinyXML parses it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tinyxml.h>

// Where, reading a text the way TinyXML's parser does, the nesting limit is
// crossed: the content of an element at depth `limit` or deeper (the root
// element is depth 1) holds the start of a node other than text and an end tag.
struct XmlNestingCrossing {
    bool crossed = false;
    // Offset of the '<' that starts the node too deep.
    size_t offset = 0;
    // How the end tags of the elements open at that point begin ("</name"),
    // outermost first; white space and '>' may follow each.
    std::vector<std::string> openEndTags;
};

// Walks `text` the way TinyXML's parser does and reports the first crossing of
// the limit. Where TinyXML would stop with a syntax error before that, the check
// stops too and reports no crossing: the parse then fails on its own. `text` must
// be followed by at least XmlNestingPadding NUL bytes, since TinyXML's character
// reader may step past the first one. Uses constant stack depth; memory grows with
// `limit`, not with the text.
XmlNestingCrossing XmlFindNestingCrossing(const char* text, TiXmlEncoding encoding, int limit);

// True when the text never crosses the limit (see XmlFindNestingCrossing).
inline bool XmlNestingWithinLimit(const char* text, TiXmlEncoding encoding, int limit) {
    return !XmlFindNestingCrossing(text, encoding, limit).crossed;
}

// NUL bytes a text passed to the check (and to TinyXML) must end with.
constexpr size_t XmlNestingPadding = 8;
