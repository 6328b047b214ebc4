// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "prop_system/property_interface.h"
#include "v4l2_helper.h"

#include <memory>

namespace tegra_mipi_cam
{

// Properties of the driver's controls on `device`, enumerated on first use.
// The container shares the descriptor, so it may outlive the camera's own
// hold on it; the descriptor closes with its last owner.
std::unique_ptr<prop_system::property_interface>
build_v4l2_properties(std::shared_ptr<const linux_helper::file> device);

} // namespace tegra_mipi_cam
