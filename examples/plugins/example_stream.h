/*
 * What the example camera and recorder agree on: their identities, the flags of the camera's
 * video stream, the layout of one frame, and the packets the recorder exchanges
 * with the parent. Only dvrcore_plugin.h is needed besides this.
 */
#ifndef EXAMPLE_STREAM_H
#define EXAMPLE_STREAM_H

#include <stdint.h>

#include "dvrcore_plugin.h"

/* Identities: slots 33 and 34 (0x00210000, 0x00220000). The slot keys the log
 * threshold and is how the parent addresses a plug-in (DVRCORE_PACKET_TARGET).
 * The heartbeat (slot 35) shares nothing with these two and stands alone. */
#define CAMERA_ID DVRCORE_IDENTITY(33, 0)
#define RECORDER_ID DVRCORE_IDENTITY(34, 0)

/* The camera's frames: EVENT_CLASS_0 events whose flags carry the stream bit
 * (bit 24, so the core's stream gate applies) and bit 4, which these examples use
 * to say "video". */
#define CAMERA_VIDEO_BIT UINT64_C(0x10)
#define CAMERA_STREAM_FLAGS (EVENT_FLAG_STREAM | CAMERA_VIDEO_BIT)

/* The key a receiver's mask is tested against in queued delivery (Write):
 * CAMERA_STREAM_FLAGS 0x1000010 gives the key 0x2000010. */
#define QUEUED_KEY(flags) DVRCORE_QUEUED_KEY(flags)

/* One frame, as the camera sends it and the recorder stores it: this header,
 * then (size - 32) bytes of picture. */
#define FRAME_MAGIC 0x4D415246u /* "FRAM" */
typedef struct ExampleFrameHeader {
    uint32_t magic;     /* FRAME_MAGIC */
    uint32_t size;      /* the whole frame, header included */
    uint64_t sequence;  /* 0, 1, 2, ...: one number per frame captured */
    uint64_t timestamp; /* CLOCK_MONOTONIC nanoseconds at capture */
    uint8_t key;        /* 1: a key frame, where a recording may start */
    uint8_t reserved[7];
} ExampleFrameHeader;
DVRCORE_STATIC_ASSERT(sizeof(ExampleFrameHeader) == 32, "ExampleFrameHeader size");

/* Parent packets of the recorder: a status request and the recorder's answer,
 * whose body is a line of text ("frames=... bytes=... missing=..."). */
#define RECORDER_STATUS_REQUEST 1u
#define RECORDER_STATUS 2u

#endif /* EXAMPLE_STREAM_H */
