// The memory-throttling document the monitor sends when throttling starts or
// ends.
#include <cstdint>
#include <ctime>
#include <new>

#include <tinyxml.h>

#include "core/dvrcore.h"
#include "logging/log.h"

void dvrcore::ReportThrottling() {
    TiXmlDocument document;
    try {
        // Each element is linked before its attributes are set: the document
        // frees everything built when an allocation fails.
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        auto* root = new TiXmlElement("Zuvo");
        document.LinkEndChild(root);
        auto* memory = new TiXmlElement("Memory");
        root->LinkEndChild(memory);
        memory->SetAttribute("ID", static_cast<int>(static_cast<uint32_t>(DVRCORE_PROVIDER_ID)));
        memory->SetAttribute("Throttling", throttlingActive ? 1 : 0);
        // Seconds since the epoch, cut to 32 bits.
        memory->SetAttribute("Time", static_cast<int>(static_cast<uint32_t>(std::time(nullptr))));
    } catch (const std::bad_alloc&) {
        CORE_LOG(100, "throttling document not sent: out of memory");
        return;
    }
    SendDocument(document, EVENT_CLASS_2);
}
