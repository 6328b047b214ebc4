// SPDX-License-Identifier: LGPL-2.1-or-later
// Base of the fixtures that run against the virtual camera.
#pragma once

#include "log_capture.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>
#include <spdlog/common.h>

namespace kavo_test
{

// Skips when the virtual camera is not preloaded; otherwise sets up GStreamer
// and the library logger at `library_level` (lower it to check debug lines).
class device_test : public ::testing::Test
{
protected:
    explicit device_test(spdlog::level::level_enum library_level = spdlog::level::info)
        : library_level_(library_level)
    {
    }

    void SetUp() override
    {
        if (!sim_loaded())
            GTEST_SKIP() << "virtual camera not preloaded";
        set_up_logging(library_level_);
    }

private:
    const spdlog::level::level_enum library_level_;
};

} // namespace kavo_test
