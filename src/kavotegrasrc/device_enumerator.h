// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/stream_types.h"

#include <vector>

namespace tegra_mipi_cam {

// All cameras of this family among /dev/video*, in directory order. Never fails
// as a whole: a node that cannot be read is logged and left out.
std::vector<helper::device_info> enumerate_qor_tegracam_devices();

} // namespace tegra_mipi_cam
