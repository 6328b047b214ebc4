// SPDX-License-Identifier: LGPL-2.1-or-later
// What the NvBuffer stand-in tells a test beyond the board's API. Boards have
// no such entry point: tests look it up in the loaded stand-in.
#pragma once

#include "nvbuf_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

// How often NvBufferCreateEx was called, and in *last (when given) the
// parameters of the latest call, also of one that failed.
unsigned kavo_standin_nvbuffer_create_calls(NvBufferCreateParams* last);

// The next `count` calls of NvBufferGetParams fail (-1), as for a buffer the
// library no longer knows.
void kavo_standin_fail_nvbuffer_get_params(unsigned count);

#ifdef __cplusplus
}
#endif
