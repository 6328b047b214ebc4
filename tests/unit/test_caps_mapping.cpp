// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gst_caps_helper.h"
#include "img/gst_interop.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace
{

using img::fourcc;

// Parsing structures needs GStreamer's value types registered.
class gst_environment : public ::testing::Environment
{
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
};
// Registered while statics are initialised, before `main` runs the tests; GoogleTest owns the
// object from then on.
const auto* const gst_env = ::testing::AddGlobalTestEnvironment(new gst_environment);

// `format` is null for a media type that carries no format field, as with `image/jpeg`. Code that
// reads the table has to handle that before making a string of it.
struct caps_entry {
    fourcc fcc;
    const char* media_type;
    const char* format;
};

// The null check is needed because streaming a null `const char*` is undefined behaviour.
void PrintTo(const caps_entry& c, std::ostream* os)
{
    *os << c.media_type << "," << (c.format ? c.format : "");
}

// The whole mapping, in table order.
const caps_entry caps_table[] = {
    {fourcc::BGR4, "video/x-raw", "BGRx"},
    {fourcc::BGR3, "video/x-raw", "BGR"},
    {fourcc::RGB6, "video/x-raw", "RGBx64"},
    {fourcc::Y800, "video/x-raw", "GRAY8"},
    {fourcc::Y10, "video/x-raw", "GRAY10"},
    {fourcc::Y10p, "video/x-raw", "GRAY10sp"},
    {fourcc::Y10P, "video/x-raw", "GRAY10m"},
    {fourcc::Y12, "video/x-raw", "GRAY12"},
    {fourcc::Y12P, "video/x-raw", "GRAY12p"},
    {fourcc::Y12p, "video/x-raw", "GRAY12sp"},
    {fourcc::Y1DP, "video/x-raw", "GRAY12m"},
    {fourcc::Y16, "video/x-raw", "GRAY16_LE"},
    {fourcc::GRBG, "video/x-bayer", "grbg"},
    {fourcc::RGGB, "video/x-bayer", "rggb"},
    {fourcc::GBRG, "video/x-bayer", "gbrg"},
    {fourcc::BA81, "video/x-bayer", "bggr"},
    {fourcc::GB10, "video/x-bayer", "gbrg10"},
    {fourcc::BG10, "video/x-bayer", "bggr10"},
    {fourcc::BA10, "video/x-bayer", "grbg10"},
    {fourcc::RG10, "video/x-bayer", "rggb10"},
    {fourcc::GBAp, "video/x-bayer", "gbrg10sp"},
    {fourcc::BGAp, "video/x-bayer", "bggr10sp"},
    {fourcc::GRAp, "video/x-bayer", "grbg10sp"},
    {fourcc::RGAp, "video/x-bayer", "rggb10sp"},
    {fourcc::GBAP, "video/x-bayer", "gbrg10m"},
    {fourcc::BGAP, "video/x-bayer", "bggr10m"},
    {fourcc::GRAP, "video/x-bayer", "grbg10m"},
    {fourcc::RGAP, "video/x-bayer", "rggb10m"},
    {fourcc::GB12, "video/x-bayer", "gbrg12"},
    {fourcc::BG12, "video/x-bayer", "bggr12"},
    {fourcc::BA12, "video/x-bayer", "grbg12"},
    {fourcc::RG12, "video/x-bayer", "rggb12"},
    {fourcc::GBCP, "video/x-bayer", "gbrg12p"},
    {fourcc::BGCP, "video/x-bayer", "bggr12p"},
    {fourcc::GRCP, "video/x-bayer", "grbg12p"},
    {fourcc::RGCP, "video/x-bayer", "rggb12p"},
    {fourcc::GBCp, "video/x-bayer", "gbrg12sp"},
    {fourcc::BGCp, "video/x-bayer", "bggr12sp"},
    {fourcc::GRCp, "video/x-bayer", "grbg12sp"},
    {fourcc::RGCp, "video/x-bayer", "rggb12sp"},
    {fourcc::GBDP, "video/x-bayer", "gbrg12m"},
    {fourcc::BGDP, "video/x-bayer", "bggr12m"},
    {fourcc::GRDP, "video/x-bayer", "grbg12m"},
    {fourcc::RGDP, "video/x-bayer", "rggb12m"},
    {fourcc::GB16, "video/x-bayer", "gbrg16"},
    {fourcc::BG16, "video/x-bayer", "bggr16"},
    {fourcc::BA16, "video/x-bayer", "grbg16"},
    {fourcc::RG16, "video/x-bayer", "rggb16"},
    {fourcc::GBf0, "video/x-bayer", "gbrgf"},
    {fourcc::BGf0, "video/x-bayer", "bggrf"},
    {fourcc::BAf0, "video/x-bayer", "grbgf"},
    {fourcc::RGf0, "video/x-bayer", "rggbf"},
    {fourcc::YUY2, "video/x-raw", "YUY2"},
    {fourcc::UYVY, "video/x-raw", "UYVY"},
    {fourcc::Y411, "video/x-raw", "IYU1"},
    {fourcc::MJPG, "image/jpeg", nullptr},
    {fourcc::NV12, "video/x-raw", "NV12"},
    {fourcc::YV12, "video/x-raw", "YV12"},
    {fourcc::P180, "video/x-raw", "GRAY8_polarized_90_45_135_0"},
    {fourcc::P1CP, "video/x-raw", "GRAY12p_polarized_90_45_135_0"},
    {fourcc::P1Cp, "video/x-raw", "GRAY12sp_polarized_90_45_135_0"},
    {fourcc::P116, "video/x-raw", "GRAY16_LE_polarized_90_45_135_0"},
    {fourcc::P280, "video/x-bayer", "bggr8_polarized_90_45_135_0"},
    {fourcc::P2Cp, "video/x-bayer", "bggr8sp_polarized_90_45_135_0"},
    {fourcc::P2CP, "video/x-bayer", "bggr8p_polarized_90_45_135_0"},
    {fourcc::P216, "video/x-bayer", "bggr16_polarized_90_45_135_0"},
    {fourcc::ADI1, "video/qor", "ADI_GRAY8"},
    {fourcc::ADI2, "video/qor", "ADI_GRAY16_LE"},
    {fourcc::ADC1, "video/qor", "ADI_RGB8"},
    {fourcc::ADC2, "video/qor", "ADI_RGB16"},
    {fourcc::PPM1, "video/x-raw", "polarized-GREY8p"},
    {fourcc::PPM2, "video/x-raw", "polarized-GREY16_LEp"},
    {fourcc::PPB1, "video/x-bayer", "polarized-bggr8p"},
    {fourcc::PPB2, "video/x-bayer", "polarized-bggr16p"},
    {fourcc::PWL1, "video/x-bayer", "pwl-rggb12m"},
    {fourcc::PWL2, "video/x-bayer", "pwl-rggb12"},
    {fourcc::PWL3, "video/x-bayer", "pwl-rggb16H12"},
    {fourcc::MONf, "video/x-raw", "GREYf"},
};
// Adding or removing an entry means changing this count as well, so the table cannot shrink or
// grow unnoticed.
static_assert(std::size(caps_table) == 78);

// Builds the text from the table alone, so the library's output is compared with something it did
// not produce. The first entry gives `video/x-raw,format=(string)BGRx`; an entry without a format
// gives the bare media type.
std::string expected_caps_string(const caps_entry& e)
{
    std::string s = e.media_type;
    if (e.format) {
        s += ",format=(string)";
        s += e.format;
    }
    return s;
}

class CapsTable : public ::testing::TestWithParam<caps_entry>
{
};

// Takes each entry from code to caps, as a pair and as a string, and then from caps back to the
// code.
TEST_P(CapsTable, MapsBothWays)
{
    const auto& e = GetParam();
    const auto descr = img_lib::gst::fourcc_to_gst_caps_descr(e.fcc);
    // Null here means that the code is not mapped at all, so the remaining checks would add
    // nothing but noise.
    ASSERT_NE(descr.first, nullptr);
    EXPECT_STREQ(descr.first, e.media_type);
    if (e.format) {
        EXPECT_STREQ(descr.second, e.format);
    } else {
        EXPECT_EQ(descr.second, nullptr);
    }

    const auto caps_string = img_lib::gst::fourcc_to_gst_caps_string(e.fcc);
    EXPECT_EQ(caps_string, expected_caps_string(e));
    // The cast selects the overload for raw integers, which must agree with the one for the enum.
    EXPECT_EQ(img_lib::gst::fourcc_to_gst_caps_string(static_cast<uint32_t>(e.fcc)), caps_string);

    // The reverse lookup is given an empty string where the table has no format.
    EXPECT_EQ(img_lib::gst::gst_caps_string_to_fourcc(e.media_type, e.format ? e.format : ""),
              e.fcc);

    // The code must also have a name and a bit depth, or buffers of it would be empty.
    EXPECT_GT(img::get_bits_per_pixel(e.fcc), 0);
}

INSTANTIATE_TEST_SUITE_P(AllEntries, CapsTable, ::testing::ValuesIn(caps_table),
                         [](const auto& info) {
                             std::string n = info.param.format ? info.param.format : "jpeg";
                             for (auto& ch : n) {
                                 // Test names may not contain characters such as the hyphen in
                                 // `pwl-rggb12m`. The cast matters because `std::isalnum` is
                                 // undefined for negative values, which a plain `char` can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             // The index keeps names unique even if two formats turn into the same
                             // text; the first entry becomes `BGRx_0`.
                             return n + "_" + std::to_string(info.index);
                         });

// A repeated code or pair would make one direction of the mapping ambiguous: a lookup that takes
// the first match could never reach the second entry.
TEST(CapsTableConsistency, NoCodeOrPairTwice)
{
    std::set<fourcc> codes;
    // Held as `std::string` so that pairs are compared by their text and not by the addresses of
    // the literals.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& e : caps_table) {
        EXPECT_TRUE(codes.insert(e.fcc).second);
        EXPECT_TRUE(pairs.emplace(e.media_type, e.format ? e.format : "").second);
    }
}

TEST(CapsTableConsistency, EveryCapsStringParses)
{
    for (const auto& e : caps_table) {
        const auto caps_string = expected_caps_string(e);
        GstStructure* s = gst_structure_from_string(caps_string.c_str(), nullptr);
        // Stops at the first string that does not parse, since the reader below needs a structure.
        ASSERT_NE(s, nullptr) << caps_string;
        // The reader goes by the format field, so the JPEG entry gives `FCC_NULL` here although
        // the string lookup does find its code.
        EXPECT_EQ(gst_helper::get_gst_struct_fcc(s), e.format ? e.fcc : fourcc::FCC_NULL);
        gst_structure_free(s);
    }
}

// The expected code is a plain number, so the test also fixes the numeric values and not just the
// enum names; 0 means no match.
struct reverse_case {
    const char* media_type;
    const char* format;
    uint32_t expected;
};

void PrintTo(const reverse_case& c, std::ostream* os)
{
    *os << c.media_type << "," << c.format;
}

class CapsStringToFourcc : public ::testing::TestWithParam<reverse_case>
{
};

TEST_P(CapsStringToFourcc, FindsTheFirstMatchOrNothing)
{
    const auto& c = GetParam();
    EXPECT_EQ(
        static_cast<uint32_t>(img_lib::gst::gst_caps_string_to_fourcc(c.media_type, c.format)),
        c.expected);
}

// Codes are stored with the first character in the lowest byte: 0x30303859 reads Y, 8, 0, 0. An
// empty format finds `image/jpeg`, whose entry has none, but not `video/x-raw`, whose entries each
// name one.
INSTANTIATE_TEST_SUITE_P(
    Lookups, CapsStringToFourcc,
    ::testing::Values(
        reverse_case{"video/x-raw", "GRAY8", 0x30303859}, reverse_case{"video/x-bayer", "GRAY8", 0},
        reverse_case{"image/jpeg", "", 0x47504A4D}, reverse_case{"video/x-raw", "", 0},
        reverse_case{"", "GRAY8", 0}, reverse_case{"", "", 0},
        // Whole-string comparison: prefixes and longer names do not match.
        reverse_case{"video/x-ra", "GRAY8", 0}, reverse_case{"video/x-raw", "GRAY", 0},
        reverse_case{"video/x-raw", "GRAY8x", 0},
        reverse_case{"video/x-bayer", "rggb12m", 0x50444752},
        // An entry without a format accepts any format of its media type.
        reverse_case{"image/jpeg", "whatever", 0x47504A4D}));

// A code without caps gives an empty string through either overload and a pair of null pointers,
// so callers have to check before using the result.
TEST(FourccToCapsString, UnknownCodes)
{
    EXPECT_EQ(img_lib::gst::fourcc_to_gst_caps_string(fourcc::FCC_NULL), "");
    EXPECT_EQ(img_lib::gst::fourcc_to_gst_caps_string(uint32_t{0}), "");
    // `RAW1` is a named code that the mapping leaves out, so being in the enum does not imply
    // having caps.
    EXPECT_EQ(img_lib::gst::fourcc_to_gst_caps_string(fourcc::RAW1), "");
    EXPECT_EQ(img_lib::gst::fourcc_to_gst_caps_string(fourcc::GRBG),
              "video/x-bayer,format=(string)grbg");
    const auto descr = img_lib::gst::fourcc_to_gst_caps_descr(fourcc::RAW1);
    EXPECT_EQ(descr.first, nullptr);
    EXPECT_EQ(descr.second, nullptr);
}

// Readers of negotiated structures.

struct structure_deleter {
    // `std::unique_ptr` does not call its deleter for null, so a failed parse needs no special
    // case here.
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using structure_ptr = std::unique_ptr<GstStructure, structure_deleter>;

// Returns an owned structure, or null with a failure already recorded. `ASSERT_NE` cannot be used
// because it returns without a value, so a caller that must not go on with null has to check for
// itself.
structure_ptr parse(const char* text)
{
    structure_ptr s{gst_structure_from_string(text, nullptr)};
    EXPECT_NE(s, nullptr) << text;
    return s;
}

struct fcc_reader_case {
    const char* structure;
    fourcc expected;
};

TEST(CapsReaders, Fourcc)
{
    // The reader needs a single string in the format field and an exact pair in the mapping.
    // `GRAY8` under `video/x-bayer` therefore gives `FCC_NULL`, although that format exists under
    // `video/x-raw`.
    const fcc_reader_case cases[] = {
        {"video/x-raw, format=(string)NV12", fourcc::NV12},
        {"image/jpeg, width=(int)640", fourcc::FCC_NULL},
        {"video/x-raw, format=(int)5", fourcc::FCC_NULL},
        {"video/x-bayer, format=(string)GRAY8", fourcc::FCC_NULL},
        {"video/x-bayer, format=(string)rggb12m", fourcc::RGDP},
        {"video/qor, format=(string)ADI_RGB16", fourcc::ADC2},
        // Unfixed caps: a format list is not a string.
        {"video/x-raw, format=(string){ GRAY8, NV12 }", fourcc::FCC_NULL},
    };
    for (const auto& c : cases) {
        auto s = parse(c.structure);
        ASSERT_TRUE(s);
        EXPECT_EQ(gst_helper::get_gst_struct_fcc(s.get()), c.expected) << c.structure;
    }
}

TEST(CapsReaders, Dimensions)
{
    auto fixed = parse("video/x-raw, width=(int)1920, height=(int)1080");
    const auto dim = gst_helper::get_gst_struct_image_dim(fixed.get());
    ASSERT_TRUE(dim);
    // The extra parentheses are required: the preprocessor would otherwise split the argument at
    // the comma inside the braces.
    EXPECT_EQ(*dim, (img::dim{1920, 1080}));

    // Both fields must be present as plain integers. These texts fail in turn on a missing height,
    // a width that is still a range, and a width that is a string.
    for (const char* text :
         {"video/x-raw, width=(int)1920", "video/x-raw, width=(int)[ 1, 100 ], height=(int)5",
          "video/x-raw, width=(string)a, height=(int)5"}) {
        auto s = parse(text);
        EXPECT_FALSE(gst_helper::get_gst_struct_image_dim(s.get())) << text;
    }
}

TEST(CapsReaders, ImageType)
{
    auto bayer = parse("video/x-bayer, format=(string)rggb, width=(int)640, height=(int)480");
    const auto type = gst_helper::get_gst_struct_image_type(bayer.get());
    ASSERT_TRUE(type);
    EXPECT_EQ(type->fourcc, fourcc::RGGB);
    EXPECT_EQ(type->dim, (img::dim{640, 480}));
    // 640 * 480 pixels at 8 bits each make 307200 bytes.
    EXPECT_EQ(type->buffer_size, 307200u);

    // An image type needs both a size and a known format. The first text lacks a height, the
    // second has a size but no format field, and the third names a format outside the mapping.
    for (const char* text : {"video/x-bayer, format=(string)rggb, width=(int)640",
                             "image/jpeg, width=(int)640, height=(int)480",
                             "video/x-raw, format=(string)nope, width=(int)640, height=(int)480"}) {
        auto s = parse(text);
        EXPECT_FALSE(gst_helper::get_gst_struct_image_type(s.get())) << text;
    }
}

TEST(CapsReaders, Framerate)
{
    auto half = parse("video/x-raw, framerate=(fraction)15/2");
    const auto rate = gst_helper::get_gst_struct_framerate(half.get());
    ASSERT_TRUE(rate);
    // The fraction must be divided as floating point; integer division of 15 by 2 would give 7.
    EXPECT_DOUBLE_EQ(*rate, 7.5);

    auto none = parse("video/x-raw, width=(int)5");
    // A missing rate is reported as no value, which keeps it distinct from a rate of zero.
    EXPECT_FALSE(gst_helper::get_gst_struct_framerate(none.get()));

    // Unfixed rate: not a single fraction, so no answer rather than a wrong one.
    auto range = parse("video/x-raw, framerate=(fraction)[ 1/1, 30/1 ]");
    EXPECT_FALSE(gst_helper::get_gst_struct_framerate(range.get()));
}

} // namespace
