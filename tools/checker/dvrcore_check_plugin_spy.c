/*
 * The spy of dvrcore-check-plugin: an auditing library of the dynamic linker
 * (LD_AUDIT) in the core, it stands between the checked plug-in and the core's
 * event entry, which a witness cannot see. When the core looks up the entries
 * of the library named in CHECK_SPY_LIBRARY_ENV with dlsym, it hands back its
 * own Load, Write, Read, IOCTL and Unload: they call
 * the plug-in's, note which payloads it keeps, and give it an event entry that
 * notes what it sends before passing it on to the core's. Nothing the plug-in
 * sends is changed. Auditing libraries live in a namespace of their own, so
 * the spy interposes nothing and RTLD_NEXT keeps its meaning. What it notes joins the witnesses'
 * records, as role "spy" (see dvrcore_check_plugin_witness.h).
 */
#define _GNU_SOURCE /* gettid, the audit interface */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_check_plugin_witness.h"
#include "dvrcore_plugin.h"

/* Where the plug-in's library stands when it calls its event entry. */
enum Phase { kLive, kDestructors, kClosed };

#define MAX_PAYLOADS 4096

typedef struct Payload {
    const void* data;
    unsigned kept;     /* kept and not yet given back */
    unsigned released; /* given back at least once */
} Payload;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static uintptr_t pluginCookie; /* its link map, once opened */
static DvrcorePluginEntry pluginLoad, pluginWrite, pluginIoctl, pluginUnload, pluginRead;
static DvrcoreEventEntry coreEntry;
static int records = -1;
static int phase = kLive;
static int unloaded; /* its Unload has returned */
static Payload payloads[MAX_PAYLOADS];
static unsigned payloadCount;
static int overflow; /* too many payloads to follow: releases are no longer judged */

/* Function pointers as addresses: through their bytes, as ISO C allows. */
static void* FromEntry(DvrcorePluginEntry entry) {
    void* object;
    memcpy(&object, &entry, sizeof object);
    return object;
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

/* After its Unload the core's main thread only closes the library: a call made
 * on it then comes from the library's destructors. */
static int Phase(void) {
    if (phase == kLive && unloaded && gettid() == getpid()) return kDestructors;
    return phase;
}

static int32_t SpyEvent(_EventParmsIn* in, _EventParmsOut* out) {
    int now, late, wasKept = 0, wasReleased = 0, tracked = 1;
    int32_t status;
    pthread_mutex_lock(&lock);
    now = Phase();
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

/* Read runs on the reader thread and on event threads: the calls are noted so
 * that a crash on one of those threads can be placed. */
static int32_t SpyRead(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    const int reader = read == NULL || (read->data == NULL && read->length == 0);
    int32_t status;
    Note(CHECK_SEEN_SPY_READ_ENTER, "reader=%d", reader);
    status = pluginRead(in, out);
    Note(CHECK_SEEN_SPY_READ_RETURN, "reader=%d", reader);
    return status;
}

static int32_t SpyIoctl(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    const _IoctlParmsOut* result = (const _IoctlParmsOut*)out;
    const int worker = request != NULL && request->code == IOCTL_WORKER;
    int32_t status;
    if (worker) Note(CHECK_SEEN_SPY_WORKER_ENTER, "code=%d", IOCTL_WORKER);
    status = pluginIoctl(in, out);
    if (worker) Note(CHECK_SEEN_SPY_WORKER_RETURN, "code=%d", IOCTL_WORKER);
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

unsigned la_version(unsigned version) {
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

/* Only lookups in the plug-in's library are of interest. */
unsigned la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
    (void)lmid;
    if (pluginCookie != 0 || map == NULL || !IsPlugin(map->l_name)) return 0;
    pluginCookie = (uintptr_t)map;
    *cookie = pluginCookie;
    /* In the core's working directory, beside the witnesses'. */
    records = open(CHECK_WITNESS_RECORDS_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return LA_FLG_BINDTO;
}

/* The core looks up the entries with dlsym: five of them are answered with
 * the spy's, which call the plug-in's. */
static uintptr_t Bind(uintptr_t value, uintptr_t defining, unsigned flags, const char* name) {
    static const struct {
        const char* name;
        DvrcorePluginEntry* real;
        DvrcorePluginEntry spy;
    } entries[] = {{"Load", &pluginLoad, SpyLoad},
                   {"Write", &pluginWrite, SpyWrite},
                   {"Read", &pluginRead, SpyRead},
                   {"IOCTL", &pluginIoctl, SpyIoctl},
                   {"Unload", &pluginUnload, SpyUnload}};
    size_t i;
    void* object = (void*)value;
    if (defining != pluginCookie || (flags & LA_SYMB_DLSYM) == 0 || name == NULL) return value;
    for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        if (strcmp(name, entries[i].name) != 0) continue;
        memcpy(entries[i].real, &object, sizeof object);
        return (uintptr_t)FromEntry(entries[i].spy);
    }
    return value;
}

#if __ELF_NATIVE_CLASS == 64
uintptr_t la_symbind64(Elf64_Sym* symbol, unsigned index, uintptr_t* referring, uintptr_t* defining,
                       unsigned* flags, const char* name) {
    (void)index;
    (void)referring;
    return Bind(symbol->st_value, *defining, *flags, name);
}
#else
uintptr_t la_symbind32(Elf32_Sym* symbol, unsigned index, uintptr_t* referring, uintptr_t* defining,
                       unsigned* flags, const char* name) {
    (void)index;
    (void)referring;
    return Bind(symbol->st_value, *defining, *flags, name);
}
#endif

/* Called once the library's destructors have run. */
unsigned la_objclose(uintptr_t* cookie) {
    if (pluginCookie != 0 && *cookie == pluginCookie) {
        pthread_mutex_lock(&lock);
        phase = kClosed;
        pthread_mutex_unlock(&lock);
    }
    return 0;
}
