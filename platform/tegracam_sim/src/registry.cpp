// SPDX-License-Identifier: LGPL-2.1-or-later
// Cameras, open files and the descriptor table of the virtual driver.
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tegracam_sim
{

// Zero-initialised, so it is usable before any constructor of this library ran.
std::atomic<instance*> fd_table[max_fds];

namespace
{
std::mutex g_lock; // guards every camera, open file and the configuration stamp
}

std::mutex& state_lock()
{
    // dlsym takes the dynamic loader's lock, which a library constructor calling
    // open() holds while it waits for ours: never look libc up under our lock.
    resolve_libc();
    return g_lock;
}

namespace
{
// A child forked while another thread held the lock would otherwise find it
// locked forever, even for the close() calls it makes before exec.
void lock_for_fork()
{
    g_lock.lock();
}
void unlock_after_fork()
{
    g_lock.unlock();
}
__attribute__((constructor)) void register_fork_handlers()
{
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}
} // namespace

global_state& state()
{
    // Never destroyed: producer threads may outlive static destruction at exit.
    static global_state* g = new global_state;
    return *g;
}

namespace
{
__attribute__((tls_model("initial-exec"))) thread_local bool closing_own = false;
}

bool closing_own_descriptor()
{
    return closing_own;
}

void unique_fd::reset(int fd)
{
    if (fd_ >= 0) {
        // Through the close() in front of libc, ours included: a sanitizer's runtime
        // that saw the descriptor made must see it go, or it takes the number's next
        // owner for a race. Ours then passes it on without looking it up, so a stale
        // entry of the table cannot make it take the lock we may be holding.
        closing_own = true;
        ::close(fd_);
        closing_own = false;
    }
    fd_ = fd;
}

void unique_map::reset()
{
    if (data_)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

std::string node_of_path(const char* path)
{
    if (!path || std::strncmp(path, "/dev/video", 10) != 0)
        return {};
    const char* digits = path + 10;
    size_t n = std::strlen(digits);
    if (n == 0 || n > 4 || std::strspn(digits, "0123456789") != n)
        return {};
    return std::string(path + 5);
}

// ---- configuration -------------------------------------------------------

namespace
{

bool read_file(const std::string& path, std::string& text, std::string& error)
{
    unique_fd fd(real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

void add_control(camera& cam, control_cfg cfg, int64_t value = 0, std::string text = {})
{
    control_state st;
    st.value = value;
    st.text = std::move(text);
    st.cfg = std::move(cfg);
    uint32_t id = st.cfg.id;
    cam.controls[id] = std::move(st);
}

control_cfg driver_control(uint32_t id, const char* name, uint32_t type, int64_t min, int64_t max,
                           int64_t def, uint32_t flags = 0)
{
    control_cfg c;
    c.id = id;
    c.name = name;
    c.type = type;
    c.min = min;
    c.max = max;
    c.step = 1;
    c.def = def;
    c.flags = flags;
    return c;
}

control_cfg string_control(uint32_t id, const char* name)
{
    control_cfg c = driver_control(id, name, V4L2_CTRL_TYPE_STRING, 0, 63, 0,
                                   V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_HAS_PAYLOAD);
    c.elem_size = 64;
    return c;
}

control_cfg array_control(uint32_t id, const char* name, uint32_t type, uint32_t elems)
{
    control_cfg c = driver_control(id, name, type, 0, type == V4L2_CTRL_TYPE_U8 ? 0xff : 0xffffffff,
                                   0, V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_HAS_PAYLOAD);
    c.elems = elems;
    c.elem_size = type == V4L2_CTRL_TYPE_U8 ? 1 : 4;
    return c;
}

std::shared_ptr<camera> plug(const camera_cfg& cfg)
{
    auto cam = std::make_shared<camera>();
    cam->cfg = cfg;
    cam->wake = std::make_shared<std::condition_variable>();
    build_controls(*cam);
    set_default_format(*cam);
    return cam;
}

} // namespace

void build_controls(camera& cam)
{
    const camera_cfg& c = cam.cfg;
    const auto modes = static_cast<uint32_t>(c.modes.size());
    add_control(cam, string_control(0x00983004, "Serial Number"), 0, c.serial);
    add_control(cam, string_control(0x0098300C, "Model Name"), 0, c.model);
    add_control(cam, string_control(0x0098300D, "Manufacturer Name"), 0, c.manufacturer);
    add_control(cam, array_control(0x0098300E, "Mode Raw FourCC", V4L2_CTRL_TYPE_U32,
                                   c.faults.raw_fourcc_count.value_or(modes)));
    add_control(cam,
                driver_control(0x00983014, "Device Valid", V4L2_CTRL_TYPE_INTEGER, 0, 1, 1,
                               V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_VOLATILE),
                c.valid ? 1 : 0);
    if (c.line_trim)
        add_control(cam, driver_control(0x00983103, "Subtract SMPG Height", V4L2_CTRL_TYPE_INTEGER,
                                        0, 1, 0));
    add_control(
        cam, driver_control(0x009A2008, "Sensor Modes", V4L2_CTRL_TYPE_INTEGER64, 0, modes - 1, 0));
    int64_t fr_min = INT64_MAX, fr_max = 0;
    for (const auto& m : c.modes) {
        fr_min = std::min<int64_t>(fr_min, static_cast<int64_t>(m.min_fps * m.framerate_factor));
        fr_max = std::max<int64_t>(fr_max, static_cast<int64_t>(m.max_fps * m.framerate_factor));
    }
    const mode_cfg& m0 = c.modes.front();
    add_control(cam,
                driver_control(0x009A200B, "Frame Rate", V4L2_CTRL_TYPE_INTEGER64, fr_min, fr_max,
                               static_cast<int64_t>(m0.max_fps * m0.framerate_factor)),
                static_cast<int64_t>(m0.max_fps * m0.framerate_factor));
    add_control(cam, driver_control(0x009A2064, "Bypass Mode", V4L2_CTRL_TYPE_INTEGER, 0, 1, 1), 1);
    add_control(cam, array_control(0x009A206A, "Sensor Image Properties", V4L2_CTRL_TYPE_U8,
                                   c.faults.image_props_size.value_or(64 * modes)));
    add_control(cam, array_control(0x009A206B, "Sensor Control Properties", V4L2_CTRL_TYPE_U8,
                                   144 * modes));
    add_control(
        cam, driver_control(0x009A206E, "Preferred Stride", V4L2_CTRL_TYPE_INTEGER, 0, 65535, 0));
    for (const auto& ctl : c.controls) {
        control_state st;
        if (ctl.type == V4L2_CTRL_TYPE_STRING)
            add_control(cam, ctl, 0, ctl.def_string);
        else
            add_control(cam, ctl, ctl.type == V4L2_CTRL_TYPE_BUTTON ? 0 : ctl.def);
    }
    // Every class that holds a control gets its class entry, as the V4L2 core adds them.
    std::vector<uint32_t> classes;
    for (const auto& [id, st] : cam.controls)
        classes.push_back((id & 0x0fff0000) | 1);
    for (uint32_t cls : classes) {
        if (cam.controls.count(cls))
            continue;
        const char* name = cls == 0x00980001   ? "User Controls"
                           : cls == 0x009a0001 ? "Camera Controls"
                                               : "Vendor Controls";
        control_cfg cc = driver_control(cls, name, V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0,
                                        V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY);
        cc.step = 0;
        add_control(cam, cc);
    }
}

void set_default_format(camera& cam)
{
    const mode_cfg& m = cam.cfg.modes.front();
    cam.fmt = {};
    cam.fmt.width = m.width;
    cam.fmt.height = cam.mode_height(m);
    cam.fmt.pixelformat = m.pixel_format;
    cam.fmt.field = V4L2_FIELD_NONE;
    cam.fmt.bytesperline = line_pitch(offered_line(m), 0);
    cam.fmt.sizeimage = cam.fmt.bytesperline * cam.fmt.height;
    cam.fmt.colorspace = V4L2_COLORSPACE_SRGB;
}

int64_t camera::ctrl(uint32_t id) const
{
    auto it = controls.find(id);
    return it == controls.end() ? 0 : it->second.value;
}

const mode_cfg& camera::format_mode() const
{
    const uint32_t programmed = current_mode();
    auto delivers = [&](const mode_cfg& m) {
        return m.pixel_format == fmt.pixelformat && m.width == fmt.width &&
               mode_height(m) == fmt.height;
    };
    if (delivers(cfg.modes[programmed]))
        return cfg.modes[programmed];
    for (const auto& m : cfg.modes)
        if (delivers(m))
            return m;
    return cfg.modes[programmed];
}

uint32_t camera::current_mode() const
{
    int64_t m = ctrl(0x009A2008);
    if (m < 0 || m >= static_cast<int64_t>(cfg.modes.size()))
        return 0;
    return static_cast<uint32_t>(m);
}

namespace
{
// Set on the driver's own threads. They never call getenv(): a test thread's
// setenv() may move the environment under them. They use the names that the
// application's threads last saw.
thread_local bool background_thread = false;
} // namespace

void mark_background_thread()
{
    background_thread = true;
}

void check_config()
{
    global_state& g = state();
    const char* env = background_thread ? nullptr : std::getenv("TEGRACAM_SIM_CONFIG");
    std::string key = background_thread ? g.cfg_key : env ? env : "";
    struct stat st {
    };
    bool exists = !key.empty() && real::stat(key.c_str(), &st) == 0;
    if (background_thread && !exists)
        return; // a file being replaced or cleaned up; the application's next look decides
    if (g.loaded && key == g.cfg_key) {
        if (key.empty())
            return;
        if (!exists && g.size == -1)
            return;
        if (exists && g.size == st.st_size && g.ino == st.st_ino &&
            g.mtime.tv_sec == st.st_mtim.tv_sec && g.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return;
    }
    g.loaded = true;
    g.cfg_key = key;
    g.size = exists ? st.st_size : -1;
    g.ino = exists ? st.st_ino : 0;
    g.mtime = exists ? st.st_mtim : timespec{};

    sim_cfg cfg;
    std::string text, error;
    bool ok;
    if (key.empty())
        ok = parse_config(default_config_text(), cfg, error);
    else if (!exists)
        ok = false, error = std::string("cannot read: ") + std::strerror(errno);
    else
        ok = read_file(key, text, error) && parse_config(text, cfg, error);
    if (!ok) {
        std::fprintf(stderr, "tegracam_sim: %s: %s; no virtual cameras\n",
                     key.empty() ? "built-in configuration" : key.c_str(), error.c_str());
        cfg = sim_cfg{};
    }

    std::vector<std::shared_ptr<camera>> next;
    for (const camera_cfg& c : cfg.cameras) {
        auto same = std::find_if(g.cameras.begin(), g.cameras.end(), [&](const auto& cam) {
            return cam->cfg.node == c.node && cam->cfg.identity == c.identity;
        });
        next.push_back(same != g.cameras.end() ? *same : plug(c));
    }
    std::vector<std::shared_ptr<camera>> old = std::move(g.cameras);
    g.cameras = next;
    g.cfg = std::move(cfg);
    for (auto& cam : old)
        if (std::find(next.begin(), next.end(), cam) == next.end())
            unplug(*cam);
}

std::shared_ptr<camera> find_camera(const std::string& node)
{
    for (auto& cam : state().cameras)
        if (cam->cfg.node == node)
            return cam;
    return nullptr;
}

void unplug(camera& cam)
{
    if (cam.gone)
        return;
    cam.gone = true;
    cam.streaming = false;
    ++cam.stream_generation;
    cam.wake->notify_all();
    auto& cams = state().cameras;
    cams.erase(
        std::remove_if(cams.begin(), cams.end(), [&](const auto& c) { return c.get() == &cam; }),
        cams.end());
    refresh_ready(cam);
    trace(cam.cfg.node + " UNPLUG -> 0");
}

void refresh_ready(instance& inst)
{
    const camera& cam = *inst.cam;
    bool ready = cam.gone || cam.owner != &inst || !cam.streaming || !cam.done.empty();
    if (ready == inst.signaled || !inst.wfd || !inst.drain)
        return;
    if (ready) {
        const char byte = 1;
        while (::write(inst.wfd.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    } else {
        struct pollfd p = {inst.drain.get(), POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN))
            while (::read(inst.drain.get(), &byte, 1) < 0 && errno == EINTR) {
            }
    }
    inst.signaled = ready;
}

void refresh_ready(camera& cam)
{
    for (instance* inst : cam.instances)
        refresh_ready(*inst);
}

instance* lookup(int fd, std::unique_lock<std::mutex>& lock)
{
    if (fd < 0 || fd >= max_fds)
        return nullptr;
    instance* inst = fd_table[fd].load(std::memory_order_acquire);
    if (!inst)
        return nullptr;
    struct stat st {
    };
    if (real::fstat(fd, &st) != 0 || st.st_ino != inst->ino || !S_ISFIFO(st.st_mode)) {
        // Closed without us seeing it (a raw syscall, close_range): no longer ours.
        detach_fd(fd, lock);
        return nullptr;
    }
    return inst;
}

void attach_fd(int fd, instance* inst)
{
    ++inst->refs;
    fd_table[fd].store(inst, std::memory_order_release);
}

void detach_fd(int fd, std::unique_lock<std::mutex>& lock)
{
    instance* inst = fd_table[fd].exchange(nullptr, std::memory_order_acq_rel);
    if (!inst || --inst->refs > 0)
        return;
    std::shared_ptr<instance> keep = inst->shared_from_this();
    std::shared_ptr<camera> cam_keep = inst->cam;
    camera& cam = *cam_keep;
    if (cam.owner == inst) {
        stop_streaming(cam, lock);
        free_buffers(cam);
        cam.owner = nullptr;
        cam.memory = 0;
    }
    cam.instances.erase(std::remove(cam.instances.begin(), cam.instances.end(), inst),
                        cam.instances.end());
    inst->wfd.reset();
    inst->drain.reset();
    auto& all = state().instances;
    all.erase(
        std::remove_if(all.begin(), all.end(), [&](const auto& p) { return p.get() == inst; }),
        all.end());
}

// ---- trace ---------------------------------------------------------------

void trace(const std::string& line)
{
    // Guarded by the state lock like everything else; the variable is read at each
    // call so that a test can point it elsewhere at any time.
    static std::string* path = new std::string;
    static unique_fd* file = new unique_fd;
    std::string name;
    if (background_thread)
        name = *path;
    else if (const char* env = std::getenv("TEGRACAM_SIM_TRACE"))
        name = env;
    if (name.empty()) {
        file->reset();
        path->clear();
        return;
    }
    // A file removed and created again under the same name is a new trace.
    struct stat named {
    }, open_file{};
    bool same_file = *file && *path == name && real::stat(name.c_str(), &named) == 0 &&
                     real::fstat(file->get(), &open_file) == 0 &&
                     named.st_ino == open_file.st_ino && named.st_dev == open_file.st_dev;
    if (!same_file) {
        if (background_thread)
            return; // only the application decides where a trace goes
        file->reset(real::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        *path = name;
        if (!*file)
            return;
    }
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(file->get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace tegracam_sim
