// SPDX-License-Identifier: LGPL-2.1-or-later
// Tables whose nvbuf_utils backend looks up a JetPack 5 function: the NVMM
// guard must reject them, as a JetPack 4 board would fail that lookup.
struct nvbuf_utils_api {
    entry_point create_ex{"NvBufferCreateEx"};
    entry_point allocate{"NvBufSurfaceAllocate"};
};

struct nvbufsurface_api {
    entry_point allocate{"NvBufSurfaceAllocate"};
};
