// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal declarations of the virtual camera driver.
#pragma once

#include "config.h"
#include "formats.h"
#include "libc.h"
#include "model.h"
#include "trace.h"

#include <linux/videodev2.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tegracam_sim
{

// ---- owned resources -----------------------------------------------------

// Owns one descriptor of the driver's own.
class unique_fd
{
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Owns one memory mapping.
class unique_map
{
public:
    unique_map() = default;
    unique_map(void* data, size_t size) : data_(static_cast<uint8_t*>(data)), size_(size) {}
    unique_map(unique_map&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0))
    {
    }
    unique_map& operator=(unique_map&& o) noexcept
    {
        reset();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }
    ~unique_map() { reset(); }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    void reset();
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// ---- runtime state -------------------------------------------------------

struct buffer_slot {
    uint32_t index = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    unique_fd memfd;   // MMAP: the buffer's memory
    unique_map map;    // MMAP: our own mapping of it
    unique_fd dmabuf;  // DMABUF: our duplicate of the queued descriptor
    unique_map dmamap; // DMABUF: our mapping of it, kept while the same buffer comes back
    dev_t dma_dev = 0; // which buffer dmabuf is
    ino_t dma_ino = 0;
    size_t dma_size = 0; // its size at the last QBUF
    bool queued = false;
    bool done = false;
    bool filling = false;
    v4l2_buffer last{};
};

struct instance;

// A camera that is plugged in: its model, who has it open, and its stream.
struct camera : camera_model {
    explicit camera(const camera_cfg& config) : camera_model(config) {}

    bool gone = false;
    // When it was plugged (its configuration file's time; zero for the
    // built-in one): the node's times, which so change only when the camera
    // does. A plugin registry watching /dev relies on that.
    timespec plugged{};
    std::vector<instance*> instances;

    instance* owner = nullptr; // the open file that allocated buffers
    // An owner closed while its buffers were still mapped, under a kernel that
    // cannot orphan them: it keeps the queue until the last mapping goes.
    std::shared_ptr<instance> closed_owner;
    uint32_t memory = 0;
    // The plane's minimum length videobuf2 took at REQBUFS: the sizeimage then.
    uint32_t min_length = 0;
    std::vector<buffer_slot> buffers;
    std::deque<uint32_t> queued;
    std::deque<uint32_t> done;
    bool streaming = false;
    uint64_t stream_generation = 0;
    uint32_t sequence = 0;
    uint64_t frames = 0; // frames produced since STREAMON
    bool stalled = false;
    // Latched at STREAMON: what the frames of this stream look like.
    uint32_t stream_stride = 0;
    uint32_t stream_line = 0;
    uint32_t stream_raw_fourcc = 0; // the raw layout lines are written in; 0: stream_fmt's
    v4l2_pix_format stream_fmt{};
    std::shared_ptr<std::condition_variable> wake; // producer and blocking DQBUF

    uint64_t ioctl_count = 0;
    bool eintr_pending_retry = false;
    uint64_t qbuf_count = 0;
};

struct instance : std::enable_shared_from_this<instance> {
    std::shared_ptr<camera> cam;
    unique_fd wfd;   // write end of the readiness pipe
    unique_fd drain; // our own duplicate of the read end: the caller may close theirs
    ino_t ino = 0; // inode of the read end, to notice a descriptor that was closed behind our back
    bool signaled = false;
    int refs = 0;                              // descriptors that refer to this open file
    uint32_t priority = V4L2_PRIORITY_DEFAULT; // VIDIOC_S_PRIORITY of this open file
};

// All state below is guarded by state_lock(). Waiting for a frame releases it.
std::mutex& state_lock();

struct global_state {
    std::string cfg_key; // path, or empty for the built-in configuration
    struct timespec mtime {
    };
    off_t size = -1;
    ino_t ino = 0;
    bool loaded = false;
    sim_cfg cfg;
    std::vector<std::shared_ptr<camera>> cameras; // present cameras
    std::vector<std::shared_ptr<instance>> instances;
};
global_state& state();

// Reads the configuration again when its file changed. Lock held.
void check_config();
std::shared_ptr<camera> find_camera(const std::string& node);
void unplug(camera& cam);
void refresh_ready(camera& cam);
void refresh_ready(instance& inst);

constexpr int max_fds = 65536;
extern std::atomic<instance*> fd_table[max_fds];
inline bool maybe_virtual(int fd)
{
    return fd >= 0 && fd < max_fds && fd_table[fd].load(std::memory_order_acquire) != nullptr;
}
// Lock held: the instance behind fd, after checking that fd still is our descriptor.
instance* lookup(int fd, std::unique_lock<std::mutex>& lock);
void attach_fd(int fd, instance* inst);
void detach_fd(int fd, std::unique_lock<std::mutex>& lock);

// Node name ("video3") for a path "/dev/video3", or empty.
std::string node_of_path(const char* path);

// Runs one ioctl on a virtual node and traces it. Lock held.
int handle_ioctl(instance& inst, int fd, unsigned long request, void* arg,
                 std::unique_lock<std::mutex>& lock);
// Streaming side, lock held.
void stop_streaming(camera& cam, std::unique_lock<std::mutex>& lock);
void free_buffers(camera& cam);
// Whether the program still maps one of the camera's MMAP buffers, our own
// mappings aside. Lock held.
bool buffers_mapped(const camera& cam);
// Frees the queue of a closed owner once nothing maps its buffers. Lock held.
void settle_closed_owner(camera& cam);
void* map_buffer(camera& cam, void* addr, size_t len, int prot, int flags, off_t offset);
// A control's new value was written. Lock held.
void control_written(camera& cam, uint32_t id);

// True inside unique_fd::reset: close() is then passed on to libc at once.
bool closing_own_descriptor();

} // namespace tegracam_sim
