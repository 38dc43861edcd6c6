/* The smallest plug-in: it exports Load only, reports an identity and logs one
 * line with the helpers that need no C library. It exists to prove that the
 * plug-in header is self-contained strict C11 (and C++). */
#include "dvrcore_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif
int32_t Load(void* in, void* out);
#ifdef __cplusplus
}
#endif

static DvrcorePlugin self;

int32_t Load(void* in, void* out) {
    static char text[] = "minimal plug-in loaded";
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    _EventParmsIn event = DvrcoreEventInit(UINT64_C(0x00420000), EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);

    DvrcoreLoad(&self, (const _LoadParmsIn*)in, result, event.providerID);
    result->logLevelDefault = -1;
    event.length = (int32_t)sizeof text;
    event.data = text;
    event.level = 25;
    DvrcoreSend(&self, &event);
    return 0;
}
