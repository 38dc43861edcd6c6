/*
 * A plug-in that keeps the payload of every event it is given (keep = 1 in the
 * Write result) and never gives it back with EVENT_RELEASE, not even at Close.
 * The core names each such payload in its leak report when it ends; the plug-in
 * checker must report it.
 */
#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Write(void* in, void* out);

#define CHECKER_KEPT_CLASS_1_BITS UINT64_C(0x40) /* the events it takes: class 1, bit 6 */

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00820000);
    result->subscriptionMasks[1] = CHECKER_KEPT_CLASS_1_BITS;
    result->wantsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    _WriteParmsOut* result = (_WriteParmsOut*)out;
    /* Kept, and the address forgotten: nothing will ever release it. */
    if (event->data != NULL) result->keep = 1;
    return 0;
}
