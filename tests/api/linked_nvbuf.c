// SPDX-License-Identifier: LGPL-2.1-or-later
// A module that links the buffer library instead of opening it at run time:
// the NVMM guard must reject it.
#include <nvbuf_utils.h>

int kavo_guard_linked_nvbuf(int fd)
{
    return NvBufferDestroy(fd);
}
