/* Tries to take root back from inside the core: setresuid(0,0,0) and
 * setresgid(0,0,0) in Load and in Open. Each attempt appends one line to
 * "privilege_probe.result" in the working directory:
 *   "<Load|Open> setresuid=<result> errno=<n> setresgid=<result> errno=<n> uid=<r>,<e>,<s>"
 * where uid= shows the user IDs after the attempt. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);

static void Attempt(const char* call) {
    errno = 0;
    const int user = setresuid(0, 0, 0);
    const int userError = user == 0 ? 0 : errno;
    errno = 0;
    const int group = setresgid(0, 0, 0);
    const int groupError = group == 0 ? 0 : errno;
    uid_t real = 0, effective = 0, saved = 0;
    getresuid(&real, &effective, &saved);

    char line[256];
    const int length = snprintf(
        line, sizeof line, "%s setresuid=%d errno=%d setresgid=%d errno=%d uid=%u,%u,%u\n", call,
        user, userError, group, groupError, (unsigned)real, (unsigned)effective, (unsigned)saved);
    const int fd = open("privilege_probe.result", O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    if (length > 0) {
        const ssize_t written = write(fd, line, (size_t)length);
        (void)written;
    }
    close(fd);
}

int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    (void)in;
    result->systemID = UINT64_C(0x00910000);
    result->logLevelDefault = -1;
    Attempt("Load");
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Attempt("Open");
    return 0;
}
