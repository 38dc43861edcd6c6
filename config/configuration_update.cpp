// Configuration documents that arrive as events while the core runs.
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "config/status_document.h"
#include "config/threshold_rows.h"
#include "config/xml_document.h"
#include "core/dvrcore.h"
#include "logging/log.h"

bool IsUnchangingStatusText(const char* text, size_t length) {
    // The root's start tag ends right after the attribute, so no other
    // attribute (a second Delta among them) can follow it.
    static constexpr char Start[] = "<?xml ?><Zuvo Delta=\"0\">";
    return text != nullptr && length >= sizeof Start - 1 &&
           std::memcmp(text, Start, sizeof Start - 1) == 0;
}

void dvrcore::ApplyConfigurationUpdate(const std::string& text) {
    // The core's own status document, sent back to it with the plug-ins': its
    // root says Delta 0, which the test below would refuse after a full parse.
    if (IsUnchangingStatusText(text.data(), text.size())) return;
    XmlDocument document;
    // Parse errors are ignored: whatever the parser built is used. A parse that
    // ran out of memory built nothing.
    document.Parse(text.c_str());
    if (document.ErrorId() == XmlErrorOutOfMemory) {
        CORE_LOG(100, "configuration update not applied: out of memory");
        return;
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return;
    // Only changes are applied: the core's own status document carries 0.
    int delta = 0;
    if (root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS || delta != 1) return;
    const TiXmlElement* modules = root->FirstChildElement("Modules");
    const TiXmlElement* module = modules ? modules->FirstChildElement("Module") : nullptr;
    if (module == nullptr) return;

    bool changed = false;
    for (; module != nullptr; module = module->NextSiblingElement("Module")) {
        for (const TiXmlElement* row = module->FirstChildElement("Plugin"); row != nullptr;
             row = row->NextSiblingElement("Plugin")) {
            int id = 0;
            int level = 0;
            if (!ReadThresholdRow(*row, &id, &level)) continue;
            const size_t slot = ThresholdSlot(id);
            if (slot >= LogLevelArraySize) continue;
            const int current = levelTable.Threshold(slot);
            if (IsThreshold(level) && level != current) {
                levelTable.SetThreshold(slot, static_cast<int8_t>(level));
                changed = true;
            } else if (level == -1 && levelTable.Default(slot) != -1) {
                // Clearing a threshold already cleared restores the default.
                levelTable.SetThreshold(slot, static_cast<int8_t>(levelTable.Default(slot)));
                changed = true;
            }
        }
    }
    if (changed) WriteStatus();
}
