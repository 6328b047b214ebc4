// SPDX-License-Identifier: LGPL-2.1-or-later
// What each frame tells about itself: the driver's sequence number as its
// offset, the capture time as a reference timestamp, and lost frames as
// DISCONT, a QoS message and a warning, on both memory paths.

#include "element_support.h"

#include <cstdio>
#include <optional>
#include <set>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

struct stamped_frame {
    guint64 offset = GST_BUFFER_OFFSET_NONE;
    guint64 offset_end = GST_BUFFER_OFFSET_NONE;
    bool discont = false;
    std::string reference; // caps of the reference timestamp, if any
    GstClockTime reference_time = GST_CLOCK_TIME_NONE;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    frame_header header;
};

// Records every buffer a fakesink gets, and sleeps in the streaming thread
// after the frames listed, so that a paced camera runs out of buffers.
class stamp_recorder
{
public:
    stamp_recorder(GstElement* sink, frame_header (*read)(GstBuffer*), std::set<size_t> sleep_after)
        : sink_(GST_ELEMENT(gst_object_ref(sink))), read_(read),
          sleep_after_(std::move(sleep_after))
    {
        g_object_set(sink_, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        handler_ = g_signal_connect(sink_, "handoff", G_CALLBACK(&stamp_recorder::handoff), this);
    }
    ~stamp_recorder()
    {
        g_signal_handler_disconnect(sink_, handler_);
        gst_object_unref(sink_);
    }
    stamp_recorder(const stamp_recorder&) = delete;
    stamp_recorder& operator=(const stamp_recorder&) = delete;

    std::vector<stamped_frame> frames() const
    {
        std::scoped_lock lck(mutex_);
        return frames_;
    }

private:
    static void handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
    {
        auto* self = static_cast<stamp_recorder*>(data);
        stamped_frame f;
        f.offset = GST_BUFFER_OFFSET(buffer);
        f.offset_end = GST_BUFFER_OFFSET_END(buffer);
        f.discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        f.pts = GST_BUFFER_PTS(buffer);
        f.duration = GST_BUFFER_DURATION(buffer);
        if (auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, nullptr)) {
            g_autofree gchar* caps = gst_caps_to_string(meta->reference);
            f.reference = caps;
            f.reference_time = meta->timestamp;
        }
        f.header = self->read_(buffer);
        size_t count = 0;
        {
            std::scoped_lock lck(self->mutex_);
            self->frames_.push_back(f);
            count = self->frames_.size();
        }
        // Not a timing assertion: the pause only starves the camera of buffers.
        if (self->sleep_after_.count(count)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }

    GstElement* sink_;
    frame_header (*read_)(GstBuffer*);
    std::set<size_t> sleep_after_;
    gulong handler_ = 0;
    mutable std::mutex mutex_;
    std::vector<stamped_frame> frames_;
};

struct qos_record {
    guint64 processed = 0;
    guint64 dropped = 0;
    GstFormat format = GST_FORMAT_UNDEFINED;
    // Of the frame the message is about.
    GstClockTime running_time = GST_CLOCK_TIME_NONE;
    GstClockTime stream_time = GST_CLOCK_TIME_NONE;
    GstClockTime timestamp = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
};

qos_record parse_qos(GstMessage* msg)
{
    qos_record q;
    gst_message_parse_qos_stats(msg, &q.format, &q.processed, &q.dropped);
    gboolean live = FALSE;
    gst_message_parse_qos(msg, &live, &q.running_time, &q.stream_time, &q.timestamp, &q.duration);
    return q;
}

std::vector<qos_record> take_qos(message_collector& messages)
{
    std::vector<qos_record> out;
    for (const auto& msg : messages.take()) {
        out.push_back(parse_qos(msg.get()));
    }
    return out;
}

// The count of an "N damaged frames" warning, or nothing.
std::optional<guint64> damaged_count(GstMessage* msg)
{
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING) {
        return std::nullopt;
    }
    GError* err = nullptr;
    gst_message_parse_warning(msg, &err, nullptr);
    const std::string text = err->message;
    g_error_free(err);
    guint64 count = 0;
    char tail[32] = {};
    if (std::sscanf(text.c_str(), "%" G_GUINT64_FORMAT " %31[a-z ]", &count, tail) != 2 ||
        std::string(tail) != "damaged frames") {
        return std::nullopt;
    }
    return count;
}

// Lost-frame QoS messages, told apart by what they come with: a damaged-frames
// warning, or a delivered frame that follows lost ones.
struct loss_messages {
    std::vector<qos_record> after_gap;
    std::vector<guint64> damaged_warned;
    std::vector<qos_record> with_warning;
};

loss_messages take_losses(message_collector& messages)
{
    loss_messages out;
    bool warned = false;
    for (const auto& msg : messages.take()) {
        if (auto count = damaged_count(msg.get())) {
            out.damaged_warned.push_back(*count);
            warned = true;
        } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_QOS) {
            (warned ? out.with_warning : out.after_gap).push_back(parse_qos(msg.get()));
            warned = false;
        }
    }
    return out;
}

// How frames get lost.
struct loss_case {
    const char* name;
    const char* pace;
    nlohmann::json faults;
    std::set<size_t> sleep_after; // frames after which the sink pauses
};

const loss_case dropped{"Dropped", "realtime", nlohmann::json::object(), {5, 15}};
const loss_case damaged{"Damaged", "unpaced", {{"error_frame_every", 4}}, {}};

struct record_case {
    path_case path;
    loss_case loss;
};

void PrintTo(const record_case& c, std::ostream* os)
{
    *os << c.path.name << c.loss.name;
}

frame_header (*header_reader(const path_case& path))(GstBuffer*)
{
    return std::string(path.name) == nvmm_path.name ? nvmm_header : system_header;
}

class FrameRecords : public element_test, public ::testing::WithParamInterface<record_case>
{
};

TEST_P(FrameRecords, LostFramesAreReportedWhereTheyHappened)
{
    const auto& param = GetParam();
    auto cfg_json = kavo_test::config({camera_with({}, param.loss.faults)});
    cfg_json["pace"] = param.loss.pace;
    sim_config cfg(cfg_json);
    log_capture log;

    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=30 ! ") + param.path.caps +
                                 " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    stamp_recorder recorder(sink, header_reader(param.path), param.loss.sleep_after);
    message_collector loss_collector(
        pipeline, static_cast<GstMessageType>(GST_MESSAGE_QOS | GST_MESSAGE_WARNING));

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    const auto losses = take_losses(loss_collector);
    const auto& qos = losses.after_gap;
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 30u);
    std::vector<std::string> expected_warnings;
    std::vector<qos_record> expected_qos;
    std::vector<stamped_frame> after_loss;
    guint64 lost_so_far = 0;
    // A frame damaged after PLAYING but before the first delivered one is a
    // loss of this run too, told at that first frame: under load an unpaced
    // camera's run can start that way.
    if (!qos.empty() && !losses.with_warning.empty() && qos[0].timestamp == frames.front().pts &&
        losses.with_warning[0].timestamp < frames.front().pts) {
        lost_so_far = qos[0].dropped;
        expected_warnings.push_back("lost frames detected: count = " + std::to_string(lost_so_far));
        expected_qos.push_back({1, lost_so_far, GST_FORMAT_BUFFERS});
        after_loss.push_back(frames.front());
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = frames[i];
        ASSERT_NE(f.header.sequence, UINT64_MAX) << "header unreadable";
        EXPECT_EQ(f.offset, f.header.sequence);
        EXPECT_EQ(f.offset_end, f.offset + 1);
        EXPECT_EQ(f.reference, "timestamp/x-monotonic");
        EXPECT_EQ(f.reference_time, f.header.time_ns);
        if (i == 0) {
            continue; // the first buffer of a stream is DISCONT anyway
        }
        const guint64 lost = f.offset - frames[i - 1].offset - 1;
        EXPECT_EQ(f.discont, lost > 0);
        if (lost > 0) {
            lost_so_far += lost;
            expected_warnings.push_back("lost frames detected: count = " + std::to_string(lost));
            expected_qos.push_back({i + 1, lost_so_far, GST_FORMAT_BUFFERS});
            after_loss.push_back(f);
        }
    }
    ASSERT_FALSE(expected_qos.empty()) << "no frame was lost: the case shows nothing";

    ASSERT_EQ(qos.size(), expected_qos.size());
    for (size_t k = 0; k < qos.size(); ++k) {
        SCOPED_TRACE("QoS message " + std::to_string(k));
        EXPECT_EQ(qos[k].format, GST_FORMAT_BUFFERS);
        EXPECT_EQ(qos[k].processed, expected_qos[k].processed);
        EXPECT_EQ(qos[k].dropped, expected_qos[k].dropped);
        // About the frame after the loss; the live segment starts at 0.
        ASSERT_NE(after_loss[k].pts, GST_CLOCK_TIME_NONE);
        EXPECT_EQ(qos[k].timestamp, after_loss[k].pts);
        EXPECT_EQ(qos[k].running_time, after_loss[k].pts);
        EXPECT_EQ(qos[k].stream_time, after_loss[k].pts);
        EXPECT_EQ(qos[k].duration, after_loss[k].duration);
    }
    // Damaged frames are told at once, the rest once per 5 s of capture time;
    // each warning comes with the run's loss totals so far.
    if (param.loss.faults.contains("error_frame_every")) {
        ASSERT_FALSE(losses.damaged_warned.empty()) << "damaged frames went untold";
        EXPECT_EQ(losses.damaged_warned[0], 1u);
        guint64 warned = 0;
        for (const guint64 n : losses.damaged_warned) {
            warned += n;
        }
        EXPECT_LE(warned, lost_so_far);
    } else {
        EXPECT_TRUE(losses.damaged_warned.empty());
    }
    ASSERT_EQ(losses.with_warning.size(), losses.damaged_warned.size());
    guint64 last_dropped = 0;
    for (const auto& q : losses.with_warning) {
        EXPECT_EQ(q.format, GST_FORMAT_BUFFERS);
        EXPECT_GE(q.dropped, last_dropped + 1);
        EXPECT_LE(q.dropped, lost_so_far);
        EXPECT_LE(q.processed, frames.size());
        // The damaged frame's own times, as it would have been stamped.
        EXPECT_NE(q.timestamp, GST_CLOCK_TIME_NONE);
        EXPECT_EQ(q.running_time, q.timestamp);
        EXPECT_EQ(q.duration, frames.front().duration);
        last_dropped = q.dropped;
    }
    EXPECT_EQ(log.containing("lost frames detected"), expected_warnings);
    for (const auto& line : log.containing("lost frames detected")) {
        EXPECT_TRUE(logged(log, GST_LEVEL_WARNING, line)) << line;
    }

    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRecords,
    ::testing::Values(record_case{system_path, dropped}, record_case{nvmm_path, dropped},
                      record_case{system_path, damaged}, record_case{nvmm_path, damaged}),
    [](const auto& info) { return std::string(info.param.path.name) + info.param.loss.name; });

// Successful calls of an ioctl in the trace.
size_t calls(const kavo_test::sim_trace& trace, const char* ioctl)
{
    size_t done = 0;
    for (const auto& line : trace.matching(ioctl)) {
        done += line.find("-> 0") != std::string::npos;
    }
    return done;
}

// Waits for `n` successful calls of an ioctl; false after 20 s.
bool wait_for_calls(const kavo_test::sim_trace& trace, const char* ioctl, size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (calls(trace, ioctl) >= n) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class StaleFrames : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// Frames the driver filled before PLAYING are stale, damaged or not: dropped
// without a word, and no loss for what follows them.
TEST_P(StaleFrames, DamagedOnesAreNotReported)
{
    // Four frames, the second and the fourth damaged, then nothing.
    auto cfg_json =
        kavo_test::config({camera_with({}, {{"error_frame_every", 2}, {"stall_after_frames", 4}})});
    cfg_json["pace"] = "unpaced";
    sim_config cfg(cfg_json);
    sim_trace trace;
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    stamp_recorder recorder(sink, header_reader(GetParam()), {});
    message_collector losses(pipeline,
                             static_cast<GstMessageType>(GST_MESSAGE_QOS | GST_MESSAGE_WARNING));

    // A live source negotiates and starts its stream in PAUSED.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    ASSERT_TRUE(wait_for_calls(trace, " STREAMON ", 1));
    // Not a timing assertion: the unpaced camera fills its four frames meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t queued = calls(trace, " QBUF ");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Each dropped frame goes back to the driver once the element is done with it.
    ASSERT_TRUE(wait_for_calls(trace, " QBUF ", queued + 4));
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);

    EXPECT_TRUE(recorder.frames().empty()) << "a frame was captured after PLAYING: the case "
                                              "shows nothing";
    for (const auto& msg : losses.take()) {
        ADD_FAILURE() << "posted " << GST_MESSAGE_TYPE_NAME(msg.get()) << ": "
                      << (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_WARNING
                              ? warning_text(msg.get())
                              : std::string("lost frames"));
    }
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, StaleFrames, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

class NewStream : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// The driver counts each stream from 0: a restart is no loss.
TEST_P(NewStream, CountsAfresh)
{
    auto cfg_json = kavo_test::config({camera_with()});
    cfg_json["pace"] = "unpaced";
    sim_config cfg(cfg_json);
    GstElement* pipeline =
        parse(std::string("kavotegrasrc name=src ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    stamp_recorder recorder(sink, header_reader(GetParam()), {});
    GstElement* src = by_name(pipeline, "src");
    message_collector qos_messages(pipeline, GST_MESSAGE_QOS);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        g_object_set(src, "num-buffers", 10, nullptr);
        ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
        EXPECT_TRUE(take_qos(qos_messages).empty());
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 20u);
    // Frames the driver filled before PLAYING are dropped as stale, so a
    // run may start a few numbers in; the count restarts all the same.
    EXPECT_LE(frames[0].offset, 5u);
    EXPECT_LE(frames[10].offset, 5u);
    EXPECT_LT(frames[10].offset, frames[9].offset);

    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, NewStream, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

// What the sink's pad saw of each frame's capture-time meta; every third one
// it takes off, where it may.
struct meta_watch {
    frame_header (*read)(GstBuffer*) = nullptr;
    std::mutex mutex;
    std::vector<int> counts;   // reference metas on each frame
    std::vector<bool> time_ok; // and whether the first one holds its capture time
    int taken_off = 0;

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<meta_watch*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        int count = 0;
        gpointer state = nullptr;
        while (gst_buffer_iterate_meta_filtered(buffer, &state,
                                                GST_REFERENCE_TIMESTAMP_META_API_TYPE) != nullptr)
            ++count;
        auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, nullptr);
        const bool time_ok = meta != nullptr && meta->timestamp == self->read(buffer).time_ns;
        std::scoped_lock lck(self->mutex);
        self->counts.push_back(count);
        self->time_ok.push_back(time_ok);
        if (meta != nullptr && self->counts.size() % 3 == 0 && gst_buffer_is_writable(buffer)) {
            gst_buffer_remove_meta(buffer, &meta->parent);
            ++self->taken_off;
        }
        return GST_PAD_PROBE_OK;
    }
};

class CaptureTimeMeta : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// The meta stays with the pooled buffer from frame to frame. A frame whose
// meta was taken off downstream gets it back when its buffer comes round
// again, and no frame ever carries two.
TEST_P(CaptureTimeMeta, EveryFrameCarriesExactlyOneWithItsOwnTime)
{
    auto cfg_json = kavo_test::config({camera_with()});
    cfg_json["pace"] = "unpaced";
    sim_config cfg(cfg_json);
    // Without a last sample the sink holds no frame, so the probe may change it.
    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=40 ! ") + GetParam().caps +
                                 " ! fakesink name=sink enable-last-sample=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    meta_watch watch;
    watch.read = header_reader(GetParam());
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &meta_watch::probe, &watch, nullptr);

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);

    ASSERT_EQ(watch.counts.size(), 40u);
    for (size_t i = 0; i < watch.counts.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(watch.counts[i], 1);
        EXPECT_TRUE(watch.time_ok[i]);
    }
    EXPECT_GE(watch.taken_off, 10) << "the sink could take off too few metas to show anything";

    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, CaptureTimeMeta, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

class TeeReader : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// A tee feeds a leaky queue, which drops frames on the source's thread, and
// an appsink whose application reads each frame's offset and capture time.
// Whichever thread lets go of a frame last hands it back to the pool; the
// application's reads come before its own release, and nothing the pool does
// to the returned buffer may touch what a reader still looks at.
TEST_P(TeeReader, ReadsEveryFrameWhileALeakyBranchDropsFrames)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps +
              " ! tee name=t t. ! queue leaky=downstream max-size-buffers=2 ! identity "
              "sleep-time=100000 ! fakesink sync=false t. ! queue ! appsink name=app sync=false "
              "max-buffers=4 drop=true");
    ASSERT_NE(pipeline, nullptr);
    GstElement* app = by_name(pipeline, "app");
    const auto read = header_reader(GetParam());
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // Two seconds of a 60 fps camera.
    guint64 last = 0;
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        GstSample* sample = nullptr;
        g_signal_emit_by_name(app, "try-pull-sample", GstClockTime(20 * GST_SECOND), &sample);
        ASSERT_NE(sample, nullptr) << "the stream stalled";
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const guint64 offset = GST_BUFFER_OFFSET(buffer);
        const auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, nullptr);
        const frame_header header = read(buffer);
        EXPECT_EQ(offset, header.sequence);
        EXPECT_TRUE(meta != nullptr && meta->timestamp == header.time_ns);
        // Still this frame's: a buffer handed out again would have been reset.
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), offset);
        if (i > 0) {
            EXPECT_GT(offset, last);
        }
        last = offset;
        gst_sample_unref(sample);
    }
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(app);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, TeeReader, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
