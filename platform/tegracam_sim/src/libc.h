// SPDX-License-Identifier: LGPL-2.1-or-later
// libc's own entry points behind the ones the virtual camera replaces.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace tegracam_sim
{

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
    X(fopen64, "fopen64")                                                                          \
    X(read, "read")                                                                                \
    X(read_chk, "__read_chk")                                                                      \
    X(write, "write")

// Names libc functions by index and gives the driver a direct way to call them. One list of pairs
// produces both this enum and the table of symbol strings in libc.cpp, so an enum value is also
// the slot of its address. The table is filled in one go with dlsym and RTLD_NEXT, at load or on
// the first lookup, and libc_entry then only reads a slot. The functions in real fetch their slot
// on each call, cast it to the libc signature and pass the arguments on, so they bypass the
// driver's own replacements.
enum class libc_fn {
#define TEGRACAM_SIM_LIBC_ID(id, symbol) id,
    // Each pair becomes one enumerator, numbered from 0 in list order. Because count follows the
    // last one, it equals the number of pairs and sizes the arrays in libc.cpp. A new function
    // therefore needs only a new pair in the list.
    TEGRACAM_SIM_LIBC(TEGRACAM_SIM_LIBC_ID)
#undef TEGRACAM_SIM_LIBC_ID
        count
};

// libc's own entry point, or null when this libc has none (__xstat since glibc 2.33).
// All are looked up together, once, before our lock is ever taken: any thread
// may make the first call.
void* libc_entry(libc_fn fn);
// Costs one atomic load once the table is filled, so repeated calls are cheap. When dlsym itself
// calls back in on the same thread, it returns at once with the table still incomplete, which
// prevents endless recursion.
void resolve_libc();

// The libc functions the driver itself calls on its own descriptors.
namespace real
{
// The mode is passed on every call, since libc's open is variadic and reads it only when the flags
// can create a file.
int open(const char* path, int flags, mode_t mode);
// Goes straight to libc, so the driver's replacement of close does not run for this descriptor.
int close(int fd);
// The argument is a plain pointer here, while libc's own prototype is variadic. A request that
// takes no argument ignores it.
int ioctl(int fd, unsigned long request, void* arg);
// Failure is MAP_FAILED, as from libc, and not a null pointer.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
// Returns libc's result unchanged, with errno as libc left it; the other functions here do the
// same.
int fstat(int fd, struct stat* st);
// Follows symbolic links, as libc's stat does.
int stat(const char* path, struct stat* st);
// The argument is a long, so a command that takes a pointer needs a cast by the caller. Commands
// without an argument ignore it.
int fcntl(int fd, int cmd, long arg);
// The new descriptor shares its file offset and status flags with the old one, but has to be
// closed separately.
int dup(int fd);
// May return fewer bytes than asked for, and 0 at end of file.
ssize_t read(int fd, void* buf, size_t n);
// May write fewer bytes than asked for, so the result has to be compared with n where that
// matters.
ssize_t write(int fd, const void* buf, size_t n);
} // namespace real

// Binds real_<id> to libc's entry point of that name, as the type given.
#define REAL(type, id) const auto real_##id = reinterpret_cast<type>(libc_entry(libc_fn::id))

} // namespace tegracam_sim
