// SPDX-License-Identifier: LGPL-2.1-or-later
#include "nvmm_memory.h"

#include "gst_nv_v4l2_allocator.h"

#include <linux/videodev2.h>

// Gives both NVMM allocators one memory behaviour: mapping returns the stored library handle, and
// copying makes a child naming the same handle. A new original also carries its V4L2 descriptor as
// qdata, while a copy gets none. On free, the parent pointer tells the two apart, so the handle is
// freed once, with the original.
static gpointer nvmm_memory_map(GstMemory* mem, gsize, GstMapFlags)
{
    return reinterpret_cast<kavo_nvmm_memory*>(mem)->handle;
}

static void nvmm_memory_unmap(GstMemory*) {}

static GstMemory* nvmm_memory_copy(GstMemory* mem, gssize, gssize)
{
    // A copy of a copy hangs off the original too, so parent chains stay one level deep. The
    // requested offset and size are ignored: a handle stands for the whole frame.
    GstMemory* root = mem->parent ? mem->parent : mem;
    auto* copy = g_slice_new0(kavo_nvmm_memory);
    copy->handle = reinterpret_cast<kavo_nvmm_memory*>(root)->handle;
    gst_memory_init(&copy->mem, GST_MEMORY_FLAG_NO_SHARE, root->allocator, root, root->maxsize,
                    root->align, root->offset, root->size);
    return &copy->mem;
}

void kavo_nvmm_allocator_init(GstAllocator* allocator, const gchar* mem_type)
{
    if (mem_type)
        allocator->mem_type = mem_type;
    allocator->mem_map = nvmm_memory_map;
    allocator->mem_unmap = nvmm_memory_unmap;
    allocator->mem_copy = nvmm_memory_copy;
    GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

GstMemory* kavo_nvmm_memory_new(GstAllocator* allocator, gpointer handle, gsize size, gsize align,
                                guint32 index, int fd, guint32 length)
{
    auto* nvmem = g_slice_new0(kavo_nvmm_memory);
    nvmem->handle = handle;
    gst_memory_init(&nvmem->mem, GST_MEMORY_FLAG_NO_SHARE, allocator, nullptr, size, align, 0,
                    size);
    auto* desc = g_new0(struct v4l2_buffer, 1);
    desc->index = index;
    desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    desc->memory = V4L2_MEMORY_DMABUF;
    desc->m.fd = fd;
    desc->length = length;
    // The descriptor belongs to the memory from here on; g_free runs when the memory is finalized.
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(&nvmem->mem), gst_v4l2_buffer_quark(), desc,
                              g_free);
    return &nvmem->mem;
}

bool kavo_nvmm_memory_free_copy(GstMemory* mem)
{
    // The pointer is only tested, not followed: GStreamer has already dropped the child's
    // reference to its parent.
    if (mem->parent == nullptr)
        return false;
    kavo_nvmm_memory_release(mem);
    return true;
}

void kavo_nvmm_memory_release(GstMemory* mem)
{
    g_slice_free(kavo_nvmm_memory, reinterpret_cast<kavo_nvmm_memory*>(mem));
}

gpointer kavo_nvmm_memory_handle(GstMemory* mem, GType type)
{
    // The type check must precede the cast, since another allocator's memory has no handle field
    // behind its GstMemory.
    if (mem == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(mem->allocator, type))
        return nullptr;
    return reinterpret_cast<kavo_nvmm_memory*>(mem)->handle;
}
