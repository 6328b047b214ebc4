// SPDX-License-Identifier: LGPL-2.1-or-later
// The pixel formats a mode may be captured in, and the raw layouts it may be
// offered under instead.
#include "formats.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace tegracam_sim
{
namespace
{

// Each row holds the fourcc, the bytes one pixel takes in memory, its significant bits and a
// description. Bytes and depth differ on purpose: 10-bit grey takes 2 bytes but peaks at 1023, and
// the pattern code scales its levels by depth while stepping by bytes. The 4:2:0 rows count only
// the luma byte, so a line length taken from here covers luma alone and frame_size adds the
// chroma.
const format_info formats[] = {
    {v4l2_fourcc('G', 'R', 'E', 'Y'), 1, 8, "8-bit Greyscale"},
    {v4l2_fourcc('Y', '1', '0', ' '), 2, 10, "10-bit Greyscale"},
    {v4l2_fourcc('Y', '1', '2', ' '), 2, 12, "12-bit Greyscale"},
    {v4l2_fourcc('Y', '1', '6', ' '), 2, 16, "16-bit Greyscale"},
    {v4l2_fourcc('R', 'G', 'G', 'B'), 1, 8, "8-bit Bayer RGRG/GBGB"},
    {v4l2_fourcc('B', 'A', '8', '1'), 1, 8, "8-bit Bayer BGBG/GRGR"},
    {v4l2_fourcc('G', 'B', 'R', 'G'), 1, 8, "8-bit Bayer GBGB/RGRG"},
    {v4l2_fourcc('G', 'R', 'B', 'G'), 1, 8, "8-bit Bayer GRGR/BGBG"},
    {v4l2_fourcc('R', 'G', '1', '0'), 2, 10, "10-bit Bayer RGRG/GBGB"},
    {v4l2_fourcc('B', 'G', '1', '0'), 2, 10, "10-bit Bayer BGBG/GRGR"},
    {v4l2_fourcc('G', 'B', '1', '0'), 2, 10, "10-bit Bayer GBGB/RGRG"},
    {v4l2_fourcc('B', 'A', '1', '0'), 2, 10, "10-bit Bayer GRGR/BGBG"},
    {v4l2_fourcc('R', 'G', '1', '2'), 2, 12, "12-bit Bayer RGRG/GBGB"},
    {v4l2_fourcc('B', 'G', '1', '2'), 2, 12, "12-bit Bayer BGBG/GRGR"},
    {v4l2_fourcc('G', 'B', '1', '2'), 2, 12, "12-bit Bayer GBGB/RGRG"},
    {v4l2_fourcc('B', 'A', '1', '2'), 2, 12, "12-bit Bayer GRGR/BGBG"},
    {v4l2_fourcc('Y', 'U', 'Y', 'V'), 2, 8, "YUYV 4:2:2"},
    {v4l2_fourcc('U', 'Y', 'V', 'Y'), 2, 8, "UYVY 4:2:2"},
    {v4l2_fourcc('R', 'G', 'B', '3'), 3, 8, "24-bit RGB 8-8-8"},
    {v4l2_fourcc('B', 'G', 'R', '3'), 3, 8, "24-bit BGR 8-8-8"},
    {v4l2_fourcc('X', 'R', '2', '4'), 4, 8, "32-bit BGRX 8-8-8-8"},
    {v4l2_fourcc('A', 'R', '2', '4'), 4, 8, "32-bit BGRA 8-8-8-8"},
    {v4l2_fourcc('R', 'G', 'B', '4'), 4, 8, "32-bit A/XRGB 8-8-8-8"},
    {v4l2_fourcc('B', 'G', 'R', '4'), 4, 8, "32-bit BGRA/X 8-8-8-8"},
    // 4:2:0, one buffer: the luma lines, then the chroma planes (frame_size).
    {v4l2_fourcc('N', 'V', '1', '2'), 1, 8, "Y/UV 4:2:0"},
    {v4l2_fourcc('Y', 'V', '1', '2'), 1, 8, "Planar YVU 4:2:0"},
    {v4l2_fourcc('Y', 'U', '1', '2'), 1, 8, "Planar YUV 4:2:0"},
};

// Packed and plain raw layouts as the camera maker names them; a raw fourcc not
// listed here is written in the mode's V4L2 format.
const raw_format_info raw_formats[] = {
    {v4l2_fourcc('Y', '8', '0', '0'), 8},  {v4l2_fourcc('R', 'G', 'G', 'B'), 8},
    {v4l2_fourcc('G', 'R', 'B', 'G'), 8},  {v4l2_fourcc('G', 'B', 'R', 'G'), 8},
    {v4l2_fourcc('B', 'A', '8', '1'), 8},  {v4l2_fourcc('Y', '1', '0', 'P'), 10},
    {v4l2_fourcc('R', 'G', 'A', 'P'), 10}, {v4l2_fourcc('G', 'R', 'A', 'P'), 10},
    {v4l2_fourcc('G', 'B', 'A', 'P'), 10}, {v4l2_fourcc('B', 'G', 'A', 'P'), 10},
    {v4l2_fourcc('Y', '1', '0', 'p'), 10}, {v4l2_fourcc('R', 'G', 'A', 'p'), 10},
    {v4l2_fourcc('G', 'R', 'A', 'p'), 10}, {v4l2_fourcc('G', 'B', 'A', 'p'), 10},
    {v4l2_fourcc('B', 'G', 'A', 'p'), 10}, {v4l2_fourcc('Y', '1', '2', 'P'), 12},
    {v4l2_fourcc('R', 'G', 'C', 'P'), 12}, {v4l2_fourcc('G', 'R', 'C', 'P'), 12},
    {v4l2_fourcc('G', 'B', 'C', 'P'), 12}, {v4l2_fourcc('B', 'G', 'C', 'P'), 12},
    {v4l2_fourcc('Y', '1', '2', 'p'), 12}, {v4l2_fourcc('R', 'G', 'C', 'p'), 12},
    {v4l2_fourcc('G', 'R', 'C', 'p'), 12}, {v4l2_fourcc('G', 'B', 'C', 'p'), 12},
    {v4l2_fourcc('B', 'G', 'C', 'p'), 12}, {v4l2_fourcc('Y', '1', 'D', 'P'), 12},
    {v4l2_fourcc('R', 'G', 'D', 'P'), 12}, {v4l2_fourcc('G', 'R', 'D', 'P'), 12},
    {v4l2_fourcc('G', 'B', 'D', 'P'), 12}, {v4l2_fourcc('B', 'G', 'D', 'P'), 12},
    {v4l2_fourcc('Y', '1', '6', ' '), 16}, {v4l2_fourcc('R', 'G', '1', '6'), 16},
    {v4l2_fourcc('G', 'B', '1', '6'), 16}, {v4l2_fourcc('B', 'G', '1', '6'), 16},
    {v4l2_fourcc('B', 'A', '1', '6'), 16},
};

using sp = sample_packing;
// Rows give the fourcc, the colour filter, how samples are packed and the bits per sample. The
// filter string is read as two rows of two, indexed by row parity * 2 + column parity: "GRBG"
// means G R on even lines and B G on odd ones. The fourcc letters don't reliably spell the order:
// BA81 is BGGR, while BA10, BA12 and BA16 are GRBG.
const bayer_format_info bayer_formats[] = {
    {v4l2_fourcc('R', 'G', 'G', 'B'), "RGGB", sp::u8, 8},
    {v4l2_fourcc('G', 'R', 'B', 'G'), "GRBG", sp::u8, 8},
    {v4l2_fourcc('G', 'B', 'R', 'G'), "GBRG", sp::u8, 8},
    {v4l2_fourcc('B', 'A', '8', '1'), "BGGR", sp::u8, 8},
    {v4l2_fourcc('R', 'G', '1', '0'), "RGGB", sp::le16, 10},
    {v4l2_fourcc('B', 'A', '1', '0'), "GRBG", sp::le16, 10},
    {v4l2_fourcc('G', 'B', '1', '0'), "GBRG", sp::le16, 10},
    {v4l2_fourcc('B', 'G', '1', '0'), "BGGR", sp::le16, 10},
    {v4l2_fourcc('R', 'G', '1', '2'), "RGGB", sp::le16, 12},
    {v4l2_fourcc('B', 'A', '1', '2'), "GRBG", sp::le16, 12},
    {v4l2_fourcc('G', 'B', '1', '2'), "GBRG", sp::le16, 12},
    {v4l2_fourcc('B', 'G', '1', '2'), "BGGR", sp::le16, 12},
    {v4l2_fourcc('R', 'G', '1', '6'), "RGGB", sp::le16, 16},
    {v4l2_fourcc('B', 'A', '1', '6'), "GRBG", sp::le16, 16},
    {v4l2_fourcc('G', 'B', '1', '6'), "GBRG", sp::le16, 16},
    {v4l2_fourcc('B', 'G', '1', '6'), "BGGR", sp::le16, 16},
    {v4l2_fourcc('R', 'G', 'A', 'P'), "RGGB", sp::mipi10, 10},
    {v4l2_fourcc('G', 'R', 'A', 'P'), "GRBG", sp::mipi10, 10},
    {v4l2_fourcc('G', 'B', 'A', 'P'), "GBRG", sp::mipi10, 10},
    {v4l2_fourcc('B', 'G', 'A', 'P'), "BGGR", sp::mipi10, 10},
    {v4l2_fourcc('R', 'G', 'A', 'p'), "RGGB", sp::lsb, 10},
    {v4l2_fourcc('G', 'R', 'A', 'p'), "GRBG", sp::lsb, 10},
    {v4l2_fourcc('G', 'B', 'A', 'p'), "GBRG", sp::lsb, 10},
    {v4l2_fourcc('B', 'G', 'A', 'p'), "BGGR", sp::lsb, 10},
    {v4l2_fourcc('R', 'G', 'C', 'P'), "RGGB", sp::packed12, 12},
    {v4l2_fourcc('G', 'R', 'C', 'P'), "GRBG", sp::packed12, 12},
    {v4l2_fourcc('G', 'B', 'C', 'P'), "GBRG", sp::packed12, 12},
    {v4l2_fourcc('B', 'G', 'C', 'P'), "BGGR", sp::packed12, 12},
    {v4l2_fourcc('R', 'G', 'C', 'p'), "RGGB", sp::lsb, 12},
    {v4l2_fourcc('G', 'R', 'C', 'p'), "GRBG", sp::lsb, 12},
    {v4l2_fourcc('G', 'B', 'C', 'p'), "GBRG", sp::lsb, 12},
    {v4l2_fourcc('B', 'G', 'C', 'p'), "BGGR", sp::lsb, 12},
    {v4l2_fourcc('R', 'G', 'D', 'P'), "RGGB", sp::mipi12, 12},
    {v4l2_fourcc('G', 'R', 'D', 'P'), "GRBG", sp::mipi12, 12},
    {v4l2_fourcc('G', 'B', 'D', 'P'), "GBRG", sp::mipi12, 12},
    {v4l2_fourcc('B', 'G', 'D', 'P'), "BGGR", sp::mipi12, 12},
};

} // namespace

// The result also selects the drawing: fill_pattern paints colour bars when it gets an entry and
// grey bars on null. It asks with the raw fourcc if there is one, otherwise with the pixel format,
// so the table has to cover both kinds of code.
const bayer_format_info* find_bayer_format(uint32_t fourcc)
{
    for (const auto& f : bayer_formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// The pointer refers to a static table, so it stays valid and nobody frees it. Null means the
// format is not listed; offered_line and fill_pattern then both assume 2 bytes per pixel.
const format_info* find_format(uint32_t fourcc)
{
    for (const auto& f : formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Null is an ordinary answer here: it makes offered_line measure the line in the mode's pixel
// format.
const raw_format_info* find_raw_format(uint32_t fourcc)
{
    for (const auto& f : raw_formats)
        if (f.fourcc == fourcc)
            return &f;
    return nullptr;
}

// Bytes in one line before any padding; line_pitch is what rounds up.
uint32_t offered_line(const mode_cfg& m)
{
    // Packed bits are rounded up to whole bytes: 1920 pixels at 10 bits give 19200 bits, so 2400
    // bytes, against 3840 when each sample fills 2 bytes. The product is taken in 64 bits so that
    // a large width cannot wrap before the division.
    if (const raw_format_info* raw = m.raw_fourcc ? find_raw_format(m.raw_fourcc) : nullptr)
        return static_cast<uint32_t>((uint64_t(m.width) * raw->bits_per_pixel + 7) / 8);
    const format_info* f = find_format(m.pixel_format);
    return m.width * (f ? f->bytes_per_pixel : 2);
}

// Both frame_size and write_frame rely on this test, one to reserve room for the chroma and the
// other to fill it with neutral 128, so a new 4:2:0 format must be added here as well as to the
// table.
bool is_yuv420(uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_YVU420 ||
           fourcc == V4L2_PIX_FMT_YUV420;
}

// For NV12 at pitch 1920 and height 1080 this is 2073600 luma bytes plus 1920 * 540 = 1036800 of
// chroma, 3110400 in all. An odd height rounds its chroma rows up: 5 lines need 3.
uint32_t frame_size(uint32_t fourcc, uint32_t pitch, uint32_t height)
{
    uint64_t size = uint64_t(pitch) * height;
    // NV12: one interleaved plane at the pitch; YV12, I420: two at half of it.
    if (is_yuv420(fourcc))
        size += uint64_t(pitch) * ((height + 1) / 2);
    // An oversized frame saturates at UINT32_MAX; a plain cast would wrap to a small, plausible
    // size.
    return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// A preferred stride that can hold the line is used exactly as given, without rounding.
uint32_t line_pitch(uint32_t line, int64_t preferred_stride)
{
    // The comparison is made in 64 bits, so a negative preference counts as too small. For a
    // 2400-byte line, 2560 is kept, while 2000 falls back to the next multiple of 64, 2432.
    return preferred_stride >= line ? static_cast<uint32_t>(preferred_stride)
                                    : (line + 63) / 64 * 64;
}

std::string fourcc_text(uint32_t fourcc)
{
    // Zero stands for no raw layout, and would otherwise come out as four NUL characters.
    if (fourcc == 0)
        return "";
    std::string s;
    // The first character sits in the lowest byte, as v4l2_fourcc packs it: 0x20303159 gives "Y10
    // ", trailing space included.
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

} // namespace tegracam_sim
