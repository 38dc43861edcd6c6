/*
 * A plug-in that crashes in one place, chosen by CRASH_IN, for the crash report
 * tests:
 *   1 Open dereferences a null pointer
 *   2 Write does (the event Open queued for itself)
 *   3 IOCTL does, for a parent packet (on the I/O thread)
 *   4 Read does, for a direct delivery (on an event thread; Open sends it)
 *   5 a thread of the plug-in's own does, started by Open
 *   6 Close calls abort()
 *   7 Write recurses until the stack is used up
 * The functions that crash are exported under their own names, so that the
 * report's backtrace can name them.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dvrcore_plugin.h"

#ifndef CRASH_IN
#error "CRASH_IN names the place that crashes"
#endif

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t IOCTL(void* in, void* out);

void CrashNullInOpen(void);
void CrashNullInWrite(void);
void CrashNullInIoctl(void);
void CrashNullInEventRead(void);
void* CrashNullInOwnThread(void* unused);
void CrashAbortInClose(void);
int CrashRecurseInWrite(int depth);

static DvrcorePlugin self;
/* Read through volatile objects, so that the compiler cannot see the null
 * pointer or the end of the recursion and replace the fault by a trap. */
static int* volatile nowhere = NULL;
static volatile int recursionLimit = 1 << 30;

__attribute__((noinline)) void CrashNullInOpen(void) {
    *nowhere = 1;
}

__attribute__((noinline)) void CrashNullInWrite(void) {
    *nowhere = 2;
}

__attribute__((noinline)) void CrashNullInIoctl(void) {
    *nowhere = 3;
}

__attribute__((noinline)) void CrashNullInEventRead(void) {
    *nowhere = 4;
}

__attribute__((noinline)) void* CrashNullInOwnThread(void* unused) {
    (void)unused;
    *nowhere = 5;
    return NULL;
}

__attribute__((noinline)) void CrashAbortInClose(void) {
    abort();
}

__attribute__((noinline)) int CrashRecurseInWrite(int depth) {
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth >= recursionLimit) return frame[0];
    return CrashRecurseInWrite(depth + 1) + frame[0];
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    DvrcoreLoad(&self, (const _LoadParmsIn*)in, result,
                UINT64_C(0x00900000) + ((uint64_t)CRASH_IN << 16));
    result->subscriptionMasks[1] = UINT64_C(0x1);
    result->wantsWrite = CRASH_IN == 2 || CRASH_IN == 7;
    result->wantsReader = CRASH_IN == 4;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    if (CRASH_IN == 1) CrashNullInOpen();
    if (CRASH_IN == 2 || CRASH_IN == 7) DvrcoreSendEvent(&self, EVENT_CLASS_1, 0, NULL, 0);
    if (CRASH_IN == 4) {
        static char word[] = "crash";
        _EventParmsIn event = DvrcoreEventInit(0, EVENT_CLASS_1, 0); /* direct delivery */
        event.data = word;
        event.length = (int32_t)sizeof word;
        DvrcoreSend(&self, &event);
    }
    if (CRASH_IN == 5) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, CrashNullInOwnThread, NULL) == 0) pthread_detach(thread);
    }
    return 0;
}

int32_t Write(void* in, void* out) {
    (void)in;
    (void)out;
    if (CRASH_IN == 2) CrashNullInWrite();
    if (CRASH_IN == 7) return CrashRecurseInWrite(0);
    return 0;
}

int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    /* The reader thread's Read (no data) returns at once; an event thread's crashes. */
    if (read->data != NULL && CRASH_IN == 4) CrashNullInEventRead();
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == IOCTL_IPC && CRASH_IN == 3) CrashNullInIoctl();
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    if (CRASH_IN == 6) CrashAbortInClose();
    return 0;
}
