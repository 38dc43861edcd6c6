/*
 * camera: an example plug-in that produces one video stream.
 *
 * It asks the core for a worker thread (wantsWorker): the core calls IOCTL with
 * IOCTL_WORKER on that thread right after Load, and the call is the camera's
 * capture loop. From Open until Close the loop "captures" 30 frames a second and
 * sends each one as a stream event: class EVENT_CLASS_0 with the stream bit
 * (EVENT_FLAG_STREAM) in flags. Every 30th frame is a key frame and marks a
 * stream start (streamStart 1); the core lets at most 766 continuing frames
 * follow one start, far more than the 29 sent here.
 *
 * When the core refuses a frame (3: the stream has not started, 4: too long
 * since the last start, 5: memory is low) it has dropped the stream, so the next
 * frame goes out as a key frame to start it again. Close ends the loop, and the
 * core joins the worker thread before it calls Unload.
 */
#define _POSIX_C_SOURCE 200809L
#define DVRCORE_PLUGIN_LIBC /* the log helper */
#include <errno.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>

#include "dvrcore_plugin.h"
#include "example_stream.h"

#define FRAMES_PER_SECOND 30
#define KEY_FRAME_INTERVAL 30       /* frames from one key frame to the next */
#define KEY_FRAME_BYTES (12 * 1024) /* a key frame holds a whole picture */
#define DELTA_FRAME_BYTES (3 * 1024)

static DvrcorePlugin self; /* the event entry and our identity, set in Load */
static atomic_int opened;  /* Open was called: start capturing */
static atomic_int closing; /* Close was called: end the capture loop */

/* Fills one frame into the buffer and sends it; returns the core's answer. The
 * core copies the payload before it returns, so the buffer is used again. */
static int32_t SendFrame(unsigned char* buffer, uint64_t sequence, int key) {
    ExampleFrameHeader header;
    struct timespec now;
    const size_t size = key ? KEY_FRAME_BYTES : DELTA_FRAME_BYTES;

    clock_gettime(CLOCK_MONOTONIC, &now);
    memset(&header, 0, sizeof header);
    header.magic = FRAME_MAGIC;
    header.size = (uint32_t)size;
    header.sequence = sequence;
    header.timestamp = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    header.key = key ? 1 : 0;
    memcpy(buffer, &header, sizeof header);
    memset(buffer + sizeof header, (int)(sequence & 0xFF), size - sizeof header);
    /* A key frame starts the stream; the helper adds the stream bit to the flags. */
    return DvrcoreSendFrame(&self, CAMERA_VIDEO_BIT, buffer, (int32_t)size, key);
}

static void WaitUntil(struct timespec* next) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, NULL) == EINTR) {
    }
}

/* The capture loop, on the worker thread the core lends us. */
static void RunCamera(void) {
    static unsigned char frame[KEY_FRAME_BYTES];
    uint64_t sequence = 0, sent = 0, refused = 0;
    int sinceKey = 0;
    int needKey = 1; /* a stream always begins with a key frame */
    int refusing = 0;
    struct timespec next;

    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!atomic_load(&closing)) {
        next.tv_nsec += 1000000000L / FRAMES_PER_SECOND;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        WaitUntil(&next);
        if (!atomic_load(&opened)) continue;

        const int key = needKey || sinceKey >= KEY_FRAME_INTERVAL - 1;
        const int32_t result = SendFrame(frame, sequence, key);
        const char* reason = DvrcoreStreamRefusal(result);
        sinceKey = key ? 0 : sinceKey + 1;
        if (result == EVENT_RESULT_OK) {
            if (refusing)
                DvrcoreLog(&self, 25, "stream running again from frame %llu",
                           (unsigned long long)sequence);
            needKey = 0;
            refusing = 0;
            ++sent;
        } else {
            /* Refused or not taken: the next frame starts the stream again. */
            needKey = 1;
            if (reason != NULL) {
                ++refused;
                if (!refusing)
                    DvrcoreLog(
                        &self, 50,
                        "frame %llu refused (%d, %s), restarting the stream with a key frame",
                        (unsigned long long)sequence, result, reason);
                refusing = 1;
            } else if (result != EVENT_RESULT_REFUSED) { /* 1: the core is stopping */
                DvrcoreLog(&self, 50, "frame %llu not taken: result %d",
                           (unsigned long long)sequence, result);
            }
        }
        ++sequence;
    }
    DvrcoreLog(&self, 25, "capture stopped: %llu frames sent, %llu refused",
               (unsigned long long)sent, (unsigned long long)refused);
}

DVRCORE_LOAD(load, result) {
    result->wantsWorker = 1;
    result->logLevelDefault = 25; /* show start, stop and warnings; not details */
    return DvrcoreLoad(&self, load, result, CAMERA_ID);
}

DVRCORE_OPEN(open, result) {
    DvrcoreLog(&self, 25, "capturing %d frames a second, a key frame every %d", FRAMES_PER_SECOND,
               KEY_FRAME_INTERVAL);
    atomic_store(&opened, 1);
    return 0;
}

DVRCORE_CLOSE(close, result) {
    atomic_store(&closing, 1); /* the capture loop sees it within one frame */
    return 0;
}

DVRCORE_IOCTL(request, result) {
    switch (request->code) {
    case IOCTL_WORKER:
        RunCamera();
        return 0;
    case IOCTL_UPDATE_CONFIG: /* the status document: nothing here to configure */
        return 0;
    default: /* the camera takes no packets from the parent */
        result->error = EINVAL;
        return 0;
    }
}
