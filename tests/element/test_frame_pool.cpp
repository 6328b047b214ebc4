// SPDX-License-Identifier: LGPL-2.1-or-later
// Frames of both memory paths come from a pool: one buffer per driver buffer,
// cycled, with its video meta made once and kept, and the per-frame capture
// time replaced at each cycle instead of piling up.

#include "element_support.h"

#include <map>
#include <mutex>

using namespace kavo_test;
using kavo_test::sim_config;

namespace
{

// What one delivery looked like, copied during the handoff because the buffer is reused
// afterwards.
struct pooled_frame {
    GstBuffer* buffer = nullptr; // identity only, never dereferenced later
    bool from_pool = false;
    bool memory_readonly = false;
    // Compared by address only, to tell whether a buffer still has the same meta when it returns.
    const GstMeta* video_meta = nullptr;
    // A meta with the POOLED flag stays on the buffer when the pool resets it; others are removed
    // then.
    bool video_meta_pooled = false;
    unsigned video_metas = 0;
    unsigned reference_metas = 0;
};

// Runs in the sink's streaming thread. It gathers everything into a local record first and takes
// the lock only to append it.
void record(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
{
    auto* frames = static_cast<std::pair<std::mutex, std::vector<pooled_frame>>*>(data);
    pooled_frame f;
    f.buffer = buffer;
    f.from_pool = buffer->pool != nullptr;
    // The count is tested first, so index 0 is looked at only when there is exactly one memory.
    f.memory_readonly = gst_buffer_n_memory(buffer) == 1 &&
                        GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(buffer, 0));
    gpointer state = nullptr;
    // A null state starts the walk, and each call moves it on by one meta. Walking them all, and
    // not just fetching the first of a type, is what reveals duplicates piling up.
    while (GstMeta* meta = gst_buffer_iterate_meta(buffer, &state)) {
        if (meta->info->api == GST_VIDEO_META_API_TYPE) {
            ++f.video_metas;
            f.video_meta = meta;
            f.video_meta_pooled = GST_META_FLAG_IS_SET(meta, GST_META_FLAG_POOLED);
        } else if (meta->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE) {
            ++f.reference_metas;
        }
    }
    std::scoped_lock lck(frames->first);
    frames->second.push_back(f);
}

class FramePool : public element_test, public ::testing::WithParamInterface<path_case>
{
};

TEST_P(FramePool, FramesCycleThroughOneBufferPerDriverBuffer)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=40 ! ") + GetParam().caps +
                                 " ! fakesink name=sink sync=false signal-handoffs=true");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    std::pair<std::mutex, std::vector<pooled_frame>> frames;
    g_signal_connect(sink, "handoff", G_CALLBACK(record), &frames);

    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);

    // Read without the mutex: the pipeline is in NULL, so no streaming thread is left to append.
    const auto& seen = frames.second;
    ASSERT_EQ(seen.size(), 40u);
    // Maps each distinct buffer to the video meta it had when first seen.
    std::map<GstBuffer*, const GstMeta*> meta_of;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = seen[i];
        EXPECT_TRUE(f.from_pool);
        EXPECT_EQ(f.reference_metas, 1u);
        if (std::string(GetParam().name) == system_path.name) {
            EXPECT_TRUE(f.memory_readonly);
            ASSERT_EQ(f.video_metas, 1u);
            EXPECT_TRUE(f.video_meta_pooled);
            // emplace leaves an existing entry alone and returns it. If frame 0 brings buffer A
            // with meta M, the entry is A -> M; when A comes round again, its current meta is
            // compared with M.
            const auto [it, fresh] = meta_of.emplace(f.buffer, f.video_meta);
            EXPECT_EQ(it->second, f.video_meta) << "the meta was made anew";
        } else {
            // Here the map only counts distinct buffers; no video meta is checked on this path.
            meta_of.emplace(f.buffer, nullptr);
        }
    }
    // Five driver buffers, so at most five buffers ever reach downstream.
    EXPECT_LE(meta_of.size(), 5u);

    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, FramePool, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
