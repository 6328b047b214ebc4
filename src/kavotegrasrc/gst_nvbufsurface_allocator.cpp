// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_nvbufsurface_allocator.h"

#include "gst_nv_v4l2_allocator.h"

#include <cerrno>
#include <linux/videodev2.h>

GST_DEBUG_CATEGORY_STATIC(gst_nvbufsurface_allocator_debug);
#define GST_CAT_DEFAULT gst_nvbufsurface_allocator_debug

namespace
{

struct GstNvBufSurfaceMemory {
    GstMemory mem;
    NvBufSurface* surface;
};

} // namespace

struct GstNvBufSurfaceAllocator {
    GstAllocator parent;
    const kavo_nvbufsurface_calls* calls;
    uint32_t width;
    uint32_t height;
    NvBufSurfaceColorFormat color_format;
    uint32_t picture_height;
    guint pitch;
    guint32 next_index;
    gint last_errno; // of the last failed allocation, to name descriptor exhaustion
};

struct GstNvBufSurfaceAllocatorClass {
    GstAllocatorClass parent_class;
};

G_DEFINE_TYPE(GstNvBufSurfaceAllocator, gst_nvbufsurface_allocator, GST_TYPE_ALLOCATOR)

#define GST_NVBUFSURFACE_ALLOCATOR(obj)                                                            \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_NVBUFSURFACE_ALLOCATOR, GstNvBufSurfaceAllocator))
#define GST_IS_NVBUFSURFACE_ALLOCATOR(obj)                                                         \
    (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_NVBUFSURFACE_ALLOCATOR))

kavo_surface_format kavo_nvbufsurface_format_for(img::fourcc fcc, uint32_t width)
{
    struct named {
        img::fourcc fcc;
        NvBufSurfaceColorFormat color_format;
    };
    // Byte orders, as GStreamer names them.
    static constexpr named table[] = {
        {img::fourcc::Y800, NVBUF_COLOR_FORMAT_GRAY8}, {img::fourcc::UYVY, NVBUF_COLOR_FORMAT_UYVY},
        {img::fourcc::YUY2, NVBUF_COLOR_FORMAT_YUYV},  {img::fourcc::BGR4, NVBUF_COLOR_FORMAT_BGRx},
        {img::fourcc::BGR3, NVBUF_COLOR_FORMAT_BGR},
    };
    for (const auto& n : table) {
        if (n.fcc == fcc)
            return {n.color_format, width};
    }
    if (kavo_nvmm_travels_as_two_bytes(fcc))
        return {NVBUF_COLOR_FORMAT_UYVY, width};
    return {};
}

static void free_surface_memory(GstNvBufSurfaceAllocator* self, GstNvBufSurfaceMemory* nvmem)
{
    if (nvmem->surface && self->calls->destroy(nvmem->surface) != 0)
        GST_ERROR_OBJECT(self, "NvBufSurfaceDestroy failed");
    g_slice_free(GstNvBufSurfaceMemory, nvmem);
}

static GstMemory* gst_nvbufsurface_allocator_alloc(GstAllocator* allocator, gsize size,
                                                   GstAllocationParams* params)
{
    auto* self = GST_NVBUFSURFACE_ALLOCATOR(allocator);

    NvBufSurfaceAllocateParams create = {};
    create.params.width = self->width;
    create.params.height = self->height;
    create.params.colorFormat = self->color_format;
    create.params.layout = NVBUF_LAYOUT_PITCH;
    create.params.memType = NVBUF_MEM_SURFACE_ARRAY;
    create.memtag = NVBUF_TAG_CAMERA;

    NvBufSurface* surface = nullptr;
    errno = 0;
    if (self->calls->allocate(&surface, 1, &create) != 0 || surface == nullptr) {
        self->last_errno = errno ? errno : ENOMEM;
        GST_ERROR_OBJECT(self, "NvBufSurfaceAllocate failed for %ux%u in colour format %d",
                         self->width, self->height, static_cast<int>(self->color_format));
        return nullptr;
    }
    auto* nvmem = g_slice_new0(GstNvBufSurfaceMemory);
    nvmem->surface = surface;
    if (surface->batchSize < 1 || surface->surfaceList == nullptr) {
        GST_ERROR_OBJECT(self, "NvBufSurfaceAllocate made no surface");
        free_surface_memory(self, nvmem);
        return nullptr;
    }
    // The batch is filled by the camera from here on; readers look at one
    // surface only when they are told one is filled.
    surface->numFilled = 1;
    NvBufSurfaceParams& params0 = surface->surfaceList[0];
    self->pitch = params0.planeParams.pitch[0];
    // The lines the driver trims lie after the picture, in the same buffer;
    // consumers convert what the surface describes.
    if (self->picture_height != 0 && self->picture_height < params0.height) {
        params0.height = self->picture_height;
        params0.planeParams.height[0] = self->picture_height;
    }

    gst_memory_init(&nvmem->mem, GST_MEMORY_FLAG_NO_SHARE, allocator, nullptr, sizeof(NvBufSurface),
                    0, 0, sizeof(NvBufSurface));
    auto* desc = g_new0(struct v4l2_buffer, 1);
    desc->index = self->next_index++;
    desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    desc->memory = V4L2_MEMORY_DMABUF;
    desc->m.fd = static_cast<int>(params0.bufferDesc);
    desc->length = params0.dataSize;
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(&nvmem->mem), gst_v4l2_buffer_quark(), desc,
                              g_free);
    GST_DEBUG_OBJECT(self, "surface %u: descriptor %d, pitch %u, %u bytes", desc->index, desc->m.fd,
                     self->pitch, params0.dataSize);
    return &nvmem->mem;
}

static void gst_nvbufsurface_allocator_free(GstAllocator* allocator, GstMemory* mem)
{
    if (mem->parent) {
        // A copy: the surface is its parent's.
        g_slice_free(GstNvBufSurfaceMemory, reinterpret_cast<GstNvBufSurfaceMemory*>(mem));
        return;
    }
    free_surface_memory(GST_NVBUFSURFACE_ALLOCATOR(allocator),
                        reinterpret_cast<GstNvBufSurfaceMemory*>(mem));
}

// Consumers read the mapped data as the surface itself.
static gpointer gst_nvbufsurface_memory_map(GstMemory* mem, gsize maxsize, GstMapFlags flags)
{
    return reinterpret_cast<GstNvBufSurfaceMemory*>(mem)->surface;
}

static void gst_nvbufsurface_memory_unmap(GstMemory* mem) {}

// A copy names the same surface (copying the frame would need the hardware).
// As a child of the original memory it keeps that surface out of the
// driver's queue for as long as it lives.
static GstMemory* gst_nvbufsurface_memory_copy(GstMemory* mem, gssize, gssize)
{
    GstMemory* root = mem->parent ? mem->parent : mem;
    auto* copy = g_slice_new0(GstNvBufSurfaceMemory);
    copy->surface = reinterpret_cast<GstNvBufSurfaceMemory*>(root)->surface;
    gst_memory_init(&copy->mem, GST_MEMORY_FLAG_NO_SHARE, root->allocator, root, root->maxsize,
                    root->align, root->offset, root->size);
    return &copy->mem;
}

static void gst_nvbufsurface_allocator_class_init(GstNvBufSurfaceAllocatorClass* klass)
{
    auto* allocator_class = GST_ALLOCATOR_CLASS(klass);
    allocator_class->alloc = GST_DEBUG_FUNCPTR(gst_nvbufsurface_allocator_alloc);
    allocator_class->free = GST_DEBUG_FUNCPTR(gst_nvbufsurface_allocator_free);
    GST_DEBUG_CATEGORY_INIT(gst_nvbufsurface_allocator_debug, "nvbufsurfaceallocator", 0,
                            "NvBufSurface memory allocator");
}

static void gst_nvbufsurface_allocator_init(GstNvBufSurfaceAllocator* self)
{
    auto* allocator = GST_ALLOCATOR_CAST(self);
    allocator->mem_type = GST_NVBUFSURFACE_MEMORY_TYPE;
    allocator->mem_map = gst_nvbufsurface_memory_map;
    allocator->mem_unmap = gst_nvbufsurface_memory_unmap;
    allocator->mem_copy = gst_nvbufsurface_memory_copy;
    GST_OBJECT_FLAG_SET(self, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

GstAllocator* gst_nvbufsurface_allocator_new(const kavo_nvbufsurface_calls* calls, uint32_t width,
                                             uint32_t height, NvBufSurfaceColorFormat color_format,
                                             uint32_t picture_height)
{
    g_return_val_if_fail(calls && calls->allocate && calls->destroy, nullptr);
    auto* self = static_cast<GstNvBufSurfaceAllocator*>(
        g_object_new(GST_TYPE_NVBUFSURFACE_ALLOCATOR, nullptr));
    self->calls = calls;
    self->width = width;
    self->height = height;
    self->color_format = color_format;
    self->picture_height = picture_height;
    return GST_ALLOCATOR_CAST(self);
}

guint gst_nvbufsurface_allocator_get_pitch(GstAllocator* allocator)
{
    g_return_val_if_fail(GST_IS_NVBUFSURFACE_ALLOCATOR(allocator), 0);
    return GST_NVBUFSURFACE_ALLOCATOR(allocator)->pitch;
}

gint gst_nvbufsurface_allocator_get_last_errno(GstAllocator* allocator)
{
    g_return_val_if_fail(GST_IS_NVBUFSURFACE_ALLOCATOR(allocator), 0);
    return GST_NVBUFSURFACE_ALLOCATOR(allocator)->last_errno;
}

NvBufSurface* gst_nvbufsurface_memory_get_surface(GstMemory* mem)
{
    if (mem == nullptr || !GST_IS_NVBUFSURFACE_ALLOCATOR(mem->allocator))
        return nullptr;
    return reinterpret_cast<GstNvBufSurfaceMemory*>(mem)->surface;
}
