// SPDX-License-Identifier: LGPL-2.1-or-later
#include "raw/raw_image.h"

#include <array>
#include <cstring>

namespace raw_image
{
namespace
{

// Maps format names to sample layouts, unpacks lines into 8 or 16 bits and turns a whole frame
// into a picture. The constant tables feed find_format, and both line_bytes and each_sample
// interpret the layout it returns, so the two must agree on how a partial last group is stored.
// The unpackers check no bounds; to_picture therefore runs check_frame before it touches a line.
// Bayer lines are gathered in an 8-bit plane for demosaic8, while grey lines go into the picture
// directly or through a 16-bit row.
struct named_layout {
    const char* suffix; // what follows GRAY or the Bayer pattern in the format's name
    raw_image::layout layout;
};

// The layouts behind the format names of the caps table.
constexpr std::array<named_layout, 9> bayer_layouts = {{
    {"", {packing::u8, 8}},
    {"10", {packing::le16, 10}},
    {"12", {packing::le16, 12}},
    {"16", {packing::le16, 16}},
    {"10m", {packing::mipi10, 10}},
    {"10sp", {packing::lsb, 10}},
    {"12p", {packing::packed12, 12}},
    {"12sp", {packing::lsb, 12}},
    {"12m", {packing::mipi12, 12}},
}};

// The suffixes differ from the Bayer ones in two places: 8-bit grey is spelled "8" rather than
// left empty, and 16-bit grey carries its byte order.
constexpr std::array<named_layout, 9> grey_layouts = {{
    {"8", {packing::u8, 8}},
    {"10", {packing::le16, 10}},
    {"12", {packing::le16, 12}},
    {"16_LE", {packing::le16, 16}},
    {"10m", {packing::mipi10, 10}},
    {"10sp", {packing::lsb, 10}},
    {"12p", {packing::packed12, 12}},
    {"12sp", {packing::lsb, 12}},
    {"12m", {packing::mipi12, 12}},
}};

struct named_cfa {
    const char* name;
    raw_image::cfa cfa;
};

constexpr std::array<named_cfa, 4> bayer_patterns = {{
    {"rggb", cfa::rggb},
    {"grbg", cfa::grbg},
    {"gbrg", cfa::gbrg},
    {"bggr", cfa::bggr},
}};

constexpr std::string_view grey_media_type = "video/x-raw";
constexpr std::string_view bayer_media_type = "video/x-bayer";

// Calls f(x, sample) for every sample of a line, the sample as the layout
// holds it (`bits` wide). The switch stays outside the loops, so that each
// loop is simple enough for the compiler to vectorise.
template <typename F> void each_sample(const layout& l, const uint8_t* p, int width, F&& f)
{
    // The width must not be negative: the cast would turn it into a huge count and the loops would
    // run off the line.
    const auto w = static_cast<size_t>(width);
    switch (l.pack) {
    case packing::u8:
        for (size_t x = 0; x < w; ++x) {
            f(x, p[x]);
        }
        return;
    case packing::le16: {
        // Clears whatever the camera left above the sample: with 10 bits the mask is 0x3FF. At 16
        // bits it is 0xFFFF and changes nothing.
        const unsigned mask = (1u << l.bits) - 1;
        for (size_t x = 0; x < w; ++x) {
            f(x, (p[2 * x] | p[2 * x + 1] << 8) & mask);
        }
        return;
    }
    case packing::mipi10: {
        // Whole groups of four, then the samples of a last, partial group.
        size_t x = 0;
        for (const uint8_t* g = p; x + 4 <= w; x += 4, g += 5) {
            f(x, g[0] << 2 | (g[4] & 0x3));
            f(x + 1, g[1] << 2 | ((g[4] >> 2) & 0x3));
            f(x + 2, g[2] << 2 | ((g[4] >> 4) & 0x3));
            f(x + 3, g[3] << 2 | g[4] >> 6);
        }
        // g stays on the last group, whose fifth byte is read even when fewer than four samples
        // are left; line_bytes counts that group in full. With a width of 6, x starts at 4, g at
        // byte 5, and both samples take their rests from byte 9.
        for (const uint8_t* g = p + x / 4 * 5; x < w; ++x) {
            f(x, g[x % 4] << 2 | ((g[4] >> (2 * (x % 4))) & 0x3));
        }
        return;
    }
    case packing::mipi12: {
        size_t x = 0;
        for (const uint8_t* g = p; x + 2 <= w; x += 2, g += 3) {
            f(x, g[0] << 4 | (g[2] & 0xf));
            f(x + 1, g[1] << 4 | g[2] >> 4);
        }
        if (x < w) {
            f(x, p[x / 2 * 3] << 4 | (p[x / 2 * 3 + 2] & 0xf));
        }
        return;
    }
    case packing::packed12: {
        size_t x = 0;
        // The shared byte sits in the middle, unlike in mipi12: 0xABC and 0x123 lie here as AB 3C
        // 12, there as AB 12 3C.
        for (const uint8_t* g = p; x + 2 <= w; x += 2, g += 3) {
            f(x, g[0] << 4 | (g[1] & 0xf));
            f(x + 1, g[2] << 4 | g[1] >> 4);
        }
        if (x < w) {
            f(x, p[x / 2 * 3] << 4 | (p[x / 2 * 3 + 1] & 0xf));
        }
        return;
    }
    case packing::lsb: {
        const unsigned mask = (1u << l.bits) - 1;
        const auto bits = static_cast<size_t>(l.bits);
        for (size_t x = 0; x < w; ++x) {
            // The sample starts bit % 8 bits into byte bit / 8. At 10 bits, sample 3 starts at bit
            // 30, so it is the top ten bits of the word made from bytes 3 and 4.
            const size_t bit = x * bits;
            // 10 and 12 bits never reach into a third byte, and always into
            // a second one that is still part of the line.
            const unsigned word = p[bit / 8] | p[bit / 8 + 1] << 8;
            f(x, (word >> (bit % 8)) & mask);
        }
        return;
    }
    }
}

// Rounds up to a multiple of 4: 15 bytes become 16, and 16 stay 16.
size_t padded(size_t bytes)
{
    return (bytes + 3) / 4 * 4;
}

} // namespace

// Prefix and suffix must both match exactly, so "rggb12" and "rggb12m" are told apart and an
// unknown ending yields nothing. Comparing the first four characters first also guarantees that
// substr(4) stays within the name, since it throws beyond the end.
std::optional<format> find_format(std::string_view media_type, std::string_view name)
{
    if (media_type == grey_media_type && name.substr(0, 4) == "GRAY") {
        for (const auto& l : grey_layouts) {
            if (name.substr(4) == l.suffix) {
                return format{l.layout, cfa::none};
            }
        }
    }
    if (media_type == bayer_media_type) {
        for (const auto& pattern : bayer_patterns) {
            if (name.substr(0, 4) != pattern.name) {
                continue;
            }
            for (const auto& l : bayer_layouts) {
                if (name.substr(4) == l.suffix) {
                    return format{l.layout, pattern.cfa};
                }
            }
        }
    }
    return std::nullopt;
}

// Builds the names once from the tables find_format searches, so a new table row shows up in both.
// The returned pointers refer to those static strings, which must not change after they are built.
// An unknown media type gives an empty list.
std::vector<const char*> format_names(std::string_view media_type)
{
    // Static storage: the names outlive every caller.
    static const auto names = [] {
        std::array<std::vector<std::string>, 2> n;
        for (const auto& l : grey_layouts) {
            n[0].push_back(std::string("GRAY") + l.suffix);
        }
        for (const auto& pattern : bayer_patterns) {
            for (const auto& l : bayer_layouts) {
                n[1].push_back(std::string(pattern.name) + l.suffix);
            }
        }
        return n;
    }();
    std::vector<const char*> out;
    const auto* list = media_type == grey_media_type    ? &names[0]
                       : media_type == bayer_media_type ? &names[1]
                                                        : nullptr;
    if (list) {
        for (const auto& n : *list) {
            out.push_back(n.c_str());
        }
    }
    return out;
}

const char* bayer8_name(cfa pattern)
{
    for (const auto& p : bayer_patterns) {
        if (p.cfa == pattern) {
            return p.name;
        }
    }
    return nullptr;
}

// Grouped layouts round up to whole groups: 5 samples of mipi10 take 10 bytes, 3 of mipi12 take 6.
// A bit stream rounds up only to whole bytes, so 3 samples of 10 bits take 4.
size_t line_bytes(const layout& l, int width)
{
    const auto w = static_cast<size_t>(width);
    switch (l.pack) {
    case packing::u8:
        return w;
    case packing::le16:
        return 2 * w;
    case packing::mipi10:
        return (w + 3) / 4 * 5;
    case packing::mipi12:
    case packing::packed12:
        return (w + 1) / 2 * 3;
    case packing::lsb:
        break;
    }
    return (w * static_cast<size_t>(l.bits) + 7) / 8;
}

void unpack_line8(const layout& l, const uint8_t* src, int width, uint8_t* dst)
{
    if (l.pack == packing::u8) {
        std::memcpy(dst, src, static_cast<size_t>(width));
        return;
    }
    // Drops the low bits: a 12-bit 0xABC is shifted by 4 and becomes 0xAB. Layouts need at least 8
    // bits for this shift to be valid.
    const int down = l.bits - 8;
    each_sample(l, src, width,
                [&](size_t x, unsigned v) { dst[x] = static_cast<uint8_t>(v >> down); });
}

void unpack_line16(const layout& l, const uint8_t* src, int width, uint16_t* dst)
{
    const int up = 16 - l.bits;
    each_sample(l, src, width,
                [&](size_t x, unsigned v) { dst[x] = static_cast<uint16_t>(v << up); });
}

std::vector<uint16_t> unpack_line(const std::string& format, const uint8_t* line, int width)
{
    // Trying both media types is unambiguous, because grey names start with GRAY and Bayer names
    // with their pattern.
    auto f = find_format(grey_media_type, format);
    if (!f) {
        f = find_format(bayer_media_type, format);
    }
    if (!f || width < 0) {
        return {};
    }
    std::vector<uint16_t> out(static_cast<size_t>(width));
    unpack_line16(f->layout, line, width, out.data());
    return out;
}

// The last line needs only its samples, not a full stride. For 4x3 samples of 8 bits at a stride
// of 8, 20 bytes suffice: (20 - 4) / 8 is 2, the lines after the first. The size test comes first,
// so line is at least 1, and a stride that passes its own test cannot be a zero divisor.
std::string check_frame(const raw_frame& frame, const format& f)
{
    // A 2x2 Bayer cell needs two lines and two columns.
    const int least = f.cfa != cfa::none ? 2 : 1;
    if (frame.width < least || frame.height < least) {
        return "a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
               " is too small";
    }
    const size_t line = line_bytes(f.layout, frame.width);
    const auto lines = static_cast<size_t>(frame.height);
    // Division, not multiplication: a huge stride must not wrap around.
    if (frame.stride < line || !frame.data || frame.size < line ||
        (frame.size - line) / frame.stride < lines - 1) {
        return "the frame holds " + std::to_string(frame.size) + " bytes, too few for " +
               std::to_string(frame.height) + " lines of " + std::to_string(line) +
               " bytes at a stride of " + std::to_string(frame.stride);
    }
    return {};
}

bool can_picture(const std::string& media_type, const std::string& format)
{
    return find_format(media_type, format).has_value();
}

// `why` must point to a string, as it is written on success too, where it ends up empty.
std::optional<picture> to_picture(const raw_frame& frame, std::string* why)
{
    const auto f = find_format(frame.media_type, frame.format);
    if (!f) {
        *why = "cannot make a picture of " + frame.media_type + ", format " + frame.format;
        return std::nullopt;
    }
    *why = check_frame(frame, *f);
    if (!why->empty()) {
        return std::nullopt;
    }
    const auto w = static_cast<size_t>(frame.width);
    const auto h = static_cast<size_t>(frame.height);
    const auto line_at = [&](size_t y) { return frame.data + y * frame.stride; };
    picture pic;
    pic.width = frame.width;
    pic.height = frame.height;
    if (f->cfa != cfa::none) {
        // Lines are packed without padding here, so the stride handed to demosaic8 is w, whatever
        // the frame's own stride was.
        std::vector<uint8_t> plane(w * h);
        for (size_t y = 0; y < h; ++y) {
            unpack_line8(f->layout, line_at(y), frame.width, plane.data() + y * w);
        }
        pic.format = "RGB";
        pic.stride = padded(w * 3);
        // Zero filling gives the padding at the end of each line a defined value.
        pic.bytes.assign(pic.stride * h, 0);
        demosaic8(f->cfa, plane.data(), w, frame.width, frame.height, pic.bytes.data(), pic.stride,
                  colour_order::rgb);
        return pic;
    }
    const bool deep = f->layout.bits > 8;
    pic.format = deep ? "GRAY16_BE" : "GRAY8";
    pic.stride = padded(w * (deep ? 2 : 1));
    pic.bytes.assign(pic.stride * h, 0);
    std::vector<uint16_t> samples(w);
    for (size_t y = 0; y < h; ++y) {
        uint8_t* row = pic.bytes.data() + y * pic.stride;
        if (!deep) {
            unpack_line8(f->layout, line_at(y), frame.width, row);
            continue;
        }
        unpack_line16(f->layout, line_at(y), frame.width, samples.data());
        for (size_t x = 0; x < w; ++x) {
            // Writes the high byte first whatever the host's byte order, as GRAY16_BE demands:
            // 0xABC0 becomes AB C0.
            row[2 * x] = static_cast<uint8_t>(samples[x] >> 8);
            row[2 * x + 1] = static_cast<uint8_t>(samples[x]);
        }
    }
    return pic;
}

} // namespace raw_image
