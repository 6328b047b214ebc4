// SPDX-License-Identifier: LGPL-2.1-or-later
// When each frame happened: the capture time as the buffer's time, what a
// pause or a new stream does to the flow, and damaged frames, on both
// memory paths.

#include "element_support.h"

#include <ctime>
#include <set>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

uint64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

frame_header (*header_reader(const path_case& path))(GstBuffer*)
{
    return std::string(path.name) == nvmm_path.name ? nvmm_header : system_header;
}

struct timed_frame {
    frame_header header;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    GstClockTime arrived = GST_CLOCK_TIME_NONE; // running time at the sink
    guint64 offset = GST_BUFFER_OFFSET_NONE;
    bool discont = false;
    gsize size = 0;
};

// Records every buffer a fakesink gets, and sleeps in the streaming thread
// after the frames listed, so that frames of a paced camera wait in the
// driver's queue meanwhile.
class time_recorder
{
public:
    time_recorder(GstElement* sink, frame_header (*read)(GstBuffer*),
                  std::set<size_t> sleep_after = {})
        : sink_(GST_ELEMENT(gst_object_ref(sink))), read_(read),
          sleep_after_(std::move(sleep_after))
    {
        g_object_set(sink_, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        handler_ = g_signal_connect(sink_, "handoff", G_CALLBACK(&time_recorder::handoff), this);
    }
    ~time_recorder()
    {
        g_signal_handler_disconnect(sink_, handler_);
        gst_object_unref(sink_);
    }
    time_recorder(const time_recorder&) = delete;
    time_recorder& operator=(const time_recorder&) = delete;

    std::vector<timed_frame> frames() const
    {
        std::scoped_lock lck(mutex_);
        return frames_;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock lck(mutex_);
        return cond_.wait_for(lck, std::chrono::seconds(20), [&] { return frames_.size() >= n; });
    }

private:
    static void handoff(GstElement* sink, GstBuffer* buffer, GstPad*, gpointer data)
    {
        auto* self = static_cast<time_recorder*>(data);
        timed_frame f;
        f.header = self->read_(buffer);
        f.pts = GST_BUFFER_PTS(buffer);
        f.dts = GST_BUFFER_DTS(buffer);
        f.offset = GST_BUFFER_OFFSET(buffer);
        f.discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        f.size = gst_buffer_get_size(buffer);
        if (GstClock* clock = gst_element_get_clock(sink)) {
            f.arrived = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
            gst_object_unref(clock);
        }
        size_t count = 0;
        {
            std::scoped_lock lck(self->mutex_);
            self->frames_.push_back(f);
            count = self->frames_.size();
            self->cond_.notify_all();
        }
        // Not a timing assertion: the pause only lets frames wait at the driver.
        if (self->sleep_after_.count(count)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }

    GstElement* sink_;
    frame_header (*read_)(GstBuffer*);
    std::set<size_t> sleep_after_;
    gulong handler_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<timed_frame> frames_;
};

struct stamp_case {
    path_case path;
    bool do_timestamp;
};

void PrintTo(const stamp_case& c, std::ostream* os)
{
    *os << c.path.name << (c.do_timestamp ? "DoTimestamp" : "NoTimestamp");
}

class CaptureTime : public element_test, public ::testing::WithParamInterface<stamp_case>
{
};

// With do-timestamp (the default) a frame's PTS is its capture time on the
// pipeline's running time, also when it waited in the driver's queue while
// downstream was busy; without, the element leaves frames unstamped.
TEST_P(CaptureTime, IsThePtsOnTheRunningTime)
{
    const auto& param = GetParam();
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc name=src num-buffers=20 do-timestamp=") +
                                 (param.do_timestamp ? "true" : "false") + " ! " + param.path.caps +
                                 " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstElement* src = by_name(pipeline, "src");
    time_recorder recorder(sink, header_reader(param.path), {5, 12});

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    const GstClockTime base_time = gst_element_get_base_time(src);
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 20u);
    bool waited = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = frames[i];
        ASSERT_NE(f.header.sequence, UINT64_MAX) << "header unreadable";
        if (!param.do_timestamp) {
            // The base source stamps the very first buffer of a run with 0.
            if (i > 0) {
                EXPECT_EQ(f.pts, GST_CLOCK_TIME_NONE);
                EXPECT_EQ(f.dts, GST_CLOCK_TIME_NONE);
            }
            continue;
        }
        ASSERT_GT(f.header.time_ns, base_time) << "captured before the pipeline ran";
        EXPECT_EQ(f.pts, f.header.time_ns - base_time);
        EXPECT_EQ(f.dts, f.pts);
        if (i > 0) {
            EXPECT_GT(f.pts, frames[i - 1].pts);
        }
        // Precondition, not a figure: some frames sat in the queue a while.
        waited = waited || f.arrived > f.pts + 200 * GST_MSECOND;
    }
    if (param.do_timestamp) {
        EXPECT_TRUE(waited) << "no frame waited at the driver: the case shows nothing";
    }
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureTime,
                         ::testing::Values(stamp_case{system_path, true},
                                           stamp_case{nvmm_path, true},
                                           stamp_case{system_path, false},
                                           stamp_case{nvmm_path, false}),
                         [](const auto& info) {
                             return std::string(info.param.path.name) +
                                    (info.param.do_timestamp ? "DoTimestamp" : "NoTimestamp");
                         });

class Flow : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// Frames that waited in the driver's queue through a pause are old news:
// after the resume only frames captured since arrive, the first of them
// DISCONT, and the frames missed meanwhile are counted as lost.
TEST_P(Flow, ResumeDeliversNothingCapturedBeforeIt)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    time_recorder recorder(sink, header_reader(GetParam()));
    message_collector qos_messages(pipeline, GST_MESSAGE_QOS);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(recorder.wait_for(5));
    within_watchdog("PLAYING -> PAUSED", [&] {
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    });
    const size_t before = recorder.frames().size();
    // Not a timing assertion: the driver fills its queue meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t resumed = monotonic_ns();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(recorder.wait_for(before + 5));
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);

    const auto frames = recorder.frames();
    const auto qos = qos_messages.take();
    size_t first_new = before;
    // One frame may have been on its way downstream when the pause came.
    if (frames[first_new].header.time_ns < resumed) {
        ++first_new;
    }
    for (size_t i = first_new; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_GE(frames[i].header.time_ns, resumed) << "captured before the resume";
    }
    const auto& first = frames[first_new];
    EXPECT_TRUE(first.discont);
    const guint64 gap = first.offset - frames[first_new - 1].offset - 1;
    EXPECT_GT(gap, 0u) << "the driver went on capturing through the pause";
    // The resume's discontinuity is that frame's alone; after it only lost
    // frames make one.
    for (size_t i = first_new + 1; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].discont, frames[i].offset > frames[i - 1].offset + 1);
    }
    // Its QoS message counts every frame lost so far in the run.
    guint64 lost = 0;
    for (size_t i = 1; i <= first_new; ++i) {
        lost += frames[i].offset - frames[i - 1].offset - 1;
    }
    bool reported = false;
    for (const auto& msg : qos) {
        guint64 processed = 0;
        guint64 dropped = 0;
        gst_message_parse_qos_stats(msg.get(), nullptr, &processed, &dropped);
        if (processed == first_new + 1) {
            EXPECT_EQ(dropped, lost);
            reported = true;
        }
    }
    EXPECT_TRUE(reported) << "no QoS message with the first frame after the resume";

    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// A new stream after the caps changed starts its offsets at 0 and says so.
TEST_P(Flow, NewCapsStartANewStreamWithDiscont)
{
    const std::string caps = GetParam().caps;
    const std::string small = caps.substr(0, caps.find(",width")) + ",width=1280,height=720";
    sim_config cfg(kavo_test::config(
        {camera_with({mode(1920, 1080, "GREY", 1, 60), mode(1280, 720, "GREY", 1, 60)})}));
    GstElement* pipeline = parse("kavotegrasrc ! capsfilter name=filter caps=\"" + caps +
                                 "\" ! fakesink name=sink enable-last-sample=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstElement* filter = by_name(pipeline, "filter");
    time_recorder recorder(sink, header_reader(GetParam()));

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(recorder.wait_for(5));
    g_autoptr(GstCaps) smaller = gst_caps_from_string(small.c_str());
    g_object_set(filter, "caps", smaller, nullptr);
    const size_t before = recorder.frames().size();
    ASSERT_TRUE(recorder.wait_for(before + 10));
    g_autoptr(GstPad) pad = gst_element_get_static_pad(sink, "sink");
    g_autoptr(GstCaps) last_caps = gst_pad_get_current_caps(pad);
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);

    const auto frames = recorder.frames();
    size_t first_new = 1;
    while (first_new < frames.size() && frames[first_new].offset > frames[first_new - 1].offset) {
        ++first_new;
    }
    ASSERT_LT(first_new, frames.size()) << "no new stream";
    EXPECT_EQ(frames[first_new].offset, 0u);
    EXPECT_TRUE(frames[first_new].discont);
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        if (i != first_new) {
            ASSERT_GT(frames[i].offset, frames[i - 1].offset);
            // Within a stream only lost frames make a discontinuity.
            EXPECT_EQ(frames[i].discont, frames[i].offset > frames[i - 1].offset + 1);
        }
    }
    ASSERT_NE(last_caps, nullptr);
    gint width = 0;
    gst_structure_get_int(gst_caps_get_structure(last_caps, 0), "width", &width);
    EXPECT_EQ(width, 1280);

    gst_object_unref(filter);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// A camera that sends nothing but damaged frames is not silent: the
// application gets a warning naming how many, and a QoS message counts them
// as lost; none of them goes downstream.
TEST_P(Flow, OnlyDamagedFramesWarn)
{
    sim_config cfg(kavo_test::config({camera_with({}, {{"error_frame_every", 1}})}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    time_recorder recorder(sink, header_reader(GetParam()));
    message_collector qos_messages(pipeline, GST_MESSAGE_QOS);
    GstBus* bus = gst_element_get_bus(pipeline);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    message_ptr warning(gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GST_MESSAGE_WARNING));
    ASSERT_TRUE(warning) << "no warning about the damaged frames";
    EXPECT_EQ(warning_text(warning.get()), "1 damaged frames");
    EXPECT_NE(warning_debug(warning.get()).find(default_camera_name), std::string::npos)
        << warning_debug(warning.get());
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);

    EXPECT_TRUE(recorder.frames().empty());
    const auto qos = qos_messages.take();
    ASSERT_FALSE(qos.empty());
    GstFormat format = GST_FORMAT_UNDEFINED;
    guint64 processed = 0;
    guint64 dropped = 0;
    gst_message_parse_qos_stats(qos.front().get(), &format, &processed, &dropped);
    EXPECT_EQ(format, GST_FORMAT_BUFFERS);
    EXPECT_EQ(processed, 0u);
    EXPECT_EQ(dropped, 1u);

    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, Flow, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
