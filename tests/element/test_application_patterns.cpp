// SPDX-License-Identifier: LGPL-2.1-or-later
// The element used the way applications use a camera source: handlers that
// call back into it, properties set after linking, state changes racing the
// streaming thread, restarts through READY with appsink.

#include "element_support.h"

#include "kavoprop/kavoprop.h"

#include <atomic>
#include <thread>

using namespace kavo_test;
using kavo_test::sim_config;
using kavo_test::sim_trace;

namespace
{

class Patterns : public element_test
{
};

GstElement* new_source(const char* serial = nullptr)
{
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    gst_object_ref_sink(src);
    if (serial) {
        g_object_set(src, "serial", serial, nullptr);
    }
    return src;
}

// --- A bus sync handler that calls back into the element ------------------

struct callback_context {
    GstElement* src;
    std::atomic<int> errors{0};
};

GstBusSyncReply call_back_on_error(GstBus*, GstMessage* msg, gpointer data)
{
    auto* ctx = static_cast<callback_context*>(data);
    // Only the first error calls back.
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && ctx->errors++ == 0) {
        GSList* names = kavo_prop_get_property_names(KAVO_PROP(ctx->src));
        g_slist_free_full(names, g_free);
    }
    return GST_BUS_PASS;
}

struct open_trigger {
    const char* name;
    std::function<void(GstElement*)> run;
};

class OpenFailureCallback : public Patterns, public ::testing::WithParamInterface<open_trigger>
{
};

// The usual pattern of applications that react at once; it must not find the
// element lock still held by the failed open that posted the error.
TEST_P(OpenFailureCallback, HandlerMayCallTheElementBack)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* src = new_source("does-not-exist");
    GstBus* bus = gst_bus_new();
    callback_context ctx;
    ctx.src = src;
    gst_bus_set_sync_handler(bus, call_back_on_error, &ctx, nullptr);
    gst_element_set_bus(src, bus);

    within_watchdog(GetParam().name, [&] { GetParam().run(src); });
    EXPECT_GE(ctx.errors.load(), 1);
    const auto errors = pop_errors(bus);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().message, "Failed to open camera.");

    gst_element_set_state(src, GST_STATE_NULL);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}

INSTANTIATE_TEST_SUITE_P(Triggers, OpenFailureCallback,
                         ::testing::Values(open_trigger{"NullToReady",
                                                        [](GstElement* src) {
                                                            EXPECT_EQ(gst_element_set_state(
                                                                          src, GST_STATE_READY),
                                                                      GST_STATE_CHANGE_FAILURE);
                                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The serial set after the camera was opened -----------------------------

struct serial_case {
    const char* name;
    bool hold_frame; // the first camera streamed, and a frame is still held
};

class SerialChange : public Patterns, public ::testing::WithParamInterface<serial_case>
{
};

// C applications link first and set properties after; linking asks for caps,
// which opens the first camera found.
TEST_P(SerialChange, NextOpenUsesTheNewSerial)
{
    sim_config cfg(kavo_test::config({camera_with({}, nlohmann::json::object(), "10710286"), [] {
                                          auto second =
                                              camera_with({}, nlohmann::json::object(), "10710287");
                                          second["node"] = "video1";
                                          return second;
                                      }()}));
    sim_trace trace;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    GstCaps* caps = gst_caps_from_string(grey_system);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, filter, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, filter, sink, nullptr));
    frame_collector frames(sink, 1);

    if (GetParam().hold_frame) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ASSERT_TRUE(frames.wait_for(2));
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        ASSERT_EQ(frames.take_kept().size(), 1u);
    } else {
        GstCaps* queried = query_caps(src);
        gst_caps_unref(queried);
    }
    ASSERT_FALSE(trace.matching("video0 OPEN").empty()) << "the first camera was not opened";
    trace.clear();

    g_object_set(src, "serial", "10710287", nullptr);
    gchar* serial = nullptr;
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_STREQ(serial, "10710287");
    g_free(serial);

    const size_t before = frames.frames().size();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    EXPECT_TRUE(frames.wait_for(before + 2));
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    EXPECT_FALSE(trace.matching("video1 STREAMON").empty()) << "the new camera did not stream";
    EXPECT_TRUE(trace.matching("video0 STREAMON").empty()) << "the old camera streamed";

    frames.release_kept();
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialChange,
                         ::testing::Values(serial_case{"OpenedByCapsQuery", false},
                                           serial_case{"KeptForAHeldFrame", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- READY -> NULL racing the release of the last held frame ----------------

// Whichever comes first, the camera ends closed. The window is small, so the
// hand-over is tried many times.
TEST_F(Patterns, CameraClosesWhenTheLastFrameReturnsDuringReadyToNull)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + grey_system + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");

    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        frame_collector frames(sink, 1);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ASSERT_TRUE(frames.wait_for(2));
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

        std::atomic<bool> go{false};
        std::thread releaser([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            frames.release_kept();
        });
        go = true;
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        releaser.join();

        ASSERT_EQ(trace.matching("CLOSE").size(), trace.matching("OPEN").size())
            << "the camera stayed open in NULL with no frame held";
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// --- Restart through READY while appsink keeps its last sample --------------

class PerPath : public Patterns, public ::testing::WithParamInterface<path_case>
{
};

GstSample* pull(GstElement* appsink)
{
    GstSample* sample = nullptr;
    g_signal_emit_by_name(appsink, "try-pull-sample", GstClockTime(20 * GST_SECOND), &sample);
    return sample;
}

TEST_P(PerPath, RestartsThroughReadyWithAppsink)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! appsink name=sink sync=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstBus* bus = gst_element_get_bus(pipeline);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The kept sample maps a driver buffer; a kernel that cannot free
        // such a buffer frees it once the sample has a copy of its own.
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        for (int i = 0; i < 3; ++i) {
            GstSample* sample = pull(sink);
            ASSERT_NE(sample, nullptr) << "no frame after the restart";
            gst_sample_unref(sample);
        }
        // appsink keeps the last sample it handed out.
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    }
    EXPECT_TRUE(pop_errors(bus).empty());
    EXPECT_EQ(stop_within_watchdog(pipeline, "READY -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// --- The camera vanishing while the application changes state --------------

struct unplug_context {
    GstElement* pipeline;
    GstElement* src;
    std::thread stopper;
    std::atomic<GstStateChangeReturn> stopped{GST_STATE_CHANGE_FAILURE};
};

// On the first device-lost error, on the streaming thread: the application
// starts stopping the pipeline, and the streaming thread goes on only once
// that state change holds the element's state lock.
GstBusSyncReply stop_on_device_lost(GstBus*, GstMessage* msg, gpointer data)
{
    auto* ctx = static_cast<unplug_context*>(data);
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR || ctx->stopper.joinable()) {
        return GST_BUS_PASS;
    }
    ctx->stopper =
        std::thread([ctx] { ctx->stopped = gst_element_set_state(ctx->pipeline, GST_STATE_NULL); });
    // Not a timing assumption: this only waits for the other thread to begin.
    for (int i = 0; i < 10000; ++i) {
        GST_OBJECT_LOCK(ctx->src);
        // Set under the state lock, which is held until PAUSED -> READY has
        // joined this thread.
        const bool stopping = GST_STATE_TARGET(ctx->src) <= GST_STATE_READY;
        GST_OBJECT_UNLOCK(ctx->src);
        if (stopping) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return GST_BUS_PASS;
}

TEST_P(PerPath, UnplugDuringAStateChangeDoesNotHang)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        cfg.rewrite(kavo_test::config({camera_with({}, {{"unplug_after_frames", 3}})}));
        GstElement* pipeline = parse(std::string("kavotegrasrc name=src ! ") + GetParam().caps +
                                     " ! fakesink name=sink");
        ASSERT_NE(pipeline, nullptr);
        unplug_context ctx;
        ctx.pipeline = pipeline;
        ctx.src = by_name(pipeline, "src");
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, stop_on_device_lost, &ctx, nullptr);

        within_watchdog("unplug while stopping", [&] {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            GstMessage* msg = wait_eos_or_error(pipeline);
            if (msg) {
                gst_message_unref(msg);
            }
            if (ctx.stopper.joinable()) {
                ctx.stopper.join();
            }
            gst_element_set_state(pipeline, GST_STATE_NULL);
        });
        EXPECT_EQ(ctx.stopped.load(), GST_STATE_CHANGE_SUCCESS);

        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(ctx.src);
        gst_object_unref(pipeline);
    }
}

// --- Stream setup failures name the step and the cause ----------------------

struct setup_fault {
    const char* name;
    const char* caps;
    nlohmann::json faults;
    const char* cause;
};

class SetupFailure : public Patterns, public ::testing::WithParamInterface<setup_fault>
{
};

// GStreamer itself only says "not negotiated"; the element's own error comes
// first and says what failed.
TEST_P(SetupFailure, PostsAnElementErrorBeforeNotNegotiated)
{
    sim_config cfg(kavo_test::config({camera_with({}, GetParam().faults)}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = wait_eos_or_error(pipeline);
    ASSERT_NE(msg, nullptr);
    std::vector<error_message> errors;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        errors.push_back({err->domain, err->code, err->message, debug ? debug : "", ""});
        g_error_free(err);
        g_free(debug);
    }
    gst_message_unref(msg);
    ASSERT_FALSE(errors.empty()) << "no error";
    EXPECT_EQ(errors.front().message, "Failed to set up the camera stream.");
    EXPECT_NE(errors.front().debug.find(GetParam().cause), std::string::npos)
        << errors.front().debug;

    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(setup_fault{"SensorMode",
                                  grey_system,
                                  {{"fail_controls", {"0x009a2008"}}},
                                  "setting the sensor mode failed: Input/output error"},
                      setup_fault{"FrameRate",
                                  grey_system,
                                  {{"fail_controls", {"0x009a200b"}}},
                                  "setting the frame rate failed: Input/output error"},
                      setup_fault{"Stride",
                                  grey_system,
                                  {{"fail_controls", {"0x009a206e"}}},
                                  "setting the preferred stride failed: Input/output error"},
                      setup_fault{"BypassMode",
                                  grey_nvmm,
                                  {{"fail_controls", {"0x009a2064"}}},
                                  "setting the bypass mode failed: Input/output error"},
                      setup_fault{"Queueing",
                                  grey_system,
                                  {{"qbuf_fail_every", 1}},
                                  "queueing the capture buffers failed: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Paths, PerPath, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
