// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mmap_frame_pool.h"

#include "device_state.h"
#include "nv_v4l2_camera_buffer_pool.h"

#include <linux/videodev2.h>

#include <atomic>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(gst_kavo_mmap_pool_debug);
#define GST_CAT_DEFAULT gst_kavo_mmap_pool_debug

namespace
{

// The buffer and its memory are made once; `frame` is the camera's record
// of the frame while the buffer is out.
struct mmap_slot {
    GstBuffer* buffer = nullptr;
    GstMemory* memory = nullptr; // our own reference, to mend a buffer downstream emptied
    tegra_mipi_cam::captured_frame frame;
    bool out = false;
};

struct mmap_pool_private {
    tegra_mipi_cam::device_state* device = nullptr;
    GstObject* keeper = nullptr;
    GstVideoFormat format = GST_VIDEO_FORMAT_UNKNOWN;
    // Indexed by the V4L2 buffer index. Built and emptied only while no
    // buffer is out; a slot's `frame` and `out` are written by the acquire
    // that hands it out and by the release that brings it back.
    std::vector<mmap_slot> slots;
    // The last frame handed out and its record; the acquiring thread alone
    // writes and reads them.
    GstBuffer* last_handed_out = nullptr;
    const struct v4l2_buffer* last_record = nullptr;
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

static void free_slots(std::vector<mmap_slot>& slots)
{
    for (mmap_slot& s : slots) {
        if (s.buffer)
            gst_buffer_unref(s.buffer);
        if (s.memory)
            gst_memory_unref(s.memory);
    }
    slots.clear();
}

static gboolean gst_kavo_mmap_frame_pool_start(GstBufferPool* bpool)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    std::vector<mmap_slot> slots;
    for (const auto& mapped : priv->device->buffers_) {
        const gsize size = mapped.type.buffer_size;
        if (!mapped.map || size == 0 || size > mapped.map.length()) {
            GST_ERROR_OBJECT(self, "buffer %zu is not mapped for a whole frame", slots.size());
            free_slots(slots);
            return FALSE;
        }
        mmap_slot s;
        s.memory = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, mapped.map.data(), size, 0,
                                          size, nullptr, nullptr);
        s.buffer = gst_buffer_new();
        gst_buffer_append_memory(s.buffer, gst_memory_ref(s.memory));
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0, 0, 0, 0};
        gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(mapped.stride), 0, 0, 0};
        GstVideoMeta* meta = gst_buffer_add_video_meta_full(
            s.buffer, GST_VIDEO_FRAME_FLAG_NONE, priv->format,
            static_cast<guint>(mapped.type.dim.width), static_cast<guint>(mapped.type.dim.height),
            1, offsets, strides);
        // Kept across releases: every frame of the slot has the same layout.
        meta->meta.flags = static_cast<GstMetaFlags>(meta->meta.flags | GST_META_FLAG_POOLED);
        slots.push_back(s);
    }
    if (slots.empty()) {
        GST_ERROR_OBJECT(self, "the camera has no mapped buffers");
        return FALSE;
    }
    priv->slots = std::move(slots);
    return TRUE;
}

static gboolean gst_kavo_mmap_frame_pool_stop(GstBufferPool* bpool)
{
    auto* self = MMAP_POOL_CAST(bpool);
    free_slots(self->priv->slots);
    self->priv->last_handed_out = nullptr;
    self->priv->last_record = nullptr;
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
    if (index >= priv->slots.size() || priv->slots[index].out) {
        GST_ERROR_OBJECT(self, "the camera handed out buffer %u, which is not in the pool", index);
        priv->device->requeue_buffer(frame);
        return GST_FLOW_ERROR;
    }
    mmap_slot& s = priv->slots[index];
    s.frame = frame;
    s.out = true;
    // Only the streaming thread turns 0 into 1, and its element is alive.
    if (priv->frames_out.fetch_add(1, std::memory_order_relaxed) == 0)
        gst_object_ref(priv->keeper);
    priv->last_handed_out = s.buffer;
    priv->last_record = &s.frame.buffer;
    *buffer = s.buffer;
    return GST_FLOW_OK;
}

static void gst_kavo_mmap_frame_pool_release_buffer(GstBufferPool* bpool, GstBuffer* buffer)
{
    auto* self = MMAP_POOL_CAST(bpool);
    mmap_pool_private* priv = self->priv;
    mmap_slot* s = nullptr;
    for (mmap_slot& candidate : priv->slots) {
        if (candidate.buffer == buffer) {
            s = &candidate;
            break;
        }
    }
    if (s == nullptr || !s->out) {
        GST_ERROR_OBJECT(self, "released buffer %p is not one of this pool's frames", buffer);
        return;
    }
    // Downstream may have swapped the memory; the slot keeps its own.
    if (gst_buffer_n_memory(buffer) != 1 || gst_buffer_peek_memory(buffer, 0) != s->memory) {
        gst_buffer_remove_all_memory(buffer);
        gst_buffer_append_memory(buffer, gst_memory_ref(s->memory));
    }
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
    // Back to the camera first: dropping the keeper may end the element,
    // and the camera with it.
    const tegra_mipi_cam::captured_frame frame = s->frame;
    s->out = false;
    priv->device->requeue_buffer(frame);
    if (priv->frames_out.fetch_sub(1, std::memory_order_acq_rel) == 1)
        gst_object_unref(priv->keeper);
}

static void gst_kavo_mmap_frame_pool_finalize(GObject* object)
{
    auto* self = MMAP_POOL_CAST(object);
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
    pool_class->reset_buffer = GST_DEBUG_FUNCPTR(kavo_pool_reset_frame);
    GST_DEBUG_CATEGORY_INIT(gst_kavo_mmap_pool_debug, "kavommappool", 0,
                            "system-memory frame pool");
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

const struct v4l2_buffer* gst_kavo_mmap_frame_pool_frame_record(GstBufferPool* pool,
                                                                GstBuffer* buffer)
{
    if (pool == nullptr || buffer == nullptr)
        return nullptr;
    const mmap_pool_private* priv = MMAP_POOL_CAST(pool)->priv;
    return priv->last_handed_out == buffer ? priv->last_record : nullptr;
}
