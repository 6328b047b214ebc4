// SPDX-License-Identifier: LGPL-2.1-or-later
// The part of the NvBuffer API the plugin uses. On a board the installed
// library and its header take this one's place; only the members named here
// are read or written by the plugin.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t width;
    int32_t height;
    int32_t payloadType;
    int32_t memsize;
    int32_t layout;
    int32_t colorFormat;
    int32_t nvbuf_tag;
} NvBufferCreateParams;

#define NVBUF_MAX_PLANES 4

typedef struct {
    uint8_t reserved_head[64];
    // Line pitch in bytes; [0] is the first plane.
    uint32_t pitch[NVBUF_MAX_PLANES];
    uint8_t reserved_tail[64];
} NvBufferParams;

#ifdef __cplusplus
static_assert(offsetof(NvBufferParams, pitch) == 64, "pitch of the first plane at byte 64");
#else
_Static_assert(offsetof(NvBufferParams, pitch) == 64, "pitch of the first plane at byte 64");
#endif

// Creates a buffer and stores its DMA-buffer descriptor in *dmabuf_fd.
// 0 on success, -1 on failure.
int NvBufferCreateEx(int* dmabuf_fd, NvBufferCreateParams* params);
// 0 on success, -1 for an invalid argument or a descriptor this library did not create.
int NvBufferGetParams(int dmabuf_fd, NvBufferParams* params);
// Releases the buffer and closes its descriptor. 0 on success, -1 otherwise.
int NvBufferDestroy(int dmabuf_fd);

#ifdef __cplusplus
}
#endif
