// SPDX-License-Identifier: LGPL-2.1-or-later
// Streaming: buffers, their queues and the producer thread that fills them.
#pragma once

#include "ioctl.h"

namespace tegracam_sim
{

// The streaming ioctls.
int reqbufs(ioctl_call& c, void* arg);
int querybuf(ioctl_call& c, void* arg);
int qbuf(ioctl_call& c, void* arg);
int dqbuf(ioctl_call& c, void* arg);
int expbuf(ioctl_call& c, void* arg);
int streamon(ioctl_call& c, void* arg);
int streamoff(ioctl_call& c, void* arg);

} // namespace tegracam_sim
