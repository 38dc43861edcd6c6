/*
 * probe.c - a configurable test plug-in. It records every call it receives so
 * that the integration tests can see what the core did, in which order and on
 * which thread. tests/plugins/probe.cmake builds it several times with different
 * definitions.
 *
 * Name: the probe's name is its own file name without the last extension, as the
 * core installed it (a copy "zeta.so" of any variant is the probe "zeta"). So one
 * build can be installed under several names.
 *
 * Definitions (all optional):
 *   PROBE_ID                  systemID (default 0x00100000)
 *   PROBE_MASK0 .. PROBE_MASK8 subscriptionMasks elements (default 0); element 5
 *                             is the shut-down key
 *   PROBE_WANTS_WORKER, PROBE_WANTS_READER, PROBE_WANTS_WRITE   flags (default 0)
 *   PROBE_LOG_LEVEL_DEFAULT   logLevelDefault (default 0)
 *   PROBE_LOAD_RESULT, PROBE_LOAD_ERROR       Load's result and error (default 0)
 *   PROBE_OPEN_RESULT                         Open's result
 *   PROBE_CLOSE_RESULT, PROBE_CLOSE_ERROR     Close's result and error
 *   PROBE_UNLOAD_RESULT, PROBE_UNLOAD_ERROR   Unload's result and error
 *   PROBE_EXPORTS             which entries are exported, a sum of
 *                             1 Load, 2 Unload, 4 Open, 8 Close, 16 Read, 32 Write,
 *                             64 Seek, 128 IOCTL (default 255, all)
 *   PROBE_WORKER_UNTIL_CLOSE  the IOCTL_WORKER call returns only after Close
 *   PROBE_READ_UNTIL_CLOSE    the reader thread's Read returns only after Close
 *   PROBE_RETURN_DELAY_MS     those two calls wait this long more after Close
 *   PROBE_EVENT_READ_SLEEP_MS a Read on an event thread sleeps this long
 *   PROBE_DIRECT_AT_OPEN      Open sends a direct delivery (providerID 0, flags 0)
 *                             with this eventType and the payload "<name>"
 *   PROBE_QUEUED_AT_OPEN      Open sends an event of its own with this eventType
 *                             and the payload "<name>", for queued delivery
 *   PROBE_QUERY_LEVEL         Open asks the core for the probe's log threshold
 *   PROBE_RECORD_CAPS         worker and reader record their CapEff line
 *   PROBE_WORKER_MARKER       the worker creates "<name>.worker-running" on start
 *   PROBE_LOAD_AWAIT          a file name: Load waits up to 5 s for it to exist
 *   PROBE_RECORD_MAPS         Unload records every plug-in library still mapped
 *   PROBE_UNDEFINED_SYMBOL    the library needs a symbol nobody defines, so it
 *                             cannot be opened with immediate binding
 *
 * Record: each call appends one line to "<name>.calls" in the working directory
 * and the same line, prefixed by "<name> ", to "probes.calls" (the order across
 * probes). Every line is opened, appended and closed on its own, so lines survive
 * a crash. Line format: "<what> <role>[ <detail>...]", where role is
 *   main    the process's main thread (whatever the call)
 *   worker  inside the IOCTL_WORKER call
 *   reader  a Read without payload off the main thread (the reader thread)
 *   event   a Read with a payload off the main thread (an event thread)
 *   io      an IOCTL_IPC call off the main thread (the I/O thread)
 *   other   anything else
 * Lines:
 *   Load <role>                       LoadAwait <role> found|timeout
 *   Open <role>                       Level <role> <threshold>
 *   Close <role>                      Unload <role>
 *   IOCTL <role> code=<n>             IOCTL-return <role> code=<n>
 *   Read <role> length=<n> requestID=<n>      Read-return <role>
 *   Write <role> eventType=0x<x> flags=0x<x> length=<n>
 *   CapEff <role> <hex>               Mapped <role> <file name>
 *   Command <role> 0x<command> length=<n>     (an IOCTL_IPC packet)
 *   Destructor <role>                 (the library is being unmapped)
 *
 * Parent packets (IOCTL_IPC) are dispatched by their command through the table
 * `commands` below; add a row to give the probe a new command.
 */
#define _GNU_SOURCE /* gettid, dladdr */
#define DVRCORE_PLUGIN_LIBC
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef PROBE_ID
#define PROBE_ID 0x00100000
#endif
#ifndef PROBE_MASK0
#define PROBE_MASK0 0
#endif
#ifndef PROBE_MASK1
#define PROBE_MASK1 0
#endif
#ifndef PROBE_MASK2
#define PROBE_MASK2 0
#endif
#ifndef PROBE_MASK3
#define PROBE_MASK3 0
#endif
#ifndef PROBE_MASK4
#define PROBE_MASK4 0
#endif
#ifndef PROBE_MASK5
#define PROBE_MASK5 0
#endif
#ifndef PROBE_MASK6
#define PROBE_MASK6 0
#endif
#ifndef PROBE_MASK7
#define PROBE_MASK7 0
#endif
#ifndef PROBE_MASK8
#define PROBE_MASK8 0
#endif
#ifndef PROBE_WANTS_WORKER
#define PROBE_WANTS_WORKER 0
#endif
#ifndef PROBE_WANTS_READER
#define PROBE_WANTS_READER 0
#endif
#ifndef PROBE_WANTS_WRITE
#define PROBE_WANTS_WRITE 0
#endif
#ifndef PROBE_LOG_LEVEL_DEFAULT
#define PROBE_LOG_LEVEL_DEFAULT 0
#endif
#ifndef PROBE_LOAD_RESULT
#define PROBE_LOAD_RESULT 0
#endif
#ifndef PROBE_LOAD_ERROR
#define PROBE_LOAD_ERROR 0
#endif
#ifndef PROBE_OPEN_RESULT
#define PROBE_OPEN_RESULT 0
#endif
#ifndef PROBE_CLOSE_RESULT
#define PROBE_CLOSE_RESULT 0
#endif
#ifndef PROBE_CLOSE_ERROR
#define PROBE_CLOSE_ERROR 0
#endif
#ifndef PROBE_UNLOAD_RESULT
#define PROBE_UNLOAD_RESULT 0
#endif
#ifndef PROBE_UNLOAD_ERROR
#define PROBE_UNLOAD_ERROR 0
#endif
#ifndef PROBE_EXPORTS
#define PROBE_EXPORTS 255
#endif
#ifndef PROBE_RETURN_DELAY_MS
#define PROBE_RETURN_DELAY_MS 0
#endif
#ifndef PROBE_EVENT_READ_SLEEP_MS
#define PROBE_EVENT_READ_SLEEP_MS 0
#endif

#define PROBE_EXPORT __attribute__((visibility("default")))
#define PROBE_UNUSED __attribute__((unused))

/* ---- State ------------------------------------------------------------------ */

static char probeName[256] = "probe";
static DvrcorePlugin self; /* the event entry and PROBE_ID, from Load */
static pthread_mutex_t closeLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closeSignal = PTHREAD_COND_INITIALIZER;
static int closed;
static _Thread_local int inWorker;

/* ---- Recording -------------------------------------------------------------- */

static pid_t ThreadId(void) {
    return gettid();
}

static const char* Role(const char* offMainRole) {
    if (ThreadId() == getpid()) return "main";
    if (inWorker) return "worker";
    return offMainRole;
}

static void AppendLine(const char* file, const char* line) {
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const size_t length = strlen(line);
    ssize_t written;
    do {
        written = write(fd, line, length);
    } while (written < 0 && errno == EINTR);
    close(fd);
}

/* The one place every observation goes through. */
__attribute__((format(printf, 1, 2))) static void Record(const char* format, ...) {
    char text[1024];
    char line[1400];
    char file[300];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    snprintf(file, sizeof file, "%s.calls", probeName);
    snprintf(line, sizeof line, "%s\n", text);
    AppendLine(file, line);
    snprintf(line, sizeof line, "%s %s\n", probeName, text);
    AppendLine("probes.calls", line);
}

static PROBE_UNUSED void SleepMs(long ms) {
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

/* Blocks the calling thread until Close has been called. */
static PROBE_UNUSED void AwaitClose(void) {
    pthread_mutex_lock(&closeLock);
    while (!closed) pthread_cond_wait(&closeSignal, &closeLock);
    pthread_mutex_unlock(&closeLock);
    SleepMs(PROBE_RETURN_DELAY_MS);
}

static PROBE_UNUSED void RecordCapabilities(const char* role) {
    char line[256];
    FILE* status = fopen("/proc/thread-self/status", "re");
    if (status == NULL) return;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "CapEff:", 7) == 0) {
            const char* value = line + 7;
            while (*value == ' ' || *value == '\t') ++value;
            line[strcspn(line, "\n")] = '\0';
            Record("CapEff %s %s", role, value);
        }
    }
    fclose(status);
}

/* Every plug-in library under plugins/ or protected-plugins/ still mapped. */
static PROBE_UNUSED void RecordMappedPlugins(void) {
    char line[4096];
    char seen[64][256];
    int count = 0;
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == NULL) return;
    while (fgets(line, sizeof line, maps) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        const char* path = strchr(line, '/');
        if (path == NULL) continue;
        if (strstr(path, "/plugins/") == NULL && strstr(path, "/protected-plugins/") == NULL)
            continue;
        const char* name = strrchr(path, '/') + 1;
        int known = 0;
        for (int i = 0; i < count; ++i) known = known || strcmp(seen[i], name) == 0;
        if (known || count == 64) continue;
        snprintf(seen[count++], sizeof seen[0], "%s", name);
        Record("Mapped %s %s", Role("other"), name);
    }
    fclose(maps);
}

/* ---- Commands from the parent (IOCTL_IPC) --------------------------------------- */

/* Sends the packet body (a text) as a log message of the probe at level 50. */
static void CommandLog(const uint8_t* body, size_t length) {
    DvrcoreLog(&self, 50, "%.*s", (int)length, (const char*)body);
}

struct ProbeCommand {
    uint32_t command;
    void (*run)(const uint8_t* body, size_t length);
};

static const struct ProbeCommand commands[] = {
    {0x100, CommandLog},
};

static void RunCommand(const uint8_t* packet, int32_t length) {
    _ParentPacketHeader header;
    if (packet == NULL || length < (int32_t)sizeof header) return;
    memcpy(&header, packet, sizeof header);
    Record("Command %s 0x%x length=%d", Role("io"), header.command, (int)length);
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
        if (commands[i].command == header.command) {
            commands[i].run(packet + sizeof header, (size_t)length - sizeof header);
        }
    }
}

/* ---- Entries --------------------------------------------------------------------- */

#ifdef PROBE_UNDEFINED_SYMBOL
extern int probe_symbol_nobody_defines(void);
#endif

/* The probe's name: its own file name without the last extension. Learnt when
 * the library is mapped, so that even a library without Load records. */
__attribute__((constructor)) static void LearnName(void) {
    Dl_info info;
    if (dladdr(probeName, &info) == 0 || info.dli_fname == NULL) return;
    const char* base = strrchr(info.dli_fname, '/');
    base = base != NULL ? base + 1 : info.dli_fname;
    snprintf(probeName, sizeof probeName, "%s", base);
    char* dot = strrchr(probeName, '.');
    if (dot != NULL) *dot = '\0';
}

static PROBE_UNUSED int32_t ProbeLoad(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    const uint64_t masks[DVRCORE_SUBSCRIPTION_CLASSES] = {PROBE_MASK0, PROBE_MASK1, PROBE_MASK2,
                                                          PROBE_MASK3, PROBE_MASK4, PROBE_MASK5,
                                                          PROBE_MASK6, PROBE_MASK7, PROBE_MASK8};

    DvrcoreLoad(&self, load, result, (uint64_t)(PROBE_ID));
    Record("Load %s", Role("other"));
#ifdef PROBE_UNDEFINED_SYMBOL
    probe_symbol_nobody_defines();
#endif
#ifdef PROBE_LOAD_AWAIT
    {
        int found = 0;
        for (int i = 0; i < 500 && !found; ++i) {
            found = access(PROBE_LOAD_AWAIT, F_OK) == 0;
            if (!found) SleepMs(10);
        }
        Record("LoadAwait %s %s", Role("other"), found ? "found" : "timeout");
    }
#endif
    memcpy(result->subscriptionMasks, masks, sizeof masks);
    result->wantsWorker = PROBE_WANTS_WORKER;
    result->wantsReader = PROBE_WANTS_READER;
    result->wantsWrite = PROBE_WANTS_WRITE;
    result->error = PROBE_LOAD_ERROR;
    result->logLevelDefault = PROBE_LOG_LEVEL_DEFAULT;
    return PROBE_LOAD_RESULT;
}

static PROBE_UNUSED int32_t ProbeUnload(void* in, void* out) {
    (void)in;
    Record("Unload %s", Role("other"));
#ifdef PROBE_RECORD_MAPS
    RecordMappedPlugins();
#endif
    ((_UnloadParmsOut*)out)->error = PROBE_UNLOAD_ERROR;
    return PROBE_UNLOAD_RESULT;
}

static PROBE_UNUSED int32_t ProbeOpen(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Open %s", Role("other"));
#ifdef PROBE_QUERY_LEVEL
    Record("Level %s %d", Role("other"), (int)DvrcoreLogLevel(&self));
#endif
#ifdef PROBE_DIRECT_AT_OPEN
    {
        _EventParmsIn event = DvrcoreEventInit(0, PROBE_DIRECT_AT_OPEN, 0); /* direct delivery */
        event.data = probeName;
        event.length = (int32_t)strlen(probeName) + 1;
        DvrcoreSend(&self, &event);
    }
#endif
#ifdef PROBE_QUEUED_AT_OPEN
    DvrcoreSendEvent(&self, PROBE_QUEUED_AT_OPEN, 0, probeName, (int32_t)strlen(probeName) + 1);
#endif
    return PROBE_OPEN_RESULT;
}

static PROBE_UNUSED int32_t ProbeClose(void* in, void* out) {
    (void)in;
    Record("Close %s", Role("other"));
    pthread_mutex_lock(&closeLock);
    closed = 1;
    pthread_cond_broadcast(&closeSignal);
    pthread_mutex_unlock(&closeLock);
    ((_CloseParmsOut*)out)->error = PROBE_CLOSE_ERROR;
    return PROBE_CLOSE_RESULT;
}

static PROBE_UNUSED int32_t ProbeRead(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    const int reader = read->data == NULL;
    const char* role = Role(reader ? "reader" : "event");
    Record("Read %s length=%d requestID=%llu", role, (int)read->length,
           (unsigned long long)read->requestID);
    if (reader) {
#ifdef PROBE_RECORD_CAPS
        RecordCapabilities(role);
#endif
#ifdef PROBE_READ_UNTIL_CLOSE
        AwaitClose();
#endif
    } else {
        SleepMs(PROBE_EVENT_READ_SLEEP_MS);
    }
    Record("Read-return %s", role);
    return 0;
}

static PROBE_UNUSED int32_t ProbeWrite(void* in, void* out) {
    const _WriteParmsIn* write = (const _WriteParmsIn*)in;
    (void)out;
    Record("Write %s eventType=0x%llx flags=0x%llx length=%d", Role("other"),
           (unsigned long long)write->eventType, (unsigned long long)write->flags,
           (int)write->length);
    return 0;
}

static PROBE_UNUSED int32_t ProbeSeek(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Seek %s", Role("other"));
    return 0;
}

static PROBE_UNUSED int32_t ProbeIoctl(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == IOCTL_WORKER) inWorker = 1;
    const char* role = Role(request->code == IOCTL_IPC ? "io" : "other");
    Record("IOCTL %s code=%u", role, (unsigned)request->code);
    if (request->code == IOCTL_WORKER) {
#ifdef PROBE_WORKER_MARKER
        char marker[300];
        snprintf(marker, sizeof marker, "%s.worker-running", probeName);
        AppendLine(marker, "");
#endif
#ifdef PROBE_RECORD_CAPS
        RecordCapabilities(role);
#endif
#ifdef PROBE_WORKER_UNTIL_CLOSE
        AwaitClose();
#endif
    } else if (request->code == IOCTL_IPC) {
        RunCommand((const uint8_t*)request->request.data, request->request.length);
    }
    Record("IOCTL-return %s code=%u", role, (unsigned)request->code);
    if (request->code == IOCTL_WORKER) inWorker = 0;
    return 0;
}

__attribute__((destructor)) static void ProbeUnmapped(void) {
    Record("Destructor %s", Role("other"));
}

/* The exported entries, as PROBE_EXPORTS selects them. */
int32_t Load(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t Seek(void* in, void* out);
int32_t IOCTL(void* in, void* out);

#if (PROBE_EXPORTS) & 1
PROBE_EXPORT int32_t Load(void* in, void* out) {
    return ProbeLoad(in, out);
}
#endif
#if (PROBE_EXPORTS) & 2
PROBE_EXPORT int32_t Unload(void* in, void* out) {
    return ProbeUnload(in, out);
}
#endif
#if (PROBE_EXPORTS) & 4
PROBE_EXPORT int32_t Open(void* in, void* out) {
    return ProbeOpen(in, out);
}
#endif
#if (PROBE_EXPORTS) & 8
PROBE_EXPORT int32_t Close(void* in, void* out) {
    return ProbeClose(in, out);
}
#endif
#if (PROBE_EXPORTS) & 16
PROBE_EXPORT int32_t Read(void* in, void* out) {
    return ProbeRead(in, out);
}
#endif
#if (PROBE_EXPORTS) & 32
PROBE_EXPORT int32_t Write(void* in, void* out) {
    return ProbeWrite(in, out);
}
#endif
#if (PROBE_EXPORTS) & 64
PROBE_EXPORT int32_t Seek(void* in, void* out) {
    return ProbeSeek(in, out);
}
#endif
#if (PROBE_EXPORTS) & 128
PROBE_EXPORT int32_t IOCTL(void* in, void* out) {
    return ProbeIoctl(in, out);
}
#endif
