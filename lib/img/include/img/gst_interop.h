// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "img/img_type.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace img_lib::gst
{

// Media type and format string (format may be null) of the first table entry
// with this code; two null pointers if none.
std::pair<const char*, const char*> fourcc_to_gst_caps_descr(img::fourcc fcc);

// "media/type,format=(string)fmt", the bare media type for entries without a
// format, or "" for a code not in the table.
std::string fourcc_to_gst_caps_string(img::fourcc fcc);
std::string fourcc_to_gst_caps_string(uint32_t fcc);

// The code of the first entry matching media type and format, or 0.
img::fourcc gst_caps_string_to_fourcc(std::string_view media_type, std::string_view format);

} // namespace img_lib::gst
