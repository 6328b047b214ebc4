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

// Bar colours from left to right, as red, green and blue on or off.
struct bar_colour {
    bool r, g, b;
};
constexpr bar_colour colour_bars[8] = {
    {true, true, true},   // white
    {true, true, false},  // yellow
    {false, true, true},  // cyan
    {false, true, false}, // green
    {true, false, true},  // magenta
    {true, false, false}, // red
    {false, false, true}, // blue
    {false, false, false} // black
};

// One sample into a line of a Bayer layout. The line starts zeroed: the
// packings that share a byte between samples OR their bits in.
// Bytes that the first n samples of a line take.
uint64_t line_bytes_for(const bayer_format_info& f, uint64_t n)
{
    switch (f.packing) {
    case sample_packing::u8:
        return n;
    case sample_packing::le16:
        return 2 * n;
    case sample_packing::mipi10:
        return (n + 3) / 4 * 5;
    case sample_packing::mipi12:
    case sample_packing::packed12:
        return (n + 1) / 2 * 3;
    case sample_packing::lsb:
        break;
    }
    return (n * f.depth + 7) / 8;
}

void put_sample(uint8_t* p, const bayer_format_info& f, uint32_t x, uint32_t v)
{
    switch (f.packing) {
    case sample_packing::u8:
        p[x] = static_cast<uint8_t>(v);
        return;
    case sample_packing::le16:
        p[2 * x] = static_cast<uint8_t>(v);
        p[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        return;
    case sample_packing::mipi10: {
        uint8_t* group = p + x / 4 * 5;
        group[x % 4] = static_cast<uint8_t>(v >> 2);
        group[4] |= static_cast<uint8_t>((v & 0x3) << (2 * (x % 4)));
        return;
    }
    case sample_packing::mipi12: {
        uint8_t* group = p + x / 2 * 3;
        group[x % 2] = static_cast<uint8_t>(v >> 4);
        group[2] |= static_cast<uint8_t>((v & 0xf) << (4 * (x % 2)));
        return;
    }
    case sample_packing::packed12: {
        uint8_t* group = p + x / 2 * 3;
        group[x % 2 == 0 ? 0 : 2] = static_cast<uint8_t>(v >> 4);
        group[1] |= static_cast<uint8_t>((v & 0xf) << (x % 2 == 0 ? 0 : 4));
        return;
    }
    case sample_packing::lsb:
        for (unsigned b = 0; b < f.depth; ++b) {
            const uint64_t bit = uint64_t(x) * f.depth + b;
            if (v >> b & 1)
                p[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
        return;
    }
}

// Colour bars (white, yellow, cyan, green, magenta, red, blue, black) with a
// box of the opposite colours moving one step per frame, sampled through the
// colour filter and packed in the layout. A colour on is 3/4 of full scale,
// off is 1/16: neither is all ones or all zeros, so that a sample unpacked
// with its bits in the wrong place shows as a wrong colour. Four line
// templates (two colour rows, with and without the box), copied per line.
void fill_bayer(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                uint32_t line, const bayer_format_info& f, uint32_t seq)
{
    const uint32_t w = fmt.width, h = fmt.height;
    const uint32_t maxval = (1u << f.depth) - 1;
    const uint32_t on = maxval / 4 * 3, off = maxval / 16;
    const uint32_t box_w = std::max<uint32_t>(w / 8, 1);
    const uint32_t box_x = (seq * std::max<uint32_t>(w / 64, 1)) % w;
    std::vector<uint8_t> templates[2][2]; // [row parity][in the box's rows]
    for (int parity = 0; parity < 2; ++parity) {
        for (int box_row = 0; box_row < 2; ++box_row) {
            auto& t = templates[parity][box_row];
            t.assign(stride, 0);
            for (uint32_t x = 0; x < w; ++x) {
                const bar_colour c = colour_bars[uint64_t(x) * 8 / w];
                const bool inverted = box_row && x >= box_x && x < box_x + box_w;
                const char filter = f.order[parity * 2 + x % 2];
                const bool lit = filter == 'R' ? c.r : filter == 'G' ? c.g : c.b;
                // A sample past the line's bytes (a stride shorter than the line) is left out.
                if (line_bytes_for(f, x + 1) <= std::min(stride, line))
                    put_sample(t.data(), f, x, lit != inverted ? on : off);
            }
        }
    }
    for (uint32_t y = 0; y < h; ++y) {
        size_t at = size_t(y) * stride;
        if (at + stride > cap)
            break;
        const bool box_row = y >= h / 3 && y < 2 * h / 3;
        std::memcpy(dst + at, templates[y % 2][box_row].data(), stride);
    }
}

// Vertical grey bars with an inverted box that moves one step per frame: easy to
// recognise in any viewer, and cheap (two line templates, copied per line).
void fill_pattern(uint8_t* dst, size_t cap, const v4l2_pix_format& fmt, uint32_t stride,
                  uint32_t line, uint32_t raw_fourcc, uint32_t seq)
{
    if (const bayer_format_info* bayer =
            find_bayer_format(raw_fourcc ? raw_fourcc : fmt.pixelformat)) {
        fill_bayer(dst, cap, fmt, stride, line, *bayer, seq);
        return;
    }
    const bool raw = raw_fourcc != 0;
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
                 uint32_t line, uint32_t raw_fourcc, bool pattern, uint32_t seq, uint64_t ts_ns)
{
    if (pattern) {
        fill_pattern(dst, cap, fmt, stride, line, raw_fourcc, seq);
        // Grey: the chroma planes hold no colour.
        const size_t luma = size_t(stride) * fmt.height;
        if (is_yuv420(fmt.pixelformat) && cap > luma)
            std::memset(dst + luma, 128, cap - luma);
    }
    if (cap >= frame_header_size) {
        put64(dst, seq);
        put64(dst + 8, ts_ns);
    }
}

} // namespace tegracam_sim
