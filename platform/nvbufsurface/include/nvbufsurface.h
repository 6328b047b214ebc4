// SPDX-License-Identifier: LGPL-2.1-or-later
// The NvBufSurface API of JetPack 5 and 6 as far as we use it, declared from
// the record layouts and enum values the boards are known to have (LP64). On
// a board the installed header takes this one's place; code meant for both
// uses only the names declared here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nvbufsurface_layout.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NVBUF_COLOR_FORMAT_INVALID = 0,
    NVBUF_COLOR_FORMAT_GRAY8 = 1,
    NVBUF_COLOR_FORMAT_YUV420 = 2,
    NVBUF_COLOR_FORMAT_YVU420 = 3,
    NVBUF_COLOR_FORMAT_YUV420_ER = 4,
    NVBUF_COLOR_FORMAT_YVU420_ER = 5,
    NVBUF_COLOR_FORMAT_NV12 = 6,
    NVBUF_COLOR_FORMAT_NV12_ER = 7,
    NVBUF_COLOR_FORMAT_NV21 = 8,
    NVBUF_COLOR_FORMAT_NV21_ER = 9,
    NVBUF_COLOR_FORMAT_UYVY = 10,
    NVBUF_COLOR_FORMAT_UYVY_ER = 11,
    NVBUF_COLOR_FORMAT_VYUY = 12,
    NVBUF_COLOR_FORMAT_VYUY_ER = 13,
    NVBUF_COLOR_FORMAT_YUYV = 14,
    NVBUF_COLOR_FORMAT_YUYV_ER = 15,
    NVBUF_COLOR_FORMAT_YVYU = 16,
    NVBUF_COLOR_FORMAT_YVYU_ER = 17,
    NVBUF_COLOR_FORMAT_YUV444 = 18,
    NVBUF_COLOR_FORMAT_RGBA = 19,
    NVBUF_COLOR_FORMAT_BGRA = 20,
    NVBUF_COLOR_FORMAT_ARGB = 21,
    NVBUF_COLOR_FORMAT_ABGR = 22,
    NVBUF_COLOR_FORMAT_RGBx = 23,
    NVBUF_COLOR_FORMAT_BGRx = 24,
    NVBUF_COLOR_FORMAT_xRGB = 25,
    NVBUF_COLOR_FORMAT_xBGR = 26,
    NVBUF_COLOR_FORMAT_RGB = 27,
    NVBUF_COLOR_FORMAT_BGR = 28,
} NvBufSurfaceColorFormat;

typedef enum {
    NVBUF_LAYOUT_PITCH = 0,
    NVBUF_LAYOUT_BLOCK_LINEAR = 1,
} NvBufSurfaceLayout;

typedef enum {
    NVBUF_MEM_DEFAULT = 0,
    NVBUF_MEM_CUDA_PINNED = 1,
    NVBUF_MEM_CUDA_DEVICE = 2,
    NVBUF_MEM_CUDA_UNIFIED = 3,
    NVBUF_MEM_SURFACE_ARRAY = 4,
    NVBUF_MEM_HANDLE = 5,
    NVBUF_MEM_SYSTEM = 6,
} NvBufSurfaceMemType;

typedef enum {
    NVBUF_TAG_NONE = 0,
    NVBUF_TAG_CAMERA = 0x200,
    NVBUF_TAG_VIDEO_CONVERT = 0xf01,
} NvBufSurfaceTag;

typedef enum {
    NVBUF_DISPLAYSCANFORMAT_PROGRESSIVE = 0,
} NvBufSurfaceDisplayScanFormat;

typedef enum {
    NVBUF_MAP_READ = 0,
    NVBUF_MAP_WRITE = 1,
    NVBUF_MAP_READ_WRITE = 2,
} NvBufSurfaceMemMapFlags;

enum { NVBUF_SURFACE_PLANES = 4 };

typedef struct {
    uint32_t gpuId;
    uint32_t width;
    uint32_t height;
    // Non-zero: one plain block of this many bytes instead of an image.
    uint32_t size;
    bool isContiguous;
    NvBufSurfaceColorFormat colorFormat;
    NvBufSurfaceLayout layout;
    NvBufSurfaceMemType memType;
} NvBufSurfaceCreateParams;

typedef struct {
    uint8_t horizontal;
    uint8_t vertical;
} NvBufSurfaceChromaSubsampling;

typedef struct {
    NvBufSurfaceCreateParams params;
    NvBufSurfaceDisplayScanFormat displayscanformat;
    NvBufSurfaceChromaSubsampling chromaSubsampling;
    NvBufSurfaceTag memtag;
    bool disablePitchPadding;
    uint32_t reserved_word;
    void* reserved[3];
} NvBufSurfaceAllocateParams;

typedef struct {
    uint32_t num_planes;
    uint32_t width[NVBUF_SURFACE_PLANES];
    uint32_t height[NVBUF_SURFACE_PLANES];
    // Bytes from one line to the next.
    uint32_t pitch[NVBUF_SURFACE_PLANES];
    // Bytes from the start of the buffer.
    uint32_t offset[NVBUF_SURFACE_PLANES];
    uint32_t psize[NVBUF_SURFACE_PLANES];
    uint32_t bytesPerPix[NVBUF_SURFACE_PLANES];
    void* reserved[16];
} NvBufSurfacePlaneParams;

typedef struct {
    // Filled per plane by NvBufSurfaceMap.
    void* addr[NVBUF_SURFACE_PLANES];
    void* eglImage;
    void* reserved[4];
} NvBufSurfaceMappedAddr;

typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    NvBufSurfaceColorFormat colorFormat;
    NvBufSurfaceLayout layout;
    // The DMA-buffer descriptor for surface-array and handle memory.
    uint64_t bufferDesc;
    uint32_t dataSize;
    void* dataPtr;
    NvBufSurfacePlaneParams planeParams;
    NvBufSurfaceMappedAddr mappedAddr;
    void* paramex;
    void* reserved[3];
} NvBufSurfaceParams;

typedef struct {
    uint32_t gpuId;
    uint32_t batchSize;
    // 0 after allocation; the filler of the batch sets it.
    uint32_t numFilled;
    bool isContiguous;
    NvBufSurfaceMemType memType;
    NvBufSurfaceParams* surfaceList;
    void* reserved[4];
} NvBufSurface;

#ifdef __cplusplus
#define NVBUFSURFACE_CHECK(cond, what) static_assert(cond, what)
#else
#define NVBUFSURFACE_CHECK(cond, what) _Static_assert(cond, what)
#endif
#define NVBUFSURFACE_CHECK_SIZE(record, bytes) NVBUFSURFACE_CHECK(sizeof(record) == bytes, #record)
#define NVBUFSURFACE_CHECK_OFFSET(record, member, at)                                              \
    NVBUFSURFACE_CHECK(offsetof(record, member) == at, #record "." #member)
NVBUFSURFACE_LAYOUT(NVBUFSURFACE_CHECK_SIZE, NVBUFSURFACE_CHECK_OFFSET);
// Members of our own naming.
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfaceAllocateParams, chromaSubsampling, 36);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfaceAllocateParams, reserved_word, 48);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfaceAllocateParams, reserved, 56);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurface, reserved, 32);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfaceParams, reserved, 360);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfacePlaneParams, reserved, 104);
NVBUFSURFACE_CHECK_OFFSET(NvBufSurfaceMappedAddr, reserved, 40);
#undef NVBUFSURFACE_CHECK_OFFSET
#undef NVBUFSURFACE_CHECK_SIZE
#undef NVBUFSURFACE_CHECK

// Every function returns 0 on success and -1 on failure. An index of -1
// stands for every surface of the batch, a plane of -1 for every plane.

// JetPack 5 and later only.
int NvBufSurfaceAllocate(NvBufSurface** surf, uint32_t batchSize,
                         NvBufSurfaceAllocateParams* params);
int NvBufSurfaceCreate(NvBufSurface** surf, uint32_t batchSize, NvBufSurfaceCreateParams* params);
// Frees the batch and closes its descriptors.
int NvBufSurfaceDestroy(NvBufSurface* surf);
// The batch (NvBufSurface*) whose surface owns `dmabuf_fd`.
int NvBufSurfaceFromFd(int dmabuf_fd, void** buffer);
// Fills surfaceList[index].mappedAddr.addr[plane].
int NvBufSurfaceMap(NvBufSurface* surf, int index, int plane, NvBufSurfaceMemMapFlags type);
int NvBufSurfaceUnMap(NvBufSurface* surf, int index, int plane);
// Before the CPU reads what hardware wrote.
int NvBufSurfaceSyncForCpu(NvBufSurface* surf, int index, int plane);
// Before hardware reads what the CPU wrote.
int NvBufSurfaceSyncForDevice(NvBufSurface* surf, int index, int plane);

#ifdef __cplusplus
}
#endif
