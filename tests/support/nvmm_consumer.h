// SPDX-License-Identifier: LGPL-2.1-or-later
// A sink that reads NVMM buffers the way the consumers of one Jetson
// generation do, and fails the stream on any frame they would misread.
#pragma once

namespace kavo_test
{

// Registers the element "kavonvmmcheck" in this process (once). Properties:
// "generation" ("jetpack4": the memory maps to a record whose first field is
// the DMA-buffer descriptor, the pitch comes from NvBufferGetParams;
// "jetpack5", the default: it maps to an NvBufSurface, whose first surface
// gives descriptor and pitch), read-only "frames" (frames that passed),
// "pitch" and "color-format" (of the last frame; -1 where the generation has
// none). A frame passes when its descriptor maps, holds the frame header of
// the virtual camera with a sequence above the last one, and its lines lie
// one pitch apart, as the driver wrote them.
//
// Registers "kavonvvidconv" too: NVMM in and out, with the sink formats of
// NVIDIA's nvvidconv, GRAY8 converted only to I420 or GRAY8 ("Transform not
// supported" otherwise, at the first buffer), and every frame's surface read
// as that generation's nvvidconv reads it (property "generation" as above):
// its colour format, width, height and pitch must describe the caps'
// picture, or the stream fails. Read-only "frames" counts those converted.
void register_nvmm_consumer();

} // namespace kavo_test
