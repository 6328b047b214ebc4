// SPDX-License-Identifier: LGPL-2.1-or-later
// NVMM memory of JetPack 5 and 6: each memory is one NvBufSurface (a batch of
// one pitch-linear camera surface) and maps to it, which is what NVIDIA's
// elements there read an NVMM buffer as.
#pragma once

#include "img/img_type.h"

#include <gst/gst.h>
#include <nvbufsurface.h>

G_BEGIN_DECLS

#define GST_TYPE_NVBUFSURFACE_ALLOCATOR (gst_nvbufsurface_allocator_get_type())

// The memory type of the memories made here.
#define GST_NVBUFSURFACE_MEMORY_TYPE "nvbufsurface"

GType gst_nvbufsurface_allocator_get_type(void);

G_END_DECLS

// What the allocator calls in the buffer library, typed by the header the
// plugin is built against.
struct kavo_nvbufsurface_calls {
    decltype(&NvBufSurfaceAllocate) allocate;
    decltype(&NvBufSurfaceDestroy) destroy;
};

// The colour format a surface gets for a stream of `fcc`, by the header's
// names, and the width in its pixels that holds one of the stream's lines;
// NVBUF_COLOR_FORMAT_INVALID for a format no surface can carry. No format of
// the library stores Bayer or 16-bit grey: those travel as UYVY.
struct kavo_surface_format {
    NvBufSurfaceColorFormat color_format = NVBUF_COLOR_FORMAT_INVALID;
    uint32_t width = 0;
};
kavo_surface_format kavo_nvbufsurface_format_for(img::fourcc fcc, uint32_t width);

// An allocator of `width` x `height` surfaces in `color_format`; `calls`
// must outlive it. Each memory carries the V4L2 buffer descriptor (qdata
// gst_v4l2_buffer_quark()) that queues the surface's DMA buffer, with indexes
// counting from 0. A surface describes `picture_height` lines (0: all of
// them): its buffer holds every line the driver captures, and consumers,
// which convert what the surface describes, see the picture's only.
GstAllocator* gst_nvbufsurface_allocator_new(const kavo_nvbufsurface_calls* calls, uint32_t width,
                                             uint32_t height, NvBufSurfaceColorFormat color_format,
                                             uint32_t picture_height = 0);
// Pitch of the first plane of the most recent surface; 0 before the first.
guint gst_nvbufsurface_allocator_get_pitch(GstAllocator* allocator);
// errno of the last failed allocation (ENOMEM where the library set none).
gint gst_nvbufsurface_allocator_get_last_errno(GstAllocator* allocator);
// The surface of a memory of this allocator, or NULL.
NvBufSurface* gst_nvbufsurface_memory_get_surface(GstMemory* mem);
