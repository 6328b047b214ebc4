// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "img/img_type.h"

#include <gst/gst.h>

#include <optional>

namespace gst_helper
{

// Readers of negotiated caps structures.
std::optional<img::dim> get_gst_struct_image_dim(const GstStructure* s);
img::fourcc get_gst_struct_fcc(const GstStructure* s);
std::optional<img::img_type> get_gst_struct_image_type(const GstStructure* s);
std::optional<double> get_gst_struct_framerate(const GstStructure* s);

} // namespace gst_helper
