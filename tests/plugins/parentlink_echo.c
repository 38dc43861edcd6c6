/* parentlink_echo.c - a test plug-in that talks back to the parent. Packets the
 * parent sends to its slot (IOCTL_IPC) are answered with EVENT_TO_PARENT events:
 *   ECHO_COMMAND_ECHO   the packet is sent back unchanged
 *   ECHO_COMMAND_SIZED  the body is a decimal size n; a packet of n bytes is sent
 *                       whose bytes are i * 7 (mod 256), n = 0 giving an empty one
 * Every other command is recorded only. Each packet received appends one line
 * "Command <hex command> length=<n>" to "<ECHO_NAME>.calls" in the working
 * directory. */
#define DVRCORE_PLUGIN_LIBC
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef ECHO_ID
#define ECHO_ID 0x00610000
#endif
#ifndef ECHO_NAME
#define ECHO_NAME "parentlink_echo"
#endif
#define ECHO_COMMAND_ECHO 0x200
#define ECHO_COMMAND_SIZED 0x201

int32_t Load(void* in, void* out);
int32_t IOCTL(void* in, void* out);

static DvrcorePlugin self;

static void Record(uint32_t command, int32_t length) {
    char line[128];
    const int fd = open(ECHO_NAME ".calls", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const int n = snprintf(line, sizeof line, "Command 0x%x length=%d\n", command, (int)length);
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test sees the line missing */
    }
    close(fd);
}

int32_t Load(void* in, void* out) {
    const _LoadParmsIn* load = (const _LoadParmsIn*)in;
    _LoadParmsOut* result = (_LoadParmsOut*)out;
    DvrcoreLoad(&self, load, result, ECHO_ID);
    result->logLevelDefault = -1;
    return 0;
}

int32_t IOCTL(void* in, void* out) {
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _ParentPacketHeader header;
    (void)out;
    if (request->code != IOCTL_IPC || request->request.length < (int32_t)sizeof header) return 0;
    const uint8_t* packet = (const uint8_t*)request->request.data;
    const size_t length = (size_t)request->request.length;
    memcpy(&header, packet, sizeof header);
    Record(header.command, request->request.length);

    if (header.command == ECHO_COMMAND_ECHO) {
        void* copy = malloc(length);
        if (copy == NULL) return 1;
        memcpy(copy, packet, length);
        DvrcoreSendPacket(&self, copy, (int32_t)length); /* the core owns it now */
    } else if (header.command == ECHO_COMMAND_SIZED) {
        char digits[16] = {0};
        size_t body = length - sizeof header;
        if (body >= sizeof digits) body = sizeof digits - 1;
        memcpy(digits, packet + sizeof header, body);
        const size_t size = (size_t)strtoul(digits, NULL, 10);
        uint8_t* reply = (uint8_t*)malloc(size == 0 ? 1 : size);
        if (reply == NULL) return 1;
        for (size_t i = 0; i < size; ++i) reply[i] = (uint8_t)(i * 7);
        DvrcoreSendPacket(&self, reply, (int32_t)size);
    }
    return 0;
}
