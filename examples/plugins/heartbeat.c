/*
 * heartbeat: an example plug-in that shows a timed loop on a worker thread, a
 * level query, and how to keep a payload beyond the call and give it back.
 *
 * Its worker thread (wantsWorker, IOCTL_WORKER) logs a level-25 line every five
 * seconds until Close. The core hands every plug-in its status document, an XML
 * text, through IOCTL with IOCTL_UPDATE_CONFIG on the main thread. Instead of
 * copying it, the heartbeat keeps the core's copy (keep = 1 in the IOCTL result),
 * reads it on its next beat, and gives it back with an EVENT_RELEASE event. What
 * it still holds at Close goes back then: a payload never given back is reported
 * as leaked when the core ends.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dvrcore_plugin.h"

#define HEARTBEAT_ID UINT64_C(0x00230000) /* slot index 35 */
#define BEAT_SECONDS 5

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t IOCTL(void* in, void* out);

static DvrcoreEventEntry sendEvent; /* set in Load, before the worker starts */

/* Shared by the worker, the main thread (IOCTL, Close) and nobody else. The lock
 * is never held while calling the core. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* Close wakes the worker; on the monotonic clock */
static int closing;
static void* keptDocument; /* the core's copy of the status document, or NULL */
static int32_t keptLength;

__attribute__((format(printf, 2, 3))) static void Log(int level, const char* format, ...) {
    char text[256];
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    va_list args;
    int n;

    va_start(args, format);
    n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return;

    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = (int32_t)strlen(text) + 1;
    event.data = text;
    event.providerID = HEARTBEAT_ID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAG_LOG_MESSAGE;
    event.level = (uint64_t)level;
    sendEvent(&event, &answer);
}

/* Asks the core for this plug-in's log threshold: -1 means none, so every level
 * is shown. Worth it before formatting an expensive detail line. */
static int LogThreshold(void) {
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.providerID = HEARTBEAT_ID;
    event.eventType = EVENT_LOG;
    event.flags = EVENT_FLAG_LEVEL_QUERY;
    sendEvent(&event, &answer);
    return answer.result;
}

/* Gives a kept payload back. The core frees it once no holder is left. */
static void Release(void* payload) {
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.data = payload;
    event.providerID = HEARTBEAT_ID; /* the holder giving it back */
    event.eventType = EVENT_RELEASE;
    sendEvent(&event, &answer);
}

static int CountRows(const char* text, int32_t length, const char* row) {
    const size_t rowLength = strlen(row);
    int count = 0;
    int32_t i;
    for (i = 0; i + (int32_t)rowLength <= length; ++i)
        if (memcmp(text + i, row, rowLength) == 0) ++count;
    return count;
}

/* The beat loop, on the worker thread the core lends us. */
static void RunHeartbeat(void) {
    unsigned beats = 0;
    pthread_mutex_lock(&lock);
    while (!closing) {
        struct timespec deadline;
        void* document;
        int32_t length;

        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += BEAT_SECONDS;
        while (!closing && pthread_cond_timedwait(&wake, &lock, &deadline) != ETIMEDOUT) {
        }
        if (closing) break;
        document = keptDocument;
        length = keptLength;
        keptDocument = NULL;
        pthread_mutex_unlock(&lock);

        ++beats;
        if (document != NULL) {
            /* Still valid: the core frees it only after our release. The text is
             * exactly `length` bytes and need not end with a NUL. */
            Log(25,
                "beat %u: read the kept status document (%d bytes, %d Plugin rows), releasing it",
                beats, length, CountRows((const char*)document, length, "<Plugin "));
            Release(document);
        } else {
            Log(25, "beat %u", beats);
        }
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    Log(25, "stopped after %u beats", beats);
}

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    pthread_condattr_t attributes;

    if (load->eventEntry == NULL) {
        result->error = EINVAL;
        return 0;
    }
    sendEvent = load->eventEntry;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC); /* immune to clock changes */
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);

    result->systemID = HEARTBEAT_ID;
    result->wantsWorker = 1;
    result->logLevelDefault = 25;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Log(25, "beating every %d seconds; my log threshold is %d", BEAT_SECONDS, LogThreshold());
    return 0;
}

int32_t Close(void* in, void* out) {
    void* document;
    (void)in;
    (void)out;
    pthread_mutex_lock(&lock);
    closing = 1;
    document = keptDocument;
    keptDocument = NULL;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    if (document != NULL) Release(document); /* never keep anything past Close */
    return 0;
}

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    pthread_cond_destroy(&wake); /* the worker has ended: the core joined it */
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _IoctlParmsOut* result = (_IoctlParmsOut*)out;
    void* older = NULL;

    switch (request->code) {
    case IOCTL_WORKER:
        RunHeartbeat();
        return 0;
    case IOCTL_UPDATE_CONFIG: /* [main thread] the core's status document */
        if (request->request.data == NULL || request->request.length <= 0) return 0;
        pthread_mutex_lock(&lock);
        if (!closing) {
            older = keptDocument; /* a newer document came before the beat */
            keptDocument = request->request.data;
            keptLength = request->request.length;
            result->keep = 1;
        }
        pthread_mutex_unlock(&lock);
        if (older != NULL) Release(older);
        return 0;
    default: /* the heartbeat takes no packets from the parent */
        result->error = EINVAL;
        return 0;
    }
}
