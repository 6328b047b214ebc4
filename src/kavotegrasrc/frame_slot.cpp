// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frame_slot.h"

#include <utility>

static GQuark memory_home_quark()
{
    static GQuark quark = g_quark_from_static_string("kavo-frame-home");
    return quark;
}

static gboolean slot_memory_dispose(GstMiniObject* object);

void frame_slot_set_home(GstMemory* mem, GstObject* pool, guint index, frame_memory_back back)
{
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(mem), memory_home_quark(),
                              new frame_memory_home{back, pool, index, false},
                              [](gpointer p) { delete static_cast<frame_memory_home*>(p); });
    GST_MINI_OBJECT_CAST(mem)->dispose = slot_memory_dispose;
}

frame_memory_home* frame_slot_home(GstMiniObject* memory)
{
    return static_cast<frame_memory_home*>(gst_mini_object_get_qdata(memory, memory_home_quark()));
}

frame_memory_return frame_slot_memory_back(frame_slot* s, frame_memory_home* home, GstMemory* mem,
                                           bool running)
{
    frame_memory_return r;
    r.release_pool = std::exchange(home->holds_pool, false);
    if (s == nullptr || s->memory != mem)
        return r;
    r.keep = running;
    // Taken before the lock goes, so that a stop cannot drop the slot's
    // reference first.
    if (r.keep)
        gst_memory_ref(mem);
    else
        s->memory = nullptr;
    r.frame_back = s->memory_out && !s->buffer_out;
    s->memory_out = false;
    s->memory_in_buffer = false;
    return r;
}

// The last reference to a slot's memory went.
static gboolean slot_memory_dispose(GstMiniObject* object)
{
    frame_memory_home* home = frame_slot_home(object);
    if (home == nullptr)
        return TRUE;
    GstObject* pool = home->pool;
    const frame_memory_return r = home->back(home, GST_MEMORY_CAST(object));
    if (r.release_pool)
        gst_object_unref(pool);
    return r.keep ? FALSE : TRUE;
}

// What the last frame's holders changed.
void frame_slot_hand_out_again(frame_slot& s)
{
    if (!s.memory_in_buffer) {
        // The slot's own reference passes to the buffer.
        gst_buffer_append_memory(s.buffer, s.memory);
        s.memory_in_buffer = true;
    }
    GstMemory* mem = s.memory;
    if (mem->offset != 0 || mem->size != mem->maxsize)
        gst_memory_resize(mem, -static_cast<gssize>(mem->offset), mem->maxsize);
    if (s.capture_meta == nullptr)
        s.capture_meta = kavo_pool_add_capture_meta(s.buffer);
}

// The buffer came back without the slot's memory, or shared it.
void frame_slot_memory_stays_out(frame_slot& s, GstObject* pool)
{
    s.memory_in_buffer = false;
    frame_memory_home* home =
        s.memory_out ? frame_slot_home(GST_MINI_OBJECT_CAST(s.memory)) : nullptr;
    if (home && !home->holds_pool) {
        home->holds_pool = true;
        gst_object_ref(pool);
    }
}

// Clears what belonged to the last frame. The pools put the memory back to
// its whole offset and size themselves when they hand it out again: resizing
// here would cut a shared memory off into a new one.
void kavo_pool_reset_frame(GstBuffer* buffer, GstReferenceTimestampMeta** capture_meta)
{
    GST_BUFFER_FLAGS(buffer) &= GST_BUFFER_FLAG_TAG_MEMORY;
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET_NONE;
    // Metas without the pooled flag belong to one frame. The walk also tells
    // whether the capture-time meta is still there.
    struct walk {
        GstMeta* capture_meta;
        bool seen;
    } w{capture_meta && *capture_meta ? &(*capture_meta)->parent : nullptr, false};
    gst_buffer_foreach_meta(
        buffer,
        [](GstBuffer*, GstMeta** meta, gpointer data) -> gboolean {
            auto* w = static_cast<walk*>(data);
            if (*meta == w->capture_meta)
                w->seen = true;
            if (!GST_META_FLAG_IS_SET(*meta, GST_META_FLAG_POOLED)) {
                (*meta)->flags = static_cast<GstMetaFlags>((*meta)->flags & ~GST_META_FLAG_LOCKED);
                *meta = nullptr;
            }
            return TRUE;
        },
        &w);
    if (capture_meta && !w.seen)
        *capture_meta = nullptr;
}

GstReferenceTimestampMeta* kavo_pool_add_capture_meta(GstBuffer* buffer)
{
    static GstStaticCaps monotonic = GST_STATIC_CAPS("timestamp/x-monotonic");
    GstCaps* reference = gst_static_caps_get(&monotonic);
    // Each frame sets its time before it goes out.
    GstReferenceTimestampMeta* meta =
        gst_buffer_add_reference_timestamp_meta(buffer, reference, 0, GST_CLOCK_TIME_NONE);
    gst_caps_unref(reference);
    meta->parent.flags = static_cast<GstMetaFlags>(meta->parent.flags | GST_META_FLAG_POOLED);
    return meta;
}
