// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "device_state.h"
#include "img/img_type.h"

#include <gst/gst.h>

struct frame_record;
struct kavo_nvbufsurface_calls;

G_BEGIN_DECLS

#define GST_TYPE_NVV4L2CAMERA_BUFFER_POOL (gst_nvv4l2camera_buffer_pool_get_type())

GType gst_nvv4l2camera_buffer_pool_get_type(void);

// A pool cycling NvBuffers through the capture queue of `fd` (not owned).
GstBufferPool* gst_nvv4l2camera_buffer_pool_new(gint fd);

// An eventfd (not owned) whose readability makes a waiting acquire return
// GST_FLOW_FLUSHING at once; -1 for none.
void gst_nvv4l2camera_buffer_pool_set_wakeup_fd(GstBufferPool* pool, gint wakeup_fd);

// errno of the last acquisition that failed at the device (the wait or
// VIDIOC_DQBUF), or of VIDIOC_QBUF when activation found the driver taking
// none of the buffers; 0 if none failed since the pool was created.
gint gst_nvv4l2camera_buffer_pool_get_last_errno(GstBufferPool* pool);

// The record of the last frame `pool` handed out: the driver's record as of
// its last VIDIOC_DQBUF (sequence, capture time) and the buffer's
// capture-time meta. Lives as long as the pool; for the acquiring thread.
const frame_record* gst_nvv4l2camera_buffer_pool_last_frame(GstBufferPool* pool);

G_END_DECLS

// The camera's capture wait (not owned), which counts and reports the
// acquisitions' timeouts; null for the pool's own, which reports nothing.
// Set before the pool's first acquisition.
void gst_nvv4l2camera_buffer_pool_set_capture_wait(GstBufferPool* pool,
                                                   tegra_mipi_cam::capture_wait* wait);

// The camera's maker of NVMM buffers for a `width` pixels wide stream of
// `fcc` frames and `caps`: a pool of NvBuffers in the colour format that
// carries them, as tall as the driver captures, activated, handed to
// *pool_out. The caller owns what lands there, also when a later step of
// the setup fails.
tegra_mipi_cam::nvmm_buffers_setup kavo_nvmm_pool_maker(GstCaps* caps, img::fourcc fcc, gint width,
                                                        GstBufferPool** pool_out);

// The same over NvBufSurface (JetPack 5 and 6), whose surfaces describe
// `picture_height` lines, the caps' picture; `calls` must outlive the pool.
tegra_mipi_cam::nvmm_buffers_setup
kavo_nvbufsurface_pool_maker(const kavo_nvbufsurface_calls* calls, GstCaps* caps, img::fourcc fcc,
                             gint width, gint picture_height, GstBufferPool** pool_out);

// The maker for the buffer library the process opened: NvBufSurface memory
// where it is libnvbufsurface, NvBuffer memory otherwise.
tegra_mipi_cam::nvmm_buffers_setup
kavo_library_nvmm_pool_maker(GstCaps* caps, const img::img_type& type, GstBufferPool** pool_out);
