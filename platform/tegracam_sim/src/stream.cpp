// SPDX-License-Identifier: LGPL-2.1-or-later
// Buffers, queues and the frame producer of a virtual camera.
#include "stream.h"

#include "fill.h"
#include "formats.h"
#include "ids.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tegracam_sim
{

namespace
{

// Implements the streaming ioctls of a virtual camera: buffer allocation, the queued and done
// lists, and the background thread that fills buffers. REQBUFS sizes the slots, QBUF puts a slot
// index on the queued list, and STREAMON starts a producer thread that moves indices from queued
// to done for DQBUF to hand out. All of it runs under state_lock(), which is released while a
// frame is written and while a thread waits. One condition variable per camera serves the
// producer, blocking DQBUF and callers waiting for a write to finish, so it is signalled with
// notify_all.
constexpr uint32_t page_size = 4096;

const char* memory_name(uint32_t memory)
{
    switch (memory) {
    case V4L2_MEMORY_MMAP:
        return "MMAP";
    case V4L2_MEMORY_USERPTR:
        return "USERPTR";
    case V4L2_MEMORY_DMABUF:
        return "DMABUF";
    default:
        return "NONE";
    }
}

// CLOCK_MONOTONIC matches the V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC flag that fill_v4l2_buffer sets on
// each buffer.
uint64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The size of a DMA buffer whose fstat() gave st.
size_t fd_size(int fd, const struct stat& st)
{
    if (st.st_size > 0)
        return static_cast<size_t>(st.st_size);
    // A real DMA buffer reports its size only through lseek.
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    // A failed or empty seek becomes 0, which QBUF rejects when min_length is above zero, and for
    // which dmabuf_target returns no memory.
    return end > 0 ? static_cast<size_t>(end) : 0;
}

// Builds the answer for QBUF, DQBUF and QUERYBUF from the slot's last frame plus its present
// state. The whole of b is overwritten, so callers must read what they need from it first.
void fill_v4l2_buffer(const camera& cam, const buffer_slot& slot, v4l2_buffer& b)
{
    // For DMABUF this also brings back m.fd, the descriptor number stored at QBUF; for MMAP the
    // union is set to the slot's offset below.
    b = slot.last;
    b.index = slot.index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = cam.memory;
    b.length = slot.length;
    if (cam.memory == V4L2_MEMORY_MMAP)
        b.m.offset = slot.offset;
    // State flags are worked out anew from the slot on each call, while V4L2_BUF_FLAG_ERROR from
    // the last frame passes through.
    b.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_MAPPED);
    b.flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    if (slot.queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (slot.done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (cam.memory == V4L2_MEMORY_MMAP)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
}

// Where a DMA buffer's frame goes. QBUF judged the buffer; it is mapped once
// and the mapping kept while the same buffer, at the same size, comes back.
uint8_t* dmabuf_target(buffer_slot& slot, size_t& cap)
{
    if (!slot.dmabuf || slot.dma_size == 0)
        return nullptr;
    // Only sizes are compared here. QBUF drops the mapping when a different buffer arrives, so an
    // equal size means the same buffer.
    if (slot.dmamap.size() != slot.dma_size) {
        slot.dmamap.reset();
        void* p = real::mmap(nullptr, slot.dma_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                             slot.dmabuf.get(), 0);
        if (p == MAP_FAILED)
            return nullptr;
        slot.dmamap = unique_map(p, slot.dma_size);
    }
    cap = slot.dmamap.size();
    return slot.dmamap.data();
}

// The producer writes a frame with the lock released; its buffer must stay
// mapped and its slot in place until it is done.
void wait_until_written(camera& cam, std::unique_lock<std::mutex>& lock)
{
    // The local shared_ptr keeps the condition variable alive while the wait has the lock
    // released. For the same reason callers must check camera state again after this returns.
    auto wake = cam.wake;
    wake->wait(lock, [&] {
        return std::none_of(cam.buffers.begin(), cam.buffers.end(),
                            [](const buffer_slot& s) { return s.filling; });
    });
}

// Body of the detached thread that one STREAMON starts; the shared_ptr keeps the camera alive for
// as long as it runs. The generation retires it: started as 5, it sees 6 after STREAMOFF and 7
// after another STREAMON, so it ends even though streaming is true again.
void producer(std::shared_ptr<camera> cam_ptr, uint64_t generation)
{
    mark_background_thread();
    camera& cam = *cam_ptr;
    std::unique_lock<std::mutex> lock(state_lock());
    auto wake = cam.wake;
    auto next = std::chrono::steady_clock::now();
    bool first = true;
    auto running = [&] {
        return cam.streaming && cam.stream_generation == generation && !cam.gone;
    };
    while (running()) {
        if (state().cfg.realtime) {
            auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / cam.current_fps()));
            // Adding the period to the previous deadline, not to the current time, keeps the rate
            // from drifting. At 25 fps the deadlines lie 40 ms apart however long a frame takes to
            // write, unless the thread falls more than one period behind.
            next = first ? std::chrono::steady_clock::now() + period : next + period;
            // After a long stall do not produce a burst of frames to catch up.
            if (next < std::chrono::steady_clock::now() - period)
                next = std::chrono::steady_clock::now();
            first = false;
            // The predicate looks only at running(), so a QBUF wakeup does not bring the frame
            // forward, while STREAMOFF ends the wait at once.
            wake->wait_until(lock, next, [&] { return !running(); });
            if (!running())
                break;
            check_config(); // a rewritten file may unplug this camera mid-stream
            if (!running())
                break;
            if (cam.stalled)
                continue;
            // Triggered, the sensor exposes at the first tick after a press.
            if (cam.waits_for_trigger() && cam.triggers == 0)
                continue;
            // The press is used up before the queue is looked at, so a trigger with no buffer
            // queued is spent on a dropped frame.
            if (cam.waits_for_trigger())
                --cam.triggers;
            if (cam.queued.empty()) {
                ++cam.sequence; // the sensor went on; the frame had nowhere to go
                continue;
            }
        } else {
            // Without realtime there is no clock: a frame is made as soon as a buffer is queued,
            // the stream is not stalled and any needed trigger is there. No frame is dropped for
            // want of a buffer.
            auto can_expose = [&] {
                return !cam.queued.empty() && !cam.stalled &&
                       (!cam.waits_for_trigger() || cam.triggers > 0);
            };
            // The 100 ms limit lets check_config() run now and then even when nobody queues a
            // buffer or signals.
            wake->wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return !running() || can_expose(); });
            if (!running())
                break;
            check_config();
            if (!running() || !can_expose())
                continue;
            if (cam.waits_for_trigger())
                --cam.triggers;
        }

        // From here the slot is in neither list. Its filling flag makes reqbufs and stop_streaming
        // wait, which keeps the reference valid while the lock is released.
        const uint32_t index = cam.queued.front();
        cam.queued.pop_front();
        buffer_slot& slot = cam.buffers[index];
        slot.filling = true;
        const uint32_t seq = cam.sequence++;
        // Cut to whole microseconds so that the time passed to write_frame equals the one DQBUF
        // reports: 1234567890 ns becomes 1234567000, returned as 1 s and 234567 us.
        const uint64_t ts = monotonic_ns() / 1000 * 1000; // what a timeval can carry
        const uint64_t frame_no = ++cam.frames;
        const bool pattern = state().cfg.fill_pattern;
        // These values are copied under the lock because write_frame runs without it.
        const v4l2_pix_format fmt = cam.stream_fmt;
        const uint32_t stride = cam.stream_stride;
        const uint32_t line = cam.stream_line;
        const uint32_t raw_fourcc = cam.stream_raw_fourcc;
        const size_t needed = frame_size(fmt.pixelformat, stride, fmt.height);
        // frame_no starts at 1 and counts frames given a buffer, not dropped ones. With
        // error_frame_every at 5, frames 5, 10 and 15 are marked; 0 turns this off.
        bool error =
            cam.cfg.faults.error_frame_every && frame_no % cam.cfg.faults.error_frame_every == 0;
        size_t cap = 0;
        uint8_t* dst = nullptr;
        if (cam.memory == V4L2_MEMORY_MMAP) {
            dst = slot.map.data();
            cap = slot.length;
        } else {
            dst = dmabuf_target(slot, cap);
        }
        // A missing or short buffer does not stop the stream. At most cap bytes are written, and
        // the buffer comes back with the error flag.
        if (!dst || cap < needed)
            error = true;

        lock.unlock();
        try {
            if (dst)
                write_frame(dst, std::min(cap, needed), fmt, stride, line, raw_fourcc, pattern, seq,
                            ts);
        } catch (const std::exception&) {
            error = true; // out of memory for the pattern lines: still hand the buffer back
        }
        lock.lock();

        slot.filling = false;
        wake->notify_all();
        // If the stream ended during the write, the frame is not delivered. stop_streaming is
        // waiting for filling to clear and then resets the slot itself, so nothing more may be
        // changed here.
        if (!running())
            break;
        slot.queued = false;
        slot.done = true;
        // bytesused is the full frame size even for a frame flagged as an error.
        slot.last.bytesused = static_cast<uint32_t>(needed);
        slot.last.sequence = seq;
        slot.last.field = V4L2_FIELD_NONE;
        slot.last.timestamp.tv_sec = static_cast<time_t>(ts / 1000000000u);
        slot.last.timestamp.tv_usec = static_cast<suseconds_t>(ts % 1000000000u / 1000);
        slot.last.flags = error ? V4L2_BUF_FLAG_ERROR : 0;
        cam.done.push_back(index);
        refresh_ready(cam);
        wake->notify_all();

        const faults_cfg& faults = cam.cfg.faults;
        // The stall takes effect after this frame is delivered and lasts until the next STREAMON
        // clears the flag.
        if (faults.stall_after_frames && frame_no >= faults.stall_after_frames)
            cam.stalled = true;
        if (faults.unplug_after_frames && frame_no >= faults.unplug_after_frames)
            unplug(cam);
    }
}

} // namespace

int reqbufs(ioctl_call& c, void* arg)
{
    instance& inst = c.inst;
    camera& cam = c.cam;
    auto& rb = *static_cast<v4l2_requestbuffers*>(arg);
    c.detail.num("count", rb.count).word("memory", memory_name(rb.memory));
    if (rb.type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
        (rb.memory != V4L2_MEMORY_MMAP && rb.memory != V4L2_MEMORY_DMABUF))
        return EINVAL;
    if (cam.owner && cam.owner != &inst)
        return EBUSY;
    if (cam.streaming)
        return EBUSY;
    // A STREAMOFF on another thread may still wait for the last frame.
    wait_until_written(cam, c.lock);
    // The wait released the lock, so another open file may have taken the queue, or streaming may
    // have started, in the meantime.
    if ((cam.owner && cam.owner != &inst) || cam.streaming)
        return EBUSY;
    const bool orphans = state().cfg.orphans_buffers();
    // Before 5.0 mapped buffers cannot be freed, whatever the new count.
    if (!orphans && buffers_mapped(cam))
        return EBUSY;
    // The old buffers go whatever the new count is, so a repeated REQBUFS starts with empty lists
    // and fresh slots.
    free_buffers(cam);
    // Before 4.20 these words were reserved and the core cleared them.
    rb.capabilities = 0;
    if (state().cfg.kernel != kernel_profile::linux_4_9)
        rb.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF |
                          V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    rb.flags = 0; // no cache hints: every buffer is coherent
    std::memset(rb.reserved, 0, sizeof rb.reserved);
    // A count of zero gives up ownership, after which another open file can allocate.
    if (rb.count == 0) {
        cam.owner = nullptr;
        cam.memory = 0;
        refresh_ready(cam);
        return 0;
    }
    const uint32_t count = std::min<uint32_t>(rb.count, VIDEO_MAX_FRAME);
    // videobuf2 fixes the plane's minimum length here, from the format as
    // it stands; a stride programmed later does not change it.
    const uint32_t size = cam.fmt.sizeimage;
    cam.min_length = size;
    // Rounds up to whole pages so that each slot's offset is page aligned, as mmap requires. A
    // size of 5000 gives a span of 8192 and offsets 0, 8192 and 16384, while slot.length stays
    // 5000.
    const uint32_t span = (size + page_size - 1) / page_size * page_size;
    cam.buffers.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        buffer_slot& slot = cam.buffers[i];
        slot.index = i;
        slot.length = size;
        slot.offset = i * span;
        // DMABUF slots get their memory at QBUF, from the descriptor the program passes.
        if (rb.memory != V4L2_MEMORY_MMAP)
            continue;
        slot.memfd = unique_fd(memfd_create("tegracam-sim-buffer", MFD_CLOEXEC));
        void* p = MAP_FAILED;
        if (slot.memfd && ftruncate(slot.memfd.get(), span) == 0)
            p = real::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, slot.memfd.get(), 0);
        if (p == MAP_FAILED) {
            // Clearing the slots also closes the memfds and unmaps the memory of those already set
            // up.
            free_buffers(cam);
            return ENOMEM;
        }
        slot.map = unique_map(p, span);
    }
    cam.owner = &inst;
    cam.memory = rb.memory;
    // The program learns the granted number here: a request above VIDEO_MAX_FRAME is cut to that
    // limit rather than refused.
    rb.count = count;
    c.detail.num("granted", count);
    refresh_ready(cam);
    return 0;
}

// Hands a buffer to the producer. Streaming is not required, so buffers queued before STREAMON
// wait in the list and are filled in that order.
int qbuf(ioctl_call& c, void* arg)
{
    instance& inst = c.inst;
    camera& cam = c.cam;
    auto& b = *static_cast<v4l2_buffer*>(arg);
    c.detail.num("index", b.index).word("memory", memory_name(b.memory));
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != cam.memory ||
        b.index >= cam.buffers.size())
        return EINVAL;
    if (cam.owner != &inst)
        return EBUSY;
    buffer_slot& slot = cam.buffers[b.index];
    // A slot must be back with the program before it can be queued again; otherwise its index
    // could stand in the lists twice.
    if (slot.queued || slot.done || slot.filling)
        return EINVAL;
    // Counts only calls that passed the checks above, and fails before the slot is touched, so the
    // program can simply queue it again. With a setting of 3, calls 3, 6 and 9 fail.
    if (cam.cfg.faults.qbuf_fail_every && ++cam.qbuf_count % cam.cfg.faults.qbuf_fail_every == 0)
        return EIO;
    if (cam.memory == V4L2_MEMORY_DMABUF) {
        c.detail.num("fd", b.m.fd);
        // videobuf2's "invalid dmabuf length": shorter than the format's
        // sizeimage as it was at REQBUFS.
        const size_t needed = cam.min_length;
        struct stat st {
        };
        if (b.m.fd < 0 || real::fstat(b.m.fd, &st) != 0)
            return EINVAL;
        // With min_length 4000 and a buffer of 8192 bytes, a b.length of 0 or of 4000 to 8192
        // passes; 3999 and 8193 give EINVAL.
        const size_t size = fd_size(b.m.fd, st);
        // A length given must fit the buffer; it is then the buffer's length.
        if (size < needed || (b.length && (b.length < needed || b.length > size)))
            return EINVAL;
        // The buffer is recognised by device and inode, not by descriptor number, since a program
        // may reuse a number for another buffer or pass a duplicate of the same one.
        if (!slot.dmabuf || st.st_ino != slot.dma_ino || st.st_dev != slot.dma_dev) {
            // Our own duplicate lets the producer map the buffer after the program closes its
            // descriptor. It is made before the slot changes, so a failure leaves the previous
            // buffer in place.
            unique_fd copy(real::fcntl(b.m.fd, F_DUPFD_CLOEXEC, 0));
            if (!copy)
                return EINVAL;
            // Needed because dmabuf_target compares sizes only: a new buffer of equal size would
            // otherwise have its frames written into the old one.
            slot.dmamap.reset();
            slot.dmabuf = std::move(copy);
            slot.dma_dev = st.st_dev;
            slot.dma_ino = st.st_ino;
        }
        slot.dma_size = size;
        slot.last.m.fd = b.m.fd;
        slot.length =
            b.length ? b.length : static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    }
    slot.queued = true;
    cam.queued.push_back(b.index);
    fill_v4l2_buffer(cam, slot, b);
    // Wakes a producer that is waiting for a buffer when not running in real time.
    cam.wake->notify_all();
    return 0;
}

int dqbuf(ioctl_call& c, void* arg)
{
    instance& inst = c.inst;
    camera& cam = c.cam;
    auto& b = *static_cast<v4l2_buffer*>(arg);
    c.detail.word("memory", memory_name(b.memory));
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != cam.memory)
        return EINVAL;
    if (cam.owner != &inst)
        return EBUSY;
    // The wait below releases the lock, and another thread may close the file or unplug the camera
    // then. These references keep both objects alive until the call returns.
    std::shared_ptr<camera> keep = inst.cam;
    std::shared_ptr<instance> keep_inst = inst.shared_from_this();
    const bool nonblock = (real::fcntl(c.fd, F_GETFL, 0) & O_NONBLOCK) != 0;
    auto wake = cam.wake;
    // All conditions are checked again after each wakeup, since the condition variable is shared
    // and also signals queued buffers and finished writes. An unplugged camera is tested first and
    // gives ENODEV even if frames are still waiting in done.
    for (;;) {
        if (cam.gone)
            return ENODEV;
        if (!cam.streaming || cam.owner != &inst)
            return EINVAL;
        if (!cam.done.empty())
            break;
        if (nonblock)
            return EAGAIN;
        wake->wait(c.lock);
    }
    const uint32_t index = cam.done.front();
    cam.done.pop_front();
    buffer_slot& slot = cam.buffers[index];
    slot.done = false;
    const uint32_t memory = cam.memory;
    std::memset(&b, 0, sizeof b);
    fill_v4l2_buffer(cam, slot, b);
    b.memory = memory;
    // Taking a frame may have emptied the done list, so the readiness that the program polls has
    // to be brought up to date.
    refresh_ready(cam);
    c.detail.clear()
        .num("index", b.index)
        .word("memory", memory_name(memory))
        .num("sequence", b.sequence);
    if (b.flags & V4L2_BUF_FLAG_ERROR)
        c.detail.word("flags", "ERROR");
    return 0;
}

// Ownership is not checked, so an open file that did not allocate the buffers can query them too.
int querybuf(ioctl_call& c, void* arg)
{
    camera& cam = c.cam;
    auto& b = *static_cast<v4l2_buffer*>(arg);
    c.detail.num("index", b.index);
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= cam.buffers.size())
        return EINVAL;
    // Saved because the memset clears the caller's structure, index included.
    const uint32_t index = b.index;
    std::memset(&b, 0, sizeof b);
    b.index = index;
    fill_v4l2_buffer(cam, cam.buffers[index], b);
    c.detail.word("memory", memory_name(cam.memory));
    return 0;
}

int streamon(ioctl_call& c, void* arg)
{
    instance& inst = c.inst;
    camera& cam = c.cam;
    if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    // EBUSY means another open file holds the queue; EINVAL means nobody has allocated buffers.
    if (cam.owner != &inst)
        return cam.owner ? EBUSY : EINVAL;
    if (cam.buffers.empty())
        return EINVAL;
    // A second STREAMON succeeds without starting another producer or resetting the counters.
    if (cam.streaming)
        return 0;
    // The configured error is returned before any stream state changes, so the queued buffers stay
    // as they were.
    if (cam.cfg.faults.streamon_errno)
        return cam.cfg.faults.streamon_errno;
    cam.streaming = true;
    // Must change before the thread starts, because the new value is what the thread is given to
    // recognise its own stream.
    ++cam.stream_generation;
    cam.sequence = 0;
    cam.frames = 0;
    cam.stalled = false;
    cam.triggers = 0;
    cam.stream_fmt = cam.fmt;
    cam.stream_stride = cam.fmt.bytesperline;
    const mode_cfg& mode = cam.format_mode();
    cam.stream_line = offered_line(mode);
    // A raw layout that find_raw_format does not know falls back to 0, which means the lines
    // follow stream_fmt.
    cam.stream_raw_fourcc =
        mode.raw_fourcc && find_raw_format(mode.raw_fourcc) ? mode.raw_fourcc : 0;
    refresh_ready(cam);
    std::shared_ptr<camera> keep;
    for (auto& c : state().cameras)
        if (c.get() == &cam)
            keep = c;
    if (!keep)
        keep = inst.cam;
    try {
        std::thread(producer, keep, cam.stream_generation).detach();
    } catch (const std::exception&) {
        // With no producer running, leaving streaming set would let a blocking DQBUF wait for
        // frames that cannot come.
        cam.streaming = false;
        return ENOMEM;
    }
    return 0;
}

// With no owner there is nothing to stop and the call succeeds; an open file other than the owner
// gets EBUSY.
int streamoff(ioctl_call& c, void* arg)
{
    if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    if (c.cam.owner && c.cam.owner != &c.inst)
        return EBUSY;
    if (c.cam.owner)
        stop_streaming(c.cam, c.lock);
    return 0;
}

int expbuf(ioctl_call& c, void* arg)
{
    camera& cam = c.cam;
    auto* e = static_cast<v4l2_exportbuffer*>(arg);
    c.detail.num("index", e->index);
    if (e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.memory != V4L2_MEMORY_MMAP ||
        e->index >= cam.buffers.size() || e->plane != 0)
        return EINVAL;
    // The duplicate belongs to the caller and refers to the same memfd, so a mapping made through
    // it has the same inode and is found by buffers_mapped.
    int fd = real::fcntl(cam.buffers[e->index].memfd.get(),
                         (e->flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0)
        return errno;
    e->fd = fd;
    return 0;
}

void stop_streaming(camera& cam, std::unique_lock<std::mutex>& lock)
{
    // Both changes come before the wait, so a producer that is writing sees its stream has ended
    // as soon as it has the lock again, and leaves without delivering the frame.
    cam.streaming = false;
    ++cam.stream_generation;
    cam.wake->notify_all();
    // A frame being written must land before the buffer goes back to the user.
    wait_until_written(cam, lock);
    // The buffers stay allocated but all return to the program, and finished frames not yet
    // dequeued are dropped. They must be queued again before the next stream can fill them.
    for (auto& slot : cam.buffers)
        slot.queued = slot.done = false;
    cam.queued.clear();
    cam.done.clear();
    refresh_ready(cam);
}

void control_written(camera& cam, uint32_t id)
{
    // The model decides whether the change matters to a waiting thread; the producer then tests
    // its conditions again.
    if (cam.control_written(id, cam.streaming))
        cam.wake->notify_all();
}

// Destroying the slots closes our descriptors and removes our mappings; memory the program still
// maps lives on until it unmaps it. No slot may be filling, and callers reset owner and memory
// themselves where the queue is given up.
void free_buffers(camera& cam)
{
    cam.buffers.clear();
    cam.queued.clear();
    cam.done.clear();
}

// Collects the device and inode of each buffer's memfd, then looks through the process's mappings
// for one with the same identity that does not lie inside our own mapping.
bool buffers_mapped(const camera& cam)
{
    if (cam.memory != V4L2_MEMORY_MMAP)
        return false;
    std::set<std::pair<dev_t, ino_t>> ids;
    for (const auto& slot : cam.buffers) {
        struct stat st {
        };
        if (slot.memfd && real::fstat(slot.memfd.get(), &st) == 0)
            ids.emplace(st.st_dev, st.st_ino);
    }
    if (ids.empty())
        return false;
    // The process's own account of its mappings: whatever way the program
    // mapped or unmapped them (and a descriptor exported and mapped counts).
    const unique_fd maps(real::open("/proc/self/maps", O_RDONLY | O_CLOEXEC, 0));
    if (!maps)
        return true; // cannot tell: keep them, as the kernel would rather
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = real::read(maps.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        unsigned long start = 0, stop = 0;
        unsigned long long offset = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        char perms[8] = {};
        // Seven fields are needed, as in "7f0000000000-7f0000002000 rw-s 00000000 00:01 1234":
        // start, end, permissions, offset, major, minor and inode. Inode 0 marks memory with no
        // file behind it, which cannot be a buffer.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %llx %x:%x %lu", &start, &stop, perms, &offset,
                        &major, &minor, &inode) != 7 ||
            inode == 0)
            continue;
        const dev_t dev = makedev(major, minor);
        if (!ids.count({dev, static_cast<ino_t>(inode)}))
            continue;
        // The range must lie wholly within our mapping of a slot. If the kernel shows it joined
        // with a neighbouring mapping made by the program, it reaches past ours and counts as the
        // program's.
        const bool ours =
            std::any_of(cam.buffers.begin(), cam.buffers.end(), [&](const buffer_slot& slot) {
                const auto base = reinterpret_cast<unsigned long>(slot.map.data());
                return slot.map && start >= base && stop <= base + slot.map.size();
            });
        if (!ours)
            return true;
    }
    return false;
}

void settle_closed_owner(camera& cam)
{
    // Does nothing unless the queue still belongs to the closed file.
    if (!cam.closed_owner || cam.owner != cam.closed_owner.get())
        return;
    if (buffers_mapped(cam))
        return;
    free_buffers(cam);
    // The raw owner pointer is cleared before closed_owner lets go of the instance, so it does not
    // outlive the object it points to.
    cam.owner = nullptr;
    cam.memory = 0;
    cam.closed_owner.reset();
    refresh_ready(cam);
}

// Serves the program's mmap on the video node by mapping the memfd of the slot whose offset
// matches exactly. Failures set errno and return MAP_FAILED, as mmap itself does.
void* map_buffer(camera& cam, void* addr, size_t len, int prot, int flags, off_t offset)
{
    if (cam.gone) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (cam.memory != V4L2_MEMORY_MMAP) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    for (auto& slot : cam.buffers) {
        if (offset != static_cast<off_t>(slot.offset))
            continue;
        // The limit is the page-rounded size the memfd was given at REQBUFS: for a length of 5000,
        // up to 8192 bytes can be mapped.
        const size_t span = (slot.length + page_size - 1) / page_size * page_size;
        if (len == 0 || len > span) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return real::mmap(addr, len, prot, flags, slot.memfd.get(), 0);
    }
    errno = EINVAL;
    return MAP_FAILED;
}

} // namespace tegracam_sim
