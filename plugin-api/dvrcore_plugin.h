/*
 * dvrcore_plugin.h - the interface between the dvrcore process and its plug-ins.
 *
 * This is the only header a plug-in needs. It is valid C11 and C++ and pulls in
 * nothing but <stdint.h> and <stddef.h>. Every record is little-endian with
 * natural alignment and 64-bit pointers; the sizes and offsets below are part of
 * the binary interface and are pinned by static assertions at the end.
 *
 * Thread tags used throughout:
 *   [main thread]   the core's main thread: Load, Open, Close, Unload, every Write
 *                   and every IOCTL_UPDATE_CONFIG call.
 *   [I/O thread]    the core's single I/O thread: IOCTL_IPC calls for packets from
 *                   the parent. Must not block for long: it holds up the parent
 *                   link, the memory monitor and configuration updates.
 *   [worker thread] the plug-in's worker thread (wantsWorker): one IOCTL_WORKER call.
 *   [reader thread] the plug-in's reader thread (wantsReader): one Read call with
 *                   no payload.
 *   [event thread]  a detached thread the core starts for one direct delivery:
 *                   one Read call with a payload.
 *   [any thread]    any of the above or a thread the plug-in made itself.
 *
 * Entries of one plug-in can run at the same time on different threads: Read on
 * the reader thread and on any number of event threads, IOCTL on the worker, the
 * main and the I/O thread, Write and Open/Close on the main thread. Write calls
 * never overlap each other.
 *
 * Buffer ownership:
 *   - Every record passed to an entry point or to the event entry belongs to the
 *     caller and is valid only for the duration of the call.
 *   - Payloads the core hands to Write or IOCTL_UPDATE_CONFIG are the core's copy,
 *     shared by all receivers, read-only. A plug-in may keep one beyond the call by
 *     setting `keep` in the result; it then gives it back exactly once with an
 *     EVENT_RELEASE event carrying the same `data` and its own `providerID`.
 *   - Payloads handed to Read on an event thread are a private copy freed by the
 *     core when Read returns.
 *   - Packets sent with EVENT_TO_PARENT must come from malloc(); the core owns and
 *     frees them from the moment the event entry is called.
 *   - Every other `data` a plug-in sends is copied by the core before the event
 *     entry returns; the sender may reuse or free it at once.
 */
#ifndef DVRCORE_PLUGIN_H
#define DVRCORE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define DVRCORE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DVRCORE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Identities ----------------------------------------------------------- */

/* Provider ID of the core itself. A plug-in reporting it is refused. */
#define DVRCORE_PROVIDER_ID UINT64_C(0x80000000)

/* Slot index of a provider: bits 16 to 27. Log thresholds are kept per slot
 * (0 to 254); slot 255 has no threshold; 256 and above are refused at load. */
#define DVRCORE_SLOT_INDEX(providerID) ((unsigned)(((providerID) >> 16) & 0xFFFu))

/* The plug-in of this identity is opened first; the one of the second is never
 * unmapped after Unload. */
#define DVRCORE_FIRST_PLUGIN_ID UINT64_C(0x60000)
#define DVRCORE_RESIDENT_PLUGIN_ID UINT64_C(0x470000)

/* ---- Event classes (eventType) -------------------------------------------- */

/* Subscription classes; each selects one element of subscriptionMasks. */
#define EVENT_CLASS_0 UINT64_C(0x0001) /* mask 0; with EVENT_FLAG_STREAM: stream events */
#define EVENT_CLASS_1 UINT64_C(0x0002) /* mask 1 */
#define EVENT_CLASS_2 UINT64_C(0x0004) /* mask 2; the core's throttling document */
#define EVENT_CLASS_3 UINT64_C(0x0008) /* mask 3 */
#define EVENT_CLASS_4 UINT64_C(0x0010) /* mask 4 */
#define EVENT_CLASS_5 UINT64_C(0x0020) /* mask 5; also the shut-down order key */
#define EVENT_LOG UINT64_C(0x0040)     /* mask 6; log messages and level queries */
#define EVENT_CLASS_7 UINT64_C(0x0080) /* mask 7 */
#define EVENT_CLASS_8 UINT64_C(0x0400) /* mask 8 */

/* Tested as a bit: an XML configuration or status document in the payload. It
 * goes to every other plug-in's IOCTL (IOCTL_UPDATE_CONFIG). */
#define EVENT_CONFIG UINT64_C(0x0100)

/* Recognised only as the whole eventType value. */
#define EVENT_RELEASE UINT64_C(0x0200)   /* give back a kept payload */
#define EVENT_CANCEL UINT64_C(0x1000)    /* with providerID 0: cancel requestID */
#define EVENT_TO_PARENT UINT64_C(0x2000) /* data/length is a malloc'd parent packet */

/* Number of subscription classes and the eventType bit of each mask index. */
#define DVRCORE_SUBSCRIPTION_CLASSES 9
#define DVRCORE_CLASS_BITS                                                                         \
    {EVENT_CLASS_0, EVENT_CLASS_1, EVENT_CLASS_2, EVENT_CLASS_3, EVENT_CLASS_4,                   \
     EVENT_CLASS_5, EVENT_LOG,     EVENT_CLASS_7, EVENT_CLASS_8}

/* ---- Bits of flags the core reads ------------------------------------------ */

#define EVENT_FLAG_LEVEL_QUERY UINT64_C(0x1)   /* with EVENT_LOG: ask a threshold */
#define EVENT_FLAG_LOG_MESSAGE UINT64_C(0x2)   /* with EVENT_LOG: a log line (wins) */
#define EVENT_FLAG_STREAM UINT64_C(0x1000000)  /* with EVENT_CLASS_0: a stream event */
/* flags of the core's own events */
#define EVENT_FLAGS_CORE_LOG UINT64_C(0x1000002)
#define EVENT_FLAGS_CORE_DOCUMENT UINT64_C(0x1000010)

/* ---- Event results (_EventParmsOut.result) --------------------------------- */

#define EVENT_RESULT_OK 0
#define EVENT_RESULT_REFUSED 1           /* stopping, link closed, cancelled, not an event thread */
#define EVENT_RESULT_STREAM_NOT_STARTED 3 /* no stream start since the stream was dropped */
#define EVENT_RESULT_STREAM_TOO_LONG 4   /* more than 766 continuing events since the start */
#define EVENT_RESULT_THROTTLED 5         /* memory is low; the stream is dropped */
#define EVENT_RESULT_NO_MEMORY (-1)      /* the core could not copy the payload */
/* A level query answers with the threshold itself: 0..100, or -1 for none. */

/* ---- Events ---------------------------------------------------------------- */

/* The event record, 224 bytes. The core reads all 224 bytes of every record it
 * receives; always pass a full, zero-initialised record. */
typedef struct _EventParmsIn {
    uint32_t size;    /* 224 */
    uint32_t version; /* 1 */
    int32_t length;   /* payload bytes at data; 0 = none */
    uint8_t reserved0[4];
    void* data;          /* the payload; the sender's (see ownership above) */
    uint64_t providerID; /* the sender's systemID; 0 = direct delivery */
    uint64_t requestID;  /* request key; 0 = none */
    uint64_t eventType;  /* class bits, or EVENT_RELEASE / EVENT_CANCEL / EVENT_TO_PARENT */
    uint64_t flags;      /* EVENT_FLAG_* and subscription key bits */
    uint8_t specific0[8];
    uint64_t level; /* log level of a log message (read as signed 32-bit) */
    uint8_t specific1[10];
    uint8_t streamStart; /* stream events: 1 = first event of a stream */
    uint8_t specific2[141];
} _EventParmsIn;

/* The event result, 12 bytes. Initialise to {12, 1, 0} before the call. */
typedef struct _EventParmsOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    int32_t result;   /* EVENT_RESULT_*, or a threshold for a level query */
} _EventParmsOut;

/* The event entry a plug-in receives at Load. [any thread] Returns 0 always; the
 * answer is out->result. It may block: on flow control of a request (only on an
 * event thread) and briefly on the core's locks. */
typedef int32_t (*DvrcoreEventEntry)(_EventParmsIn* in, _EventParmsOut* out);

/* ---- Entry points ----------------------------------------------------------- */

/* Every exported entry ("Load", "Unload", "Open", "Close", "Read", "Write",
 * "Seek", "IOCTL") has this form; 0 means success. Only Load is required; an entry
 * that is not exported is simply not called. Seek is never called. */
typedef int32_t (*DvrcorePluginEntry)(void* in, void* out);

/* Load [main thread], once, right after the library was opened. Threads the
 * plug-in already runs may send events from now on. */
typedef struct _LoadParmsIn {
    uint32_t size;    /* 24 */
    uint32_t version; /* 3 */
    void* core;       /* opaque address of the core */
    DvrcoreEventEntry eventEntry;
} _LoadParmsIn;

typedef struct _LoadParmsOut {
    uint32_t size;       /* 112, set by the core */
    uint32_t version;    /* 2, set by the core */
    uint64_t systemID;   /* identity and provider ID; must be unique, not 0x80000000 */
    uint64_t subscriptionMasks[DVRCORE_SUBSCRIPTION_CLASSES]; /* one per class */
    uint64_t reserved0;
    uint8_t wantsWorker; /* start a worker thread (IOCTL_WORKER) now */
    uint8_t reserved1;
    uint8_t wantsReader; /* a reader thread after Open; direct delivery through Read */
    uint8_t wantsWrite;  /* queued delivery through Write */
    uint8_t reserved2[4];
    int32_t error;           /* non-zero refuses the plug-in */
    int32_t logLevelDefault; /* -1..100 (0 = none): the plug-in's default threshold */
} _LoadParmsOut;

/* Open [main thread], once, after every plug-in is loaded. The result is only
 * recorded ("OpenCode" in the status document). */
typedef struct _OpenParmsIn {
    uint32_t size;    /* 24 */
    uint32_t version; /* 1 */
    uint8_t reserved[16];
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t size;    /* 16 */
    uint32_t version; /* 1 */
    uint8_t reserved[8];
} _OpenParmsOut;

/* Close [main thread], once, after the main loop ended. After it the plug-in must
 * make its worker's IOCTL_WORKER and its reader's Read return. */
typedef struct _CloseParmsIn {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    int32_t error;
} _CloseParmsOut;

/* Unload [main thread], once, after Close and after the plug-in's worker and
 * reader threads ended. The library is closed right after. */
typedef struct _UnloadParmsIn {
    uint32_t size;    /* 8 */
    uint32_t version; /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    int32_t error;
} _UnloadParmsOut;

/* Read [reader thread] once with no payload, or [event thread] once per direct
 * delivery. data is a private copy the core frees when Read returns. */
#define DVRCORE_READ_MODE 1
typedef struct _ReadParmsIn {
    uint32_t size;    /* 40 */
    uint32_t version; /* 1 */
    uint32_t reserved0;
    uint8_t mode; /* DVRCORE_READ_MODE */
    uint8_t reserved1[3];
    int32_t length; /* payload bytes; 0 for the reader thread */
    uint8_t reserved2[4];
    void* data;         /* payload copy or NULL */
    uint64_t requestID; /* the event's requestID; 0 for the reader thread */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t size;    /* 32 */
    uint32_t version; /* 1 */
    uint8_t reserved[24];
} _ReadParmsOut;

/* Write [main thread], once per queued event the plug-in subscribed to. Bytes 16
 * to 231 are bytes 8 to 223 of the event, with two exceptions: the 4 bytes at
 * offset 20 are 0, and data (offset 24) is the core's shared read-only copy of
 * the payload (NULL when there is none), not the sender's pointer. */
#define DVRCORE_WRITE_MODE 0
typedef struct _WriteParmsIn {
    uint32_t size;    /* 232 */
    uint32_t version; /* 1 */
    uint32_t reserved0;
    uint8_t mode; /* DVRCORE_WRITE_MODE */
    uint8_t reserved1[3];
    int32_t length;
    uint8_t reserved2[4];
    void* data;
    uint64_t providerID;
    uint64_t requestID;
    uint64_t eventType;
    uint64_t flags;
    uint8_t specific0[8];
    uint64_t level;
    uint8_t specific1[10];
    uint8_t streamStart;
    uint8_t specific2[141];
} _WriteParmsIn;

typedef struct _WriteParmsOut {
    uint32_t size;    /* 32 */
    uint32_t version; /* 1 */
    uint8_t reserved[16];
    int32_t error;
    uint32_t keep; /* non-zero: keep data, give it back with EVENT_RELEASE */
} _WriteParmsOut;

/* IOCTL request codes. */
#define IOCTL_WORKER 1        /* [worker thread] run the plug-in's own loop until Close */
#define IOCTL_UPDATE_CONFIG 2 /* [main thread] an XML document in the request block */
#define IOCTL_IPC 4           /* [I/O thread] a parent packet, header included */

/* Request block of IOCTL_UPDATE_CONFIG and IOCTL_IPC (IOCTL_WORKER: size 8, rest 0).
 * IOCTL_UPDATE_CONFIG data is the core's shared copy (keepable); IOCTL_IPC data
 * points into the core's receive buffer and is valid only during the call. */
typedef struct _IoctlRequest {
    uint32_t size;    /* 24 (8 for IOCTL_WORKER) */
    uint32_t version; /* 1 */
    int32_t length;
    uint32_t reserved;
    void* data;
} _IoctlRequest;

typedef struct _IoctlParmsIn {
    uint32_t size;    /* 40 */
    uint32_t version; /* 1 */
    uint32_t code;    /* IOCTL_* */
    uint32_t reserved;
    _IoctlRequest request;
} _IoctlParmsIn;

typedef struct _IoctlResultBlock {
    uint32_t size;    /* 8 */
    uint32_t version; /* 1 */
} _IoctlResultBlock;

typedef struct _IoctlParmsOut {
    uint32_t size;    /* 28 */
    uint32_t version; /* 1 */
    uint32_t code;    /* the request code, set by the core */
    int32_t error;
    uint32_t keep; /* IOCTL_UPDATE_CONFIG only: keep the document, release it later */
    _IoctlResultBlock result;
} _IoctlParmsOut;

/* ---- Parent link packets ---------------------------------------------------- */

/* Every packet on the parent link starts with this header. Packets a plug-in
 * sends with EVENT_TO_PARENT are sent unchanged; the core adds nothing. */
#define IPC_IDENTITY 7 /* parent -> core: "file\0version\0Background:true" */
#define IPC_STOP 8     /* parent -> core: stop */
#define DVRCORE_PACKET_MIN 16
#define DVRCORE_PACKET_MAX 65536
#define DVRCORE_TARGET_SLOT(target) ((unsigned)((uint32_t)(target) >> 20))

typedef struct _ParentPacketHeader {
    uint32_t length;  /* whole packet, header included: 16..65536 */
    uint32_t target;  /* bits 20-31: slot index of the plug-in addressed */
    uint32_t command; /* IPC_IDENTITY, IPC_STOP, or anything else: forwarded */
    uint32_t reserved;
} _ParentPacketHeader;

/* ---- Layout pins ------------------------------------------------------------ */

#define DVRCORE_PIN(type, field, off)                                                              \
    DVRCORE_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

DVRCORE_STATIC_ASSERT(sizeof(void*) == 8, "64-bit pointers required");

DVRCORE_STATIC_ASSERT(sizeof(_EventParmsIn) == 224, "_EventParmsIn size");
DVRCORE_PIN(_EventParmsIn, length, 8);
DVRCORE_PIN(_EventParmsIn, data, 16);
DVRCORE_PIN(_EventParmsIn, providerID, 24);
DVRCORE_PIN(_EventParmsIn, requestID, 32);
DVRCORE_PIN(_EventParmsIn, eventType, 40);
DVRCORE_PIN(_EventParmsIn, flags, 48);
DVRCORE_PIN(_EventParmsIn, specific0, 56);
DVRCORE_PIN(_EventParmsIn, level, 64);
DVRCORE_PIN(_EventParmsIn, specific1, 72);
DVRCORE_PIN(_EventParmsIn, streamStart, 82);
DVRCORE_PIN(_EventParmsIn, specific2, 83);
DVRCORE_STATIC_ASSERT(sizeof(_EventParmsOut) == 12, "_EventParmsOut size");
DVRCORE_PIN(_EventParmsOut, result, 8);

DVRCORE_STATIC_ASSERT(sizeof(_LoadParmsIn) == 24, "_LoadParmsIn size");
DVRCORE_PIN(_LoadParmsIn, core, 8);
DVRCORE_PIN(_LoadParmsIn, eventEntry, 16);
DVRCORE_STATIC_ASSERT(sizeof(_LoadParmsOut) == 112, "_LoadParmsOut size");
DVRCORE_PIN(_LoadParmsOut, systemID, 8);
DVRCORE_PIN(_LoadParmsOut, subscriptionMasks, 16);
DVRCORE_PIN(_LoadParmsOut, reserved0, 88);
DVRCORE_PIN(_LoadParmsOut, wantsWorker, 96);
DVRCORE_PIN(_LoadParmsOut, wantsReader, 98);
DVRCORE_PIN(_LoadParmsOut, wantsWrite, 99);
DVRCORE_PIN(_LoadParmsOut, error, 104);
DVRCORE_PIN(_LoadParmsOut, logLevelDefault, 108);

DVRCORE_STATIC_ASSERT(sizeof(_OpenParmsIn) == 24, "_OpenParmsIn size");
DVRCORE_STATIC_ASSERT(sizeof(_OpenParmsOut) == 16, "_OpenParmsOut size");
DVRCORE_STATIC_ASSERT(sizeof(_CloseParmsIn) == 12, "_CloseParmsIn size");
DVRCORE_STATIC_ASSERT(sizeof(_CloseParmsOut) == 12, "_CloseParmsOut size");
DVRCORE_PIN(_CloseParmsOut, error, 8);
DVRCORE_STATIC_ASSERT(sizeof(_UnloadParmsIn) == 8, "_UnloadParmsIn size");
DVRCORE_STATIC_ASSERT(sizeof(_UnloadParmsOut) == 12, "_UnloadParmsOut size");
DVRCORE_PIN(_UnloadParmsOut, error, 8);

DVRCORE_STATIC_ASSERT(sizeof(_ReadParmsIn) == 40, "_ReadParmsIn size");
DVRCORE_PIN(_ReadParmsIn, mode, 12);
DVRCORE_PIN(_ReadParmsIn, length, 16);
DVRCORE_PIN(_ReadParmsIn, data, 24);
DVRCORE_PIN(_ReadParmsIn, requestID, 32);
DVRCORE_STATIC_ASSERT(sizeof(_ReadParmsOut) == 32, "_ReadParmsOut size");

DVRCORE_STATIC_ASSERT(sizeof(_WriteParmsIn) == 232, "_WriteParmsIn size");
DVRCORE_PIN(_WriteParmsIn, mode, 12);
DVRCORE_PIN(_WriteParmsIn, length, 16);
DVRCORE_PIN(_WriteParmsIn, data, 24);
DVRCORE_PIN(_WriteParmsIn, providerID, 32);
DVRCORE_PIN(_WriteParmsIn, requestID, 40);
DVRCORE_PIN(_WriteParmsIn, eventType, 48);
DVRCORE_PIN(_WriteParmsIn, flags, 56);
DVRCORE_PIN(_WriteParmsIn, specific0, 64);
DVRCORE_PIN(_WriteParmsIn, level, 72);
DVRCORE_PIN(_WriteParmsIn, streamStart, 90);
DVRCORE_PIN(_WriteParmsIn, specific2, 91);
DVRCORE_STATIC_ASSERT(sizeof(_WriteParmsOut) == 32, "_WriteParmsOut size");
DVRCORE_PIN(_WriteParmsOut, error, 24);
DVRCORE_PIN(_WriteParmsOut, keep, 28);

DVRCORE_STATIC_ASSERT(sizeof(_IoctlRequest) == 24, "_IoctlRequest size");
DVRCORE_PIN(_IoctlRequest, length, 8);
DVRCORE_PIN(_IoctlRequest, data, 16);
DVRCORE_STATIC_ASSERT(sizeof(_IoctlParmsIn) == 40, "_IoctlParmsIn size");
DVRCORE_PIN(_IoctlParmsIn, code, 8);
DVRCORE_PIN(_IoctlParmsIn, request, 16);
DVRCORE_STATIC_ASSERT(sizeof(_IoctlParmsOut) == 28, "_IoctlParmsOut size");
DVRCORE_PIN(_IoctlParmsOut, code, 8);
DVRCORE_PIN(_IoctlParmsOut, error, 12);
DVRCORE_PIN(_IoctlParmsOut, keep, 16);
DVRCORE_PIN(_IoctlParmsOut, result, 20);

DVRCORE_STATIC_ASSERT(sizeof(_ParentPacketHeader) == 16, "_ParentPacketHeader size");
DVRCORE_PIN(_ParentPacketHeader, target, 4);
DVRCORE_PIN(_ParentPacketHeader, command, 8);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_H */
