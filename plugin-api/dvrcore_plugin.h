/*
 * dvrcore_plugin.h - the interface between the dvrcore process and its plug-ins.
 *
 * This is the only header a plug-in needs. It is valid C11 and C++ and pulls in
 * nothing but <stdint.h> and <stddef.h>. Every record is little-endian with
 * natural alignment and 64-bit pointers; the sizes and offsets below are part of
 * the binary interface and are pinned by static assertions after the records.
 *
 * The helpers at the end (initialisers, identity macros, entry macros, senders)
 * need nothing else either. The two that call the C library, DvrcoreLog and
 * DvrcoreSendToParent, are compiled only when DVRCORE_PLUGIN_LIBC is defined
 * before this header is included; they then include <stdarg.h>, <stdio.h>,
 * <stdlib.h> and <string.h>.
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

/* Version of this interface, for the source: `#if DVRCORE_API_VERSION >= n`. It
 * is raised whenever something a plug-in can rely on is added or changed: a
 * record, a field, a code, a rule of ownership or threads, or a helper below.
 * The binary layout has its own guard, the size and version of every record. */
#define DVRCORE_API_VERSION 1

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
    {                                                                                              \
        EVENT_CLASS_0, EVENT_CLASS_1, EVENT_CLASS_2, EVENT_CLASS_3, EVENT_CLASS_4, EVENT_CLASS_5,  \
            EVENT_LOG, EVENT_CLASS_7, EVENT_CLASS_8                                                \
    }

/* ---- Bits of flags the core reads ------------------------------------------ */

#define EVENT_FLAG_LEVEL_QUERY UINT64_C(0x1)  /* with EVENT_LOG: ask a threshold */
#define EVENT_FLAG_LOG_MESSAGE UINT64_C(0x2)  /* with EVENT_LOG: a log line (wins) */
#define EVENT_FLAG_STREAM UINT64_C(0x1000000) /* with EVENT_CLASS_0: a stream event */
/* flags of the core's own events */
#define EVENT_FLAGS_CORE_LOG UINT64_C(0x1000002)
#define EVENT_FLAGS_CORE_DOCUMENT UINT64_C(0x1000010)

/* ---- Event results (_EventParmsOut.result) --------------------------------- */

#define EVENT_RESULT_OK 0
#define EVENT_RESULT_REFUSED 1 /* stopping, link closed, cancelled, not an event thread */
#define EVENT_RESULT_STREAM_NOT_STARTED 3 /* no stream start since the stream was dropped */
#define EVENT_RESULT_STREAM_TOO_LONG 4    /* more than 766 continuing events since the start */
#define EVENT_RESULT_THROTTLED 5          /* memory is low; the stream is dropped */
#define EVENT_RESULT_NO_MEMORY (-1)       /* the core could not copy the payload */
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
    uint32_t size;     /* 112, set by the core */
    uint32_t version;  /* 2, set by the core */
    uint64_t systemID; /* identity and provider ID; must be unique, not 0x80000000 */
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
/* The commands the core handles itself; a plug-in's own commands must be other
 * values. (An identity packet without a body is passed on to its target like
 * any other packet.) */
#define DVRCORE_PARENT_COMMAND_RESERVED(command)                                                   \
    ((command) == IPC_IDENTITY || (command) == IPC_STOP)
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

/* ---- Entry-point names ------------------------------------------------------ */

/* The entries the core looks up, in the order it binds them. X(name) is expanded
 * once per entry; with DVRCORE_ENTRY_NAME the list becomes string literals:
 *   static const char* const names[] = {DVRCORE_ENTRY_POINTS(DVRCORE_ENTRY_NAME)}; */
#define DVRCORE_ENTRY_POINTS(X) X(Load) X(Unload) X(Open) X(Close) X(Read) X(Write) X(Seek) X(IOCTL)
#define DVRCORE_ENTRY_NAME(name) #name,
#define DVRCORE_ENTRY_COUNT 8

/* ---- Helpers ------------------------------------------------------------------ */

/* Everything below is optional: it builds the records above and nothing else.
 * Every helper may be called on [any thread] unless it says otherwise, and
 * touches nothing but its arguments. */

/* Identities and packet targets. A systemID carries the slot index in bits 16
 * to 27 and the plug-in's own number in bits 0 to 15 (0 to 0xFFFF). A parent
 * packet's target is only 32 bits wide and carries the slot in its top bits, 20
 * to 31, so that bits 0 to 19 stay free for the parent and the plug-in. The two
 * shifts differ; build both with these macros, never by hand. Slots 1 to 254 are
 * the plug-ins' (0 is the core's, 255 has no log threshold). */
#define DVRCORE_IDENTITY(slot, number)                                                             \
    ((((uint64_t)(slot)) << 16) | ((uint64_t)(number)&UINT64_C(0xFFFF)))
#define DVRCORE_PACKET_TARGET(slot) ((uint32_t)(slot) << 20)
/* The target naming the slot of an identity: packets from or to that plug-in. */
#define DVRCORE_TARGET_OF(providerID) DVRCORE_PACKET_TARGET(DVRCORE_SLOT_INDEX(providerID))

/* The key a receiver's mask is tested against, (key & mask) == key, for an
 * event's flags: the low 24 bits stay; the rest moves up one bit in queued
 * delivery (Write) and down one bit in direct delivery (Read). The camera's
 * flags 0x1000010 give the queued key 0x2000010 and the direct key 0x800010. */
#define DVRCORE_QUEUED_KEY(flags)                                                                  \
    (((uint64_t)(flags)&UINT64_C(0xFFFFFF)) | (((uint64_t)(flags) >> 24) << 25))
#define DVRCORE_DIRECT_KEY(flags)                                                                  \
    (((uint64_t)(flags)&UINT64_C(0xFFFFFF)) | (((uint64_t)(flags) >> 24) << 23))

/* Language glue for the helpers (not part of the interface). */
#ifdef __cplusplus
#define DVRCORE_ZERO_INIT                                                                          \
    {}
#define DVRCORE_CAST(type, value) (static_cast<type>(value))
#define DVRCORE_UNCONST(data) (const_cast<void*>(data))
#define DVRCORE_EXTERN_C extern "C"
#else
#define DVRCORE_ZERO_INIT                                                                          \
    { 0 }
#define DVRCORE_CAST(type, value) ((type)(value))
#define DVRCORE_UNCONST(data) ((void*)(data))
#define DVRCORE_EXTERN_C
#endif
#if defined(__GNUC__)
#define DVRCORE_VISIBLE __attribute__((visibility("default")))
#define DVRCORE_MAYBE_UNUSED __attribute__((unused))
#define DVRCORE_PRINTF(formatIndex, firstIndex)                                                    \
    __attribute__((__format__(__printf__, formatIndex, firstIndex)))
#else
#define DVRCORE_VISIBLE
#define DVRCORE_MAYBE_UNUSED
#define DVRCORE_PRINTF(formatIndex, firstIndex)
#endif

/* Declares an exported entry with C linkage, also under -fvisibility=hidden:
 *   DVRCORE_EXPORT int32_t Load(void* in, void* out) { ... } */
#define DVRCORE_EXPORT DVRCORE_EXTERN_C DVRCORE_VISIBLE

/* Defines an exported entry whose records arrive typed, under names of your
 * choice; either may go unused:
 *   DVRCORE_WRITE(event, result) { ...event->data..., result->keep = 1; return 0; }
 * Each expands to the exported C function and a static function of the body. */
#define DVRCORE_DEFINE_ENTRY(name, InType, in, OutType, out)                                       \
    static int32_t DvrcoreEntry##name(InType* in, OutType* out);                                   \
    DVRCORE_EXPORT int32_t name(void* in, void* out);                                              \
    DVRCORE_EXPORT int32_t name(void* in, void* out) {                                             \
        return DvrcoreEntry##name(DVRCORE_CAST(InType*, in), DVRCORE_CAST(OutType*, out));         \
    }                                                                                              \
    static int32_t DvrcoreEntry##name(InType* in DVRCORE_MAYBE_UNUSED,                             \
                                      OutType* out DVRCORE_MAYBE_UNUSED)
#define DVRCORE_LOAD(load, result)                                                                 \
    DVRCORE_DEFINE_ENTRY(Load, const _LoadParmsIn, load, _LoadParmsOut, result)
#define DVRCORE_UNLOAD(unload, result)                                                             \
    DVRCORE_DEFINE_ENTRY(Unload, const _UnloadParmsIn, unload, _UnloadParmsOut, result)
#define DVRCORE_OPEN(open, result)                                                                 \
    DVRCORE_DEFINE_ENTRY(Open, const _OpenParmsIn, open, _OpenParmsOut, result)
#define DVRCORE_CLOSE(close, result)                                                               \
    DVRCORE_DEFINE_ENTRY(Close, const _CloseParmsIn, close, _CloseParmsOut, result)
#define DVRCORE_READ(read, result)                                                                 \
    DVRCORE_DEFINE_ENTRY(Read, const _ReadParmsIn, read, _ReadParmsOut, result)
#define DVRCORE_WRITE(event, result)                                                               \
    DVRCORE_DEFINE_ENTRY(Write, const _WriteParmsIn, event, _WriteParmsOut, result)
#define DVRCORE_IOCTL(request, result)                                                             \
    DVRCORE_DEFINE_ENTRY(IOCTL, const _IoctlParmsIn, request, _IoctlParmsOut, result)

/* Initialisers: each record zeroed, with its size and version, and the fields
 * given. The records a plug-in fills or answers come first; the input records
 * after them are the core's side (and a test's that plays the core). */

/* A full event record of a sender. Set the payload, level, requestID or
 * streamStart afterwards as the event needs. */
static inline _EventParmsIn DvrcoreEventInit(uint64_t providerID, uint64_t eventType,
                                             uint64_t flags) {
    _EventParmsIn event = DVRCORE_ZERO_INIT;
    event.size = sizeof event;
    event.version = 1;
    event.providerID = providerID;
    event.eventType = eventType;
    event.flags = flags;
    return event;
}

/* The records that carry nothing but their size and version when passed. */
#define DVRCORE_DEFINE_RECORD_INIT(function, type, recordVersion)                                  \
    static inline type function(void) {                                                            \
        type record = DVRCORE_ZERO_INIT;                                                           \
        record.size = sizeof record;                                                               \
        record.version = recordVersion;                                                            \
        return record;                                                                             \
    }
DVRCORE_DEFINE_RECORD_INIT(DvrcoreEventResultInit, _EventParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreLoadResultInit, _LoadParmsOut, 2)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreOpenResultInit, _OpenParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreCloseResultInit, _CloseParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreUnloadResultInit, _UnloadParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreReadResultInit, _ReadParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreWriteResultInit, _WriteParmsOut, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreOpenInit, _OpenParmsIn, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreCloseInit, _CloseParmsIn, 1)
DVRCORE_DEFINE_RECORD_INIT(DvrcoreUnloadInit, _UnloadParmsIn, 1)

/* The IOCTL result with the request code and its result block, as the core
 * passes it. */
static inline _IoctlParmsOut DvrcoreIoctlResultInit(uint32_t code) {
    _IoctlParmsOut result = DVRCORE_ZERO_INIT;
    result.size = sizeof result;
    result.version = 1;
    result.code = code;
    result.result.size = sizeof result.result;
    result.result.version = 1;
    return result;
}

static inline _LoadParmsIn DvrcoreLoadInit(void* core, DvrcoreEventEntry eventEntry) {
    _LoadParmsIn record = DVRCORE_ZERO_INIT;
    record.size = sizeof record;
    record.version = 3;
    record.core = core;
    record.eventEntry = eventEntry;
    return record;
}

/* The reader thread's call has no payload and requestID 0. */
static inline _ReadParmsIn DvrcoreReadInit(void* data, int32_t length, uint64_t requestID) {
    _ReadParmsIn record = DVRCORE_ZERO_INIT;
    record.size = sizeof record;
    record.version = 1;
    record.mode = DVRCORE_READ_MODE;
    record.length = length;
    record.data = data;
    record.requestID = requestID;
    return record;
}

/* The Write record of an event: bytes 8 to 223 of the event at offset 16, the
 * head's reserved bytes 0. */
static inline _WriteParmsIn DvrcoreWriteInit(const _EventParmsIn* event) {
    _WriteParmsIn record = DVRCORE_ZERO_INIT;
    size_t i;
    record.size = sizeof record;
    record.version = 1;
    record.mode = DVRCORE_WRITE_MODE;
    record.length = event->length;
    record.data = event->data;
    record.providerID = event->providerID;
    record.requestID = event->requestID;
    record.eventType = event->eventType;
    record.flags = event->flags;
    for (i = 0; i < sizeof record.specific0; ++i) record.specific0[i] = event->specific0[i];
    record.level = event->level;
    for (i = 0; i < sizeof record.specific1; ++i) record.specific1[i] = event->specific1[i];
    record.streamStart = event->streamStart;
    for (i = 0; i < sizeof record.specific2; ++i) record.specific2[i] = event->specific2[i];
    return record;
}

/* The IOCTL record of a request code. IOCTL_WORKER has only the 8-byte head of
 * a request block; the other codes carry length and data. */
static inline _IoctlParmsIn DvrcoreIoctlInit(uint32_t code, void* data, int32_t length) {
    _IoctlParmsIn record = DVRCORE_ZERO_INIT;
    record.size = sizeof record;
    record.version = 1;
    record.code = code;
    record.request.size = code == IOCTL_WORKER ? 8 : (uint32_t)sizeof record.request;
    record.request.version = 1;
    record.request.length = length;
    record.request.data = data;
    return record;
}

/* What a plug-in needs to send: the event entry of its Load record and its own
 * identity, the providerID of everything it sends. Filled by DvrcoreLoad and
 * only read after that. */
typedef struct DvrcorePlugin {
    DvrcoreEventEntry entry;
    uint64_t providerID;
} DvrcorePlugin;

/* [main thread] In Load: keeps the event entry and the identity in `self` and
 * reports the identity in the Load result. Returns 0, the result for Load to
 * return. A Load record without an event entry refuses the plug-in (error 1):
 * it could never send. */
static inline int32_t DvrcoreLoad(DvrcorePlugin* self, const _LoadParmsIn* load,
                                  _LoadParmsOut* result, uint64_t systemID) {
    self->entry = load->eventEntry;
    self->providerID = systemID;
    result->systemID = systemID;
    if (self->entry == NULL) result->error = 1;
    return 0;
}

/* In Load: asks for queued delivery through Write of the events of every class
 * in `classes` (EVENT_CLASS_0 | EVENT_CLASS_2, ...) whose queued key is within
 * `mask` (DVRCORE_QUEUED_KEY of the sender's flags). Bits of `classes` that are
 * not subscription classes are ignored. */
static inline void DvrcoreSubscribe(_LoadParmsOut* result, uint64_t classes, uint64_t mask) {
    static const uint64_t bits[DVRCORE_SUBSCRIPTION_CLASSES] = DVRCORE_CLASS_BITS;
    int i;
    for (i = 0; i < DVRCORE_SUBSCRIPTION_CLASSES; ++i)
        if ((classes & bits[i]) != 0) result->subscriptionMasks[i] = mask;
    result->wantsWrite = 1;
}

/* Sends a filled event record; returns the router's answer (EVENT_RESULT_*).
 * Nothing is sent before DvrcoreLoad found an event entry: EVENT_RESULT_REFUSED. */
static inline int32_t DvrcoreSend(const DvrcorePlugin* self, _EventParmsIn* event) {
    _EventParmsOut answer = DvrcoreEventResultInit();
    if (self->entry == NULL) return EVENT_RESULT_REFUSED;
    self->entry(event, &answer);
    return answer.result;
}

/* A queued event of the plug-in: the classes in eventType, its flags, and a
 * payload the core copies before it returns (data may be NULL with length 0). */
static inline int32_t DvrcoreSendEvent(const DvrcorePlugin* self, uint64_t eventType,
                                       uint64_t flags, const void* data, int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(self->providerID, eventType, flags);
    event.data = DVRCORE_UNCONST(data); /* only read: the core copies it */
    event.length = length;
    return DvrcoreSend(self, &event);
}

/* A frame of the plug-in's stream: EVENT_CLASS_0 with EVENT_FLAG_STREAM added to
 * `flags`, and `start` non-zero on a stream start (a key frame). The answer is 0
 * or a refusal of the stream gate (3, 4, 5), after which the next frame must be a
 * start. */
static inline int32_t DvrcoreSendFrame(const DvrcorePlugin* self, uint64_t flags, const void* data,
                                       int32_t length, int start) {
    _EventParmsIn event =
        DvrcoreEventInit(self->providerID, EVENT_CLASS_0, flags | EVENT_FLAG_STREAM);
    event.data = DVRCORE_UNCONST(data);
    event.length = length;
    event.streamStart = start ? 1 : 0;
    return DvrcoreSend(self, &event);
}

/* The stream gate's refusals (3, 4, 5), after which a stream starts again at a
 * key frame: a short reason for a log line. NULL for any other answer.
 * [any thread] The text is static. */
static inline const char* DvrcoreStreamRefusal(int32_t result) {
    switch (result) {
    case EVENT_RESULT_STREAM_NOT_STARTED:
        return "stream not started";
    case EVENT_RESULT_STREAM_TOO_LONG:
        return "too long since the last key frame";
    case EVENT_RESULT_THROTTLED:
        return "memory is low";
    default:
        return NULL;
    }
}

/* Gives back a payload kept with `keep`, exactly once. */
static inline int32_t DvrcoreRelease(const DvrcorePlugin* self, void* payload) {
    _EventParmsIn event = DvrcoreEventInit(self->providerID, EVENT_RELEASE, 0);
    event.data = payload;
    return DvrcoreSend(self, &event);
}

/* The plug-in's log threshold: 0 to 100, or -1 for none (every level is shown).
 * Worth asking before formatting an expensive detail line. */
static inline int32_t DvrcoreLogLevel(const DvrcorePlugin* self) {
    _EventParmsIn event = DvrcoreEventInit(self->providerID, EVENT_LOG, EVENT_FLAG_LEVEL_QUERY);
    return DvrcoreSend(self, &event);
}

#ifdef DVRCORE_PLUGIN_LIBC
#ifdef __cplusplus
}
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The longest text a log line carries at levels other than 0, its NUL included. */
#define DVRCORE_LOG_TEXT_MAX 512

/* A log line of the plug-in at `level`, printf-style, cut as the core cuts its
 * own: at most 511 characters, except at level 0, whose long lines travel whole.
 * A text that formats to nothing is not sent. */
DVRCORE_PRINTF(3, 0)
static inline void DvrcoreLogV(const DvrcorePlugin* self, int level, const char* format,
                               va_list args) {
    char text[DVRCORE_LOG_TEXT_MAX];
    char* whole = NULL;
    _EventParmsIn event;
    va_list again;
    int n;
    if (self->entry == NULL || format == NULL) return;
    va_copy(again, args);
    n = vsnprintf(text, sizeof text, format, args);
    event = DvrcoreEventInit(self->providerID, EVENT_LOG, EVENT_FLAG_LOG_MESSAGE);
    event.level = (uint64_t)(uint32_t)level; /* read back as a signed 32-bit number */
    event.data = text;
    event.length = n < DVRCORE_LOG_TEXT_MAX ? n + 1 : DVRCORE_LOG_TEXT_MAX;
    if (n >= DVRCORE_LOG_TEXT_MAX && level == 0) {
        /* Without the memory for the whole line, the cut one goes. */
        whole = DVRCORE_CAST(char*, calloc((size_t)n + 1, 1));
        if (whole != NULL && vsnprintf(whole, (size_t)n + 1, format, again) == n) {
            event.data = whole;
            event.length = n + 1;
        }
    }
    va_end(again);
    if (n > 0) DvrcoreSend(self, &event);
    free(whole);
}

DVRCORE_PRINTF(3, 4)
static inline void DvrcoreLog(const DvrcorePlugin* self, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DvrcoreLogV(self, level, format, args);
    va_end(args);
}

/* Hands a finished packet for the parent to the core, which owns it from the call
 * on, sent or not: it must come from malloc and is never touched again. Freed
 * here when there is no event entry to take it. */
static inline int32_t DvrcoreSendPacket(const DvrcorePlugin* self, void* packet, int32_t length) {
    _EventParmsIn event = DvrcoreEventInit(self->providerID, EVENT_TO_PARENT, 0);
    if (self->entry == NULL) {
        free(packet);
        return EVENT_RESULT_REFUSED;
    }
    event.data = packet;
    event.length = length;
    return DvrcoreSend(self, &event);
}

/* A packet for the parent from a header and a body: target the plug-in's own
 * slot, the command and reserved given, the body copied behind the header into
 * a buffer from malloc. Returns the router's answer, EVENT_RESULT_NO_MEMORY when
 * there is no memory for the packet, and EVENT_RESULT_REFUSED (nothing sent)
 * for a packet longer than DVRCORE_PACKET_MAX. */
static inline int32_t DvrcoreSendToParent(const DvrcorePlugin* self, uint32_t command,
                                          uint32_t reserved, const void* body, size_t length) {
    _ParentPacketHeader header;
    unsigned char* packet;
    if (length > DVRCORE_PACKET_MAX - sizeof header) return EVENT_RESULT_REFUSED;
    packet = DVRCORE_CAST(unsigned char*, malloc(sizeof header + length));
    if (packet == NULL) return EVENT_RESULT_NO_MEMORY;
    header.length = (uint32_t)(sizeof header + length);
    header.target = DVRCORE_TARGET_OF(self->providerID);
    header.command = command;
    header.reserved = reserved;
    memcpy(packet, &header, sizeof header);
    if (length > 0) memcpy(packet + sizeof header, body, length);
    return DvrcoreSendPacket(self, packet, (int32_t)header.length);
}
#endif /* DVRCORE_PLUGIN_LIBC */

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_H */
