/*
 * The witness plug-in of dvrcore-check-plugin (see dvrcore_check_plugin_witness.h).
 * Installed as the head and as the tail around the plug-in being checked; its
 * role is the file name it was installed under. It asks for queued delivery of
 * every event (all masks full but the shut-down key) so that it brackets every
 * Write of the checked plug-in, and records each of its own calls. The head also
 * asks for a worker thread, which sends the checked plug-in's events once the
 * core has started. It never keeps a payload and never logs.
 */
#define _GNU_SOURCE /* gettid, dladdr */
#include <dirent.h>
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

int32_t Load(void* in, void* out);
int32_t Open(void* in, void* out);
int32_t Close(void* in, void* out);
int32_t Unload(void* in, void* out);
int32_t Write(void* in, void* out);
int32_t IOCTL(void* in, void* out);

#define MAX_ORDERS 64

typedef struct Order {
    int direct;
    uint64_t eventType;
    uint64_t flags;
    unsigned count;
} Order;

static int isHead;
static const char* role = "tail";
static uint64_t ownID;
static int records = -1; /* the records file, opened for appending at Load */
static DvrcoreEventEntry sendEvent;
static Order orders[MAX_ORDERS];
static unsigned orderCount;
static int snapshotNextCall = 1; /* the first main-loop call also lists threads */

/* The head's worker waits for the first status document, then sends. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int started;
static int closing;

__attribute__((constructor)) static void LearnRole(void) {
    Dl_info info;
    const char* base;
    if (dladdr(&records, &info) == 0 || info.dli_fname == NULL) return;
    base = strrchr(info.dli_fname, '/');
    base = base != NULL ? base + 1 : info.dli_fname;
    isHead = strcmp(base, CHECK_WITNESS_HEAD_FILE) == 0;
    role = isHead ? "head" : "tail";
}

static int64_t NowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* ",<tid>" for every thread of the process, after "tasks=". */
static void AppendTasks(char* line, size_t size) {
    size_t used = strlen(line);
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    int first = 1;
    if (tasks == NULL) return;
    used += (size_t)snprintf(line + used, size - used, " tasks=");
    while ((entry = readdir(tasks)) != NULL && used + 16 < size) {
        if (entry->d_name[0] == '.') continue;
        used += (size_t)snprintf(line + used, size - used, "%s%s", first ? "" : ",", entry->d_name);
        first = 0;
    }
    closedir(tasks);
}

/* One observation, one write: lines of several threads never mix. `at` is
 * taken by the caller, as close to the moment it stands for as it can. */
__attribute__((format(printf, 4, 5))) static void Record(int64_t at, const char* what, int tasks,
                                                         const char* format, ...) {
    char line[8192];
    size_t used;
    va_list args;
    ssize_t written;
    if (records < 0) return;
    used = (size_t)snprintf(line, sizeof line, "%" PRId64 " %s %s %d", at, role, what, gettid());
    if (format != NULL && used < sizeof line) {
        line[used++] = ' ';
        va_start(args, format);
        vsnprintf(line + used, sizeof line - used, format, args);
        va_end(args);
    }
    if (tasks) AppendTasks(line, sizeof line - 1);
    used = strlen(line);
    line[used++] = '\n';
    do {
        written = write(records, line, used);
    } while (written < 0 && errno == EINTR);
}

static int ParseNumber(const char* text, uint64_t* value) {
    char* end;
    errno = 0;
    *value = strtoull(text, &end, 0);
    return errno == 0 && end != text;
}

/* The orders file; false when it is missing or names no identity for us. */
static int ReadOrders(uint64_t* shutdownKey) {
    char line[256];
    FILE* file = fopen(CHECK_WITNESS_ORDERS_FILE, "r");
    if (file == NULL) return 0;
    while (fgets(line, sizeof line, file) != NULL) {
        char key[32], a[32], b[32], c[32], d[32];
        const int n = sscanf(line, "%31s %31s %31s %31s %31s", key, a, b, c, d);
        uint64_t value = 0, flags = 0, count = 0;
        if (n == 2 && strcmp(key, isHead ? CHECK_ORDER_HEAD_ID : CHECK_ORDER_TAIL_ID) == 0) {
            if (ParseNumber(a, &value)) ownID = value;
        } else if (n == 2 && strcmp(key, CHECK_ORDER_SHUTDOWN_KEY) == 0) {
            if (ParseNumber(a, &value)) *shutdownKey = value;
        } else if (n == 5 && strcmp(key, CHECK_ORDER_EVENT) == 0 && orderCount < MAX_ORDERS &&
                   ParseNumber(b, &value) && ParseNumber(c, &flags) && ParseNumber(d, &count)) {
            orders[orderCount].direct = strcmp(a, CHECK_DELIVERY_DIRECT) == 0;
            orders[orderCount].eventType = value;
            orders[orderCount].flags = flags;
            orders[orderCount].count = (unsigned)count;
            ++orderCount;
        }
    }
    fclose(file);
    return ownID != 0;
}

static int Closing(void) {
    int now;
    pthread_mutex_lock(&lock);
    now = closing;
    pthread_mutex_unlock(&lock);
    return now;
}

/* The threads of this process, at most `max` of them. */
static size_t ListTasks(pid_t* tids, size_t max) {
    size_t n = 0;
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    if (tasks == NULL) return 0;
    while ((entry = readdir(tasks)) != NULL && n < max) {
        if (entry->d_name[0] != '.') tids[n++] = (pid_t)atoi(entry->d_name);
    }
    closedir(tasks);
    return n;
}

static int Listed(const pid_t* tids, size_t n, pid_t tid) {
    size_t i;
    for (i = 0; i < n; ++i)
        if (tids[i] == tid) return 1;
    return 0;
}

static int ThreadRuns(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d", (int)tid);
    return access(path, F_OK) == 0;
}

/* Waits for the event threads one direct delivery started and records how long
 * each lived: about the length of the checked plug-in's Read. */
static void WatchEventThreads(const pid_t* threads, size_t n, int64_t since) {
    int ended[64] = {0};
    size_t left = n, i;
    const int64_t deadline = since + (int64_t)CHECK_EVENT_READ_WAIT_MS * 1000000;
    const struct timespec pause = {0, 500000};
    while (left > 0 && NowNs() < deadline && !Closing()) {
        for (i = 0; i < n; ++i) {
            if (ended[i] || ThreadRuns(threads[i])) continue;
            ended[i] = 1;
            --left;
            Record(NowNs(), CHECK_SEEN_EVENT_READ, 0, "thread=%d ns=%" PRId64 " ended=1",
                   (int)threads[i], NowNs() - since);
        }
        if (left > 0) nanosleep(&pause, NULL);
    }
    for (i = 0; i < n; ++i) {
        if (!ended[i])
            Record(NowNs(), CHECK_SEEN_EVENT_READ, 0, "thread=%d ns=%" PRId64 " ended=0",
                   (int)threads[i], NowNs() - since);
    }
}

static void SendOne(const Order* order, unsigned index) {
    char text[128];
    _EventParmsIn event;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    pid_t before[256], after[256], fresh[64];
    size_t beforeCount = 0, afterCount, freshCount = 0, i;
    char threads[1024] = "";
    size_t used = 0;
    int64_t sent;

    snprintf(text, sizeof text, "dvrcore-check-plugin event %u of class 0x%" PRIx64, index + 1,
             order->eventType);
    memset(&event, 0, sizeof event);
    event.size = sizeof event;
    event.version = 1;
    event.length = (int32_t)strlen(text) + 1;
    event.data = text;
    event.providerID = order->direct ? 0 : ownID;
    event.eventType = order->eventType;
    event.flags = order->flags;
    event.level = 25; /* a log message of class EVENT_LOG passes any threshold up to 25 */
    /* Every stream event starts its stream: the gate lets each through. */
    event.streamStart = 1;

    if (order->direct) beforeCount = ListTasks(before, 256);
    sendEvent(&event, &answer);
    sent = NowNs();
    if (order->direct) {
        afterCount = ListTasks(after, 256);
        for (i = 0; i < afterCount && freshCount < 64; ++i) {
            if (!Listed(before, beforeCount, after[i])) fresh[freshCount++] = after[i];
        }
        for (i = 0; i < freshCount && used + 16 < sizeof threads; ++i)
            used += (size_t)snprintf(threads + used, sizeof threads - used, "%s%d", i ? "," : "",
                                     (int)fresh[i]);
    }
    Record(sent, CHECK_SEEN_SENT, 0,
           "delivery=%s type=0x%" PRIx64 " flags=0x%" PRIx64 " result=%d threads=%s",
           order->direct ? CHECK_DELIVERY_DIRECT : CHECK_DELIVERY_QUEUED, order->eventType,
           order->flags, answer.result, threads);
    if (freshCount > 0) WatchEventThreads(fresh, freshCount, sent);
}

/* The head's worker: the events of the orders, after the core has started. */
static void RunHead(void) {
    unsigned i, n;
    Record(NowNs(), CHECK_SEEN_WORKER_START, 0, NULL);
    pthread_mutex_lock(&lock);
    while (!started && !closing) pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    for (i = 0; i < orderCount && !Closing(); ++i) {
        for (n = 0; n < orders[i].count && !Closing(); ++n) SendOne(&orders[i], n);
    }
    Record(NowNs(), CHECK_SEEN_SENT_ALL, 0, NULL);
    pthread_mutex_lock(&lock);
    while (!closing) pthread_cond_wait(&wake, &lock);
    pthread_mutex_unlock(&lock);
    Record(NowNs(), CHECK_SEEN_WORKER_END, 0, NULL);
}

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    const int64_t entered = NowNs();
    uint64_t shutdownKey = 0;
    int k;

    if (load->eventEntry == NULL || !ReadOrders(&shutdownKey)) {
        result->error = ENOENT;
        return 0;
    }
    sendEvent = load->eventEntry;
    records = open(CHECK_WITNESS_RECORDS_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Record(entered, CHECK_SEEN_LOAD_ENTER, 1, NULL);
    result->systemID = ownID;
    for (k = 0; k < DVRCORE_SUBSCRIPTION_CLASSES; ++k) result->subscriptionMasks[k] = UINT64_MAX;
    result->subscriptionMasks[5] = shutdownKey;
    result->wantsWrite = 1;
    result->wantsWorker = isHead ? 1 : 0;
    Record(NowNs(), CHECK_SEEN_LOAD_RETURN, 0, NULL);
    return 0;
}

int32_t Open(void* in, void* out) {
    (void)in;
    (void)out;
    Record(NowNs(), CHECK_SEEN_OPEN_ENTER, 1, NULL);
    Record(NowNs(), CHECK_SEEN_OPEN_RETURN, 0, NULL);
    return 0;
}

int32_t Close(void* in, void* out) {
    (void)in;
    (void)out;
    Record(NowNs(), CHECK_SEEN_CLOSE_ENTER, 1, NULL);
    pthread_mutex_lock(&lock);
    closing = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
    Record(NowNs(), CHECK_SEEN_CLOSE_RETURN, 0, NULL);
    return 0;
}

/* Threads other than the caller that still run: a thread that has ended but is
 * not yet reaped (the core may have joined it already) has no address space
 * left, so its size in /proc is 0. */
static size_t LiveThreads(pid_t* live, size_t max) {
    pid_t tids[256];
    const size_t n = ListTasks(tids, 256);
    size_t found = 0, i;
    for (i = 0; i < n && found < max; ++i) {
        char path[64], stat[1024];
        const char* field;
        unsigned long long size = 0;
        int k;
        FILE* file;
        if (tids[i] == gettid()) continue;
        snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tids[i]);
        file = fopen(path, "r");
        if (file == NULL) continue;
        field = fgets(stat, sizeof stat, file) != NULL ? strrchr(stat, ')') : NULL;
        fclose(file);
        /* After the name: state is field 3, the virtual memory size field 23. */
        for (k = 2; field != NULL && k < 23; ++k) field = strchr(field + 1, ' ');
        if (field != NULL && sscanf(field, " %llu", &size) == 1 && size != 0)
            live[found++] = tids[i];
    }
    return found;
}

static void FormatThreads(const pid_t* tids, size_t n, char* text, size_t size) {
    size_t used = 0, i;
    text[0] = '\0';
    for (i = 0; i < n && used + 16 < size; ++i)
        used += (size_t)snprintf(text + used, size - used, "%s%d", i ? "," : "", (int)tids[i]);
}

/* The tail's Unload comes right after the checked plug-in's library was closed:
 * the threads that still run then are the plug-in's, running without their
 * code. A thread that was just ending is gone 20 ms later; the second look is
 * recorded apart, since a thread that runs on may crash the process first. */
static void RecordLiveThreads(int64_t at) {
    pid_t live[64];
    const struct timespec settle = {0, 20000000};
    char text[1024];
    size_t n = LiveThreads(live, 64);
    FormatThreads(live, n, text, sizeof text);
    Record(at, CHECK_SEEN_UNLOAD_ENTER, 1, "live=%s", text);
    if (n == 0) return;
    nanosleep(&settle, NULL);
    n = LiveThreads(live, 64);
    FormatThreads(live, n, text, sizeof text);
    Record(NowNs(), CHECK_SEEN_UNLOAD_SETTLED, 0, "live=%s", text);
}

int32_t Unload(void* in, void* out) {
    const int64_t entered = NowNs();
    (void)in;
    (void)out;
    if (isHead)
        Record(entered, CHECK_SEEN_UNLOAD_ENTER, 1, NULL);
    else
        RecordLiveThreads(entered);
    Record(NowNs(), CHECK_SEEN_UNLOAD_RETURN, 0, NULL);
    close(records);
    records = -1;
    return 0;
}

/* Main thread only, like every Write: the first call of the main loop lists the
 * threads that exist once the reader threads have been started. */
static int TakeSnapshotFlag(void) {
    const int snapshot = snapshotNextCall;
    snapshotNextCall = 0;
    return snapshot;
}

int32_t Write(void* in, void* out) {
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    (void)out;
    Record(NowNs(), CHECK_SEEN_WRITE_ENTER, TakeSnapshotFlag(),
           "provider=0x%" PRIx64 " type=0x%" PRIx64 " flags=0x%" PRIx64 " length=%d data=%p",
           event->providerID, event->eventType, event->flags, event->length, event->data);
    Record(NowNs(), CHECK_SEEN_WRITE_RETURN, 0,
           "provider=0x%" PRIx64 " type=0x%" PRIx64 " flags=0x%" PRIx64 " length=%d data=%p",
           event->providerID, event->eventType, event->flags, event->length, event->data);
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _ParentPacketHeader header;
    (void)out;
    switch (request->code) {
    case IOCTL_WORKER:
        if (isHead) RunHead();
        return 0;
    case IOCTL_UPDATE_CONFIG:
        Record(NowNs(), CHECK_SEEN_CONFIG_ENTER, TakeSnapshotFlag(), "length=%d data=%p",
               request->request.length, request->request.data);
        pthread_mutex_lock(&lock);
        started = 1;
        pthread_cond_broadcast(&wake);
        pthread_mutex_unlock(&lock);
        Record(NowNs(), CHECK_SEEN_CONFIG_RETURN, 0, "length=%d data=%p", request->request.length,
               request->request.data);
        return 0;
    case IOCTL_IPC:
        memset(&header, 0, sizeof header);
        if (request->request.data != NULL && request->request.length >= (int32_t)sizeof header)
            memcpy(&header, request->request.data, sizeof header);
        Record(NowNs(), CHECK_SEEN_IPC_ENTER, 0, "reserved=%u", header.reserved);
        Record(NowNs(), CHECK_SEEN_IPC_RETURN, 0, "reserved=%u", header.reserved);
        return 0;
    default:
        return 0;
    }
}
