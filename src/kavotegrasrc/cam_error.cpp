// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cam_error.h"

#include <string>

namespace tegra_mipi_cam
{

namespace
{

// Lets `status` values travel as std::error_code, through the same returns and tests as system
// errors. make_error_code() pairs the number with the one category object here; message() turns
// that number back into text, and default_error_condition() lets a caller compare the code with a
// portable std::errc without knowing `status`. Both switches cast the stored int back to the enum,
// so a new status needs a case in each: without one it reads "Unknown Error" and matches no
// std::errc.
class tegra_mipi_cam_error_category : public std::error_category
{
public:
    constexpr tegra_mipi_cam_error_category() = default;
    ~tegra_mipi_cam_error_category() override = default;

    const char* name() const noexcept override { return "tegra_mipi_cam error"; }

    std::string message(int value) const override
    {
        switch (static_cast<status>(value)) {
        case status::success:
            return "Success";
        case status::i2c_bus_open_failed:
            return "Failed to open i2c bus device handle";
        case status::i2c_device_not_found:
            return "Failed to find i2c device at address";
        case status::eeprom_data_invalid:
            return "Invalid data present in sensor EEPROM";
        case status::deserializer_open_failed:
            return "Failed to open fpd-link deserializer";
        case status::serializer_open_failed:
            return "Failed to open fpd-link serializer, no camera connected?";
        case status::gpio_chip_not_identified:
            return "Failed to identify gpio chip on sensor board";
        case status::camera_in_use:
            return "Another process already uses the camera";
        case status::streaming_caps_fetch_failed:
            return "Failed to fetch streaming caps from camera";
        case status::not_implemented:
            return "Feature not yet implemented";
        }
        // Reached by a number that is no listed status, say 42: an error_code of this category can
        // be built from any int.
        return "Unknown Error";
    }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (static_cast<status>(value)) {
        case status::success:
            // Zero in the generic category is what a default-made std::error_condition holds, so a
            // success code compares equal to it.
            return std::error_condition(0, std::generic_category());
        case status::i2c_bus_open_failed:
            return std::errc::connection_refused;
        case status::i2c_device_not_found:
            return std::errc::not_connected;
        case status::eeprom_data_invalid:
            return std::errc::protocol_error;
        // Statuses 4, 5 and 6 all match this one condition; a caller that must tell them apart
        // compares with the status itself.
        case status::deserializer_open_failed:
        case status::serializer_open_failed:
        case status::gpio_chip_not_identified:
            return std::errc::no_such_file_or_directory;
        case status::camera_in_use:
            return std::errc::permission_denied;
        case status::streaming_caps_fetch_failed:
        case status::not_implemented:
            return std::errc::bad_file_descriptor;
        }
        return std::error_condition(value, *this);
    }
};

// Constant-initialised, so codes made during static initialisation elsewhere are safe.
const tegra_mipi_cam_error_category error_cat_;

} // namespace

const std::error_category& error_category()
{
    return error_cat_;
}

std::error_code make_error_code(status s)
{
    // For example, camera_in_use becomes {7, error_category()}, while success becomes 0 and so
    // tests false as an error.
    return {static_cast<int>(s), error_category()};
}

} // namespace tegra_mipi_cam
