/*
 * late_caller.c - plug-ins that keep using the core at the end of its life: a
 * thread that sends direct deliveries after Close and during Unload, an event
 * thread whose Read returns only at Unload, a resident plug-in that sends a
 * direct delivery from its Unload, and a resident plug-in that leaves a thread
 * calling the event entry after Unload. tests/plugins/late_caller.cmake builds
 * one library per role.
 *
 * Definitions:
 *   LATE_ID        systemID
 *   LATE_KEY       shut-down key (subscription mask of class 5)
 *   LATE_SENDER    a thread of its own sends a direct delivery of class 1 every
 *                  millisecond from Load until 300 ms after Close; Unload waits
 *                  for the rest of that time before it stops the thread
 *   LATE_READ_UNTIL_UNLOAD   receives class 1 on event threads and sends itself
 *                  one at Open; that Read returns only once Unload is called
 *   LATE_UNLOAD_SENDS        receives class 1 on event threads; Unload sends one
 *                  direct delivery; a Read sleeps 300 ms
 *   LATE_LINGER    Unload leaves a thread calling the event entry in a loop
 *                  (every kind of event) until the process exits; an exit
 *                  handler waits up to 5 s for the first refusal that answers a
 *                  call once the core is gone
 *
 * Record: one line per observation in "<LATE_NAME>.calls" in the working
 * directory, each opened, appended and closed on its own:
 *   Read event         Read-return event       Unload
 *   sent-after-close <n>      (LATE_SENDER, at Unload)
 *   sent-during-unload <n>    (LATE_SENDER, at Unload)
 *   read-timeout              (LATE_READ_UNTIL_UNLOAD: Unload never came)
 *   refused-after-core        (LATE_LINGER: a call once the core was gone)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef LATE_KEY
#define LATE_KEY 0
#endif

#define LATE_EXPORT __attribute__((visibility("default")))
#define LATE_UNUSED __attribute__((unused))

static DvrcoreEventEntry sendEvent;

__attribute__((format(printf, 1, 2))) static void Record(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    strcat(line, "\n");
    const int fd = open(LATE_NAME ".calls", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written;
    do {
        written = write(fd, line, strlen(line));
    } while (written < 0 && errno == EINTR);
    close(fd);
}

static LATE_UNUSED int64_t NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static LATE_UNUSED void SleepMs(long ms) {
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static int32_t Send(uint64_t providerID, uint64_t eventType, uint64_t flags, void* data,
                    int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(providerID, eventType, flags);
    _EventParmsOut answer = DvrcoreEventResultInit();
    event.length = length;
    event.data = data;
    event.level = 50;
    if (sendEvent != NULL) sendEvent(&event, &answer);
    return answer.result;
}

static LATE_UNUSED int32_t SendDirect(void) {
    static char payload[] = "late";
    return Send(0, EVENT_CLASS_1, 0, payload, (int32_t)sizeof payload);
}

/* ---- LATE_SENDER -------------------------------------------------------------- */

#ifdef LATE_SENDER
static pthread_mutex_t senderLock = PTHREAD_MUTEX_INITIALIZER;
static int64_t closedAt = -1; /* NowMs() at Close */
static int unloading;
static int stopSending;
static long sentAfterClose, sentDuringUnload;
static pthread_t sender;
static int senderRunning;

static void* SenderBody(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&senderLock);
        const int stop = stopSending;
        const int afterClose = closedAt >= 0;
        const int inUnload = unloading;
        pthread_mutex_unlock(&senderLock);
        if (stop) break;
        SendDirect();
        pthread_mutex_lock(&senderLock);
        if (afterClose) ++sentAfterClose;
        if (inUnload) ++sentDuringUnload;
        pthread_mutex_unlock(&senderLock);
        SleepMs(1);
    }
    return NULL;
}
#endif

/* ---- LATE_READ_UNTIL_UNLOAD ------------------------------------------------------- */

static pthread_mutex_t unloadLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t unloadSignal = PTHREAD_COND_INITIALIZER;
static int unloadCalled;

static LATE_UNUSED int AwaitUnload(int limitSeconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += limitSeconds;
    pthread_mutex_lock(&unloadLock);
    int timedOut = 0;
    while (!unloadCalled && !timedOut) {
        timedOut = pthread_cond_timedwait(&unloadSignal, &unloadLock, &deadline) == ETIMEDOUT;
    }
    const int called = unloadCalled;
    pthread_mutex_unlock(&unloadLock);
    return called;
}

/* ---- LATE_LINGER ---------------------------------------------------------------- */

#ifdef LATE_LINGER
static pthread_mutex_t lingerLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t lingerSignal = PTHREAD_COND_INITIALIZER;
static int refusedAfterCore;
static int stopLingering;
static pthread_t lingerer;
static int lingering;

static void* LingerBody(void* unused) {
    (void)unused;
    static char text[] = "still here";
    for (unsigned long i = 0;; ++i) {
        pthread_mutex_lock(&lingerLock);
        const int stop = stopLingering;
        pthread_mutex_unlock(&lingerLock);
        if (stop) break;
        int32_t result = 0;
        switch (i % 5) {
        case 0:
            /* Answered 0 for as long as the core exists, even after the stop. */
            result = SendDirect();
            if (result == EVENT_RESULT_REFUSED) {
                pthread_mutex_lock(&lingerLock);
                refusedAfterCore = 1;
                pthread_cond_broadcast(&lingerSignal);
                pthread_mutex_unlock(&lingerLock);
            }
            break;
        case 1:
            Send(LATE_ID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE, text, (int32_t)sizeof text);
            break;
        case 2:
            Send(LATE_ID, EVENT_CLASS_1, 0, text, (int32_t)sizeof text);
            break;
        case 3:
            Send(LATE_ID, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY, NULL, 0);
            break;
        default: {
            /* The core owns the packet from the call on, whatever it answers. */
            void* packet = calloc(1, sizeof(_ParentPacketHeader));
            Send(LATE_ID, EVENT_TO_PARENT, 0, packet, (int32_t)sizeof(_ParentPacketHeader));
            break;
        }
        }
    }
    return NULL;
}

/* Runs when the process exits, after the core object is gone. */
static void AwaitRefusal(void) {
    struct timespec deadline;
    if (!lingering) return;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    pthread_mutex_lock(&lingerLock);
    int timedOut = 0;
    while (!refusedAfterCore && !timedOut) {
        timedOut = pthread_cond_timedwait(&lingerSignal, &lingerLock, &deadline) == ETIMEDOUT;
    }
    const int refused = refusedAfterCore;
    stopLingering = 1;
    pthread_mutex_unlock(&lingerLock);
    pthread_join(lingerer, NULL);
    lingering = 0;
    if (refused) Record("refused-after-core");
}
#endif

/* ---- Entries ---------------------------------------------------------------------- */

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Read(void* in, void* out);

LATE_EXPORT int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    sendEvent = ((const _LoadParmsIn*)in)->eventEntry;
    result->systemID = (uint64_t)(LATE_ID);
    result->subscriptionMasks[5] = (uint64_t)(LATE_KEY);
    result->logLevelDefault = 100; /* its own messages go through the filter, unprinted */
#if defined(LATE_READ_UNTIL_UNLOAD) || defined(LATE_UNLOAD_SENDS)
    result->subscriptionMasks[1] = ~UINT64_C(0);
    result->wantsReader = 1;
#endif
#ifdef LATE_SENDER
    senderRunning = pthread_create(&sender, NULL, SenderBody, NULL) == 0;
#endif
#ifdef LATE_LINGER
    atexit(AwaitRefusal);
#endif
    return 0;
}

LATE_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
#ifdef LATE_READ_UNTIL_UNLOAD
    SendDirect();
#endif
    return 0;
}

LATE_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
#ifdef LATE_SENDER
    pthread_mutex_lock(&senderLock);
    closedAt = NowMs();
    pthread_mutex_unlock(&senderLock);
#endif
    return 0;
}

LATE_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Unload");
    pthread_mutex_lock(&unloadLock);
    unloadCalled = 1;
    pthread_cond_broadcast(&unloadSignal);
    pthread_mutex_unlock(&unloadLock);
#ifdef LATE_SENDER
    pthread_mutex_lock(&senderLock);
    unloading = 1;
    const int64_t until = (closedAt >= 0 ? closedAt : NowMs()) + 300;
    pthread_mutex_unlock(&senderLock);
    /* Keeps sending for the rest of the 300 ms and at least a little while in
     * Unload, then stops the thread, as a plug-in stops its threads here. */
    const int64_t now = NowMs();
    SleepMs(until > now + 20 ? (long)(until - now) : 20);
    pthread_mutex_lock(&senderLock);
    stopSending = 1;
    pthread_mutex_unlock(&senderLock);
    if (senderRunning) pthread_join(sender, NULL);
    Record("sent-after-close %ld", sentAfterClose);
    Record("sent-during-unload %ld", sentDuringUnload);
#endif
#ifdef LATE_UNLOAD_SENDS
    SendDirect();
#endif
#ifdef LATE_LINGER
    lingering = pthread_create(&lingerer, NULL, LingerBody, NULL) == 0;
#endif
    return 0;
}

LATE_EXPORT int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    if (read->data == NULL) return 0; /* not an event thread */
    Record("Read event");
#ifdef LATE_READ_UNTIL_UNLOAD
    if (!AwaitUnload(60)) Record("read-timeout");
#endif
#ifdef LATE_UNLOAD_SENDS
    SleepMs(300);
#endif
    Record("Read-return event");
    return 0;
}
