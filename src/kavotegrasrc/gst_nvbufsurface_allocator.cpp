// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_nvbufsurface_allocator.h"

#include "gst_nv_v4l2_allocator.h"

#include <cerrno>
#include <linux/videodev2.h>

GST_DEBUG_CATEGORY_STATIC(gst_nvbufsurface_allocator_debug);
#define GST_CAT_DEFAULT gst_nvbufsurface_allocator_debug

namespace
{

// The library's numbers; a board's header names them itself, so the values
// are written here and cast to whatever type each member has.
constexpr uint32_t color_gray8 = 1;
constexpr uint32_t color_uyvy = 10;
constexpr uint32_t color_yuyv = 14;
constexpr uint32_t color_rgba = 19;
constexpr uint32_t layout_pitch = 0;
constexpr uint32_t mem_surface_array = 4;
constexpr uint32_t tag_camera = 0x200;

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
    uint32_t color_format;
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
    // Formats the library has a name for; every other one by its line length.
    struct named {
        img::fourcc fcc;
        uint32_t color_format;
    };
    static constexpr named table[] = {
        {img::fourcc::Y800, color_gray8},
        {img::fourcc::UYVY, color_uyvy},
        {img::fourcc::YUY2, color_yuyv},
    };
    for (const auto& n : table) {
        if (n.fcc == fcc)
            return {n.color_format, width};
    }
    const int64_t line = img::line_bytes(fcc, width);
    const img::img_type two_lines = img::make_img_type(fcc, {static_cast<int32_t>(width), 2});
    // Planar formats need more lines than the image has; no surface of one
    // plane holds them at one stride.
    if (line <= 0 || two_lines.buffer_size > 2 * line)
        return {};
    if (line <= int64_t(width) * 2)
        return {color_uyvy, width};
    if (line <= int64_t(width) * 4)
        return {color_rgba, width};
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
    create.params.colorFormat =
        static_cast<decltype(create.params.colorFormat)>(self->color_format);
    create.params.layout = static_cast<decltype(create.params.layout)>(layout_pitch);
    create.params.memType = static_cast<decltype(create.params.memType)>(mem_surface_array);
    create.memtag = static_cast<decltype(create.memtag)>(tag_camera);

    NvBufSurface* surface = nullptr;
    errno = 0;
    if (self->calls->allocate(&surface, 1, &create) != 0 || surface == nullptr) {
        self->last_errno = errno ? errno : ENOMEM;
        GST_ERROR_OBJECT(self, "NvBufSurfaceAllocate failed for %ux%u in colour format %u",
                         self->width, self->height, self->color_format);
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
    const NvBufSurfaceParams& params0 = surface->surfaceList[0];
    self->pitch = params0.planeParams.pitch[0];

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
                                             uint32_t height, uint32_t color_format)
{
    g_return_val_if_fail(calls && calls->allocate && calls->destroy, nullptr);
    auto* self = static_cast<GstNvBufSurfaceAllocator*>(
        g_object_new(GST_TYPE_NVBUFSURFACE_ALLOCATOR, nullptr));
    self->calls = calls;
    self->width = width;
    self->height = height;
    self->color_format = color_format;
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
