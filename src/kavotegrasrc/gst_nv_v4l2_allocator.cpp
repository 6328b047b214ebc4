// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gst_nv_v4l2_allocator.h"
#include "img/gst_interop.h"
#include "nvmm_library.h"
#include "nvmm_memory.h"

#include <linux/videodev2.h>

#include <cerrno>

// Makes GStreamer memories backed by NvBuffers for the camera: a small record holding the
// DMA-buffer descriptor stands in for the pixels as the memory's content. A format lookup first
// decides which NvBuffer colour format can carry a stream, and the constructor then fixes size and
// format on the allocator. Allocation creates an NvBuffer, asks for its layout and wraps its
// descriptor; freeing undoes this in reverse. Pitch, next index and last errno live on the
// allocator, not on the memories, so the getters describe recent allocations and not a given
// memory.
GST_DEBUG_CATEGORY_STATIC(gst_nv_v4l2_allocator_debug);
#define GST_CAT_DEFAULT gst_nv_v4l2_allocator_debug

namespace
{

constexpr guint nvmm_record_size = sizeof(GstNvmmRecord);

// The NvBuffer calls, through the library opened at run time; each fails as
// the library would when it could not be opened.
int nvbuffer_create(int* fd, NvBufferCreateParams* params)
{
    // A null table gives -1, which the callers treat like any other nonzero result, so a missing
    // library takes the ordinary failure path. The header's own declaration types the looked-up
    // symbol.
    const auto* api = nvmm::buffer_library().nvbuf_utils();
    return api ? api->create_ex.as<decltype(NvBufferCreateEx)>()(fd, params) : -1;
}

int nvbuffer_get_params(int fd, NvBufferParams* params)
{
    const auto* api = nvmm::buffer_library().nvbuf_utils();
    return api ? api->get_params.as<decltype(NvBufferGetParams)>()(fd, params) : -1;
}

int nvbuffer_destroy(int fd)
{
    const auto* api = nvmm::buffer_library().nvbuf_utils();
    return api ? api->destroy.as<decltype(NvBufferDestroy)>()(fd) : -1;
}

} // namespace

static_assert(sizeof(GstNvmmRecord) == 24, "downstream NVMM consumers read a 24-byte record");

bool kavo_nvmm_travels_as_two_bytes(img::fourcc fcc)
{
    const auto [media_type, format] = img_lib::gst::fourcc_to_gst_caps_descr(fcc);
    if (media_type == nullptr || format == nullptr)
        return false;
    // Bayer qualifies at any depth, while grey must have a name starting with GRAY1, as GRAY16_LE
    // does; GRAY8 stays out because it has a colour format of its own.
    const bool raw = g_str_equal(media_type, "video/x-bayer") ||
                     (g_str_equal(media_type, "video/x-raw") && g_str_has_prefix(format, "GRAY1"));
    // Two pixels are measured so that packed formats come out in whole bytes. 16 bits a pixel
    // gives 4 bytes and passes; 32 bits would give 8, more than UYVY has room for.
    return raw && img::line_bytes(fcc, 2) <= 4;
}

NvBufferColorFormat kavo_nvbuffer_format_for(img::fourcc fcc)
{
    struct named {
        img::fourcc fcc;
        NvBufferColorFormat color_format;
    };
    // XRGB32 is the 32-bit word X:R:G:B, so B, G, R, X in memory: BGRx.
    static constexpr named table[] = {
        {img::fourcc::Y800, NvBufferColorFormat_GRAY8},
        {img::fourcc::UYVY, NvBufferColorFormat_UYVY},
        {img::fourcc::YUY2, NvBufferColorFormat_YUYV},
        {img::fourcc::BGR4, NvBufferColorFormat_XRGB32},
    };
    // Exact matches win; the two-byte carrier is tried only after the table. BGR3 has no entry
    // here, although the NvBufSurface table has one.
    for (const auto& n : table) {
        if (n.fcc == fcc)
            return n.color_format;
    }
    return kavo_nvmm_travels_as_two_bytes(fcc) ? NvBufferColorFormat_UYVY
                                               : NvBufferColorFormat_Invalid;
}

struct _GstNVV4l2MemoryAllocator {
    GstAllocator parent;
    // Copied into every record; the constructor sets it to 0.
    guint tag;
    gint width;
    gint height;
    NvBufferColorFormat color_format;
    // Overwritten by each successful allocation. The constructor leaves it alone, so it starts at
    // the 0 of GObject's zeroed memory.
    guint pitch;
    guint buffer_size;
    // Advances only when a memory is made, so a failed allocation leaves no gap in the numbering.
    gint next_index;
    // errno of the last NvBuffer that could not be made; 0 if none failed.
    gint last_errno;
};

struct GstNVV4l2MemoryAllocatorClass {
    GstAllocatorClass parent_class;
};

// Generates the get_type function and the parent class pointer, and declares the class_init and
// init functions that must be defined below under this exact prefix.
G_DEFINE_TYPE(GstNVV4l2MemoryAllocator, gst_nv_memory_allocator, GST_TYPE_ALLOCATOR)

#define GST_NV_MEMORY_ALLOCATOR(obj)                                                               \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_NV_MEMORY_ALLOCATOR, GstNVV4l2MemoryAllocator))
#define GST_IS_NV_MEMORY_ALLOCATOR(obj)                                                            \
    (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_NV_MEMORY_ALLOCATOR))

GQuark gst_v4l2_buffer_quark(void)
{
    static GQuark q = 0;
    // GLib keeps the pointer to this string instead of copying it, so it must stay valid for the
    // life of the process; a literal does.
    if (q == 0)
        q = g_quark_from_static_string("gst-v4l2-buffer");
    return q;
}

static GstMemory* gst_nv_memory_allocator_alloc(GstAllocator* allocator, gsize size,
                                                GstAllocationParams* params)
{
    static const char* const fn = "gst_nv_memory_allocator_alloc";
    auto* self = GST_NV_MEMORY_ALLOCATOR(allocator);
    // The requested size is only logged and params is ignored: the dimensions and format stored on
    // the allocator determine the NvBuffer.
    GST_DEBUG_OBJECT(self, "alloc size = %ld", static_cast<long>(size));

    NvBufferCreateParams create_params = {};
    create_params.width = self->width;
    create_params.height = self->height;
    create_params.payloadType = NvBufferPayload_SurfArray;
    create_params.memsize = 0;
    // Pitch-linear lines follow one another at a fixed stride, the value later reported as pitch.
    create_params.layout = NvBufferLayout_Pitch;
    create_params.colorFormat = self->color_format;
    create_params.nvbuf_tag = NvBufferTag_CAMERA;

    NvBufferParams buffer_params = {};
    int fd = -1;
    // Cleared so that a value left by some earlier call is not taken for the cause of this
    // failure. If it is still 0 afterwards, ENOMEM is recorded.
    errno = 0;
    if (nvbuffer_create(&fd, &create_params) != 0) {
        // Out of descriptors is not out of memory: keep what the library met.
        self->last_errno = errno ? errno : ENOMEM;
        GST_ERROR_OBJECT(self, "%s: NvBufferCreate Failed \n", fn);
        GST_DEBUG_OBJECT(self, "%s: FAILED\n", fn);
        return nullptr;
    }
    if (nvbuffer_get_params(fd, &buffer_params) != 0) {
        GST_ERROR_OBJECT(self, "%s: NvBufferGetParams Failed \n", fn);
        // No memory owns the descriptor yet, so it must be destroyed here or it would leak.
        if (nvbuffer_destroy(fd) != 0)
            GST_ERROR_OBJECT(self, "%s: NvBufferDestroy Failed \n", fn);
        GST_DEBUG_OBJECT(self, "%s: FAILED\n", fn);
        return nullptr;
    }
    self->pitch = buffer_params.pitch[0];
    // Zeroed allocation also clears the reserved 16 bytes that consumers can see. It must be
    // paired with g_slice_free of the same type, as the free function does.
    auto* record = g_slice_new0(GstNvmmRecord);
    record->dmabuf_fd = fd;
    record->tag = self->tag;
    // From here the memory carries both the record and the descriptor, and the free function gives
    // them back. The first memory gets index 0, the next 1.
    return kavo_nvmm_memory_new(allocator, record, nvmm_record_size, 1,
                                static_cast<guint32>(self->next_index++), fd, 0);
}

static void gst_nv_memory_allocator_free(GstAllocator* allocator, GstMemory* mem)
{
    static const char* const fn = "gst_nv_memory_allocator_free";
    GST_DEBUG_OBJECT(allocator, "free");
    // A copy's record and NvBuffer are its parent's.
    if (mem == nullptr || kavo_nvmm_memory_free_copy(mem))
        return;
    auto* record = static_cast<GstNvmmRecord*>(reinterpret_cast<kavo_nvmm_memory*>(mem)->handle);
    if (record) {
        // The descriptor is read from the record, so the NvBuffer goes first and the record after
        // it. A failed destroy is logged and the rest is still released.
        if (nvbuffer_destroy(record->dmabuf_fd) != 0)
            GST_ERROR_OBJECT(allocator, "%s: NvBufferDestroy Failed \n", fn);
        g_slice_free(GstNvmmRecord, record);
    } else {
        GST_DEBUG_OBJECT(allocator, "%s: NULL Buffer \n", fn);
    }
    // Last, because the handle was read from this memory.
    kavo_nvmm_memory_release(mem);
}

static void gst_nv_memory_allocator_class_init(GstNVV4l2MemoryAllocatorClass* klass)
{
    auto* allocator_class = GST_ALLOCATOR_CLASS(klass);
    allocator_class->alloc = GST_DEBUG_FUNCPTR(gst_nv_memory_allocator_alloc);
    allocator_class->free = GST_DEBUG_FUNCPTR(gst_nv_memory_allocator_free);
    if (gst_nv_v4l2_allocator_debug == nullptr)
        GST_DEBUG_CATEGORY_INIT(gst_nv_v4l2_allocator_debug, "nvv4l2allocator", 0,
                                "nv v4l2 allocator object");
}

// Mapping yields the record, which is what NVMM consumers read to find the
// NvBuffer behind a memory.
static void gst_nv_memory_allocator_init(GstNVV4l2MemoryAllocator* self)
{
    // No memory type is passed here; the constructor sets mem_type once the object exists.
    kavo_nvmm_allocator_init(GST_ALLOCATOR_CAST(self), nullptr);
}

GstAllocator* gst_nvmemory_allocator_new(gint width, gint height, NvBufferColorFormat color_format)
{
    auto* self =
        static_cast<GstNVV4l2MemoryAllocator*>(g_object_new(GST_TYPE_NV_MEMORY_ALLOCATOR, nullptr));
    if (self == nullptr) {
        GST_ERROR("NULL GstNVV4l2MemoryAllocator\n");
        return nullptr;
    }
    self->tag = 0;
    self->width = width;
    self->height = height;
    self->color_format = color_format;
    // Size of the record, not of a picture: 24 bytes whatever the width and height.
    self->buffer_size = nvmm_record_size;
    self->next_index = 0;
    self->last_errno = 0;
    // The allocator stores the pointer, not a copy, so this has to be a string that is never
    // freed.
    GST_ALLOCATOR_CAST(self)->mem_type = "nvarguscam";
    return GST_ALLOCATOR_CAST(self);
}

guint gst_nvmemory_allocator_get_pitch(GstAllocator* allocator)
{
    // A null or foreign allocator logs a critical and yields 0, the same value as before the first
    // allocation.
    g_return_val_if_fail(GST_IS_NV_MEMORY_ALLOCATOR(allocator), 0);
    return GST_NV_MEMORY_ALLOCATOR(allocator)->pitch;
}

guint gst_nvmemory_allocator_get_buffer_size(GstAllocator* allocator)
{
    g_return_val_if_fail(GST_IS_NV_MEMORY_ALLOCATOR(allocator), 0);
    return GST_NV_MEMORY_ALLOCATOR(allocator)->buffer_size;
}

gint gst_nvmemory_allocator_get_last_errno(GstAllocator* allocator)
{
    g_return_val_if_fail(GST_IS_NV_MEMORY_ALLOCATOR(allocator), 0);
    return GST_NV_MEMORY_ALLOCATOR(allocator)->last_errno;
}

GstNvmmRecord* gst_nvmemory_get_record(GstMemory* mem)
{
    // The handle is an untyped pointer; the type argument names the allocator whose memories hold
    // a GstNvmmRecord, which is what makes this cast valid.
    return static_cast<GstNvmmRecord*>(kavo_nvmm_memory_handle(mem, GST_TYPE_NV_MEMORY_ALLOCATOR));
}
