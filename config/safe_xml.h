// Crash-safe saving and backup-aware loading of XML files. For a file N the
// operations use N + ".pending" (the new content while it is written) and
// N + ".bak" (the previous content during the swap). Whenever a save is cut
// short, N or N + ".bak" holds a complete document, and LoadFileWithBackup
// finds it.
#pragma once

#include <string>

#include "config/xml_document.h"

// Code of every failure of SaveFileSafely (TinyXML's code for "Failed to open
// file"); the error text says what went wrong.
constexpr int XmlSaveErrorId = 2;

// Writes the document, printed with four-space indentation, to N + ".pending"
// (created afresh with mode 0600, whatever had that name removed first, never
// through a link), flushes it to disk and swaps it into N's place. True when N holds the new
// content. On false, N keeps its previous content (or stays absent) and the
// document's error (code 2) holds one of: "create error <errno>", "write error
// <errno>", "close error <errno>", "only wrote <W> of <S> bytes", "xml file swap
// failed".
bool SaveFileSafely(XmlDocument& document, const char* filename);
// The same with the document already printed (as TiXmlPrinter prints it) in
// `text`; failures are recorded in `document`.
bool SaveTextSafely(XmlDocument& document, const char* filename, const std::string& text);

// The document as SaveFileSafely and TinyXML's SaveFile write it.
std::string PrintDocument(const XmlDocument& document);

// Writes `text` over the file in place, as TinyXML's SaveFile does: no backup, no
// flush to disk. A link (symbolic, or a file with another name), a FIFO, a device
// or a directory of that name is not written; a new file gets mode 0600. True
// when every byte was written.
bool WritePlainFile(const char* filename, const std::string& text);

// Loads N; when N does not load, loads N + ".bak" and puts it in N's place. True
// when either loaded; otherwise the document holds the backup's load error.
bool LoadFileWithBackup(XmlDocument& document, const char* filename);
