// The product and core documents, read once at start before any plug-in loads.
#include <new>

#include <tinyxml.h>

#include "config/safe_xml.h"
#include "config/threshold_rows.h"
#include "config/xml_document.h"
#include "core/dvrcore.h"
#include "logging/log.h"

// Restores settings from two files that load independently: a missing product.xml leaves the names
// alone and core.xml is still read. From core.xml, which WriteStatus saves, come the throttling
// switch and one log threshold per usable Plugin row. Whatever is absent or malformed is skipped,
// so the value already held stays.
void dvrcore::ReadConfiguration() {
    XmlDocument product;
    if (LoadFileWithBackup(product, "product.xml")) {
        const TiXmlElement* root = product.RootElement();
        const TiXmlElement* element = root ? root->FirstChildElement("Product") : nullptr;
        if (element != nullptr) {
            try {
                if (const char* family = element->Attribute("Family")) productName = family;
                if (const char* version = element->Attribute("Version")) coreVersion = version;
            } catch (const std::bad_alloc&) {
                // The names keep what they held; start-up goes on.
                CORE_LOG(100, "product document not applied: out of memory");
            }
        }
    }

    XmlDocument core;
    if (!LoadFileWithBackup(core, "core.xml")) return;
    const TiXmlElement* root = core.RootElement();
    if (root == nullptr) return;

    if (const TiXmlElement* memory = root->FirstChildElement("Memory")) {
        int throttling = 0;
        // A missing or non-integer value leaves the flag as it was; any nonzero number turns it
        // on.
        if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) {
            throttlingEnabled = throttling != 0;
        }
    }

    const TiXmlElement* modules = root->FirstChildElement("Modules");
    if (modules == nullptr) return;
    for (const TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
         module = module->NextSiblingElement("Module")) {
        for (const TiXmlElement* row = module->FirstChildElement("Plugin"); row != nullptr;
             row = row->NextSiblingElement("Plugin")) {
            int id = 0;
            int level = 0;
            if (!ReadThresholdRow(*row, &id, &level)) continue;
            // The core's own row has ID -2147483648, which is 0x80000000: shifted right by 16 and
            // masked with 0xfff it gives slot 0.
            const size_t slot = ThresholdSlot(id);
            if (slot >= LogLevelArraySize || !IsThreshold(level)) continue;
            int defaultLevel = -1;
            // The default is optional: without a readable one, -1 stands for none and the row
            // still counts.
            if (row->QueryIntAttribute("LogLevelDefault", &defaultLevel) != TIXML_SUCCESS) {
                defaultLevel = -1;
            }
            // A cleared threshold falls back to the row's default; the default's
            // range is not checked, only its low eight bits are kept.
            const int stored = level == -1 && defaultLevel != -1 ? defaultLevel : level;
            // With level -1 and default 30, 30 is stored; with level 40 the default is ignored. A
            // default of 300 would be stored as 44.
            levelTable.SetThreshold(slot, static_cast<int8_t>(stored));
        }
    }
}
