/*
 * A plug-in that misuses its event entry in one way, chosen by CHECKER_MISUSE:
 * 1 a packet for the parent shorter than its header, 2 a packet with null
 * data, 3 a kept payload given back twice, 4 a payload given back that it
 * never was given, 5 an event sent from its library's destructor, after Unload.
 * The core answers each with 1 and goes on; the plug-in checker must warn.
 */
#include <stdlib.h>
#include <string.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Unload(void* in, void* out);

#define CHECKER_MISUSE_ID UINT64_C(0x00870000)

#ifndef CHECKER_MISUSE
#error "CHECKER_MISUSE names the misuse"
#endif

static DvrcoreEventEntry sendEvent;
static unsigned writes;
static void* kept;

static int32_t Send(uint64_t type, void* data, int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(CHECKER_MISUSE_ID, type, 0);
    _EventParmsOut answer = DvrcoreEventResultInit();
    event.data = data;
    event.length = length;
    if (sendEvent != NULL) sendEvent(&event, &answer);
    return answer.result;
}

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    sendEvent = load->eventEntry;
    result->systemID = CHECKER_MISUSE_ID;
    result->subscriptionMasks[1] = UINT64_C(0x40);
    result->wantsWrite = 1;
    return 0;
}

int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    _WriteParmsOut* result = (_WriteParmsOut*)out;
    ++writes;
    if (CHECKER_MISUSE == 1 && writes == 1) {
        void* packet = calloc(1, 8); /* the core's once sent, whatever the answer */
        if (packet != NULL) Send(EVENT_TO_PARENT, packet, 8);
    } else if (CHECKER_MISUSE == 2 && writes == 1) {
        Send(EVENT_TO_PARENT, NULL, 16);
    } else if (CHECKER_MISUSE == 3 && writes == 1 && event->data != NULL) {
        kept = event->data;
        result->keep = 1;
    } else if (CHECKER_MISUSE == 3 && writes == 2 && kept != NULL) {
        Send(EVENT_RELEASE, kept, 0);
        Send(EVENT_RELEASE, kept, 0); /* once too often */
    } else if (CHECKER_MISUSE == 4 && writes == 1 && event->data != NULL) {
        static char stray[16]; /* never given to it by the core */
        Send(EVENT_RELEASE, stray, 0);
    }
    return 0;
}

int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

/* Runs when the core closes the library, after Unload. */
__attribute__((destructor)) static void Farewell(void) {
    static char text[] = "gone";
    if (CHECKER_MISUSE == 5) Send(EVENT_CLASS_3, text, sizeof text);
}
