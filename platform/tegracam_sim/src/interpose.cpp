// SPDX-License-Identifier: LGPL-2.1-or-later
// Entry points that replace libc's while the virtual camera is preloaded. Each
// one looks at its argument first and hands everything that is not a virtual
// node straight to libc, without taking a lock.
//
// The functions are bound to their libc names with asm labels, so that their
// C++ names do not clash with the declarations in the system headers.
#include "fd_table.h"
#include "libc.h"
#include "nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// An asm label may stand on a declaration but not on a function definition, which is why each
// entry point is declared with its label first and defined after. Default visibility keeps the
// symbol in the dynamic table even in a build that hides symbols by default; without it the loader
// could not bind a program's call here. The definitions share one order: ask the virtual side
// first, then fetch libc's own function through REAL or the real namespace and pass the arguments
// on.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tegracam_sim;

namespace
{
// Tells whether the caller passed the optional mode argument. O_TMPFILE contains the O_DIRECTORY
// bit, so all of its bits are compared: a plain test for non-zero would take an O_DIRECTORY open
// for a file creation and read an argument that was not passed.
bool has_mode_arg(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}
} // namespace

// ---- open and close ------------------------------------------------------

SIM_EXPORT int sim_open(const char* path, int flags, ...) __asm__("open");
// The mode is read only when the flags promise one, since va_arg on a missing argument is
// undefined. It stays 0 otherwise, and libc ignores it then.
int sim_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (has_mode_arg(flags)) {
        va_list ap;
        va_start(ap, flags);
        // mode_t is an unsigned int on Linux, so it passes through the variable arguments
        // unpromoted and may be read back under its own type.
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // -2 means that the path is not a virtual one. Any other result goes to the caller as it
    // stands, -1 included, so a failed open of a virtual node does not fall through to the real
    // /dev.
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int, ...), open);
    return real_open(path, flags, mode);
}

// Programs built with 64-bit file offsets bind to this name instead of open. It needs its own
// entry point, and it calls libc's open64 so that the flags are treated as that function would
// treat them.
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
    // Same contract as in sim_open: -2 goes on to libc, anything else is final.
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int, ...), open64);
    return real_open64(path, flags, mode);
}

// With _FORTIFY_SOURCE, glibc's headers turn a two-argument open whose flags are not known at
// compile time into this call. It has no mode parameter; libc's version aborts when the flags
// would need one, and that check is left to it for paths that are not virtual.
SIM_EXPORT int sim___open_2(const char* path, int flags) __asm__("__open_2");
int sim___open_2(const char* path, int flags)
{
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    // The identifiers given to REAL drop the leading underscores of the libc symbol: open_2 stands
    // for __open_2.
    REAL(int (*)(const char*, int), open_2);
    return real_open_2(path, flags);
}

// The fortified form of open64, with the same path through open_virtual as sim___open_2.
SIM_EXPORT int sim___open64_2(const char* path, int flags) __asm__("__open64_2");
int sim___open64_2(const char* path, int flags)
{
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(const char*, int), open64_2);
    return real_open64_2(path, flags);
}

// The C++ library and many programs open files through openat, so a node has to be caught here as
// well as in sim_open.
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
    // The virtual side gets the path without dirfd, so a node is recognised by the path string
    // alone. dirfd matters only in the call to libc below.
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int, ...), openat);
    return real_openat(dirfd, path, flags, mode);
}

// The 64-bit offset name of openat. The mode is handled as in sim_open: read when has_mode_arg
// says so, 0 otherwise.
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
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int, ...), openat64);
    return real_openat64(dirfd, path, flags, mode);
}

// The fortified form of openat, called when the flags are not a compile-time constant and no mode
// was given.
SIM_EXPORT int sim___openat_2(int dirfd, const char* path, int flags) __asm__("__openat_2");
int sim___openat_2(int dirfd, const char* path, int flags)
{
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int), openat_2);
    return real_openat_2(dirfd, path, flags);
}

// The fortified form of openat64; it differs from sim___openat_2 in the libc function it falls
// back to.
SIM_EXPORT int sim___openat64_2(int dirfd, const char* path, int flags) __asm__("__openat64_2");
int sim___openat64_2(int dirfd, const char* path, int flags)
{
    int fd = open_virtual(path, flags);
    if (fd != -2)
        return fd;
    REAL(int (*)(int, const char*, int), openat64_2);
    return real_openat64_2(dirfd, path, flags);
}

SIM_EXPORT int sim_close(int fd) __asm__("close");
int sim_close(int fd)
{
    // The table entry goes before the descriptor does. Once libc has closed fd, another thread may
    // be given the same number at once, and a later clean-up would then strike out the new file
    // instead of the old one. The real close runs for virtual descriptors too, so the number is
    // released in either case.
    close_virtual(fd);
    return real::close(fd);
}

// ---- descriptors ---------------------------------------------------------

SIM_EXPORT int sim_dup(int fd) __asm__("dup");
int sim_dup(int fd)
{
    // The copy is made by libc first, because its number is not known before. after_dup then
    // learns of the pair; it is also called when dup failed, so it has to accept r = -1.
    int r = real::dup(fd);
    after_dup(fd, r);
    return r;
}

SIM_EXPORT int sim_dup2(int oldfd, int newfd) __asm__("dup2");
int sim_dup2(int oldfd, int newfd)
{
    // dup2 closes newfd inside the kernel, without passing through sim_close. after_dup is
    // therefore called for every successful copy, virtual source or not: it is the one place where
    // the table can learn that newfd now stands for another file. dup2(5, 5) succeeds without
    // changing anything and arrives there as the pair 5, 5.
    REAL(int (*)(int, int), dup2);
    int r = real_dup2(oldfd, newfd);
    if (r >= 0)
        after_dup(oldfd, r);
    return r;
}

SIM_EXPORT int sim_dup3(int oldfd, int newfd, int flags) __asm__("dup3");
int sim_dup3(int oldfd, int newfd, int flags)
{
    // As sim_dup2, except that equal numbers fail with EINVAL in the kernel and so do not reach
    // after_dup.
    REAL(int (*)(int, int, int), dup3);
    int r = real_dup3(oldfd, newfd, flags);
    if (r >= 0)
        after_dup(oldfd, r);
    return r;
}

namespace
{
// Serves both fcntl names. The argument travels as a pointer-sized value whatever the command, so
// an int such as the lowest number for F_DUPFD and a struct flock pointer take the same way.
int fcntl_common(int fd, int cmd, void* arg, libc_fn which)
{
    using fcntl_fn = int (*)(int, int, ...);
    auto real_fn = reinterpret_cast<fcntl_fn>(libc_entry(which));
    // glibc has exported fcntl64 since 2.28. On an older one the lookup gives null, and plain
    // fcntl stands in.
    if (!real_fn)
        real_fn = reinterpret_cast<fcntl_fn>(libc_entry(libc_fn::fcntl));
    int r = real_fn(fd, cmd, arg);
    // Both duplicating commands create a descriptor just as dup does. If they were not reported,
    // ioctl and mmap on the copy would not be recognised as belonging to the camera.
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
    // Read whether or not the command takes an argument, since a wrapper cannot tell for every
    // command. For one without, such as F_GETFD, the value is meaningless and the kernel ignores
    // it.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common(fd, cmd, arg, libc_fn::fcntl);
}

SIM_EXPORT int sim_fcntl64(int fd, int cmd, ...) __asm__("fcntl64");
int sim_fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl_common(fd, cmd, arg, libc_fn::fcntl64);
}

// ---- read and write ------------------------------------------------------

SIM_EXPORT ssize_t sim_read(int fd, void* buf, size_t n) __asm__("read");
ssize_t sim_read(int fd, void* buf, size_t n)
{
    // The V4L2 core answers EINVAL to read() on a node without read support, and querycap in
    // ioctl.cpp does not announce V4L2_CAP_READWRITE either. The two have to agree.
    if (rw_virtual(fd)) {
        errno = EINVAL;
        return -1;
    }
    return real::read(fd, buf, n);
}

// The fortified form of read, which also gets the size of the destination. The virtual test comes
// first, so such a descriptor gives EINVAL even when n exceeds buflen; for others libc makes that
// check and aborts.
SIM_EXPORT ssize_t sim___read_chk(int fd, void* buf, size_t n, size_t buflen) __asm__("__read_chk");
ssize_t sim___read_chk(int fd, void* buf, size_t n, size_t buflen)
{
    if (rw_virtual(fd)) {
        errno = EINVAL;
        return -1;
    }
    REAL(ssize_t(*)(int, void*, size_t, size_t), read_chk);
    return real_read_chk(fd, buf, n, buflen);
}

SIM_EXPORT ssize_t sim_write(int fd, const void* buf, size_t n) __asm__("write");
ssize_t sim_write(int fd, const void* buf, size_t n)
{
    // Refused like a read: frames leave a node through its buffers, and nothing can be written to
    // it.
    if (rw_virtual(fd)) {
        errno = EINVAL;
        return -1;
    }
    return real::write(fd, buf, n);
}

// ---- ioctl and mmap ------------------------------------------------------

SIM_EXPORT int sim_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
int sim_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // Requests without an argument, such as VIDIOC_LOG_STATUS, leave this value undefined. It must
    // not be followed before the request is known to carry a structure.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int result;
    // The handlers in ioctl.cpp return a positive errno value, while the caller of ioctl expects
    // -1 and errno. Since result is returned untouched, that translation has to be done by the
    // time ioctl_virtual comes back.
    if (ioctl_virtual(fd, request, arg, result))
        return result;
    return real::ioctl(fd, request, arg);
}

namespace
{
// Both mmap names share the virtual path and differ only in the libc function that serves other
// descriptors. off_t is used for either, which relies on a 64-bit off_t.
void* mmap_common(void* addr, size_t len, int prot, int flags, int fd, off_t off, bool is64)
{
    void* result;
    // The return value says whether the mapping was a virtual one, and result holds the address or
    // the failure. They are kept apart because MAP_FAILED is a valid answer for a virtual
    // descriptor and must not lead to a second try through libc.
    if (mmap_virtual(addr, len, prot, flags, fd, off, result))
        return result;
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
// The casts in these families write a struct stat64 through a struct stat pointer, which needs
// both to have one layout, as on 64-bit Linux. stat and lstat ask the same question, so a virtual
// path gives one answer with or without following links. The fstatat forms treat an empty path
// with AT_EMPTY_PATH as the descriptor itself. The __xstat forms ignore the version number for
// virtual files and set ENOSYS when libc lacks the symbol.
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
    // An empty path with AT_EMPTY_PATH asks about dirfd itself, so the descriptor is looked up;
    // otherwise the path is. The path is tested for null before its first character is read.
    bool ours =
        ((flags & AT_EMPTY_PATH) && path && !*path) ? stat_fd(dirfd, &st) : stat_path(path, &st);
    if (ours) {
        // The answer is built from the struct stat that the other stat calls give, so statx cannot
        // disagree with them. The requested mask is not consulted for a virtual file.
        stat_to_statx(st, sx);
        return 0;
    }
    REAL(int (*)(int, const char*, int, unsigned, struct statx*), statx);
    return real_statx(dirfd, path, flags, mask, sx);
}

SIM_EXPORT int sim_access(const char* path, int mode) __asm__("access");
int sim_access(const char* path, int mode)
{
    // Existence is enough: a path that stat_path knows is reported accessible whatever mode asks
    // for. st is filled merely because the lookup needs somewhere to write.
    struct stat st;
    if (stat_path(path, &st))
        return 0;
    REAL(int (*)(const char*, int), access);
    return real_access(path, mode);
}

SIM_EXPORT int sim_faccessat(int dirfd, const char* path, int mode, int flags) __asm__("faccessat");
int sim_faccessat(int dirfd, const char* path, int mode, int flags)
{
    // The same test as in sim_access, on the path without dirfd.
    struct stat st;
    if (stat_path(path, &st))
        return 0;
    REAL(int (*)(int, const char*, int, int), faccessat);
    return real_faccessat(dirfd, path, mode, flags);
}

// ---- /dev listing --------------------------------------------------------

SIM_EXPORT DIR* sim_opendir(const char* name) __asm__("opendir");
DIR* sim_opendir(const char* name)
{
    // The real directory is opened first and the overlay laid over it, so the listing can hold
    // real and virtual entries. If that open fails, null and libc's errno go back unchanged.
    REAL(DIR * (*)(const char*), opendir);
    DIR* d = real_opendir(name);
    return d && is_dev_dir(name) ? overlay_dev(d) : d;
}

// std::filesystem lists a directory through openat() and fdopendir().
SIM_EXPORT DIR* sim_fdopendir(int fd) __asm__("fdopendir");
DIR* sim_fdopendir(int fd)
{
    // No name is given here, so the descriptor is what identifies the directory. It is tested
    // after the stream exists, as overlay_dev needs the DIR.
    REAL(DIR * (*)(int), fdopendir);
    DIR* d = real_fdopendir(fd);
    return d && is_dev_dir(fd) ? overlay_dev(d) : d;
}

SIM_EXPORT struct dirent* sim_readdir(DIR* d) __asm__("readdir");
struct dirent* sim_readdir(DIR* d)
{
    // Called for every directory stream, overlaid or not; overlay_readdir gets libc's function so
    // that it can fetch real entries itself.
    REAL(struct dirent * (*)(DIR*), readdir);
    return overlay_readdir(d, real_readdir);
}

SIM_EXPORT struct dirent64* sim_readdir64(DIR* d) __asm__("readdir64");
struct dirent64* sim_readdir64(DIR* d)
{
    // One overlay serves both names by treating dirent64 as dirent, which holds while the two
    // match. The assertion stops a build for a 32-bit layout, where they would not.
    static_assert(sizeof(struct dirent) == sizeof(struct dirent64), "64-bit layout expected");
    REAL(struct dirent * (*)(DIR*), readdir64);
    return reinterpret_cast<struct dirent64*>(overlay_readdir(d, real_readdir64));
}

SIM_EXPORT int sim_closedir(DIR* d) __asm__("closedir");
int sim_closedir(DIR* d)
{
    // Forgotten before the stream is closed: closedir frees the DIR, and another opendir may get
    // the same address, which would then still be taken for the old overlay.
    forget_overlay(d);
    REAL(int (*)(DIR*), closedir);
    return real_closedir(d);
}

using dirent_filter = int (*)(const struct dirent*);
using dirent_compar = int (*)(const struct dirent**, const struct dirent**);

SIM_EXPORT int sim_scandir(const char* dir, struct dirent*** list, dirent_filter filter,
                           dirent_compar compar) __asm__("scandir");
int sim_scandir(const char* dir, struct dirent*** list, dirent_filter filter, dirent_compar compar)
{
    // glibc's scandir reads the directory through internal calls that do not pass through
    // sim_opendir and sim_readdir, so the listing of /dev has to be replaced as a whole.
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
    // The list is typed as dirent here too, which rests on the equal layouts asserted in
    // sim_readdir64.
    if (is_dev_dir(dir))
        return scan_dev(dir, list, filter, compar);
    REAL(int (*)(const char*, struct dirent***, dirent_filter, dirent_compar), scandir64);
    return real_scandir64(dir, list, filter, compar);
}

// ---- sysfs through stdio -------------------------------------------------

SIM_EXPORT FILE* sim_fopen(const char* path, const char* mode) __asm__("fopen");
FILE* sim_fopen(const char* path, const char* mode)
{
    // fopen opens its file inside libc without calling the replaced open, so the virtual sysfs
    // files need this entry of their own. Null from sysfs_fopen leads on to the real fopen, which
    // then sets errno if the path does not exist.
    if (FILE* f = sysfs_fopen(path, mode))
        return f;
    REAL(FILE * (*)(const char*, const char*), fopen);
    return real_fopen(path, mode);
}

SIM_EXPORT FILE* sim_fopen64(const char* path, const char* mode) __asm__("fopen64");
FILE* sim_fopen64(const char* path, const char* mode)
{
    // As in sim_fopen, for programs built with 64-bit file offsets.
    if (FILE* f = sysfs_fopen(path, mode))
        return f;
    REAL(FILE * (*)(const char*, const char*), fopen64);
    return real_fopen64(path, mode);
}
