/* The smallest full plug-in, for start-up benchmarks: all eight entries, and an
 * identity that the benchmark writes into each copy of the file (after the
 * marker below), so that many copies of one library load side by side without
 * asking the loader who they are. The copy marked "stop" asks the core to stop
 * once it is opened. */
#include <signal.h>
#include <stdint.h>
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

/* "TINYID:" then ten characters: the decimal system ID, or "stop" padded. Read
 * through volatile, so that the compiler keeps the bytes the file carries. */
__attribute__((used)) static volatile const char identity[] = "TINYID:0000000000";

static int IsStopper(void) {
    return identity[7] == 's';
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    uint64_t id = 0;
    int i;
    (void)in;
    if (IsStopper()) {
        result->systemID = UINT64_C(0xF0FFFF);
        return 0;
    }
    for (i = 7; i < 17; ++i) id = id * 10 + (uint64_t)(identity[i] - '0');
    result->systemID = id;
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    if (IsStopper()) kill(getpid(), SIGTERM);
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
