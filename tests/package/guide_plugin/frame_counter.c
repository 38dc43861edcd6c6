/*
 * frame_counter: counts the example camera's frames and their bytes, and logs
 * the figures every FRAMES_PER_LINE frames and once more at Close.
 */
#include <stdio.h>
#include <string.h>

#include "dvrcore_plugin.h"

#define MY_ID UINT64_C(0x00280000)            /* slot 40: the examples use 33 to 35 */
#define CAMERA_FRAMES_KEY UINT64_C(0x2000010) /* queued key of flags 0x1000010 */
#define NOTICE 25 /* the level of start and stop notices; our threshold is 25 */
#define FRAMES_PER_LINE 100

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Close(void* in, void* out);

static DvrcoreEventEntry sendEvent;
/* Write and Close both run on the main thread: no lock needed. */
static uint64_t frames, bytes, keyFrames;

static void Log(int level, const char* text) {
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = (int32_t)strlen(text) + 1; /* the NUL counts */
    event.data = (void*)text;
    event.providerID = MY_ID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAG_LOG_MESSAGE;
    event.level = (uint64_t)level;
    sendEvent(&event, &answer);
}

static void LogFigures(const char* what) {
    char line[160];
    snprintf(line, sizeof line, "%s: frames %llu bytes %llu key frames %llu", what,
             (unsigned long long)frames, (unsigned long long)bytes, (unsigned long long)keyFrames);
    Log(NOTICE, line);
}

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = in;
    _LoadParmsOut* result = out;
    sendEvent = load->eventEntry;
    result->systemID = MY_ID;
    result->subscriptionMasks[0] = CAMERA_FRAMES_KEY;
    result->wantsWrite = 1;
    result->logLevelDefault = NOTICE;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Log(NOTICE, "counting the camera's frames");
    return 0;
}

int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = in;
    (void)out;
    /* The mask also lets through class-0 events with flags 0x10, 0x1000000 or 0. */
    if (!(event->eventType & EVENT_CLASS_0) || !(event->flags & EVENT_FLAG_STREAM)) return 0;
    ++frames;
    bytes += (uint64_t)event->length;
    if (event->streamStart == 1) ++keyFrames;
    if (frames % FRAMES_PER_LINE == 0) LogFigures("counted");
    return 0; /* keep stays 0: the payload is not ours after the call */
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    LogFigures("closed");
    return 0;
}
