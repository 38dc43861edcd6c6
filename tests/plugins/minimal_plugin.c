/* The smallest plug-in: it exports Load only and reports an identity. It exists
 * to prove that the plug-in header is self-contained strict C11 (and C++). */
#include "dvrcore_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif
int32_t Load(void* in, void* out);
#ifdef __cplusplus
}
#endif

static DvrcoreEventEntry sendEvent;

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    _EventParmsIn event = {0};
    _EventParmsOut answer = {sizeof(_EventParmsOut), 1, 0};
    static char text[] = "minimal plug-in loaded";

    sendEvent = load->eventEntry;
    result->systemID = UINT64_C(0x00420000);
    result->logLevelDefault = -1;

    event.size = sizeof event;
    event.version = 1;
    event.length = (int32_t)sizeof text;
    event.data = text;
    event.providerID = result->systemID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAG_LOG_MESSAGE;
    event.level = 25;
    sendEvent(&event, &answer);
    return 0;
}
