// SPDX-License-Identifier: LGPL-2.1-or-later
// A syncing sink straight after the source, on a camera paced at 60 fps:
// frames delivered per second and the time from capture to the sink, for
// kavotegrasrc (system memory and NVMM) and v4l2src. Figures only.
//
// Run through bench/sync, which preloads the virtual camera.

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace
{

uint64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t u64_at(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct sink_record {
    std::mutex mutex;
    std::vector<uint64_t> arrived_ns;
    std::vector<double> latency_ms; // capture (frame header) to the sink's render
};

// The virtual camera writes its capture time into bytes 8-15 of each frame;
// an NVMM buffer's memory has no CPU mapping here, so its capture time comes
// from the reference timestamp, which the element copies from the driver.
void on_handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
{
    auto* rec = static_cast<sink_record*>(data);
    const uint64_t now = monotonic_ns();
    uint64_t captured = 0;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (map.size >= 16 && map.size > 1024)
            captured = u64_at(map.data + 8);
        gst_buffer_unmap(buffer, &map);
    }
    if (captured == 0) {
        if (auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, nullptr))
            captured = meta->timestamp;
    }
    std::scoped_lock lck(rec->mutex);
    rec->arrived_ns.push_back(now);
    if (captured != 0 && captured <= now)
        rec->latency_ms.push_back((now - captured) / 1e6);
}

struct result {
    double fps = NAN;
    double latency_median_ms = NAN;
    double latency_p95_ms = NAN;
    double latency_max_ms = NAN;
    size_t frames = 0;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

bool run(const std::string& source, double seconds, result& out)
{
    const std::string description =
        source + " ! fakesink name=sink sync=true enable-last-sample=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "%s: %s\n", description.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return false;
    }
    sink_record rec;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &rec);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(seconds * GST_SECOND), GST_MESSAGE_ERROR);
    bool ok = true;
    if (msg) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        std::fprintf(stderr, "%s: %s\n", source.c_str(), e->message);
        g_error_free(e);
        gst_message_unref(msg);
        ok = false;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    std::scoped_lock lck(rec.mutex);
    // The first second is start-up: the sink's latency settles.
    const size_t skip = std::min<size_t>(rec.arrived_ns.size(), 60);
    out.frames = rec.arrived_ns.size();
    if (rec.arrived_ns.size() > skip + 1) {
        const double span_s = (rec.arrived_ns.back() - rec.arrived_ns[skip]) / 1e9;
        out.fps = (rec.arrived_ns.size() - 1 - skip) / span_s;
    }
    std::vector<double> lat(rec.latency_ms.begin() + std::min(skip, rec.latency_ms.size()),
                            rec.latency_ms.end());
    out.latency_median_ms = percentile(lat, 0.5);
    out.latency_p95_ms = percentile(lat, 0.95);
    out.latency_max_ms = lat.empty() ? NAN : *std::max_element(lat.begin(), lat.end());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    // One source a process, as bench/sync runs it: a source run before in
    // the same process could leave the camera changed (its stride) or warm.
    const std::string only = argc > 2 ? argv[2] : "";
    const char* caps = ",format=GRAY8,width=1920,height=1080,framerate=60/1";
    struct variant {
        const char* key;
        const char* name;
        std::string source;
    };
    const variant variants[] = {
        {"system", "kavotegrasrc system memory", std::string("kavotegrasrc ! video/x-raw") + caps},
        {"nvmm", "kavotegrasrc NVMM",
         std::string("kavotegrasrc ! video/x-raw(memory:NVMM)") + caps},
        {"v4l2src", "v4l2src io-mode=mmap",
         std::string("v4l2src device=/dev/video0 io-mode=mmap ! video/x-raw") + caps},
    };
    if (only.empty() || only == "header") {
        std::printf("\nfakesink sync=true right after the source, camera paced at 60 fps, "
                    "1920x1080 GRAY8, %.0f s each (first 60 frames not counted)\n\n",
                    seconds);
        std::printf("| %-28s | %6s | %8s | %14s | %11s | %11s |\n", "source", "frames", "fps",
                    "latency median", "latency p95", "latency max");
        std::printf(
            "|------------------------------|--------|----------|----------------|-------------|"
            "-------------|\n");
    }
    for (const auto& v : variants) {
        if (!only.empty() && only != v.key)
            continue;
        result r;
        run(v.source, seconds, r);
        std::printf("| %-28s | %6zu | %8.2f | %11.2f ms | %8.2f ms | %8.2f ms |\n", v.name,
                    r.frames, r.fps, r.latency_median_ms, r.latency_p95_ms, r.latency_max_ms);
    }
    return 0;
}
