// Rows of the status document.
#pragma once

#include <tinyxml.h>

// Appends a "Module" element with "ID", "Name" and "Version" to `parent`.
TiXmlElement* AddModule(TiXmlElement* parent, int id, const char* name, const char* version);

// Appends a "Plugin" element with "ID", "Filename", "Opened" (always 1),
// "LoadTimeMs", "OpenTimeMs", "OpenCode", "LogLevel" and "LogLevelDefault", in
// that order, to `parent`.
TiXmlElement* AddPlugin(TiXmlElement* parent, int id, const char* filename, int loadTimeMs,
                        int openTimeMs, int openCode, int logLevel, int defaultLogLevel);
