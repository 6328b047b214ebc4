// SPDX-License-Identifier: LGPL-2.1-or-later
// Compares capture paths on one virtual camera: kavotegrasrc in system and
// NVMM memory, v4l2src, and a bare V4L2 loop as the floor. Figures only.
//
// Run through bench/run, which preloads the virtual camera.

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using steady = std::chrono::steady_clock;

// Runs each capture path in turn and prints a Markdown table of speed, CPU cost, first-frame delay
// and stop time. By default main writes the virtual camera's config, times the bare V4L2 loop,
// then takes each entry of variants() through a free-running pipeline and a second one whose
// camera stalls. Each measurement fills a figures row; values it could not take stay NaN and print
// as a dash. With --only, run_one drives a single path and prints no table. The config file is
// shared by all the default runs, so it has to be rewritten before each pipeline that needs
// another stall setting.
constexpr int width = 1920;
constexpr int height = 1080;
// Shared by the config writer and measure_stalled_stop, which derives from it how many frames to
// wait for. The two must agree, or the stop is timed while frames still flow.
constexpr int stall_after = 30;

// NaN marks a figure that was not measured. It carries through the divisions in main, so a failed
// run shows dashes in its ratio columns too.
struct figures {
    std::string name;
    double fps = NAN;
    double cpu_us_per_frame = NAN;
    double first_buffer_ms = NAN;
    double stop_stalled_ms = NAN;
};

// User plus system time of the whole process, so the streaming threads GStreamer starts are
// counted with the caller. A timeval of 1 s and 250000 us gives 1.25.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double ms_between(steady::time_point a, steady::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Truncates and rewrites the whole file. The stream closes on return, so the text is complete on
// disk before the next pipeline or open() follows. Throughput runs pass 0, the stalled-stop run
// passes stall_after.
void write_config(const std::string& path, int stall_after_frames)
{
    std::ofstream f(path, std::ios::trunc);
    f << R"({ "pace": "unpaced", "fill": "header", "cameras": [ {
  "node": "video0", "serial": "10710286", "model": "MIPI-CAM 33M",
  "modes": [ { "width": 1920, "height": 1080, "pixel_format": "GREY", "raw_fourcc": 0,
               "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 120.0 } ],
  "faults": { "stall_after_frames": )"
      << stall_after_frames << " } } ] }\n";
}

// Written by the streaming thread in on_handoff. Only count is atomic and may be polled during a
// run; first and last are plain, so read them after the pipeline has reached NULL and that thread
// has ended.
struct probe_state {
    std::atomic<int> count{0};
    steady::time_point first{};
    steady::time_point last{};
};

void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer data)
{
    auto* st = static_cast<probe_state*>(data);
    const auto now = steady::now();
    // The count is still zero only for the first buffer, so the increment has to stay below this
    // test.
    if (st->count.load() == 0) {
        st->first = now;
    }
    st->last = now;
    ++st->count;
}

// Builds the source into a fakesink that reports each buffer to st. The signal keeps a bare
// pointer, so st must outlive the streaming; both callers hold it on their stack and go to NULL
// before returning. Returns null after printing the parse error, otherwise the caller owns the
// pipeline.
GstElement* make_pipeline(const std::string& source, probe_state& st)
{
    // The handoff signal is off by default and must be asked for. With sync=false the sink does
    // not wait on the clock, so the rate is that of the path and not of the timestamps.
    const std::string desc = source + " ! fakesink name=sink sync=false signal-handoffs=true";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline) {
        std::fprintf(stderr, "cannot build '%s': %s\n", desc.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &st);
    // The lookup returned a reference of its own; the pipeline still holds the sink after this one
    // is dropped.
    gst_object_unref(sink);
    return pipeline;
}

// Frames per second, CPU per frame and time to the first buffer.
bool measure_throughput(const std::string& source, figures& out)
{
    probe_state st;
    GstElement* pipeline = make_pipeline(source, st);
    if (!pipeline) {
        return false;
    }
    // Taken after the pipeline is built, so parsing and plugin loading at that point stay out of
    // the figure, while start-up from NULL to PLAYING is in it.
    const double cpu0 = cpu_seconds();
    const auto t0 = steady::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The source string must carry num-buffers, since nothing else ends the stream. If neither EOS
    // nor an error arrives within 60 s, msg is null and the run counts as failed.
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg && !ok) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::fprintf(stderr, "%s: %s\n", source.c_str(), err ? err->message : "?");
        g_clear_error(&err);
    }
    if (msg) {
        gst_message_unref(msg);
    }
    // Read before the change to NULL, so the cost of tearing down is not charged to the frames.
    const double cpu1 = cpu_seconds();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);

    const int count = st.count.load();
    // A rate needs two time stamps. On failure out is left untouched, and its NaN values reach the
    // table.
    if (!ok || count < 2) {
        return false;
    }
    // Between count frames lie count - 1 intervals: 2000 frames with 4 s from first to last give
    // 1999 / 4 = 499.75. Start-up is left out here and shows in first_buffer_ms instead.
    out.fps = (count - 1) / (ms_between(st.first, st.last) / 1000.0);
    out.cpu_us_per_frame = (cpu1 - cpu0) * 1e6 / count;
    out.first_buffer_ms = ms_between(t0, st.first);
    return true;
}

// PLAYING to NULL while the source waits for a frame that never comes.
bool measure_stalled_stop(const std::string& source, figures& out)
{
    probe_state st;
    GstElement* pipeline = make_pipeline(source, st);
    if (!pipeline) {
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Frames the camera filled before PLAYING (up to its five buffers) are
    // dropped as stale, so fewer than stall_after may come.
    const int expected = stall_after - 5;
    const auto deadline = steady::now() + std::chrono::seconds(10);
    while (st.count.load() < expected && steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the source settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A change down to NULL is synchronous, so the call returns once the streaming thread has been
    // woken from its wait and has ended. That whole time is the figure.
    const auto t0 = steady::now();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    out.stop_stalled_ms = ms_between(t0, steady::now());
    gst_object_unref(pipeline);
    // With fewer frames than expected the camera may not have reached its stall, so the caller
    // warns. The time is stored all the same.
    return st.count.load() >= expected;
}

// Repeats a call that a signal interrupted, so callers see -1 only for real errors, with errno
// set.
int xioctl(int fd, unsigned long req, void* arg)
{
    int r;
    do {
        r = ioctl(fd, req, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The floor: select, VIDIOC_DQBUF, VIDIOC_QBUF and nothing else.
bool measure_bare_loop(int frames, figures& out)
{
    // The interval runs from before open() to after close(), so set-up and tear-down are spread
    // over the frames. With 2000 frames, 20 ms of set-up adds 10 us to each.
    const double cpu0 = cpu_seconds();
    const auto t0 = steady::now();
    int fd = open("/dev/video0", O_RDWR);
    if (fd < 0) {
        std::perror("open /dev/video0");
        return false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Fetches the current format first, so the fields not set below keep the driver's values.
    xioctl(fd, VIDIOC_G_FMT, &fmt);
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = v4l2_fourcc('G', 'R', 'E', 'Y');
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        std::perror("VIDIOC_S_FMT");
        close(fd);
        return false;
    }
    v4l2_requestbuffers req{};
    req.count = 5;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0) {
        std::perror("VIDIOC_REQBUFS");
        close(fd);
        return false;
    }
    std::vector<std::pair<void*, size_t>> maps;
    // REQBUFS writes back the number of buffers granted, which may differ from the five asked for,
    // so the loop goes by req.count.
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        xioctl(fd, VIDIOC_QUERYBUF, &buf);
        void* p = mmap(nullptr, buf.length, PROT_READ, MAP_SHARED, fd, buf.m.offset);
        // A failed mapping is stored as well and skipped at the unmapping below. The loop never
        // reads the pixels, so a mapping is not needed to count frames.
        maps.emplace_back(p, buf.length);
        // Each buffer is handed to the driver before STREAMON, so it has somewhere to put the
        // first frames.
        xioctl(fd, VIDIOC_QBUF, &buf);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_STREAMON, &type);

    steady::time_point first{};
    steady::time_point last{};
    int count = 0;
    while (count < frames) {
        // Both the set and the timeout are rebuilt on each pass, because select overwrites the set
        // and, on Linux, leaves the remaining time in tv.
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        timeval tv{5, 0};
        // A timeout of 5 s or an error ends the loop early. The figures then come from the frames
        // received so far, if there were at least two.
        if (select(fd + 1, &rfds, nullptr, nullptr, &tv) <= 0) {
            break;
        }
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
            break;
        }
        last = steady::now();
        if (count++ == 0) {
            first = last;
        }
        // Gives the buffer back under the index DQBUF returned. Without this the driver would run
        // out of buffers after one round.
        xioctl(fd, VIDIOC_QBUF, &buf);
    }
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    for (auto& [p, len] : maps) {
        if (p != MAP_FAILED) {
            munmap(p, len);
        }
    }
    close(fd);
    const double cpu1 = cpu_seconds();
    if (count < 2) {
        return false;
    }
    out.fps = (count - 1) / (ms_between(first, last) / 1000.0);
    out.cpu_us_per_frame = (cpu1 - cpu0) * 1e6 / count;
    out.first_buffer_ms = ms_between(t0, first);
    return true;
}

// Formats one table cell, with a dash for NaN. The format must take exactly one double; snprintf
// cuts the text at 63 characters.
std::string cell(double v, const char* fmt)
{
    if (std::isnan(v)) {
        return "-";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// GStreamer's own share of a frame: a live push source with no camera behind
// it that hands out the buffers of a plain GstBufferPool, as every zero-copy
// source hands out its pool's, and lets the base class timestamp them
// (do-timestamp=true): the least any timestamping camera source costs a frame.
struct BenchNullSrc {
    // The parent instance must come first: GObject treats a pointer to this struct as a pointer to
    // its parent, and the casts below rely on it.
    GstPushSrc parent;
    GstBufferPool* pool;
};

struct BenchNullSrcClass {
    GstPushSrcClass parent_class;
};

// Generates bench_null_src_get_type, which main registers, and ties in the class_init and init
// functions by their names.
G_DEFINE_TYPE(BenchNullSrc, bench_null_src, GST_TYPE_PUSH_SRC)

GstFlowReturn bench_null_src_create(GstPushSrc* src, GstBuffer** buffer)
{
    auto* self = reinterpret_cast<BenchNullSrc*>(src);
    // The pool is made on the first frame, because its configuration needs the caps and these are
    // settled only once the pads have negotiated.
    if (self->pool == nullptr) {
        GstCaps* caps = gst_pad_get_current_caps(GST_BASE_SRC_PAD(src));
        if (caps == nullptr) {
            return GST_FLOW_NOT_NEGOTIATED;
        }
        self->pool = gst_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(self->pool);
        // GRAY8 takes one byte a pixel, so a buffer holds 1920 * 1080 = 2073600 bytes. Minimum and
        // maximum are both five, so nothing is allocated while frames flow.
        gst_buffer_pool_config_set_params(config, caps, width * height, 5, 5);
        gst_caps_unref(caps);
        // set_config takes ownership of the structure, so config must not be used or freed
        // afterwards. It has to come before activation, as an active pool refuses a new
        // configuration.
        if (!gst_buffer_pool_set_config(self->pool, config) ||
            !gst_buffer_pool_set_active(self->pool, TRUE)) {
            return GST_FLOW_ERROR;
        }
    }
    // Blocks while all five buffers are downstream. A buffer returns to the pool when its last
    // reference is dropped.
    return gst_buffer_pool_acquire_buffer(self->pool, buffer, nullptr);
}

// Deactivates and drops the pool; clearing the pointer makes create build a new one, with the caps
// then in force, if the element is started again.
gboolean bench_null_src_stop(GstBaseSrc* src)
{
    auto* self = reinterpret_cast<BenchNullSrc*>(src);
    if (self->pool != nullptr) {
        gst_buffer_pool_set_active(self->pool, FALSE);
        gst_object_unref(self->pool);
        self->pool = nullptr;
    }
    return TRUE;
}

void bench_null_src_class_init(BenchNullSrcClass* klass)
{
    // The caps are fixed down to the frame rate, so negotiation has a single outcome and the
    // filter in caps_system, which names no rate, accepts it.
    static GstStaticPadTemplate src_template =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                GST_STATIC_CAPS("video/x-raw,format=GRAY8,width=1920,"
                                                "height=1080,framerate=60/1"));
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Null source", "Source/Video",
                                          "Pooled buffers, no camera", "kavotegrasrc bench");
    GST_BASE_SRC_CLASS(klass)->stop = bench_null_src_stop;
    GST_PUSH_SRC_CLASS(klass)->create = bench_null_src_create;
}

void bench_null_src_init(BenchNullSrc* self)
{
    self->pool = nullptr;
    // As the camera sources: live, in time.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // The base class works in bytes by default; the running times that do-timestamp puts on
    // buffers need a segment in time.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

// Starts with the link sign, so callers can put num-buffers between the source and this text,
// where it still counts as a property of the source.
const std::string caps_system = " ! video/x-raw,format=GRAY8,width=1920,height=1080";
const std::string caps_nvmm = " ! video/x-raw(memory:NVMM),format=GRAY8,width=1920,height=1080";

// The source and its caps are kept apart so that num-buffers can be inserted between them. The key
// selects a path after --only, the name labels its table row.
struct variant {
    const char* key;
    const char* name;
    std::string source;
    std::string caps;
};

const std::vector<variant>& variants()
{
    // Built once on the first call and never changed, so references and pointers into it, such as
    // chosen in run_one, stay valid.
    static const std::vector<variant> all = {
        {"system", "kavotegrasrc system memory", "kavotegrasrc", caps_system},
        {"nvmm", "kavotegrasrc NVMM", "kavotegrasrc", caps_nvmm},
        {"v4l2src", "v4l2src io-mode=mmap", "v4l2src device=/dev/video0 io-mode=mmap", caps_system},
    };
    return all;
}

// One path for FRAMES frames and nothing else, for bench/callgrind: the
// difference of two such runs is the cost of the frames alone.
int run_one(const std::string& key, int frames)
{
    figures row{key};
    if (key == "bare") {
        return measure_bare_loop(frames, row) ? 0 : 1;
    }
    // Kept out of variants() because it has no camera: main's table would otherwise try to stall
    // it.
    static const variant stamp_source = {"stamp", "timestamping pooled null source",
                                         "kavobenchnullsrc do-timestamp=true", caps_system};
    const variant* chosen = key == stamp_source.key ? &stamp_source : nullptr;
    for (const auto& v : variants()) {
        if (key == v.key) {
            chosen = &v;
        }
    }
    if (chosen == nullptr) {
        std::fprintf(stderr, "unknown path '%s' (system, nvmm, v4l2src, stamp, bare)\n",
                     key.c_str());
        return 2;
    }
    // No handoff signal: its cost per frame would hide the sources' own.
    const std::string desc = chosen->source + " num-buffers=" + std::to_string(frames) +
                             chosen->caps + " ! fakesink sync=false";
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (!pipeline) {
        std::fprintf(stderr, "cannot build '%s': %s\n", desc.c_str(), err ? err->message : "?");
        g_clear_error(&err);
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, 600 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg) {
        gst_message_unref(msg);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    // Registers the element for this process alone. It must come before any launch string names
    // kavobenchnullsrc.
    gst_element_register(nullptr, "kavobenchnullsrc", GST_RANK_NONE, bench_null_src_get_type());
    // Handled before the environment check, since this mode leaves the config file alone.
    if (argc > 3 && std::strcmp(argv[1], "--only") == 0) {
        return run_one(argv[2], std::atoi(argv[3]));
    }
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    const char* config = std::getenv("TEGRACAM_SIM_CONFIG");
    if (!config) {
        std::fprintf(stderr, "TEGRACAM_SIM_CONFIG must name a writable file (use bench/run)\n");
        return 2;
    }

    std::vector<figures> rows;
    write_config(config, 0);
    figures floor_row{"bare select/DQBUF/QBUF loop"};
    if (!measure_bare_loop(frames, floor_row)) {
        std::fprintf(stderr, "bare loop failed\n");
    }

    for (const auto& v : variants()) {
        figures row{v.name};
        // The previous round left the stall in the file, so it is reset before frames are counted.
        write_config(config, 0);
        if (!measure_throughput(v.source + " num-buffers=" + std::to_string(frames) + v.caps,
                                row)) {
            std::fprintf(stderr, "%s: throughput run failed\n", v.name);
        }
        write_config(config, stall_after);
        if (!measure_stalled_stop(v.source + v.caps, row)) {
            std::fprintf(stderr, "%s: stalled-stop run saw too few frames\n", v.name);
        }
        rows.push_back(row);
    }
    rows.push_back(floor_row);
    write_config(config, 0);

    // The pointer is taken after the last push_back, as growing the vector would move the rows.
    // The match is by name prefix, so renaming that variant would blank the two v4l2src columns.
    const figures* v4l2 = nullptr;
    for (const auto& r : rows) {
        if (r.name.rfind("v4l2src", 0) == 0) {
            v4l2 = &r;
        }
    }

    std::printf("\n%d frames of 1920x1080 GRAY8, virtual camera unpaced, header fill\n\n", frames);
    std::printf("| %-28s | %9s | %12s | %14s | %17s | %11s | %11s | %12s | %12s |\n", "path", "fps",
                "CPU us/frame", "first buf (ms)", "stalled stop (ms)", "fps/floor", "CPU/floor",
                "fps/v4l2src", "CPU/v4l2src");
    std::printf(
        "|------------------------------|-----------|--------------|----------------|-------"
        "------------|-------------|-------------|--------------|--------------|\n");
    for (const auto& r : rows) {
        std::printf(
            "| %-28s | %9s | %12s | %14s | %17s | %11s | %11s | %12s | %12s |\n", r.name.c_str(),
            cell(r.fps, "%.0f").c_str(), cell(r.cpu_us_per_frame, "%.1f").c_str(),
            cell(r.first_buffer_ms, "%.1f").c_str(), cell(r.stop_stalled_ms, "%.1f").c_str(),
            cell(r.fps / floor_row.fps, "%.2f").c_str(),
            cell(r.cpu_us_per_frame / floor_row.cpu_us_per_frame, "%.2f").c_str(),
            cell(v4l2 ? r.fps / v4l2->fps : NAN, "%.2f").c_str(),
            cell(v4l2 ? r.cpu_us_per_frame / v4l2->cpu_us_per_frame : NAN, "%.2f").c_str());
    }
    return 0;
}
