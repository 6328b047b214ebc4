// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_nvbufsurface_allocator.h"

#include "gst_nv_v4l2_allocator.h"
#include "nvmm_memory.h"

#include <cerrno>
#include <linux/videodev2.h>

// Makes GStreamer memories that each wrap a batch of one NvBufSurface, created and destroyed
// through a table of library calls supplied by the creator. The format lookup picks a colour
// format and width for the stream, and the constructor stores them. Allocation creates the
// surface, hides surplus lines from consumers and attaches the DMA-buffer descriptor and an index;
// freeing destroys the surface before the memory. Pitch, index and last errno are shared allocator
// state that changes with each allocation.
GST_DEBUG_CATEGORY_STATIC(gst_nvbufsurface_allocator_debug);
#define GST_CAT_DEFAULT gst_nvbufsurface_allocator_debug

struct GstNvBufSurfaceAllocator {
    GstAllocator parent;
    // Borrowed, never freed here. Freeing a memory also goes through it, so it must stay valid
    // until the last memory is gone, not just until the last allocation.
    const kavo_nvbufsurface_calls* calls;
    uint32_t width;
    uint32_t height;
    NvBufSurfaceColorFormat color_format;
    // Lines a consumer should see; 0 leaves the surface's height as the library set it.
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

static void destroy_surface(GstNvBufSurfaceAllocator* self, NvBufSurface* surface)
{
    // Accepts null. A failure can only be logged, since freeing a memory has no way to report one.
    if (surface && self->calls->destroy(surface) != 0)
        GST_ERROR_OBJECT(self, "NvBufSurfaceDestroy failed");
}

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
        // The width passes through in pixels, as these formats store the stream's pixels directly.
        if (n.fcc == fcc)
            return {n.color_format, width};
    }
    // UYVY also has two bytes a pixel, so the width needs no scaling: 1920 pixels of 16-bit Bayer
    // take 3840 bytes, exactly a 1920-pixel UYVY line.
    if (kavo_nvmm_travels_as_two_bytes(fcc))
        return {NVBUF_COLOR_FORMAT_UYVY, width};
    // The defaults: the invalid colour format and width 0.
    return {};
}

static GstMemory* gst_nvbufsurface_allocator_alloc(GstAllocator* allocator, gsize size,
                                                   GstAllocationParams* params)
{
    auto* self = GST_NVBUFSURFACE_ALLOCATOR(allocator);

    // Fields not set below stay zero. The caller's size and params play no part; the allocator's
    // own dimensions do.
    NvBufSurfaceAllocateParams create = {};
    create.params.width = self->width;
    create.params.height = self->height;
    create.params.colorFormat = self->color_format;
    create.params.layout = NVBUF_LAYOUT_PITCH;
    create.params.memType = NVBUF_MEM_SURFACE_ARRAY;
    create.memtag = NVBUF_TAG_CAMERA;

    NvBufSurface* surface = nullptr;
    // Cleared so that a stale value cannot be mistaken for the library's. A call that reports
    // success yet leaves the surface null therefore normally ends as ENOMEM.
    errno = 0;
    if (self->calls->allocate(&surface, 1, &create) != 0 || surface == nullptr) {
        self->last_errno = errno ? errno : ENOMEM;
        GST_ERROR_OBJECT(self, "NvBufSurfaceAllocate failed for %ux%u in colour format %d",
                         self->width, self->height, static_cast<int>(self->color_format));
        return nullptr;
    }
    if (surface->batchSize < 1 || surface->surfaceList == nullptr) {
        GST_ERROR_OBJECT(self, "NvBufSurfaceAllocate made no surface");
        // The batch itself exists although it holds no usable surface, so it still has to be given
        // back.
        destroy_surface(self, surface);
        return nullptr;
    }
    // The batch is filled by the camera from here on; readers look at one
    // surface only when they are told one is filled.
    surface->numFilled = 1;
    // A reference, not a copy: the height changes below must reach the surface that consumers
    // read.
    NvBufSurfaceParams& params0 = surface->surfaceList[0];
    self->pitch = params0.planeParams.pitch[0];
    // The lines the driver trims lie after the picture, in the same buffer;
    // consumers convert what the surface describes.
    if (self->picture_height != 0 && self->picture_height < params0.height) {
        // Surface and plane heights change together so that they agree. With 1088 lines allocated
        // and a picture_height of 1080, both become 1080, while pitch and dataSize still cover the
        // 1088 lines the driver fills. A picture_height of 1088 or more would change nothing.
        params0.height = self->picture_height;
        params0.planeParams.height[0] = self->picture_height;
    }

    // Taken only after every check has passed, so failures use up no index and successful memories
    // count 0, 1, 2 without gaps.
    const guint32 index = self->next_index++;
    // bufferDesc is a 64-bit field that holds the DMA-buffer descriptor, hence the narrowing.
    const int fd = static_cast<int>(params0.bufferDesc);
    GST_DEBUG_OBJECT(self, "surface %u: descriptor %d, pitch %u, %u bytes", index, fd, self->pitch,
                     params0.dataSize);
    // The mapped size is that of the NvBufSurface structure, while dataSize passes on the full
    // size of the pixel buffer, trimmed lines included.
    return kavo_nvmm_memory_new(allocator, surface, sizeof(NvBufSurface), 0, index, fd,
                                params0.dataSize);
}

static void gst_nvbufsurface_allocator_free(GstAllocator* allocator, GstMemory* mem)
{
    // A copy's surface is its parent's.
    if (kavo_nvmm_memory_free_copy(mem))
        return;
    // The surface pointer is stored in the memory, so the surface must be destroyed before the
    // memory is released.
    destroy_surface(GST_NVBUFSURFACE_ALLOCATOR(allocator),
                    static_cast<NvBufSurface*>(reinterpret_cast<kavo_nvmm_memory*>(mem)->handle));
    kavo_nvmm_memory_release(mem);
}

static void gst_nvbufsurface_allocator_class_init(GstNvBufSurfaceAllocatorClass* klass)
{
    auto* allocator_class = GST_ALLOCATOR_CLASS(klass);
    allocator_class->alloc = GST_DEBUG_FUNCPTR(gst_nvbufsurface_allocator_alloc);
    allocator_class->free = GST_DEBUG_FUNCPTR(gst_nvbufsurface_allocator_free);
    // Class initialisation runs once, before the first instance exists, so the category is ready
    // for every message logged on an instance.
    GST_DEBUG_CATEGORY_INIT(gst_nvbufsurface_allocator_debug, "nvbufsurfaceallocator", 0,
                            "NvBufSurface memory allocator");
}

// Consumers read the mapped data as the surface itself.
static void gst_nvbufsurface_allocator_init(GstNvBufSurfaceAllocator* self)
{
    // The type name is given at instance initialisation, so it is in place before the constructor
    // fills in the dimensions.
    kavo_nvmm_allocator_init(GST_ALLOCATOR_CAST(self), GST_NVBUFSURFACE_MEMORY_TYPE);
}

GstAllocator* gst_nvbufsurface_allocator_new(const kavo_nvbufsurface_calls* calls, uint32_t width,
                                             uint32_t height, NvBufSurfaceColorFormat color_format,
                                             uint32_t picture_height)
{
    // Both calls are checked up front because allocation and freeing use them without checking
    // again. A missing one logs a critical and returns null.
    g_return_val_if_fail(calls && calls->allocate && calls->destroy, nullptr);
    auto* self = static_cast<GstNvBufSurfaceAllocator*>(
        g_object_new(GST_TYPE_NVBUFSURFACE_ALLOCATOR, nullptr));
    // Pitch, next index and last errno are not set here; they start at 0 because GObject zeroes
    // the instance.
    self->calls = calls;
    self->width = width;
    self->height = height;
    self->color_format = color_format;
    self->picture_height = picture_height;
    return GST_ALLOCATOR_CAST(self);
}

guint gst_nvbufsurface_allocator_get_pitch(GstAllocator* allocator)
{
    // Null or an allocator of another type logs a critical and returns 0 instead of reading a
    // foreign structure.
    g_return_val_if_fail(GST_IS_NVBUFSURFACE_ALLOCATOR(allocator), 0);
    return GST_NVBUFSURFACE_ALLOCATOR(allocator)->pitch;
}

gint gst_nvbufsurface_allocator_get_last_errno(GstAllocator* allocator)
{
    g_return_val_if_fail(GST_IS_NVBUFSURFACE_ALLOCATOR(allocator), 0);
    // A later success does not clear it, so it is meaningful only right after a failed allocation.
    return GST_NVBUFSURFACE_ALLOCATOR(allocator)->last_errno;
}

NvBufSurface* gst_nvbufsurface_memory_get_surface(GstMemory* mem)
{
    // The type argument keeps this cast to memories whose handle is an NvBufSurface; the NvBuffer
    // allocator's handles are records of a different layout.
    return static_cast<NvBufSurface*>(
        kavo_nvmm_memory_handle(mem, GST_TYPE_NVBUFSURFACE_ALLOCATOR));
}
