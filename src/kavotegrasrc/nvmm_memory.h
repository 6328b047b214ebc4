// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>

// What both NVMM allocators' memories are: a GstMemory that maps to the
// buffer library's handle of the frame (the NvBuffer record or the
// NvBufSurface). The frame itself is never mapped here. A copy names the same
// handle (copying the frame would need the hardware); as a child of the
// original memory it keeps that frame out of the driver's queue for as long
// as it lives.
struct kavo_nvmm_memory {
    GstMemory mem;
    gpointer handle;
};

// For an allocator's instance init: its memories are kavo_nvmm_memory of
// `mem_type` (null: the allocator names it later), mapped, unmapped and
// copied as above.
void kavo_nvmm_allocator_init(GstAllocator* allocator, const gchar* mem_type);

// A new memory of `allocator` over `handle`, `size` bytes at `align`, that
// carries the V4L2 descriptor (qdata gst_v4l2_buffer_quark()) queueing DMA
// buffer `fd` as buffer `index` of `length` bytes.
GstMemory* kavo_nvmm_memory_new(GstAllocator* allocator, gpointer handle, gsize size, gsize align,
                                guint32 index, int fd, guint32 length);

// For an allocator's free: frees a copy (whose handle is its parent's) and
// says true; false for an original, whose handle the allocator frees before
// kavo_nvmm_memory_release().
bool kavo_nvmm_memory_free_copy(GstMemory* mem);
void kavo_nvmm_memory_release(GstMemory* mem);

// The handle of `mem` when an allocator of `type` made it, or NULL.
gpointer kavo_nvmm_memory_handle(GstMemory* mem, GType type);
