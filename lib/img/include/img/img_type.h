// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>
#include <string>

namespace img
{

// Four ASCII characters, the first in the lowest byte.
enum class fourcc : uint32_t {
    FCC_NULL = 0,
    Y10 = 0x20303159,
    Y12 = 0x20323159,
    Y16 = 0x20363159,
    Y800 = 0x30303859,
    BA10 = 0x30314142,
    GB10 = 0x30314247,
    BG10 = 0x30314742,
    RG10 = 0x30314752,
    I420 = 0x30323449,
    P180 = 0x30383150,
    P280 = 0x30383250,
    BAf0 = 0x30664142,
    GBf0 = 0x30664247,
    BGf0 = 0x30664742,
    RGf0 = 0x30664752,
    Y411 = 0x31313459,
    BA81 = 0x31384142,
    PPB1 = 0x31425050,
    ADC1 = 0x31434441,
    ADI1 = 0x31494441,
    PWL1 = 0x314C5750,
    PPM1 = 0x314D5050,
    IYU1 = 0x31555949,
    RAW1 = 0x31574152,
    ADp1 = 0x31704441,
    BA12 = 0x32314142,
    GB12 = 0x32314247,
    BG12 = 0x32314742,
    RG12 = 0x32314752,
    NV12 = 0x3231564E,
    YV12 = 0x32315659,
    PPB2 = 0x32425050,
    ADC2 = 0x32434441,
    ADI2 = 0x32494441,
    PWL2 = 0x324C5750,
    PPM2 = 0x324D5050,
    IYU2 = 0x32555949,
    RAW2 = 0x32574152,
    YUY2 = 0x32595559,
    ADp2 = 0x32704441,
    PWL3 = 0x334C5750,
    BGR3 = 0x33524742,
    HSV3 = 0x33565348,
    RAW3 = 0x33574152,
    BGR4 = 0x34524742,
    HSV4 = 0x34565348,
    RAW4 = 0x34574152,
    P116 = 0x36313150,
    P216 = 0x36313250,
    BA16 = 0x36314142,
    GB16 = 0x36314247,
    BG16 = 0x36314742,
    RG16 = 0x36314752,
    RGB6 = 0x36424752,
    RGGB = 0x42474752,
    GRBG = 0x47425247,
    MJPG = 0x47504A4D,
    GBRG = 0x47524247,
    Y10P = 0x50303159,
    Y12P = 0x50323159,
    GBAP = 0x50414247,
    BGAP = 0x50414742,
    RGAP = 0x50414752,
    GRAP = 0x50415247,
    P1CP = 0x50433150,
    P2CP = 0x50433250,
    GBCP = 0x50434247,
    BGCP = 0x50434742,
    RGCP = 0x50434752,
    GRCP = 0x50435247,
    Y1DP = 0x50443159,
    GBDP = 0x50444247,
    BGDP = 0x50444742,
    RGDP = 0x50444752,
    GRDP = 0x50445247,
    UYVY = 0x59565955,
    MONf = 0x664E4F4D,
    RAWf = 0x66574152,
    BGrf = 0x66724742,
    Y10p = 0x70303159,
    Y12p = 0x70323159,
    YU8p = 0x70385559,
    GBAp = 0x70414247,
    BGAp = 0x70414742,
    RGAp = 0x70414752,
    GRAp = 0x70415247,
    P1Cp = 0x70433150,
    P2Cp = 0x70433250,
    GBCp = 0x70434247,
    BGCp = 0x70434742,
    RGCp = 0x70434752,
    GRCp = 0x70435247,
    YUGp = 0x70475559,
    YUfp = 0x70665559,
};

struct dim {
    int32_t width = 0;
    int32_t height = 0;
};

inline bool operator==(const dim& a, const dim& b)
{
    return a.width == b.width && a.height == b.height;
}
inline bool operator!=(const dim& a, const dim& b)
{
    return !(a == b);
}

struct img_type {
    img::fourcc fourcc = img::fourcc::FCC_NULL;
    img::dim dim;
    uint32_t buffer_size = 0;
};

// Display name: the table's name, or the code's bytes up to the first zero.
std::string fcc_to_string(fourcc fcc);

// Bits per pixel of the table; 0 for a code not in it.
int get_bits_per_pixel(fourcc fcc);

// Bytes needed for one image of this format and size.
uint32_t calc_buffer_size(fourcc fcc, dim size);

// Bytes of one line of the first plane, unpadded; 0 for a code not in the table.
int64_t line_bytes(fourcc fcc, int64_t width);

// Bytes of one frame whose first plane has `height` lines of `pitch` bytes,
// the planes one after the other as in a single V4L2 buffer: 4:2:0 formats
// add their chroma lines (at the pitch for NV12, at half of it twice for
// I420 and YV12). 64 bits: no pitch and height a caps string carries overflow.
uint64_t frame_bytes(fourcc fcc, uint32_t pitch, uint32_t height);

// The format a V4L2 pixel format stands for: itself, or the table's name for
// it where V4L2 spells it differently ('GREY' is Y800).
fourcc from_v4l2_pixel_format(uint32_t pixel_format);

// The image type of a format and size, with its buffer size.
img_type make_img_type(fourcc fcc, dim size);

} // namespace img
