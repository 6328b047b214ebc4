// SPDX-License-Identifier: LGPL-2.1-or-later
// How the element picks caps with its peer and turns them into a stream.

#include "element_support.h"

#include <gst/base/gstbasesrc.h>

using namespace kavo_test;
using kavo_test::sim_config;
using kavo_test::sim_trace;

namespace
{

// Runs the kavotegrasrc element on simulated cameras and checks which caps it settles on and what
// those caps make the camera side do. The tests set up the camera's modes in a sim_config before
// they create the element. Some then stream to a fakesink or a hand-made peer pad, wait for
// buffers and read the caps from the source pad or the error from the bus. Others stop at READY,
// hand caps straight to the base class and read the driver calls and the log. The parameterised
// fixtures derive from this one, so they share its set-up.
class Negotiation : public element_test
{
};

// Returns a new reference that the caller must unref, or null while the source pad has no caps
// yet. Callers therefore wait for a buffer first and then check for null.
GstCaps* current_caps(GstElement* element)
{
    GstPad* pad = gst_element_get_static_pad(element, "src");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    return caps;
}

// Counts GLib criticals: GStreamer reports invalid caps values with them.
class critical_counter
{
public:
    // Registers the object's own address with GLib, so the counter must stay where it was built
    // until its destructor has run.
    critical_counter()
    {
        // GLib matches a handler to one exact log domain, so each of the two domains needs a
        // registration of its own.
        for (const char* domain : {"GStreamer", "GLib-GObject"}) {
            ids_.emplace_back(domain, g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL,
                                                        &critical_counter::handle, this));
        }
    }
    ~critical_counter()
    {
        // GLib still holds the raw pointer to this object, and a critical logged after destruction
        // would write to freed memory. An id can only be removed together with the domain it was
        // registered for.
        for (auto& [domain, id] : ids_) {
            g_log_remove_handler(domain, id);
        }
    }
    int count() const { return count_.load(); }

private:
    static void handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer data)
    {
        // This handler replaces the default one for these messages, so without the print a failing
        // count would give no hint of its cause.
        std::fprintf(stderr, "critical: %s\n", message);
        ++static_cast<critical_counter*>(data)->count_;
    }
    std::vector<std::pair<const char*, guint>> ids_;
    // Atomic because a critical is handled on the thread that raised it, which can be a streaming
    // thread.
    std::atomic<int> count_{0};
};

// A fakesink takes any caps, so the element's own order decides. With 1920x1080 at 1 to 60 fps
// listed before 1280x720 at 1 to 120 fps, the result must be 1920x1080 at 60; the higher rate of
// the second mode must not win.
TEST_F(Negotiation, AnyPeerGetsTheFirstStructureAtItsLargest)
{
    sim_config cfg(kavo_test::config(
        {camera_with({mode(1920, 1080, "GREY", 1, 60), mode(1280, 720, "GREY", 1, 120)})}));
    GstElement* pipeline = parse("kavotegrasrc name=src ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");

    GstCaps* own = query_caps(src);
    ASSERT_FALSE(gst_caps_is_empty(own));
    // The copy holds the first structure alone and can be changed, while the caps from the query
    // stay as they were.
    GstCaps* expected = gst_caps_copy_nth(own, 0);
    GstStructure* s = gst_caps_get_structure(expected, 0);
    // The nearest value to G_MAXINT is the upper end of a range, so a rate of 1 to 60 becomes
    // 60/1. A field that already has a single value is left alone.
    gst_structure_fixate_field_nearest_int(s, "width", G_MAXINT);
    gst_structure_fixate_field_nearest_int(s, "height", G_MAXINT);
    gst_structure_fixate_field_nearest_fraction(s, "framerate", G_MAXINT, 1);

    {
        frame_collector frames(sink, 0, [](GstBuffer*) { return uint64_t{0}; });
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // Caps travel ahead of the first buffer, so once frames have arrived the source pad must
        // have its caps.
        ASSERT_TRUE(frames.wait_for(2));
        GstCaps* caps = current_caps(src);
        ASSERT_NE(caps, nullptr);
        EXPECT_TRUE(gst_caps_is_equal(caps, expected))
            << gst_caps_to_string(caps) << " vs " << gst_caps_to_string(expected);
        gint num = 0;
        gint den = 0;
        gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
        // The expected caps were derived from the element's own answer. This check pins the rate
        // to the configured mode, so a wrong answer cannot confirm itself.
        EXPECT_EQ(num / den, 60);
        gst_caps_unref(caps);
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }

    gst_caps_unref(expected);
    gst_caps_unref(own);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// A peer that answers caps queries with its own caps, ignoring the filter,
// as elements with several preferred sizes do.
class fixed_caps_peer
{
public:
    // Parses the caps into a reference that the destructor gives back. The private pointer and the
    // callbacks are set before the pad is activated, because data may arrive from another thread
    // as soon as it is active and linked.
    explicit fixed_caps_peer(const char* caps) : caps_(gst_caps_from_string(caps))
    {
        pad_ = gst_pad_new("sink", GST_PAD_SINK);
        gst_pad_set_element_private(pad_, this);
        gst_pad_set_query_function(pad_, &fixed_caps_peer::query);
        gst_pad_set_chain_function(pad_, &fixed_caps_peer::chain);
        gst_pad_set_event_function(pad_, &fixed_caps_peer::event);
        gst_pad_set_active(pad_, TRUE);
    }
    ~fixed_caps_peer()
    {
        // Deactivating comes first: it turns away further buffers and waits for a running chain
        // call, which still uses the mutex and the counter of this object.
        gst_pad_set_active(pad_, FALSE);
        gst_object_unref(pad_);
        gst_caps_unref(caps_);
    }
    GstPad* pad() const { return pad_; }
    // Returns false if fewer than n buffers have come after 20 seconds. The count is cumulative
    // and tested before sleeping, so buffers that arrived earlier are not missed.
    bool wait_for_buffers(int n)
    {
        std::unique_lock lck(mutex_);
        return cond_.wait_for(lck, std::chrono::seconds(20), [&] { return buffers_ >= n; });
    }

private:
    static gboolean query(GstPad* pad, GstObject* parent, GstQuery* q)
    {
        auto* self = static_cast<fixed_caps_peer*>(gst_pad_get_element_private(pad));
        switch (GST_QUERY_TYPE(q)) {
        case GST_QUERY_CAPS:
            // The query takes its own reference, so caps_ stays owned by the peer and can answer
            // again.
            gst_query_set_caps_result(q, self->caps_);
            return TRUE;
        // Says yes to whatever the source has fixated, so the outcome shows the element's choice
        // and not a refusal by the peer.
        case GST_QUERY_ACCEPT_CAPS:
            gst_query_set_accept_caps_result(q, TRUE);
            return TRUE;
        default:
            return gst_pad_query_default(pad, parent, q);
        }
    }
    // A chain function owns the buffer it is given and must release it. The count changes under
    // the mutex, so a waiter cannot miss the wake-up between its test and its sleep.
    static GstFlowReturn chain(GstPad* pad, GstObject*, GstBuffer* buffer)
    {
        auto* self = static_cast<fixed_caps_peer*>(gst_pad_get_element_private(pad));
        gst_buffer_unref(buffer);
        std::scoped_lock lck(self->mutex_);
        ++self->buffers_;
        self->cond_.notify_all();
        return GST_FLOW_OK;
    }
    // Consumes the event and reports success, caps events included. The tests read the outcome
    // from the source pad instead.
    static gboolean event(GstPad*, GstObject*, GstEvent* ev)
    {
        gst_event_unref(ev);
        return TRUE;
    }

    GstCaps* caps_;
    GstPad* pad_;
    std::mutex mutex_; // guards buffers_: chain runs on the streaming thread
    std::condition_variable cond_;
    int buffers_ = 0;
};

// No mode is 1000x700, so the peer's first structure matches nothing and its second one lets any
// GRAY8 size through. Of the three sizes 640x480 is too small, while 1280x720 and 1920x1080 both
// hold 1000x700; the smaller of those two is expected.
TEST_F(Negotiation, PeerSizeIsRoundedUpToTheNextOfferedSize)
{
    sim_config cfg(kavo_test::config(
        {camera_with({mode(1920, 1080, "GREY", 1, 60), mode(1280, 720, "GREY", 1, 60),
                      mode(640, 480, "GREY", 1, 60)})}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    fixed_caps_peer peer("video/x-raw,format=GRAY8,width=1000,height=700; "
                         "video/x-raw,format=GRAY8");
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    // The link has to exist before the element starts, since negotiation asks the linked peer for
    // its caps.
    ASSERT_EQ(gst_pad_link(srcpad, peer.pad()), GST_PAD_LINK_OK);

    ASSERT_NE(gst_element_set_state(src, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(peer.wait_for_buffers(1));
    GstCaps* caps = current_caps(src);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint width = 0;
    gint height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    gst_caps_unref(caps);

    // The streaming thread pushes into the peer, so the element is stopped before the pads are
    // unlinked and the peer goes away.
    stop_within_watchdog(src, "PLAYING -> NULL");
    gst_pad_unlink(srcpad, peer.pad());
    gst_object_unref(srcpad);
    gst_object_unref(src);
}

// A peer of several structures: the first one with a common part decides;
// among several own structures it keeps the smallest that holds the size of
// the peer's first structure, the earlier of equal ones, or the first one
// when that structure names no size.
struct peer_case {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The order matters: ties and the fallback go to the earlier mode.
    std::vector<nlohmann::json> modes;
    const char* peer;
    // The GStreamer format name, not the driver's code: "Y16 " is expected as GRAY16_LE.
    const char* format;
    int width;
    int height;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// peer_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const peer_case& c, std::ostream* os)
{
    *os << c.name;
}

class SeveralPeerStructures : public Negotiation, public ::testing::WithParamInterface<peer_case>
{
};

// Unlike the single-size test above, this one also checks the format, which tells modes of equal
// size apart.
TEST_P(SeveralPeerStructures, PickTheStructureTheRulesSay)
{
    const auto& c = GetParam();
    sim_config cfg(kavo_test::config({camera_with(c.modes)}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    fixed_caps_peer peer(c.peer);
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    ASSERT_EQ(gst_pad_link(srcpad, peer.pad()), GST_PAD_LINK_OK);

    ASSERT_NE(gst_element_set_state(src, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(peer.wait_for_buffers(1));
    GstCaps* caps = current_caps(src);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gint width = 0;
    gint height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    EXPECT_STREQ(gst_structure_get_string(s, "format"), c.format);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    gst_caps_unref(caps);

    stop_within_watchdog(src, "PLAYING -> NULL");
    gst_pad_unlink(srcpad, peer.pad());
    gst_object_unref(srcpad);
    gst_object_unref(src);
}

// No mode in the table is 1000x700, so the match comes from the bare second structure and the
// first only supplies a size to aim for.
const char* const peer_wants_1000x700 =
    "video/x-raw,format=GRAY8,width=1000,height=700; video/x-raw";

// The first two cases swap the modes: Y16 wins when listed first although the peer's first
// structure names GRAY8, so that structure guides the size and not the format. In the third,
// 1280x720 wins from last place, since 640x480 is too small and 1920x1080 is larger. If nothing
// holds 1000x700, 640x480 is kept as the first mode, not as the bigger one. A size given as a
// range, such as [1,100], counts as no size.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeveralPeerStructures,
    ::testing::Values(peer_case{"EqualSizesTakeTheEarlierGrey",
                                {mode(1920, 1080, "GREY", 1, 60), mode(1920, 1080, "Y16 ", 1, 60)},
                                peer_wants_1000x700,
                                "GRAY8",
                                1920,
                                1080},
                      peer_case{"EqualSizesTakeTheEarlierGrey16",
                                {mode(1920, 1080, "Y16 ", 1, 60), mode(1920, 1080, "GREY", 1, 60)},
                                peer_wants_1000x700,
                                "GRAY16_LE",
                                1920,
                                1080},
                      peer_case{"SmallestThatHoldsThePeerSize",
                                {mode(640, 480, "GREY", 1, 60), mode(1920, 1080, "GREY", 1, 60),
                                 mode(1280, 720, "GREY", 1, 60)},
                                peer_wants_1000x700,
                                "GRAY8",
                                1280,
                                720},
                      peer_case{"NoneHoldsThePeerSizeTakesTheFirst",
                                {mode(640, 480, "GREY", 1, 60), mode(320, 240, "GREY", 1, 60)},
                                "video/x-raw,format=GRAY8,width=1000,height=700; video/x-raw",
                                "GRAY8",
                                640,
                                480},
                      peer_case{"PeerFirstWithoutSizeTakesTheFirst",
                                {mode(640, 480, "GREY", 1, 60), mode(1920, 1080, "GREY", 1, 60)},
                                "video/x-raw,format=BGRx; video/x-raw",
                                "GRAY8",
                                640,
                                480},
                      peer_case{"PeerFirstWithSizeRangesTakesTheFirst",
                                {mode(640, 480, "GREY", 1, 60), mode(1920, 1080, "GREY", 1, 60)},
                                "video/x-raw,format=BGRx,width=[1,100],height=[1,100]; video/x-raw",
                                "GRAY8",
                                640,
                                480}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that refuses to start the stream fails the caps with an error
// that names the camera, the step and the driver's reason.
class RefusedStreamon : public Negotiation, public ::testing::WithParamInterface<path_case>
{
};

TEST_P(RefusedStreamon, PostsTheSetupFailureNamingTheCamera)
{
    // EPIPE is the error whose system text is "Broken pipe", which the check on the debug string
    // relies on.
    sim_config cfg(kavo_test::config({camera_with({}, {{"streamon_errno", "EPIPE"}})}));
    GstElement* pipeline = parse(std::string("kavotegrasrc ! ") + GetParam().caps + " ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    // The result is not checked here; the failure is expected as an error message on the bus.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    message_ptr msg(wait_eos_or_error(pipeline));
    ASSERT_TRUE(msg);
    ASSERT_EQ(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_ERROR);
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg.get(), &err, &debug);
    EXPECT_STREQ(err->message, "Failed to set up the camera stream.");
    // Searched as a part of the text, because GStreamer puts the source location and element path
    // in front of the element's own details.
    EXPECT_NE(std::string(debug).find(std::string(default_camera_name) +
                                      ": VIDIOC_STREAMON failed: Broken pipe"),
              std::string::npos)
        << debug;
    // Parsing the message hands out copies, so both must be freed apart from the message itself.
    g_error_free(err);
    g_free(debug);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Runs the same refusal with the caps of both paths, so the two must report it in the same words.
INSTANTIATE_TEST_SUITE_P(Paths, RefusedStreamon, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

// Caps set by hand on an open camera, as a renegotiation would.
struct rate_case {
    const char* name;
    const char* caps;
    double min_fps;
    double max_fps;
    int64_t programmed;  // frame-rate control value, factor 1000000
    const char* warning; // nullptr: no clipping
};

class FrameRate : public Negotiation, public ::testing::WithParamInterface<rate_case>
{
};

// Sets caps on an element in READY, then checks the rate written to the driver, the warning and
// the reported latency, which must all follow the clipped rate and not the requested one.
TEST_P(FrameRate, IsClippedToTheModeRange)
{
    const rate_case& c = GetParam();
    sim_config cfg(
        kavo_test::config({camera_with({mode(1920, 1080, "GREY", c.min_fps, c.max_fps)})}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

    // Both exist before the caps are set, so the driver calls and log lines of that step fall
    // within their lifetime.
    sim_trace trace;
    log_capture log;
    GstCaps* caps = gst_caps_from_string(c.caps);
    // The caps event cannot travel in READY; the camera side is what counts.
    gst_base_src_set_caps(GST_BASE_SRC(src), caps);
    gst_caps_unref(caps);

    // The space at the end closes the number; without it 5000000 would also match the start of
    // 50000000.
    const std::string control =
        "S_EXT_CTRLS id=0x009a200b value=" + std::to_string(c.programmed) + " ";
    EXPECT_EQ(trace.matching(control).size(), 1u) << control;
    EXPECT_EQ(trace.matching("STREAMON").size(), 1u);
    if (c.warning) {
        EXPECT_TRUE(logged(log, GST_LEVEL_WARNING, c.warning)) << c.warning;
    } else {
        // A rate inside the range, or a default that fits it, must not be reported as clipped.
        EXPECT_FALSE(log.contains("Clipped framerate"));
    }

    GstQuery* query = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(src, query));
    gboolean live = FALSE;
    GstClockTime min = 0;
    GstClockTime max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    EXPECT_TRUE(live);
    // The minimum latency is one frame in nanoseconds: 10^9 times the control's factor of 10^6,
    // divided by the programmed value. For 25000000 that is 40000000 ns, or 40 ms; for 60000000
    // the division cuts it to 16666666 ns.
    EXPECT_EQ(min, static_cast<GstClockTime>(1000000000000000LL / c.programmed));
    // The driver's five buffers full of frames at that rate.
    EXPECT_NEAR(static_cast<double>(max), 5.0 * static_cast<double>(min), 5.0);
    gst_query_unref(query);

    EXPECT_EQ(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(src);
}

// Against 5 to 60 fps, a request for 120 becomes 60, 2 becomes 5, and 25 passes unchanged. Caps
// without a rate get 30, which is then clipped like a requested one: with a range of 40 to 60 it
// becomes 40 and the warning appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRate,
    ::testing::Values(
        rate_case{"AboveRange", "video/x-raw,format=GRAY8,width=1920,height=1080,framerate=120/1",
                  5, 60, 60000000,
                  "Clipped framerate to actual range of [5.000000;60.000000], value=60.000000"},
        rate_case{"BelowRange", "video/x-raw,format=GRAY8,width=1920,height=1080,framerate=2/1", 5,
                  60, 5000000,
                  "Clipped framerate to actual range of [5.000000;60.000000], value=5.000000"},
        rate_case{"InsideRange", "video/x-raw,format=GRAY8,width=1920,height=1080,framerate=25/1",
                  5, 60, 25000000, nullptr},
        rate_case{"Missing", "video/x-raw,format=GRAY8,width=1920,height=1080", 5, 60, 30000000,
                  nullptr},
        rate_case{"MissingBelowRange", "video/x-raw,format=GRAY8,width=1920,height=1080", 40, 60,
                  40000000,
                  "Clipped framerate to actual range of [40.000000;60.000000], value=40.000000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct refused_case {
    const char* name;
    const char* caps;
    // Text expected in the log at error level; these caps are set by hand, and the test looks at
    // the log and not at a bus message.
    const char* error;
};

class RefusedCaps : public Negotiation, public ::testing::WithParamInterface<refused_case>
{
};

// The camera is already open, so a refusal has to come from the caps. The element must still go
// down to NULL normally afterwards.
TEST_P(RefusedCaps, LeaveTheStreamClosed)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

    sim_trace trace;
    log_capture log;
    GstCaps* caps = gst_caps_from_string(GetParam().caps);
    EXPECT_FALSE(gst_base_src_set_caps(GST_BASE_SRC(src), caps));
    gst_caps_unref(caps);
    EXPECT_TRUE(logged(log, GST_LEVEL_ERROR, GetParam().error)) << GetParam().error;
    EXPECT_TRUE(trace.matching("STREAMON").empty());
    // The refusal has to come before the format is set, so bad caps leave the driver's format
    // untouched.
    EXPECT_TRUE(trace.matching("S_FMT").empty());

    EXPECT_EQ(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(src);
}

// Each case breaks one thing: a memory type the element does not take, a media type that is not
// raw video, and raw caps without width and height.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCaps,
    ::testing::Values(
        refused_case{"ForeignMemory",
                     "video/x-raw(memory:VASurface),format=GRAY8,width=1920,height=1080,"
                     "framerate=30/1",
                     "Invalid memory: memory:VASurface"},
        refused_case{"Jpeg", "image/jpeg,width=1920,height=1080,framerate=30/1",
                     "Unknown format specified"},
        refused_case{"NoSize", "video/x-raw,format=GRAY8,framerate=30/1",
                     "Invalid format dimensions specified"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mode with one frame rate must give a plain fraction: a range with equal
// bounds is refused by GStreamer.
TEST_F(Negotiation, FixedRateModeGivesAFraction)
{
    // Built before the camera and the pipeline, so criticals raised while the element is created
    // or queried count as well.
    critical_counter criticals;
    sim_config cfg(kavo_test::config({camera_with({mode(1920, 1080, "GREY", 30, 30)})}));
    GstElement* pipeline =
        parse("kavotegrasrc name=src ! video/x-raw,format=GRAY8 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");

    GstCaps* own = query_caps(src);
    ASSERT_FALSE(gst_caps_is_empty(own));
    // The check above for empty caps ensures that this loop runs at least once.
    for (guint i = 0; i < gst_caps_get_size(own); ++i) {
        const GValue* rate = gst_structure_get_value(gst_caps_get_structure(own, i), "framerate");
        ASSERT_NE(rate, nullptr);
        // A range has a GType of its own, so comparing the type tells a plain 30/1 from a range of
        // 30 to 30.
        EXPECT_EQ(G_VALUE_TYPE(rate), GST_TYPE_FRACTION);
    }
    gst_caps_unref(own);

    {
        frame_collector frames(sink);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        EXPECT_TRUE(frames.wait_for(2));
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    // Read after the return to NULL, so the count covers negotiation, streaming and shutdown.
    EXPECT_EQ(criticals.count(), 0);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

} // namespace
