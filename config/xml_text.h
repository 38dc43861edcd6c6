#pragma once

#include <string>

// The text with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by '?'. The documents carry no encoding, so the reader takes them as
// UTF-8; a stray lead byte would swallow the closing quote and make the whole
// file unreadable.
std::string XmlSafeText(const std::string& text);
