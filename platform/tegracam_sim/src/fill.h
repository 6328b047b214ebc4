// SPDX-License-Identifier: LGPL-2.1-or-later
// What a frame holds: a 16-byte header (sequence number and capture time, both
// little-endian) and, with "fill": "pattern", bars with a moving box: grey,
// or colour bars in Bayer modes.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

namespace tegracam_sim
{

// Writes one frame of fmt into dst (cap bytes), lines stride bytes apart, each
// line bytes long, in the layout of raw_fourcc (0: fmt's own). A grey raw
// layout is drawn as bytes; Bayer samples are packed as the layout packs them.
void write_frame(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                 uint32_t line, uint32_t raw_fourcc, bool pattern, uint32_t seq, uint64_t ts_ns);

} // namespace tegracam_sim
