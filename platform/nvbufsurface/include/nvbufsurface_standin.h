// SPDX-License-Identifier: LGPL-2.1-or-later
// What the NvBufSurface stand-in tells a test beyond the board's API. Boards
// have no such entry point: tests look it up in the loaded stand-in.
#pragma once

#include "nvbufsurface.h"

#ifdef __cplusplus
extern "C" {
#endif

// How often NvBufSurfaceAllocate was called, and in *last (when given) the
// parameters of the latest call, also of one that failed.
unsigned kavo_standin_nvbufsurface_allocate_calls(NvBufSurfaceAllocateParams* last);

#ifdef __cplusplus
}
#endif
