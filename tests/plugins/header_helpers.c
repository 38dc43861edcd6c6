/*
 * Calls every helper of the plug-in header against an event entry of its own and
 * checks the records they build. Compiled as C and as C++ in every standard the
 * header supports, with warnings as errors, and run: a helper that does not
 * compile in one of them, or fills a record wrongly, fails its test.
 */
#define DVRCORE_PLUGIN_LIBC
#include "dvrcore_plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* EXPECT adds to this and main turns it into the exit status. A failed check does not stop the
   run, so one run can report several. */
static int failures;

/* The do/while wrapper makes the macro a single statement, which the unbraced for loop in
   TestEntries needs. The condition is evaluated exactly once, so the calls written inside an
   EXPECT really run and their side effects count. */
#define EXPECT(condition)                                                                          \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* What the fake event entry saw last, and how it answers. */
static _EventParmsIn seen;
/* Holds the payload after Entry returns, because a packet for the parent is already freed by then
   and seen.data must not be followed. Data longer than the buffer leaves an empty string. */
static char seenText[2048];
/* Set to 0 before a send that must be stopped inside the helper; a count still 0 afterwards proves
   the entry was not reached. */
static int calls;
/* Stays in force until a test sets it again, so each group of sends sets it first. */
static int32_t answer;

/* Matches the event entry type, so DvrcoreLoadInit can hand it to Load. It records the call first
   and only then answers and frees. */
static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out) {
    ++calls;
    seen = *in;
    seenText[0] = '\0';
    if (in->data != NULL && in->length > 0 && (size_t)in->length <= sizeof seenText)
        memcpy(seenText, in->data, (size_t)in->length);
    /* Checks the result record as the helper prepared it, so this has to come before the answer is
       written into it. */
    EXPECT(out->size == 12 && out->version == 1 && out->result == 0);
    out->result = answer;
    /* Frees the packet whatever the answer is, even a refusal, so a sender must not free it again.
       The text was copied above and stays readable. */
    if (in->eventType == EVENT_TO_PARENT) free(in->data);
    return 0;
}

/* The range is half open and counted in bytes: from 8 to sizeof skips size and version and covers
   everything after them, including fields no check names. */
static int AllZero(const void* bytes, size_t from, size_t to) {
    size_t i;
    for (i = from; i < to; ++i)
        if (((const unsigned char*)bytes)[i] != 0) return 0;
    return 1;
}

/* Typed entries, as a plug-in defines them. */
static DvrcorePlugin self;
/* The slot sits above the 16-bit number, so slot 40 (0x28) and number 7 give 0x280007. TestSenders
   expects slot 40 back in the packet target. */
static const uint64_t kId = DVRCORE_IDENTITY(40, 7);

DVRCORE_LOAD(load, result) {
    /* Subscribing before DvrcoreLoad runs means the mask checks in TestEntries also show that
       DvrcoreLoad keeps what is already in the record. */
    DvrcoreSubscribe(result, EVENT_CLASS_0 | EVENT_CLASS_2 | EVENT_CONFIG,
                     DVRCORE_QUEUED_KEY(EVENT_FLAG_STREAM | 0x10));
    return DvrcoreLoad(&self, load, result, kId);
}
/* Unload, Close and Open answer with 4, 3 and 5, all different, so a call that reached the wrong
   entry would show up in TestEntries. */
DVRCORE_UNLOAD(unload, result) {
    result->error = 4;
    return 0;
}
DVRCORE_OPEN(open, result) {
    return 5;
}
DVRCORE_CLOSE(close, result) {
    result->error = 3;
    return 0;
}
DVRCORE_READ(read, result) {
    /* Returning the length shows both that the typed record arrived and that the return value gets
       back to the caller unchanged. */
    return read->length;
}
DVRCORE_WRITE(event, result) {
    /* Ties the output to an input field, so the check fails if streamStart is lost on the way from
       the event through the Write record. */
    result->keep = event->streamStart;
    return 0;
}
DVRCORE_IOCTL(request, result) {
    result->error = (int32_t)request->code;
    return 0;
}

/* Sizes and versions are compared with plain numbers rather than sizeof, so a change of record
   layout fails here instead of passing unnoticed. */
static void TestInitialisers(void) {
    const _EventParmsIn event = DvrcoreEventInit(kId, EVENT_CLASS_1, 0x20);
    const _EventParmsOut eventResult = DvrcoreEventResultInit();
    const _LoadParmsOut load = DvrcoreLoadResultInit();
    const _OpenParmsOut open = DvrcoreOpenResultInit();
    const _CloseParmsOut close = DvrcoreCloseResultInit();
    const _UnloadParmsOut unload = DvrcoreUnloadResultInit();
    const _ReadParmsOut read = DvrcoreReadResultInit();
    const _WriteParmsOut write = DvrcoreWriteResultInit();
    const _IoctlParmsOut ioctl = DvrcoreIoctlResultInit(IOCTL_IPC);
    const _LoadParmsIn loadIn = DvrcoreLoadInit(&self, Entry);
    const _OpenParmsIn openIn = DvrcoreOpenInit();
    const _CloseParmsIn closeIn = DvrcoreCloseInit();
    const _UnloadParmsIn unloadIn = DvrcoreUnloadInit();
    const _ReadParmsIn readIn = DvrcoreReadInit(&self, 9, 77);
    const _IoctlParmsIn worker = DvrcoreIoctlInit(IOCTL_WORKER, NULL, 0);
    const _IoctlParmsIn config = DvrcoreIoctlInit(IOCTL_UPDATE_CONFIG, &self, 12);
    _EventParmsIn full = DvrcoreEventInit(kId, EVENT_CLASS_0, EVENT_FLAG_STREAM);
    _WriteParmsIn writeIn;

    EXPECT(event.size == 224 && event.version == 1 && event.providerID == kId);
    EXPECT(event.eventType == EVENT_CLASS_1 && event.flags == 0x20);
    EXPECT(event.length == 0 && event.data == NULL && event.requestID == 0 && event.level == 0);
    EXPECT(AllZero(&event, offsetof(_EventParmsIn, specific0), sizeof event));
    EXPECT(eventResult.size == 12 && eventResult.version == 1 && eventResult.result == 0);
    EXPECT(load.size == 112 && load.version == 2 && AllZero(&load, 8, sizeof load));
    EXPECT(open.size == 16 && open.version == 1 && AllZero(&open, 8, sizeof open));
    EXPECT(close.size == 12 && close.version == 1 && close.error == 0);
    EXPECT(unload.size == 12 && unload.version == 1 && unload.error == 0);
    EXPECT(read.size == 32 && read.version == 1 && AllZero(&read, 8, sizeof read));
    EXPECT(write.size == 32 && write.version == 1 && AllZero(&write, 8, sizeof write));
    EXPECT(ioctl.size == 28 && ioctl.version == 1 && ioctl.code == IOCTL_IPC);
    EXPECT(ioctl.error == 0 && ioctl.keep == 0);
    EXPECT(ioctl.result.size == 8 && ioctl.result.version == 1);
    EXPECT(loadIn.size == 24 && loadIn.version == 3);
    EXPECT(loadIn.core == &self && loadIn.eventEntry == Entry);
    EXPECT(openIn.size == 24 && openIn.version == 1 && AllZero(&openIn, 8, sizeof openIn));
    EXPECT(closeIn.size == 12 && closeIn.version == 1 && closeIn.reserved == 0);
    EXPECT(unloadIn.size == 8 && unloadIn.version == 1);
    EXPECT(readIn.size == 40 && readIn.version == 1 && readIn.mode == DVRCORE_READ_MODE);
    EXPECT(readIn.length == 9 && readIn.data == &self && readIn.requestID == 77);
    EXPECT(readIn.reserved0 == 0 && AllZero(readIn.reserved1, 0, 3));
    EXPECT(worker.size == 40 && worker.version == 1 && worker.code == IOCTL_WORKER);
    /* The nested request has a size of its own: 8 when there is no data, 24 when a data pointer
       and length are given. The config record below shows the second case. */
    EXPECT(worker.request.size == 8 && worker.request.version == 1 && worker.request.data == NULL);
    EXPECT(config.request.size == 24 && config.request.length == 12);
    EXPECT(config.request.data == &self);

    /* The Write record carries bytes 8 to 223 of the event at offset 16. */
    full.length = 5;
    /* The fields get distinct nonzero values, so a byte that is dropped or shifted in the Write
       record makes the comparisons below fail. */
    full.data = &self;
    full.requestID = 3;
    full.level = 60;
    full.streamStart = 1;
    full.specific0[7] = 0xA1;
    full.specific1[0] = 0xB2;
    full.specific2[140] = 0xC3;
    writeIn = DvrcoreWriteInit(&full);
    EXPECT(writeIn.size == 232 && writeIn.version == 1 && writeIn.mode == DVRCORE_WRITE_MODE);
    EXPECT(AllZero(&writeIn, 8, 12) && AllZero(&writeIn, 13, 16) && AllZero(&writeIn, 20, 24));
    /* Compared in two parts. Event bytes 8 to 11 land at 16; bytes 12 to 15 are left out, and
       their place at 20 to 23 must be zero. The rest starts at 24 and is 224 - 16 = 208 bytes,
       ending exactly at 232. */
    EXPECT(memcmp((const char*)&writeIn + 16, (const char*)&full + 8, 4) == 0);
    EXPECT(memcmp((const char*)&writeIn + 24, (const char*)&full + 16, sizeof full - 16) == 0);
}

static void TestIdentities(void) {
    EXPECT(DVRCORE_IDENTITY(33, 0) == UINT64_C(0x00210000));
    EXPECT(DVRCORE_SLOT_INDEX(DVRCORE_IDENTITY(254, 0xFFFF)) == 254);
    EXPECT(DVRCORE_IDENTITY(1, 0x12345) == UINT64_C(0x00012345)); /* the number keeps 16 bits */
    /* A packet target holds the slot from bit 20 up, not from bit 16 as an identity does: 34 is
       0x22, which gives 0x02200000. */
    EXPECT(DVRCORE_PACKET_TARGET(34) == 0x02200000u);
    EXPECT(DVRCORE_TARGET_SLOT(DVRCORE_PACKET_TARGET(255)) == 255);
    /* Only the slot survives the conversion: in 0x10220005 it is 0x22, or 34, and both the 0x10
       above it and the number 5 below it are dropped. */
    EXPECT(DVRCORE_TARGET_SLOT(DVRCORE_TARGET_OF(UINT64_C(0x10220005))) == 34);
    /* The upper part of the key moves up one bit for a queued key and down one for a direct key,
       while the low 0x10 stays put. A top bit moved up falls off the end, which gives 0. */
    EXPECT(DVRCORE_QUEUED_KEY(UINT64_C(0x1000010)) == UINT64_C(0x2000010));
    EXPECT(DVRCORE_DIRECT_KEY(UINT64_C(0x1000010)) == UINT64_C(0x800010));
    EXPECT(DVRCORE_QUEUED_KEY(UINT64_C(0x8000000000000000)) == 0);
}

static void TestEntries(void) {
    static const char* const names[] = {DVRCORE_ENTRY_POINTS(DVRCORE_ENTRY_NAME)};
    static const char* const expected[] = {"Load", "Unload", "Open", "Close",
                                           "Read", "Write",  "Seek", "IOCTL"};
    _LoadParmsIn loadIn = DvrcoreLoadInit(NULL, NULL);
    _LoadParmsOut load = DvrcoreLoadResultInit();
    _UnloadParmsIn unloadIn = DvrcoreUnloadInit();
    _UnloadParmsOut unload = DvrcoreUnloadResultInit();
    _OpenParmsIn openIn = DvrcoreOpenInit();
    _OpenParmsOut open = DvrcoreOpenResultInit();
    _CloseParmsIn closeIn = DvrcoreCloseInit();
    _CloseParmsOut close = DvrcoreCloseResultInit();
    _ReadParmsIn readIn = DvrcoreReadInit(NULL, 6, 0);
    _ReadParmsOut read = DvrcoreReadResultInit();
    _EventParmsIn event = DvrcoreEventInit(kId, EVENT_CLASS_0, 0);
    _WriteParmsIn writeIn;
    _WriteParmsOut write = DvrcoreWriteResultInit();
    _IoctlParmsIn ioctlIn = DvrcoreIoctlInit(IOCTL_IPC, NULL, 0);
    _IoctlParmsOut ioctl = DvrcoreIoctlResultInit(IOCTL_IPC);
    size_t i;

    EXPECT(sizeof names / sizeof names[0] == DVRCORE_ENTRY_COUNT);
    for (i = 0; i < DVRCORE_ENTRY_COUNT; ++i) EXPECT(strcmp(names[i], expected[i]) == 0);

    /* Without an event entry the plug-in is refused: it could never send. */
    EXPECT(Load(&loadIn, &load) == 0 && load.error == 1 && load.systemID == kId);
    /* After the refused Load the handle cannot send: the helper answers by itself and Entry is
       never called. */
    EXPECT(DvrcoreLogLevel(&self) == EVENT_RESULT_REFUSED && calls == 0);

    /* Starts again with fresh records, so the error 1 of the refused Load cannot linger in the
       result. */
    loadIn = DvrcoreLoadInit(NULL, Entry);
    load = DvrcoreLoadResultInit();
    EXPECT(Load(&loadIn, &load) == 0 && load.error == 0 && load.systemID == kId);
    /* This Load fills the handle that TestSenders uses later. */
    EXPECT(self.entry == Entry && self.providerID == kId);
    EXPECT(load.subscriptionMasks[0] == UINT64_C(0x2000010));
    EXPECT(load.subscriptionMasks[2] == UINT64_C(0x2000010));
    EXPECT(load.subscriptionMasks[1] == 0 && load.subscriptionMasks[8] == 0);
    /* The plug-in's Load never sets wantsWrite itself; it comes with the subscription. */
    EXPECT(load.wantsWrite == 1 && load.wantsReader == 0 && load.wantsWorker == 0);

    EXPECT(Unload(&unloadIn, &unload) == 0 && unload.error == 4);
    EXPECT(Open(&openIn, &open) == 5);
    EXPECT(Close(&closeIn, &close) == 0 && close.error == 3);
    EXPECT(Read(&readIn, &read) == 6);
    event.streamStart = 1;
    writeIn = DvrcoreWriteInit(&event);
    EXPECT(Write(&writeIn, &write) == 0 && write.keep == 1);
    EXPECT(IOCTL(&ioctlIn, &ioctl) == 0 && ioctl.error == IOCTL_IPC);
}

/* Needs the handle loaded by TestEntries; without it the helpers would refuse and nothing would
   reach Entry. */
static void TestSenders(void) {
    char payload[4] = {'a', 'b', 'c', 'd'};
    char body[] = "status";
    char longText[700];
    _EventParmsIn event = DvrcoreEventInit(0, EVENT_CANCEL, 0);
    _ParentPacketHeader header;
    void* packet;

    event.requestID = 99;
    answer = 0;
    EXPECT(DvrcoreSend(&self, &event) == 0);
    /* DvrcoreSend passes the caller's record on as it is, so provider 0 stays 0. DvrcoreSendEvent
       below fills in the plug-in's own identity. */
    EXPECT(seen.providerID == 0 && seen.eventType == EVENT_CANCEL && seen.requestID == 99);

    answer = 0;
    EXPECT(DvrcoreSendEvent(&self, EVENT_CLASS_1, 0x40, payload, 4) == 0);
    EXPECT(seen.size == 224 && seen.version == 1 && seen.providerID == kId);
    EXPECT(seen.eventType == EVENT_CLASS_1 && seen.flags == 0x40 && seen.length == 4);
    EXPECT(seen.data == payload && seen.streamStart == 0);

    answer = EVENT_RESULT_STREAM_NOT_STARTED;
    EXPECT(DvrcoreSendFrame(&self, 0x10, payload, 4, 0) == EVENT_RESULT_STREAM_NOT_STARTED);
    EXPECT(seen.eventType == EVENT_CLASS_0 && seen.flags == (EVENT_FLAG_STREAM | 0x10));
    EXPECT(seen.streamStart == 0);
    answer = 0;
    /* Any nonzero start argument becomes exactly 1 in the record: 2 goes in and 1 comes out. */
    EXPECT(DvrcoreSendFrame(&self, 0x10, payload, 4, 2) == 0 && seen.streamStart == 1);
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_STREAM_NOT_STARTED) != NULL);
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_STREAM_TOO_LONG) != NULL);
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_THROTTLED) != NULL);
    /* NULL means only that the code is not a stream refusal. It does not mean success, since
       REFUSED and NO_MEMORY give NULL too. */
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_OK) == NULL);
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_REFUSED) == NULL);
    EXPECT(DvrcoreStreamRefusal(EVENT_RESULT_NO_MEMORY) == NULL);

    EXPECT(DvrcoreRelease(&self, payload) == 0);
    EXPECT(seen.eventType == EVENT_RELEASE && seen.data == payload && seen.providerID == kId);
    EXPECT(seen.length == 0 && seen.flags == 0);

    answer = 30;
    EXPECT(DvrcoreLogLevel(&self) == 30);
    EXPECT(seen.eventType == EVENT_LOG && seen.flags == EVENT_FLAG_LEVEL_QUERY);
    EXPECT(seen.data == NULL && seen.length == 0);

    /* Log lines: the text with its NUL, cut at 511 characters but at level 0. */
    answer = 0;
    DvrcoreLog(&self, 25, "frame %d of %s", 3, "camera");
    EXPECT(seen.eventType == EVENT_LOG && seen.flags == EVENT_FLAG_LOG_MESSAGE);
    /* The text has 17 characters and the length counts its NUL, hence 18. */
    EXPECT(seen.level == 25 && seen.length == 18 && strcmp(seenText, "frame 3 of camera") == 0);
    DvrcoreLog(&self, -1, "%s", "minus one");
    /* The level is widened as an unsigned 32-bit value, so -1 arrives as 0xFFFFFFFF and must be
       cast to int32_t to be read as negative. */
    EXPECT(seen.level == UINT64_C(0xFFFFFFFF) && (int32_t)seen.level == -1);
    memset(longText, 'x', sizeof longText - 1);
    longText[sizeof longText - 1] = '\0';
    DvrcoreLog(&self, 50, "%s", longText);
    EXPECT(seen.length == 512 && strlen(seenText) == 511);
    DvrcoreLog(&self, 0, "%s", longText);
    EXPECT(seen.length == 700 && strlen(seenText) == 699);
    calls = 0;
    DvrcoreLog(&self, 50, "%s", "");
    /* An empty line is dropped before it reaches the entry. */
    EXPECT(calls == 0);

    /* Packets for the parent: the core owns them (the entry frees them here). */
    EXPECT(DvrcoreSendToParent(&self, 2, 9, body, strlen(body)) == 0);
    /* 16 bytes of header plus the 6 characters of "status"; no NUL is sent. */
    EXPECT(seen.eventType == EVENT_TO_PARENT && seen.providerID == kId && seen.length == 22);
    memcpy(&header, seenText, sizeof header);
    EXPECT(header.length == 22 && header.command == 2 && header.reserved == 9);
    EXPECT(DVRCORE_TARGET_SLOT(header.target) == 40 && memcmp(seenText + 16, "status", 6) == 0);
    EXPECT(DvrcoreSendToParent(&self, 2, 0, NULL, 0) == 0 && seen.length == 16);
    calls = 0;
    /* The header no longer fits beside a body of this size. The refusal has to come before the
       body is read, because the array holds only 7 bytes. */
    EXPECT(DvrcoreSendToParent(&self, 2, 0, body, DVRCORE_PACKET_MAX) == EVENT_RESULT_REFUSED);
    EXPECT(calls == 0);
    /* The packet must come from malloc, as Entry releases it with free. It is not freed here
       although the send is refused. */
    packet = malloc(16);
    EXPECT(packet != NULL);
    answer = EVENT_RESULT_REFUSED;
    EXPECT(DvrcoreSendPacket(&self, packet, 16) == EVENT_RESULT_REFUSED);
    EXPECT(seen.eventType == EVENT_TO_PARENT && seen.length == 16);
}

int main(void) {
    /* TestEntries has to run before TestSenders, and before any other call of Entry, because it
       expects calls to be 0. */
    TestInitialisers();
    TestIdentities();
    TestEntries();
    TestSenders();
    if (failures != 0) fprintf(stderr, "%d failed\n", failures);
    /* Returns 1 rather than the count, because an exit status keeps only 8 bits and 256 failures
       would read as success. */
    return failures == 0 ? 0 : 1;
}
