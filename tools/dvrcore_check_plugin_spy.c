/*
 * The spy of dvrcore-check-plugin: preloaded into the core, it stands between
 * the checked plug-in and the core's event entry, which a witness cannot see.
 * When the core opens the library named in CHECK_SPY_LIBRARY_ENV and looks up
 * its entries, it hands back its own Load, Write, IOCTL and Unload: they call
 * the plug-in's, note which payloads it keeps, and give it an event entry that
 * notes what it sends before passing it on to the core's. Nothing the plug-in
 * sends is changed. What it notes joins the witnesses' records, as role "spy"
 * (see dvrcore_check_plugin_witness.h).
 */
#define _GNU_SOURCE /* RTLD_NEXT, dlvsym, gettid */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_check_plugin_witness.h"
#include "dvrcore_plugin.h"

void* dlopen(const char* file, int mode);
void* dlsym(void* handle, const char* name);
int dlclose(void* handle);

typedef void* (*DlopenFunction)(const char*, int);
typedef void* (*DlsymFunction)(void*, const char*);
typedef int (*DlcloseFunction)(void*);

/* Where the plug-in's library stands when it calls its event entry. */
enum Phase { kLive, kDestructors, kClosed };

#define MAX_PAYLOADS 4096

typedef struct Payload {
    const void* data;
    unsigned kept;     /* kept and not yet given back */
    unsigned released; /* given back at least once */
} Payload;

static DlsymFunction realDlsym;
static DlopenFunction realDlopen;
static DlcloseFunction realDlclose;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void* pluginHandle;
static DvrcorePluginEntry pluginLoad, pluginWrite, pluginIoctl, pluginUnload;
static DvrcoreEventEntry coreEntry;
static int records = -1;
static int phase = kLive;
static int unloaded; /* its Unload has returned */
static Payload payloads[MAX_PAYLOADS];
static unsigned payloadCount;
static int overflow; /* too many payloads to follow: releases are no longer judged */

/* Function and object pointers converted as dlsym's own result is: through
 * their bytes, which is what ISO C allows. */
#define FROM_OBJECT(target, object)                                                                \
    do {                                                                                           \
        void* from = (object);                                                                     \
        memcpy(&(target), &from, sizeof(target));                                                  \
    } while (0)

static void* FromEntry(DvrcorePluginEntry entry) {
    void* object;
    memcpy(&object, &entry, sizeof object);
    return object;
}

static void FindReal(void) {
    /* dlsym itself cannot be looked up with dlsym. */
    static const char* const versions[] = {"GLIBC_2.34", "GLIBC_2.17", "GLIBC_2.2.5", "GLIBC_2.0"};
    size_t i;
    for (i = 0; realDlsym == NULL && i < sizeof versions / sizeof versions[0]; ++i)
        FROM_OBJECT(realDlsym, dlvsym(RTLD_NEXT, "dlsym", versions[i]));
    if (realDlsym == NULL) return;
    FROM_OBJECT(realDlopen, realDlsym(RTLD_NEXT, "dlopen"));
    FROM_OBJECT(realDlclose, realDlsym(RTLD_NEXT, "dlclose"));
}

__attribute__((format(printf, 2, 3))) static void Note(const char* what, const char* format, ...) {
    char line[512];
    size_t used;
    va_list args;
    ssize_t written;
    struct timespec now;
    if (records < 0) return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    used = (size_t)snprintf(line, sizeof line, "%" PRId64 " spy %s %d ",
                            (int64_t)now.tv_sec * 1000000000 + now.tv_nsec, what, (int)gettid());
    va_start(args, format);
    if (used < sizeof line) vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);
    used = strlen(line);
    if (used + 1 >= sizeof line) used = sizeof line - 2;
    line[used++] = '\n';
    do {
        written = write(records, line, used);
    } while (written < 0 && errno == EINTR);
}

/* Under the lock. */
static Payload* FindPayload(const void* data, int add) {
    unsigned i;
    for (i = 0; i < payloadCount; ++i)
        if (payloads[i].data == data) return &payloads[i];
    if (!add) return NULL;
    if (payloadCount == MAX_PAYLOADS) {
        overflow = 1;
        return NULL;
    }
    payloads[payloadCount].data = data;
    payloads[payloadCount].kept = 0;
    payloads[payloadCount].released = 0;
    return &payloads[payloadCount++];
}

static void Kept(const void* data) {
    Payload* payload;
    pthread_mutex_lock(&lock);
    payload = FindPayload(data, 1);
    if (payload != NULL) ++payload->kept;
    pthread_mutex_unlock(&lock);
}

static const char* PhaseName(int now) {
    return now == kDestructors ? "destructor" : now == kClosed ? "closed" : "unloaded";
}

static int32_t SpyEvent(_EventParmsIn* in, _EventParmsOut* out) {
    int now, late, wasKept = 0, wasReleased = 0, tracked = 1;
    int32_t status;
    pthread_mutex_lock(&lock);
    now = phase;
    late = unloaded || now != kLive;
    if (in != NULL && in->eventType == EVENT_RELEASE) {
        Payload* payload = FindPayload(in->data, 0);
        tracked = !overflow;
        if (payload != NULL) {
            wasKept = payload->kept > 0;
            wasReleased = payload->released > 0;
            if (payload->kept > 0) {
                --payload->kept;
                payload->released = 1;
            }
        }
    }
    pthread_mutex_unlock(&lock);

    status = coreEntry(in, out);
    if (in == NULL || out == NULL) return status;
    if (late)
        Note(CHECK_SEEN_SPY_LATE, "type=0x%" PRIx64 " phase=%s result=%d", in->eventType,
             PhaseName(now), out->result);
    if (in->eventType == EVENT_TO_PARENT && (in->data == NULL || in->length < 16))
        Note(CHECK_SEEN_SPY_SHORT_PACKET, "length=%d null=%d result=%d", in->length,
             in->data == NULL, out->result);
    /* The core knows who holds what: it refuses a release of a payload not held. */
    if (in->eventType == EVENT_RELEASE && tracked && !wasKept && out->result != EVENT_RESULT_OK)
        Note(wasReleased ? CHECK_SEEN_SPY_RELEASED_AGAIN : CHECK_SEEN_SPY_NEVER_KEPT,
             "data=%p result=%d", in->data, out->result);
    return status;
}

static int32_t SpyLoad(void* in, void* out) {
    _LoadParmsIn copy;
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    if (load == NULL || load->eventEntry == NULL) return pluginLoad(in, out);
    memcpy(&copy, load, sizeof copy);
    coreEntry = load->eventEntry;
    copy.eventEntry = SpyEvent;
    return pluginLoad(&copy, out);
}

static int32_t SpyWrite(void* in, void* out) {
    const int32_t status = pluginWrite(in, out);
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    const _WriteParmsOut* result = (const _WriteParmsOut*)out;
    if (event != NULL && result != NULL && result->keep != 0 && event->data != NULL)
        Kept(event->data);
    return status;
}

static int32_t SpyIoctl(void* in, void* out) {
    const int32_t status = pluginIoctl(in, out);
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    const _IoctlParmsOut* result = (const _IoctlParmsOut*)out;
    if (request != NULL && result != NULL && request->code == IOCTL_UPDATE_CONFIG &&
        result->keep != 0 && request->request.data != NULL)
        Kept(request->request.data);
    return status;
}

static int32_t SpyUnload(void* in, void* out) {
    const int32_t status = pluginUnload(in, out);
    pthread_mutex_lock(&lock);
    unloaded = 1;
    pthread_mutex_unlock(&lock);
    return status;
}

static int IsPlugin(const char* file) {
    const char* wanted = getenv(CHECK_SPY_LIBRARY_ENV);
    char* path;
    int same;
    if (file == NULL || wanted == NULL || strchr(file, '/') == NULL) return 0;
    path = realpath(file, NULL);
    same = path != NULL && strcmp(path, wanted) == 0;
    free(path);
    return same;
}

void* dlopen(const char* file, int mode) {
    void* handle;
    pthread_once(&once, FindReal);
    if (realDlopen == NULL) return NULL;
    handle = realDlopen(file, mode);
    if (handle != NULL && IsPlugin(file)) {
        pthread_mutex_lock(&lock);
        if (pluginHandle == NULL) {
            pluginHandle = handle;
            /* In the core's working directory, beside the witnesses'. */
            if (records < 0)
                records = open(CHECK_WITNESS_RECORDS_FILE,
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
        pthread_mutex_unlock(&lock);
    }
    return handle;
}

void* dlsym(void* handle, const char* name) {
    void* found;
    pthread_once(&once, FindReal);
    if (realDlsym == NULL) return NULL;
    found = realDlsym(handle, name);
    if (found == NULL || pluginHandle == NULL || handle != pluginHandle) return found;
    if (strcmp(name, "Load") == 0) {
        FROM_OBJECT(pluginLoad, found);
        return FromEntry(SpyLoad);
    }
    if (strcmp(name, "Write") == 0) {
        FROM_OBJECT(pluginWrite, found);
        return FromEntry(SpyWrite);
    }
    if (strcmp(name, "IOCTL") == 0) {
        FROM_OBJECT(pluginIoctl, found);
        return FromEntry(SpyIoctl);
    }
    if (strcmp(name, "Unload") == 0) {
        FROM_OBJECT(pluginUnload, found);
        return FromEntry(SpyUnload);
    }
    return found;
}

/* Closing the plug-in's library runs its destructors: calls made then come
 * after its Unload, from code about to be unmapped. */
int dlclose(void* handle) {
    int status, mine;
    pthread_once(&once, FindReal);
    if (realDlclose == NULL) return -1;
    pthread_mutex_lock(&lock);
    mine = pluginHandle != NULL && handle == pluginHandle;
    if (mine) phase = kDestructors;
    pthread_mutex_unlock(&lock);
    status = realDlclose(handle);
    if (mine) {
        pthread_mutex_lock(&lock);
        phase = kClosed;
        pthread_mutex_unlock(&lock);
    }
    return status;
}
