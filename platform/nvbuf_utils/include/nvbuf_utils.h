// SPDX-License-Identifier: LGPL-2.1-or-later
// The part of the NvBuffer API of JetPack 4.6 the plugin uses, declared from
// the record layouts and enum values its header is known to have (LP64). On a
// board the installed header takes this one's place; code meant for both uses
// only the names declared here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nvbuf_utils_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NvBufferPayload_SurfArray = 0,
    NvBufferPayload_MemHandle = 1,
} NvBufferPayloadType;

typedef enum {
    NvBufferLayout_Pitch = 0,
    NvBufferLayout_BlockLinear = 1,
} NvBufferLayout;

// The values the header gives them; the ones left out lie between and are
// not used here.
typedef enum {
    NvBufferColorFormat_YUV420 = 0,
    NvBufferColorFormat_YVU420 = 1,
    NvBufferColorFormat_YUV422 = 2,
    NvBufferColorFormat_YUV420_ER = 3,
    NvBufferColorFormat_YVU420_ER = 4,
    NvBufferColorFormat_NV12 = 5,
    NvBufferColorFormat_NV12_ER = 6,
    NvBufferColorFormat_NV21 = 7,
    NvBufferColorFormat_NV21_ER = 8,
    NvBufferColorFormat_UYVY = 9,
    NvBufferColorFormat_UYVY_ER = 10,
    NvBufferColorFormat_VYUY = 11,
    NvBufferColorFormat_VYUY_ER = 12,
    NvBufferColorFormat_YUYV = 13,
    NvBufferColorFormat_YUYV_ER = 14,
    NvBufferColorFormat_YVYU = 15,
    NvBufferColorFormat_YVYU_ER = 16,
    NvBufferColorFormat_ABGR32 = 17,
    NvBufferColorFormat_XRGB32 = 18,
    NvBufferColorFormat_ARGB32 = 19,
    NvBufferColorFormat_GRAY8 = 37,
    NvBufferColorFormat_Invalid = 56,
} NvBufferColorFormat;

typedef enum {
    NvBufferTag_NONE = 0x0,
    NvBufferTag_CAMERA = 0x200,
} NvBufferTag;

typedef struct {
    int32_t width;
    int32_t height;
    NvBufferPayloadType payloadType;
    int32_t memsize;
    NvBufferLayout layout;
    NvBufferColorFormat colorFormat;
    NvBufferTag nvbuf_tag;
} NvBufferCreateParams;

#define MAX_NUM_PLANES 4

typedef struct {
    uint32_t dmabuf_fd;
    void* nv_buffer;
    NvBufferPayloadType payloadType;
    uint32_t memsize;
    uint32_t nv_buffer_size;
    NvBufferColorFormat pixel_format;
    uint32_t num_planes;
    uint32_t width[MAX_NUM_PLANES];
    uint32_t height[MAX_NUM_PLANES];
    // Line pitch in bytes; [0] is the first plane.
    uint32_t pitch[MAX_NUM_PLANES];
    uint32_t offset[MAX_NUM_PLANES];
    uint32_t psize[MAX_NUM_PLANES];
    uint32_t layout[MAX_NUM_PLANES];
} NvBufferParams;

#ifdef __cplusplus
#define NVBUF_UTILS_CHECK(cond, what) static_assert(cond, what)
#else
#define NVBUF_UTILS_CHECK(cond, what) _Static_assert(cond, what)
#endif
#define NVBUF_UTILS_CHECK_SIZE(record, bytes) NVBUF_UTILS_CHECK(sizeof(record) == bytes, #record)
#define NVBUF_UTILS_CHECK_OFFSET(record, member, at)                                               \
    NVBUF_UTILS_CHECK(offsetof(record, member) == at, #record "." #member)
NVBUF_UTILS_LAYOUT(NVBUF_UTILS_CHECK_SIZE, NVBUF_UTILS_CHECK_OFFSET);
#undef NVBUF_UTILS_CHECK_OFFSET
#undef NVBUF_UTILS_CHECK_SIZE
#undef NVBUF_UTILS_CHECK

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
