// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

struct frame_record;

namespace tegra_mipi_cam
{
class device_state;
}

// A pool of one GstBuffer per mapped buffer of `device`'s system-memory
// stream, made at activation: read-only memory over the mapping and a pooled
// video meta in `format`. An acquire waits for the next frame; a release
// hands its buffer back to the camera. While frames are out, the pool holds a
// reference to `keeper`, the object that embeds `device`.
GstBufferPool* gst_kavo_mmap_frame_pool_new(tegra_mipi_cam::device_state* device, GstObject* keeper,
                                            GstVideoFormat format);

// The record of the last frame `pool` handed out (the driver's record and
// the buffer's capture-time meta), as long as the pool lives. For the
// acquiring thread.
const frame_record* gst_kavo_mmap_frame_pool_last_frame(GstBufferPool* pool);
