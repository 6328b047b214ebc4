// SPDX-License-Identifier: LGPL-2.1-or-later
// Streaming in a process that already holds many descriptors, as a
// long-running server does: the camera's descriptors all lie past FD_SETSIZE.

#include "element_support.h"
#include "fd_ballast.h"

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

class ManyDescriptors : public element_test, public ::testing::WithParamInterface<path_case>
{
};

TEST_P(ManyDescriptors, BothPathsStillDeliverFrames)
{
    kavo_test::fd_ballast ballast(1100);
    if (!ballast.ok())
        GTEST_SKIP() << ballast.why();
    ASSERT_GE(kavo_test::fd_ballast::next_descriptor(), FD_SETSIZE);

    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=10 ! ") + GetParam().caps +
                                 " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink, 0, [](GstBuffer*) { return uint64_t(0); });

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = nullptr;
    within_watchdog("streaming with 1100 descriptors open",
                    [&] { msg = wait_eos_or_error(pipeline, GST_CLOCK_TIME_NONE); });
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS) << describe(msg);
    gst_message_unref(msg);
    EXPECT_EQ(frames.frames().size(), 10u);

    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, ManyDescriptors, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
