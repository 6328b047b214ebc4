// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "img/img_type.h"

#include <gst/gst.h>
#include <nvbuf_utils.h>

// Raw Bayer and grey of more than 8 bits, packed or not: no colour format of
// either buffer library stores them, so they travel in the two-bytes-a-pixel
// UYVY, as NVIDIA's own camera source allocates its frames.
bool kavo_nvmm_travels_as_two_bytes(img::fourcc fcc);

// The NvBuffer colour format that carries frames of `fcc`, by the header's
// names; NvBufferColorFormat_Invalid for a format none carries.
NvBufferColorFormat kavo_nvbuffer_format_for(img::fourcc fcc);

G_BEGIN_DECLS

#define GST_TYPE_NV_MEMORY_ALLOCATOR (gst_nv_memory_allocator_get_type())

typedef struct _GstNVV4l2MemoryAllocator GstNVV4l2MemoryAllocator;

// The memory record each NVMM memory points to (24 bytes).
typedef struct {
    gint dmabuf_fd;
    guint tag;
    guint8 reserved[16];
} GstNvmmRecord;

GType gst_nv_memory_allocator_get_type(void);
GQuark gst_v4l2_buffer_quark(void);

// NvBuffers of `width` x `height` pixels in `color_format`, pitch-linear,
// tagged as camera memory.
GstAllocator*
gst_nvmemory_allocator_new(gint width, gint height,
                           NvBufferColorFormat color_format = NvBufferColorFormat_UYVY);
// Pitch of the most recently created NvBuffer; 0 before the first.
guint gst_nvmemory_allocator_get_pitch(GstAllocator* allocator);
// Size the pool is configured with: the record size, 24.
guint gst_nvmemory_allocator_get_buffer_size(GstAllocator* allocator);
// errno met by the last NvBuffer that could not be made (EMFILE when out of
// descriptors); 0 if none failed.
gint gst_nvmemory_allocator_get_last_errno(GstAllocator* allocator);
// The record of an NVMM memory, or NULL.
GstNvmmRecord* gst_nvmemory_get_record(GstMemory* mem);

G_END_DECLS
