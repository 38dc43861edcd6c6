/*
 * A plug-in that crashes in one entry, chosen by CHECKER_CRASH_IN: 1 Open,
 * 2 Write (the first event it is given), 3 Close. The plug-in checker must name
 * that entry and the signal.
 */
#include <signal.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Write(void* in, void* out);

#ifndef CHECKER_CRASH_IN
#error "CHECKER_CRASH_IN names the entry that crashes"
#endif

static void Crash(int entry) {
    if (entry == CHECKER_CRASH_IN) raise(SIGSEGV);
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00830000) + ((uint64_t)CHECKER_CRASH_IN << 16);
    result->subscriptionMasks[1] = UINT64_C(0x40);
    result->wantsWrite = 1;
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
