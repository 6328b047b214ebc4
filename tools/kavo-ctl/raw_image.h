// SPDX-License-Identifier: LGPL-2.1-or-later
// Grey and Bayer frames of every layout the cameras deliver, made into a
// picture a PNG encoder takes: 8- and 16-bit grey stay grey, Bayer frames are
// unpacked and demosaiced (bilinear) into 8-bit RGB. No GStreamer in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo_ctl
{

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

struct picture {
    std::string format; // GStreamer's name: "GRAY8", "GRAY16_BE" or "RGB"
    int width = 0;
    int height = 0;
    size_t stride = 0; // lines padded to 4 bytes, as GStreamer lays these formats out
    std::vector<uint8_t> bytes;
};

// True when `to_picture` knows the format.
bool can_picture(const std::string& media_type, const std::string& format);

// The picture of `frame`; nothing, with the reason in `why`, for a format it
// does not know or a frame too small for its size.
std::optional<picture> to_picture(const raw_frame& frame, std::string* why);

// The samples of one line, unpacked from `format`'s layout and scaled to 16
// bits (a 12-bit 0xABC becomes 0xABC0). Exposed for tests.
std::vector<uint16_t> unpack_line(const std::string& format, const uint8_t* line, int width);

} // namespace kavo_ctl
