// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstdint>
#include <system_error>

namespace tegra_mipi_cam
{

enum class status : int32_t {
    success = 0,
    i2c_bus_open_failed = 1,
    i2c_device_not_found = 2,
    eeprom_data_invalid = 3,
    deserializer_open_failed = 4,
    serializer_open_failed = 5,
    gpio_chip_not_identified = 6,
    camera_in_use = 7,
    streaming_caps_fetch_failed = 8,
    not_implemented = 9,
};

// The "tegra_mipi_cam error" category; always the same object.
const std::error_category& error_category();

std::error_code make_error_code(status s);

} // namespace tegra_mipi_cam

namespace std
{
template <> struct is_error_code_enum<tegra_mipi_cam::status> : true_type {
};
} // namespace std
