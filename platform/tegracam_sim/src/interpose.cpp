// SPDX-License-Identifier: LGPL-2.1-or-later
// Entry points that replace libc's while the virtual camera is preloaded. Each
// one looks at its argument first and hands everything that is not a virtual
// node straight to libc, without taking a lock.
//
// The functions are bound to their libc names with asm labels, so that their
// C++ names do not clash with the declarations in the system headers.
#include "sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tegracam_sim;

namespace
{

#define REAL(type, id) const auto real_##id = reinterpret_cast<type>(libc_entry(libc_fn::id))

constexpr unsigned video_major = 81;

bool has_mode_arg(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// Content of a sysfs attribute of a virtual node (what v4l2-ctl and udev-less
// tools read to tell a video node from others); false when path is none of ours.
bool sysfs_content(const char* path, std::string& content)
{
    if (!path)
        return false;
    const char* rest = nullptr;
    unsigned number = 0;
    char sep = 0;
    int used = 0;
    if (std::sscanf(path, "/sys/dev/char/81:%u%c%n", &number, &sep, &used) == 2 && sep == '/')
        rest = path + used;
    else if (std::sscanf(path, "/sys/class/video4linux/video%u%c%n", &number, &sep, &used) == 2 &&
             sep == '/')
        rest = path + used;
    if (!rest)
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    check_config();
    std::shared_ptr<camera> cam = find_camera("video" + std::to_string(number));
    if (!cam)
        return false;
    const std::string n = std::to_string(number);
    if (std::strcmp(rest, "uevent") == 0)
        content = "MAJOR=81\nMINOR=" + n + "\nDEVNAME=video" + n + "\n";
    else if (std::strcmp(rest, "name") == 0)
        content = "vi-output, " + cam->cfg.model + " " + cam->cfg.node + "\n";
    else if (std::strcmp(rest, "dev") == 0)
        content = "81:" + n + "\n";
    else if (std::strcmp(rest, "index") == 0)
        content = "0\n";
    else
        return false;
    return true;
}

int sysfs_open(const char* path)
{
    std::string content;
    if (!sysfs_content(path, content))
        return -2;
    unique_fd fd(memfd_create("tegracam-sim-sysfs", MFD_CLOEXEC));
    if (!fd)
        return -1;
    if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        errno = EIO;
        return -1;
    }
    return fd.release();
}

// Opens a virtual node; returns -2 when path is none of ours.
int virtual_open_impl(const char* path, int flags)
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

int virtual_open(const char* path, int flags)
{
    try {
        return virtual_open_impl(path, flags);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
}

void fill_stat(const camera& cam, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    st->st_ino = 0x5e0000 + cam.cfg.number;
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_gid = 44; // the video group
    st->st_rdev = makedev(video_major, cam.cfg.number);
    st->st_blksize = 4096;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    st->st_atim = st->st_mtim = st->st_ctim = now;
}

// 1: filled, 0: not ours.
int stat_path(const char* path, struct stat* st)
{
    std::string node = node_of_path(path);
    if (node.empty())
        return 0;
    std::unique_lock<std::mutex> lock(state_lock());
    check_config();
    std::shared_ptr<camera> cam = find_camera(node);
    if (!cam)
        return 0;
    fill_stat(*cam, st);
    return 1;
}

int stat_fd(int fd, struct stat* st)
{
    if (!maybe_virtual(fd))
        return 0;
    std::unique_lock<std::mutex> lock(state_lock());
    instance* inst = lookup(fd, lock);
    if (!inst)
        return 0;
    fill_stat(*inst->cam, st);
    return 1;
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

bool is_dev_dir(const char* name)
{
    return name && (std::strcmp(name, "/dev") == 0 || std::strcmp(name, "/dev/") == 0);
}

// ---- /dev listing --------------------------------------------------------

struct dir_overlay {
    DIR* dir = nullptr;
    std::vector<std::string> extra;
    size_t next = 0;
    struct dirent ent;
};
std::mutex dir_lock; // guards dirs
dir_overlay* dirs[64];

// As with the state lock: a child forked while another thread was reading a
// listing of /dev would otherwise find dir_lock held for good, and readdir of any
// directory waits for it.
__attribute__((constructor)) void register_dir_fork_handlers()
{
    pthread_atfork([] { dir_lock.lock(); }, [] { dir_lock.unlock(); }, [] { dir_lock.unlock(); });
}

dir_overlay* find_overlay(DIR* d)
{
    for (auto* o : dirs)
        if (o && o->dir == d)
            return o;
    return nullptr;
}

struct dirent* overlay_readdir(DIR* d, struct dirent* (*real_readdir)(DIR*))
{
    std::unique_lock<std::mutex> lock(dir_lock);
    dir_overlay* o = find_overlay(d);
    if (!o) {
        lock.unlock();
        return real_readdir(d);
    }
    while (struct dirent* e = real_readdir(d)) {
        bool shadowed = false;
        for (const auto& name : o->extra)
            shadowed = shadowed || name == e->d_name;
        if (!shadowed)
            return e;
    }
    if (o->next >= o->extra.size())
        return nullptr;
    const std::string& name = o->extra[o->next++];
    std::memset(&o->ent, 0, sizeof o->ent);
    o->ent.d_ino = 0x5e0000 + std::strtoul(name.c_str() + 5, nullptr, 10);
    o->ent.d_off = static_cast<off_t>(0x7e000000 + o->next);
    o->ent.d_reclen = sizeof o->ent;
    o->ent.d_type = DT_CHR;
    std::snprintf(o->ent.d_name, sizeof o->ent.d_name, "%s", name.c_str());
    return &o->ent;
}

} // namespace

// ---- open and close ------------------------------------------------------

SIM_EXPORT int sim_open(const char* path, int flags, ...) __asm__("open");
int sim_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (has_mode_arg(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int, ...), open);
    return real_open(path, flags, mode);
}

SIM_EXPORT int sim_open64(const char* path, int flags, ...) __asm__("open64");
int sim_open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (has_mode_arg(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int, ...), open64);
    return real_open64(path, flags, mode);
}

SIM_EXPORT int sim___open_2(const char* path, int flags) __asm__("__open_2");
int sim___open_2(const char* path, int flags)
{
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int), open_2);
    return real_open_2(path, flags);
}

SIM_EXPORT int sim___open64_2(const char* path, int flags) __asm__("__open64_2");
int sim___open64_2(const char* path, int flags)
{
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int), open64_2);
    return real_open64_2(path, flags);
}

SIM_EXPORT int sim_openat(int dirfd, const char* path, int flags, ...) __asm__("openat");
int sim_openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (has_mode_arg(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int, ...), openat);
    return real_openat(dirfd, path, flags, mode);
}

SIM_EXPORT int sim_openat64(int dirfd, const char* path, int flags, ...) __asm__("openat64");
int sim_openat64(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (has_mode_arg(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int, ...), openat64);
    return real_openat64(dirfd, path, flags, mode);
}

SIM_EXPORT int sim___openat_2(int dirfd, const char* path, int flags) __asm__("__openat_2");
int sim___openat_2(int dirfd, const char* path, int flags)
{
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int), openat_2);
    return real_openat_2(dirfd, path, flags);
}

SIM_EXPORT int sim___openat64_2(int dirfd, const char* path, int flags) __asm__("__openat64_2");
int sim___openat64_2(int dirfd, const char* path, int flags)
{
    int fd = virtual_open(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int), openat64_2);
    return real_openat64_2(dirfd, path, flags);
}

SIM_EXPORT int sim_close(int fd) __asm__("close");
int sim_close(int fd)
{
    if (!closing_own_descriptor() && maybe_virtual(fd)) {
        std::unique_lock<std::mutex> lock(state_lock());
        if (instance* inst = lookup(fd, lock)) {
            std::string node = inst->cam->cfg.node;
            detach_fd(fd, lock);
            trace(node + " CLOSE fd=" + std::to_string(fd) + " -> 0");
        }
    }
    return real::close(fd);
}

// ---- descriptors ---------------------------------------------------------

SIM_EXPORT int sim_dup(int fd) __asm__("dup");
int sim_dup(int fd)
{
    int r = real::dup(fd);
    after_dup(fd, r);
    return r;
}

SIM_EXPORT int sim_dup2(int oldfd, int newfd) __asm__("dup2");
int sim_dup2(int oldfd, int newfd)
{
    REAL(int (*)(int, int), dup2);
    int r = real_dup2(oldfd, newfd);
    if (r >= 0)
        after_dup(oldfd, r);
    return r;
}

SIM_EXPORT int sim_dup3(int oldfd, int newfd, int flags) __asm__("dup3");
int sim_dup3(int oldfd, int newfd, int flags)
{
    REAL(int (*)(int, int, int), dup3);
    int r = real_dup3(oldfd, newfd, flags);
    if (r >= 0)
        after_dup(oldfd, r);
    return r;
}

namespace
{
int fcntl_common(int fd, int cmd, void* arg, const char* name)
{
    using fcntl_fn = int (*)(int, int, ...);
    auto real_fn = reinterpret_cast<fcntl_fn>(
        libc_entry(std::strcmp(name, "fcntl64") == 0 ? libc_fn::fcntl64 : libc_fn::fcntl));
    if (!real_fn)
        real_fn = reinterpret_cast<fcntl_fn>(libc_entry(libc_fn::fcntl));
    int r = real_fn(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0)
        after_dup(fd, r);
    return r;
}
} // namespace

SIM_EXPORT int sim_fcntl(int fd, int cmd, ...) __asm__("fcntl");
int sim_fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common(fd, cmd, arg, "fcntl");
}

SIM_EXPORT int sim_fcntl64(int fd, int cmd, ...) __asm__("fcntl64");
int sim_fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common(fd, cmd, arg, "fcntl64");
}

// ---- ioctl and mmap ------------------------------------------------------

SIM_EXPORT int sim_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
int sim_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (maybe_virtual(fd)) {
        std::unique_lock<std::mutex> lock(state_lock());
        if (instance* inst = lookup(fd, lock)) {
            std::shared_ptr<instance> keep = inst->shared_from_this();
            int err;
            try {
                err = handle_ioctl(*inst, fd, request, arg, lock);
            } catch (const std::exception&) {
                err = ENOMEM; // never let an exception cross into C callers
            }
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
    return real::ioctl(fd, request, arg);
}

namespace
{
void* mmap_common(void* addr, size_t len, int prot, int flags, int fd, off_t off, bool is64)
{
    if (!(flags & MAP_ANONYMOUS) && maybe_virtual(fd)) {
        std::unique_lock<std::mutex> lock(state_lock());
        if (instance* inst = lookup(fd, lock))
            return map_buffer(*inst->cam, addr, len, prot, flags, off);
    }
    if (is64) {
        REAL(void* (*)(void*, size_t, int, int, int, off_t), mmap64);
        return real_mmap64(addr, len, prot, flags, fd, off);
    }
    return real::mmap(addr, len, prot, flags, fd, off);
}
} // namespace

SIM_EXPORT void* sim_mmap(void* addr, size_t len, int prot, int flags, int fd,
                          off_t off) __asm__("mmap");
void* sim_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap_common(addr, len, prot, flags, fd, off, false);
}

SIM_EXPORT void* sim_mmap64(void* addr, size_t len, int prot, int flags, int fd,
                            off_t off) __asm__("mmap64");
void* sim_mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap_common(addr, len, prot, flags, fd, off, true);
}

// ---- stat ----------------------------------------------------------------

#define STAT_PATH_FN(name, type)                                                                   \
    SIM_EXPORT int sim_##name(const char* path, type* st) __asm__(#name);                          \
    int sim_##name(const char* path, type* st)                                                     \
    {                                                                                              \
        if (stat_path(path, reinterpret_cast<struct stat*>(st)))                                   \
            return 0;                                                                              \
        REAL(int (*)(const char*, type*), name);                                                   \
        return real_##name(path, st);                                                              \
    }
STAT_PATH_FN(stat, struct stat)
STAT_PATH_FN(stat64, struct stat64)
STAT_PATH_FN(lstat, struct stat)
STAT_PATH_FN(lstat64, struct stat64)

#define STAT_FD_FN(name, type)                                                                     \
    SIM_EXPORT int sim_##name(int fd, type* st) __asm__(#name);                                    \
    int sim_##name(int fd, type* st)                                                               \
    {                                                                                              \
        if (stat_fd(fd, reinterpret_cast<struct stat*>(st)))                                       \
            return 0;                                                                              \
        REAL(int (*)(int, type*), name);                                                           \
        return real_##name(fd, st);                                                                \
    }
STAT_FD_FN(fstat, struct stat)
STAT_FD_FN(fstat64, struct stat64)

#define STATAT_FN(name, type)                                                                      \
    SIM_EXPORT int sim_##name(int dirfd, const char* path, type* st, int flags) __asm__(#name);    \
    int sim_##name(int dirfd, const char* path, type* st, int flags)                               \
    {                                                                                              \
        if ((flags & AT_EMPTY_PATH) && path && !*path) {                                           \
            if (stat_fd(dirfd, reinterpret_cast<struct stat*>(st)))                                \
                return 0;                                                                          \
        } else if (stat_path(path, reinterpret_cast<struct stat*>(st))) {                          \
            return 0;                                                                              \
        }                                                                                          \
        REAL(int (*)(int, const char*, type*, int), name);                                         \
        return real_##name(dirfd, path, st, flags);                                                \
    }
STATAT_FN(fstatat, struct stat)
STATAT_FN(fstatat64, struct stat64)

// Programs built against glibc before 2.33 call these.
#define XSTAT_PATH_FN(name, id, type)                                                              \
    SIM_EXPORT int sim_##name(int ver, const char* path, type* st) __asm__(#name);                 \
    int sim_##name(int ver, const char* path, type* st)                                            \
    {                                                                                              \
        if (stat_path(path, reinterpret_cast<struct stat*>(st)))                                   \
            return 0;                                                                              \
        REAL(int (*)(int, const char*, type*), id);                                                \
        if (!real_##id) {                                                                          \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return real_##id(ver, path, st);                                                           \
    }
XSTAT_PATH_FN(__xstat, xstat, struct stat)
XSTAT_PATH_FN(__xstat64, xstat64, struct stat64)
XSTAT_PATH_FN(__lxstat, lxstat, struct stat)
XSTAT_PATH_FN(__lxstat64, lxstat64, struct stat64)

#define XSTAT_FD_FN(name, id, type)                                                                \
    SIM_EXPORT int sim_##name(int ver, int fd, type* st) __asm__(#name);                           \
    int sim_##name(int ver, int fd, type* st)                                                      \
    {                                                                                              \
        if (stat_fd(fd, reinterpret_cast<struct stat*>(st)))                                       \
            return 0;                                                                              \
        REAL(int (*)(int, int, type*), id);                                                        \
        if (!real_##id) {                                                                          \
            errno = ENOSYS;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
        return real_##id(ver, fd, st);                                                             \
    }
XSTAT_FD_FN(__fxstat, fxstat, struct stat)
XSTAT_FD_FN(__fxstat64, fxstat64, struct stat64)

SIM_EXPORT int sim_statx(int dirfd, const char* path, int flags, unsigned mask,
                         struct statx* sx) __asm__("statx");
int sim_statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx)
{
    struct stat st;
    bool ours =
        ((flags & AT_EMPTY_PATH) && path && !*path) ? stat_fd(dirfd, &st) : stat_path(path, &st);
    if (ours) {
        std::memset(sx, 0, sizeof *sx);
        sx->stx_mask = STATX_BASIC_STATS;
        sx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
        sx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
        sx->stx_uid = st.st_uid;
        sx->stx_gid = st.st_gid;
        sx->stx_mode = static_cast<uint16_t>(st.st_mode);
        sx->stx_ino = st.st_ino;
        sx->stx_atime.tv_sec = sx->stx_mtime.tv_sec = sx->stx_ctime.tv_sec = st.st_mtim.tv_sec;
        sx->stx_rdev_major = major(st.st_rdev);
        sx->stx_rdev_minor = minor(st.st_rdev);
        sx->stx_dev_major = major(st.st_dev);
        sx->stx_dev_minor = minor(st.st_dev);
        return 0;
    }
    REAL(int (*)(int, const char*, int, unsigned, struct statx*), statx);
    return real_statx(dirfd, path, flags, mask, sx);
}

SIM_EXPORT int sim_access(const char* path, int mode) __asm__("access");
int sim_access(const char* path, int mode)
{
    struct stat st;
    if (stat_path(path, &st))
        return 0;
    REAL(int (*)(const char*, int), access);
    return real_access(path, mode);
}

SIM_EXPORT int sim_faccessat(int dirfd, const char* path, int mode, int flags) __asm__("faccessat");
int sim_faccessat(int dirfd, const char* path, int mode, int flags)
{
    struct stat st;
    if (stat_path(path, &st))
        return 0;
    REAL(int (*)(int, const char*, int, int), faccessat);
    return real_faccessat(dirfd, path, mode, flags);
}

// ---- /dev listing --------------------------------------------------------

namespace
{
// Adds the virtual nodes to a listing of /dev.
DIR* overlay_dev(DIR* d)
{
    std::unique_ptr<dir_overlay> o;
    try {
        o = std::make_unique<dir_overlay>();
        o->dir = d;
        std::unique_lock<std::mutex> lock(state_lock());
        check_config();
        for (const auto& cam : state().cameras)
            o->extra.push_back(cam->cfg.node);
    } catch (const std::exception&) {
        return d; // out of memory: list only the real nodes
    }
    std::unique_lock<std::mutex> lock(dir_lock);
    for (auto& slot : dirs)
        if (!slot) {
            slot = o.release();
            return d;
        }
    return d; // too many listings open at once: this one shows only real nodes
}
} // namespace

SIM_EXPORT DIR* sim_opendir(const char* name) __asm__("opendir");
DIR* sim_opendir(const char* name)
{
    REAL(DIR * (*)(const char*), opendir);
    DIR* d = real_opendir(name);
    return d && is_dev_dir(name) ? overlay_dev(d) : d;
}

// std::filesystem lists a directory through openat() and fdopendir().
SIM_EXPORT DIR* sim_fdopendir(int fd) __asm__("fdopendir");
DIR* sim_fdopendir(int fd)
{
    REAL(DIR * (*)(int), fdopendir);
    DIR* d = real_fdopendir(fd);
    struct stat dir {
    }, dev{};
    if (d && real::fstat(fd, &dir) == 0 && real::stat("/dev", &dev) == 0 &&
        dir.st_dev == dev.st_dev && dir.st_ino == dev.st_ino)
        return overlay_dev(d);
    return d;
}

SIM_EXPORT struct dirent* sim_readdir(DIR* d) __asm__("readdir");
struct dirent* sim_readdir(DIR* d)
{
    REAL(struct dirent * (*)(DIR*), readdir);
    return overlay_readdir(d, real_readdir);
}

SIM_EXPORT struct dirent64* sim_readdir64(DIR* d) __asm__("readdir64");
struct dirent64* sim_readdir64(DIR* d)
{
    static_assert(sizeof(struct dirent) == sizeof(struct dirent64), "64-bit layout expected");
    REAL(struct dirent * (*)(DIR*), readdir64);
    return reinterpret_cast<struct dirent64*>(overlay_readdir(d, real_readdir64));
}

SIM_EXPORT int sim_closedir(DIR* d) __asm__("closedir");
int sim_closedir(DIR* d)
{
    {
        std::unique_lock<std::mutex> lock(dir_lock);
        for (auto& slot : dirs)
            if (slot && slot->dir == d) {
                delete slot;
                slot = nullptr;
            }
    }
    REAL(int (*)(DIR*), closedir);
    return real_closedir(d);
}

namespace
{
using dirent_filter = int (*)(const struct dirent*);
using dirent_compar = int (*)(const struct dirent**, const struct dirent**);

int scan_dev(const char* dir, struct dirent*** list, dirent_filter filter, dirent_compar compar)
{
    DIR* d = sim_opendir(dir);
    if (!d)
        return -1;
    size_t n = 0, cap = 0;
    struct dirent** out = nullptr;
    while (struct dirent* e = sim_readdir(d)) {
        if (filter && !filter(e))
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 32;
            auto* grown = static_cast<struct dirent**>(std::realloc(out, cap * sizeof *out));
            if (!grown)
                break;
            out = grown;
        }
        auto* copy = static_cast<struct dirent*>(std::malloc(sizeof *e));
        if (!copy)
            break;
        std::memcpy(copy, e, sizeof *e);
        out[n++] = copy;
    }
    sim_closedir(d);
    if (compar && n > 1)
        std::qsort(out, n, sizeof *out,
                   reinterpret_cast<int (*)(const void*, const void*)>(compar));
    *list = out;
    return static_cast<int>(n);
}
} // namespace

SIM_EXPORT int sim_scandir(const char* dir, struct dirent*** list, dirent_filter filter,
                           dirent_compar compar) __asm__("scandir");
int sim_scandir(const char* dir, struct dirent*** list, dirent_filter filter, dirent_compar compar)
{
    if (is_dev_dir(dir))
        return scan_dev(dir, list, filter, compar);
    REAL(int (*)(const char*, struct dirent***, dirent_filter, dirent_compar), scandir);
    return real_scandir(dir, list, filter, compar);
}

SIM_EXPORT int sim_scandir64(const char* dir, struct dirent*** list, dirent_filter filter,
                             dirent_compar compar) __asm__("scandir64");
int sim_scandir64(const char* dir, struct dirent*** list, dirent_filter filter,
                  dirent_compar compar)
{
    if (is_dev_dir(dir))
        return scan_dev(dir, list, filter, compar);
    REAL(int (*)(const char*, struct dirent***, dirent_filter, dirent_compar), scandir64);
    return real_scandir64(dir, list, filter, compar);
}

// ---- sysfs through stdio -------------------------------------------------

namespace
{
FILE* sysfs_fopen(const char* path, const char* mode)
{
    if (!path || std::strncmp(path, "/sys/", 5) != 0 || !mode || mode[0] != 'r' ||
        std::strchr(mode, '+'))
        return nullptr;
    unique_fd fd(sysfs_open(path));
    if (!fd)
        return nullptr;
    FILE* f = fdopen(fd.get(), "r");
    if (f)
        fd.release(); // the stream owns it now
    return f;
}
} // namespace

SIM_EXPORT FILE* sim_fopen(const char* path, const char* mode) __asm__("fopen");
FILE* sim_fopen(const char* path, const char* mode)
{
    if (FILE* f = sysfs_fopen(path, mode))
        return f;
    REAL(FILE * (*)(const char*, const char*), fopen);
    return real_fopen(path, mode);
}

SIM_EXPORT FILE* sim_fopen64(const char* path, const char* mode) __asm__("fopen64");
FILE* sim_fopen64(const char* path, const char* mode)
{
    if (FILE* f = sysfs_fopen(path, mode))
        return f;
    REAL(FILE * (*)(const char*, const char*), fopen64);
    return real_fopen64(path, mode);
}
