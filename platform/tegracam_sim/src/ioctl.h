// SPDX-License-Identifier: LGPL-2.1-or-later
// The ioctls of a virtual node, dispatched through one table.
#pragma once

#include "sim.h"

namespace tegracam_sim
{

// One ioctl call on a virtual node, lock held. A handler fills in the trace text
// as it goes; the dispatcher writes the line.
struct ioctl_call {
    instance& inst;
    int fd;
    camera& cam;
    unsigned long request;
    std::unique_lock<std::mutex>& lock;
    trace_text& detail;
};

using ioctl_handler = int (*)(ioctl_call& call, void* arg);

} // namespace tegracam_sim
