// SPDX-License-Identifier: LGPL-2.1-or-later
// Grey and Bayer frames in every layout the cameras deliver (8 bits, 10/12/16
// bits in two bytes, MIPI CSI-2 packed, GigE Vision packed, bit streams):
// unpacked into 8 or 16 bits, and Bayer frames demosaiced into RGB or BGRx.
// kavo-ctl's snap and the kavoconvert element share it. No GStreamer in here;
// the demosaic is OpenCV's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raw_image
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

struct layout {
    packing pack = packing::u8;
    int bits = 8;
};

// The colour of the first two samples of the first two lines.
enum class cfa { none, rggb, grbg, gbrg, bggr };

struct format {
    raw_image::layout layout;
    raw_image::cfa cfa = cfa::none; // none: grey
};

// The format behind a caps media type and format string ("video/x-bayer",
// "rggb12m"); nothing for one this library does not read.
std::optional<format> find_format(std::string_view media_type, std::string_view name);

// Every format string this library reads under a media type, grey
// ("video/x-raw") or Bayer ("video/x-bayer").
std::vector<const char*> format_names(std::string_view media_type);

// The 8-bit Bayer format string of a pattern ("rggb"); null for cfa::none.
const char* bayer8_name(cfa pattern);

// Bytes of one line of `width` samples.
size_t line_bytes(const layout& l, int width);

// One line unpacked: into 8 bits (the sample's top 8), or into 16 bits scaled
// to the full range (a 12-bit 0xABC becomes 0xABC0), in host order.
void unpack_line8(const layout& l, const uint8_t* src, int width, uint8_t* dst);
void unpack_line16(const layout& l, const uint8_t* src, int width, uint16_t* dst);

// Samples of one line scaled to 16 bits, by format name; empty for a name
// find_format does not know. For tests and tools.
std::vector<uint16_t> unpack_line(const std::string& format, const uint8_t* line, int width);

enum class colour_order { rgb, bgrx };

// Demosaics (bilinear) an 8-bit Bayer plane of at least 2x2 into RGB or BGRx
// (x is 255). Lines are `src_stride` and `dst_stride` bytes apart.
void demosaic8(cfa pattern, const uint8_t* src, size_t src_stride, int width, int height,
               uint8_t* dst, size_t dst_stride, colour_order order);

// One frame as the camera hands it out: caps media type and format, size and
// the distance between lines in bytes.
struct raw_frame {
    std::string media_type; // "video/x-raw" or "video/x-bayer"
    std::string format;     // the caps' format string, e.g. "GRAY8", "rggb12m"
    int width = 0;
    int height = 0;
    size_t stride = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Why `frame` cannot be read: an unknown format, too small a size, or fewer
// bytes than its lines need; empty when it can. `f` is its format.
std::string check_frame(const raw_frame& frame, const format& f);

struct picture {
    std::string format; // GStreamer's name: "GRAY8", "GRAY16_BE" or "RGB"
    int width = 0;
    int height = 0;
    size_t stride = 0; // lines padded to 4 bytes, as GStreamer lays these formats out
    std::vector<uint8_t> bytes;
};

// True when `to_picture` knows the format.
bool can_picture(const std::string& media_type, const std::string& format);

// A picture a PNG encoder takes: 8-bit grey stays 8 bits, deeper grey becomes
// 16 bits, Bayer becomes 8-bit RGB. Nothing, with the reason in `why`, for a
// format it does not know or a frame too small for its size.
std::optional<picture> to_picture(const raw_frame& frame, std::string* why);

} // namespace raw_image
