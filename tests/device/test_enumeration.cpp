// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding cameras among the video nodes of the virtual camera.
#include "device_enumerator.h"
#include "device_test.h"
#include "log_capture.h"
#include "sim_fixture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

using kavo_test::log_capture;
using nlohmann::json;

// Checks which simulated video nodes the library lists as cameras, in what order, and what it logs
// on the way. A test stores a simulator configuration in the fixture, then calls enumerate(),
// which reduces the library's device descriptions to serial, model and path so that whole listings
// can be compared in one assertion. Log lines are compared by level and in full, so an extra
// message fails a test just as a lost one does. The configuration has to be in place before
// enumerate() runs.
struct listed {
    std::string serial;
    std::string model;
    std::string path;

    bool operator==(const listed& o) const
    {
        return serial == o.serial && model == o.model && path == o.path;
    }
};

// Lets GoogleTest print a mismatch as serial/model@path, for example 100/MIPI-CAM
// 33M@/dev/video10.
std::ostream& operator<<(std::ostream& os, const listed& l)
{
    return os << l.serial << "/" << l.model << "@" << l.path;
}

// The listing in a comparable form; identifier and device path must agree.
std::vector<listed> enumerate()
{
    std::vector<listed> out;
    for (const auto& d : tegra_mipi_cam::enumerate_qor_tegracam_devices()) {
        EXPECT_EQ(d.identifier, d.device_path);
        // Entries keep the library's order, since the tests compare position by position; sorting
        // here would hide a change of order.
        out.push_back({d.serial, d.model, d.device_path});
    }
    return out;
}

json fail_control(const char* id)
{
    // Builds a patch, not a camera: the caller merges it into a complete camera description, where
    // it makes the one control fail.
    return {{"faults", {{"fail_controls", {id}}}}};
}

// Lets the library's debug and trace lines through: the tests check them or their absence.
class Enumeration : public kavo_test::device_test
{
protected:
    Enumeration() : device_test(spdlog::level::trace) {}

    // Optional because the cameras are known only in the test body. As a member it outlives the
    // logs and traces declared there.
    std::optional<kavo_test::sim_config> config_;
};

TEST_F(Enumeration, FollowsTheDirectoryListingNotTheNodeNumber)
{
    auto b = kavo_test::camera("video2", "200");
    b["model"] = "MIPI-CAM 24M";
    config_.emplace(kavo_test::config(
        {kavo_test::camera("video10", "100"), b, kavo_test::camera("video3", "300")}));
    log_capture log;

    // Sorting by number would put video2 first. The expected listing keeps the order in which the
    // cameras were configured, with video10 ahead, and the log lines below follow it.
    EXPECT_EQ(enumerate(), (std::vector<listed>{{"100", "MIPI-CAM 33M", "/dev/video10"},
                                                {"200", "MIPI-CAM 24M", "/dev/video2"},
                                                {"300", "MIPI-CAM 33M", "/dev/video3"}}));
    EXPECT_EQ(log.lines(GST_LEVEL_INFO),
              (std::vector<std::string>{"Enumerating /dev/videoX devices",
                                        "Found device MIPI-CAM 33M 100 @ /dev/video10",
                                        "Found device MIPI-CAM 24M 200 @ /dev/video2",
                                        "Found device MIPI-CAM 33M 300 @ /dev/video3"}));
    EXPECT_EQ(log.lines(GST_LEVEL_DEBUG),
              (std::vector<std::string>{"/dev/video10", "/dev/video2", "/dev/video3"}));
    EXPECT_TRUE(log.lines(GST_LEVEL_ERROR).empty());
}

TEST_F(Enumeration, NoCameraGivesAnEmptyListing)
{
    config_.emplace(kavo_test::config({}));
    log_capture log;

    EXPECT_TRUE(enumerate().empty());
    EXPECT_EQ(log.lines(GST_LEVEL_INFO),
              std::vector<std::string>{"Enumerating /dev/videoX devices"});
    EXPECT_TRUE(log.lines(GST_LEVEL_ERROR).empty());
}

TEST_F(Enumeration, TwoNodesWithOneSerialAreBothListed)
{
    config_.emplace(
        kavo_test::config({kavo_test::camera("video0", "77"), kavo_test::camera("video1", "77")}));

    // Serials are not used to remove duplicates: both nodes appear, and only the path tells them
    // apart.
    EXPECT_EQ(enumerate(), (std::vector<listed>{{"77", "MIPI-CAM 33M", "/dev/video0"},
                                                {"77", "MIPI-CAM 33M", "/dev/video1"}}));
}

TEST_F(Enumeration, SkipsNodesThatAreNotUsableCameras)
{
    // A control that cannot be read gives two errors in a fixed order: first the failed ioctl with
    // the control's id, then the step that needed the value, with the node's path. A node that
    // cannot be opened or is flagged invalid gives only one.
    struct {
        const char* what;
        json patch;
        std::vector<std::string> errors;
    } const cases[] = {
        {"denied", {{"faults", {{"open_errno", "EACCES"}}}}, {"Unable to open /dev/video0"}},
        {"invalid", {{"valid", false}}, {"Device /dev/video0 indicated as invalid"}},
        // Opened, but one identity control does not answer.
        {"valid flag unreadable",
         fail_control("0x00983014"),
         {"VIDIOC_G_CTRL (983014) failed (Input/output error)",
          "Failed to query device valid flag from /dev/video0 (Input/output error)"}},
        {"serial unreadable",
         fail_control("0x00983004"),
         {"VIDIOC_G_EXT_CTRLS (983004) failed (Input/output error)",
          "Failed to query serial number from /dev/video0 (Input/output error)"}},
        {"model unreadable",
         fail_control("0x0098300c"),
         {"VIDIOC_G_EXT_CTRLS (98300c) failed (Input/output error)",
          "Failed to query model name number from /dev/video0 (Input/output error)"}},
        {"manufacturer unreadable",
         fail_control("0x0098300d"),
         {"VIDIOC_G_EXT_CTRLS (98300d) failed (Input/output error)",
          "Failed to query manufacturer name number from /dev/video0 (Input/output error)"}},
    };
    for (const auto& c : cases) {
        auto broken = kavo_test::camera("video0", "1");
        // merge_patch() changes only the keys named in the patch, so the camera stays complete
        // apart from the one defect under test.
        broken.merge_patch(c.patch);
        // The configuration of the previous round is torn down before the next one is built, so
        // two never exist at once.
        config_.reset();
        // The good camera comes after the broken one, which shows that a bad node is skipped and
        // does not end the listing.
        config_.emplace(kavo_test::config({broken, kavo_test::camera("video1", "2")}));
        kavo_test::sim_trace trace;
        log_capture log;

        EXPECT_EQ(enumerate(), (std::vector<listed>{{"2", "MIPI-CAM 33M", "/dev/video1"}}))
            << c.what;
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR), c.errors) << c.what;
        EXPECT_EQ(log.lines(GST_LEVEL_INFO),
                  (std::vector<std::string>{"Enumerating /dev/videoX devices",
                                            "Found device MIPI-CAM 33M 2 @ /dev/video1"}))
            << c.what;
        // Every node opened during the listing is closed again.
        EXPECT_EQ(trace.matching("CLOSE").size(), trace.matching("OPEN fd=").size()) << c.what;
    }
}

} // namespace
