// SPDX-License-Identifier: LGPL-2.1-or-later
// Streaming in a process that already holds many descriptors, as a
// long-running server does: the camera's descriptors all lie past FD_SETSIZE.

#include "element_support.h"
#include "fd_ballast.h"

#include <sys/resource.h>

#include <cerrno>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// Checks that the source copes when descriptors are high-numbered or used up. The first test fills
// the process with ballast before creating the pipeline and expects ten frames on each memory
// path. The second opens the camera, then lowers the descriptor limit, so that starting the stream
// fails and the error has to name the cause. Waits and stops run under a watchdog, since a failure
// may show as a hang.
class ManyDescriptors : public element_test, public ::testing::WithParamInterface<path_case>
{
};

TEST_P(ManyDescriptors, BothPathsStillDeliverFrames)
{
    kavo_test::fd_ballast ballast(1100);
    if (!ballast.ok())
        GTEST_SKIP() << ballast.why();
    // The kernel hands out the lowest free number, so once the next one reaches FD_SETSIZE, the
    // camera's will too, and a select() on them could not work.
    ASSERT_GE(kavo_test::fd_ballast::next_descriptor(), FD_SETSIZE);

    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=10 ! ") + GetParam().caps +
                                 " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink, 0, [](GstBuffer*) { return uint64_t(0); });

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = nullptr;
    // The wait has no time limit of its own; the watchdog provides it.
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

// Lowers the soft descriptor limit so that no new descriptor can be opened;
// puts it back when done.
class descriptor_limit
{
public:
    descriptor_limit()
    {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit lowered = saved_;
        // The soft limit is one above the highest number allowed. If the next free descriptor is
        // 40, a limit of 40 stops at 39 and the next open fails with EMFILE, while descriptors
        // already open keep working.
        lowered.rlim_cur = static_cast<rlim_t>(kavo_test::fd_ballast::next_descriptor());
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~descriptor_limit()
    {
        // Nothing is put back unless both calls in the constructor succeeded; saved_ may not hold
        // a real limit otherwise.
        if (ok_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    descriptor_limit(const descriptor_limit&) = delete;
    descriptor_limit& operator=(const descriptor_limit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Every NvBuffer is a descriptor: a process out of them is told so, not
// that memory ran out.
TEST_F(ManyDescriptors, RunningOutWhileMakingTheNvmmBuffersIsNamed)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc ! ") + grey_nvmm + " ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    // READY opens the camera while descriptors can still be had, so the later failure comes from
    // setting up the stream.
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

    GstMessage* msg = nullptr;
    {
        // The limit lasts only until the message is in hand, so reporting and stopping run with
        // descriptors available again.
        descriptor_limit limit;
        ASSERT_TRUE(limit.ok());
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        within_watchdog("failing to start", [&] { msg = wait_eos_or_error(pipeline); });
    }
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_ERROR) << describe(msg);
    const std::string text = describe(msg);
    gst_message_unref(msg);
    EXPECT_NE(text.find("Failed to set up the camera stream."), std::string::npos) << text;
    EXPECT_NE(text.find(g_strerror(EMFILE)), std::string::npos) << text;

    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, ManyDescriptors, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
