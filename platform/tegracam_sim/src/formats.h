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
// The line pitch: the preferred stride when a line fits, else the line rounded up to 64.
uint32_t line_pitch(uint32_t line, int64_t preferred_stride);
std::string fourcc_text(uint32_t fourcc);

} // namespace tegracam_sim
