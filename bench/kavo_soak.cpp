// SPDX-License-Identifier: LGPL-2.1-or-later
// Long soak on one virtual camera: many frames on each memory path, with the
// process's resident memory, descriptors and mappings at start and end.
// Figures only: a creeping number is for a person to read.
//
// Run through bench/soak, which preloads the virtual camera.

#include <gst/gst.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct usage {
    long rss_kib = -1;
    long descriptors = 0;
    long mappings = 0;
    long file_mappings = 0; // of files and memfds; the rest is heap and thread stacks
};

usage current_usage()
{
    usage u;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            u.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) {
            u.descriptors += e->d_name[0] != '.';
        }
        closedir(dir);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        ++u.mappings;
        // address perms offset dev inode [path]
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %lu", &inode) == 1 && inode != 0) {
            ++u.file_mappings;
        }
    }
    return u;
}

// Samples taken on the streaming thread once the stream runs and just before
// the last frame, so that both show the process while it streams.
struct soak_state {
    long steady_at = 0;
    long last_at = 0;
    std::atomic<long> count{0};
    std::mutex mutex; // guards the samples: written on the streaming thread
    usage streaming_start;
    usage streaming_end;
};

void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data)
{
    auto* st = static_cast<soak_state*>(data);
    const long n = ++st->count;
    if (n == st->steady_at || n == st->last_at) {
        const usage u = current_usage();
        std::scoped_lock lock(st->mutex);
        (n == st->steady_at ? st->streaming_start : st->streaming_end) = u;
    }
}

struct row {
    std::string name;
    long frames = 0;
    double seconds = 0;
    usage before;          // no pipeline yet
    usage streaming_start; // after the first thousand frames
    usage streaming_end;   // at the last frame
    usage after;           // pipeline gone
    std::string error;
};

row soak(const char* name, const std::string& caps, long frames)
{
    row r;
    r.name = name;
    soak_state st;
    st.steady_at = std::min(1000L, frames);
    st.last_at = frames;
    r.before = current_usage();

    const std::string desc = "kavotegrasrc num-buffers=" + std::to_string(frames) + " ! " + caps +
                             " ! fakesink name=sink sync=false signal-handoffs=true";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline) {
        r.error = err ? err->message : "cannot build the pipeline";
        g_clear_error(&err);
        return r;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &st);
    gst_object_unref(sink);

    const auto t0 = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // However long the soak, a stream that stops moving ends it.
    GstMessage* msg = nullptr;
    for (long seen = -1; !msg && st.count.load() != seen;) {
        seen = st.count.load();
        msg = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!msg) {
        r.error = "no frame for 10 s after " + std::to_string(st.count.load()) + " frames";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        r.error = std::string(err->message) + " (" + (debug ? debug : "") + ")";
        g_clear_error(&err);
        g_free(debug);
    }
    if (msg) {
        gst_message_unref(msg);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);

    r.frames = st.count.load();
    r.after = current_usage();
    std::scoped_lock lock(st.mutex);
    r.streaming_start = st.streaming_start;
    r.streaming_end = st.streaming_end;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (frames < 1) {
        std::fprintf(stderr, "usage: %s [FRAMES]\n", argv[0]);
        return 2;
    }

    const std::string size = ",format=GRAY8,width=1920,height=1080";
    struct path {
        const char* name;
        std::string caps;
    };
    const std::vector<path> paths = {
        {"system memory", "video/x-raw" + size},
        {"NVMM", "video/x-raw(memory:NVMM)" + size},
    };

    // A short run first, so that loading the plugin and GStreamer's shared
    // threads do not count against the first path.
    for (const auto& p : paths) {
        soak(p.name, p.caps, 100);
    }

    std::vector<row> rows;
    for (const auto& p : paths) {
        std::fprintf(stderr, "soaking %s: %ld frames...\n", p.name, frames);
        rows.push_back(soak(p.name, p.caps, frames));
    }

    std::printf(
        "\n%ld frames of 1920x1080 GRAY8 per path, virtual camera unpaced, header fill\n"
        "RSS in KiB; fds = open descriptors; maps = lines of /proc/self/maps, all/of files\n"
        "before/after: no pipeline; at 1000 / at last: while streaming\n\n",
        frames);
    std::printf("| %-13s | %8s | %6s | %-26s | %-26s | %-26s | %-26s |\n", "path", "frames", "fps",
                "before (RSS fds maps)", "at 1000 (RSS fds maps)", "at last (RSS fds maps)",
                "after (RSS fds maps)");
    std::printf("|---------------|----------|--------|----------------------------|--------------"
                "--------------|----------------------------|----------------------------|\n");
    auto cell = [](const usage& u) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%8ld %4ld %4ld/%-4ld", u.rss_kib, u.descriptors, u.mappings,
                      u.file_mappings);
        return std::string(buf);
    };
    int status = 0;
    for (const auto& r : rows) {
        std::printf("| %-13s | %8ld | %6.0f | %-26s | %-26s | %-26s | %-26s |\n", r.name.c_str(),
                    r.frames, r.seconds > 0 ? r.frames / r.seconds : 0.0, cell(r.before).c_str(),
                    cell(r.streaming_start).c_str(), cell(r.streaming_end).c_str(),
                    cell(r.after).c_str());
        if (!r.error.empty()) {
            std::fprintf(stderr, "%s: %s\n", r.name.c_str(), r.error.c_str());
            status = 1;
        }
    }
    return status;
}
