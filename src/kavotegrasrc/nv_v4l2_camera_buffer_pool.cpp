// SPDX-License-Identifier: LGPL-2.1-or-later
#include "nv_v4l2_camera_buffer_pool.h"

#include "frame_slot.h"
#include "gst_nv_v4l2_allocator.h"
#include "gst_nvbufsurface_allocator.h"
#include "helper/gstlog.h"
#include "img/gst_interop.h"
#include "nvmm_library.h"
#include "v4l2_helper.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(gst_nvv4l2_buffer_pool_debug);
#define GST_CAT_DEFAULT gst_nvv4l2_buffer_pool_debug

namespace
{

enum class slot_state {
    // Queued at the driver; only a dequeue of its index hands it out.
    queued,
    // In the pool but not at the driver: its queueing failed or the pool was
    // flushing when it came back. Queued again before the next wait.
    idle,
    // Handed out: its buffer, or its memory shared by a copy of the
    // buffer, is still downstream.
    out,
};

// The allocator's descriptor in the slot's memory is fixed for the pool's
// life, so it is found once at start instead of at every frame.
struct slot : frame_slot {
    struct v4l2_buffer* desc = nullptr;
    slot_state state = slot_state::idle;
};

struct pool_private {
    // Guards `slots`, `may_queue`, `running` and the memories' homes, and is
    // held while the wake-up counter is written, so that finalize, which
    // closes it, comes after every writer. Held across every QBUF and DQBUF
    // so that no ioctl reaches the device after deactivation has begun (the
    // camera may close its descriptor right after). Never held while waiting.
    std::mutex lock;
    // Indexed by the V4L2 buffer index; empty slots have no buffer.
    std::vector<slot> slots;
    // Slots per state, so that the per-frame paths need not scan. Written
    // under the lock; atomic so that an acquisition with no idle slot to
    // queue reads them without it. Only the acquiring thread lowers
    // `queued_count`, so it never reads it too high.
    std::atomic<guint> queued_count{0};
    std::atomic<guint> idle_count{0};
    std::atomic<bool> may_queue{false};
    // False from stop on: a memory that returns then is freed.
    bool running = false;

    frame_record last;

    // Wakes a waiting acquisition when a buffer comes back or the pool starts
    // flushing.
    linux_helper::file kick;

    // The acquisition's wait: the camera's, or the pool's own where nobody
    // gave one. The acquiring thread alone uses it.
    tegra_mipi_cam::capture_wait own_wait;
    tegra_mipi_cam::capture_wait* wait = &own_wait;
};

} // namespace

struct _GstNvV4l2CameraBufferPool {
    GstBufferPool parent;
    gint video_fd;
    gint wakeup_fd;
    gint last_errno;
    pool_private* priv;
};
typedef struct _GstNvV4l2CameraBufferPool GstNvV4l2CameraBufferPool;

struct GstNvV4l2CameraBufferPoolClass {
    GstBufferPoolClass parent_class;
};

static gpointer bpool_parent_class = nullptr;

static void gst_nvv4l2camera_buffer_pool_init(GTypeInstance* instance, gpointer klass);
static void gst_nvv4l2camera_buffer_pool_class_intern_init(gpointer klass, gpointer class_data);

GType gst_nvv4l2camera_buffer_pool_get_type(void)
{
    static gsize type_id = 0;
    if (g_once_init_enter(&type_id)) {
        GType type = g_type_register_static_simple(
            GST_TYPE_BUFFER_POOL, g_intern_static_string("GstNvV4l2CameraBufferPool"),
            sizeof(GstNvV4l2CameraBufferPoolClass), gst_nvv4l2camera_buffer_pool_class_intern_init,
            sizeof(GstNvV4l2CameraBufferPool), gst_nvv4l2camera_buffer_pool_init,
            static_cast<GTypeFlags>(0));
        g_once_init_leave(&type_id, type);
    }
    return type_id;
}

#define GST_NVV4L2CAMERA_BUFFER_POOL(obj)                                                          \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_NVV4L2CAMERA_BUFFER_POOL,                          \
                                GstNvV4l2CameraBufferPool))
// For the vfuncs, which GStreamer calls only on a pool of this type.
#define NVV4L2CAMERA_POOL_CAST(obj) (reinterpret_cast<GstNvV4l2CameraBufferPool*>(obj))
#define GST_IS_NVV4L2CAMERA_BUFFER_POOL(obj)                                                       \
    (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_NVV4L2CAMERA_BUFFER_POOL))

static struct v4l2_buffer* buffer_descriptor(GstBuffer* buffer, GstMemory** mem_out)
{
    GstMemory* mem = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    if (mem_out)
        *mem_out = mem;
    if (mem == nullptr)
        return nullptr;
    return static_cast<struct v4l2_buffer*>(
        gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(mem), gst_v4l2_buffer_quark()));
}

// No type check: the element asks once a frame, of the pool it made.
const frame_record* gst_nvv4l2camera_buffer_pool_last_frame(GstBufferPool* pool)
{
    return pool ? &NVV4L2CAMERA_POOL_CAST(pool)->priv->last : nullptr;
}

// Called with priv->lock held (see there).
static void kick_waiter(pool_private* priv)
{
    if (!priv->kick.is_open())
        return;
    uint64_t one = 1;
    if (write(priv->kick.fd(), &one, sizeof(one)) < 0 && errno != EAGAIN)
        GST_WARNING("cannot wake the waiting acquisition: %s", g_strerror(errno));
}

static void drain_kick(pool_private* priv)
{
    uint64_t count = 0;
    if (priv->kick.is_open() && read(priv->kick.fd(), &count, sizeof(count)) < 0 && errno != EAGAIN)
        GST_WARNING("cannot drain the wake-up counter: %s", g_strerror(errno));
}

// Moves a slot to another state and keeps the counts. Called with
// priv->lock held.
static void set_slot_state(pool_private* priv, slot& s, slot_state to)
{
    auto count_of = [priv](slot_state st) -> std::atomic<guint>* {
        switch (st) {
        case slot_state::queued:
            return &priv->queued_count;
        case slot_state::idle:
            return &priv->idle_count;
        case slot_state::out:
            break;
        }
        return nullptr;
    };
    if (std::atomic<guint>* from = count_of(s.state))
        --*from;
    if (std::atomic<guint>* into = count_of(to))
        ++*into;
    s.state = to;
}

// Hands the slot's NvBuffer to the driver; on failure the slot stays idle
// and the errno is returned. Called with priv->lock held.
static int queue_slot(GstNvV4l2CameraBufferPool* self, guint index)
{
    slot& s = self->priv->slots[index];
    if (auto ec = tegra_mipi_cam::v4l2::xioctl(self->video_fd, VIDIOC_QBUF, s.desc)) {
        const int err = ec.value();
        GST_ERROR_OBJECT(self, "VIDIOC_QBUF failed: %s", g_strerror(err));
        set_slot_state(self->priv, s, slot_state::idle);
        return err;
    }
    set_slot_state(self->priv, s, slot_state::queued);
    return 0;
}

// Returns how many slots are at the driver afterwards. Called with
// priv->lock held.
static guint queue_idle_slots(GstNvV4l2CameraBufferPool* self, int* last_err = nullptr)
{
    pool_private* priv = self->priv;
    if (priv->idle_count == 0)
        return priv->queued_count;
    auto& slots = priv->slots;
    for (guint i = 0; i < slots.size(); ++i) {
        if (slots[i].buffer && slots[i].state == slot_state::idle) {
            int err = queue_slot(self, i);
            if (err != 0 && last_err)
                *last_err = err;
        }
    }
    return priv->queued_count;
}

static std::vector<GstBuffer*> take_all_buffers(std::vector<slot>& slots)
{
    std::vector<GstBuffer*> buffers;
    for (slot& s : slots) {
        if (s.buffer)
            buffers.push_back(s.buffer);
    }
    slots.clear();
    return buffers;
}

// Empties the pool's slots and their counts. Called with priv->lock held.
static std::vector<GstBuffer*> take_pool_buffers(pool_private* priv)
{
    priv->queued_count = 0;
    priv->idle_count = 0;
    return take_all_buffers(priv->slots);
}

static void free_buffers(GstBufferPool* bpool, const std::vector<GstBuffer*>& buffers)
{
    auto* pclass = GST_BUFFER_POOL_GET_CLASS(bpool);
    for (GstBuffer* buffer : buffers)
        pclass->free_buffer(bpool, buffer);
}

// Back in the pool with its memory: idle, and queued at once unless the
// pool is flushing. Whether a waiter needs waking. Called with priv->lock held.
static bool slot_home(GstNvV4l2CameraBufferPool* self, guint index)
{
    pool_private* priv = self->priv;
    set_slot_state(priv, priv->slots[index], slot_state::idle);
    // Queued slots only grow until the waiter dequeues, so a waiter that saw
    // one is already waiting on the device; only a waiter that saw none (or a
    // slot left idle) needs waking.
    const bool others_queued = priv->queued_count > 0;
    const bool queued = priv->may_queue && queue_slot(self, index) == 0;
    return !queued || !others_queued;
}

// A slot's memory came home: while the pool runs the memory is kept for the next frame of its slot,
// and the NvBuffer goes back to the driver if the slot's buffer is back too; after stop the memory
// is freed, and the allocator destroys its NvBuffer.
static frame_memory_return slot_memory_back(frame_memory_home* home, GstMemory* mem)
{
    auto* self = NVV4L2CAMERA_POOL_CAST(home->pool);
    pool_private* priv = self->priv;
    std::lock_guard<std::mutex> guard(priv->lock);
    // The slots of a stopped pool are gone: its memory is freed.
    slot* s =
        priv->running && home->index < priv->slots.size() ? &priv->slots[home->index] : nullptr;
    const frame_memory_return back = frame_slot_memory_back(s, home, mem, priv->running);
    if (back.frame_back && slot_home(self, home->index))
        kick_waiter(priv);
    return back;
}

static gboolean gst_nvv4l2camera_buffer_pool_set_config(GstBufferPool* bpool, GstStructure* config)
{
    GST_DEBUG_OBJECT(bpool, "set_config");
    if (!GST_IS_BUFFER_POOL(bpool)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "GST_IS_BUFFER_POOL(bpool)");
        return FALSE;
    }
    if (config == nullptr) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "config != NULL");
        return FALSE;
    }

    GstCaps* caps = nullptr;
    guint size = 0;
    if (!gst_buffer_pool_config_get_params(config, &caps, &size, nullptr, nullptr) ||
        caps == nullptr) {
        GST_WARNING_OBJECT(bpool, "Invalid config (size? caps?)");
        return FALSE;
    }
    GstAllocator* allocator = nullptr;
    if (!gst_buffer_pool_config_get_allocator(config, &allocator, nullptr) ||
        allocator == nullptr) {
        GST_WARNING_OBJECT(bpool, "Invalid config (no allocator?)");
        return FALSE;
    }
    return GST_BUFFER_POOL_CLASS(bpool_parent_class)->set_config(bpool, config);
}

// Allocates the configured number of buffers, files each under its V4L2
// index and queues them all at the driver before streaming starts.
static gboolean gst_nvv4l2camera_buffer_pool_start(GstBufferPool* bpool)
{
    auto* self = GST_NVV4L2CAMERA_BUFFER_POOL(bpool);
    guint min_buffers = 0;
    {
        GstStructure* config = gst_buffer_pool_get_config(bpool);
        gst_buffer_pool_config_get_params(config, nullptr, nullptr, &min_buffers, nullptr);
        gst_structure_free(config);
    }
    if (min_buffers == 0) {
        GST_ERROR_OBJECT(self, "the pool needs at least one buffer for the driver");
        return FALSE;
    }

    std::vector<slot> slots;
    auto fail = [&]() {
        free_buffers(bpool, take_all_buffers(slots));
        return FALSE;
    };

    for (guint i = 0; i < min_buffers; ++i) {
        GstBuffer* buffer = nullptr;
        if (GST_BUFFER_POOL_CLASS(bpool_parent_class)->alloc_buffer(bpool, &buffer, nullptr) !=
                GST_FLOW_OK ||
            buffer == nullptr) {
            GST_ERROR_OBJECT(self, "failed to allocate buffer %u", i);
            return fail();
        }
        // Untagged memory is what release expects of a buffer it gets back.
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);

        GstMemory* mem = nullptr;
        struct v4l2_buffer* desc = buffer_descriptor(buffer, &mem);
        if (mem == nullptr || desc == nullptr) {
            if (mem == nullptr)
                GST_ERROR_OBJECT(self, "No memory block");
            else
                GST_ERROR_OBJECT(self, "No gst_v4l2_buffer_quark in GstMemory");
            gst_buffer_unref(buffer);
            return fail();
        }
        if (desc->index >= VIDEO_MAX_FRAME ||
            (desc->index < slots.size() && slots[desc->index].buffer != nullptr)) {
            GST_ERROR_OBJECT(self, "allocator gave buffer index %u twice or out of range",
                             desc->index);
            gst_buffer_unref(buffer);
            return fail();
        }
        if (desc->index >= slots.size())
            slots.resize(desc->index + 1);
        slot& s = slots[desc->index];
        s.buffer = buffer;
        s.memory = mem;
        s.desc = desc;
        s.capture_meta = kavo_pool_add_capture_meta(buffer);
        frame_slot_set_home(mem, GST_OBJECT_CAST(self), desc->index, slot_memory_back);
    }

    pool_private* priv = self->priv;
    {
        std::lock_guard<std::mutex> guard(priv->lock);
        priv->slots = std::move(slots);
        priv->queued_count = 0;
        priv->idle_count = 0;
        for (const slot& s : priv->slots) {
            if (s.buffer)
                ++priv->idle_count;
        }
        priv->running = true;
        int refused = 0;
        if (queue_idle_slots(self, &refused) > 0)
            return TRUE;
        // Kept for whoever set up the stream, to say what the driver refused.
        g_atomic_int_set(&self->last_errno, refused);
        priv->running = false;
        slots = std::exchange(priv->slots, {});
        priv->queued_count = 0;
        priv->idle_count = 0;
    }
    GST_ERROR_OBJECT(self, "the driver took none of the buffers");
    return fail();
}

static gboolean gst_nvv4l2camera_buffer_pool_stop(GstBufferPool* bpool)
{
    auto* self = GST_NVV4L2CAMERA_BUFFER_POOL(bpool);
    std::vector<GstBuffer*> buffers;
    std::vector<GstMemory*> memories;
    {
        std::lock_guard<std::mutex> guard(self->priv->lock);
        self->priv->may_queue = false;
        // Memories still shared by copies are freed when they return.
        self->priv->running = false;
        for (const slot& s : self->priv->slots) {
            if (s.buffer && !s.memory_out && !s.memory_in_buffer)
                memories.push_back(s.memory);
        }
        buffers = take_pool_buffers(self->priv);
    }
    free_buffers(bpool, buffers);
    for (GstMemory* mem : memories)
        gst_memory_unref(mem);
    return GST_BUFFER_POOL_CLASS(bpool_parent_class)->stop(bpool);
}

static void gst_nvv4l2camera_buffer_pool_flush_start(GstBufferPool* bpool)
{
    auto* self = GST_NVV4L2CAMERA_BUFFER_POOL(bpool);
    std::lock_guard<std::mutex> guard(self->priv->lock);
    self->priv->may_queue = false;
    kick_waiter(self->priv);
}

static void gst_nvv4l2camera_buffer_pool_flush_stop(GstBufferPool* bpool)
{
    auto* self = GST_NVV4L2CAMERA_BUFFER_POOL(bpool);
    std::lock_guard<std::mutex> guard(self->priv->lock);
    self->priv->may_queue = true;
    queue_idle_slots(self);
}

enum class dequeue_result { frame, again, flushing, error };

// Dequeues the slot the driver filled and hands out exactly that slot's
// buffer. Called with priv->lock held.
static dequeue_result dequeue_slot(GstNvV4l2CameraBufferPool* self, GstBuffer** buffer)
{
    pool_private* priv = self->priv;
    if (!priv->may_queue)
        return dequeue_result::flushing;

    struct v4l2_buffer dq = {};
    dq.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    dq.memory = V4L2_MEMORY_DMABUF;
    if (auto ec = tegra_mipi_cam::v4l2::xioctl(self->video_fd, VIDIOC_DQBUF, &dq)) {
        const int err = ec.value();
        if (err == EAGAIN)
            return dequeue_result::again;
        GST_ERROR_OBJECT(self, "VIDIOC_DQBUF failed");
        g_atomic_int_set(&self->last_errno, err);
        return dequeue_result::error;
    }

    // The descriptor names the buffer the driver filled; its index is only
    // the driver's slot that carried it.
    const auto filled = std::find_if(priv->slots.begin(), priv->slots.end(), [&dq](const slot& s) {
        return s.buffer && s.state == slot_state::queued && s.desc->m.fd == dq.m.fd;
    });
    if (filled == priv->slots.end()) {
        GST_ERROR_OBJECT(self,
                         "VIDIOC_DQBUF returned buffer %u (descriptor %d), which was not queued",
                         dq.index, dq.m.fd);
        g_atomic_int_set(&self->last_errno, EPROTO);
        return dequeue_result::error;
    }
    // A damaged frame (V4L2_BUF_FLAG_ERROR) is handed out too: its record
    // says so, and the element counts and reports it.
    slot& s = *filled;
    *s.desc = dq;
    set_slot_state(priv, s, slot_state::out);
    frame_slot_hand_out(s);
    priv->wait->frame_taken();
    priv->last.set(s, s.desc);
    *buffer = s.buffer;
    return dequeue_result::frame;
}

static GstFlowReturn gst_nvv4l2camera_buffer_pool_acquire_buffer(GstBufferPool* bpool,
                                                                 GstBuffer** buffer,
                                                                 GstBufferPoolAcquireParams* params)
{
    GST_LOG_OBJECT(bpool, "acquire_buffer");
    auto* self = NVV4L2CAMERA_POOL_CAST(bpool);
    pool_private* priv = self->priv;
    const bool dont_wait = params && (params->flags & GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT);

    for (;;) {
        if (GST_BUFFER_POOL_IS_FLUSHING(bpool))
            return GST_FLOW_FLUSHING;

        guint queued = 0;
        int queue_err = 0;
        if (priv->idle_count == 0 && priv->may_queue) {
            // The common case: every slot home is at the driver already. A
            // slot that comes home meanwhile and cannot be queued kicks.
            queued = priv->queued_count;
        } else {
            std::lock_guard<std::mutex> guard(priv->lock);
            if (!priv->may_queue)
                return GST_FLOW_FLUSHING;
            queued = queue_idle_slots(self, &queue_err);
        }
        // No frame can come from a camera that is gone.
        if (queue_err == ENODEV) {
            g_atomic_int_set(&self->last_errno, queue_err);
            return GST_FLOW_ERROR;
        }

        tegra_mipi_cam::capture_wait& wait = *priv->wait;
        const auto ready =
            wait.wait(queued > 0 ? self->video_fd : -1, g_atomic_int_get(&self->wakeup_fd),
                      priv->kick.fd(), dont_wait ? std::chrono::milliseconds(0) : wait.timeout);
        if (ready.error != 0) {
            if (ready.error == EINTR)
                continue;
            errno = ready.error;
            perror("select");
            GST_ERROR_OBJECT(self, "Select Error");
            g_atomic_int_set(&self->last_errno, ready.error);
            return GST_FLOW_ERROR;
        }
        if (ready.timed_out) {
            if (dont_wait)
                return GST_FLOW_EOS;
            // Nothing at the driver and nothing idle: downstream holds them all.
            const bool all_held = queued == 0 && !priv->slots.empty() && [&] {
                std::lock_guard<std::mutex> guard(priv->lock);
                return priv->idle_count == 0;
            }();
            const auto kind = wait.stall(all_held);
            // A camera waiting for its trigger does what it was asked.
            if (kind == tegra_mipi_cam::stall_kind::waiting_for_trigger)
                GST_DEBUG_OBJECT(self, "Timeout Error (waiting for a trigger)");
            else
                GST_ERROR_OBJECT(self, "Timeout Error");
            continue;
        }
        // The owner of the wake-up descriptor drains it when flushing ends.
        if (ready.wake_up)
            return GST_FLOW_FLUSHING;
        if (ready.home)
            drain_kick(priv);
        if (!ready.device)
            continue;

        std::lock_guard<std::mutex> guard(priv->lock);
        switch (dequeue_slot(self, buffer)) {
        case dequeue_result::frame:
            return GST_FLOW_OK;
        case dequeue_result::flushing:
            return GST_FLOW_FLUSHING;
        case dequeue_result::error:
            return GST_FLOW_ERROR;
        case dequeue_result::again:
            break;
        }
    }
}

static void gst_nvv4l2camera_buffer_pool_release_buffer(GstBufferPool* bpool, GstBuffer* buffer)
{
    GST_LOG_OBJECT(bpool, "release_buffer");
    auto* self = NVV4L2CAMERA_POOL_CAST(bpool);
    pool_private* priv = self->priv;
    auto find_slot = [priv, buffer] {
        return std::find_if(priv->slots.begin(), priv->slots.end(),
                            [buffer](const slot& s) { return s.buffer == buffer; });
    };
    std::unique_lock<std::mutex> guard(priv->lock);
    auto it = find_slot();
    GstMemory* own = it != priv->slots.end() && it->buffer_out ? it->memory : nullptr;
    if (own == nullptr) {
        guard.unlock();
        GST_ERROR_OBJECT(self, "released buffer %p is not one of this pool's", buffer);
        GST_BUFFER_POOL_GET_CLASS(bpool)->free_buffer(bpool, buffer);
        return;
    }
    const bool alone = frame_slot_alone(*it, buffer);
    if (!alone) {
        GstMemory* mem =
            gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
        // Dropping a memory may bring it home, which takes the lock.
        guard.unlock();
        if (mem == nullptr)
            GST_ERROR_OBJECT(self, "No memory block");
        else if (mem != own)
            GST_ERROR_OBJECT(self, "released buffer carries the memory of another slot");
        gst_buffer_remove_all_memory(buffer);
        guard.lock();
        it = find_slot();
        if (it == priv->slots.end())
            return;
    }
    if (frame_slot_buffer_back(*it, alone, GST_OBJECT_CAST(self)) &&
        slot_home(self, static_cast<guint>(it - priv->slots.begin())))
        kick_waiter(priv);
}

static void gst_nvv4l2camera_buffer_pool_reset_buffer(GstBufferPool* bpool, GstBuffer* buffer)
{
    kavo_pool_reset_slot_frame(buffer, NVV4L2CAMERA_POOL_CAST(bpool)->priv->slots);
}

static void gst_nvv4l2camera_buffer_pool_finalize(GObject* object)
{
    auto* self = GST_NVV4L2CAMERA_BUFFER_POOL(object);
    {
        // After every release that wrote to it, which wrote under the lock.
        std::lock_guard<std::mutex> guard(self->priv->lock);
        self->priv->kick.close();
    }
    delete self->priv;
    self->priv = nullptr;
    G_OBJECT_CLASS(bpool_parent_class)->finalize(object);
}

static void gst_nvv4l2camera_buffer_pool_class_intern_init(gpointer klass, gpointer class_data)
{
    bpool_parent_class = g_type_class_peek_parent(klass);

    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = gst_nvv4l2camera_buffer_pool_finalize;

    auto* pool_class = GST_BUFFER_POOL_CLASS(klass);
    pool_class->set_config = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_set_config);
    pool_class->start = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_start);
    pool_class->stop = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_stop);
    pool_class->flush_start = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_flush_start);
    pool_class->flush_stop = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_flush_stop);
    pool_class->acquire_buffer = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_acquire_buffer);
    pool_class->release_buffer = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_release_buffer);
    pool_class->reset_buffer = GST_DEBUG_FUNCPTR(gst_nvv4l2camera_buffer_pool_reset_buffer);

    if (gst_nvv4l2_buffer_pool_debug == nullptr)
        GST_DEBUG_CATEGORY_INIT(gst_nvv4l2_buffer_pool_debug, "nvv4l2bufferpool", 0,
                                "nv v4l2 buffer pool object");
}

static void gst_nvv4l2camera_buffer_pool_init(GTypeInstance* instance, gpointer klass)
{
    auto* self = reinterpret_cast<GstNvV4l2CameraBufferPool*>(instance);
    self->video_fd = -1;
    self->wakeup_fd = -1;
    self->last_errno = 0;
    self->priv = new pool_private;
    self->priv->kick = linux_helper::file(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!self->priv->kick.is_open())
        GST_WARNING_OBJECT(self,
                           "no wake-up counter (%s); returned buffers wait for the next "
                           "timeout",
                           g_strerror(errno));
    GST_DEBUG_OBJECT(self, "created");
}

GstBufferPool* gst_nvv4l2camera_buffer_pool_new(gint fd)
{
    auto* self = static_cast<GstNvV4l2CameraBufferPool*>(
        g_object_new(GST_TYPE_NVV4L2CAMERA_BUFFER_POOL, nullptr));
    if (self == nullptr) {
        GST_ERROR("NULL GstNvV4l2CameraBufferPool\n");
        return nullptr;
    }
    self->video_fd = fd;
    return GST_BUFFER_POOL_CAST(self);
}

void gst_nvv4l2camera_buffer_pool_set_wakeup_fd(GstBufferPool* pool, gint wakeup_fd)
{
    g_return_if_fail(GST_IS_NVV4L2CAMERA_BUFFER_POOL(pool));
    g_atomic_int_set(&GST_NVV4L2CAMERA_BUFFER_POOL(pool)->wakeup_fd, wakeup_fd);
}

void gst_nvv4l2camera_buffer_pool_set_capture_wait(GstBufferPool* pool,
                                                   tegra_mipi_cam::capture_wait* wait)
{
    g_return_if_fail(GST_IS_NVV4L2CAMERA_BUFFER_POOL(pool));
    pool_private* priv = GST_NVV4L2CAMERA_BUFFER_POOL(pool)->priv;
    priv->wait = wait ? wait : &priv->own_wait;
}

gint gst_nvv4l2camera_buffer_pool_get_last_errno(GstBufferPool* pool)
{
    g_return_val_if_fail(GST_IS_NVV4L2CAMERA_BUFFER_POOL(pool), 0);
    return g_atomic_int_get(&GST_NVV4L2CAMERA_BUFFER_POOL(pool)->last_errno);
}

// Configures a pool of `count` buffers of `allocator` on `video_fd` and
// activates it, which queues every buffer at the driver. `failure_errno`,
// when given, says what the allocator met when a buffer could not be made
// (EMFILE is no lack of memory); `why` what went wrong.
static std::error_code start_nvmm_pool(int video_fd, int wakeup_fd,
                                       tegra_mipi_cam::capture_wait& wait, unsigned count,
                                       GstCaps* caps, GstAllocator* allocator, guint size,
                                       const std::function<int()>& failure_errno,
                                       GstBufferPool** pool_out, std::string& why)
{
    const auto fail = [](int err) { return std::error_code(err, std::generic_category()); };
    g_autoptr(GstBufferPool) pool = gst_nvv4l2camera_buffer_pool_new(video_fd);
    if (!pool) {
        why = "no NVMM buffer pool";
        KAVO_LOG_ERROR("Failed to create the NVMM buffer pool");
        return fail(ENOMEM);
    }
    gst_nvv4l2camera_buffer_pool_set_wakeup_fd(pool, wakeup_fd);
    gst_nvv4l2camera_buffer_pool_set_capture_wait(pool, &wait);
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_allocator(config, allocator, nullptr);
    gst_buffer_pool_config_set_params(config, caps, size, count, count);
    if (!gst_buffer_pool_set_config(pool, config)) {
        why = "the NVMM buffer pool refused its configuration";
        KAVO_LOG_ERROR("The NVMM buffer pool refused its configuration");
        return fail(EIO);
    }
    if (!gst_buffer_pool_set_active(pool, TRUE)) {
        // The buffers were made but the driver took none, or they could not be made.
        const int refused = gst_nvv4l2camera_buffer_pool_get_last_errno(pool);
        const int err = refused ? refused : failure_errno ? failure_errno() : 0;
        why = refused ? std::string("VIDIOC_QBUF refused every NVMM buffer: ") + g_strerror(refused)
                      : std::string("the NVMM buffers could not be made: ") +
                            g_strerror(err ? err : ENOMEM);
        KAVO_LOG_ERROR("Failed to activate the NVMM buffer pool ({})", why);
        return fail(err ? err : ENOMEM);
    }
    *pool_out = static_cast<GstBufferPool*>(g_steal_pointer(&pool));
    return {};
}

// A format as caps name it, for messages.
static std::string format_name(img::fourcc fcc)
{
    const char* caps_format = img_lib::gst::fourcc_to_gst_caps_descr(fcc).second;
    return caps_format ? caps_format : img::fcc_to_string(fcc);
}

// A buffer of `pitch` x `height` that the driver's format does not fit
// would be refused at VIDIOC_QBUF; said before, with the numbers.
static std::error_code check_fits(guint pitch, const tegra_mipi_cam::frame_format& format,
                                  std::string& why)
{
    if (pitch == format.bytesperline &&
        uint64_t(pitch) * format.height >= uint64_t(format.sizeimage))
        return {};
    why = "the driver needs " + std::to_string(format.sizeimage) + " bytes a buffer (" +
          std::to_string(format.bytesperline) + " bytes a line, " + std::to_string(format.height) +
          " lines), the NVMM buffers have lines of " + std::to_string(pitch) + " bytes";
    KAVO_LOG_ERROR("{}", why);
    return std::error_code(EINVAL, std::generic_category());
}

tegra_mipi_cam::nvmm_buffers_setup kavo_nvmm_pool_maker(GstCaps* caps, img::fourcc fcc, gint width,
                                                        GstBufferPool** pool_out)
{
    const NvBufferColorFormat color_format = kavo_nvbuffer_format_for(fcc);
    tegra_mipi_cam::nvmm_buffers_setup setup;
    setup.pitch = [=](uint32_t height, std::string& why) -> helper::result<uint32_t> {
        if (color_format == NvBufferColorFormat_Invalid) {
            why = "no NvBuffer colour format carries " + format_name(fcc) + " frames";
            return std::error_code(EINVAL, std::generic_category());
        }
        // One buffer made and dropped again: the library's pitch for the stream.
        g_autoptr(GstAllocator) probe =
            gst_nvmemory_allocator_new(width, static_cast<gint>(height), color_format);
        GstMemory* mem = probe ? gst_allocator_alloc(probe, 0, nullptr) : nullptr;
        if (mem == nullptr) {
            const int err = probe ? gst_nvmemory_allocator_get_last_errno(probe) : 0;
            why = std::string("no NvBuffer could be made: ") + g_strerror(err ? err : ENOMEM);
            return std::error_code(err ? err : ENOMEM, std::generic_category());
        }
        gst_memory_unref(mem);
        return gst_nvmemory_allocator_get_pitch(probe);
    };
    setup.make = [=](int video_fd, int wakeup_fd, tegra_mipi_cam::capture_wait& wait,
                     unsigned count, const tegra_mipi_cam::frame_format& format, std::string& why) {
        g_autoptr(GstAllocator) allocator =
            gst_nvmemory_allocator_new(width, static_cast<gint>(format.height), color_format);
        if (!allocator) {
            why = "no NVMM allocator";
            return std::error_code(ENOMEM, std::generic_category());
        }
        std::error_code ec = start_nvmm_pool(
            video_fd, wakeup_fd, wait, count, caps, allocator,
            gst_nvmemory_allocator_get_buffer_size(allocator),
            [allocator] { return gst_nvmemory_allocator_get_last_errno(allocator); }, pool_out,
            why);
        if (!ec)
            ec = check_fits(gst_nvmemory_allocator_get_pitch(allocator), format, why);
        return ec;
    };
    return setup;
}

tegra_mipi_cam::nvmm_buffers_setup
kavo_nvbufsurface_pool_maker(const kavo_nvbufsurface_calls* calls, GstCaps* caps, img::fourcc fcc,
                             gint width, gint picture_height, GstBufferPool** pool_out)
{
    const kavo_surface_format format_for =
        kavo_nvbufsurface_format_for(fcc, static_cast<uint32_t>(width));
    tegra_mipi_cam::nvmm_buffers_setup setup;
    setup.pitch = [=](uint32_t height, std::string& why) -> helper::result<uint32_t> {
        if (format_for.color_format == NVBUF_COLOR_FORMAT_INVALID) {
            why = "no NvBufSurface colour format carries " + format_name(fcc) + " frames";
            return std::error_code(EINVAL, std::generic_category());
        }
        g_autoptr(GstAllocator) probe = gst_nvbufsurface_allocator_new(
            calls, format_for.width, height, format_for.color_format);
        GstMemory* mem = gst_allocator_alloc(probe, 0, nullptr);
        if (mem == nullptr) {
            const int err = gst_nvbufsurface_allocator_get_last_errno(probe);
            why = std::string("no NvBufSurface could be made: ") + g_strerror(err ? err : ENOMEM);
            return std::error_code(err ? err : ENOMEM, std::generic_category());
        }
        gst_memory_unref(mem);
        const guint pitch = gst_nvbufsurface_allocator_get_pitch(probe);
        const int64_t line = img::line_bytes(fcc, width);
        if (pitch < line) {
            why = "NvBufSurface pitch " + std::to_string(pitch) + " is shorter than a line of " +
                  std::to_string(line) + " bytes";
            return std::error_code(EINVAL, std::generic_category());
        }
        return pitch;
    };
    setup.make = [=](int video_fd, int wakeup_fd, tegra_mipi_cam::capture_wait& wait,
                     unsigned count, const tegra_mipi_cam::frame_format& format, std::string& why) {
        g_autoptr(GstAllocator) allocator = gst_nvbufsurface_allocator_new(
            calls, format_for.width, format.height, format_for.color_format, picture_height);
        std::error_code ec = start_nvmm_pool(
            video_fd, wakeup_fd, wait, count, caps, allocator, sizeof(NvBufSurface),
            [allocator] { return gst_nvbufsurface_allocator_get_last_errno(allocator); }, pool_out,
            why);
        if (!ec)
            ec = check_fits(gst_nvbufsurface_allocator_get_pitch(allocator), format, why);
        return ec;
    };
    return setup;
}

tegra_mipi_cam::nvmm_buffers_setup
kavo_library_nvmm_pool_maker(GstCaps* caps, const img::img_type& type, GstBufferPool** pool_out)
{
    if (const auto* api = nvmm::buffer_library().nvbufsurface()) {
        // The library stays open for the process's life, and so do its calls.
        static const kavo_nvbufsurface_calls calls{
            api->allocate.as<decltype(NvBufSurfaceAllocate)>(),
            api->destroy.as<decltype(NvBufSurfaceDestroy)>()};
        return kavo_nvbufsurface_pool_maker(&calls, caps, type.fourcc, type.dim.width,
                                            type.dim.height, pool_out);
    }
    return kavo_nvmm_pool_maker(caps, type.fourcc, type.dim.width, pool_out);
}
