// SPDX-License-Identifier: LGPL-2.1-or-later
#include "img/img_type.h"

#include <array>

namespace img
{

namespace
{

// How many bytes one image takes.
enum class size_rule {
    // The default for a row. It also fits planar formats whose bits_per_pixel already adds up all
    // their planes, such as YU8p with 3 x 8 = 24 bits.
    packed, // (width x bits per pixel / 8) x height
    yuv420, // a full luma plane and two quarter chroma planes
};

// One table row. The last two members have defaults, so most rows give only code, name and bits; a
// new member belongs at the end, or the positional initialisers of the existing rows shift.
struct fourcc_info {
    fourcc fcc;
    const char* name;
    // Averaged over all planes: NV12 has 8 bits of luma and 4 bits of chroma per pixel, hence 12.
    // MJPG carries 24, so its buffer is sized like an uncompressed 24-bit image.
    int bits_per_pixel;
    // Bits per pixel of a line of the first plane; 0: bits_per_pixel.
    int line_bits = 0;
    // Set explicitly only for I420, NV12 and YV12, which also give 8 line_bits because their first
    // plane is luma alone.
    size_rule size = size_rule::packed;
};

// Every fact about a format lives in its row, so that a new format is one row.
constexpr std::array<fourcc_info, 95> fourcc_table = {{
    {fourcc::FCC_NULL, "NULL", 0},
    {fourcc::Y10, "Mono10", 16},
    {fourcc::Y12, "Mono12", 16},
    {fourcc::Y16, "Mono16", 16},
    {fourcc::Y800, "Mono8", 8},
    {fourcc::BA10, "GRBG10", 16},
    {fourcc::GB10, "GBRG10", 16},
    {fourcc::BG10, "BGGR10", 16},
    {fourcc::RG10, "RGGB10", 16},
    {fourcc::I420, "I420", 12, 8, size_rule::yuv420},
    {fourcc::P180, "Polarization Mono8 90 45 135 0", 8},
    {fourcc::P280, "Polarization Bayer8 90 45 135 0", 8},
    {fourcc::BAf0, "GRBGFloat", 32},
    {fourcc::GBf0, "GBRGFloat", 32},
    {fourcc::BGf0, "BGGRFloat", 32},
    {fourcc::RGf0, "RGGBFloat", 32},
    {fourcc::Y411, "Y411", 12},
    {fourcc::BA81, "BGGR8", 8},
    {fourcc::PPB1, "Polarization Packed8 Bayer BG", 32},
    {fourcc::ADC1, "Polarization ADI RGB8", 64},
    {fourcc::ADI1, "Polarization ADI Mono8", 32},
    {fourcc::PWL1, "PWL RGGB 12-bit mipi-packed", 12},
    {fourcc::PPM1, "Polarization Packed8", 32},
    {fourcc::IYU1, "IYU1", 12},
    {fourcc::RAW1, "Raw8", 8},
    {fourcc::ADp1, "Polarization ADI Mono8 planar", 32, 8},
    {fourcc::BA12, "GRBG12", 16},
    {fourcc::GB12, "GBRG12", 16},
    {fourcc::BG12, "BGGR12", 16},
    {fourcc::RG12, "RGGB12", 16},
    {fourcc::NV12, "NV12", 12, 8, size_rule::yuv420},
    {fourcc::YV12, "YV12", 12, 8, size_rule::yuv420},
    {fourcc::PPB2, "Polarization Packed16 Bayer BG", 64},
    {fourcc::ADC2, "Polarization ADI RGB16", 128},
    {fourcc::ADI2, "Polarization ADI Mono16", 64},
    {fourcc::PWL2, "PWL RGGB 16-bit, lowest 12-bit data", 16},
    {fourcc::PPM2, "Polarization Packed16", 64},
    {fourcc::IYU2, "IYU2", 24},
    {fourcc::RAW2, "Raw16", 16},
    {fourcc::YUY2, "YUY2", 16},
    {fourcc::ADp2, "Polarization ADI Mono16 planar", 64, 16},
    {fourcc::PWL3, "PWL RGGB 16-bit, highest 12-bit data", 16},
    {fourcc::BGR3, "BGR24", 24},
    {fourcc::HSV3, "HSV24", 24},
    {fourcc::RAW3, "Raw24", 24},
    {fourcc::BGR4, "BGRA32", 32},
    {fourcc::HSV4, "HSVx32", 32},
    {fourcc::RAW4, "Raw32", 32},
    {fourcc::P116, "Polarization Mono16 90 45 135 0", 16},
    {fourcc::P216, "Polarization Bayer16 90 45 135 0", 16},
    {fourcc::BA16, "GRBG16", 16},
    {fourcc::GB16, "GBRG16", 16},
    {fourcc::BG16, "BGGR16", 16},
    {fourcc::RG16, "RGGB16", 16},
    {fourcc::RGB6, "BGRA64", 64},
    {fourcc::RGGB, "RGGB8", 8},
    {fourcc::GRBG, "GRBG8", 8},
    {fourcc::MJPG, "MJPG", 24},
    {fourcc::GBRG, "GBRG8", 8},
    {fourcc::Y10P, "MONO10_MIPI_PACKED", 10},
    {fourcc::Y12P, "MONO12_PACKED", 12},
    {fourcc::GBAP, "GBRG10_MIPI_PACKED", 10},
    {fourcc::BGAP, "BGGR10_MIPI_PACKED", 10},
    {fourcc::RGAP, "RGGB10_MIPI_PACKED", 10},
    {fourcc::GRAP, "GRBG10_MIPI_PACKED", 10},
    {fourcc::P1CP, "Polarization Mono12 packed 90 45 135 0", 12},
    {fourcc::P2CP, "Polarization Bayer12 packed 90 45 135 0", 12},
    {fourcc::GBCP, "GBRG12_PACKED", 12},
    {fourcc::BGCP, "BGGR12_PACKED", 12},
    {fourcc::RGCP, "RGGB12_PACKED", 12},
    {fourcc::GRCP, "GRBG12_PACKED", 12},
    {fourcc::Y1DP, "MONO12_MIPI_PACKED", 12},
    {fourcc::GBDP, "GBRG12_MIPI_PACKED", 12},
    {fourcc::BGDP, "BGGR12_MIPI_PACKED", 12},
    {fourcc::RGDP, "RGGB12_MIPI_PACKED", 12},
    {fourcc::GRDP, "GRBG12_MIPI_PACKED", 12},
    {fourcc::UYVY, "UYVY", 16},
    {fourcc::MONf, "Mono float", 32},
    {fourcc::RAWf, "RawFloat", 32},
    {fourcc::BGrf, "BGRFloat", 96},
    {fourcc::Y10p, "MONO10_PACKED", 10},
    {fourcc::Y12p, "MONO12_SPACKED", 12},
    {fourcc::YU8p, "YUV8 planar", 24, 8},
    {fourcc::GBAp, "GBRG10_SPACKED", 10},
    {fourcc::BGAp, "BGGR10_SPACKED", 10},
    {fourcc::RGAp, "RGGB10_SPACKED", 10},
    {fourcc::GRAp, "GRBG10_SPACKED", 10},
    {fourcc::P1Cp, "Polarization Mono12 spacked 90 45 135 0", 12},
    {fourcc::P2Cp, "Polarization Bayer12 spacked 90 45 135 0", 12},
    {fourcc::GBCp, "GBRG12_SPACKED", 12},
    {fourcc::BGCp, "BGGR12_SPACKED", 12},
    {fourcc::RGCp, "RGGB12_SPACKED", 12},
    {fourcc::GRCp, "GRBG12_SPACKED", 12},
    {fourcc::YUGp, "YUV16 planar", 48, 16},
    {fourcc::YUfp, "YUV32 planar", 96, 32},
}};

// Linear scan; null for a code without a row. FCC_NULL does have a row, so it is found and yields
// the name "NULL" and 0 bits.
const fourcc_info* find_info(fourcc fcc)
{
    for (const auto& info : fourcc_table) {
        if (info.fcc == fcc) {
            return &info;
        }
    }
    return nullptr;
}

} // namespace

// The fallback lets codes outside the table still be shown: 0x59455247 has no row and comes out as
// "GREY".
std::string fcc_to_string(fourcc fcc)
{
    if (const auto* info = find_info(fcc)) {
        return info->name;
    }
    std::string name;
    auto value = static_cast<uint32_t>(fcc);
    for (int i = 0; i < 4; ++i) {
        // Shifts of 0, 8, 16 and 24 take the lowest byte first, which is the order of the
        // characters in the code. Bytes are not checked for being printable.
        const char c = static_cast<char>((value >> (8 * i)) & 0xFF);
        if (c == '\0') {
            break;
        }
        name.push_back(c);
    }
    return name;
}

// A result of 0 does not by itself mean an unknown code, since FCC_NULL has 0 bits in its row too.
int get_bits_per_pixel(fourcc fcc)
{
    const auto* info = find_info(fcc);
    return info ? info->bits_per_pixel : 0;
}

// Assumes lines without padding; frame_bytes is the counterpart for a known pitch. An unknown code
// counts as 0 bits per pixel and so gives 0.
uint32_t calc_buffer_size(fourcc fcc, dim size)
{
    // 32-bit signed arithmetic as the driver does it; wider intermediates keep
    // out-of-range sizes from being undefined behaviour.
    const int64_t w = size.width;
    const int64_t h = size.height;
    if (w < 0 || h < 0) {
        return 0; // a negative size must not turn into a huge allocation
    }
    // Reduces the 64-bit result to its low 32 bits, so the returned size is exact only while the
    // byte count fits in them.
    const auto wrap = [](int64_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };

    const auto* info = find_info(fcc);
    if (info && info->size == size_rule::yuv420) {
        // A 640x480 image has 307200 luma bytes and two chroma planes of 76800, 460800 in all. The
        // quarter is rounded down: 5x5 gives 25 + 2 x 6 = 37.
        const int64_t luma = static_cast<int32_t>(w * h);
        return wrap(luma + 2 * (luma / 4));
    }
    // Dividing before multiplying by the height drops the partial byte of each line, not of the
    // whole image. BGR3 at 1920x1080 gives 5760 x 1080 = 6220800.
    return wrap(((w * get_bits_per_pixel(fcc)) / 8) * h);
}

// For NV12 at width 640 this is 640, from its 8 line_bits, and not the 960 that 12 bits per pixel
// would give. A partial last byte is dropped: 3 pixels of 12 bits give 36 / 8 = 4.
int64_t line_bytes(fourcc fcc, int64_t width)
{
    const auto* info = find_info(fcc);
    if (!info) {
        return 0;
    }
    return width * (info->line_bits ? info->line_bits : info->bits_per_pixel) / 8;
}

// The pitch is taken as given, padding included. An unknown code is treated as a single plane and
// still gives pitch x height, unlike line_bytes, which gives 0.
uint64_t frame_bytes(fourcc fcc, uint32_t pitch, uint32_t height)
{
    // Widening one factor first makes the multiplication 64-bit; two uint32_t factors would wrap
    // before the assignment.
    uint64_t size = uint64_t(pitch) * height;
    const auto* info = find_info(fcc);
    if (info && info->size == size_rule::yuv420) {
        // Chroma lines round up, so 5 luma lines need 3. One term serves all three formats,
        // because two planes at half the pitch take as many bytes as one at the full pitch. NV12
        // with pitch 640 and height 480 gives 307200 + 640 x 240 = 460800.
        size += uint64_t(pitch) * ((uint64_t(height) + 1) / 2);
    }
    return size;
}

fourcc from_v4l2_pixel_format(uint32_t pixel_format)
{
    // V4L2 names some formats differently from the table.
    struct alias {
        uint32_t v4l2;
        fourcc fcc;
    };
    // Only spellings that differ from the table's code need a row here; the others pass through
    // unchanged.
    static constexpr alias aliases[] = {
        {0x59455247, fourcc::Y800}, // 'GREY'
    };
    for (const auto& a : aliases) {
        if (a.v4l2 == pixel_format) {
            return a.fcc;
        }
    }
    // The result may be a value with no enumerator or table row, so support for a format has to be
    // checked separately.
    return static_cast<fourcc>(pixel_format);
}

// The initialisers follow the member order of img_type. buffer_size is 0 for an unknown format and
// for a zero or negative dimension.
img_type make_img_type(fourcc fcc, dim size)
{
    return img_type{fcc, size, calc_buffer_size(fcc, size)};
}

} // namespace img
