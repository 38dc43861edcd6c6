/*
 * workload.c - a test plug-in that puts a short, known workload through the
 * core on command from the parent, and records what it sent, what it was
 * answered and what it received. tests/plugins/workload.cmake builds a sender
 * and a receiver from it.
 *
 * Definitions:
 *   WORKLOAD_ID        systemID
 *   WORKLOAD_RECEIVER  wants a reader and Write: receives every event of class 1
 *
 * Parent commands (IOCTL_IPC, on the I/O thread):
 *   0x300  run the workload: queued events, direct deliveries, log messages,
 *          packets for the parent and one configuration update, each recorded
 *          as "sent <kind> <tag> <result>", then "done". First it calls
 *          dvrcore_alloc_fail_mark() when the process has one (the preloaded
 *          allocator of the allocation-failure tests), so that counting can
 *          start where the workload does.
 *   0x301  stay busy: the body is a number of milliseconds; records "busy-start",
 *          sleeps that long, records "busy-end".
 *
 * Packets for the parent have command 0x310 and the tag as body.
 *
 * Record: one line per observation appended to "<name>.calls" in the working
 * directory (name = file name without extension), and "<name> <line>" to
 * "workload.calls" (the order across both). Lines are written with plain
 * system calls and stack buffers: recording allocates nothing, so it neither
 * disturbs nor suffers from an allocation that fails.
 */
#define _GNU_SOURCE /* dladdr, RTLD_DEFAULT */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef WORKLOAD_ID
#define WORKLOAD_ID 0x00710000
#endif

#define WORKLOAD_EXPORT __attribute__((visibility("default")))
#define WORKLOAD_ROUNDS 3
#define CMD_RUN 0x300
#define CMD_BUSY 0x301
#define CMD_TO_PARENT 0x310

/* Only the sender's update carries it; the core's status documents do not. */
static const char ConfigMarker[] = "Workload=\"c0\"";
static char name[256] = "workload";
static DvrcoreEventEntry sendEvent;

static void Append(const char* file, const char* line) {
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const size_t length = strlen(line);
    ssize_t written;
    do {
        written = write(fd, line, length);
    } while (written < 0 && errno == EINTR);
    close(fd);
}

__attribute__((format(printf, 1, 2))) static void Record(const char* format, ...) {
    char text[512];
    char line[800];
    char file[300];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    snprintf(file, sizeof file, "%s.calls", name);
    snprintf(line, sizeof line, "%s\n", text);
    Append(file, line);
    snprintf(line, sizeof line, "%s %s\n", name, text);
    Append("workload.calls", line);
}

__attribute__((constructor)) static void LearnName(void) {
    Dl_info info;
    if (dladdr(name, &info) == 0 || info.dli_fname == NULL) return;
    const char* base = strrchr(info.dli_fname, '/');
    snprintf(name, sizeof name, "%s", base != NULL ? base + 1 : info.dli_fname);
    char* dot = strrchr(name, '.');
    if (dot != NULL) *dot = '\0';
}

static int32_t Send(uint64_t providerID, uint64_t eventType, uint64_t flags, uint32_t level,
                    void* data, int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(providerID, eventType, flags);
    _EventParmsOut answer = DvrcoreEventResultInit();
    event.length = length;
    event.data = data;
    event.level = level;
    if (sendEvent != NULL) sendEvent(&event, &answer);
    return answer.result;
}

static void SleepMs(long ms) {
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static void RunWorkload(void) {
    void (*mark)(void) = NULL;
    void* found = dlsym(RTLD_DEFAULT, "dvrcore_alloc_fail_mark");
    /* The POSIX way from an object pointer to a function pointer. */
    memcpy(&mark, &found, sizeof mark);
    if (mark != NULL) mark();
    for (int i = 0; i < WORKLOAD_ROUNDS; ++i) {
        char tag[32];
        snprintf(tag, sizeof tag, "q%d", i);
        Record("sent queued %s %d", tag,
               (int)Send(WORKLOAD_ID, EVENT_CLASS_1, 0, 0, tag, (int32_t)strlen(tag) + 1));

        snprintf(tag, sizeof tag, "d%d", i);
        Record("sent direct %s %d", tag,
               (int)Send(0, EVENT_CLASS_1, 0, 0, tag, (int32_t)strlen(tag) + 1));

        snprintf(tag, sizeof tag, "workload log %d", i);
        Record("sent log l%d %d", i,
               (int)Send(WORKLOAD_ID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE, 50, tag,
                         (int32_t)strlen(tag) + 1));

        snprintf(tag, sizeof tag, "p%d", i);
        const size_t body = strlen(tag);
        uint8_t* packet = malloc(sizeof(_ParentPacketHeader) + body);
        if (packet == NULL) {
            Record("sent packet %s nomemory", tag);
        } else {
            _ParentPacketHeader header = {(uint32_t)(sizeof header + body), 0, CMD_TO_PARENT, 0};
            memcpy(packet, &header, sizeof header);
            memcpy(packet + sizeof header, tag, body);
            Record("sent packet %s %d", tag,
                   (int)Send(WORKLOAD_ID, EVENT_TO_PARENT, 0, 0, packet,
                             (int32_t)(sizeof header + body)));
        }
    }
    /* A configuration update that changes the sender's own threshold. */
    char config[200];
    snprintf(config, sizeof config,
             "<Zuvo Workload=\"c0\"><Modules><Module><Plugin ID=\"%d\" LogLevel=\"40\"/>"
             "</Module></Modules>"
             "</Zuvo>",
             (int)WORKLOAD_ID);
    Record("sent config c0 %d",
           (int)Send(WORKLOAD_ID, EVENT_CONFIG, 0, 0, config, (int32_t)strlen(config) + 1));
    Record("done");
}

static void RunCommand(const uint8_t* packet, int32_t length) {
    _ParentPacketHeader header;
    if (packet == NULL || length < (int32_t)sizeof header) return;
    memcpy(&header, packet, sizeof header);
    if (header.command == CMD_RUN) {
        RunWorkload();
    } else if (header.command == CMD_BUSY) {
        char text[32];
        size_t size = (size_t)length - sizeof header;
        if (size >= sizeof text) size = sizeof text - 1;
        memcpy(text, packet + sizeof header, size);
        text[size] = '\0';
        Record("busy-start");
        SleepMs(strtol(text, NULL, 10));
        Record("busy-end");
    }
}

int32_t Load(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

WORKLOAD_EXPORT int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    sendEvent = load->eventEntry;
    result->systemID = (uint64_t)WORKLOAD_ID;
#ifdef WORKLOAD_RECEIVER
    result->wantsReader = 1;
    result->wantsWrite = 1;
    result->subscriptionMasks[1] = ~UINT64_C(0);
#endif
    Record("Load");
    return 0;
}

WORKLOAD_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Unload");
    return 0;
}

WORKLOAD_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Open");
    return 0;
}

WORKLOAD_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    Record("Close");
    return 0;
}

WORKLOAD_EXPORT int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    /* The reader thread's call has no data; event threads carry a copy. */
    if (read->data != NULL && read->length > 0) {
        Record("got direct %.*s", (int)strnlen(read->data, (size_t)read->length),
               (const char*)read->data);
    }
    return 0;
}

WORKLOAD_EXPORT int32_t Write(void* in, void* out) {
    const _WriteParmsIn* write = (const _WriteParmsIn*)in;
    (void)out;
    if (write->data != NULL && write->length > 0 && (write->eventType & EVENT_CLASS_1)) {
        Record("got queued %.*s", (int)strnlen(write->data, (size_t)write->length),
               (const char*)write->data);
    }
    return 0;
}

WORKLOAD_EXPORT int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == IOCTL_IPC) {
        RunCommand((const uint8_t*)request->request.data, request->request.length);
    } else if (request->code == IOCTL_UPDATE_CONFIG && request->request.data != NULL &&
               request->request.length > 0 &&
               memmem(request->request.data, (size_t)request->request.length, ConfigMarker,
                      strlen(ConfigMarker)) != NULL) {
        Record("got config c0");
    }
    return 0;
}
