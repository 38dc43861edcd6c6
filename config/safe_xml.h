// Crash-safe saving and backup-aware loading of XML files. For a file N the
// operations use N + ".pending" (the new content while it is written) and
// N + ".bak" (the previous content during the swap). Whenever a save is cut
// short, N or N + ".bak" holds a complete document, and LoadFileWithBackup
// finds it.
#pragma once

#include "config/xml_document.h"

// Code of every failure of SaveFileSafely (TinyXML's code for "Failed to open
// file"); the error text says what went wrong.
constexpr int XmlSaveErrorId = 2;

// Writes the document, printed with four-space indentation, to N + ".pending",
// flushes it to disk and swaps it into N's place. True when N holds the new
// content. On false, N keeps its previous content (or stays absent) and the
// document's error (code 2) holds one of: "create error <errno>", "write error
// <errno>", "close error <errno>", "only wrote <W> of <S> bytes", "xml file swap
// failed".
bool SaveFileSafely(XmlDocument& document, const char* filename);

// Loads N; when N does not load, loads N + ".bak" and puts it in N's place. True
// when either loaded; otherwise the document holds the backup's load error.
bool LoadFileWithBackup(XmlDocument& document, const char* filename);
