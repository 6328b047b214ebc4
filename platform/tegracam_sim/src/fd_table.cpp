// SPDX-License-Identifier: LGPL-2.1-or-later
// The descriptors of open virtual nodes: opening, duplicating and closing them,
// the readiness byte in their pipe, and the hand-over of their calls to the driver.
#include "fd_table.h"

#include "libc.h"
#include "nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tegracam_sim
{

// Zero-initialised, so it is usable before any constructor of this library ran.
std::atomic<instance*> fd_table[max_fds];

namespace
{

__attribute__((tls_model("initial-exec"))) thread_local bool closing_own = false;

int open_node(const char* path, int flags)
{
    if (path && std::strncmp(path, "/sys/", 5) == 0)
        return sysfs_open(path);
    std::string node = node_of_path(path);
    if (node.empty())
        return -2;
    std::unique_lock<std::mutex> lock(state_lock());
    check_config();
    std::shared_ptr<camera> cam = find_camera(node);
    if (!cam)
        return -2;
    if (cam->cfg.faults.open_errno) {
        trace(node + " OPEN -> " +
              (errno_name(cam->cfg.faults.open_errno)
                   ? errno_name(cam->cfg.faults.open_errno)
                   : std::to_string(cam->cfg.faults.open_errno)));
        errno = cam->cfg.faults.open_errno;
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    unique_fd user(fds[0]), wfd(fds[1]);
    // Our end stays non-blocking; the caller's end gets the caller's flags.
    real::fcntl(user.get(), F_SETFL, (flags & O_NONBLOCK) ? O_NONBLOCK : 0);
    if (!(flags & O_CLOEXEC))
        real::fcntl(user.get(), F_SETFD, 0);
    struct stat st {
    };
    unique_fd drain(real::fcntl(user.get(), F_DUPFD_CLOEXEC, 0));
    if (user.get() >= max_fds || !drain || real::fstat(user.get(), &st) != 0) {
        errno = EMFILE;
        return -1;
    }
    auto inst = std::make_shared<instance>();
    inst->cam = cam;
    inst->drain = std::move(drain);
    inst->wfd = std::move(wfd);
    inst->ino = st.st_ino;
    state().instances.push_back(inst);
    cam->instances.push_back(inst.get());
    const int fd = user.release();
    attach_fd(fd, inst.get());
    refresh_ready(*inst);
    trace(node + " OPEN fd=" + std::to_string(fd) + " -> 0");
    return fd;
}

} // namespace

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

int open_virtual(const char* path, int flags)
{
    try {
        return open_node(path, flags);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
}

void close_virtual(int fd)
{
    if (closing_own || !maybe_virtual(fd))
        return;
    std::unique_lock<std::mutex> lock(state_lock());
    if (instance* inst = lookup(fd, lock)) {
        std::string node = inst->cam->cfg.node;
        detach_fd(fd, lock);
        trace(node + " CLOSE fd=" + std::to_string(fd) + " -> 0");
    }
}

void after_dup(int oldfd, int newfd)
{
    if (newfd < 0 || newfd >= max_fds || oldfd == newfd)
        return;
    if (!maybe_virtual(oldfd) && !maybe_virtual(newfd))
        return;
    std::unique_lock<std::mutex> lock(state_lock());
    if (fd_table[newfd].load())
        detach_fd(newfd, lock); // dup2 replaced it
    instance* inst = lookup(oldfd, lock);
    if (inst)
        attach_fd(newfd, inst);
}

bool ioctl_virtual(int fd, unsigned long request, void* arg, int& result)
{
    if (!maybe_virtual(fd))
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    instance* inst = lookup(fd, lock);
    if (!inst)
        return false;
    std::shared_ptr<instance> keep = inst->shared_from_this();
    int err;
    try {
        err = handle_ioctl(*inst, fd, request, arg, lock);
    } catch (const std::exception&) {
        err = ENOMEM; // never let an exception cross into C callers
    }
    if (err)
        errno = err;
    result = err ? -1 : 0;
    return true;
}

bool mmap_virtual(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& result)
{
    if ((flags & MAP_ANONYMOUS) || !maybe_virtual(fd))
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    instance* inst = lookup(fd, lock);
    if (!inst)
        return false;
    result = map_buffer(*inst->cam, addr, len, prot, flags, off);
    return true;
}

bool rw_virtual(int fd)
{
    if (!maybe_virtual(fd))
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    return lookup(fd, lock) != nullptr;
}

void refresh_ready(instance& inst)
{
    const camera& cam = *inst.cam;
    bool ready = cam.gone || cam.owner != &inst || !cam.streaming || !cam.done.empty();
    if (ready == inst.signaled || !inst.wfd || !inst.drain)
        return;
    if (ready) {
        const char byte = 1;
        while (real::write(inst.wfd.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    } else {
        struct pollfd p = {inst.drain.get(), POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN))
            while (real::read(inst.drain.get(), &byte, 1) < 0 && errno == EINTR) {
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
        if (!cam.gone && !state().cfg.orphans_buffers() && buffers_mapped(cam)) {
            // The mappings hold the open file, and with it the queue.
            cam.closed_owner = keep;
        } else {
            free_buffers(cam);
            cam.owner = nullptr;
            cam.memory = 0;
        }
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

} // namespace tegracam_sim
