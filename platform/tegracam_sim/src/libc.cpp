// SPDX-License-Identifier: LGPL-2.1-or-later
// libc's own entry points behind ours. Any thread may make the first call, and
// calls come in before our constructors ran (from other libraries' constructors,
// from a sanitizer runtime starting up), so the table is zero-initialised
// atomics that are filled once, all together, without a lock.
#include "libc.h"

#include <atomic>

#include <dlfcn.h>

#include <cstddef>

namespace tegracam_sim
{
namespace
{

constexpr size_t entry_count = static_cast<size_t>(libc_fn::count);

constexpr const char* symbols[entry_count] = {
#define TEGRACAM_SIM_LIBC_SYMBOL(id, symbol) symbol,
    TEGRACAM_SIM_LIBC(TEGRACAM_SIM_LIBC_SYMBOL)
#undef TEGRACAM_SIM_LIBC_SYMBOL
};

std::atomic<void*> entries[entry_count];
std::atomic<bool> resolved{false};

// Set while this thread is inside dlsym, should dlsym call one of our entry points.
__attribute__((tls_model("initial-exec"))) thread_local bool resolving = false;

void resolve_all()
{
    if (resolving)
        return;
    resolving = true;
    // Threads that get here together all store the same addresses.
    for (size_t i = 0; i < entry_count; ++i)
        entries[i].store(dlsym(RTLD_NEXT, symbols[i]), std::memory_order_relaxed);
    resolving = false;
    resolved.store(true, std::memory_order_release);
}

__attribute__((constructor)) void resolve_at_load()
{
    resolve_all();
}

template <typename Fn> Fn entry(libc_fn fn)
{
    return reinterpret_cast<Fn>(libc_entry(fn));
}

} // namespace

void resolve_libc()
{
    if (!resolved.load(std::memory_order_acquire))
        resolve_all();
}

void* libc_entry(libc_fn fn)
{
    const auto i = static_cast<size_t>(fn);
    if (!resolved.load(std::memory_order_acquire)) {
        resolve_all();
        if (resolving) { // called back from inside dlsym: this one entry alone
            void* p = entries[i].load(std::memory_order_relaxed);
            return p ? p : dlsym(RTLD_NEXT, symbols[i]);
        }
    }
    return entries[i].load(std::memory_order_relaxed);
}

namespace real
{
int open(const char* path, int flags, mode_t mode)
{
    return entry<int (*)(const char*, int, ...)>(libc_fn::open)(path, flags, mode);
}
int close(int fd)
{
    return entry<int (*)(int)>(libc_fn::close)(fd);
}
int ioctl(int fd, unsigned long request, void* arg)
{
    return entry<int (*)(int, unsigned long, ...)>(libc_fn::ioctl)(fd, request, arg);
}
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return entry<void* (*)(void*, size_t, int, int, int, off_t)>(libc_fn::mmap)(addr, len, prot,
                                                                                flags, fd, off);
}
int fstat(int fd, struct stat* st)
{
    return entry<int (*)(int, struct stat*)>(libc_fn::fstat)(fd, st);
}
int stat(const char* path, struct stat* st)
{
    return entry<int (*)(const char*, struct stat*)>(libc_fn::stat)(path, st);
}
int fcntl(int fd, int cmd, long arg)
{
    return entry<int (*)(int, int, ...)>(libc_fn::fcntl)(fd, cmd, arg);
}
int dup(int fd)
{
    return entry<int (*)(int)>(libc_fn::dup)(fd);
}
ssize_t read(int fd, void* buf, size_t n)
{
    return entry<ssize_t (*)(int, void*, size_t)>(libc_fn::read)(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n)
{
    return entry<ssize_t (*)(int, const void*, size_t)>(libc_fn::write)(fd, buf, n);
}
} // namespace real

} // namespace tegracam_sim
