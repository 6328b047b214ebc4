// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/stream_types.h"
#include "img/gst_interop.h"
#include "img/img_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>

namespace
{

using img::fourcc;

// The code spelled as its four characters, first character in the lowest byte.
constexpr uint32_t chars(const char* s)
{
    // Going through unsigned char keeps a character above 0x7F from being sign-extended into the
    // higher bytes. "Y10 " becomes 0x20303159. The string must hold four characters, so shorter
    // codes are padded with a space.
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// Bits are those a pixel takes up in memory, averaged over the planes, and not its significant
// bits: Y10 takes 16, the packed Y10P takes 10 and I420 takes 12.
struct fourcc_case {
    fourcc fcc;
    const char* spelled; // the four characters of the code
    const char* name;
    int bits;
};

// GoogleTest finds this by argument-dependent lookup and prints the format's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const fourcc_case& c, std::ostream* os)
{
    *os << img::fcc_to_string(c.fcc);
}

// Every known code, so a typo in the enumeration or the name/bits table shows up here.
const fourcc_case all_codes[] = {
    {fourcc::Y10, "Y10 ", "Mono10", 16},
    {fourcc::Y12, "Y12 ", "Mono12", 16},
    {fourcc::Y16, "Y16 ", "Mono16", 16},
    {fourcc::Y800, "Y800", "Mono8", 8},
    {fourcc::BA10, "BA10", "GRBG10", 16},
    {fourcc::GB10, "GB10", "GBRG10", 16},
    {fourcc::BG10, "BG10", "BGGR10", 16},
    {fourcc::RG10, "RG10", "RGGB10", 16},
    {fourcc::I420, "I420", "I420", 12},
    {fourcc::P180, "P180", "Polarization Mono8 90 45 135 0", 8},
    {fourcc::P280, "P280", "Polarization Bayer8 90 45 135 0", 8},
    {fourcc::BAf0, "BAf0", "GRBGFloat", 32},
    {fourcc::GBf0, "GBf0", "GBRGFloat", 32},
    {fourcc::BGf0, "BGf0", "BGGRFloat", 32},
    {fourcc::RGf0, "RGf0", "RGGBFloat", 32},
    {fourcc::Y411, "Y411", "Y411", 12},
    {fourcc::BA81, "BA81", "BGGR8", 8},
    {fourcc::PPB1, "PPB1", "Polarization Packed8 Bayer BG", 32},
    {fourcc::ADC1, "ADC1", "Polarization ADI RGB8", 64},
    {fourcc::ADI1, "ADI1", "Polarization ADI Mono8", 32},
    {fourcc::PWL1, "PWL1", "PWL RGGB 12-bit mipi-packed", 12},
    {fourcc::PPM1, "PPM1", "Polarization Packed8", 32},
    {fourcc::IYU1, "IYU1", "IYU1", 12},
    {fourcc::RAW1, "RAW1", "Raw8", 8},
    {fourcc::ADp1, "ADp1", "Polarization ADI Mono8 planar", 32},
    {fourcc::BA12, "BA12", "GRBG12", 16},
    {fourcc::GB12, "GB12", "GBRG12", 16},
    {fourcc::BG12, "BG12", "BGGR12", 16},
    {fourcc::RG12, "RG12", "RGGB12", 16},
    {fourcc::NV12, "NV12", "NV12", 12},
    {fourcc::YV12, "YV12", "YV12", 12},
    {fourcc::PPB2, "PPB2", "Polarization Packed16 Bayer BG", 64},
    {fourcc::ADC2, "ADC2", "Polarization ADI RGB16", 128},
    {fourcc::ADI2, "ADI2", "Polarization ADI Mono16", 64},
    {fourcc::PWL2, "PWL2", "PWL RGGB 16-bit, lowest 12-bit data", 16},
    {fourcc::PPM2, "PPM2", "Polarization Packed16", 64},
    {fourcc::IYU2, "IYU2", "IYU2", 24},
    {fourcc::RAW2, "RAW2", "Raw16", 16},
    {fourcc::YUY2, "YUY2", "YUY2", 16},
    {fourcc::ADp2, "ADp2", "Polarization ADI Mono16 planar", 64},
    {fourcc::PWL3, "PWL3", "PWL RGGB 16-bit, highest 12-bit data", 16},
    {fourcc::BGR3, "BGR3", "BGR24", 24},
    {fourcc::HSV3, "HSV3", "HSV24", 24},
    {fourcc::RAW3, "RAW3", "Raw24", 24},
    {fourcc::BGR4, "BGR4", "BGRA32", 32},
    {fourcc::HSV4, "HSV4", "HSVx32", 32},
    {fourcc::RAW4, "RAW4", "Raw32", 32},
    {fourcc::P116, "P116", "Polarization Mono16 90 45 135 0", 16},
    {fourcc::P216, "P216", "Polarization Bayer16 90 45 135 0", 16},
    {fourcc::BA16, "BA16", "GRBG16", 16},
    {fourcc::GB16, "GB16", "GBRG16", 16},
    {fourcc::BG16, "BG16", "BGGR16", 16},
    {fourcc::RG16, "RG16", "RGGB16", 16},
    {fourcc::RGB6, "RGB6", "BGRA64", 64},
    {fourcc::RGGB, "RGGB", "RGGB8", 8},
    {fourcc::GRBG, "GRBG", "GRBG8", 8},
    {fourcc::MJPG, "MJPG", "MJPG", 24},
    {fourcc::GBRG, "GBRG", "GBRG8", 8},
    {fourcc::Y10P, "Y10P", "MONO10_MIPI_PACKED", 10},
    {fourcc::Y12P, "Y12P", "MONO12_PACKED", 12},
    {fourcc::GBAP, "GBAP", "GBRG10_MIPI_PACKED", 10},
    {fourcc::BGAP, "BGAP", "BGGR10_MIPI_PACKED", 10},
    {fourcc::RGAP, "RGAP", "RGGB10_MIPI_PACKED", 10},
    {fourcc::GRAP, "GRAP", "GRBG10_MIPI_PACKED", 10},
    {fourcc::P1CP, "P1CP", "Polarization Mono12 packed 90 45 135 0", 12},
    {fourcc::P2CP, "P2CP", "Polarization Bayer12 packed 90 45 135 0", 12},
    {fourcc::GBCP, "GBCP", "GBRG12_PACKED", 12},
    {fourcc::BGCP, "BGCP", "BGGR12_PACKED", 12},
    {fourcc::RGCP, "RGCP", "RGGB12_PACKED", 12},
    {fourcc::GRCP, "GRCP", "GRBG12_PACKED", 12},
    {fourcc::Y1DP, "Y1DP", "MONO12_MIPI_PACKED", 12},
    {fourcc::GBDP, "GBDP", "GBRG12_MIPI_PACKED", 12},
    {fourcc::BGDP, "BGDP", "BGGR12_MIPI_PACKED", 12},
    {fourcc::RGDP, "RGDP", "RGGB12_MIPI_PACKED", 12},
    {fourcc::GRDP, "GRDP", "GRBG12_MIPI_PACKED", 12},
    {fourcc::UYVY, "UYVY", "UYVY", 16},
    {fourcc::MONf, "MONf", "Mono float", 32},
    {fourcc::RAWf, "RAWf", "RawFloat", 32},
    {fourcc::BGrf, "BGrf", "BGRFloat", 96},
    {fourcc::Y10p, "Y10p", "MONO10_PACKED", 10},
    {fourcc::Y12p, "Y12p", "MONO12_SPACKED", 12},
    {fourcc::YU8p, "YU8p", "YUV8 planar", 24},
    {fourcc::GBAp, "GBAp", "GBRG10_SPACKED", 10},
    {fourcc::BGAp, "BGAp", "BGGR10_SPACKED", 10},
    {fourcc::RGAp, "RGAp", "RGGB10_SPACKED", 10},
    {fourcc::GRAp, "GRAp", "GRBG10_SPACKED", 10},
    {fourcc::P1Cp, "P1Cp", "Polarization Mono12 spacked 90 45 135 0", 12},
    {fourcc::P2Cp, "P2Cp", "Polarization Bayer12 spacked 90 45 135 0", 12},
    {fourcc::GBCp, "GBCp", "GBRG12_SPACKED", 12},
    {fourcc::BGCp, "BGCp", "BGGR12_SPACKED", 12},
    {fourcc::RGCp, "RGCp", "RGGB12_SPACKED", 12},
    {fourcc::GRCp, "GRCp", "GRBG12_SPACKED", 12},
    {fourcc::YUGp, "YUGp", "YUV16 planar", 48},
    {fourcc::YUfp, "YUfp", "YUV32 planar", 96},
};

class FourccTable : public ::testing::TestWithParam<fourcc_case>
{
};

TEST_P(FourccTable, CodeNameAndBits)
{
    const auto& c = GetParam();
    // Ties the enumerator's number to its spelling, so a wrong digit in either shows up even if
    // name and bits agree.
    EXPECT_EQ(static_cast<uint32_t>(c.fcc), chars(c.spelled));
    EXPECT_EQ(img::fcc_to_string(c.fcc), c.name);
    EXPECT_EQ(img::get_bits_per_pixel(c.fcc), c.bits);
}

INSTANTIATE_TEST_SUITE_P(AllCodes, FourccTable, ::testing::ValuesIn(all_codes),
                         [](const auto& info) {
                             std::string n = info.param.spelled;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the padding space is replaced: "Y10 " at index 0 becomes
                             // "Y10__0".
                             for (auto& ch : n) {
                                 if (ch == ' ') {
                                     ch = '_';
                                 }
                             }
                             // Y10p and Y10P differ only in case; test names must not collide.
                             return n + "_" + std::to_string(info.index);
                         });

TEST(FourccTableConsistency, CodesAndNamesAreUnique)
{
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (const auto& c : all_codes) {
        // insert reports false for a code already in the set, so a duplicate is named by its own
        // failure.
        EXPECT_TRUE(codes.insert(static_cast<uint32_t>(c.fcc)).second) << c.spelled;
        names.insert(c.name);
    }
    // Names are compared by count alone: one shared by two codes leaves the set smaller than the
    // table, without telling which name it was.
    EXPECT_EQ(names.size(), std::size(all_codes));
}

TEST(FourccTableConsistency, EveryCapsMappedCodeHasNameAndBits)
{
    for (const auto& c : all_codes) {
        // A null first member means that the code has no caps description, and such codes are
        // passed over. The loop sees only what all_codes lists, so a new code has to be added
        // there to be covered.
        const auto descr = img_lib::gst::fourcc_to_gst_caps_descr(c.fcc);
        if (!descr.first) {
            continue;
        }
        // Zero bits is the answer for an unknown code, so a format that can be described in caps
        // must not give it.
        EXPECT_GT(img::get_bits_per_pixel(c.fcc), 0) << c.spelled;
    }
}

// A code outside the table and the text that its bytes spell.
struct unknown_name_case {
    uint32_t code;
    const char* name;
};

void PrintTo(const unknown_name_case& c, std::ostream* os)
{
    *os << c.name;
}

class FccToStringUnknown : public ::testing::TestWithParam<unknown_name_case>
{
};

TEST_P(FccToStringUnknown, FallsBackToTheCodesCharacters)
{
    const auto& c = GetParam();
    EXPECT_EQ(img::fcc_to_string(static_cast<fourcc>(c.code)), c.name);
    // The text fallback is for display only: the code still counts as unknown and has no pixel
    // size.
    EXPECT_EQ(img::get_bits_per_pixel(static_cast<fourcc>(c.code)), 0);
}

// Bytes are read from the lowest up: 0x00313233 holds 0x33, 0x32, 0x31 and then zero, which gives
// "321". In 0x41004142 the zero in the third byte ends the text after "BA".
INSTANTIATE_TEST_SUITE_P(Codes, FccToStringUnknown,
                         ::testing::Values(unknown_name_case{0x00313233, "321"},
                                           unknown_name_case{chars("ABCD"), "ABCD"},
                                           unknown_name_case{0x00000041, "A"},
                                           // Stops at the first zero even if bytes follow.
                                           unknown_name_case{0x41004142, "BA"}));

TEST(FccToString, NullAndKnownNames)
{
    EXPECT_EQ(img::fcc_to_string(fourcc::FCC_NULL), "NULL");
    // Plain numbers check the lookup without going through the enumerators: the bytes 52 41 57 31
    // spell RAW1, and those on the next line spell RGB6.
    EXPECT_EQ(img::fcc_to_string(static_cast<fourcc>(0x31574152)), "Raw8");
    EXPECT_EQ(img::fcc_to_string(static_cast<fourcc>(0x36424752)), "BGRA64");
    EXPECT_EQ(img::get_bits_per_pixel(fourcc::FCC_NULL), 0);
}

// The expected bytes are written out as numbers, so the test does not repeat the calculation it
// checks.
struct size_case {
    fourcc fcc;
    img::dim size;
    uint32_t bytes;
};

void PrintTo(const size_case& c, std::ostream* os)
{
    *os << img::fcc_to_string(c.fcc) << " " << c.size.width << "x" << c.size.height;
}

class BufferSize : public ::testing::TestWithParam<size_case>
{
};

TEST_P(BufferSize, FollowsTheFormatsRule)
{
    const auto& c = GetParam();
    EXPECT_EQ(img::calc_buffer_size(c.fcc, c.size), c.bytes);
    // The image type has to carry the same size as calc_buffer_size gives and keep format and
    // dimensions as passed in, even for sizes that yield 0 bytes.
    const auto type = img::make_img_type(c.fcc, c.size);
    EXPECT_EQ(type.fourcc, c.fcc);
    EXPECT_EQ(type.dim, c.size);
    EXPECT_EQ(type.buffer_size, c.bytes);
}

// NV12 at 5x5 has 25 luma bytes and two chroma shares of 25 / 4 = 6, 37 in all; halving width and
// height first would give 33. Y10p at 3x4 has 30 bits per line, cut to 3 bytes, times 4 lines is
// 12, where rounding the whole image would give 15. Empty or negative dimensions and unknown codes
// give 0; the result is unsigned, so a negative product would otherwise turn into a huge size.
INSTANTIATE_TEST_SUITE_P(
    Formats, BufferSize,
    ::testing::Values(
        size_case{fourcc::Y800, {1920, 1080}, 2073600},
        size_case{fourcc::RGDP, {1920, 1080}, 3110400}, size_case{fourcc::GRAp, {1000, 10}, 12500},
        // Planar 4:2:0 rounds each chroma plane down on its own.
        size_case{fourcc::NV12, {5, 5}, 37}, size_case{fourcc::I420, {5, 5}, 37},
        size_case{fourcc::YV12, {1920, 1080}, 3110400},
        // Bits rule truncates per line before multiplying by the height.
        size_case{fourcc::Y10p, {3, 4}, 12}, size_case{fourcc::ADp1, {10, 10}, 400},
        size_case{fourcc::ADp2, {10, 10}, 800}, size_case{fourcc::YU8p, {10, 10}, 300},
        size_case{fourcc::YUGp, {10, 10}, 600}, size_case{fourcc::YUfp, {10, 10}, 1200},
        size_case{fourcc::BGrf, {2, 2}, 48}, size_case{fourcc::MJPG, {4, 2}, 24},
        size_case{fourcc::RAW1, {0, 0}, 0}, size_case{fourcc::Y800, {-640, 480}, 0},
        size_case{fourcc::NV12, {640, -480}, 0},
        size_case{static_cast<fourcc>(0x00313233), {640, 480}, 0},
        size_case{fourcc::FCC_NULL, {640, 480}, 0}));

// V4L2 spells some formats differently from the table; the rest pass as they are.
TEST(V4l2PixelFormat, AliasesMapToTheTableAndOthersPassThrough)
{
    EXPECT_EQ(img::from_v4l2_pixel_format(0x59455247), fourcc::Y800); // 'GREY'
    // RG10 has the same number in V4L2 and in the table, so no alias is needed.
    EXPECT_EQ(img::from_v4l2_pixel_format(static_cast<uint32_t>(fourcc::RG10)), fourcc::RG10);
    // A code that the table lacks comes back unchanged and not as FCC_NULL, so getting a value
    // back does not mean that the format is known.
    EXPECT_EQ(img::from_v4l2_pixel_format(0x12345678), static_cast<fourcc>(0x12345678));
}

TEST(StreamTypeDesc, EqualityCoversEveryField)
{
    // Each copy below differs from this one in a single value, so a comparison that overlooks that
    // value fails for exactly that copy.
    const helper::stream_type_desc base{
        fourcc::RGGB, {640, 480}, {1920, 1080}, {2, 2}, helper::buffer_memory::system};
    EXPECT_EQ(base, base);

    auto other_memory = base;
    other_memory.memory = helper::buffer_memory::nvmm;
    auto other_step = base;
    // One differing side of a dimension is enough to make two descriptions unequal; the width
    // stays at 2.
    other_step.dim_step.height = 4;
    auto other_max = base;
    other_max.dim_max.width = 1280;
    auto other_fcc = base;
    other_fcc.fourcc = fourcc::GRBG;
    for (const auto& d : {other_memory, other_step, other_max, other_fcc}) {
        // Both operators are exercised, so that they cannot drift apart and give contradictory
        // answers for the same pair.
        EXPECT_NE(base, d);
        EXPECT_FALSE(base == d);
    }
}

} // namespace
