// SPDX-License-Identifier: LGPL-2.1-or-later
// The descriptors that stand for open virtual nodes. Each is the read end of a
// pipe, so that select, poll and epoll work on it; a table indexed by number
// maps it to its open file.
#pragma once

#include "sim.h"

#include <sys/types.h>

namespace tegracam_sim
{

// Opens a virtual node or sysfs attribute; -2 when path is none of ours.
int open_virtual(const char* path, int flags);
// Forgets fd before libc closes it.
void close_virtual(int fd);
// newfd now refers to what oldfd refers to.
void after_dup(int oldfd, int newfd);
// True when fd is a virtual node; result is then what ioctl() returns.
bool ioctl_virtual(int fd, unsigned long request, void* arg, int& result);
// True when fd is a virtual node: a capture node without read/write I/O, so
// read() and write() fail with EINVAL.
bool rw_virtual(int fd);
bool mmap_virtual(void* addr, size_t len, int prot, int flags, int fd, off_t off, void*& result);

} // namespace tegracam_sim
