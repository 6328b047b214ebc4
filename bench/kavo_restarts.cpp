// SPDX-License-Identifier: LGPL-2.1-or-later
// Restarts and renegotiation on one virtual camera, counted: how many runs
// of each case work and how many frames come after each change. Figures to
// compare sources and kernel profiles, never pass or fail; one case per
// process, so that nothing of an earlier case is left in the driver.
//
//   kavo_restarts SOURCE CASE [RUNS]
//
// SOURCE is a source element with its properties ("kavotegrasrc",
// "v4l2src device=/dev/video0"). CASE is one of
//   renegotiate-fakesink, renegotiate-queue, renegotiate-appsink
//       1080p -> 720p -> 1080p while playing; frames in the 2 s after each change
//   restart-appsink
//       PLAYING -> READY -> PLAYING 8 times, the application pulling samples
//   cycle-kavoprop
//       200 cycles PLAYING -> PAUSED -> PLAYING (every seventh through READY)
//       into an appsink the application pulls from, while three threads
//       call KavoProp; error messages posted
//   two-elements
//       one element streams into an appsink the application pulled from and
//       stops; then a second element on the same camera; its frames in 2 s
// Run through bench/restarts, which preloads the virtual camera.

#include <gst/gst.h>
#include <kavoprop/kavoprop.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// Drives a source through restarts and caps changes and prints, for each run, what was delivered
// and which errors were posted. main picks one case function by name; each builds a new pipeline
// per run, changes its state or caps, and tears it down. Frames are counted on the streaming
// thread by a pad probe, or pulled from an appsink, by a puller thread or by the case itself.
// Error messages are drained from the bus before the pipeline goes to NULL, because a pipeline by
// default flushes its bus on that step.
constexpr gsize size_1080 = 1920 * 1080;
// GRAY8 takes one byte a pixel, so 921600 bytes mean 720p and 2073600 mean 1080p. The probe tells
// the two formats apart by these sizes alone.
constexpr gsize size_720 = 1280 * 720;

std::string caps_of(int width, int height)
{
    return "video/x-raw,format=GRAY8,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=60/1";
}

// Exits with status 2 on any parse error, even when a partial pipeline came back, so callers use
// the result without a check and own it.
GstElement* parse(const std::string& description)
{
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    if (err != nullptr) {
        std::fprintf(stderr, "%s: %s\n", description.c_str(), err->message);
        std::exit(2);
    }
    return pipeline;
}

// Counts the buffers of each size that reach a pad, and the errors posted.
struct counter {
    // Atomic because the probe adds on a streaming thread while the case function reads.
    std::atomic<unsigned> frames_1080{0};
    std::atomic<unsigned> frames_720{0};

    // Buffers of another size are let through uncounted. Returning OK passes the buffer on, so the
    // probe does not change the flow.
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<counter*>(data);
        const gsize size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        if (size == size_1080)
            ++self->frames_1080;
        else if (size == size_720)
            ++self->frames_720;
        return GST_PAD_PROBE_OK;
    }
    // The probe keeps a bare pointer to this counter, so the counter has to live until the
    // pipeline has stopped. The element needs a static pad called sink, which fakesink and appsink
    // both have.
    void watch(GstElement* pipeline, const char* element)
    {
        GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
        GstPad* pad = gst_element_get_static_pad(e, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &counter::probe, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(e);
    }
};

// Errors on the bus so far, with the first one's text.
struct errors {
    unsigned count = 0;
    std::string first;

    // May be called repeatedly; the count adds up and only the first text is kept. It does not
    // wait, and gst_bus_pop_filtered throws away the other messages it passes, so nothing else can
    // be read from this bus afterwards.
    void take(GstElement* pipeline)
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* err = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(msg, &err, &debug);
            if (count++ == 0)
                first = std::string(err->message) + " (" + (debug ? debug : "") + ")";
            g_error_free(err);
            g_free(debug);
            gst_message_unref(msg);
        }
        gst_object_unref(bus);
    }
};

// An application thread pulling samples from appsink "sink" and dropping them.
class puller
{
public:
    // Takes its own reference to the sink, so the thread can go on using it even if the pipeline
    // is released first. Pulling starts at once, whatever state the pipeline is in.
    puller(GstElement* pipeline) : sink_(gst_bin_get_by_name(GST_BIN(pipeline), "sink"))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                GstSample* sample = nullptr;
                // The 50 ms limit lets the loop look at stop_ again when no frame comes; it also
                // bounds how long the destructor waits in join. No sample, for whatever reason,
                // just means another try.
                g_signal_emit_by_name(sink_, "try-pull-sample", GstClockTime(50 * GST_MSECOND),
                                      &sample);
                if (sample != nullptr) {
                    ++pulled_;
                    gst_sample_unref(sample);
                }
            }
        });
    }
    ~puller()
    {
        // The flag must be set before the join, and the join must come before the reference is
        // dropped, since the thread uses sink_ until it ends.
        stop_ = true;
        thread_.join();
        gst_object_unref(sink_);
    }
    unsigned pulled() const { return pulled_; }

private:
    GstElement* sink_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> pulled_{0};
    std::thread thread_;
};

// Tests every 10 ms and returns true as soon as done() holds, without sleeping if it holds at the
// start. False means the limit passed; the callers here ignore that and let the counts tell.
template <typename F> bool wait_until(F done, std::chrono::milliseconds limit)
{
    const auto end = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Changes the caps of a capsfilter in a playing pipeline twice and counts frames of the new size
// for 2 s after each change. A run has worked only if both counts are above zero.
void renegotiate(const std::string& source, const std::string& sink, int runs)
{
    const bool app = sink == "appsink";
    // The name is appended to the end of the text, so for "queue ! fakesink" it lands on the
    // fakesink and the probe counts behind the queue.
    const std::string tail = app ? "appsink name=sink sync=false" : sink + " name=sink sync=false";
    unsigned worked = 0;
    for (int run = 0; run < runs; ++run) {
        GstElement* pipeline =
            parse(source + " ! capsfilter name=cf caps=" + caps_of(1920, 1080) + " ! " + tail);
        counter count;
        count.watch(pipeline, "sink");
        GstElement* cf = gst_bin_get_by_name(GST_BIN(pipeline), "cf");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        {
            // Only an appsink needs someone to pull from it. The enclosing block ends the puller
            // thread before the pipeline is set to NULL.
            std::unique_ptr<puller> pulling(app ? new puller(pipeline) : nullptr);
            // Makes sure the first format really streams, so that the change hits a running
            // source. After 5 s the run goes on regardless.
            wait_until([&] { return count.frames_1080 >= 10; }, std::chrono::seconds(5));
            unsigned after[2] = {0, 0};
            for (int step = 0; step < 2; ++step) {
                const bool to_720 = step == 0;
                GstCaps* caps = gst_caps_from_string(
                    (to_720 ? caps_of(1280, 720) : caps_of(1920, 1080)).c_str());
                // The frames already seen at the target size are subtracted. If 130 frames of
                // 1080p came before the change back and the counter ends at 240, the second figure
                // is 110.
                const unsigned before = to_720 ? count.frames_720 : count.frames_1080;
                g_object_set(cf, "caps", caps, nullptr);
                gst_caps_unref(caps);
                std::this_thread::sleep_for(std::chrono::seconds(2));
                after[step] = (to_720 ? count.frames_720 : count.frames_1080) - before;
            }
            errors errs;
            errs.take(pipeline);
            std::printf("  run %d: %u frames at 720p, then %u at 1080p; %u errors%s%s\n", run,
                        after[0], after[1], errs.count, errs.count ? ": " : "", errs.first.c_str());
            worked += after[0] > 0 && after[1] > 0;
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(cf);
        gst_object_unref(pipeline);
    }
    std::printf("renegotiate into %s: %u of %d runs deliver after both changes\n", sink.c_str(),
                worked, runs);
}

// Starts the pipeline nine times, going to READY between starts, and pulls up to three samples on
// the calling thread each time. The same pipeline object is kept through a run, so state left in
// the elements carries over to the next start.
void restart_appsink(const std::string& source, int runs)
{
    for (int run = 0; run < runs; ++run) {
        GstElement* pipeline =
            parse(source + " ! " + caps_of(1920, 1080) + " ! appsink name=sink sync=false");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        unsigned worked = 0;
        errors errs;
        constexpr int restarts = 8;
        for (int i = 0; i <= restarts; ++i) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            int pulled = 0;
            for (; pulled < 3; ++pulled) {
                GstSample* sample = nullptr;
                // Waits up to 3 s for each sample. The first one missing ends this start, so a
                // start that delivers nothing costs about 3 s and not 9.
                g_signal_emit_by_name(sink, "try-pull-sample", GstClockTime(3 * GST_SECOND),
                                      &sample);
                if (sample == nullptr)
                    break;
                gst_sample_unref(sample);
            }
            // Pass 0 is the first start and not a restart, so only passes 1 to 8 count towards the
            // eight.
            if (i > 0)
                worked += pulled == 3;
            errs.take(pipeline);
            gst_element_set_state(pipeline, GST_STATE_READY);
        }
        std::printf("  run %d: %u of %d restarts deliver; %u errors%s%s\n", run, worked, restarts,
                    errs.count, errs.count ? ": " : "", errs.first.c_str());
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
}

// Property calls from three threads run against state changes on the main thread. Thread 0 also
// writes back the Gain it has just read; the other two only read.
void cycle_kavoprop(const std::string& source, int runs)
{
    for (int run = 0; run < runs; ++run) {
        // The name is appended to the source text, so SOURCE must be a single element with its
        // properties for src to be found.
        GstElement* pipeline = parse(source + " name=src ! " + caps_of(1920, 1080) +
                                     " ! appsink name=sink sync=false");
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        // A source without the interface makes the case inapplicable, not failed, hence exit
        // status 0.
        if (!KAVO_IS_PROP(src)) {
            std::printf("cycle-kavoprop: the source has no KavoProp\n");
            std::exit(0);
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            // The loop counter is captured by value, since it changes and goes out of scope while
            // the threads run. The rest is by reference and must outlive the join below.
            callers.emplace_back([&, t] {
                while (!stop) {
                    GValue value = G_VALUE_INIT;
                    if (kavo_prop_get_property(KAVO_PROP(src), "Gain", &value, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr) &&
                        t == 0)
                        kavo_prop_set_property(KAVO_PROP(src), "Gain", &value);
                    g_value_unset(&value);
                }
            });
        }
        errors errs;
        unsigned failed = 0;
        // Outlives the pipeline's own reference at the end of the run: its destructor runs at the
        // closing brace, where the reference it holds keeps the sink alive.
        puller pulling(pipeline);
        for (int i = 0; i < 200; ++i) {
            // Counts only changes refused at once. A failure that shows up later is seen through
            // the error messages on the bus.
            if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
                ++failed;
            // Lets a change that is still under way finish, for at most 2 s, before the next one
            // is asked for.
            gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
            // The remainder is 6 at i = 6, 13, 20 and so on up to 195, so 28 of the 200 cycles go
            // down to READY and 172 only to PAUSED.
            gst_element_set_state(pipeline, i % 7 == 6 ? GST_STATE_READY : GST_STATE_PAUSED);
            errs.take(pipeline);
        }
        // The callers are joined before src is released, and before the vector is destroyed, as
        // destroying a joinable std::thread ends the program.
        stop = true;
        for (auto& c : callers)
            c.join();
        std::printf("  run %d: %u errors, %u failed state changes%s%s\n", run, errs.count, failed,
                    errs.count ? ": " : "", errs.first.c_str());
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
}

void two_elements(const std::string& source, int runs)
{
    for (int run = 0; run < runs; ++run) {
        GstElement* first =
            parse(source + " ! " + caps_of(1920, 1080) + " ! appsink name=sink sync=false");
        gst_element_set_state(first, GST_STATE_PLAYING);
        {
            // The block ends the pulling before the first pipeline is stopped. Five samples show
            // that the first element really streamed; after 5 s the run goes on without them.
            puller pulling(first);
            wait_until([&] { return pulling.pulled() >= 5; }, std::chrono::seconds(5));
        }
        // Setting NULL returns when the first element has stopped. Its object is kept until the
        // end of the run, so the second element starts beside a stopped one, not after a destroyed
        // one.
        gst_element_set_state(first, GST_STATE_NULL);

        GstElement* second =
            parse(source + " ! " + caps_of(1920, 1080) + " ! fakesink name=sink sync=false");
        counter count;
        count.watch(second, "sink");
        gst_element_set_state(second, GST_STATE_PLAYING);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        errors errs;
        errs.take(second);
        // Only 1080p frames and errors of the second pipeline are reported; what the first one
        // posted is not read.
        std::printf("  run %d: the second element got %u frames; %u errors%s%s\n", run,
                    count.frames_1080.load(), errs.count, errs.count ? ": " : "",
                    errs.first.c_str());
        gst_element_set_state(second, GST_STATE_NULL);
        gst_object_unref(second);
        gst_object_unref(first);
    }
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE CASE [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::string which = argv[2];
    // Five runs unless a number is given. Text that is not a number becomes 0 through atoi, and
    // the case then does no runs.
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (which == "renegotiate-fakesink")
        renegotiate(source, "fakesink", runs);
    else if (which == "renegotiate-queue")
        renegotiate(source, "queue ! fakesink", runs);
    else if (which == "renegotiate-appsink")
        renegotiate(source, "appsink", runs);
    else if (which == "restart-appsink")
        restart_appsink(source, runs);
    else if (which == "cycle-kavoprop")
        cycle_kavoprop(source, runs);
    else if (which == "two-elements")
        two_elements(source, runs);
    else {
        std::fprintf(stderr, "unknown case %s\n", which.c_str());
        return 2;
    }
    return 0;
}
