// SPDX-License-Identifier: LGPL-2.1-or-later
// Control access and the descriptor owner against the virtual camera.
#include "device_test.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "v4l2_helper.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace tegra_mipi_cam;
using kavo_test::log_capture;
using nlohmann::json;

// Lets the library's debug and trace lines through: the tests check them or their absence.
class V4l2Access : public kavo_test::device_test
{
protected:
    V4l2Access() : device_test(spdlog::level::trace) {}

    // Installs the configuration and opens its first node.
    linux_helper::file open_camera(const json& cam)
    {
        // Emplacing destroys the configuration of an earlier call before building the new one, so
        // a test may call this repeatedly, as the probe test does in its loop. The file from the
        // earlier call should be gone by then.
        config_.emplace(kavo_test::config({cam}));
        auto f = linux_helper::file::open_rw("/dev/" + cam["node"].get<std::string>());
        // A function that returns a value cannot use ASSERT_TRUE, so a failed open is recorded
        // here and the caller goes on with a default-constructed file.
        EXPECT_TRUE(f) << f.error().message();
        return f ? std::move(f).value() : linux_helper::file{};
    }

    // Held by the fixture so that the simulation outlasts the files, which are locals of the test
    // bodies and close first.
    std::optional<kavo_test::sim_config> config_;
};

// The virtual camera has no control with this ID and answers EINVAL. The log shows it in hex
// without a prefix, as 983fff.
constexpr uint32_t unknown_ctrl = 0x00983fff;

TEST_F(V4l2Access, SizeQueryReportsPayloadSizeWithoutLogging)
{
    auto f = open_camera(kavo_test::camera());
    // The camera has three modes, so each table needs three records: 3 * 64 = 192, 3 * 144 = 432
    // and 3 * 4 = 12 bytes.
    struct {
        uint32_t id;
        size_t expected;
    } const cases[] = {
        {ctrl::mode_image_properties, 3 * 64},
        {ctrl::mode_control_properties, 3 * 144},
        {ctrl::mode_raw_fourcc, 3 * 4},
    };
    // Starts after the open, so lines written while opening do not count against the silence
    // expected below.
    log_capture log;
    for (const auto& c : cases) {
        size_t size = 0;
        // A null buffer with size 0 asks for the size alone. ENOSPC is the normal answer to that,
        // and the needed byte count comes back through size, which is why nothing may be logged.
        auto ec = v4l2::read_property_blob(f, c.id, nullptr, size);
        EXPECT_EQ(ec, std::errc::no_space_on_device) << std::hex << c.id;
        EXPECT_EQ(size, c.expected) << std::hex << c.id;
    }
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(V4l2Access, ReadsModeTablesAsRecords)
{
    auto f = open_camera(kavo_test::camera());

    auto images =
        v4l2::read_property_data_1d<sensor_image_properties>(f, ctrl::mode_image_properties);
    ASSERT_TRUE(images) << images.error().message();
    // The record count comes from dividing the payload by the record size: 192 / 64 = 3.
    ASSERT_EQ(images.value().size(), 3u);
    EXPECT_EQ(images.value()[1].width, 1280u);
    EXPECT_EQ(images.value()[1].height, 720u);
    EXPECT_EQ(images.value()[2].pixel_format, v4l2_fourcc('G', 'R', 'E', 'Y'));

    auto controls =
        v4l2::read_property_data_1d<sensor_control_properties>(f, ctrl::mode_control_properties);
    ASSERT_TRUE(controls) << controls.error().message();
    ASSERT_EQ(controls.value().size(), 3u);
    EXPECT_EQ(controls.value()[1].framerate_factor, 1000000u);
    EXPECT_EQ(controls.value()[1].max_framerate, 120000000u);

    auto fourccs = v4l2::read_property_data_1d<uint32_t>(f, ctrl::mode_raw_fourcc);
    ASSERT_TRUE(fourccs) << fourccs.error().message();
    // The third mode has GREY as its pixel format but 0 as its raw fourcc. The zero must stay in
    // the result, or later entries would no longer line up with the mode index.
    EXPECT_EQ(fourccs.value(), (std::vector<uint32_t>{v4l2_fourcc('R', 'G', 'D', 'P'),
                                                      v4l2_fourcc('R', 'G', 'D', 'P'), 0}));
}

TEST_F(V4l2Access, RecordSizeMismatchIsLoggedAsNoSpace)
{
    auto cam = kavo_test::camera();
    // 130 bytes hold two records of 64 and leave 2 over, so the payload cannot be split into whole
    // records.
    cam["faults"] = {{"image_props_size", 130}};
    auto f = open_camera(cam);
    log_capture log;

    auto images =
        v4l2::read_property_data_1d<sensor_image_properties>(f, ctrl::mode_image_properties);
    ASSERT_FALSE(images);
    // This is the same code that a plain size query returns, but here it ends the read, so unlike
    // there it must be logged as an error.
    EXPECT_EQ(images.error(), std::errc::no_space_on_device);
    EXPECT_EQ(
        log.lines(GST_LEVEL_ERROR),
        std::vector<std::string>{"Required space (130) is not a multiple of element size (64)"});
}

TEST_F(V4l2Access, StringsLoseTheirTerminator)
{
    auto cam = kavo_test::camera("video0", "4711");
    cam["model"] = "MIPI-CAM 33M";
    cam["manufacturer"] = "";
    auto f = open_camera(cam);
    // Starts after the open and before the first read, so the counts below cover just the string
    // reads.
    kavo_test::sim_trace trace;

    struct {
        uint32_t id;
        const char* expected;
    } const cases[] = {
        {ctrl::serial_number, "4711"},
        {ctrl::model_name, "MIPI-CAM 33M"},
        // Only the terminator: nothing left.
        {ctrl::manufacturer_name, ""},
    };
    for (const auto& c : cases) {
        auto s = v4l2::read_property_string(f, c.id);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s.value(), c.expected);
        // A std::string can hold a NUL, so a terminator that was kept would show here as size 5
        // instead of 4 for "4711".
        EXPECT_EQ(s.value().size(), std::strlen(c.expected));
    }
    // A size query and the read, per string.
    EXPECT_EQ(trace.matching("G_EXT_CTRLS id=0x00983004").size(), 2u);
    // One failed size query for each of the three strings. The empty one has it too, since its
    // terminator still needs a byte.
    EXPECT_EQ(trace.matching("-> ENOSPC").size(), 3u);
}

TEST_F(V4l2Access, ProbeOfAMissingControlIsSilent)
{
    struct {
        bool line_trim;
        bool log_on_failure;
        // Empty means that the read must succeed, in which case the value is 0.
        std::optional<std::errc> error;
        std::vector<std::string> logged;
    } const cases[] = {
        {false, false, std::errc::invalid_argument, {}},
        {false,
         true,
         std::errc::invalid_argument,
         {"VIDIOC_G_CTRL (983103) failed (Invalid argument)"}},
        {true, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto cam = kavo_test::camera();
        // This switch decides whether the camera has the control at all. Without it the driver
        // answers EINVAL, which a caller that merely probes can treat as an ordinary answer.
        cam["line_trim"] = c.line_trim;
        auto f = open_camera(cam);
        log_capture log;
        auto v = v4l2::read_property_int(f, ctrl::subtract_smpg_height, c.log_on_failure);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error);
        } else {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(v.value(), 0);
        }
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR), c.logged);
        // Counts lines of every captured level, so a silent probe may not leave even a debug line,
        // and the logging one leaves exactly its error.
        EXPECT_EQ(log.size(), c.logged.size());
    }
}

TEST_F(V4l2Access, FailuresAreLoggedWithTheControlId)
{
    auto f = open_camera(kavo_test::camera());
    struct {
        const char* what;
        // Brings reads and writes to one signature: a read's error is taken out of its result, a
        // write returns its error code directly. The lambdas hold f by reference, so it has to
        // outlive the table.
        std::function<std::error_code()> call;
        const char* logged;
    } const cases[] = {
        {"array", [&] { return v4l2::read_property_data_1d<uint32_t>(f, unknown_ctrl).error(); },
         "VIDIOC_G_EXT_CTRLS (983fff) failed (Invalid argument)"},
        {"string", [&] { return v4l2::read_property_string(f, unknown_ctrl).error(); },
         "VIDIOC_G_EXT_CTRLS (983fff) failed (Invalid argument)"},
        {"i32", [&] { return v4l2::write_property_i32(f, unknown_ctrl, 1); },
         "VIDIOC_S_EXT_CTRLS (983fff) failed (Invalid argument)"},
        {"i64", [&] { return v4l2::write_property_i64(f, unknown_ctrl, 1); },
         "VIDIOC_S_EXT_CTRLS (983fff) failed (Invalid argument)"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case shows that one failed call logs one line, although a successful
        // read of an array or string takes two ioctls.
        log_capture log;
        EXPECT_EQ(c.call(), std::errc::invalid_argument) << c.what;
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR), std::vector<std::string>{c.logged}) << c.what;
    }
}

TEST_F(V4l2Access, InterruptedCallsAreRepeated)
{
    auto cam = kavo_test::camera();
    // Makes the virtual camera interrupt calls with EINTR. The helpers must repeat such a call
    // themselves, so that callers see neither an error nor a log line.
    cam["faults"] = {{"eintr_every", 2}};
    auto f = open_camera(cam);
    kavo_test::sim_trace trace;
    log_capture log;

    for (int round = 0; round < 5; ++round) {
        auto valid = v4l2::read_property_int(f, ctrl::device_valid, true);
        ASSERT_TRUE(valid) << valid.error().message();
        EXPECT_EQ(valid.value(), 1);
        auto serial = v4l2::read_property_string(f, ctrl::serial_number);
        ASSERT_TRUE(serial) << serial.error().message();
        EXPECT_EQ(serial.value(), "10710286");
        auto modes =
            v4l2::read_property_data_1d<sensor_image_properties>(f, ctrl::mode_image_properties);
        ASSERT_TRUE(modes) << modes.error().message();
        EXPECT_EQ(modes.value().size(), 3u);
        EXPECT_FALSE(v4l2::write_property_i32(f, ctrl::vi_preferred_stride, 4096 + round));
        // The remainder keeps the value at 0, 1 or 2, the indexes of the three modes.
        EXPECT_FALSE(v4l2::write_property_i64(f, ctrl::sensor_mode, round % 3));
    }
    // Proves that the interruptions really happened; without them the checks above would pass with
    // no repeat at all.
    EXPECT_GE(trace.matching("-> EINTR").size(), 10u);
    EXPECT_EQ(log.lines(GST_LEVEL_ERROR).size(), 0u);
}

TEST_F(V4l2Access, ThirtyTwoBitWriteKeepsTheUpperHalfZero)
{
    // A 64-bit control shows the whole payload field the driver received.
    auto cam = kavo_test::camera();
    // The range has to contain both -1 and 4294967295. Otherwise clamping could change the value
    // and hide what was sent.
    cam["controls"] = json::parse(R"([
        { "id": "0x00981010", "name": "Wide", "type": "integer64",
          "min": -10, "max": 10000000000, "step": 1, "default": 0 }
    ])");
    auto f = open_camera(cam);
    kavo_test::sim_trace trace;

    // As 32 bits, -1 is 0xffffffff. With the upper half zero, the 64-bit control receives
    // 4294967295, whereas the 64-bit write below fills all bits and arrives as -1.
    EXPECT_FALSE(v4l2::write_property_i32(f, 0x00981010, -1));
    EXPECT_FALSE(v4l2::write_property_i64(f, 0x00981010, -1));
    EXPECT_EQ(trace.matching("S_EXT_CTRLS"),
              (std::vector<std::string>{"video0 S_EXT_CTRLS id=0x00981010 value=4294967295 -> 0",
                                        "video0 S_EXT_CTRLS id=0x00981010 value=-1 -> 0"}));
}

TEST_F(V4l2Access, FileOwnsExactlyOneDescriptor)
{
    config_.emplace(
        kavo_test::config({kavo_test::camera("video0"), kavo_test::camera("video1", "2")}));
    kavo_test::sim_trace trace;
    {
        auto a = linux_helper::file::open_rw("/dev/video0");
        auto b = linux_helper::file::open_rw("/dev/video1");
        ASSERT_TRUE(a && b);
        linux_helper::file first = std::move(a).value();
        linux_helper::file second = std::move(b).value();
        // Remembered before the moves, to follow this one descriptor from owner to owner.
        const int first_fd = first.fd();

        linux_helper::file moved(std::move(first));
        // Looking at the moved-from object is intended: it must hold -1, so that its destructor
        // has nothing to close.
        EXPECT_EQ(first.fd(), -1);
        EXPECT_EQ(moved.fd(), first_fd);
        EXPECT_TRUE(trace.matching("CLOSE").empty());

        // Assignment gives up the target's own descriptor first.
        second = std::move(moved);
        EXPECT_EQ(second.fd(), first_fd);
        // The one close so far is video1, the descriptor that second held before the assignment.
        // The video0 descriptor has only changed its owner.
        EXPECT_EQ(trace.matching("CLOSE").size(), 1u);
        EXPECT_EQ(trace.matching("video1 CLOSE").size(), 1u);
    }
    // Leaving the scope destroys all the file objects, but just second still holds a descriptor.
    // Each node is thus closed once, two closes in total.
    EXPECT_EQ(trace.matching("video0 CLOSE").size(), 1u);
    EXPECT_EQ(trace.matching("CLOSE").size(), 2u);
}

TEST_F(V4l2Access, FailedOpenReportsErrno)
{
    auto cam = kavo_test::camera();
    cam["faults"] = {{"open_errno", "EACCES"}};
    config_.emplace(kavo_test::config({cam}));

    auto denied = linux_helper::file::open_rw("/dev/video0");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), std::errc::permission_denied);
    // No camera is configured under this node, so the failure comes from the missing path and not
    // from the injected fault.
    auto missing = linux_helper::file::open_rw("/dev/video-none-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

} // namespace
