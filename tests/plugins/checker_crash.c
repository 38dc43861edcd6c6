/*
 * A plug-in that crashes in one entry, chosen by CHECKER_CRASH_IN: 1 Open,
 * 2 Write (the first event it is given), 3 Close, 4 Read on its reader thread,
 * 5 Read on an event thread (the first direct delivery), 6 IOCTL_WORKER on its
 * worker thread. The plug-in checker must name that entry and the signal.
 * The reader and the worker crash a moment after they start, once the core
 * has finished starting; otherwise they return at once.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <time.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t IOCTL(void* in, void* out);

#ifndef CHECKER_CRASH_IN
#error "CHECKER_CRASH_IN names the entry that crashes"
#endif

static void Crash(int entry) {
    if (entry == CHECKER_CRASH_IN) raise(SIGSEGV);
}

static void CrashLater(int entry) {
    const struct timespec pause = {0, 300 * 1000 * 1000};
    if (entry != CHECKER_CRASH_IN) return;
    nanosleep(&pause, NULL);
    raise(SIGSEGV);
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00830000) + ((uint64_t)CHECKER_CRASH_IN << 16);
    result->subscriptionMasks[1] = UINT64_C(0x40);
    result->wantsWrite = CHECKER_CRASH_IN <= 3;
    result->wantsReader = CHECKER_CRASH_IN == 4 || CHECKER_CRASH_IN == 5;
    result->wantsWorker = CHECKER_CRASH_IN == 6;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Crash(1);
    return 0;
}

int32_t Write(void* in, void* out) {
    (void)in;
    (void)out;
    Crash(2);
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    Crash(3);
    return 0;
}

int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    if (read->data == NULL && read->length == 0)
        CrashLater(4);
    else
        Crash(5);
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == IOCTL_WORKER) CrashLater(6);
    return 0;
}
