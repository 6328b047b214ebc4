// SPDX-License-Identifier: LGPL-2.1-or-later
#include "raw_image.h"

#include <algorithm>
#include <array>

namespace kavo_ctl
{
namespace
{

// How the samples of a line lie in its bytes.
enum class packing {
    u8,       // one byte per sample
    le16,     // two bytes, little-endian, the value in the low `bits`
    mipi10,   // MIPI CSI-2 RAW10: 4 samples in 5 bytes, bits 9-2 first, then the 2-bit rests
    mipi12,   // MIPI CSI-2 RAW12: 2 samples in 3 bytes, bits 11-4 first, then the 4-bit rests
    packed12, // 2 samples in 3 bytes: first's bits 11-4, both rests, second's bits 11-4
    lsb,      // a little-endian bit stream, sample after sample, `bits` each
};

// The suffix must match everything after the first four characters of the format name, so "10" and
// "10m" stay distinct entries whatever their order in the table.
struct layout {
    const char* suffix; // what follows GRAY or the Bayer pattern in the format's name
    packing pack;
    // Significant bits of one sample, at most 16, because unpack shifts left by 16 minus this.
    int bits;
};

// The layouts behind the format names of the caps table.
constexpr std::array<layout, 9> bayer_layouts = {{
    {"", packing::u8, 8},
    {"10", packing::le16, 10},
    {"12", packing::le16, 12},
    {"16", packing::le16, 16},
    {"10m", packing::mipi10, 10},
    {"10sp", packing::lsb, 10},
    {"12p", packing::packed12, 12},
    {"12sp", packing::lsb, 12},
    {"12m", packing::mipi12, 12},
}};

// Differs from the Bayer table only in its 8- and 16-bit suffixes: grey spells them "8" and
// "16_LE", Bayer "" and "16".
constexpr std::array<layout, 9> grey_layouts = {{
    {"8", packing::u8, 8},
    {"10", packing::le16, 10},
    {"12", packing::le16, 12},
    {"16_LE", packing::le16, 16},
    {"10m", packing::mipi10, 10},
    {"10sp", packing::lsb, 10},
    {"12p", packing::packed12, 12},
    {"12sp", packing::lsb, 12},
    {"12m", packing::mipi12, 12},
}};

// The four letters are the 2x2 cell read line by line: "grbg" has g r on even lines and b g on odd
// ones. demosaic indexes them by the parity of y and x.
constexpr std::array<const char*, 4> bayer_patterns = {"rggb", "grbg", "gbrg", "bggr"};

struct format_info {
    layout lay;
    const char* pattern = nullptr; // null: grey
};

// Both branches reach substr(4) only with at least four characters, so it cannot throw. A bare
// "rggb" leaves an empty suffix, which is the 8-bit Bayer layout.
std::optional<format_info> find(const std::string& media_type, const std::string& format)
{
    if (media_type == "video/x-raw" && format.compare(0, 4, "GRAY") == 0) {
        for (const auto& l : grey_layouts) {
            if (format.substr(4) == l.suffix) {
                return format_info{l, nullptr};
            }
        }
    }
    if (media_type == "video/x-bayer" && format.size() >= 4) {
        for (const char* pattern : bayer_patterns) {
            if (format.compare(0, 4, pattern) != 0) {
                continue;
            }
            for (const auto& l : bayer_layouts) {
                if (format.substr(4) == l.suffix) {
                    return format_info{l, pattern};
                }
            }
        }
    }
    return std::nullopt;
}

// For callers without a media type. No name fits both kinds, since one starts with GRAY and the
// other with a lower-case pattern, so the order of the two lookups does not matter.
std::optional<format_info> find_any(const std::string& format)
{
    if (auto f = find("video/x-raw", format)) {
        return f;
    }
    return find("video/x-bayer", format);
}

// Bytes one line needs without padding, with a started group counted whole: five mipi10 samples
// take 10 bytes, three 12-bit samples in groups take 6. unpack relies on this, as it reads the
// shared last byte even of a partial group.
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
    // A bit stream has no groups and rounds up only to the next byte: three 10-bit samples are 30
    // bits, so 4 bytes.
    return (w * static_cast<size_t>(l.bits) + 7) / 8;
}

// Reads up to line_bytes(l, width) bytes from p and gets no length to check against, so the caller
// must guarantee them.
std::vector<uint16_t> unpack(const layout& l, const uint8_t* p, int width)
{
    std::vector<uint16_t> out(static_cast<size_t>(width));
    // An 8-bit 0xAB becomes 0xAB00. The low bits stay zero, so a full-scale 10-bit 0x3FF ends as
    // 0xFFC0, not 0xFFFF.
    const int up = 16 - l.bits; // scales every depth to 16 bits
    for (int x = 0; x < width; ++x) {
        unsigned v = 0;
        switch (l.pack) {
        case packing::u8:
            v = p[x];
            break;
        case packing::le16:
            // Bytes 0x34 0x12 give 0x1234, of which the mask leaves 0x234 at 10 bits and
            // everything at 16.
            v = (p[2 * x] | p[2 * x + 1] << 8) & ((1u << l.bits) - 1);
            break;
        case packing::mipi10: {
            // Sample 5 lies in the second group: its high bits are in byte 6 and its two low bits
            // are bits 3-2 of byte 9.
            const uint8_t* group = p + x / 4 * 5;
            v = group[x % 4] << 2 | ((group[4] >> (2 * (x % 4))) & 0x3);
            break;
        }
        case packing::mipi12: {
            const uint8_t* group = p + x / 2 * 3;
            // Bytes 0x12 0x45 0x63 hold 0x123 and 0x456; the first sample's rest is the low half
            // of the third byte.
            v = group[x % 2] << 4 | ((group[2] >> (4 * (x % 2))) & 0xf);
            break;
        }
        case packing::packed12: {
            const uint8_t* group = p + x / 2 * 3;
            // The same samples 0x123 and 0x456 lie here as 0x12 0x63 0x45, with the rests in the
            // middle byte.
            v = x % 2 == 0 ? group[0] << 4 | (group[1] & 0xf) : group[2] << 4 | group[1] >> 4;
            break;
        }
        case packing::lsb: {
            // At 10 bits, sample 3 starts at bit 30: byte 3, shifted down by 6. Every sample does
            // reach into its second byte, so reading two never passes the end of the line.
            const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(l.bits);
            // 10 and 12 bits never reach into a third byte.
            const unsigned word = p[bit / 8] | p[bit / 8 + 1] << 8;
            v = (word >> (bit % 8)) & ((1u << l.bits) - 1);
            break;
        }
        }
        out[static_cast<size_t>(x)] = static_cast<uint16_t>(v << up);
    }
    return out;
}

// Rounds up to a multiple of 4: 9 becomes 12, and 12 stays.
size_t padded(size_t bytes)
{
    return (bytes + 3) / 4 * 4;
}

// Bilinear: each pixel keeps its own colour and takes the others as the mean
// of that colour among its eight neighbours. Edges mirror, so that a
// neighbour beyond the edge has the colour the pattern gives it.
picture demosaic(const std::vector<uint16_t>& samples, int width, int height, const char* pattern)
{
    picture pic;
    pic.format = "RGB";
    pic.width = width;
    pic.height = height;
    pic.stride = padded(static_cast<size_t>(width) * 3);
    pic.bytes.assign(pic.stride * static_cast<size_t>(height), 0);
    const auto colour = [&](int x, int y) {
        // The result is both the index into sum and count and the byte offset within an RGB pixel.
        const char c = pattern[(y % 2) * 2 + (x % 2)];
        return c == 'r' ? 0 : c == 'g' ? 1 : 2;
    };
    // Reflects about the edge pixel without repeating it: -1 becomes 1, and with n = 4, 4 becomes
    // 2. That keeps the parity and so the colour. It needs n of at least 2, which to_picture
    // checks beforehand.
    const auto mirror = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; };
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pic.bytes.data() + static_cast<size_t>(y) * pic.stride;
        for (int x = 0; x < width; ++x) {
            std::array<unsigned, 3> sum{};
            std::array<unsigned, 3> count{};
            const int own = colour(x, y);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = mirror(x + dx, width);
                    const int ny = mirror(y + dy, height);
                    const int c = colour(nx, ny);
                    // A red or blue pixel finds four neighbours of each other colour, a green one
                    // two and two. Mirrored neighbours count twice, so these numbers hold at edges
                    // and corners too.
                    if (c != own) {
                        sum[c] += samples[static_cast<size_t>(ny) * width + nx];
                        ++count[c];
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                const unsigned v = c == own ? samples[static_cast<size_t>(y) * width + x]
                                            : sum[c] / std::max(count[c], 1u);
                // Keeps the top byte of the 16-bit scale, so 8-bit samples come through unchanged
                // and a 12-bit 0xABC becomes 0xAB.
                row[3 * x + c] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
    return pic;
}

} // namespace

// Uses the same lookup as to_picture, so the two agree on formats; a frame can still fail there
// for its size.
bool can_picture(const std::string& media_type, const std::string& format)
{
    return find(media_type, format).has_value();
}

// An unknown format gives an empty vector, not an error.
std::vector<uint16_t> unpack_line(const std::string& format, const uint8_t* line, int width)
{
    const auto f = find_any(format);
    return f ? unpack(f->lay, line, width) : std::vector<uint16_t>{};
}

// Checks format, then dimensions, then byte count before it touches the data. `why` is written on
// each failure and must not be null; success leaves it alone.
std::optional<picture> to_picture(const raw_frame& frame, std::string* why)
{
    const auto f = find(frame.media_type, frame.format);
    if (!f) {
        *why = "cannot make a picture of " + frame.media_type + ", format " + frame.format;
        return std::nullopt;
    }
    // A 2x2 Bayer cell needs two lines and two columns.
    const int least = f->pattern ? 2 : 1;
    // Has to come before the size check, where a height of 0 would turn height - 1 into a huge
    // size_t.
    if (frame.width < least || frame.height < least) {
        *why = "a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
               " is too small";
        return std::nullopt;
    }
    const size_t line = line_bytes(f->lay, frame.width);
    // The last line may lack its padding: 3 lines of 10 bytes at a stride of 16 need 2 * 16 + 10 =
    // 42 bytes, not 48.
    if (frame.stride < line ||
        frame.size < frame.stride * static_cast<size_t>(frame.height - 1) + line) {
        *why = "the frame holds " + std::to_string(frame.size) + " bytes, too few for " +
               std::to_string(frame.height) + " lines of " + std::to_string(line) +
               " bytes at a stride of " + std::to_string(frame.stride);
        return std::nullopt;
    }
    std::vector<uint16_t> samples;
    samples.reserve(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        // Unpacking line by line drops the stride padding, so sample (x, y) is at y * width + x,
        // as demosaic and the grey path below expect.
        const auto unpacked =
            unpack(f->lay, frame.data + static_cast<size_t>(y) * frame.stride, frame.width);
        samples.insert(samples.end(), unpacked.begin(), unpacked.end());
    }
    if (f->pattern) {
        return demosaic(samples, frame.width, frame.height, f->pattern);
    }
    picture pic;
    pic.width = frame.width;
    pic.height = frame.height;
    const bool deep = f->lay.bits > 8;
    pic.format = deep ? "GRAY16_BE" : "GRAY8";
    pic.stride = padded(static_cast<size_t>(frame.width) * (deep ? 2 : 1));
    pic.bytes.assign(pic.stride * static_cast<size_t>(frame.height), 0);
    for (int y = 0; y < frame.height; ++y) {
        uint8_t* row = pic.bytes.data() + static_cast<size_t>(y) * pic.stride;
        for (int x = 0; x < frame.width; ++x) {
            const uint16_t v = samples[static_cast<size_t>(y) * frame.width + x];
            if (deep) {
                // High byte first, as the BE in the format name demands.
                row[2 * x] = static_cast<uint8_t>(v >> 8);
                row[2 * x + 1] = static_cast<uint8_t>(v);
            } else {
                // Undoes the shift by 8 from unpack, giving back the original byte.
                row[x] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
    return pic;
}

} // namespace kavo_ctl
