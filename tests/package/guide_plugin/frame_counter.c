#define DVRCORE_PLUGIN_LIBC /* the log helper, DvrcoreLog */
#include "dvrcore_plugin.h"
static DvrcorePlugin self;                     /* our identity and the event entry */
static unsigned long long frames, bytes, keys; /* Write and Close: main thread only */
static void Figures(const char* what) {
    DvrcoreLog(&self, 25, "%s: frames %llu bytes %llu key frames %llu", what, frames, bytes, keys);
}
DVRCORE_LOAD(load, result) {
    DvrcoreSubscribe(result, EVENT_CLASS_0, DVRCORE_QUEUED_KEY(0x1000010)); /* camera frames */
    result->logLevelDefault = 25; /* lines of level 25 and above are shown */
    return DvrcoreLoad(&self, load, result, DVRCORE_IDENTITY(40, 0));
}
DVRCORE_OPEN(open, result) {
    DvrcoreLog(&self, 25, "counting the camera's frames");
    return 0;
}
DVRCORE_WRITE(frame, result) { /* the mask also lets in class-0 events of flags 0x10, 0 */
    if (!(frame->eventType & EVENT_CLASS_0) || !(frame->flags & EVENT_FLAG_STREAM)) return 0;
    bytes += (unsigned)frame->length;
    keys += frame->streamStart == 1;
    if (++frames % 100 == 0) Figures("counted");
    return 0; /* keep stays 0: the payload is not ours after the call */
}
DVRCORE_CLOSE(close, result) {
    Figures("closed");
    return 0;
}
