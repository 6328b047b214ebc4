// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cam_error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <system_error>

namespace
{

using tegra_mipi_cam::status;

// Pins down the error category behind the `status` enum. A table pairs statuses with the message
// and the portable errno condition expected of them, and one parameterised test turns each row
// into a `std::error_code` and checks both. Separate tests cover what the table cannot: the
// category being a single object, numbers outside the enum, and zero.
struct status_case {
    status value;
    const char* message;
    std::errc condition;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `status_case`; otherwise a failing row prints as raw bytes.
void PrintTo(const status_case& c, std::ostream* os)
{
    *os << c.message;
}

// Several statuses share a condition, such as the three mapped to `no_such_file_or_directory`, so
// the message is what tells them apart.
const status_case statuses[] = {
    {status::i2c_bus_open_failed, "Failed to open i2c bus device handle",
     std::errc::connection_refused},
    {status::i2c_device_not_found, "Failed to find i2c device at address",
     std::errc::not_connected},
    {status::eeprom_data_invalid, "Invalid data present in sensor EEPROM",
     std::errc::protocol_error},
    {status::deserializer_open_failed, "Failed to open fpd-link deserializer",
     std::errc::no_such_file_or_directory},
    {status::serializer_open_failed, "Failed to open fpd-link serializer, no camera connected?",
     std::errc::no_such_file_or_directory},
    {status::gpio_chip_not_identified, "Failed to identify gpio chip on sensor board",
     std::errc::no_such_file_or_directory},
    {status::camera_in_use, "Another process already uses the camera",
     std::errc::permission_denied},
    {status::streaming_caps_fetch_failed, "Failed to fetch streaming caps from camera",
     std::errc::bad_file_descriptor},
    {status::not_implemented, "Feature not yet implemented", std::errc::bad_file_descriptor},
};

class CamStatus : public ::testing::TestWithParam<status_case>
{
};

TEST_P(CamStatus, MessageAndPortableCondition)
{
    const auto& c = GetParam();
    const std::error_code ec = tegra_mipi_cam::make_error_code(c.value);
    // An `error_code` is true for any nonzero value, so this also demands that no listed status is
    // numbered 0.
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.value(), static_cast<int>(c.value));
    // Standard error categories compare by address, so the same object is required, not an equal
    // name.
    EXPECT_EQ(&ec.category(), &tegra_mipi_cam::error_category());
    EXPECT_EQ(ec.message(), c.message);
    // Comparison with a portable condition goes through default_error_condition.
    EXPECT_EQ(ec, c.condition);
    EXPECT_EQ(ec.default_error_condition(), std::make_error_condition(c.condition));
    // Same number, other category: never mistaken for an errno code.
    EXPECT_NE(ec, std::error_code(static_cast<int>(c.value), std::generic_category()));
}

INSTANTIATE_TEST_SUITE_P(AllStatuses, CamStatus, ::testing::ValuesIn(statuses));

TEST(CamErrorCategory, NameAndIdentity)
{
    EXPECT_STREQ(tegra_mipi_cam::error_category().name(), "tegra_mipi_cam error");
    EXPECT_EQ(&tegra_mipi_cam::error_category(), &tegra_mipi_cam::error_category());
    // The enum converts implicitly, through make_error_code.
    const std::error_code ec = status::streaming_caps_fetch_failed;
    EXPECT_EQ(ec, tegra_mipi_cam::make_error_code(status::streaming_caps_fetch_failed));
    EXPECT_STREQ(ec.category().name(), "tegra_mipi_cam error");
}

TEST(CamErrorCategory, UnknownValuesKeepTheirOwnCategory)
{
    const auto& cat = tegra_mipi_cam::error_category();
    for (int value : {10, -1, 1000}) {
        EXPECT_EQ(cat.message(value), "Unknown Error") << value;
        const auto cond = cat.default_error_condition(value);
        // Staying in its own category keeps an unknown number such as 10 from comparing equal to
        // the errno condition numbered 10.
        EXPECT_EQ(&cond.category(), &cat) << value;
        EXPECT_EQ(cond.value(), value);
    }
}

TEST(CamErrorCategory, SuccessMapsToNoError)
{
    const auto& cat = tegra_mipi_cam::error_category();
    EXPECT_EQ(cat.message(0), "Success");
    const auto cond = cat.default_error_condition(0);
    // Zero moves to the generic category, so it equals a default-constructed
    // `std::error_condition`.
    EXPECT_EQ(&cond.category(), &std::generic_category());
    EXPECT_EQ(cond.value(), 0);
    EXPECT_FALSE(cond);
}

} // namespace
