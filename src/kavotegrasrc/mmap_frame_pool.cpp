// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mmap_frame_pool.h"

#include "device_state.h"
#include "frame_slot.h"

#include <linux/videodev2.h>

#include <atomic>
#include <utility>
#include <vector>

// The element's category: only the NVMM allocator and pool have their own.
GST_DEBUG_CATEGORY_EXTERN(gst_kavotegrasrc_debug_category);
#define GST_CAT_DEFAULT gst_kavotegrasrc_debug_category

struct GstKavoMmapFramePool;

namespace
{

// A frame slot and the camera's frame in it.
struct mmap_slot : frame_slot {
    tegra_mipi_cam::captured_frame frame;
};

struct mmap_pool_private {
    tegra_mipi_cam::device_state* device = nullptr;
    GstObject* keeper = nullptr;
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    // Guards the slots' out flags, the memory's home and `running` against
    // releases and memory returns on other threads. Never held while calling
    // the camera or dropping a GStreamer reference.
    std::mutex lock;
    // Indexed by the V4L2 buffer index. Built at start; emptied at
    // finalize, since a memory still out after stop returns to its slot.
    std::vector<mmap_slot> slots;
    // False from stop on: a memory that returns then is freed.
    bool running = false;
    frame_record last;
    // Frames out; while any is, the pool holds one reference to `keeper`.
    std::atomic<unsigned> frames_out{0};
};

} // namespace

struct GstKavoMmapFramePool {
    GstBufferPool parent;
    mmap_pool_private* priv;
};

struct GstKavoMmapFramePoolClass {
    GstBufferPoolClass parent_class;
};

G_DEFINE_TYPE(GstKavoMmapFramePool, gst_kavo_mmap_frame_pool, GST_TYPE_BUFFER_POOL)

// For the vfuncs, which GStreamer calls only on a pool of this type.
#define MMAP_POOL_CAST(obj) (reinterpret_cast<GstKavoMmapFramePool*>(obj))

// Gives the frame back to the camera once neither its buffer nor its memory
// is out. The camera queues it, or unmaps it when its buffer set is gone.
static void frame_home(mmap_pool_private* priv, const tegra_mipi_cam::captured_frame& frame)
{
    // Back to the camera first: dropping the keeper may end the element,
    // and the camera with it.
    priv->device->requeue_buffer(frame);
    if (priv->frames_out.fetch_sub(1, std::memory_order_acq_rel) == 1)
        gst_object_unref(priv->keeper);
}

// A slot's memory came home: while the pool runs the memory is kept for the next frame of its slot;
// the frame goes back to the camera if its buffer is back too.
static frame_memory_return slot_memory_back(frame_memory_home* home, GstMemory* mem)
{
    mmap_pool_private* priv = MMAP_POOL_CAST(home->pool)->priv;
    frame_memory_return back;
    tegra_mipi_cam::captured_frame frame;
    {
        std::scoped_lock lck(priv->lock);
        mmap_slot* s = home->index < priv->slots.size() ? &priv->slots[home->index] : nullptr;
        back = frame_slot_memory_back(s, home, mem, priv->running);
        if (back.frame_back)
            frame = s->frame;
    }
    if (back.frame_back)
        frame_home(priv, frame);
    return back;
}

static void free_slots(std::vector<mmap_slot>& slots)
{
    for (mmap_slot& s : slots) {
        if (s.buffer)
            gst_buffer_unref(s.buffer);
        // A memory outside its buffer is the slot's own.
        if (s.memory && !s.memory_in_buffer && !s.memory_out)
            gst_memory_unref(s.memory);
    }
    slots.clear();
}

namespace
{

struct frame_layout {
    guint n_planes = 1;
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, 0, 0, 0};
    gint strides[GST_VIDEO_MAX_PLANES] = {0, 0, 0, 0};
    gsize size = 0;
};

// The planes of a frame in one V4L2 buffer, as the driver lays them out and
// v4l2src reads them: one after the other, each plane's lines at the first
// plane's pitch scaled by its subsampling. A format GStreamer has no plane
// layout for is one plane.
frame_layout layout_of(GstVideoFormat format, guint height, guint32 pitch)
{
    frame_layout layout;
    const GstVideoFormatInfo* finfo =
        format == GST_VIDEO_FORMAT_UNKNOWN ? nullptr : gst_video_format_get_info(format);
    // Bayer caps give GST_VIDEO_FORMAT_ENCODED: no planes of its own.
    if (finfo == nullptr || GST_VIDEO_FORMAT_INFO_N_PLANES(finfo) == 0 ||
        GST_VIDEO_FORMAT_INFO_N_COMPONENTS(finfo) == 0) {
        layout.strides[0] = static_cast<gint>(pitch);
        layout.size = gsize(pitch) * height;
        return layout;
    }
    layout.n_planes = GST_VIDEO_FORMAT_INFO_N_PLANES(finfo);
    gsize offset = 0;
    for (guint p = 0; p < layout.n_planes; ++p) {
        // The plane's first component gives its subsampling; the components
        // that share its lines multiply its width.
        gint comp = -1;
        gint shared = 0;
        for (guint c = 0; c < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(finfo); ++c) {
            if (GST_VIDEO_FORMAT_INFO_PLANE(finfo, c) == p) {
                comp = comp < 0 ? static_cast<gint>(c) : comp;
                ++shared;
            }
        }
        if (comp < 0)
            comp = 0;
        layout.strides[p] =
            p == 0
                ? static_cast<gint>(pitch)
                : GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(finfo, comp, static_cast<gint>(pitch)) * shared;
        layout.offsets[p] = offset;
        offset += gsize(layout.strides[p]) *
                  GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(finfo, comp, static_cast<gint>(height));
    }
    layout.size = offset;
    return layout;
}

} // namespace

static gboolean gst_kavo_mmap_frame_pool_start(GstBufferPool* bpool)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    {
        std::scoped_lock lck(priv->lock);
        for (const mmap_slot& s : priv->slots) {
            if (s.memory_out) {
                GST_ERROR_OBJECT(self, "frames of the last run are still held");
                return FALSE;
            }
        }
    }
    std::vector<mmap_slot> old;
    {
        std::scoped_lock lck(priv->lock);
        old = std::move(priv->slots);
        priv->slots.clear();
    }
    free_slots(old);

    std::vector<mmap_slot> slots;
    for (const auto& mapped : priv->device->buffers_) {
        const gsize size = mapped.type.buffer_size;
        if (!mapped.map || size == 0 || size > mapped.map.length()) {
            GST_ERROR_OBJECT(self, "buffer %zu is not mapped for a whole frame", slots.size());
            free_slots(slots);
            return FALSE;
        }
        const frame_layout layout =
            layout_of(priv->format, static_cast<guint>(mapped.type.dim.height), mapped.stride);
        if (layout.size > size) {
            GST_ERROR_OBJECT(self, "buffer %zu holds %zu bytes, a frame needs %zu", slots.size(),
                             static_cast<size_t>(size), static_cast<size_t>(layout.size));
            free_slots(slots);
            return FALSE;
        }
        mmap_slot s;
        s.memory = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, mapped.map.data(), size, 0,
                                          size, nullptr, nullptr);
        frame_slot_set_home(s.memory, GST_OBJECT_CAST(self), static_cast<guint>(slots.size()),
                            slot_memory_back);
        s.buffer = gst_buffer_new();
        gst_buffer_append_memory(s.buffer, s.memory);
        GstVideoMeta* meta = gst_buffer_add_video_meta_full(
            s.buffer, GST_VIDEO_FRAME_FLAG_NONE, priv->format,
            static_cast<guint>(mapped.type.dim.width), static_cast<guint>(mapped.type.dim.height),
            layout.n_planes, const_cast<gsize*>(layout.offsets), const_cast<gint*>(layout.strides));
        // Kept across releases: every frame of the slot has the same layout.
        meta->meta.flags = static_cast<GstMetaFlags>(meta->meta.flags | GST_META_FLAG_POOLED);
        s.capture_meta = kavo_pool_add_capture_meta(s.buffer);
        slots.push_back(s);
    }
    if (slots.empty()) {
        GST_ERROR_OBJECT(self, "the camera has no mapped buffers");
        return FALSE;
    }
    std::scoped_lock lck(priv->lock);
    priv->slots = std::move(slots);
    priv->running = true;
    return TRUE;
}

// Every buffer is back (GStreamer stops a pool only then); memories that
// copies still hold stay filed under their slot until they return.
static gboolean gst_kavo_mmap_frame_pool_stop(GstBufferPool* bpool)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    std::vector<GstBuffer*> buffers;
    std::vector<GstMemory*> memories;
    {
        std::scoped_lock lck(priv->lock);
        priv->running = false;
        for (mmap_slot& s : priv->slots) {
            buffers.push_back(std::exchange(s.buffer, nullptr));
            if (s.memory_out)
                continue;
            GstMemory* mem = std::exchange(s.memory, nullptr);
            if (!s.memory_in_buffer)
                memories.push_back(mem);
        }
    }
    // Their memories find the pool stopped and go.
    for (GstBuffer* buffer : buffers)
        gst_buffer_unref(buffer);
    for (GstMemory* mem : memories)
        gst_memory_unref(mem);
    priv->last.clear();
    return TRUE;
}

static GstFlowReturn gst_kavo_mmap_frame_pool_acquire_buffer(GstBufferPool* bpool,
                                                             GstBuffer** buffer,
                                                             GstBufferPoolAcquireParams*)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    tegra_mipi_cam::captured_frame frame;
    switch (priv->device->wait_for_next_img(frame)) {
    case tegra_mipi_cam::wait_outcome::frame:
        break;
    case tegra_mipi_cam::wait_outcome::flushing:
        return GST_FLOW_FLUSHING;
    case tegra_mipi_cam::wait_outcome::failed:
        return GST_FLOW_ERROR;
    }
    const guint32 index = frame.buffer.index;
    mmap_slot* slot = nullptr;
    {
        std::scoped_lock lck(priv->lock);
        if (index < priv->slots.size() && priv->slots[index].buffer != nullptr &&
            !priv->slots[index].buffer_out && !priv->slots[index].memory_out) {
            slot = &priv->slots[index];
            slot->frame = frame;
            frame_slot_hand_out(*slot);
        }
    }
    if (slot == nullptr) {
        GST_ERROR_OBJECT(self, "the camera handed out buffer %u, which is not in the pool", index);
        priv->device->requeue_buffer(frame);
        return GST_FLOW_ERROR;
    }
    // Only the streaming thread turns 0 into 1, and its element is alive.
    if (priv->frames_out.fetch_add(1, std::memory_order_relaxed) == 0)
        gst_object_ref(priv->keeper);
    priv->last.set(*slot, &slot->frame.buffer);
    *buffer = slot->buffer;
    return GST_FLOW_OK;
}

static void gst_kavo_mmap_frame_pool_reset_buffer(GstBufferPool* bpool, GstBuffer* buffer)
{
    kavo_pool_reset_slot_frame(buffer, MMAP_POOL_CAST(bpool)->priv->slots);
}

static void gst_kavo_mmap_frame_pool_release_buffer(GstBufferPool* bpool, GstBuffer* buffer)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    // The slots stay put while buffers are out.
    mmap_slot* s = nullptr;
    for (mmap_slot& candidate : priv->slots) {
        if (candidate.buffer == buffer) {
            s = &candidate;
            break;
        }
    }
    if (s == nullptr) {
        GST_ERROR_OBJECT(self, "released buffer %p is not one of this pool's frames", buffer);
        return;
    }
    const bool alone = frame_slot_alone(*s, buffer);
    if (!alone)
        gst_buffer_remove_all_memory(buffer);

    bool frame_back = false;
    tegra_mipi_cam::captured_frame frame;
    {
        std::scoped_lock lck(priv->lock);
        if (!s->buffer_out) {
            GST_ERROR_OBJECT(self, "released buffer %p was not out", buffer);
            return;
        }
        frame_back = frame_slot_buffer_back(*s, alone, GST_OBJECT_CAST(self));
        frame = s->frame;
    }
    if (frame_back)
        frame_home(priv, frame);
}

static void gst_kavo_mmap_frame_pool_finalize(GObject* object)
{
    auto* self = MMAP_POOL_CAST(object);
    {
        std::scoped_lock lck(self->priv->lock);
        self->priv->running = false;
    }
    free_slots(self->priv->slots);
    delete self->priv;
    self->priv = nullptr;
    G_OBJECT_CLASS(gst_kavo_mmap_frame_pool_parent_class)->finalize(object);
}

static void gst_kavo_mmap_frame_pool_class_init(GstKavoMmapFramePoolClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = gst_kavo_mmap_frame_pool_finalize;
    auto* pool_class = GST_BUFFER_POOL_CLASS(klass);
    pool_class->start = GST_DEBUG_FUNCPTR(gst_kavo_mmap_frame_pool_start);
    pool_class->stop = GST_DEBUG_FUNCPTR(gst_kavo_mmap_frame_pool_stop);
    pool_class->acquire_buffer = GST_DEBUG_FUNCPTR(gst_kavo_mmap_frame_pool_acquire_buffer);
    pool_class->release_buffer = GST_DEBUG_FUNCPTR(gst_kavo_mmap_frame_pool_release_buffer);
    pool_class->reset_buffer = GST_DEBUG_FUNCPTR(gst_kavo_mmap_frame_pool_reset_buffer);
    if (!gst_kavotegrasrc_debug_category) {
        GST_DEBUG_CATEGORY_INIT(gst_kavotegrasrc_debug_category, "kavotegrasrc", 0,
                                "kavotegrasrc debug category");
    }
}

static void gst_kavo_mmap_frame_pool_init(GstKavoMmapFramePool* self)
{
    self->priv = new mmap_pool_private;
}

GstBufferPool* gst_kavo_mmap_frame_pool_new(tegra_mipi_cam::device_state* device, GstObject* keeper,
                                            GstVideoFormat format)
{
    auto* self = static_cast<GstKavoMmapFramePool*>(
        g_object_new(gst_kavo_mmap_frame_pool_get_type(), nullptr));
    self->priv->device = device;
    self->priv->keeper = keeper;
    self->priv->format = format;
    return GST_BUFFER_POOL_CAST(self);
}

const frame_record* gst_kavo_mmap_frame_pool_last_frame(GstBufferPool* pool)
{
    return &MMAP_POOL_CAST(pool)->priv->last;
}
