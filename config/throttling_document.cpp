// The memory-throttling document the monitor sends when throttling starts or
// ends.
#include <cstdint>
#include <ctime>

#include <tinyxml.h>

#include "core/dvrcore.h"

void dvrcore::ReportThrottling() {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    auto* root = new TiXmlElement("Zuvo");
    document.LinkEndChild(root);
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(static_cast<uint32_t>(DVRCORE_PROVIDER_ID)));
    memory->SetAttribute("Throttling", throttlingActive ? 1 : 0);
    // Seconds since the epoch, cut to 32 bits.
    memory->SetAttribute("Time", static_cast<int>(static_cast<uint32_t>(std::time(nullptr))));
    root->LinkEndChild(memory);
    SendDocument(document, EVENT_CLASS_2);
}
