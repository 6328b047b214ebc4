// SPDX-License-Identifier: LGPL-2.1-or-later
// The pixel formats a mode may be captured in or offered under.
#pragma once

#include "config.h"

#include <cstdint>
#include <string>

namespace tegracam_sim
{

struct format_info {
    uint32_t fourcc;
    unsigned bytes_per_pixel;
    unsigned depth;          // significant bits per sample, for the test pattern
    const char* description; // as VIDIOC_ENUM_FMT of the V4L2 core words it
};
const format_info* find_format(uint32_t fourcc);

// A fourcc a mode may be offered under instead of its V4L2 format.
struct raw_format_info {
    uint32_t fourcc;
    unsigned bits_per_pixel;
};
const raw_format_info* find_raw_format(uint32_t fourcc);
// Bytes of one line as the mode is offered: by its raw fourcc when the driver
// knows that format (so it is written as plain bytes), else by its V4L2 format.
uint32_t offered_line(const mode_cfg& m);

// How a Bayer format lays out its samples, for the colour pattern.
enum class sample_packing {
    u8,       // a byte each
    le16,     // two bytes, little-endian, the value in the low bits
    mipi10,   // 4 samples in 5 bytes: their bits 9-2, then their low 2 bits, first lowest
    mipi12,   // 2 samples in 3 bytes: their bits 11-4, then their low 4 bits, first lowest
    packed12, // 2 samples in 3 bytes: first's 11-4, low nibbles (first low), second's 11-4
    lsb,      // a little-endian bit stream
};
struct bayer_format_info {
    uint32_t fourcc;
    const char* order; // colours of the first two samples of lines 0 and 1: "RGGB", ...
    sample_packing packing;
    unsigned depth;
};
// A V4L2 or raw Bayer fourcc; null for any other.
const bayer_format_info* find_bayer_format(uint32_t fourcc);
// 4:2:0 formats, whose chroma planes follow the luma lines in one buffer.
bool is_yuv420(uint32_t fourcc);
// Bytes of a frame of `height` lines at `pitch`, chroma planes included.
uint32_t frame_size(uint32_t fourcc, uint32_t pitch, uint32_t height);
// The line pitch: the preferred stride when a line fits, else the line rounded up to 64.
uint32_t line_pitch(uint32_t line, int64_t preferred_stride);
std::string fourcc_text(uint32_t fourcc);

} // namespace tegracam_sim
