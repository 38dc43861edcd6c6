// Any XML document, sent to the plug-ins as an event of the core.
#include <cstdint>
#include <new>
#include <string>

#include <tinyxml.h>

#include "core/dvrcore.h"
#include "logging/log.h"

void dvrcore::SendDocument(const TiXmlDocument& document, uint64_t eventType) {
    try {
        TiXmlPrinter printer;
        printer.SetStreamPrinting(); // no indentation, no line breaks
        document.Accept(&printer);
        std::string text = printer.Str();

        _EventParmsIn in{};
        in.size = sizeof in;
        in.version = 1;
        in.length = static_cast<int32_t>(text.size());
        in.data = text.data(); // NUL-terminated; the router copies it before returning
        in.providerID = DVRCORE_PROVIDER_ID;
        in.eventType = eventType;
        in.flags = EVENT_FLAGS_CORE_DOCUMENT;
        _EventParmsOut out{};
        out.size = sizeof out;
        out.version = 1;
        out.result = EVENT_RESULT_OK;
        PluginEvent(&in, &out);
    } catch (const std::bad_alloc&) {
        // The document is not sent; the next one will be.
        CORE_LOG(100, "document not sent: out of memory");
    }
}
