/*
 * A plug-in whose reader thread's Read never returns: it sleeps on after Close,
 * breaking the rule that the lent call ends once Close has been called. The core
 * waits for that thread without a time limit, so its shut-down never ends; the
 * plug-in checker must name the reader thread.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <time.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Read(void* in, void* out);

static atomic_int closing; /* set by Close, never looked at by Read: the fault */

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00810000);
    result->wantsReader = 1;
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    atomic_store(&closing, 1);
    return 0;
}

int32_t Read(void* in, void* out) {
    const struct timespec pause = {1, 0};
    (void)in;
    (void)out;
    for (;;) nanosleep(&pause, NULL);
}
