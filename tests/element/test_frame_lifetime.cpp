// SPDX-License-Identifier: LGPL-2.1-or-later
// A frame stays what the camera saw while anything refers to its memory:
// copies and samples made downstream are never overwritten by later frames,
// and stay readable after the pipeline stops. A returned frame buffer gets
// back its whole size, whatever downstream did to it.

#include "element_support.h"

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// The two paths keep their frame data in different kinds of memory, so nvmm must match the caps
// the pipeline was built with.
frame_header header_of(GstBuffer* buffer, bool nvmm)
{
    return nvmm ? nvmm_header(buffer) : system_header(buffer);
}

// Compares the text of the names, not the pointers, so copies of the path_case give the same
// answer.
bool is_nvmm(const path_case& path)
{
    return std::string(path.name) == nvmm_path.name;
}

// Buffers a test keeps, with the header each had when it was kept.
struct kept_frames {
    // Guards frames and seen, which the streaming thread writes while the test thread waits and
    // compares.
    std::mutex mutex;
    // Each pointer owns one buffer reference, dropped in the destructor.
    std::vector<std::pair<GstBuffer*, frame_header>> frames;
    // Counts every delivered frame, kept or not.
    size_t seen = 0;
    std::condition_variable seen_more;

    // Each test declares its kept_frames after the sim_config. Locals are destroyed in reverse
    // order, so the buffers are released after the pipeline has gone but while the simulated
    // camera's configuration still exists.
    ~kept_frames()
    {
        for (auto& f : frames)
            gst_buffer_unref(f.first);
    }
    // Takes over the caller's reference. It has to run inside the delivery callback, so that the
    // header is read while the frame is still the current one.
    void keep(GstBuffer* buffer, bool nvmm)
    {
        const frame_header h = header_of(buffer, nvmm);
        std::scoped_lock lck(mutex);
        frames.emplace_back(buffer, h);
    }
    void count()
    {
        std::scoped_lock lck(mutex);
        ++seen;
        seen_more.notify_all();
    }
    // Returns false after 20 s. The predicate is checked before sleeping, so frames counted before
    // the call are not missed.
    bool wait_seen(size_t n)
    {
        std::unique_lock lck(mutex);
        return seen_more.wait_for(lck, std::chrono::seconds(20), [&] { return seen >= n; });
    }
    // Each kept frame still shows the header it had, and they are different frames.
    void expect_unchanged(bool nvmm, const char* when)
    {
        std::scoped_lock lck(mutex);
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ", kept frame " + std::to_string(i));
            const frame_header now = header_of(frames[i].first, nvmm);
            // UINT64_MAX marks an unreadable header. Without this check, two failed reads would
            // compare equal and pass as an unchanged frame.
            EXPECT_NE(frames[i].second.sequence, UINT64_MAX) << "unreadable when kept";
            EXPECT_EQ(now.sequence, frames[i].second.sequence) << "overwritten by a later frame";
            EXPECT_EQ(now.time_ns, frames[i].second.time_ns);
            // Compares neighbours by the numbers stored when they were kept. Were one frame kept
            // twice, the unchanged checks alone would not notice.
            if (i > 0) {
                EXPECT_NE(frames[i].second.sequence, frames[i - 1].second.sequence);
            }
        }
    }
};

constexpr size_t copies_kept = 3;
// Frames still to come after the last kept one, so the tests wait for 3 + 20 = 23. The pool test
// expects at most five buffers from the same camera setup, so 20 further frames cannot pass
// without reusing buffers: the moment a kept frame could be overwritten.
constexpr size_t frames_after = 20;

class FrameLifetime : public element_test, public ::testing::WithParamInterface<path_case>
{
};

// An application copies some frames (gst_buffer_copy shares the memory) and
// keeps them while the stream goes on and after it stops.
TEST_P(FrameLifetime, HeldCopiesKeepTheirFrameAndOutliveTheStop)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline =
        parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    // fakesink emits "handoff" only when signal-handoffs is on. Without sync it does not wait for
    // the clock, and without a last sample it holds no reference of its own, which leaves the
    // copies as what keeps the memory in use.
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "enable-last-sample", FALSE,
                 nullptr);
    kept_frames kept;
    struct context {
        kept_frames* kept;
        bool nvmm;
    } ctx{&kept, is_nvmm(GetParam())};
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // That works only without captures, so the state travels through the data pointer, and ctx
    // must live until the pipeline has stopped.
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                         auto* c = static_cast<context*>(data);
                         bool keep = false;
                         {
                             // The lock ends with this block because keep() takes the same mutex,
                             // which is not recursive. Nothing can slip in between: only the
                             // sink's streaming thread adds frames.
                             std::scoped_lock lck(c->kept->mutex);
                             keep = c->kept->frames.size() < copies_kept;
                         }
                         if (keep)
                             c->kept->keep(gst_buffer_copy(buffer), c->nvmm);
                         // Counted after keeping, so once wait_seen returns, the first three
                         // frames are already in the list.
                         c->kept->count();
                     }),
                     &ctx);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(kept.wait_seen(copies_kept + frames_after)) << "the stream stalled";
    kept.expect_unchanged(ctx.nvmm, "while streaming");
    // The stop has to succeed while three copies still refer to frame memory.
    ASSERT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    kept.expect_unchanged(ctx.nvmm, "after NULL");
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // The element itself is destroyed by now, so the memory must stay readable without it.
    kept.expect_unchanged(ctx.nvmm, "after the pipeline went");
}

// A tee gives each frame two owners, so identity's in-place work makes a
// writable copy: the samples an appsink application keeps are such copies.
TEST_P(FrameLifetime, KeptSamplesAfterATeeKeepTheirFrame)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    // Each branch has its own queue and therefore its own thread. The fakesink branch is there to
    // hold the second reference to each frame.
    GstElement* pipeline = parse(std::string("kavotegrasrc ! ") + GetParam().caps +
                                 " ! tee name=t t. ! queue ! identity ! appsink name=app "
                                 "emit-signals=true sync=false t. ! queue ! fakesink sync=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* app = by_name(pipeline, "app");
    kept_frames kept;
    struct context {
        kept_frames* kept;
        bool nvmm;
    } ctx{&kept, is_nvmm(GetParam())};
    g_signal_connect(app, "new-sample",
                     G_CALLBACK(+[](GstElement* sink, gpointer data) -> GstFlowReturn {
                         auto* c = static_cast<context*>(data);
                         GstSample* sample = nullptr;
                         g_signal_emit_by_name(sink, "pull-sample", &sample);
                         // pull-sample gives null when there is nothing more to pull, at end of
                         // stream or once the sink has stopped.
                         if (sample == nullptr)
                             return GST_FLOW_ERROR;
                         bool keep = false;
                         {
                             std::scoped_lock lck(c->kept->mutex);
                             keep = c->kept->frames.size() < copies_kept;
                         }
                         // The buffer is only borrowed from the sample, which is released just
                         // below. The extra reference is what kept_frames owns from here on.
                         if (keep)
                             c->kept->keep(gst_buffer_ref(gst_sample_get_buffer(sample)), c->nvmm);
                         gst_sample_unref(sample);
                         c->kept->count();
                         return GST_FLOW_OK;
                     }),
                     &ctx);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(kept.wait_seen(copies_kept + frames_after)) << "the stream stalled";
    kept.expect_unchanged(ctx.nvmm, "while streaming");
    ASSERT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    kept.expect_unchanged(ctx.nvmm, "after NULL");
    gst_object_unref(app);
    gst_object_unref(pipeline);
    kept.expect_unchanged(ctx.nvmm, "after the pipeline went");
}

// A probe right after the source shrinks the first frames; every later frame
// must arrive whole, on every buffer of the pool.
TEST_P(FrameLifetime, ResizedFramesComeBackWhole)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc name=src num-buffers=15 ! ") +
                                 GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);
    // The source's own pad, so the probe changes a buffer before any other element sees it.
    GstPad* pad = gst_element_get_static_pad(src, "src");
    struct probe_state {
        int seen = 0;
    } state;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* st = static_cast<probe_state*>(data);
            // Touches the first five buffers, which are frames 0 to 4 in the collector. The size
            // check below starts at index 5 to match; change the two together.
            if (++st->seen <= 5) {
                // Takes over the probe's reference and may return a different buffer, a copy, if
                // the original was shared. That is why the result is stored back in info->data
                // below: the old pointer may no longer be valid.
                GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
                // Moves the start by one byte and halves the length, so a reused buffer needs both
                // put back. A system frame of 1920 * 1080 = 2073600 bytes shrinks to 1036800,
                // starting at byte 1.
                gst_buffer_resize(buffer, 1, static_cast<gssize>(gst_buffer_get_size(buffer)) / 2);
                GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
                info->data = buffer;
            }
            return GST_PAD_PROBE_OK;
        },
        &state, nullptr);

    // A fatal failure inside play_to_eos leaves only that helper. The macro makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    const auto seen = frames.frames();
    ASSERT_EQ(seen.size(), 15u);
    // On the nvmm path the buffer's size is that of a descriptor structure, which depends on the
    // backend, and not that of the pixels. The system path carries one byte per pixel.
    const gsize nvmm_size = tested_nvmm_backend() == nvmm_backend::nvbufsurface
                                ? sizeof(NvBufSurface)
                                : sizeof(GstNvmmRecord);
    const gsize whole = is_nvmm(GetParam()) ? nvmm_size : 1920 * 1080;
    for (size_t i = 5; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].size, whole) << "frame " << i;
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// Runs each test above once per memory path. The generator puts the path's name in the test name,
// so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, FrameLifetime, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
