// SPDX-License-Identifier: LGPL-2.1-or-later
// Finding cameras among the video nodes of the virtual camera.
#include "device_enumerator.h"
#include "helper/gstlog.h"
#include "sim_fixture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

GST_DEBUG_CATEGORY_STATIC(test_cat);

void init_logging_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        GST_DEBUG_CATEGORY_INIT(test_cat, "kavotegrasrc", 0, "kavotegrasrc");
        gstlog::set_up_gst_log(test_cat);
        gstlog::get_gst_log_ref()->set_level(spdlog::level::trace);
    });
}

// Every line logged into "kavotegrasrc" while it lives.
class log_capture
{
public:
    log_capture()
    {
        gst_debug_set_threshold_for_name("kavotegrasrc", GST_LEVEL_MAX);
        // Keep stderr quiet unless someone asked for a debug log.
        quiet_ = g_getenv("GST_DEBUG") == nullptr;
        if (quiet_)
            gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(&log_capture::on_log, this, nullptr);
    }
    ~log_capture()
    {
        gst_debug_remove_log_function_by_data(this);
        if (quiet_)
            gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        gst_debug_unset_threshold_for_name("kavotegrasrc");
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<std::string> lines(GstDebugLevel level) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, text] : entries_)
            if (l == level)
                out.push_back(text);
        return out;
    }

private:
    static void on_log(GstDebugCategory* cat, GstDebugLevel level, const gchar*, const gchar*, gint,
                       GObject*, GstDebugMessage* msg, gpointer data)
    {
        if (std::strcmp(gst_debug_category_get_name(cat), "kavotegrasrc") != 0)
            return;
        auto* self = static_cast<log_capture*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->entries_.emplace_back(level, gst_debug_message_get(msg));
    }

    bool quiet_ = false;
    mutable std::mutex mutex_; // guards entries_: GStreamer may log from any thread
    std::vector<std::pair<GstDebugLevel, std::string>> entries_;
};

struct listed {
    std::string serial;
    std::string model;
    std::string path;

    bool operator==(const listed& o) const
    {
        return serial == o.serial && model == o.model && path == o.path;
    }
};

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
        out.push_back({d.serial, d.model, d.device_path});
    }
    return out;
}

class Enumeration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!kavo_test::sim_loaded())
            GTEST_SKIP() << "virtual camera not preloaded";
        init_logging_once();
    }

    std::optional<kavo_test::sim_config> config_;
};

TEST_F(Enumeration, FollowsTheDirectoryListingNotTheNodeNumber)
{
    auto b = kavo_test::camera("video2", "200");
    b["model"] = "MIPI-CAM 24M";
    config_.emplace(kavo_test::config(
        {kavo_test::camera("video10", "100"), b, kavo_test::camera("video3", "300")}));
    log_capture log;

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

    EXPECT_EQ(enumerate(), (std::vector<listed>{{"77", "MIPI-CAM 33M", "/dev/video0"},
                                                {"77", "MIPI-CAM 33M", "/dev/video1"}}));
}

TEST_F(Enumeration, SkipsNodesThatAreNotUsableCameras)
{
    struct {
        const char* what;
        json patch;
        std::vector<std::string> errors;
    } const cases[] = {
        {"denied", {{"faults", {{"open_errno", "EACCES"}}}}, {"Unable to open /dev/video0"}},
        {"invalid", {{"valid", false}}, {"Device /dev/video0 indicated as invalid"}},
    };
    for (const auto& c : cases) {
        auto broken = kavo_test::camera("video0", "1");
        broken.merge_patch(c.patch);
        config_.reset();
        config_.emplace(kavo_test::config({broken, kavo_test::camera("video1", "2")}));
        kavo_test::sim_trace trace;
        log_capture log;

        EXPECT_EQ(enumerate(), (std::vector<listed>{{"2", "MIPI-CAM 33M", "/dev/video1"}}))
            << c.what;
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR), c.errors) << c.what;
        // Every node opened during the listing is closed again.
        EXPECT_EQ(trace.matching("CLOSE").size(), trace.matching("OPEN fd=").size()) << c.what;
    }
}

} // namespace
