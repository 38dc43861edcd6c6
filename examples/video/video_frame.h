/*
 * What the video cameras and the segment recorder agree on: their identities,
 * the flags of a video stream event and the layout of its payload.
 *
 * One stream event carries one H.264 access unit:
 *
 *   VideoFrameHeader (104 bytes, little-endian, fixed layout, version 1)
 *   codec parameters (codecParamsLength bytes; key frames only): the stream's
 *                    SPS and PPS in Annex B form (start codes), what a decoder
 *                    or a muxer needs to start at this frame
 *   bitstream        (bitstreamLength bytes): the access unit in Annex B form
 *
 * A key frame (VIDEO_FRAME_KEY) is an IDR picture and is sent as a stream start
 * (streamStart 1), so that the core's stream gate lets a stream begin there.
 * A receiver checks magic, version and that headerSize + codecParamsLength +
 * bitstreamLength is the event's length; a larger headerSize of a later version
 * is skipped over, never misread.
 */
#ifndef VIDEO_FRAME_H
#define VIDEO_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "dvrcore_plugin.h"

/* Identities. Every camera of one kind shares a slot (one log threshold, one
 * parent address); its number within the slot comes from its library's file
 * name (VideoIdentityNumber): "testsrc-camera-2.so" is number 2. */
#define VIDEO_TESTSRC_SLOT 45
#define VIDEO_NETCAM_SLOT 46
#define VIDEO_RECORDER_SLOT 47
#define VIDEO_RECORDER_ID DVRCORE_IDENTITY(VIDEO_RECORDER_SLOT, 0)

/* The flags of a video stream event: the stream bit (the core's gate applies)
 * and bit 5, which says "H.264 access unit with a VideoFrameHeader". The simple
 * examples use bit 4 for their fake frames, so neither recorder sees the other's
 * camera. */
#define VIDEO_STREAM_BIT UINT64_C(0x20)
#define VIDEO_STREAM_FLAGS (EVENT_FLAG_STREAM | VIDEO_STREAM_BIT)

#define VIDEO_FRAME_MAGIC 0x31555644u /* "DVU1" */
#define VIDEO_FRAME_VERSION 1u
#define VIDEO_CODEC_H264 0x34363248u /* "H264" */
#define VIDEO_FRAME_KEY 0x1u         /* flags: an IDR picture, a stream start */
#define VIDEO_NAME_MAX 32            /* name: NUL-padded, at most 31 characters */

typedef struct VideoFrameHeader {
    uint32_t magic;       /* VIDEO_FRAME_MAGIC */
    uint16_t version;     /* VIDEO_FRAME_VERSION */
    uint16_t headerSize;  /* sizeof(VideoFrameHeader) for version 1 */
    uint32_t flags;       /* VIDEO_FRAME_KEY */
    uint32_t codec;       /* VIDEO_CODEC_H264 */
    uint64_t frameNumber; /* 0, 1, 2, ... per frame the camera made or read */
    int64_t pts;          /* presentation time, in timeBase units */
    int64_t dts;          /* decode time, in timeBase units; rises strictly */
    int64_t utcNs;        /* wall-clock capture time, ns since 1970 UTC */
    uint32_t timeBaseNum; /* time base of pts and dts: num/den seconds */
    uint32_t timeBaseDen;
    uint16_t width; /* picture size in pixels */
    uint16_t height;
    uint32_t codecParamsLength; /* bytes of codec parameters after the header */
    uint32_t bitstreamLength;   /* bytes of bitstream after the codec parameters */
    uint32_t reserved;          /* 0 */
    char name[VIDEO_NAME_MAX];  /* the camera's name: its library's file name stem */
} VideoFrameHeader;

#define VIDEO_PIN(field, off) DVRCORE_PIN(VideoFrameHeader, field, off)
DVRCORE_STATIC_ASSERT(sizeof(VideoFrameHeader) == 104, "VideoFrameHeader size");
VIDEO_PIN(version, 4);
VIDEO_PIN(headerSize, 6);
VIDEO_PIN(flags, 8);
VIDEO_PIN(codec, 12);
VIDEO_PIN(frameNumber, 16);
VIDEO_PIN(pts, 24);
VIDEO_PIN(dts, 32);
VIDEO_PIN(utcNs, 40);
VIDEO_PIN(timeBaseNum, 48);
VIDEO_PIN(timeBaseDen, 52);
VIDEO_PIN(width, 56);
VIDEO_PIN(height, 58);
VIDEO_PIN(codecParamsLength, 60);
VIDEO_PIN(bitstreamLength, 64);
VIDEO_PIN(reserved, 68);
VIDEO_PIN(name, 72);
#undef VIDEO_PIN

/* The header is copied as it lies in memory: the layout is little-endian only. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "VideoFrameHeader is little-endian"
#endif

/* The burnt-in frame counter of the test picture: a strip of
 * VIDEO_COUNTER_BITS squares along the top left corner, most significant bit
 * first, white for 1 and black for 0, each VIDEO_COUNTER_BLOCK pixels wide and
 * high, so that a test can read the frame number back from decoded video. */
#define VIDEO_COUNTER_BITS 32
#define VIDEO_COUNTER_BLOCK 16

#endif /* VIDEO_FRAME_H */
