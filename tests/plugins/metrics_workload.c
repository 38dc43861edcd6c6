/*
 * metrics_workload.c - test plug-ins for "metrics.prom": a sender that, on a
 * command from the parent, sends a known mix of events and records every answer
 * of the core, and a receiver that records every delivery, keeps some payloads
 * and gives part of them back. tests/plugins/metrics_workload.cmake builds both.
 *
 * Definitions:
 *   METRICS_ID        systemID
 *   METRICS_RECEIVER  the receiver: Write for classes 1, 3 and 4, Read for class 1
 *
 * Sender command (IOCTL_IPC, on the I/O thread): 0x400 runs the workload, then
 * records "done".
 * Receiver: keeps every class 3 payload; a class 4 event makes it release the
 * two it kept first, then it records "released-done". It gives back the rest at
 * Unload, after the core has written its last figures.
 *
 * Record: one line per observation appended to "<name>.calls" in the working
 * directory (name = file name without extension):
 *   sent <class> <result>      an event and what the core answered (sender)
 *   write | read | config      a Write, a Read on an event thread, a
 *                              configuration IOCTL (receiver)
 *   kept <length> | released <length> | unload-release <result>
 */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef METRICS_ID
#define METRICS_ID 0x00810000
#endif

#define METRICS_EXPORT __attribute__((visibility("default")))
#define CMD_RUN 0x400
#define CMD_TO_PARENT 0x410
/* What a plug-in writes into the answer before sending: an answer the router
 * did not write shows that the level filter ended the event. */
#define UNANSWERED 12345

static char name[256] = "metrics";
static DvrcorePlugin self;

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
    char line[600];
    char file[300];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    snprintf(file, sizeof file, "%s.calls", name);
    snprintf(line, sizeof line, "%s\n", text);
    Append(file, line);
}

__attribute__((constructor)) static void LearnName(void) {
    Dl_info info;
    if (dladdr(name, &info) == 0 || info.dli_fname == NULL) return;
    const char* base = strrchr(info.dli_fname, '/');
    snprintf(name, sizeof name, "%s", base != NULL ? base + 1 : info.dli_fname);
    char* dot = strrchr(name, '.');
    if (dot != NULL) *dot = '\0';
}

static const char* ResultName(int32_t result) {
    switch (result) {
    case EVENT_RESULT_OK:
        return "accepted";
    case EVENT_RESULT_REFUSED:
        return "refused";
    case EVENT_RESULT_STREAM_NOT_STARTED:
        return "stream_not_started";
    case EVENT_RESULT_STREAM_TOO_LONG:
        return "stream_too_long";
    case EVENT_RESULT_THROTTLED:
        return "throttled";
    case EVENT_RESULT_NO_MEMORY:
        return "no_memory";
    case UNANSWERED:
        return "filtered";
    default:
        return "unexpected";
    }
}

/* Sends and records the answer under `class` (the operator's name of the class). */
static int32_t Send(const char* class, _EventParmsIn* event) {
    _EventParmsOut answer = DvrcoreEventResultInit();
    answer.result = UNANSWERED;
    self.entry(event, &answer);
    Record("sent %s %s", class, ResultName(answer.result));
    return answer.result;
}

static void SendQueued(const char* class, uint64_t eventType, const char* text) {
    _EventParmsIn event = DvrcoreEventInit(METRICS_ID, eventType, 0);
    event.data = (void*)text;
    event.length = (int32_t)strlen(text) + 1;
    Send(class, &event);
}

static void RunWorkload(void) {
    /* Payloads the receiver keeps (class 3), and others it only sees. */
    SendQueued("class3", EVENT_CLASS_3, "kept-0");
    SendQueued("class3", EVENT_CLASS_3, "kept-one");
    SendQueued("class3", EVENT_CLASS_3, "kept-two-22");
    SendQueued("class3", EVENT_CLASS_3, "kept-three-333");
    SendQueued("class3", EVENT_CLASS_3, "kept-four-4444");
    SendQueued("class1", EVENT_CLASS_1, "seen-a");
    SendQueued("class1", EVENT_CLASS_1, "seen-b");

    /* Direct deliveries: provider 0, so the core knows the sender by its thread. */
    for (int i = 0; i < 3; ++i) {
        _EventParmsIn event = DvrcoreEventInit(0, EVENT_CLASS_1, 0);
        event.data = (void*)"direct";
        event.length = 7;
        Send("class1", &event);
    }

    /* The stream gate: a continuing frame first (3), a start, 766 continuing
     * frames, and the 767th continuing one (4). */
    char frame[32] = "frame";
    for (int i = 0; i < 769; ++i) {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_CLASS_0, EVENT_FLAG_STREAM);
        event.data = frame;
        event.length = sizeof frame;
        event.streamStart = i == 1 ? 1 : 0;
        Send("class0", &event);
    }

    /* A payload that cannot be copied (-1), data for a request from a thread
     * that delivers none (1). */
    {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_CLASS_7, 0);
        event.data = frame;
        event.length = -1;
        Send("class7", &event);
    }
    {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_CLASS_8, 0);
        event.data = frame;
        event.length = 4;
        event.requestID = 7;
        Send("class8", &event);
    }

    /* Log events: a message at level 0 without a threshold and a level query end
     * at the level filter; a message at level 50 is queued. */
    {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
        event.data = (void*)"metrics detail";
        event.length = 15;
        event.level = 0;
        Send("log", &event);
    }
    {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY);
        _EventParmsOut answer = DvrcoreEventResultInit();
        self.entry(&event, &answer);
        Record("sent log filtered"); /* the answer is the threshold */
    }
    {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
        event.data = (void*)"metrics warning";
        event.length = 16;
        event.level = 50;
        Send("log", &event);
    }

    /* Two packets for the parent, 16 + 3 bytes each. */
    for (int i = 0; i < 2; ++i) {
        const char body[] = "pkt";
        uint8_t* packet = malloc(sizeof(_ParentPacketHeader) + 3);
        if (packet == NULL) return;
        const _ParentPacketHeader header = {(uint32_t)sizeof header + 3, 0, CMD_TO_PARENT, 0};
        memcpy(packet, &header, sizeof header);
        memcpy(packet + sizeof header, body, 3);
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_TO_PARENT, 0);
        event.data = packet;
        event.length = (int32_t)(sizeof header + 3);
        Send("to_parent", &event);
    }

    /* Tells the receiver to give back two of its payloads. */
    SendQueued("class4", EVENT_CLASS_4, "release");
    Record("done");
}

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Read(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

METRICS_EXPORT int32_t Load(void* in, void* out) {
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    DvrcoreLoad(&self, (const _LoadParmsIn*)in, result, (uint64_t)METRICS_ID);
#ifdef METRICS_RECEIVER
    DvrcoreSubscribe(result, EVENT_CLASS_1 | EVENT_CLASS_3 | EVENT_CLASS_4, ~UINT64_C(0));
    result->wantsReader = 1;
#endif
    return 0;
}

METRICS_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

METRICS_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    return 0;
}

#ifdef METRICS_RECEIVER
static void ReleaseTheRest(void);
#endif

METRICS_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
#ifdef METRICS_RECEIVER
    ReleaseTheRest();
#endif
    return 0;
}

#ifdef METRICS_RECEIVER
static void* keptPayloads[8];
static int32_t keptLengths[8];
static int keptCount;
#endif

#ifdef METRICS_RECEIVER
/* The payloads still kept go back at Unload, after the core's last figures. */
static void ReleaseTheRest(void) {
    for (int i = 2; i < keptCount; ++i) {
        _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_RELEASE, 0);
        event.data = keptPayloads[i];
        _EventParmsOut answer = DvrcoreEventResultInit();
        self.entry(&event, &answer);
        Record("unload-release %s", ResultName(answer.result));
    }
}
#endif

METRICS_EXPORT int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    /* The reader thread's one call has no data; event threads carry a copy. */
    if (read->data != NULL) Record("read");
    return 0;
}

METRICS_EXPORT int32_t Write(void* in, void* out) {
    const _WriteParmsIn* write = (const _WriteParmsIn*)in;
    _WriteParmsOut* result = (_WriteParmsOut*)out;
    Record("write");
#ifdef METRICS_RECEIVER
    if ((write->eventType & EVENT_CLASS_3) != 0 && keptCount < 8) {
        keptPayloads[keptCount] = write->data;
        keptLengths[keptCount] = write->length;
        ++keptCount;
        result->keep = 1;
        Record("kept %d", (int)write->length);
    } else if ((write->eventType & EVENT_CLASS_4) != 0) {
        for (int i = 0; i < 2 && i < keptCount; ++i) {
            _EventParmsIn event = DvrcoreEventInit(METRICS_ID, EVENT_RELEASE, 0);
            event.data = keptPayloads[i];
            _EventParmsOut answer = DvrcoreEventResultInit();
            self.entry(&event, &answer);
            Record("sent release %s", ResultName(answer.result));
            Record("released %d", (int)keptLengths[i]);
        }
        Record("released-done");
    }
#else
    (void)write;
    (void)result;
#endif
    return 0;
}

METRICS_EXPORT int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == IOCTL_UPDATE_CONFIG) {
        Record("config");
    } else if (request->code == IOCTL_IPC && request->request.data != NULL &&
               request->request.length >= (int32_t)sizeof(_ParentPacketHeader)) {
        _ParentPacketHeader header;
        memcpy(&header, request->request.data, sizeof header);
        if (header.command == CMD_RUN) RunWorkload();
    }
    return 0;
}
