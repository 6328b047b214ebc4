// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/gst_caps_helper.h"

#include "img/gst_interop.h"

namespace gst_helper
{

// Reads size, format and frame rate out of a caps structure, reporting a missing or unfixed field
// as nullopt or FCC_NULL. The image type is built from the size and format readers and needs both.
std::optional<img::dim> get_gst_struct_image_dim(const GstStructure* s)
{
    gint width = 0;
    gint height = 0;
    if (!gst_structure_get_int(s, "width", &width) ||
        !gst_structure_get_int(s, "height", &height)) {
        return std::nullopt;
    }
    return img::dim{width, height};
}

img::fourcc get_gst_struct_fcc(const GstStructure* s)
{
    const char* format = gst_structure_get_string(s, "format");
    if (!format) {
        return img::fourcc::FCC_NULL;
    }
    // The structure's name is the media type, such as video/x-raw; it is passed along with the
    // format string.
    return img_lib::gst::gst_caps_string_to_fourcc(gst_structure_get_name(s), format);
}

std::optional<img::img_type> get_gst_struct_image_type(const GstStructure* s)
{
    const auto size = get_gst_struct_image_dim(s);
    if (!size) {
        return std::nullopt;
    }
    const auto fcc = get_gst_struct_fcc(s);
    if (fcc == img::fourcc::FCC_NULL) {
        return std::nullopt;
    }
    return img::make_img_type(fcc, *size);
}

std::optional<double> get_gst_struct_framerate(const GstStructure* s)
{
    gint num = 0;
    gint denom = 1;
    // A range or list is no single fraction and gives nullopt. 30000/1001 gives about 29.97, and
    // 0/1 gives 0.0, not nullopt.
    if (!gst_structure_get_fraction(s, "framerate", &num, &denom) || denom == 0) {
        return std::nullopt;
    }
    return static_cast<double>(num) / static_cast<double>(denom);
}

} // namespace gst_helper
