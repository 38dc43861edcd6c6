/*
 * A plug-in that reports the identity CHECKER_ID and nothing else, for the
 * plug-in checker's tests: built with the core's own identity and with a slot
 * index above 255 (both refused by the core), and with slot 0 (accepted, but
 * the guide asks for a slot of one's own).
 */
#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = CHECKER_ID;
    return 0;
}
