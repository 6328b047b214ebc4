// SPDX-License-Identifier: LGPL-2.1-or-later
// Unpacking and demosaicing, on frames whose every sample is known.
#include "raw/raw_image.h"

#include <gtest/gtest.h>

namespace
{

using raw_image::picture;
using raw_image::raw_frame;
using raw_image::to_picture;
using raw_image::unpack_line;

struct layout_case {
    const char* format;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> samples; // as the layout holds them, before scaling to 16 bits
    int bits;
};

void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.format;
}

class RawImageLayout : public ::testing::TestWithParam<layout_case>
{
};

// Samples 0xABC, 0x123, 0x456, 0x789 (12 bit) and 0x2BC, 0x123, 0x056, 0x389
// (10 bit) in each layout, so that a swapped nibble or pair shows.
TEST_P(RawImageLayout, UnpacksEverySampleToSixteenBits)
{
    const auto& c = GetParam();
    const auto got = unpack_line(c.format, c.bytes.data(), static_cast<int>(c.samples.size()));
    std::vector<uint16_t> want;
    for (uint16_t s : c.samples) {
        want.push_back(static_cast<uint16_t>(s << (16 - c.bits)));
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawImageLayout,
    ::testing::Values(
        layout_case{"GRAY8", {0x12, 0xfe}, {0x12, 0xfe}, 8},
        layout_case{"rggb", {0x12, 0xfe}, {0x12, 0xfe}, 8},
        layout_case{"GRAY10", {0xbc, 0x02, 0x23, 0x01}, {0x2bc, 0x123}, 10},
        layout_case{"grbg12", {0xbc, 0x0a, 0x23, 0x01}, {0xabc, 0x123}, 12},
        layout_case{"GRAY16_LE", {0x34, 0x12, 0xcd, 0xab}, {0x1234, 0xabcd}, 16},
        layout_case{"bggr16", {0x34, 0x12}, {0x1234}, 16},
        // MIPI CSI-2 RAW12: bits 11-4 of each, then both low nibbles, first one low.
        layout_case{
            "rggb12m", {0xab, 0x12, 0x3c, 0x45, 0x78, 0x96}, {0xabc, 0x123, 0x456, 0x789}, 12},
        layout_case{"GRAY12m", {0xab, 0x12, 0x3c}, {0xabc, 0x123}, 12},
        // MIPI CSI-2 RAW10: bits 9-2 of four, then their low two bits, first one lowest.
        layout_case{
            "gbrg10m", {0xaf, 0x48, 0x15, 0xe2, 0b01'10'11'00}, {0x2bc, 0x123, 0x056, 0x389}, 10},
        // GigE Vision Packed: first's bits 11-4, the nibbles (first low), second's bits 11-4.
        layout_case{"rggb12p", {0xab, 0x3c, 0x12}, {0xabc, 0x123}, 12},
        layout_case{"GRAY12p", {0x45, 0x96, 0x78}, {0x456, 0x789}, 12},
        // A little-endian bit stream: 0xabc then 0x123 is 0x123abc in three bytes.
        layout_case{"bggr12sp", {0xbc, 0x3a, 0x12}, {0xabc, 0x123}, 12},
        // 0x2bc | 0x123 << 10 | 0x056 << 20 | 0x389 << 30, little-endian.
        layout_case{"GRAY10sp", {0xbc, 0x8e, 0x64, 0x45, 0xe2}, {0x2bc, 0x123, 0x056, 0x389}, 10}),
    [](const ::testing::TestParamInfo<layout_case>& info) {
        return std::string(info.param.format);
    });

// A 4x4 Bayer frame of 8-bit samples where every site of one colour holds the
// same level: bilinear demosaicing gives that colour's level everywhere.
raw_frame flat_bayer(const char* format, std::vector<uint8_t>& bytes, uint8_t r, uint8_t g,
                     uint8_t b, size_t stride)
{
    const std::string pattern(format, 4);
    bytes.assign(stride * 4, 0xee); // padding must not be read
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const char c = pattern[(y % 2) * 2 + x % 2];
            bytes[y * stride + x] = c == 'r' ? r : c == 'g' ? g : b;
        }
    }
    raw_frame f;
    f.media_type = "video/x-bayer";
    f.format = format;
    f.width = 4;
    f.height = 4;
    f.stride = stride;
    f.data = bytes.data();
    f.size = bytes.size();
    return f;
}

TEST(RawImage, DemosaicsEveryPatternIntoItsColours)
{
    for (const char* format : {"rggb", "grbg", "gbrg", "bggr"}) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> bytes;
        std::string why;
        const auto pic = to_picture(flat_bayer(format, bytes, 200, 100, 30, 8), &why);
        ASSERT_TRUE(pic) << why;
        EXPECT_EQ(pic->format, "RGB");
        EXPECT_EQ(pic->stride, 12u);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const uint8_t* px = pic->bytes.data() + y * pic->stride + 3 * x;
                EXPECT_EQ(px[0], 200) << x << "," << y;
                EXPECT_EQ(px[1], 100) << x << "," << y;
                EXPECT_EQ(px[2], 30) << x << "," << y;
            }
        }
    }
}

TEST(RawImage, DeepGreyStaysSixteenBitsAndEightBitGreyEight)
{
    const std::vector<uint8_t> y12 = {0xbc, 0x0a, 0x23, 0x01};
    raw_frame f{"video/x-raw", "GRAY12", 2, 1, 4, y12.data(), y12.size()};
    std::string why;
    auto pic = to_picture(f, &why);
    ASSERT_TRUE(pic) << why;
    EXPECT_EQ(pic->format, "GRAY16_BE");
    EXPECT_EQ(pic->bytes, (std::vector<uint8_t>{0xab, 0xc0, 0x12, 0x30}));

    const std::vector<uint8_t> y8 = {1, 2, 3, 0xee, 4, 5, 6, 0xee};
    f = raw_frame{"video/x-raw", "GRAY8", 3, 2, 4, y8.data(), y8.size()};
    pic = to_picture(f, &why);
    ASSERT_TRUE(pic) << why;
    EXPECT_EQ(pic->format, "GRAY8");
    EXPECT_EQ(pic->bytes, (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(RawImage, RefusesWhatItCannotReadWithAReason)
{
    const std::vector<uint8_t> bytes(64, 0);
    const struct {
        raw_frame frame;
        const char* said;
    } cases[] = {
        {{"video/x-bayer", "rggbf", 4, 4, 16, bytes.data(), bytes.size()}, "format rggbf"},
        {{"video/x-raw", "BGRx", 4, 4, 16, bytes.data(), bytes.size()}, "format BGRx"},
        {{"video/x-bayer", "rggb16", 8, 2, 8, bytes.data(), bytes.size()}, "too few"},
        {{"video/x-bayer", "rggb", 8, 8, 8, bytes.data(), 63}, "too few"},
        {{"video/x-bayer", "rggb", 1, 4, 8, bytes.data(), bytes.size()}, "too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.format);
        std::string why;
        EXPECT_FALSE(to_picture(c.frame, &why));
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
    }
}

} // namespace
