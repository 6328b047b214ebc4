// SPDX-License-Identifier: LGPL-2.1-or-later
// Makes a process look like a long-running server: many descriptors already
// open, so that every descriptor opened afterwards lies past select's limit.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavo_test
{

class fd_ballast
{
public:
    // Raises the soft descriptor limit as far as needed (and allowed), then
    // opens /dev/null until `count` are held. ok() tells whether it worked.
    explicit fd_ballast(int count, int headroom = 512)
    {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
            why_ = "getrlimit failed";
            return;
        }
        const rlim_t wanted = rlim_t(count) + rlim_t(headroom) + rlim_t(FD_SETSIZE);
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) {
                why_ = "descriptor limit " + std::to_string(lim.rlim_max) + " too low";
                return;
            }
            rlimit raised = lim;
            raised.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                why_ = "setrlimit failed";
                return;
            }
            restore_ = lim;
            raised_ = true;
        }
        for (int i = 0; i < count; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                why_ = "open /dev/null failed";
                return;
            }
            fds_.push_back(fd);
        }
    }
    ~fd_ballast()
    {
        for (int fd : fds_)
            ::close(fd);
        if (raised_)
            ::setrlimit(RLIMIT_NOFILE, &restore_);
    }
    fd_ballast(const fd_ballast&) = delete;
    fd_ballast& operator=(const fd_ballast&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // The descriptor the next open would get.
    static int next_descriptor()
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
    std::string why_;
    rlimit restore_{};
    bool raised_ = false;
};

// Caps the soft descriptor limit at 1 while alive: poll and select on more
// descriptors than that fail (EINVAL), as no driver fault can make them.
// Descriptors already open stay usable.
class poll_limit
{
public:
    poll_limit()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 1;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~poll_limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    poll_limit(const poll_limit&) = delete;
    poll_limit& operator=(const poll_limit&) = delete;

private:
    rlimit saved_{};
};

// Descriptors this process holds now.
inline size_t open_descriptor_count()
{
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// What each descriptor this process holds now refers to ("7 -> socket:[123]"),
// for the messages of tests that count them.
inline std::vector<std::string> open_descriptor_targets()
{
    std::vector<std::string> out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
        }
        ::closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace kavo_test
