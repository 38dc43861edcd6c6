/*
 * A plug-in that misbehaves in one chosen way, for the hang watchdog and the
 * lines that name a plug-in:
 *   HANG_ID                     systemID
 *   HANG_OPEN_MS                Open sleeps this long
 *   HANG_CLOSE_MS               Close sleeps this long; -1: Close never returns
 *   HANG_WORKER_AFTER_CLOSE_MS  a worker thread whose IOCTL returns this long
 *                               after Close
 *   HANG_KEEP_EVENTS, HANG_KEEP_BYTES  Open queues this many class-1 events of
 *                               that many bytes to itself; Write keeps each one
 *                               and never gives it back
 *   HANG_PACKETS_PER_IPC        each packet from the parent is answered with
 *                               this many packets for the parent, all at once
 *   HANG_WRITE_MS               Open queues one class-1 event to itself, and
 *                               its Write sleeps this long
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DVRCORE_PLUGIN_LIBC
#include "dvrcore_plugin.h"

#ifndef HANG_ID
#define HANG_ID 0x00A00000
#endif
#ifndef HANG_OPEN_MS
#define HANG_OPEN_MS 0
#endif
#ifndef HANG_CLOSE_MS
#define HANG_CLOSE_MS 0
#endif
#ifndef HANG_KEEP_EVENTS
#define HANG_KEEP_EVENTS 0
#endif
#ifndef HANG_KEEP_BYTES
#define HANG_KEEP_BYTES 1
#endif
#ifndef HANG_PACKETS_PER_IPC
#define HANG_PACKETS_PER_IPC 0
#endif
#ifndef HANG_WRITE_MS
#define HANG_WRITE_MS 0
#endif

static DvrcorePlugin self;
static atomic_int closed;

__attribute__((unused)) static void SleepMs(long ms) {
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

DVRCORE_LOAD(load, result) {
    DvrcoreLoad(&self, load, result, (uint64_t)HANG_ID);
#ifdef HANG_WORKER_AFTER_CLOSE_MS
    result->wantsWorker = 1;
#endif
#if HANG_KEEP_EVENTS > 0 || HANG_WRITE_MS > 0
    DvrcoreSubscribe(result, EVENT_CLASS_1, ~UINT64_C(0));
#endif
    return 0;
}

DVRCORE_OPEN(open, result) {
#if HANG_OPEN_MS > 0
    SleepMs(HANG_OPEN_MS);
#endif
#if HANG_KEEP_EVENTS > 0
    {
        char payload[HANG_KEEP_BYTES];
        int i;
        memset(payload, 'k', sizeof payload);
        for (i = 0; i < HANG_KEEP_EVENTS; ++i) {
            DvrcoreSendEvent(&self, EVENT_CLASS_1, 0, payload, (int32_t)sizeof payload);
        }
    }
#endif
#if HANG_WRITE_MS > 0
    DvrcoreSendEvent(&self, EVENT_CLASS_1, 0, NULL, 0);
#endif
    return 0;
}

DVRCORE_WRITE(event, result) {
#if HANG_WRITE_MS > 0
    if (event->providerID == (uint64_t)HANG_ID) SleepMs(HANG_WRITE_MS);
#endif
    /* Its own events only: kept, and the address forgotten. */
    if (event->providerID == (uint64_t)HANG_ID && event->data != NULL) result->keep = 1;
    return 0;
}

DVRCORE_CLOSE(close, result) {
    atomic_store(&closed, 1);
#if HANG_CLOSE_MS < 0
    for (;;) pause();
#elif HANG_CLOSE_MS > 0
    SleepMs(HANG_CLOSE_MS);
#endif
    return 0;
}

DVRCORE_IOCTL(request, result) {
    if (request->code == IOCTL_WORKER) {
#ifdef HANG_WORKER_AFTER_CLOSE_MS
        while (!atomic_load(&closed)) SleepMs(10);
        SleepMs(HANG_WORKER_AFTER_CLOSE_MS);
#endif
        return 0;
    }
#if HANG_PACKETS_PER_IPC > 0
    if (request->code == IOCTL_IPC) {
        static const char body[] = "from the hang plug-in";
        int i;
        for (i = 0; i < HANG_PACKETS_PER_IPC; ++i) {
            DvrcoreSendToParent(&self, 99, 0, body, sizeof body);
        }
    }
#endif
    return 0;
}
