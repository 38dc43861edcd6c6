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
#define DVRCORE_PLUGIN_LIBC /* the log helper */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "dvrcore_plugin.h"

#define HEARTBEAT_ID DVRCORE_IDENTITY(35, 0)
#define BEAT_SECONDS 5

static DvrcorePlugin self; /* the event entry and our identity, set in Load */

/* Shared by the worker, the main thread (IOCTL, Close) and nobody else. The lock
 * is never held while calling the core. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* Close wakes the worker; on the monotonic clock */
static int closing;
static void* keptDocument; /* the core's copy of the status document, or NULL */
static int32_t keptLength;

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
            DvrcoreLog(
                &self, 25,
                "beat %u: read the kept status document (%d bytes, %d Plugin rows), releasing it",
                beats, length, CountRows((const char*)document, length, "<Plugin "));
            DvrcoreRelease(&self, document); /* the core frees it once no holder is left */
        } else {
            DvrcoreLog(&self, 25, "beat %u", beats);
        }
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    DvrcoreLog(&self, 25, "stopped after %u beats", beats);
}

DVRCORE_LOAD(load, result) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC); /* immune to clock changes */
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);

    result->wantsWorker = 1;
    result->logLevelDefault = 25;
    return DvrcoreLoad(&self, load, result, HEARTBEAT_ID);
}

/* The level query tells this plug-in's threshold: -1 means none, so every level
 * is shown. Worth asking before formatting an expensive detail line. */
DVRCORE_OPEN(open, result) {
    DvrcoreLog(&self, 25, "beating every %d seconds; my log threshold is %d", BEAT_SECONDS,
               DvrcoreLogLevel(&self));
    return 0;
}

DVRCORE_CLOSE(close, result) {
    void* document;
    pthread_mutex_lock(&lock);
    closing = 1;
    document = keptDocument;
    keptDocument = NULL;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    if (document != NULL) DvrcoreRelease(&self, document); /* never keep anything past Close */
    return 0;
}

DVRCORE_UNLOAD(unload, result) {
    pthread_cond_destroy(&wake); /* the worker has ended: the core joined it */
    return 0;
}

DVRCORE_IOCTL(request, result) {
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
        if (older != NULL) DvrcoreRelease(&self, older);
        return 0;
    default: /* the heartbeat takes no packets from the parent */
        result->error = EINVAL;
        return 0;
    }
}
