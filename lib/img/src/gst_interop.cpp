// SPDX-License-Identifier: LGPL-2.1-or-later
#include "img/gst_interop.h"

#include <array>

namespace img_lib::gst
{

namespace
{

// Translates between image format codes and GStreamer caps descriptions, with one constant table
// as the source for both directions. Going from code to caps, the functions share a single row
// lookup and return either the row's strings or a caps string built from them. Going back, the
// table is scanned by media type and format instead. Nothing here changes after compilation, so
// calls need no set order and share no mutable state. A lookup that fails is reported by value, as
// null pointers, an empty string or FCC_NULL.
struct caps_entry {
    img::fourcc fourcc;
    // Must not be null in any row, because the reverse lookup compares it as a string. The array
    // length has to equal the number of rows for the same reason: a longer array would end in
    // zeroed rows with a null here.
    const char* media_type;
    const char* format; // null: the caps carry no format field
};

using img::fourcc;

// Order matters: lookups return the first match.
constexpr std::array<caps_entry, 78> kavo_gst_caps_info = {{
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
    // Our own media type: no GStreamer type describes these formats.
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
}};

// Linear scan by code. The returned pointer refers to the constant table and stays valid for the
// whole run, so callers may hand out its strings without copying them. Null means that no row has
// the code, which includes FCC_NULL.
const caps_entry* find_entry(img::fourcc fcc)
{
    for (const auto& entry : kavo_gst_caps_info) {
        if (entry.fourcc == fcc) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

// Both pointers refer to string literals, so the caller must not free them. A null second pointer
// alone means a format-less row such as MJPG; test the first one to detect an unknown code.
std::pair<const char*, const char*> fourcc_to_gst_caps_descr(img::fourcc fcc)
{
    if (const auto* entry = find_entry(fcc)) {
        return {entry->media_type, entry->format};
    }
    return {nullptr, nullptr};
}

// BGR4 gives "video/x-raw,format=(string)BGRx", while MJPG gives just "image/jpeg".
std::string fourcc_to_gst_caps_string(img::fourcc fcc)
{
    const auto* entry = find_entry(fcc);
    // I420 is an example of a valid code that ends here, as it has no row in this table.
    if (!entry) {
        return {};
    }
    std::string caps = entry->media_type;
    // Appending a null pointer to a std::string is undefined behaviour, so rows without a format
    // must skip this part.
    if (entry->format) {
        caps += ",format=(string)";
        caps += entry->format;
    }
    return caps;
}

// For callers holding a raw code. The cast selects the enum overload, and since the enum has a
// fixed underlying type, any 32-bit value may be cast; an unknown one just finds no row.
std::string fourcc_to_gst_caps_string(uint32_t fcc)
{
    return fourcc_to_gst_caps_string(static_cast<img::fourcc>(fcc));
}

// Both strings are compared whole and case-sensitively, so the caller has to split a full caps
// string first. "video/x-raw" with "IYU1" gives Y411, the code of the row that carries this
// format.
img::fourcc gst_caps_string_to_fourcc(std::string_view media_type, std::string_view format)
{
    for (const auto& entry : kavo_gst_caps_info) {
        if (media_type != entry.media_type) {
            continue;
        }
        // An empty format matches only rows without one: "image/jpeg" alone gives MJPG, but
        // "video/x-raw" alone runs through the table and gives FCC_NULL.
        if (format.empty()) {
            if (!entry.format) {
                return entry.fourcc;
            }
        } else if (!entry.format || format == entry.format) {
            // Also reached when the row has no format, whatever format was asked for: "image/jpeg"
            // with any format string still gives MJPG. The null test comes first so that the
            // comparison never sees a null pointer.
            return entry.fourcc;
        }
    }
    return img::fourcc::FCC_NULL;
}

} // namespace img_lib::gst
