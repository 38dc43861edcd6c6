/*
 * soak_plugin.c - plug-ins that keep the core busy for the soak and fault tests,
 * and count everything they send and receive. tests/plugins/soak.cmake builds it
 * in several roles:
 *
 *   SOAK_SOURCE  drives traffic from its worker thread: queued events with
 *                payloads (class 1), stream events with starts and refusals
 *                (class 0), direct deliveries with requests and cancels (class 3),
 *                packets for the parent, configuration updates for the sink B slot,
 *                log lines. Takes commands from the parent (IOCTL_IPC).
 *   SOAK_SINK    receives queued events through Write, checks every payload,
 *                keeps some payloads (and configuration documents) and gives them
 *                back later from a thread of its own.
 *   SOAK_READER  receives direct deliveries on event threads and answers each with
 *                a few events for its request (flow-controlled by the core), logs
 *                from its reader thread until Close.
 *
 * Options: SOAK_ID (systemID), SOAK_READ_SLEEP_MS (a reader's event-thread Read
 * sleeps this long first), SOAK_AFTER_CLOSE_MS (a source keeps sending from a
 * thread of its own this long after Close), SOAK_REPORT_STATUS (a source sends
 * every status document it receives to the parent), SOAK_NO_TRAFFIC (a source
 * sends only what the parent asks for).
 *
 * Counts are written at Unload to "<name>.soak" in the working directory, one
 * "key value" line each, where <name> is the library's file name without ".so".
 *
 * Packets between the parent and the source (commands, little-endian u32 header):
 *   parent -> source 0x300 traffic (body: u64 sequence number, from 1 up)
 *                    0x301 quiesce: stop traffic, answer 0x401 when every packet
 *                          sent before it has been handed to the core
 *                    0x302 burst (body: u32 count): that many direct deliveries
 *                    0x303 configuration (body: i32 ID, i32 LogLevel)
 *   source -> parent 0x400 traffic (body: u64 sequence number, increasing)
 *                    0x401 quiet
 *                    0x402 a status document (body: its text)
 */
#define _GNU_SOURCE /* gettid, dladdr */
#define DVRCORE_PLUGIN_LIBC
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef SOAK_ID
#define SOAK_ID 0x00700000
#endif
#ifndef SOAK_READ_SLEEP_MS
#define SOAK_READ_SLEEP_MS 0
#endif
#ifndef SOAK_AFTER_CLOSE_MS
#define SOAK_AFTER_CLOSE_MS 0
#endif

#ifdef SOAK_NO_TRAFFIC
#define SOAK_TRAFFIC 0
#else
#define SOAK_TRAFFIC 1
#endif

#define SOAK_EXPORT __attribute__((visibility("default")))
#define SOAK_UNUSED __attribute__((unused))

/* Identities of the roles, shared by every build. */
#define SOAK_SINK_B_ID 0x00730000

#define SOAK_MAGIC 0x4B414F53u /* "SOAK" */
enum { KIND_QUEUED = 1, KIND_STREAM = 2, KIND_DIRECT = 3, KIND_RESPONSE = 4, KIND_LATE = 5 };

/* Every payload the soak plug-ins send starts with this. */
typedef struct {
    uint32_t magic;
    uint32_t kind;
    uint64_t sequence;
    uint32_t size;      /* whole payload, header included */
    uint32_t checksum;  /* of the bytes after the header */
    uint32_t responses; /* direct deliveries: events the reader answers with */
    uint32_t reserved;
} SoakPayload;

/* ---- Counters ------------------------------------------------------------------ */

/* One table for every role, so the counts file is written by one function. */
enum {
    QUEUED_OK,
    QUEUED_REFUSED,
    STREAM_OK,
    STREAM_REFUSED,
    STREAM_MISMATCH,
    DIRECT_SENT,
    CANCELS_SENT,
    PARENT_OK,
    PARENT_REFUSED,
    CONFIG_OK,
    CONFIG_REFUSED,
    IPC_RECEIVED,
    IPC_OUT_OF_ORDER,
    QUEUED_RECEIVED,
    STREAM_RECEIVED,
    RESPONSE_RECEIVED,
    BAD_PAYLOADS,
    OUT_OF_ORDER,
    OTHER_RECEIVED,
    KEPT,
    RELEASED,
    RELEASE_REFUSED,
    SOAK_CONFIG_RECEIVED,
    STATUS_RECEIVED,
    DIRECT_READS,
    READS_MAX_ACTIVE,
    RESPONSES_OK,
    RESPONSES_REFUSED,
    LOG_SENT,
    LATE_OK,
    LATE_REFUSED,
    LATE_OTHER,
    COUNTER_COUNT
};
static const char* const counterNames[COUNTER_COUNT] = {"queued_ok",
                                                        "queued_refused",
                                                        "stream_ok",
                                                        "stream_refused",
                                                        "stream_mismatch",
                                                        "direct_sent",
                                                        "cancels_sent",
                                                        "parent_ok",
                                                        "parent_refused",
                                                        "config_ok",
                                                        "config_refused",
                                                        "ipc_received",
                                                        "ipc_out_of_order",
                                                        "queued_received",
                                                        "stream_received",
                                                        "response_received",
                                                        "bad_payloads",
                                                        "out_of_order",
                                                        "other_received",
                                                        "kept",
                                                        "released",
                                                        "release_refused",
                                                        "soak_config_received",
                                                        "status_received",
                                                        "direct_reads",
                                                        "reads_max_active",
                                                        "responses_ok",
                                                        "responses_refused",
                                                        "log_sent",
                                                        "late_ok",
                                                        "late_refused",
                                                        "late_other"};
static atomic_ullong counters[COUNTER_COUNT];

static void Count(int counter) {
    atomic_fetch_add(&counters[counter], 1);
}

/* ---- State ------------------------------------------------------------------------ */

static char name[256] = "soak";
static DvrcorePlugin self; /* the event entry and SOAK_ID, from Load */
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateSignal = PTHREAD_COND_INITIALIZER;
static int closed;
static atomic_int activeReads;

static SOAK_UNUSED void SleepMs(long ms) {
    struct timespec rest = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

static SOAK_UNUSED int IsClosed(void) {
    pthread_mutex_lock(&stateLock);
    const int result = closed;
    pthread_mutex_unlock(&stateLock);
    return result;
}

/* Waits until Close or for `ms`, whichever comes first; true when closed. */
static SOAK_UNUSED int WaitClosed(long ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&stateLock);
    while (!closed && pthread_cond_timedwait(&stateSignal, &stateLock, &until) == 0) {
    }
    const int result = closed;
    pthread_mutex_unlock(&stateLock);
    return result;
}

/* A small per-thread random number generator (xorshift). */
static _Thread_local uint64_t randomState;
static SOAK_UNUSED uint32_t Random(uint32_t below) {
    if (randomState == 0) randomState = (uint64_t)gettid() * 0x9E3779B97F4A7C15ull + 1;
    randomState ^= randomState << 13;
    randomState ^= randomState >> 7;
    randomState ^= randomState << 17;
    return below == 0 ? 0 : (uint32_t)(randomState % below);
}

/* ---- Payloads ------------------------------------------------------------------------ */

static uint32_t Checksum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 2166136261u;
    for (size_t i = 0; i < length; ++i) sum = (sum ^ bytes[i]) * 16777619u;
    return sum;
}

/* A payload of `size` bytes (at least the header) in `buffer`. */
static SOAK_UNUSED void FillPayload(uint8_t* buffer, uint32_t size, uint32_t kind,
                                    uint64_t sequence, uint32_t responses) {
    SoakPayload header = {SOAK_MAGIC, kind, sequence, size, 0, responses, 0};
    for (uint32_t i = sizeof header; i < size; ++i) buffer[i] = (uint8_t)(sequence * 31 + i);
    header.checksum = Checksum(buffer + sizeof header, size - sizeof header);
    memcpy(buffer, &header, sizeof header);
}

/* The header of a payload that is whole and intact, or false. */
static SOAK_UNUSED int ReadPayload(const void* data, int32_t length, SoakPayload* header) {
    if (data == NULL || length < (int32_t)sizeof *header) return 0;
    memcpy(header, data, sizeof *header);
    if (header->magic != SOAK_MAGIC || header->size != (uint32_t)length) return 0;
    return header->checksum ==
           Checksum((const uint8_t*)data + sizeof *header, (size_t)length - sizeof *header);
}

/* ---- Talking to the core ----------------------------------------------------------------- */

static int32_t Send(uint64_t providerID, uint64_t eventType, uint64_t flags, uint64_t requestID,
                    void* data, int32_t length, uint8_t streamStart) {
    _EventParmsIn event = DvrcoreEventInit(providerID, eventType, flags);
    event.length = length;
    event.data = data;
    event.requestID = requestID;
    event.streamStart = streamStart;
    return DvrcoreSend(&self, &event);
}

/* A log line at level 50 that names the sender and the thread it came from. */
static SOAK_UNUSED void Log(const char* thread) {
    const unsigned long long n = atomic_fetch_add(&counters[LOG_SENT], 1) + 1;
    DvrcoreLog(&self, 50, "soak-log %s %s %llu", name, thread, n);
}

/* A packet for the source's slot of the parent; the buffer becomes the core's. */
static SOAK_UNUSED int32_t SendToParent(uint32_t command, const void* body, uint32_t length) {
    return DvrcoreSendToParent(&self, command, 0, body, length);
}

/* ---- The name and the counts file ------------------------------------------------------- */

static void LearnName(void) {
    Dl_info info;
    if (dladdr((void*)name, &info) == 0 || info.dli_fname == NULL) return;
    const char* base = strrchr(info.dli_fname, '/');
    base = base != NULL ? base + 1 : info.dli_fname;
    snprintf(name, sizeof name, "%s", base);
    char* dot = strrchr(name, '.');
    if (dot != NULL) *dot = '\0';
}

static void WriteCounts(void) {
    char file[300];
    char text[4096];
    size_t used = 0;
    for (int i = 0; i < COUNTER_COUNT && used < sizeof text; ++i) {
        used += (size_t)snprintf(text + used, sizeof text - used, "%s %llu\n", counterNames[i],
                                 (unsigned long long)atomic_load(&counters[i]));
    }
    if (used > sizeof text) used = sizeof text;
    snprintf(file, sizeof file, "%s.soak", name);
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (size_t done = 0; done < used;) {
        const ssize_t n = write(fd, text + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
}

/* ---- Kept payloads: a sink gives them back later, from its own thread ----------------------- */

#define KEPT_MAX 4096
typedef struct {
    void* data;
    struct timespec since;
} KeptPayload;
static KeptPayload kept[KEPT_MAX];
static int keptCount;
static pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
static SOAK_UNUSED pthread_t releaser;
static SOAK_UNUSED int releaserRunning;

static SOAK_UNUSED long ElapsedMs(const struct timespec* since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

/* True when the payload was taken: the caller then sets keep. */
static SOAK_UNUSED int Keep(void* data) {
    int taken = 0;
    pthread_mutex_lock(&keptLock);
    if (data != NULL && keptCount < KEPT_MAX) {
        kept[keptCount].data = data;
        clock_gettime(CLOCK_MONOTONIC, &kept[keptCount].since);
        ++keptCount;
        taken = 1;
    }
    pthread_mutex_unlock(&keptLock);
    if (taken) Count(KEPT);
    return taken;
}

/* Gives back the payloads kept for at least `ms` (all of them when ms < 0). */
static SOAK_UNUSED int ReleaseKept(long ms) {
    void* due[KEPT_MAX];
    int dueCount = 0;
    pthread_mutex_lock(&keptLock);
    int left = 0;
    for (int i = 0; i < keptCount; ++i) {
        if (ms < 0 || ElapsedMs(&kept[i].since) >= ms) {
            due[dueCount++] = kept[i].data;
        } else {
            kept[left++] = kept[i];
        }
    }
    keptCount = left;
    pthread_mutex_unlock(&keptLock);
    for (int i = 0; i < dueCount; ++i) {
        const int32_t result = Send(SOAK_ID, EVENT_RELEASE, 0, 0, due[i], 0, 0);
        Count(result == EVENT_RESULT_OK ? RELEASED : RELEASE_REFUSED);
    }
    return dueCount;
}

static SOAK_UNUSED void* Releaser(void* unused) {
    (void)unused;
    unsigned long rounds = 0;
    while (!WaitClosed(5)) {
        ReleaseKept(20);
        if (++rounds % 100 == 0) Log("own");
    }
    ReleaseKept(-1);
    return NULL;
}

/* ---- Source -------------------------------------------------------------------------------- */

#ifdef SOAK_SOURCE
static atomic_int quiesce;
static atomic_uint burstRequested;
static atomic_int configID, configLevel, configRequested;
static uint64_t lastIpcSequence; /* I/O thread only */

/* The stream gate as the source expects it to answer. */
typedef struct {
    int running;         /* the core holds a stream for this provider */
    uint32_t continuing; /* continuing events accepted since the last start */
    uint32_t planned;    /* continuing events to send before the next start */
} StreamState;

static void SendStreamEvent(StreamState* stream, uint64_t* sequence) {
    uint8_t payload[64];
    int start;
    int32_t expected;
    if (!stream->running) {
        start = Random(4) != 0; /* now and then a continuing event with no stream */
        expected = start ? EVENT_RESULT_OK : EVENT_RESULT_STREAM_NOT_STARTED;
    } else {
        start = stream->continuing >= stream->planned;
        expected =
            !start && stream->continuing >= 766 ? EVENT_RESULT_STREAM_TOO_LONG : EVENT_RESULT_OK;
    }
    FillPayload(payload, sizeof payload, KIND_STREAM, *sequence, 0);
    const int32_t result =
        Send(SOAK_ID, EVENT_CLASS_0, EVENT_FLAG_STREAM, 0, payload, sizeof payload, start ? 1 : 0);
    if (result == EVENT_RESULT_REFUSED) {
        Count(STREAM_REFUSED); /* the core is stopping */
        return;
    }
    if (result != expected) Count(STREAM_MISMATCH);
    if (result == EVENT_RESULT_OK) {
        Count(STREAM_OK);
        ++*sequence;
    } else {
        Count(STREAM_REFUSED);
    }
    if (start) {
        stream->running = 1;
        stream->continuing = 0;
        /* Now and then past the 766 continuing events a stream may carry. */
        stream->planned = Random(3) == 0 ? 800 : 50 + Random(400);
    } else if (expected == EVENT_RESULT_STREAM_TOO_LONG) {
        stream->running = 0; /* the core dropped the stream */
    } else if (stream->running) {
        ++stream->continuing;
    }
}

static void SendDirect(uint64_t* request) {
    uint8_t payload[128];
    const uint64_t requestID = ((uint64_t)SOAK_ID << 24) | ++*request;
    FillPayload(payload, sizeof payload, KIND_DIRECT, *request, 1 + Random(5));
    Send(0, EVENT_CLASS_3, 0, requestID, payload, sizeof payload, 0);
    Count(DIRECT_SENT);
    if (Random(4) == 0) {
        Send(0, EVENT_CANCEL, 0, requestID, NULL, 0, 0);
        Count(CANCELS_SENT);
    }
}

static void SendConfiguration(int id, int level) {
    char text[256];
    snprintf(text, sizeof text,
             "<Soak Delta=\"1\"><Modules><Module><Plugin ID=\"%d\" LogLevel=\"%d\"/></Module>"
             "</Modules></Soak>",
             id, level);
    const int32_t result = Send(SOAK_ID, EVENT_CONFIG, 0, 0, text, (int32_t)strlen(text) + 1, 0);
    Count(result == EVENT_RESULT_OK ? CONFIG_OK : CONFIG_REFUSED);
}

static void RunTraffic(void) {
    uint64_t queuedSequence = 1, streamSequence = 1, parentSequence = 1, request = 0;
    StreamState stream = {0, 0, 0};
    uint8_t* buffer = malloc(4096);
    unsigned long round = 0;
    int level = 10;
    while (buffer != NULL && !IsClosed() && !atomic_load(&quiesce)) {
        ++round;
        if (SOAK_TRAFFIC) {
            const uint32_t size =
                (uint32_t)sizeof(SoakPayload) + Random(4096 - sizeof(SoakPayload));
            FillPayload(buffer, size, KIND_QUEUED, queuedSequence, 0);
            if (Send(SOAK_ID, EVENT_CLASS_1, 0, 0, buffer, (int32_t)size, 0) == EVENT_RESULT_OK) {
                Count(QUEUED_OK);
                ++queuedSequence;
            } else {
                Count(QUEUED_REFUSED);
            }
            SendStreamEvent(&stream, &streamSequence);
            if (round % 10 == 0) SendDirect(&request);
            if (round % 5 == 0) {
                const int32_t result = SendToParent(0x400, &parentSequence, sizeof parentSequence);
                if (result == EVENT_RESULT_OK) {
                    Count(PARENT_OK);
                    ++parentSequence;
                } else {
                    Count(PARENT_REFUSED);
                }
            }
            if (round % 200 == 0) {
                SendConfiguration(SOAK_SINK_B_ID, level);
                level = level == 10 ? 20 : 10;
            }
            if (round % 20 == 0) Log("worker");
        }
        const unsigned burst = atomic_exchange(&burstRequested, 0);
        for (unsigned i = 0; i < burst; ++i) SendDirect(&request);
        if (atomic_exchange(&configRequested, 0))
            SendConfiguration(atomic_load(&configID), atomic_load(&configLevel));
        SleepMs(2);
    }
    free(buffer);
    if (atomic_load(&quiesce)) {
        /* The last configuration update is applied once its status document is here
         * (one more came at start-up). */
        for (int i = 0; i < 1000 && atomic_load(&counters[STATUS_RECEIVED]) <
                                        atomic_load(&counters[CONFIG_OK]) + 1;
             ++i)
            SleepMs(10);
        /* Everything above was handed to the core before this; packets leave in order. */
        SendToParent(0x401, NULL, 0);
    }
}

#if SOAK_AFTER_CLOSE_MS > 0
/* Keeps sending after Close: every ordinary event must be refused, nothing may crash. */
static pthread_t lateSender;
static int lateSenderRunning;
static void* LateSender(void* unused) {
    (void)unused;
    while (!IsClosed()) SleepMs(1);
    struct timespec since;
    clock_gettime(CLOCK_MONOTONIC, &since);
    uint8_t payload[96];
    uint64_t sequence = 1;
    while (ElapsedMs(&since) < SOAK_AFTER_CLOSE_MS) {
        FillPayload(payload, sizeof payload, KIND_LATE, sequence++, 0);
        const int32_t queued = Send(SOAK_ID, EVENT_CLASS_1, 0, 0, payload, sizeof payload, 0);
        const int32_t stream =
            Send(SOAK_ID, EVENT_CLASS_0, EVENT_FLAG_STREAM, 0, payload, sizeof payload, 1);
        const int32_t config = Send(SOAK_ID, EVENT_CONFIG, 0, 0, payload, sizeof payload, 0);
        const int32_t results[3] = {queued, stream, config};
        for (int i = 0; i < 3; ++i) {
            if (results[i] == EVENT_RESULT_OK) {
                Count(LATE_OK);
            } else if (results[i] == EVENT_RESULT_REFUSED) {
                Count(LATE_REFUSED);
            } else {
                Count(LATE_OTHER);
            }
        }
        Log("late");
        SleepMs(1);
    }
    return NULL;
}
#endif

static void OnParentPacket(const uint8_t* packet, int32_t length) {
    _ParentPacketHeader header;
    if (packet == NULL || length < (int32_t)sizeof header) return;
    memcpy(&header, packet, sizeof header);
    const uint8_t* body = packet + sizeof header;
    const size_t bodyLength = (size_t)length - sizeof header;
    if (header.command == 0x300 && bodyLength >= 8) {
        uint64_t sequence;
        memcpy(&sequence, body, sizeof sequence);
        if (sequence != lastIpcSequence + 1) Count(IPC_OUT_OF_ORDER);
        lastIpcSequence = sequence;
        if (atomic_fetch_add(&counters[IPC_RECEIVED], 1) % 50 == 0) Log("io");
    } else if (header.command == 0x301) {
        atomic_store(&quiesce, 1);
    } else if (header.command == 0x302 && bodyLength >= 4) {
        uint32_t count;
        memcpy(&count, body, sizeof count);
        atomic_fetch_add(&burstRequested, count);
    } else if (header.command == 0x303 && bodyLength >= 8) {
        int32_t values[2];
        memcpy(values, body, sizeof values);
        atomic_store(&configID, values[0]);
        atomic_store(&configLevel, values[1]);
        atomic_store(&configRequested, 1);
    }
}
#endif /* SOAK_SOURCE */

/* ---- Entries ------------------------------------------------------------------------------- */

SOAK_EXPORT int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    LearnName();
    DvrcoreLoad(&self, load, result, SOAK_ID);
#ifdef SOAK_SOURCE
    result->wantsWorker = 1;
#endif
#ifdef SOAK_SINK
    result->wantsWrite = 1;
    result->subscriptionMasks[0] = ~UINT64_C(0); /* stream events */
    result->subscriptionMasks[1] = ~UINT64_C(0); /* queued events */
    result->subscriptionMasks[3] = ~UINT64_C(0); /* answers to requests */
#endif
#ifdef SOAK_READER
    result->wantsReader = 1;
    result->subscriptionMasks[3] = ~UINT64_C(0); /* direct deliveries */
#endif
    return 0;
}

SOAK_EXPORT int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
#ifdef SOAK_SINK
    releaserRunning = pthread_create(&releaser, NULL, Releaser, NULL) == 0;
#endif
#if defined(SOAK_SOURCE) && SOAK_AFTER_CLOSE_MS > 0
    lateSenderRunning = pthread_create(&lateSender, NULL, LateSender, NULL) == 0;
#endif
    return 0;
}

SOAK_EXPORT int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    pthread_mutex_lock(&stateLock);
    closed = 1;
    pthread_cond_broadcast(&stateSignal);
    pthread_mutex_unlock(&stateLock);
#ifdef SOAK_SINK
    /* Every kept payload goes back before Close returns: event threads waiting to
     * send their next answer can then finish. */
    if (releaserRunning) pthread_join(releaser, NULL);
    releaserRunning = 0;
    ReleaseKept(-1);
#endif
    return 0;
}

SOAK_EXPORT int32_t Unload(void* in, void* out) {
    (void)in;
    (void)out;
#if defined(SOAK_SOURCE) && SOAK_AFTER_CLOSE_MS > 0
    if (lateSenderRunning) pthread_join(lateSender, NULL);
#endif
    /* Event threads may still be finishing their Read. */
    for (int i = 0; i < 1000 && atomic_load(&activeReads) > 0; ++i) SleepMs(10);
    WriteCounts();
    return 0;
}

SOAK_EXPORT int32_t Read(void* in, void* out) {
    const _ReadParmsIn* read = (const _ReadParmsIn*)in;
    (void)out;
    if (read->data == NULL) {
        /* The reader thread (the first call without payload or request) logs until
         * Close; a direct delivery without payload has nothing to answer. */
        static atomic_int readerClaimed;
        if (read->requestID == 0 && atomic_exchange(&readerClaimed, 1) == 0) {
            while (!WaitClosed(50)) Log("reader");
        } else {
            Count(OTHER_RECEIVED);
        }
        return 0;
    }
    const int active = atomic_fetch_add(&activeReads, 1) + 1;
    unsigned long long seen = atomic_load(&counters[READS_MAX_ACTIVE]);
    while ((unsigned long long)active > seen &&
           !atomic_compare_exchange_weak(&counters[READS_MAX_ACTIVE], &seen,
                                         (unsigned long long)active)) {
    }
    Count(DIRECT_READS);
    SoakPayload request;
    if (!ReadPayload(read->data, read->length, &request) || request.kind != KIND_DIRECT) {
        Count(BAD_PAYLOADS);
    } else {
        if (SOAK_READ_SLEEP_MS > 0) SleepMs(SOAK_READ_SLEEP_MS);
        /* Each answer with a payload waits until the previous one was released. */
        uint8_t answer[256];
        for (uint32_t i = 0; i < request.responses; ++i) {
            FillPayload(answer, sizeof(SoakPayload) + Random(sizeof answer - sizeof(SoakPayload)),
                        KIND_RESPONSE, request.sequence * 16 + i, 0);
            const int32_t result = Send(SOAK_ID, EVENT_CLASS_3, 0, read->requestID, answer,
                                        (int32_t)((SoakPayload*)answer)->size, 0);
            if (result != EVENT_RESULT_OK) {
                Count(RESPONSES_REFUSED); /* cancelled, or the core is stopping */
                break;
            }
            Count(RESPONSES_OK);
        }
        if (request.sequence % 4 == 0) Log("event");
    }
    atomic_fetch_sub(&activeReads, 1);
    return 0;
}

SOAK_EXPORT int32_t Write(void* in, void* out) {
    const _WriteParmsIn* write = (const _WriteParmsIn*)in;
    _WriteParmsOut* result = (_WriteParmsOut*)out;
    SoakPayload payload;
    if (!ReadPayload(write->data, write->length, &payload)) {
        Count(OTHER_RECEIVED);
        return 0;
    }
    static uint64_t lastQueued; /* Write calls never overlap */
    switch (payload.kind) {
    case KIND_QUEUED:
        if (write->eventType != EVENT_CLASS_1) Count(BAD_PAYLOADS);
        if (payload.sequence <= lastQueued) Count(OUT_OF_ORDER);
        lastQueued = payload.sequence;
        Count(QUEUED_RECEIVED);
        break;
    case KIND_STREAM:
        Count(STREAM_RECEIVED);
        break;
    case KIND_RESPONSE:
        Count(RESPONSE_RECEIVED);
        break;
    default:
        Count(BAD_PAYLOADS);
        break;
    }
    if (payload.sequence % 7 == 0 && Keep(write->data)) result->keep = 1;
    if (payload.sequence % 500 == 0) Log("main");
    return 0;
}

SOAK_EXPORT int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _IoctlParmsOut* result = (_IoctlParmsOut*)out;
    (void)result;
    if (request->code == IOCTL_WORKER) {
#ifdef SOAK_SOURCE
        RunTraffic();
        WaitClosed(1000L * 3600);
#endif
        return 0;
    }
    if (request->code == IOCTL_IPC) {
#ifdef SOAK_SOURCE
        OnParentPacket((const uint8_t*)request->request.data, request->request.length);
#endif
        return 0;
    }
    if (request->code == IOCTL_UPDATE_CONFIG) {
        const char* text = (const char*)request->request.data;
        const int32_t length = request->request.length;
        if (text == NULL || length <= 0) return 0;
        if (length > 5 && memcmp(text, "<Soak", 5) == 0) {
            Count(SOAK_CONFIG_RECEIVED);
        } else if (memmem(text, (size_t)length, "<Zuvo Delta=\"0\"", 15) != NULL) {
            Count(STATUS_RECEIVED);
#if defined(SOAK_SOURCE) && defined(SOAK_REPORT_STATUS)
            SendToParent(0x402, text, (uint32_t)length);
#endif
        }
#ifdef SOAK_SINK
        if (atomic_load(&counters[SOAK_CONFIG_RECEIVED]) % 3 == 0 && Keep(request->request.data))
            result->keep = 1;
#endif
    }
    return 0;
}
