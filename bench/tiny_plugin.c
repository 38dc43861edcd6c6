/* The smallest full plug-in, for start-up benchmarks: all eight entries, and an
 * identity taken from the number in its file name (tiny_<n>.so -> slot n + 1),
 * so that many copies of one library load side by side. The copy named
 * tiny_last.so asks the core to stop once it is opened. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Seek(void* in, void* out);
int32_t IOCTL(void* in, void* out);

static const char* OwnName(void) {
    Dl_info info;
    if (dladdr((void*)OwnName, &info) == 0 || info.dli_fname == NULL) return "";
    const char* slash = strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    const char* name = OwnName();
    (void)in;
    if (strncmp(name, "tiny_", 5) == 0) {
        result->systemID = strcmp(name, "tiny_last.so") == 0
                               ? UINT64_C(0xF00000)
                               : (uint64_t)(strtoul(name + 5, NULL, 10) + 1) << 16;
    }
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    if (strcmp(OwnName(), "tiny_last.so") == 0) kill(getpid(), SIGTERM);
    return 0;
}

/* The six empty entries, one a line. */
/* clang-format off */
int32_t Unload(void* in, void* out) { (void)in; (void)out; return 0; }
int32_t Close(void* in, void* out) { (void)in; (void)out; return 0; }
int32_t Read(void* in, void* out) { (void)in; (void)out; return 0; }
int32_t Write(void* in, void* out) { (void)in; (void)out; return 0; }
int32_t Seek(void* in, void* out) { (void)in; (void)out; return 0; }
int32_t IOCTL(void* in, void* out) { (void)in; (void)out; return 0; }
/* clang-format on */
