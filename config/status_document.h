// Rows of the status document.
#pragma once

#include <cstddef>

#include <tinyxml.h>

// Whether `text` starts as the core's own status document does, compactly
// printed: the empty declaration, then a "Zuvo" root whose one attribute is
// Delta 0. Such a document changes nothing when applied, however it goes on, so
// the I/O thread need not parse it.
bool IsUnchangingStatusText(const char* text, size_t length);

// Appends a "Module" element with "ID", "Name" and "Version" to `parent`.
TiXmlElement* AddModule(TiXmlElement* parent, int id, const char* name, const char* version);

// Appends a "Plugin" element with "ID", "Filename", "Opened" (always 1),
// "LoadTimeMs", "OpenTimeMs", "OpenCode", "LogLevel" and "LogLevelDefault", in
// that order, to `parent`.
TiXmlElement* AddPlugin(TiXmlElement* parent, int id, const char* filename, int loadTimeMs,
                        int openTimeMs, int openCode, int logLevel, int defaultLogLevel);
