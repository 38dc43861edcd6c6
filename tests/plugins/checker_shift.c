/*
 * A plug-in whose identity or parent-packet target is built with the other
 * one's slot shift: CHECKER_SHIFT_ID is its systemID; with CHECKER_SHIFT_TARGET
 * it sends one packet to the parent with that target for every event it is
 * given (class 1, bit 6). The plug-in checker must warn about the shift.
 */
#include <stdlib.h>
#include <string.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Write(void* in, void* out);

static DvrcoreEventEntry sendEvent;

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    sendEvent = load->eventEntry;
    result->systemID = (uint64_t)(CHECKER_SHIFT_ID);
    result->subscriptionMasks[1] = UINT64_C(0x40);
    result->wantsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
#ifdef CHECKER_SHIFT_TARGET
    _ParentPacketHeader header = {sizeof header, (uint32_t)(CHECKER_SHIFT_TARGET), 2, 0};
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    void* packet = malloc(sizeof header);
    (void)in;
    (void)out;
    if (packet == NULL) return 0;
    memcpy(packet, &header, sizeof header);
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.providerID = (uint64_t)(CHECKER_SHIFT_ID);
    event.eventType = EVENT_TO_PARENT;
    event.data = packet;
    event.length = (int32_t)sizeof header;
    sendEvent(&event, &answer); /* the buffer is the core's now */
#else
    (void)in;
    (void)out;
#endif
    return 0;
}
