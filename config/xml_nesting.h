// The nesting check that runs over raw XML text before TinyXML parses it.
#pragma once

#include <tinyxml.h>

// False when, reading `text` the way TinyXML's parser does, the content of an
// element at depth `limit` or deeper (the root element is depth 1) holds the
// start of any node other than text and an end tag. Where TinyXML would stop
// with a syntax error, the check stops too and answers true: the parse then
// fails on its own. `text` must be followed by at least XmlNestingPadding NUL
// bytes, since TinyXML's character reader may step past the first one. Uses
// constant stack depth; memory grows with `limit`, not with the text.
bool XmlNestingWithinLimit(const char* text, TiXmlEncoding encoding, int limit);

// NUL bytes a text passed to the check (and to TinyXML) must end with.
constexpr size_t XmlNestingPadding = 8;
