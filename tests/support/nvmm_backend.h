// SPDX-License-Identifier: LGPL-2.1-or-later
// Which NVMM memory a test run covers, and reading either kind.
#pragma once

#include "gst_nv_v4l2_allocator.h"
#include "gst_nvbufsurface_allocator.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>

namespace kavo_test
{

enum class nvmm_backend { nvbuf_utils, nvbufsurface };

// The backend named by KAVO_TEST_NVMM_BACKEND ("nvbuf_utils", the default, or
// "nvbufsurface"), which the test's registration sets: each NVMM test runs
// once per backend.
inline nvmm_backend tested_nvmm_backend()
{
    const char* name = std::getenv("KAVO_TEST_NVMM_BACKEND");
    return name && std::strcmp(name, "nvbufsurface") == 0 ? nvmm_backend::nvbufsurface
                                                          : nvmm_backend::nvbuf_utils;
}

// The memory type NVMM memories of the tested backend have.
inline const char* tested_nvmm_memory_type()
{
    return tested_nvmm_backend() == nvmm_backend::nvbufsurface ? GST_NVBUFSURFACE_MEMORY_TYPE
                                                               : "nvarguscam";
}

// The DMA-buffer descriptor of an NVMM memory of either kind: the first
// field of the record it maps to, or the first surface of the NvBufSurface
// it maps to; -1 for none.
inline int nvmm_descriptor(GstMemory* mem)
{
    GstMapInfo info;
    if (mem == nullptr || !gst_memory_map(mem, &info, GST_MAP_READ)) {
        return -1;
    }
    int fd = -1;
    if (gst_memory_is_type(mem, "nvarguscam") && info.size == sizeof(GstNvmmRecord)) {
        fd = reinterpret_cast<const GstNvmmRecord*>(info.data)->dmabuf_fd;
    } else if (gst_memory_is_type(mem, GST_NVBUFSURFACE_MEMORY_TYPE) &&
               info.size == sizeof(NvBufSurface)) {
        const auto* surf = reinterpret_cast<const NvBufSurface*>(info.data);
        if (surf->surfaceList != nullptr) {
            fd = static_cast<int>(surf->surfaceList[0].bufferDesc);
        }
    }
    gst_memory_unmap(mem, &info);
    return fd;
}

// Pitch of the last buffer an NVMM allocator of either kind made.
inline guint nvmm_allocator_pitch(GstAllocator* allocator)
{
    return g_str_equal(allocator->mem_type, "nvarguscam")
               ? gst_nvmemory_allocator_get_pitch(allocator)
               : gst_nvbufsurface_allocator_get_pitch(allocator);
}

} // namespace kavo_test
