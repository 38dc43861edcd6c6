/* A plug-in whose Close takes a while, so that shut-down can be observed while
 * it runs (signals arriving during shut-down must change nothing). It writes
 * "closed" to slow_close.calls in the working directory when Close returns. */
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Close(void* in, void* out);

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00430000);
    return 0;
}

int32_t Close(void* in, void* out) {
    struct timespec pause = {1, 500000000L};
    FILE* calls;
    (void)in;
    (void)out;
    /* The whole time even when a signal interrupts the sleep: the signals the
     * test sends meanwhile are meant to arrive while Close still runs. */
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    calls = fopen("slow_close.calls", "a");
    if (calls != NULL) {
        fputs("closed\n", calls);
        fclose(calls);
    }
    return 0;
}
