// SPDX-License-Identifier: LGPL-2.1-or-later
// Buffers, queues and the frame producer of a virtual camera.
#include "sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace tegracam_sim
{

namespace
{

constexpr uint32_t page_size = 4096;
constexpr uint32_t frame_header_size = 16;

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

uint64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

size_t fd_size(int fd)
{
    struct stat st {
    };
    if (real::fstat(fd, &st) == 0 && st.st_size > 0)
        return static_cast<size_t>(st.st_size);
    // A real DMA buffer reports its size only through lseek.
    off_t end = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    return end > 0 ? static_cast<size_t>(end) : 0;
}

void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A raw layout (packed bits) has no pixels to speak of: its line is drawn as
// bytes, the bars and the box spread over the line's bytes.
void fill_raw_line(std::vector<uint8_t>& line, uint32_t bytes, uint32_t box_from, uint32_t box_to,
                   bool box)
{
    for (uint32_t i = 0; i < bytes && i < line.size(); ++i) {
        const auto level = static_cast<uint8_t>((uint64_t(i) * 8 / bytes) * 255 / 7);
        line[i] = box && i >= box_from && i < box_to ? 255 - level : level;
    }
}

// Vertical grey bars with an inverted box that moves one step per frame: easy to
// recognise in any viewer, and cheap (two line templates, copied per line).
void fill_pattern(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                  uint32_t line, bool raw, uint32_t seq)
{
    const format_info* f = find_format(fmt.pixelformat);
    const unsigned bpp = f ? f->bytes_per_pixel : 2;
    const unsigned depth = f ? f->depth : 8;
    const uint32_t maxval = (1u << depth) - 1;
    const bool yuv = fmt.pixelformat == V4L2_PIX_FMT_YUYV || fmt.pixelformat == V4L2_PIX_FMT_UYVY;
    const uint32_t w = fmt.width, h = fmt.height;
    std::vector<uint8_t> bars(stride, 0), box(stride, 0);
    const uint32_t box_w = std::max<uint32_t>(w / 8, 1);
    const uint32_t box_x = (seq * std::max<uint32_t>(w / 64, 1)) % w;
    if (raw) {
        const uint32_t from = uint32_t(uint64_t(box_x) * line / w);
        const uint32_t to = uint32_t(uint64_t(std::min(box_x + box_w, w)) * line / w);
        fill_raw_line(bars, line, from, to, false);
        fill_raw_line(box, line, from, to, true);
    }
    for (uint32_t x = 0; !raw && x < w && (x + 1) * bpp <= std::min(stride, line); ++x) {
        uint32_t level = (x * 8 / w) * maxval / 7;
        bool in_box = x >= box_x && x < box_x + box_w;
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t v = pass == 1 && in_box ? maxval - level : level;
            uint8_t* px = (pass == 0 ? bars.data() : box.data()) + size_t(x) * bpp;
            if (bpp == 1) {
                px[0] = static_cast<uint8_t>(v);
            } else if (yuv) {
                bool luma_first = fmt.pixelformat == V4L2_PIX_FMT_YUYV;
                px[luma_first ? 0 : 1] = static_cast<uint8_t>(v);
                px[luma_first ? 1 : 0] = 128;
            } else if (bpp == 2) {
                px[0] = static_cast<uint8_t>(v);
                px[1] = static_cast<uint8_t>(v >> 8);
            } else {
                std::memset(px, static_cast<int>(v), bpp);
            }
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        size_t at = size_t(y) * stride;
        if (at + stride > cap)
            break;
        bool box_row = y >= h / 3 && y < 2 * h / 3;
        std::memcpy(dst + at, box_row ? box.data() : bars.data(), stride);
    }
}

void write_frame(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                 uint32_t line, bool raw, bool pattern, uint32_t seq, uint64_t ts_ns)
{
    if (pattern)
        fill_pattern(dst, cap, fmt, stride, line, raw, seq);
    if (cap >= frame_header_size) {
        put64(dst, seq);
        put64(dst + 8, ts_ns);
    }
}

void fill_v4l2_buffer(const camera& cam, const buffer_slot& slot, v4l2_buffer& b)
{
    b = slot.last;
    b.index = slot.index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = cam.memory;
    b.length = slot.length;
    if (cam.memory == V4L2_MEMORY_MMAP)
        b.m.offset = slot.offset;
    b.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_MAPPED);
    b.flags |= V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
    if (slot.queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (slot.done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (cam.memory == V4L2_MEMORY_MMAP)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
}

// Where a DMA buffer's frame goes; maps it once per distinct buffer.
uint8_t* dmabuf_target(buffer_slot& slot, size_t& cap)
{
    if (!slot.dmabuf)
        return nullptr;
    struct stat st {
    };
    if (real::fstat(slot.dmabuf.get(), &st) != 0)
        return nullptr;
    if (!slot.dmamap || st.st_dev != slot.dma_dev || st.st_ino != slot.dma_ino) {
        slot.dmamap.reset();
        size_t len = fd_size(slot.dmabuf.get());
        if (len == 0)
            return nullptr;
        void* p =
            real::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, slot.dmabuf.get(), 0);
        if (p == MAP_FAILED)
            return nullptr;
        slot.dmamap = unique_map(p, len);
        slot.dma_dev = st.st_dev;
        slot.dma_ino = st.st_ino;
    }
    cap = slot.dmamap.size();
    return slot.dmamap.data();
}

// The producer writes a frame with the lock released; its buffer must stay
// mapped and its slot in place until it is done.
void wait_until_written(camera& cam, std::unique_lock<std::mutex>& lock)
{
    auto wake = cam.wake;
    wake->wait(lock, [&] {
        return std::none_of(cam.buffers.begin(), cam.buffers.end(),
                            [](const buffer_slot& s) { return s.filling; });
    });
}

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
            next = first ? std::chrono::steady_clock::now() + period : next + period;
            // After a long stall do not produce a burst of frames to catch up.
            if (next < std::chrono::steady_clock::now() - period)
                next = std::chrono::steady_clock::now();
            first = false;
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
            if (cam.waits_for_trigger())
                --cam.triggers;
            if (cam.queued.empty()) {
                ++cam.sequence; // the sensor went on; the frame had nowhere to go
                continue;
            }
        } else {
            auto can_expose = [&] {
                return !cam.queued.empty() && !cam.stalled &&
                       (!cam.waits_for_trigger() || cam.triggers > 0);
            };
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

        const uint32_t index = cam.queued.front();
        cam.queued.pop_front();
        buffer_slot& slot = cam.buffers[index];
        slot.filling = true;
        const uint32_t seq = cam.sequence++;
        const uint64_t ts = monotonic_ns() / 1000 * 1000; // what a timeval can carry
        const uint64_t frame_no = ++cam.frames;
        const bool pattern = state().cfg.fill_pattern;
        const v4l2_pix_format fmt = cam.stream_fmt;
        const uint32_t stride = cam.stream_stride;
        const uint32_t line = cam.stream_line;
        const bool raw = cam.stream_raw;
        const size_t needed = size_t(stride) * fmt.height;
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
        if (!dst || cap < needed)
            error = true;

        lock.unlock();
        try {
            if (dst)
                write_frame(dst, std::min(cap, needed), fmt, stride, line, raw, pattern, seq, ts);
        } catch (const std::exception&) {
            error = true; // out of memory for the pattern lines: still hand the buffer back
        }
        lock.lock();

        slot.filling = false;
        wake->notify_all();
        if (!running())
            break;
        slot.queued = false;
        slot.done = true;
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
        if (faults.stall_after_frames && frame_no >= faults.stall_after_frames)
            cam.stalled = true;
        if (faults.unplug_after_frames && frame_no >= faults.unplug_after_frames)
            unplug(cam);
    }
}

int reqbufs(instance& inst, camera& cam, v4l2_requestbuffers& rb, std::string& detail,
            std::unique_lock<std::mutex>& lock)
{
    detail = " count=" + std::to_string(rb.count) + " memory=" + memory_name(rb.memory);
    if (rb.type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
        (rb.memory != V4L2_MEMORY_MMAP && rb.memory != V4L2_MEMORY_DMABUF))
        return EINVAL;
    if (cam.owner && cam.owner != &inst)
        return EBUSY;
    if (cam.streaming)
        return EBUSY;
    // A STREAMOFF on another thread may still wait for the last frame.
    wait_until_written(cam, lock);
    if ((cam.owner && cam.owner != &inst) || cam.streaming)
        return EBUSY;
    free_buffers(cam);
    rb.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF |
                      V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    std::memset(rb.reserved, 0, sizeof rb.reserved);
    if (rb.count == 0) {
        cam.owner = nullptr;
        cam.memory = 0;
        refresh_ready(cam);
        return 0;
    }
    const uint32_t count = std::min<uint32_t>(rb.count, VIDEO_MAX_FRAME);
    const uint32_t size = std::max(cam.stride() * cam.fmt.height, cam.fmt.sizeimage);
    const uint32_t span = (size + page_size - 1) / page_size * page_size;
    cam.buffers.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        buffer_slot& slot = cam.buffers[i];
        slot.index = i;
        slot.length = size;
        slot.offset = i * span;
        if (rb.memory != V4L2_MEMORY_MMAP)
            continue;
        slot.memfd = unique_fd(memfd_create("tegracam-sim-buffer", MFD_CLOEXEC));
        void* p = MAP_FAILED;
        if (slot.memfd && ftruncate(slot.memfd.get(), span) == 0)
            p = real::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, slot.memfd.get(), 0);
        if (p == MAP_FAILED) {
            free_buffers(cam);
            return ENOMEM;
        }
        slot.map = unique_map(p, span);
    }
    cam.owner = &inst;
    cam.memory = rb.memory;
    rb.count = count;
    detail += " granted=" + std::to_string(count);
    refresh_ready(cam);
    return 0;
}

int qbuf(instance& inst, camera& cam, v4l2_buffer& b, std::string& detail)
{
    detail = " index=" + std::to_string(b.index) + " memory=" + memory_name(b.memory);
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != cam.memory ||
        b.index >= cam.buffers.size())
        return EINVAL;
    if (cam.owner != &inst)
        return EBUSY;
    buffer_slot& slot = cam.buffers[b.index];
    if (slot.queued || slot.done || slot.filling)
        return EINVAL;
    if (cam.cfg.faults.qbuf_fail_every && ++cam.qbuf_count % cam.cfg.faults.qbuf_fail_every == 0)
        return EIO;
    if (cam.memory == V4L2_MEMORY_DMABUF) {
        detail += " fd=" + std::to_string(b.m.fd);
        // Judged by the tightest frame: the stride is only fixed at STREAMON, and a
        // buffer that turns out too small for it then yields error frames.
        const size_t needed = size_t(offered_line(cam.format_mode())) * cam.fmt.height;
        struct stat st {
        };
        if (b.m.fd < 0 || real::fstat(b.m.fd, &st) != 0)
            return EINVAL;
        size_t size = fd_size(b.m.fd);
        if (size < needed || (b.length && b.length < needed))
            return EINVAL;
        if (!slot.dmabuf || st.st_ino != slot.dma_ino || st.st_dev != slot.dma_dev) {
            unique_fd copy(real::fcntl(b.m.fd, F_DUPFD_CLOEXEC, 0));
            if (!copy)
                return EINVAL;
            slot.dmabuf = std::move(copy);
        }
        slot.last.m.fd = b.m.fd;
        slot.length = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    }
    slot.queued = true;
    cam.queued.push_back(b.index);
    fill_v4l2_buffer(cam, slot, b);
    cam.wake->notify_all();
    return 0;
}

int dqbuf(instance& inst, int fd, camera& cam, v4l2_buffer& b, std::string& detail,
          std::unique_lock<std::mutex>& lock)
{
    detail = " memory=" + std::string(memory_name(b.memory));
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != cam.memory)
        return EINVAL;
    if (cam.owner != &inst)
        return EBUSY;
    std::shared_ptr<camera> keep = inst.cam;
    std::shared_ptr<instance> keep_inst = inst.shared_from_this();
    const bool nonblock = (real::fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0;
    auto wake = cam.wake;
    for (;;) {
        if (cam.gone)
            return ENODEV;
        if (!cam.streaming || cam.owner != &inst)
            return EINVAL;
        if (!cam.done.empty())
            break;
        if (nonblock)
            return EAGAIN;
        wake->wait(lock);
    }
    const uint32_t index = cam.done.front();
    cam.done.pop_front();
    buffer_slot& slot = cam.buffers[index];
    slot.done = false;
    const uint32_t memory = cam.memory;
    std::memset(&b, 0, sizeof b);
    fill_v4l2_buffer(cam, slot, b);
    b.memory = memory;
    refresh_ready(cam);
    detail = " index=" + std::to_string(b.index) + " memory=" + memory_name(memory) +
             " sequence=" + std::to_string(b.sequence) +
             ((b.flags & V4L2_BUF_FLAG_ERROR) ? " flags=ERROR" : "");
    return 0;
}

int querybuf(camera& cam, v4l2_buffer& b, std::string& detail)
{
    detail = " index=" + std::to_string(b.index);
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= cam.buffers.size())
        return EINVAL;
    const uint32_t index = b.index;
    std::memset(&b, 0, sizeof b);
    b.index = index;
    fill_v4l2_buffer(cam, cam.buffers[index], b);
    detail += " memory=" + std::string(memory_name(cam.memory));
    return 0;
}

int streamon(instance& inst, camera& cam)
{
    if (cam.owner != &inst)
        return cam.owner ? EBUSY : EINVAL;
    if (cam.buffers.empty())
        return EINVAL;
    if (cam.streaming)
        return 0;
    cam.streaming = true;
    ++cam.stream_generation;
    cam.sequence = 0;
    cam.frames = 0;
    cam.stalled = false;
    cam.triggers = 0;
    cam.stream_fmt = cam.fmt;
    cam.stream_stride = cam.stride();
    const mode_cfg& mode = cam.format_mode();
    cam.stream_line = offered_line(mode);
    cam.stream_raw = mode.raw_fourcc && find_raw_format(mode.raw_fourcc);
    cam.stream_fmt.bytesperline = cam.stream_stride;
    cam.stream_fmt.sizeimage = cam.stream_stride * cam.fmt.height;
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
        cam.streaming = false;
        return ENOMEM;
    }
    return 0;
}

} // namespace

void stop_streaming(camera& cam, std::unique_lock<std::mutex>& lock)
{
    cam.streaming = false;
    ++cam.stream_generation;
    cam.wake->notify_all();
    // A frame being written must land before the buffer goes back to the user.
    wait_until_written(cam, lock);
    for (auto& slot : cam.buffers)
        slot.queued = slot.done = false;
    cam.queued.clear();
    cam.done.clear();
    refresh_ready(cam);
}

void control_written(camera& cam, uint32_t id)
{
    if (cam.control_written(id, cam.streaming))
        cam.wake->notify_all();
}

void free_buffers(camera& cam)
{
    cam.buffers.clear();
    cam.queued.clear();
    cam.done.clear();
}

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

int ioctl_streaming(instance& inst, int fd, camera& cam, unsigned long request, void* arg,
                    std::string& detail, std::unique_lock<std::mutex>& lock)
{
    switch (request) {
    case VIDIOC_REQBUFS:
        return reqbufs(inst, cam, *static_cast<v4l2_requestbuffers*>(arg), detail, lock);
    case VIDIOC_QUERYBUF:
        return querybuf(cam, *static_cast<v4l2_buffer*>(arg), detail);
    case VIDIOC_QBUF:
        return qbuf(inst, cam, *static_cast<v4l2_buffer*>(arg), detail);
    case VIDIOC_DQBUF:
        return dqbuf(inst, fd, cam, *static_cast<v4l2_buffer*>(arg), detail, lock);
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        int type = *static_cast<int*>(arg);
        if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        if (request == VIDIOC_STREAMON)
            return streamon(inst, cam);
        if (cam.owner && cam.owner != &inst)
            return EBUSY;
        if (cam.owner)
            stop_streaming(cam, lock);
        return 0;
    }
    case VIDIOC_EXPBUF: {
        auto* e = static_cast<v4l2_exportbuffer*>(arg);
        detail = " index=" + std::to_string(e->index);
        if (e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.memory != V4L2_MEMORY_MMAP ||
            e->index >= cam.buffers.size() || e->plane != 0)
            return EINVAL;
        int fd = real::fcntl(cam.buffers[e->index].memfd.get(),
                             (e->flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
        if (fd < 0)
            return errno;
        e->fd = fd;
        return 0;
    }
    default:
        return ENOTTY;
    }
}

} // namespace tegracam_sim
