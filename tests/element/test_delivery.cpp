// SPDX-License-Identifier: LGPL-2.1-or-later
// Frames from the camera to downstream, on both memory paths.

#include "element_support.h"
#include "img/gst_interop.h"

#include <atomic>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// Runs kavotegrasrc pipelines against a simulated camera and checks what reaches the fakesink:
// frame count, order, layout, latency, and how the source stops when stalled, starved or
// unplugged. A test creates its sim_config first, because linking at parse time already opens the
// camera; it then parses the pipeline, looks elements up by name, attaches a frame_collector and
// plays. The parameterised suites run one body over several buffer counts, over system and NVMM
// memory, and over the video formats. In the format tests a pad probe maps frames on the streaming
// thread and leaves its findings in a shared struct.
class Delivery : public element_test
{
};

// Counterpart of system_sequence for NVMM buffers, where the number sits in the header that
// nvmm_header finds. It has the signature delivery_path::read_sequence asks for.
uint64_t nvmm_sequence(GstBuffer* buffer)
{
    return nvmm_header(buffer).sequence;
}

// One memory path for the Path tests. The caps between source and sink choose the path, and
// read_sequence has to fit them, since each kind of memory keeps its sequence number elsewhere.
// The name becomes part of the GoogleTest name, so it may hold only letters, digits and
// underscores.
struct delivery_path {
    const char* name;
    const char* caps;
    std::function<uint64_t(GstBuffer*)> read_sequence;
};

const delivery_path system_frames{"System", grey_system, system_sequence};
const delivery_path nvmm_frames{"Nvmm", grey_nvmm, nvmm_sequence};

// With the default of -1 the source never ends by itself, which the stop and unplug tests rely on.
// Tests look elements up as "src" and "sink", so those names must stay. A count of 12 gives
// "kavotegrasrc name=src num-buffers=12", then the caps, then the fakesink.
std::string pipeline_for(const char* caps, int num_buffers = -1)
{
    return std::string("kavotegrasrc name=src num-buffers=") + std::to_string(num_buffers) + " ! " +
           caps + " ! fakesink name=sink";
}

class NumBuffers : public Delivery, public ::testing::WithParamInterface<int>
{
};

// One collector counts across both rounds, so the expected total grows: a parameter of 3 gives 3
// and then 6 frames. With 0 no frame may arrive, yet the end of stream still has to.
TEST_P(NumBuffers, PushesExactlyThatManyThenEndOfStream)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(grey_system, GetParam()));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);

    // The count starts again with each run, as in every GStreamer source.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
        EXPECT_EQ(frames.frames().size(), static_cast<size_t>(GetParam() * (round + 1)));
        // A source counts its buffers afresh only when it starts, so the pipeline has to come down
        // between rounds; otherwise the second round would have nothing left to push.
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumBuffers, ::testing::Values(0, 3, 50));

class Path : public Delivery, public ::testing::WithParamInterface<delivery_path>
{
};

// Sequence numbers must rise strictly but need not be consecutive: 4, 5, 7 passes, because a
// skipped frame is not a fault of order, while 4, 5, 5 or 5, 4 fails.
TEST_P(Path, FramesArriveInOrder)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(GetParam().caps, 12));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink, 0, GetParam().read_sequence);

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto got = frames.frames();
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); ++i) {
        // UINT64_MAX stands for a frame whose number could not be read. It is ruled out before the
        // comparison because, as the largest value, it would pass as greater than any readable
        // predecessor.
        ASSERT_NE(got[i].sequence, UINT64_MAX) << "frame " << i << " unreadable";
        if (i > 0) {
            EXPECT_GT(got[i].sequence, got[i - 1].sequence) << "frame " << i;
        }
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// A camera that stops delivering (waiting for a trigger) must not keep the
// pipeline from stopping.
TEST_P(Path, StopsWhileTheCameraStalls)
{
    // Three frames arrive and then none, while the pipeline has no buffer limit, so the source is
    // left waiting for a fourth.
    auto cam = camera_with({}, {{"stall_after_frames", 3}});
    sim_config cfg(kavo_test::config({cam}));
    GstElement* pipeline = parse(pipeline_for(GetParam().caps));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(3));
    // Gives the streaming thread time to go back into its wait for the next frame, so that the
    // stop meets a blocked source and not one that is still busy with the third frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Going to NULL has to join the streaming thread. A source that does not wake from its wait
    // would block this call for good, hence the watchdog.
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL on a stalled camera"),
              GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(frames.frames().size(), 3u);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// With all five frames held downstream the source waits for one to come
// back; stopping must not wait for that.
TEST_P(Path, StopsWhileDownstreamHoldsEveryFrame)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(GetParam().caps));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    // The second argument is the number of frames the collector keeps a reference to. Five is also
    // the number of buffers the driver has, so after the fifth frame none is left to fill.
    frame_collector frames(sink, 5, GetParam().read_sequence);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(frames.frames().size(), 5u) << "a sixth frame needs a buffer back";
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL with every frame held"),
              GST_STATE_CHANGE_SUCCESS);
    // The frames go back only after the stop has succeeded. Released earlier, a returning buffer
    // could wake the source, and the test would no longer show that stopping works without one.
    frames.release_kept();
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// An unplugged camera is an error the application can tell from the end of
// the stream, and names the camera that went away.
TEST_P(Path, UnpluggedCameraReportsDeviceLostFirst)
{
    auto cam = camera_with({}, {{"unplug_after_frames", 5}});
    sim_config cfg(kavo_test::config({cam}));
    GstElement* pipeline = parse(pipeline_for(GetParam().caps));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);
    GstBus* bus = gst_element_get_bus(pipeline);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The filtered pop throws away other messages, such as state changes, until an error turns up
    // or 20 seconds have passed. Taking the first error on its own fixes its place at the head of
    // the list below.
    GstMessage* first = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND, GST_MESSAGE_ERROR);
    ASSERT_NE(first, nullptr) << "no error after the camera vanished";
    // Let the streaming thread finish posting before collecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<error_message> errors;
    {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(first, &err, &debug);
        // Brings the popped message into the form pop_errors returns. The texts are copied before
        // the GError and the debug string are freed, and a null debug string becomes empty. The
        // serial field stays blank here, so only the second error is checked for it.
        errors.push_back({err->domain, err->code, err->message, debug ? debug : "", ""});
        g_error_free(err);
        g_free(debug);
        gst_message_unref(first);
    }
    // The remaining errors are collected before the pipeline stops, because a GstPipeline by
    // default flushes its bus on the way to NULL.
    for (auto& e : pop_errors(bus)) {
        errors.push_back(e);
    }

    // Applications stop at the first error: it must say the camera vanished.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "Device lost (10710286)");
    EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_NOT_FOUND);
    // And what to look at.
    for (const char* what : {"cable", "driver", "kavo-ctl list"}) {
        EXPECT_NE(errors[0].debug.find(what), std::string::npos) << what << ": " << errors[0].debug;
    }
    EXPECT_EQ(errors[1].message, "Device lost");
    EXPECT_EQ(errors[1].details_serial, "10710286");
    EXPECT_FALSE(has_error(errors, "Failed to capture frame."))
        << "the generic capture error is for other causes";
    // Whether the frame in flight at the unplug arrives is the driver's affair.
    EXPECT_GE(frames.frames().size(), 4u);
    EXPECT_LE(frames.frames().size(), 5u);

    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL after unplug"),
              GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Cases, Path, ::testing::Values(system_frames, nvmm_frames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delivery, SystemMemoryFrameIsWrappedReadOnlyWithVideoMeta)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(grey_system, 2));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = wait_eos_or_error(pipeline);
    ASSERT_NE(msg, nullptr);
    gst_message_unref(msg);
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto got = frames.frames();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& f : got) {
        // GREY has one byte per pixel, so 1920 x 1080 gives 2073600 bytes in a single plane with a
        // stride of 1920 and no padding. The read-only flag makes a downstream element that wants
        // to write take a copy first.
        EXPECT_EQ(f.size, 2073600u);
        EXPECT_TRUE(f.readonly);
        ASSERT_TRUE(f.has_meta);
        EXPECT_EQ(f.meta_width, 1920u);
        EXPECT_EQ(f.meta_height, 1080u);
        EXPECT_EQ(f.meta_planes, 1u);
        EXPECT_EQ(f.meta_stride, 1920);
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

TEST_F(Delivery, LatencyFollowsTheOpenCameraAndTheNegotiatedRate)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(grey_system));
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);

    GstClockTime max = 0;
    // Queries the source element directly and returns whether it answered. The minimum goes to the
    // caller's variable and the maximum to the captured max, so both are overwritten on each call.
    // An unanswered query still holds its defaults, which is why live is checked only after
    // success.
    auto latency = [&](GstClockTime* min) {
        GstQuery* q = gst_query_new_latency();
        const bool ok = gst_element_query(src, q);
        gboolean live = FALSE;
        gst_query_parse_latency(q, &live, min, &max);
        if (ok) {
            EXPECT_TRUE(live);
        }
        gst_query_unref(q);
        return ok;
    };

    GstClockTime min = 0;
    // The link at parse time opened the camera; READY and back closes it.
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    {
        log_capture log;
        EXPECT_FALSE(latency(&min));
        EXPECT_TRUE(logged(log, GST_LEVEL_WARNING, "Can't give latency since device isn't open !"));
    }
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    ASSERT_TRUE(latency(&min));
    EXPECT_EQ(min, GST_SECOND) << "one frame at the initial rate of 1/1";
    // As long as the driver's five buffers can hold frames, as v4l2src answers.
    EXPECT_EQ(max, 5 * GST_SECOND);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The first frame proves that caps were negotiated. Asked earlier, the source could still
    // answer with its initial rate.
    ASSERT_TRUE(frames.wait_for(1));
    ASSERT_TRUE(latency(&min));
    // At 60 frames per second one frame is 16666666 ns, rounded down. The maximum scales five
    // seconds in one go and gives 83333333 ns; five times the rounded minimum would be 83333330
    // and would not match.
    EXPECT_EQ(min, gst_util_uint64_scale_int(GST_SECOND, 1, 60));
    EXPECT_EQ(max, gst_util_uint64_scale_int(5 * GST_SECOND, 1, 60));

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// Only the NVMM allocator and pool have debug categories of their own: the
// system-memory pool's lines show under GST_DEBUG=kavotegrasrc:N.
TEST_F(Delivery, SystemMemoryPoolHasNoCategoryOfItsOwn)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(grey_system, 2));
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    std::vector<std::string> names;
    // The pipeline has run by now, so categories registered on first use are in the list too. The
    // caller owns only the list nodes and not the categories, so g_slist_free is enough.
    GSList* all = gst_debug_get_all_categories();
    for (GSList* l = all; l; l = l->next) {
        const std::string name =
            gst_debug_category_get_name(static_cast<GstDebugCategory*>(l->data));
        if (name.rfind("kavo", 0) == 0)
            names.push_back(name);
    }
    g_slist_free(all);
    EXPECT_EQ(names, std::vector<std::string>{"kavotegrasrc"});
}

// Every format of the caps table that GStreamer's video library knows, as a
// camera mode that offers it in system memory.
struct video_format_case {
    const char* format; // caps format string
    const char* pixel_format;
    // JSON because a case gives either the number 0 or a fourcc string: the YUY2 case pairs a YUYV
    // mode with "YUY2".
    nlohmann::json raw_fourcc;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const video_format_case& c, std::ostream* os)
{
    *os << c.format;
}

class VideoFormats : public Delivery, public ::testing::WithParamInterface<video_format_case>
{
};

// What a probe saw of the frames mapped through GstVideo.
struct mapped_frames {
    // Guards the fields while the probe runs on the streaming thread. The test reads them without
    // it, which holds only because the pipeline is at NULL by then.
    std::mutex mutex;
    GstVideoInfo info{};
    int mapped = 0;
    int failed = 0;
    std::string chroma_problem; // first frame of a planar format
};

// Sits on the sink pad of the identity element, ahead of videoconvert, so it sees the source's own
// buffers. It only counts successes and failures and leaves the assertions to the test; every
// buffer is passed on.
GstPadProbeReturn map_frame(GstPad* pad, GstPadProbeInfo* probe, gpointer data)
{
    auto* seen = static_cast<mapped_frames*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(probe);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::scoped_lock lck(seen->mutex);
    GstVideoInfo info;
    GstVideoFrame frame;
    // The order matters: caps must exist before they are parsed, and info must be filled before
    // the frame is mapped with it. Whichever step fails, the buffer counts once as failed.
    if (!caps || !gst_video_info_from_caps(&info, caps) ||
        !gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        ++seen->failed;
    } else {
        // The virtual camera's chroma is grey: 128 everywhere, which only
        // the planes' true offsets and strides find.
        for (guint p = 1; seen->mapped == 0 && p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
            // Plane 0 is left out because it carries luma or packed pixels, so single-plane
            // formats are never scanned. The test on mapped limits the scan to the first frame.
            const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
            const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
            // With two planes, as in NV12, plane 1 interleaves both chroma components: component 1
            // is 320 wide with a pixel stride of 2, so 640 bytes on each of 240 lines. With three
            // planes each has 320 bytes a line. YV12 stores its chroma planes in swapped order,
            // but both have the same size, so using p as the component works.
            const gint comp = p == 1 && GST_VIDEO_FRAME_N_PLANES(&frame) == 2 ? 1 : p;
            const gint lines = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, comp);
            const gint bytes = GST_VIDEO_FRAME_COMP_WIDTH(&frame, comp) *
                               GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, comp);
            for (gint y = 0; y < lines && seen->chroma_problem.empty(); ++y) {
                for (gint x = 0; x < bytes; ++x) {
                    if (data[y * stride + x] != 128) {
                        seen->chroma_problem = "plane " + std::to_string(p) + " line " +
                                               std::to_string(y) + " byte " + std::to_string(x) +
                                               " is " + std::to_string(data[y * stride + x]);
                        // Leaves only the current line. The text is no longer empty, which ends
                        // the loop over lines and keeps later planes from overwriting the first
                        // finding.
                        break;
                    }
                }
            }
        }
        ++seen->mapped;
        gst_video_frame_unmap(&frame);
    }
    if (caps)
        gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
}

TEST_P(VideoFormats, FramesMapAsVideoFramesAndConvert)
{
    const auto& c = GetParam();
    sim_config cfg(kavo_test::config(
        {camera_with({kavo_test::mode(640, 480, c.pixel_format, 1, 200, c.raw_fourcc)})}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc num-buffers=3 ! video/x-raw,format=") + c.format +
              ",width=640,height=480 ! identity name=check ! videoconvert ! "
              "video/x-raw,format=I420 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* check = by_name(pipeline, "check");
    GstPad* pad = gst_element_get_static_pad(check, "sink");
    mapped_frames seen;
    // The probe holds a bare pointer to a local variable, so no buffer may flow any more once this
    // test's scope ends.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, map_frame, &seen, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    // Only the number of converted frames matters, so the reader returns a constant and leaves
    // their contents alone.
    frame_collector converted(sink, 0, [](GstBuffer*) { return uint64_t(0); });

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_EQ(seen.mapped, 3);
    EXPECT_EQ(seen.failed, 0);
    EXPECT_EQ(seen.chroma_problem, "");
    EXPECT_EQ(converted.frames().size(), 3u);
    gst_object_unref(pad);
    gst_object_unref(check);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

const video_format_case video_format_cases[] = {
    {"BGRx", "BGR4", 0},      {"BGR", "BGR3", 0},       {"GRAY8", "GREY", 0},
    {"GRAY16_LE", "Y16 ", 0}, {"YUY2", "YUYV", "YUY2"}, {"UYVY", "UYVY", 0},
    {"IYU1", "GREY", "Y411"}, {"NV12", "NV12", 0},      {"YV12", "YV12", 0},
};

// Every raw format GstVideo knows that the caps table offers is a case.
TEST(VideoFormatCases, CoverEveryRawFormatOfTheCapsTable)
{
    guint n = 0;
    // The array belongs to GStreamer and grows with its version, so a newer library can bring in a
    // format that needs a case of its own.
    const GstVideoFormat* formats = gst_video_formats_raw(&n);
    for (guint i = 0; i < n; ++i) {
        const char* name = gst_video_format_to_string(formats[i]);
        // FCC_NULL means the caps table does not offer the format, so no case is required for it.
        if (img_lib::gst::gst_caps_string_to_fourcc("video/x-raw", name) == img::fourcc::FCC_NULL)
            continue;
        const bool covered =
            std::any_of(std::begin(video_format_cases), std::end(video_format_cases),
                        [&](const video_format_case& c) { return std::string(c.format) == name; });
        EXPECT_TRUE(covered) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(CapsTable, VideoFormats, ::testing::ValuesIn(video_format_cases),
                         [](const auto& info) { return std::string(info.param.format); });

// An application may keep the last frame after it dropped the pipeline: the
// frame must stay readable and its release must touch nothing freed.
TEST_F(Delivery, FrameOutlivesThePipeline)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(pipeline_for(grey_system));
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstBuffer* kept = nullptr;
    uint64_t sequence = 0;
    {
        frame_collector frames(sink, 1);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ASSERT_TRUE(frames.wait_for(3));
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        // take_kept hands the reference over to the test, which has to unref it. The one frame
        // kept is the first, so its number belongs to entry 0 of the collected frames.
        kept = frames.take_kept().at(0);
        sequence = frames.frames().at(0).sequence;
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    EXPECT_EQ(system_sequence(kept), sequence);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(kept, &map, GST_MAP_READ));
    uint64_t sum = 0;
    // Touches the mapping from end to end without reading every byte: 2073600 bytes make 507
    // reads. Memory already given back would fault here.
    for (gsize i = 0; i < map.size; i += 4096) {
        sum += map.data[i];
    }
    gst_buffer_unmap(kept, &map);
    (void)sum;
    // The last reference to the element goes with the frame.
    gst_buffer_unref(kept);
}

} // namespace
