/* A plug-in that makes the process short of memory on request, to see the core
 * throttle video. Commands arrive as parent packets (IOCTL_IPC) whose body is
 * text: "alloc" allocates 4 GiB without touching it, "free" frees it, "stream"
 * sends one stream start. Answers go back to the parent as packets with command
 * 1 and a text body: "stream <result>" and, for every throttling document it
 * receives, "throttling <0|1>". */
#define _GNU_SOURCE
#define DVRCORE_PLUGIN_LIBC
#include <stdlib.h>
#include <string.h>

#include "dvrcore_plugin.h"

#define HOG_ID DVRCORE_IDENTITY(0x50, 0)
#define HOG_BYTES ((size_t)4 << 30)

int32_t Load(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

static DvrcorePlugin self;
static void* hog;

/* A packet of command 1 for the parent; the core owns it from the call on. */
static void Reply(const char* text) {
    DvrcoreSendToParent(&self, 1, 0, text, strlen(text));
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = out;
    DvrcoreLoad(&self, in, result, HOG_ID);
    /* The throttling document: class 2, queued key of flags 0x1000010. */
    result->subscriptionMasks[2] = UINT64_C(0x2000010);
    result->wantsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = in;
    (void)out;
    if (event->eventType == EVENT_CLASS_2 && event->data != NULL && event->length > 0) {
        const void* on = memmem(event->data, (size_t)event->length, "Throttling=\"1\"", 14);
        Reply(on != NULL ? "throttling 1" : "throttling 0");
    }
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = in;
    const char* body;
    size_t size;
    (void)out;
    if (request->code != IOCTL_IPC ||
        request->request.length < (int32_t)sizeof(_ParentPacketHeader))
        return 0;
    body = (const char*)request->request.data + sizeof(_ParentPacketHeader);
    size = (size_t)request->request.length - sizeof(_ParentPacketHeader);
    if (size == 5 && memcmp(body, "alloc", 5) == 0) {
        if (hog == NULL) hog = malloc(HOG_BYTES);
    } else if (size == 4 && memcmp(body, "free", 4) == 0) {
        free(hog);
        hog = NULL;
    } else if (size == 6 && memcmp(body, "stream", 6) == 0) {
        const int32_t result = DvrcoreSendFrame(&self, 0, NULL, 0, 1); /* a stream start */
        char text[32] = "stream ";
        text[7] = (char)('0' + (result >= 0 && result <= 9 ? result : 9));
        text[8] = '\0';
        Reply(text);
    }
    return 0;
}
