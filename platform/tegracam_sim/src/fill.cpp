// SPDX-License-Identifier: LGPL-2.1-or-later
// What a frame holds: its header, and the test pattern under it.
#include "fill.h"

#include "formats.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tegracam_sim
{
namespace
{

constexpr uint32_t frame_header_size = 16;

void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A raw layout (packed bits) has no pixels to speak of: its line is drawn as
// bytes, the bars and the box spread over the line's bytes.
void fill_raw_line(std::vector<uint8_t>& line, uint32_t bytes, uint32_t box_from, uint32_t box_to,
                   bool box)
{
    for (uint32_t i = 0; i < bytes && i < line.size(); ++i) {
        const auto level = static_cast<uint8_t>((uint64_t(i) * 8 / bytes) * 255 / 7);
        line[i] = box && i >= box_from && i < box_to ? 255 - level : level;
    }
}

// Vertical grey bars with an inverted box that moves one step per frame: easy to
// recognise in any viewer, and cheap (two line templates, copied per line).
void fill_pattern(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                  uint32_t line, bool raw, uint32_t seq)
{
    const format_info* f = find_format(fmt.pixelformat);
    const unsigned bpp = f ? f->bytes_per_pixel : 2;
    const unsigned depth = f ? f->depth : 8;
    const uint32_t maxval = (1u << depth) - 1;
    const bool yuv = fmt.pixelformat == V4L2_PIX_FMT_YUYV || fmt.pixelformat == V4L2_PIX_FMT_UYVY;
    const uint32_t w = fmt.width, h = fmt.height;
    std::vector<uint8_t> bars(stride, 0), box(stride, 0);
    const uint32_t box_w = std::max<uint32_t>(w / 8, 1);
    const uint32_t box_x = (seq * std::max<uint32_t>(w / 64, 1)) % w;
    if (raw) {
        const uint32_t from = uint32_t(uint64_t(box_x) * line / w);
        const uint32_t to = uint32_t(uint64_t(std::min(box_x + box_w, w)) * line / w);
        fill_raw_line(bars, line, from, to, false);
        fill_raw_line(box, line, from, to, true);
    }
    for (uint32_t x = 0; !raw && x < w && (x + 1) * bpp <= std::min(stride, line); ++x) {
        uint32_t level = (x * 8 / w) * maxval / 7;
        bool in_box = x >= box_x && x < box_x + box_w;
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t v = pass == 1 && in_box ? maxval - level : level;
            uint8_t* px = (pass == 0 ? bars.data() : box.data()) + size_t(x) * bpp;
            if (bpp == 1) {
                px[0] = static_cast<uint8_t>(v);
            } else if (yuv) {
                bool luma_first = fmt.pixelformat == V4L2_PIX_FMT_YUYV;
                px[luma_first ? 0 : 1] = static_cast<uint8_t>(v);
                px[luma_first ? 1 : 0] = 128;
            } else if (bpp == 2) {
                px[0] = static_cast<uint8_t>(v);
                px[1] = static_cast<uint8_t>(v >> 8);
            } else {
                std::memset(px, static_cast<int>(v), bpp);
            }
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        size_t at = size_t(y) * stride;
        if (at + stride > cap)
            break;
        bool box_row = y >= h / 3 && y < 2 * h / 3;
        std::memcpy(dst + at, box_row ? box.data() : bars.data(), stride);
    }
}

} // namespace

void write_frame(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                 uint32_t line, bool raw, bool pattern, uint32_t seq, uint64_t ts_ns)
{
    if (pattern)
        fill_pattern(dst, cap, fmt, stride, line, raw, seq);
    if (cap >= frame_header_size) {
        put64(dst, seq);
        put64(dst + 8, ts_ns);
    }
}

} // namespace tegracam_sim
