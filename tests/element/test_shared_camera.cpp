// SPDX-License-Identifier: LGPL-2.1-or-later
// Two elements asking for one camera: the second is told the camera is busy
// and by whom, the first streams on.

#include "element_support.h"

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// Starts two pipelines from the same description against one simulated camera, once with system
// memory caps and once with NVMM caps. The first must already deliver frames when the second
// starts, so the conflict falls on the second. The second's error is then checked field by field,
// and frame counts taken after its failure and again after its stop show whether the first stream
// survived both.
class SharedCamera : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// The collector wants a number for each buffer; this test only counts frames, so a constant does.
uint64_t no_sequence(GstBuffer*)
{
    return 0;
}

TEST_P(SharedCamera, SecondElementFailsBusyAndFirstStreamsOn)
{
    sim_config cfg(kavo_test::config({camera_with({mode(640, 480, "GREY", 1.0, 120.0)})}));
    const std::string description = std::string("kavotegrasrc name=src serial=10710286 ! ") +
                                    GetParam().caps + " ! fakesink name=sink";

    GstElement* first = parse(description);
    ASSERT_NE(first, nullptr);
    GstElement* first_sink = by_name(first, "sink");
    // Zero buffers are kept, so the collector itself cannot starve the first stream.
    frame_collector frames(first_sink, 0, no_sequence);
    GstBus* first_bus = gst_element_get_bus(first);
    gst_element_set_state(first, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(3)) << "the first element does not stream";

    GstElement* second = parse(description);
    ASSERT_NE(second, nullptr);
    GstBus* second_bus = gst_element_get_bus(second);
    gst_element_set_state(second, GST_STATE_PLAYING);
    // Other messages are dropped while waiting; null means 20 seconds passed without an error.
    GstMessage* msg = gst_bus_timed_pop_filtered(second_bus, 20 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(msg, nullptr) << "the second element reported nothing";
    // The camera's own failure comes first; the base class's follows it.
    GError* err = nullptr;
    gchar* debug_text = nullptr;
    gst_message_parse_error(msg, &err, &debug_text);
    // Copied because the error and its debug text, which may be null, are freed before the checks.
    const std::string message = err->message;
    const std::string debug = debug_text ? debug_text : "";
    EXPECT_EQ(err->domain, GST_RESOURCE_ERROR);
    g_error_free(err);
    g_free(debug_text);
    gst_message_unref(msg);
    EXPECT_EQ(message, "Failed to open camera.") << debug;
    EXPECT_NE(debug.find("Underlying error value: "), std::string::npos) << debug;
    EXPECT_NE(debug.find(g_strerror(EBUSY)), std::string::npos) << debug;
    // Who has the camera, as far as this process knows: the first element.
    EXPECT_NE(debug.find(": src has its buffers"), std::string::npos) << debug;

    // Counted after the failure, so earlier frames prove nothing: with 12 seen, the wait needs 17.
    const size_t seen = frames.frames().size();
    EXPECT_TRUE(frames.wait_for(seen + 5)) << "the first element stopped when the second failed";
    EXPECT_EQ(stop_within_watchdog(second, "stopping the second element"),
              GST_STATE_CHANGE_SUCCESS);
    const size_t after_stop = frames.frames().size();
    EXPECT_TRUE(frames.wait_for(after_stop + 5))
        << "the first element stopped when the second was stopped";
    // Read before the first pipeline stops, since going to NULL flushes its bus.
    EXPECT_TRUE(pop_errors(first_bus).empty());

    EXPECT_EQ(stop_within_watchdog(first, "stopping the first element"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(second_bus);
    gst_object_unref(second);
    gst_object_unref(first_bus);
    gst_object_unref(first_sink);
    gst_object_unref(first);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SharedCamera,
    ::testing::Values(path_case{"System", "video/x-raw,format=GRAY8,width=640,height=480"},
                      path_case{"Nvmm",
                                "video/x-raw(memory:NVMM),format=GRAY8,width=640,height=480"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
