// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>

struct v4l2_buffer;

// What both frame pools keep per capture buffer. The buffer and its memory
// are made once. A frame goes back to the camera only when both are back: the
// buffer from downstream, and the memory from every copy that shares it
// (gst_buffer_copy and make_writable take a reference to the memory, not to
// the buffer). The pool's lock guards the flags and the memory's home.
struct frame_slot {
    GstBuffer* buffer = nullptr;
    // While the memory is home it is in `buffer` (the buffer's reference) or,
    // when a copy held it past the buffer's return, owned by the slot itself.
    GstMemory* memory = nullptr;
    bool buffer_out = false;
    bool memory_out = false;
    bool memory_in_buffer = true;
    // On `buffer` unless downstream removed it; the acquiring thread and the
    // reset of the returning buffer use it.
    GstReferenceTimestampMeta* capture_meta = nullptr;
};

struct frame_memory_home;
struct frame_memory_return;
// Files a returning memory home in its pool: frame_slot_memory_back() under
// the pool's lock, and what the frame's return means there.
using frame_memory_back = frame_memory_return (*)(frame_memory_home* home, GstMemory* mem);

// What a slot's memory needs to find its way home; guarded by the pool's lock.
struct frame_memory_home {
    frame_memory_back back;
    GstObject* pool;
    guint index;
    // The memory outlived its buffer's return and holds the pool meanwhile.
    bool holds_pool;
};

// Files `mem` under slot `index` of `pool`: when its last reference goes,
// `back` runs; the reference the memory held on the pool goes after it, and
// the memory is freed unless the slot keeps it.
void frame_slot_set_home(GstMemory* mem, GstObject* pool, guint index, frame_memory_back back);
// The home of a memory filed with frame_slot_set_home(), or null.
frame_memory_home* frame_slot_home(GstMiniObject* memory);

// What the return of a slot's memory means for its pool.
struct frame_memory_return {
    bool keep = false;         // the slot keeps the memory: dispose returns FALSE
    bool frame_back = false;   // the buffer is back too: the frame may go to the camera
    bool release_pool = false; // drop the reference the memory held on the pool
};

// The last reference to `mem` went; `s` is the slot its home names, or null
// when the pool has none there any more. While the pool runs the memory is
// kept for the next frame of its slot. Called with the pool's lock held;
// the caller drops the pool after it lets the lock go.
frame_memory_return frame_slot_memory_back(frame_slot* s, frame_memory_home* home, GstMemory* mem,
                                           bool running);

// Hands the slot's buffer out for a new frame: marks it and its memory out,
// puts the memory back into the buffer and to its whole size (downstream may
// have trimmed the last frame in place), and the capture-time meta back if
// downstream removed it. Called with the pool's lock held.
inline void frame_slot_hand_out(frame_slot& s);
// What frame_slot_hand_out() does when the last frame's holders changed
// the memory or the metas.
void frame_slot_hand_out_again(frame_slot& s);
inline void frame_slot_hand_out(frame_slot& s)
{
    s.buffer_out = true;
    s.memory_out = true;
    const GstMemory* mem = s.memory;
    // The common case: the memory is in the buffer, whole, with the meta.
    if (!s.memory_in_buffer || mem->offset != 0 || mem->size != mem->maxsize ||
        s.capture_meta == nullptr)
        frame_slot_hand_out_again(s);
}

// The release rule: whether the returning `buffer` holds the slot's memory
// alone (the common case). Otherwise a copy shares it, or downstream took or
// swapped it: the buffer lets go of what it holds (gst_buffer_remove_all_memory,
// without the pool's lock, since dropping a memory may bring it home), and the
// slot's memory, wherever it is, comes home on its own.
inline bool frame_slot_alone(const frame_slot& s, GstBuffer* buffer)
{
    return gst_buffer_n_memory(buffer) == 1 && gst_buffer_peek_memory(buffer, 0) == s.memory &&
           GST_MINI_OBJECT_REFCOUNT_VALUE(s.memory) == 1;
}

// The buffer is back, `alone` as frame_slot_alone() said. A memory still out
// holds `pool` until it comes back. Whether the frame is back too. Called
// with the pool's lock held.
void frame_slot_memory_stays_out(frame_slot& s, GstObject* pool);
inline bool frame_slot_buffer_back(frame_slot& s, bool alone, GstObject* pool)
{
    GST_BUFFER_FLAG_UNSET(s.buffer, GST_BUFFER_FLAG_TAG_MEMORY);
    s.buffer_out = false;
    if (alone)
        s.memory_out = false;
    else
        frame_slot_memory_stays_out(s, pool);
    return !s.memory_out;
}

// The driver's record of the last frame a pool handed out; the acquiring
// thread alone writes and reads it.
struct frame_record {
    GstBuffer* buffer = nullptr;
    const struct v4l2_buffer* record = nullptr;
    GstReferenceTimestampMeta* capture_meta = nullptr;

    void set(const frame_slot& s, const struct v4l2_buffer* of)
    {
        buffer = s.buffer;
        record = of;
        capture_meta = s.capture_meta;
    }
    void clear() { *this = frame_record{}; }
    // Null unless `of` is the buffer handed out last.
    const struct v4l2_buffer* find(GstBuffer* of, GstReferenceTimestampMeta** meta) const
    {
        *meta = nullptr;
        if (of == nullptr || of != buffer)
            return nullptr;
        *meta = capture_meta;
        return record;
    }
};

// Readies a returned frame buffer for the next frame: clears its flags,
// times and offsets and the metas not marked pooled. The pools restore the
// memory's size when they hand it out again. `capture_meta`, the buffer's
// pooled capture-time meta, turns null when downstream removed it.
void kavo_pool_reset_frame(GstBuffer* buffer, GstReferenceTimestampMeta** capture_meta);

// The reset of a pool whose `slots` are frame slots. Slots stay put while
// their buffers are out, and a buffer is reset before its release, so no
// lock is needed.
template <typename Slots> void kavo_pool_reset_slot_frame(GstBuffer* buffer, Slots& slots)
{
    GstReferenceTimestampMeta** capture_meta = nullptr;
    for (frame_slot& s : slots) {
        if (s.buffer == buffer) {
            capture_meta = &s.capture_meta;
            break;
        }
    }
    kavo_pool_reset_frame(buffer, capture_meta);
}

// Adds the pooled meta that carries a frame's capture time
// ("timestamp/x-monotonic") to a pool's buffer; kept across frames, so that a
// frame only sets its time.
GstReferenceTimestampMeta* kavo_pool_add_capture_meta(GstBuffer* buffer);
