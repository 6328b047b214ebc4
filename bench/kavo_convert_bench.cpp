// SPDX-License-Identifier: LGPL-2.1-or-later
// Frames a second of kavoconvert at 1920x1080 on one core, beside GStreamer's
// bayer2rgb on the same 8-bit frames. Every element of a run, and OpenCV's
// worker threads, share the one core the process is bound to. Figures only.
//
// Run through bench/convert, which builds it and puts the plugin on the path.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int width = 1920;
constexpr int height = 1080;

struct run_case {
    const char* name;
    const char* in_caps; // without size and rate
    size_t frame_bytes;
    const char* chain; // between appsrc and fakesink
};

// One frame of noise, pushed again and again: the cost of a conversion does
// not depend on what the samples hold.
GstBuffer* noise(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    std::mt19937 gen(1);
    for (auto& b : data) {
        b = static_cast<uint8_t>(gen());
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, data.data(), bytes);
    return buffer;
}

// Frames a second over `frames` frames, after a few to warm up; 0 when the
// pipeline cannot be made or fails.
double frames_per_second(const run_case& c, int frames)
{
    const std::string caps = std::string(c.in_caps) + ",width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + ",framerate=30/1";
    const std::string description =
        "appsrc name=src format=time block=true max-bytes=" + std::to_string(2 * c.frame_bytes) +
        " caps=\"" + caps + "\" ! " + c.chain + " ! fakesink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "%s: %s\n", c.name, error ? error->message : "?");
        g_clear_error(&error);
        return 0;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBuffer* frame = noise(c.frame_bytes);
    constexpr int warm_up = 5;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < warm_up + frames; ++i) {
        if (i == warm_up) {
            start = std::chrono::steady_clock::now();
        }
        GstBuffer* b = gst_buffer_copy(frame); // shares the memory: no copy of the bytes
        GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * GST_SECOND / 30;
        if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK) {
            break;
        }
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg && !ok) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::fprintf(stderr, "%s: %s\n", c.name, err ? err->message : "?");
        g_clear_error(&err);
    }
    if (msg) {
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_buffer_unref(frame);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    return ok ? frames / seconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // One core: the first this process may run on.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) {
        ++core;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    gst_init(&argc, &argv);
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;

    const size_t px = size_t(width) * height;
    const run_case cases[] = {
        {"bayer2rgb       rggb     -> BGRx", "video/x-bayer,format=rggb", px,
         "bayer2rgb ! video/x-raw,format=BGRx"},
        {"kavoconvert     rggb     -> BGRx", "video/x-bayer,format=rggb", px,
         "kavoconvert ! video/x-raw,format=BGRx"},
        {"kavoconvert     rggb     -> RGB", "video/x-bayer,format=rggb", px,
         "kavoconvert ! video/x-raw,format=RGB"},
        {"kavoconvert     rggb12m  -> BGRx", "video/x-bayer,format=rggb12m", px * 3 / 2,
         "kavoconvert ! video/x-raw,format=BGRx"},
        {"kavoconvert     rggb12m  -> rggb ! bayer2rgb -> BGRx", "video/x-bayer,format=rggb12m",
         px * 3 / 2,
         "kavoconvert ! video/x-bayer,format=rggb ! bayer2rgb ! video/x-raw,format=BGRx"},
        {"kavoconvert     rggb10sp -> BGRx", "video/x-bayer,format=rggb10sp", px * 10 / 8,
         "kavoconvert ! video/x-raw,format=BGRx"},
        {"kavoconvert     rggb16   -> BGRx", "video/x-bayer,format=rggb16", px * 2,
         "kavoconvert ! video/x-raw,format=BGRx"},
        {"kavoconvert     GRAY12m  -> GRAY16_LE", "video/x-raw,format=GRAY12m", px * 3 / 2,
         "kavoconvert ! video/x-raw,format=GRAY16_LE"},
        {"kavoconvert     GRAY12m  -> GRAY8", "video/x-raw,format=GRAY12m", px * 3 / 2,
         "kavoconvert ! video/x-raw,format=GRAY8"},
    };
    std::printf("1920x1080, one core (cpu %d), %d frames each\n", core, frames);
    for (const auto& c : cases) {
        const double fps = frames_per_second(c, frames);
        if (fps > 0) {
            std::printf("  %-56s %8.1f frames/s\n", c.name, fps);
        } else {
            std::printf("  %-56s   failed\n", c.name);
        }
        std::fflush(stdout);
    }
    return 0;
}
