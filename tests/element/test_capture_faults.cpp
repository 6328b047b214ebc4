// SPDX-License-Identifier: LGPL-2.1-or-later
// Driver faults met while streaming, through the element on both memory
// paths: interrupted calls, failing requeues, and where error lines go.

#include "element_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

nlohmann::json unpaced(nlohmann::json faults)
{
    auto cfg = kavo_test::config({camera_with({}, std::move(faults))});
    cfg["pace"] = "unpaced";
    cfg["fill"] = "header";
    return cfg;
}

class CaptureFaults : public element_test, public ::testing::WithParamInterface<path_case>
{
protected:
    // Streams `frames` buffers; a hang aborts the run instead of stalling it.
    void expect_frames(const nlohmann::json& faults, size_t frames)
    {
        sim_config cfg(unpaced(faults));
        GstElement* pipeline = parse("kavotegrasrc num-buffers=" + std::to_string(frames) + " ! " +
                                     GetParam().caps + " ! fakesink name=sink");
        ASSERT_NE(pipeline, nullptr);
        GstElement* sink = by_name(pipeline, "sink");
        frame_collector got(sink, 0, [](GstBuffer*) { return uint64_t(0); });

        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstMessage* msg = nullptr;
        within_watchdog("streaming under driver faults",
                        [&] { msg = wait_eos_or_error(pipeline, GST_CLOCK_TIME_NONE); });
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS) << describe(msg);
        gst_message_unref(msg);
        EXPECT_EQ(got.frames().size(), frames);

        EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
};

// Every second ioctl is interrupted: open, setup and capture all repeat them.
TEST_P(CaptureFaults, InterruptedCallsAreRepeated)
{
    expect_frames({{"eintr_every", 2}}, 30);
}

// Every tenth VIDIOC_QBUF fails: the buffer is queued again later, never lost.
TEST_P(CaptureFaults, FailedRequeueLosesNoBuffer)
{
    expect_frames({{"qbuf_fail_every", 10}}, 100);
}

// Every second VIDIOC_QBUF fails, the first ones while the stream is set up:
// a refused buffer is queued again once capturing, so the start goes on.
TEST_P(CaptureFaults, FailedQueueingAtSetupIsRetried)
{
    expect_frames({{"qbuf_fail_every", 2}}, 30);
}

// gst-launch-1.0 -q ... ! fdsink fd=1 > file: nothing but frames may reach
// standard output, not even when the camera is unplugged.
TEST_P(CaptureFaults, ErrorLinesGoToTheDebugLogNotToStandardOutput)
{
    sim_config cfg(unpaced({{"unplug_after_frames", 5}}));
    log_capture log;
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);

    char path[] = "/tmp/kavo-stdout-XXXXXX";
    const int out = mkstemp(path);
    ASSERT_GE(out, 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);

    // Stopped only once the element has said all it has to say.
    GstBus* bus = gst_element_get_bus(pipeline);
    std::vector<std::string> errors;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    within_watchdog("unplug", [&] {
        while (std::find(errors.begin(), errors.end(), "Device lost") == errors.end()) {
            GstMessage* msg =
                gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GST_MESSAGE_ERROR);
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            errors.push_back(err->message);
            g_error_free(err);
            gst_message_unref(msg);
        }
    });
    gst_object_unref(bus);
    const auto stopped = stop_within_watchdog(pipeline, "PLAYING -> NULL after unplug");

    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(out);
    std::ifstream file(path);
    const std::string printed((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    unlink(path);

    EXPECT_EQ(stopped, GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(printed, "");

    const auto logged = log.lines(GST_LEVEL_ERROR);
    auto logged_starting = [&](const std::string& start) {
        return std::any_of(logged.begin(), logged.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(logged_starting("Failed to set ioctl VIDIOC_STREAMOFF "));
    if (std::string(GetParam().name) == system_path.name) {
        EXPECT_TRUE(logged_starting("VIDIOC_DQBUF failed ("));
    }
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, CaptureFaults, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
