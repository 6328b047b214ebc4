// SPDX-License-Identifier: LGPL-2.1-or-later
// The control IDs the driver acts on and the layout of its sensor-mode records.
// They are the driver's own, written from the behaviour it models: the code
// under test keeps its own names, so a wrong ID on either side shows.
#pragma once

#include <cstdint>

namespace tegracam_sim
{
namespace cid
{
// Identity (vendor class).
constexpr uint32_t serial_number = 0x00983004;
constexpr uint32_t model_name = 0x0098300C;
constexpr uint32_t manufacturer_name = 0x0098300D;
constexpr uint32_t mode_raw_fourcc = 0x0098300E;
constexpr uint32_t device_valid = 0x00983014;
constexpr uint32_t subtract_smpg_height = 0x00983103;
// Trigger (user class): while trigger mode is on, each press of the button gives one frame.
constexpr uint32_t trigger_mode = 0x00981001;
constexpr uint32_t trigger_software = 0x00981003;
// Tegra stream controls (camera class).
constexpr uint32_t sensor_modes = 0x009A2008;
constexpr uint32_t frame_rate = 0x009A200B;
constexpr uint32_t bypass_mode = 0x009A2064;
constexpr uint32_t image_properties = 0x009A206A;
constexpr uint32_t control_properties = 0x009A206B;
constexpr uint32_t preferred_stride = 0x009A206E;
// Class entries.
constexpr uint32_t user_class = 0x00980001;
constexpr uint32_t camera_class = 0x009A0001;
} // namespace cid

// One record of the image-properties array per sensor mode.
namespace image_record
{
constexpr uint32_t size = 64;
constexpr uint32_t width = 0;
constexpr uint32_t height = 4;
constexpr uint32_t line_length = 8;
constexpr uint32_t pixel_format = 12;
} // namespace image_record

// One record of the control-properties array per sensor mode.
namespace control_record
{
constexpr uint32_t size = 144;
constexpr uint32_t framerate_factor = 4;
constexpr uint32_t min_framerate = 28;
constexpr uint32_t max_framerate = 32;
} // namespace control_record

} // namespace tegracam_sim
