/* A plug-in whose Load crashes or never returns, for the inspector's tests:
 * INSPECT_LOAD_CRASH aborts in Load (SIGABRT: a sanitizer runtime leaves it
 * alone, unlike SIGSEGV), INSPECT_LOAD_HANG sleeps in it for good. Nothing else
 * is exported. */
#include <stdlib.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

__attribute__((visibility("default"))) int32_t Load(void* in, void* out);

int32_t Load(void* in, void* out) {
    (void)in;
    (void)out;
#if defined(INSPECT_LOAD_CRASH)
    abort();
#elif defined(INSPECT_LOAD_HANG)
    for (;;) pause();
#endif
    return 0;
}
