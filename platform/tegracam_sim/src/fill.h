// SPDX-License-Identifier: LGPL-2.1-or-later
// What a frame holds: a 16-byte header (sequence number and capture time, both
// little-endian) and, with "fill": "pattern", grey bars with a moving box.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

namespace tegracam_sim
{

// Writes one frame of fmt into dst (cap bytes), lines stride bytes apart, each
// line bytes long; raw: the line is a packed layout, drawn as bytes.
void write_frame(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                 uint32_t line, bool raw, bool pattern, uint32_t seq, uint64_t ts_ns);

} // namespace tegracam_sim
