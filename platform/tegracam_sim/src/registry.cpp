// SPDX-License-Identifier: LGPL-2.1-or-later
// Cameras, open files and the descriptor table of the virtual driver.
#include "sim.h"

#include "persist.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tegracam_sim
{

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

void unique_map::reset()
{
    if (data_)
        ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

// ---- configuration -------------------------------------------------------

namespace
{

// No configuration comes near this; /dev/zero or a log given by mistake would
// be read for ever.
constexpr off_t max_config_size = 1 << 20;

bool read_file(const std::string& path, std::string& text, std::string& error)
{
    // Non-blocking: a FIFO must not hang the program that lists /dev.
    unique_fd fd(real::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (!fd) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st {
    };
    if (real::fstat(fd.get(), &st) != 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > max_config_size) {
        error = "larger than 1 MiB (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    char buf[4096];
    for (;;) {
        if (text.size() > size_t(max_config_size)) {
            error = "larger than 1 MiB";
            return false;
        }
        ssize_t n = real::read(fd.get(), buf, sizeof buf);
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

std::shared_ptr<camera> plug(const camera_cfg& cfg, const timespec& when)
{
    auto cam = std::make_shared<camera>(cfg);
    cam->plugged = when;
    cam->wake = std::make_shared<std::condition_variable>();
    restore_controls(*cam);
    return cam;
}

} // namespace

namespace
{

void check_config_file()
{
    global_state& g = state();
    // The producer looks every frame: no copy of the name on that path.
    const char* env =
        on_background_thread() ? g.cfg_key.c_str() : std::getenv("TEGRACAM_SIM_CONFIG");
    const char* key = env ? env : "";
    struct stat st {
    };
    bool exists = *key && real::stat(key, &st) == 0;
    if (on_background_thread() && !exists)
        return; // a file being replaced or cleaned up; the application's next look decides
    if (g.loaded && g.cfg_key == key) {
        if (!*key)
            return;
        if (!exists && g.size == -1)
            return;
        if (exists && g.size == st.st_size && g.ino == st.st_ino &&
            g.mtime.tv_sec == st.st_mtim.tv_sec && g.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return;
    }
    const std::string path = key; // key may point into g.cfg_key
    g.loaded = true;
    g.cfg_key = path;
    g.size = exists ? st.st_size : -1;
    g.ino = exists ? st.st_ino : 0;
    g.mtime = exists ? st.st_mtim : timespec{};

    sim_cfg cfg;
    std::string text, error;
    bool ok;
    if (path.empty())
        ok = parse_config(default_config_text(), cfg, error);
    else if (!exists)
        ok = false, error = std::string("cannot read: ") + std::strerror(errno);
    else
        ok = read_file(path, text, error) && parse_config(text, cfg, error);
    if (!ok) {
        std::fprintf(stderr, "tegracam_sim: %s: %s; no virtual cameras\n",
                     path.empty() ? "built-in configuration" : path.c_str(), error.c_str());
        cfg = sim_cfg{};
    }
    select_saved_controls(path, path.empty() ? std::string(default_config_text()) : text);

    std::vector<std::shared_ptr<camera>> next;
    for (const camera_cfg& c : cfg.cameras) {
        auto same = std::find_if(g.cameras.begin(), g.cameras.end(), [&](const auto& cam) {
            return cam->cfg.node == c.node && cam->cfg.identity == c.identity;
        });
        // Plugged when the file said so: every process sees the same time.
        next.push_back(same != g.cameras.end() ? *same : plug(c, g.mtime));
    }
    std::vector<std::shared_ptr<camera>> old = std::move(g.cameras);
    g.cameras = next;
    g.cfg = std::move(cfg);
    for (auto& cam : old)
        if (std::find(next.begin(), next.end(), cam) == next.end())
            unplug(*cam);
}

} // namespace

void check_config()
{
    check_config_file();
    // Another program may have set controls of our cameras meanwhile; the
    // producer thread leaves that to the application's next look.
    if (!on_background_thread())
        refresh_saved_controls();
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
    // Gone with the camera: nothing waits for its mappings any more.
    cam.closed_owner.reset();
    ++cam.stream_generation;
    cam.wake->notify_all();
    auto& cams = state().cameras;
    cams.erase(
        std::remove_if(cams.begin(), cams.end(), [&](const auto& c) { return c.get() == &cam; }),
        cams.end());
    refresh_ready(cam);
    trace(cam.cfg.node + " UNPLUG -> 0");
}

} // namespace tegracam_sim
