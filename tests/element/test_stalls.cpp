// SPDX-License-Identifier: LGPL-2.1-or-later
// A capture that stops is never silent: the application hears once, by a
// warning, that the camera sent nothing or that downstream holds every
// buffer; a camera waiting for its trigger shows in the debug log only. Each
// case waits for one real capture timeout (5 s).

#include "element_support.h"
#include "log_capture.h"

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

struct stall_case {
    const char* name;
    const char* caps;
    nlohmann::json faults;
    size_t hold; // buffers the sink keeps
    const char* warning;
    const char* error_line; // logged at each timeout, trigger mode being off
};

void PrintTo(const stall_case& c, std::ostream* os)
{
    *os << c.name;
}

class Stalls : public element_test, public ::testing::WithParamInterface<stall_case>
{
};

TEST_P(Stalls, OneWarningSaysWhyNoFrameCame)
{
    const auto& c = GetParam();
    sim_config cfg(kavo_test::config({camera_with({}, c.faults)}));
    GstElement* pipeline = parse(std::string("kavotegrasrc ! ") + c.caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink, c.hold, [](GstBuffer*) { return uint64_t(0); });
    GstBus* bus = gst_element_get_bus(pipeline);
    log_capture log({plugin_category, "nvv4l2bufferpool"}, GST_LEVEL_DEBUG);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    ASSERT_NE(msg, nullptr) << "nothing said about the stall";
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_WARNING) << describe(msg);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        EXPECT_EQ(warning_text(msg), c.warning);
        EXPECT_NE(warning_debug(msg).find(default_camera_name), std::string::npos)
            << warning_debug(msg);
    }
    gst_message_unref(msg);
    EXPECT_GE(frames.frames().size(), c.hold);
    // The NVMM pool logs its line after the warning is posted.
    EXPECT_TRUE(log.wait_for(c.error_line, std::chrono::seconds(30))) << c.error_line;
    EXPECT_TRUE(logged(log, GST_LEVEL_ERROR, c.error_line)) << c.error_line;

    frames.release_kept();
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

const char* const camera_silent = "no frame from the camera for 5 s";
const char* const all_held = "every frame buffer has been held downstream for 5 s";

INSTANTIATE_TEST_SUITE_P(
    Cases, Stalls,
    ::testing::Values(stall_case{"SystemCameraStops",
                                 grey_system,
                                 {{"stall_after_frames", 3}},
                                 0,
                                 camera_silent,
                                 "select timeout"},
                      stall_case{"NvmmCameraStops",
                                 grey_nvmm,
                                 {{"stall_after_frames", 3}},
                                 0,
                                 camera_silent,
                                 "Timeout Error"},
                      stall_case{"SystemAllHeld", grey_system, nlohmann::json::object(), 5,
                                 all_held, "select timeout"},
                      stall_case{"NvmmAllHeld", grey_nvmm, nlohmann::json::object(), 5, all_held,
                                 "Timeout Error"}),
    [](const auto& info) { return std::string(info.param.name); });

// With trigger mode on, a camera that sends nothing does what it was asked:
// the wait shows in the debug log, and nothing is posted.
class TriggerWait : public element_test, public ::testing::WithParamInterface<path_case>
{
};

TEST_P(TriggerWait, ShowsOnlyInTheDebugLog)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    log_capture log({plugin_category}, GST_LEVEL_DEBUG);
    GstElement* pipeline = parse(std::string("kavotegrasrc controls=\"c,TriggerMode=On\" ! ") +
                                 GetParam().caps + " ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const char* const line = "trigger mode is on, waiting for a trigger";
    EXPECT_TRUE(log.wait_for(line, std::chrono::seconds(30))) << "no debug line about the wait";
    // A warning would have been posted by the same call that logged the line.
    GstMessage* msg = gst_bus_pop_filtered(
        bus, static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
    EXPECT_EQ(msg, nullptr) << (msg ? describe(msg) : "");
    if (msg) {
        gst_message_unref(msg);
    }
    for (const auto& entry : log.entries()) {
        if (entry.text.find(line) != std::string::npos) {
            EXPECT_EQ(entry.level, GST_LEVEL_DEBUG);
            EXPECT_TRUE(entry.has_object) << "not logged on the element";
        }
    }

    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, TriggerWait, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
