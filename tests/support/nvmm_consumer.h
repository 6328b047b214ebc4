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
void register_nvmm_consumer();

} // namespace kavo_test
