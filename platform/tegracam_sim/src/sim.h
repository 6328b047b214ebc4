// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal declarations of the virtual camera driver.
#pragma once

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

// ---- configuration -------------------------------------------------------

struct mode_cfg {
    uint32_t width = 0;
    uint32_t height = 0; // as offered; line trim adds 4 lines on delivery
    uint32_t pixel_format = 0;
    uint32_t raw_fourcc = 0;
    uint32_t framerate_factor = 1000000;
    double min_fps = 1.0;
    double max_fps = 30.0;
};

struct control_cfg {
    uint32_t id = 0;
    std::string name;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    int64_t min = 0;
    int64_t max = 0;
    uint64_t step = 1;
    int64_t def = 0;
    uint32_t flags = 0;
    uint32_t elems = 1;     // array controls only
    uint32_t elem_size = 0; // 0: derived from the type
    // Menu entries by index; an absent entry is left out of VIDIOC_QUERYMENU.
    std::vector<std::optional<std::string>> menu;
    std::vector<std::optional<int64_t>> int_menu;
    std::string def_string;
};

struct faults_cfg {
    unsigned eintr_every = 0;
    unsigned error_frame_every = 0;
    unsigned unplug_after_frames = 0;
    unsigned stall_after_frames = 0;
    unsigned qbuf_fail_every = 0;
    int open_errno = 0;
    std::optional<unsigned> raw_fourcc_count;
    std::optional<unsigned> image_props_size;
    // Reads and writes of these controls fail with EIO; their queries still work.
    std::set<uint32_t> fail_controls;
};

struct camera_cfg {
    std::string node; // "video0"
    unsigned number = 0;
    std::string serial;
    std::string model;
    std::string manufacturer;
    bool valid = true;
    bool line_trim = false;
    std::vector<mode_cfg> modes;
    std::vector<control_cfg> controls;
    faults_cfg faults;
    std::string identity; // canonical text of the entry: equal text means the same camera
};

struct sim_cfg {
    bool realtime = true;
    bool fill_pattern = true;
    std::vector<camera_cfg> cameras;
};

// Parses a configuration; on failure returns false with a message naming the bad key.
bool parse_config(const std::string& text, sim_cfg& out, std::string& error);
const char* default_config_text();
int errno_from_name(const std::string& name);
const char* errno_name(int err);

// ---- pixel formats -------------------------------------------------------

struct format_info {
    uint32_t fourcc;
    unsigned bytes_per_pixel;
    unsigned depth; // significant bits per sample, for the test pattern
};
const format_info* find_format(uint32_t fourcc);

// A fourcc a mode may be offered under instead of its V4L2 format.
struct raw_format_info {
    uint32_t fourcc;
    unsigned bits_per_pixel;
};
const raw_format_info* find_raw_format(uint32_t fourcc);
// Bytes of one line as the mode is offered: by its raw fourcc when the driver
// knows that format (so it is written as plain bytes), else by its V4L2 format.
uint32_t offered_line(const mode_cfg& m);
// The line pitch: the preferred stride when a line fits, else the line rounded up to 64.
uint32_t line_pitch(uint32_t line, int64_t preferred_stride);
std::string fourcc_text(uint32_t fourcc);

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

// Controls the driver itself acts on beyond its own: while Trigger Mode is on,
// each write of the Trigger Software button gives exactly one frame.
constexpr uint32_t cid_trigger_mode = 0x00981001;
constexpr uint32_t cid_trigger_software = 0x00981003;

struct control_state {
    control_cfg cfg;
    int64_t value = 0;
    std::string text;
};

struct buffer_slot {
    uint32_t index = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    unique_fd memfd;   // MMAP: the buffer's memory
    unique_map map;    // MMAP: our own mapping of it
    unique_fd dmabuf;  // DMABUF: our duplicate of the queued descriptor
    unique_map dmamap; // DMABUF: our mapping of it, kept while the same buffer comes back
    dev_t dma_dev = 0;
    ino_t dma_ino = 0;
    bool queued = false;
    bool done = false;
    bool filling = false;
    v4l2_buffer last{};
};

struct instance;

struct camera {
    camera_cfg cfg;
    bool gone = false;
    std::map<uint32_t, control_state> controls; // in ID order, control-class entries included
    std::vector<instance*> instances;

    v4l2_pix_format fmt{};
    instance* owner = nullptr; // the open file that allocated buffers
    uint32_t memory = 0;
    std::vector<buffer_slot> buffers;
    std::deque<uint32_t> queued;
    std::deque<uint32_t> done;
    bool streaming = false;
    uint64_t stream_generation = 0;
    uint32_t sequence = 0;
    uint64_t frames = 0; // frames produced since STREAMON
    bool stalled = false;
    uint64_t triggers = 0; // software trigger presses not yet turned into frames
    // Latched at STREAMON: what the frames of this stream look like.
    uint32_t stream_stride = 0;
    uint32_t stream_line = 0;
    bool stream_raw = false;
    v4l2_pix_format stream_fmt{};
    std::shared_ptr<std::condition_variable> wake; // producer and blocking DQBUF

    uint64_t ioctl_count = 0;
    bool eintr_pending_retry = false;
    uint64_t qbuf_count = 0;

    int64_t ctrl(uint32_t id) const;
    uint32_t current_mode() const;
    // The mode that delivers fmt: the programmed sensor mode when it does.
    const mode_cfg& format_mode() const;
    uint32_t mode_height(const mode_cfg& m) const { return m.height + (cfg.line_trim ? 4 : 0); }
};

struct instance : std::enable_shared_from_this<instance> {
    std::shared_ptr<camera> cam;
    unique_fd wfd;   // write end of the readiness pipe
    unique_fd drain; // our own duplicate of the read end: the caller may close theirs
    ino_t ino = 0; // inode of the read end, to notice a descriptor that was closed behind our back
    bool signaled = false;
    int refs = 0; // descriptors that refer to this open file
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
// Builds the controls of a newly plugged camera.
void build_controls(camera& cam);
void set_default_format(camera& cam);

int handle_ioctl(instance& inst, int fd, unsigned long request, void* arg,
                 std::unique_lock<std::mutex>& lock);
// Streaming side, lock held.
void stop_streaming(camera& cam, std::unique_lock<std::mutex>& lock);
void free_buffers(camera& cam);
void* map_buffer(camera& cam, void* addr, size_t len, int prot, int flags, off_t offset);
// A control's new value was written. Lock held.
void control_written(camera& cam, uint32_t id);

// True inside unique_fd::reset: close() is then passed on to libc at once.
bool closing_own_descriptor();

void trace(const std::string& line);
// Called first by every thread of the driver itself.
void mark_background_thread();

// The libc entry points behind the ones this driver replaces: our name, libc's symbol.
#define TEGRACAM_SIM_LIBC(X)                                                                       \
    X(open, "open")                                                                                \
    X(open64, "open64")                                                                            \
    X(open_2, "__open_2")                                                                          \
    X(open64_2, "__open64_2")                                                                      \
    X(openat, "openat")                                                                            \
    X(openat64, "openat64")                                                                        \
    X(openat_2, "__openat_2")                                                                      \
    X(openat64_2, "__openat64_2")                                                                  \
    X(close, "close")                                                                              \
    X(dup, "dup")                                                                                  \
    X(dup2, "dup2")                                                                                \
    X(dup3, "dup3")                                                                                \
    X(fcntl, "fcntl")                                                                              \
    X(fcntl64, "fcntl64")                                                                          \
    X(ioctl, "ioctl")                                                                              \
    X(mmap, "mmap")                                                                                \
    X(mmap64, "mmap64")                                                                            \
    X(stat, "stat")                                                                                \
    X(stat64, "stat64")                                                                            \
    X(lstat, "lstat")                                                                              \
    X(lstat64, "lstat64")                                                                          \
    X(fstat, "fstat")                                                                              \
    X(fstat64, "fstat64")                                                                          \
    X(fstatat, "fstatat")                                                                          \
    X(fstatat64, "fstatat64")                                                                      \
    X(xstat, "__xstat")                                                                            \
    X(xstat64, "__xstat64")                                                                        \
    X(lxstat, "__lxstat")                                                                          \
    X(lxstat64, "__lxstat64")                                                                      \
    X(fxstat, "__fxstat")                                                                          \
    X(fxstat64, "__fxstat64")                                                                      \
    X(statx, "statx")                                                                              \
    X(access, "access")                                                                            \
    X(faccessat, "faccessat")                                                                      \
    X(opendir, "opendir")                                                                          \
    X(fdopendir, "fdopendir")                                                                      \
    X(readdir, "readdir")                                                                          \
    X(readdir64, "readdir64")                                                                      \
    X(closedir, "closedir")                                                                        \
    X(scandir, "scandir")                                                                          \
    X(scandir64, "scandir64")                                                                      \
    X(fopen, "fopen")                                                                              \
    X(fopen64, "fopen64")

enum class libc_fn {
#define TEGRACAM_SIM_LIBC_ID(id, symbol) id,
    TEGRACAM_SIM_LIBC(TEGRACAM_SIM_LIBC_ID)
#undef TEGRACAM_SIM_LIBC_ID
        count
};

// libc's own entry point, or null when this libc has none (__xstat since glibc 2.33).
// All are looked up together, once, before our lock is ever taken: any thread
// may make the first call.
void* libc_entry(libc_fn fn);
void resolve_libc();

// The libc functions the driver itself calls on its own descriptors.
namespace real
{
int open(const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
int fcntl(int fd, int cmd, long arg);
int dup(int fd);
} // namespace real

} // namespace tegracam_sim
