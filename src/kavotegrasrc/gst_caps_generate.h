// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/stream_types.h"
#include "img/img_type.h"

#include <gst/gst.h>

#include <functional>
#include <vector>

namespace tegra_mipi_cam
{
class device_state;
}

namespace gst_helper
{

using framerate_callback =
    std::function<helper::framerate_data(const img::img_type&, helper::buffer_memory)>;

// Caps of all stream formats; the caller owns the result (possibly empty).
GstCaps*
convert_videoformatsdescription_to_caps(const std::vector<helper::stream_type_desc>& descriptions,
                                        const framerate_callback& get_fps);

// The caps the element announces for an open camera: its stream formats,
// without NVMM ones when no NVMM buffer library can be used. The caller owns
// the result; null or empty when the camera offers nothing usable.
GstCaps* caps_of_open_camera(tegra_mipi_cam::device_state& camera);

bool fill_structure_fixed_resolution(GstStructure* structure, const img::img_type& type,
                                     helper::buffer_memory memory, framerate_callback get_fps);

bool set_gvalue_framerate_data(GValue* value, const helper::framerate_data& data);

// Standard resolutions within [min, max] on the step grid, max first, min last.
std::vector<img::dim> select_standard_resolutions(img::dim min, img::dim max, img::dim step);

} // namespace gst_helper
