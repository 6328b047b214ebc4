// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/stream_types.h"

#include <string>
#include <system_error>
#include <vector>

namespace tegra_mipi_cam
{

// A /dev/video node that could not be opened while listing.
struct node_failure {
    std::string path;
    std::error_code error;
};

struct device_listing {
    std::vector<helper::device_info> devices;
    // Nodes that may have been cameras; why they could not be asked.
    std::vector<node_failure> unopened;
    // Nodes that opened but are no cameras of ours (a webcam, a disabled camera).
    std::vector<std::string> others;
};

// As below, and also the nodes whose open failed (permissions, busy).
device_listing list_qor_tegracam_devices();

// All cameras of this family among /dev/video*, in directory order. Never fails
// as a whole: a node that cannot be read is logged and left out.
std::vector<helper::device_info> enumerate_qor_tegracam_devices();

} // namespace tegra_mipi_cam
