// SPDX-License-Identifier: LGPL-2.1-or-later
// Camera properties set from the pipeline through `controls`, and a camera in
// trigger mode driven end to end.

#include "element_support.h"
#include "kavoprop/kavoprop.h"

#include <thread>

using namespace kavo_test;
using kavo_test::sim_config;
using kavo_test::sim_trace;

namespace
{

// Sets camera properties through the element's `controls` structure and checks the outcome from
// three sides: the driver writes recorded by the simulator trace, the values read back through
// kavo_prop, and the warnings posted on the bus. Most tests build a simulated camera first, then
// the pipeline, then step through NULL and READY, because opening the camera is what applies the
// stored controls. The refusal cases share one parameterised test that expects a single warning
// and a later field still written. The trigger tests go on to streaming and press a software
// trigger, counting the frames that reach the sink.
class Controls : public element_test
{
};

// Index of the first trace line containing `needle`, or -1.
long first_line(const std::vector<std::string>& lines, const std::string& needle)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Reads a property through the kavo_prop interface and returns -1.0 when the call fails or the
// value is not a double. The callers expect 4.5 and 7.0, so a failed read cannot pass for a
// correct one.
double read_double(GstElement* src, const char* name)
{
    GValue v = G_VALUE_INIT;
    const gboolean ok = kavo_prop_get_property(KAVO_PROP(src), name, &v, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr);
    const double d = ok && G_VALUE_HOLDS_DOUBLE(&v) ? g_value_get_double(&v) : -1.0;
    // The value stays zero-initialised if the call never filled it in, and only an initialised one
    // has contents to release.
    if (G_IS_VALUE(&v)) {
        g_value_unset(&v);
    }
    return d;
}

TEST_F(Controls, AppliedInFieldOrderAtEachOpen)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    GstElement* pipeline = parse("kavotegrasrc name=src "
                                 "controls=\"c,ExposureTime=20000,Gain=4.5,TriggerMode=On\" "
                                 "! fakesink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");

    // Linking opened the camera already; going to READY must not set them twice.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        const auto writes = trace.matching("S_EXT_CTRLS");
        // The writes follow the order of the fields in the `controls` string. Gain reaches the
        // driver in tenths, so 4.5 is written as 45, and the enum entry On is written as 1.
        const char* in_order[] = {"id=0x009a200a value=20000 -> 0", "id=0x009a2009 value=45 -> 0",
                                  "id=0x00981001 value=1 -> 0"};
        // Starting at -1 also catches a missing first write: first_line returns -1 for it, which
        // is not greater than -1.
        long previous = -1;
        for (const char* write : in_order) {
            SCOPED_TRACE(write);
            // In the first round the trace covers both the open made by linking and the change to
            // READY, so a second application would give a count of 2.
            EXPECT_EQ(trace.matching(write).size(), 1u);
            const long at = first_line(writes, write);
            EXPECT_GT(at, previous);
            previous = at;
        }
        EXPECT_DOUBLE_EQ(read_double(src, "Gain"), 4.5);
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        // Cleared only after NULL has closed the camera, so the second round counts just the
        // writes of the next open, which must set everything again.
        trace.clear();
    }

    // Reading back gives what was set.
    GstStructure* back = nullptr;
    g_object_get(src, "controls", &back, nullptr);
    ASSERT_NE(back, nullptr);
    GstStructure* expected =
        gst_structure_from_string("c,ExposureTime=20000,Gain=4.5,TriggerMode=On", nullptr);
    EXPECT_TRUE(gst_structure_is_equal(back, expected));
    gst_structure_free(expected);
    gst_structure_free(back);

    gst_object_unref(src);
    gst_object_unref(pipeline);
}

TEST_F(Controls, SetWhileOpenTakeEffectAtOnce)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse("kavotegrasrc name=src ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

    sim_trace trace;
    // The string is parsed into the property's structure type. No state change follows before the
    // check, so the write of 70, which is 7 in tenths, comes from setting the property itself.
    gst_util_set_object_arg(G_OBJECT(src), "controls", "c,Gain=7");
    EXPECT_EQ(trace.matching("id=0x009a2009 value=70 -> 0").size(), 1u);
    EXPECT_DOUBLE_EQ(read_double(src, "Gain"), 7.0);

    // Cleared, nothing is set at the next open.
    g_object_set(src, "controls", nullptr, nullptr);
    // A non-null marker that is never dereferenced: the null check below passes only if
    // g_object_get really overwrote it.
    GstStructure* back = reinterpret_cast<GstStructure*>(1);
    g_object_get(src, "controls", &back, nullptr);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    // Drops what was traced so far, so that any control write found below belongs to the
    // reopening.
    trace.clear();
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(trace.matching("S_EXT_CTRLS").empty());
    gst_element_set_state(pipeline, GST_STATE_NULL);

    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// In NULL, controls set on one thread while another reopens the camera (a
// serial change closes it, a property call opens it again): every open and
// every setting keeps its refusals for READY, which posts them. Run under
// ThreadSanitizer it shows that the warnings kept are never touched unguarded.
TEST_F(Controls, RefusalsKeptWhileAnotherThreadReopens)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse("kavotegrasrc name=src ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    message_collector warnings(pipeline, GST_MESSAGE_WARNING);

    // Being constexpr, the count can be used inside the thread's lambda without being captured.
    constexpr int rounds = 300;
    std::thread reopen([src] {
        for (int i = 0; i < rounds; ++i) {
            // Consecutive rounds carry different serials, so the setting keeps changing while the
            // other thread sets controls.
            g_object_set(src, "serial", i % 2 ? "10710286" : "", nullptr);
            g_slist_free_full(kavo_prop_get_property_names(KAVO_PROP(src)), g_free);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        gst_util_set_object_arg(G_OBJECT(src), "controls", "c,NoSuchControl=1");
    }
    // Joined before READY, so that no serial change competes with the state change that posts the
    // kept warnings.
    reopen.join();

    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    const auto got = warnings.take();
    // How many refusals were kept depends on how the threads interleave, so only their presence
    // and their text are checked.
    ASSERT_FALSE(got.empty());
    for (const auto& w : got) {
        EXPECT_EQ(warning_text(w.get()),
                  "Camera control \"NoSuchControl\" not set: the camera has no such property.");
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// A field the camera refuses or takes only in part, and what the warning must say.
struct refused_case {
    const char* name;
    const char* field; // set before ExposureTime=20000
    const char* warning;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const refused_case& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedControl : public Controls, public ::testing::WithParamInterface<refused_case>
{
};

TEST_P(RefusedControl, WarnsAndTheRestStillApplies)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    // The tested field comes first, as in "c,Gain=high,ExposureTime=20000", so the exposure write
    // shows that a refusal does not end the processing of the remaining fields.
    GstElement* pipeline = parse(std::string("kavotegrasrc num-buffers=3 controls=\"c,") +
                                 GetParam().field + ",ExposureTime=20000\" ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    // Attaching after parsing is early enough, since refusals met in NULL are kept until READY
    // posts them.
    message_collector warnings(pipeline, GST_MESSAGE_WARNING);

    // A fatal assertion inside the helper only returns from the helper; the macro makes it end
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    gst_element_set_state(pipeline, GST_STATE_NULL);

    const auto got = warnings.take();
    // Exactly one: the same refusal must not be reported again for a later open or state change.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(warning_text(got[0].get()), GetParam().warning);
    EXPECT_EQ(trace.matching("id=0x009a200a value=20000 -> 0").size(), 1u);
    gst_object_unref(pipeline);
}

// The first three cases fail on the name, with a suggestion where a similar one exists, and the
// next three on the kind of value. The last is not refused: 100 lies above 48, so the nearest
// value is set and the warning says so.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedControl,
    ::testing::Values(
        refused_case{"UnknownName", "NoSuchControl=1",
                     "Camera control \"NoSuchControl\" not set: the camera has no such property."},
        refused_case{"MisspeltName", "Gian=1",
                     "Camera control \"Gian\" not set: the camera has no such property; "
                     "closest: Gain."},
        refused_case{"DriverSpelling", "Trigger_Mode=On",
                     "Camera control \"Trigger_Mode\" not set: the camera has no such property; "
                     "closest: TriggerMode."},
        refused_case{"UnknownEntry", "TriggerMode=Maybe",
                     "Camera control \"TriggerMode\" not set: it takes one of Off, On, not "
                     "\"Maybe\"."},
        refused_case{"TextForANumber", "Gain=high",
                     "Camera control \"Gain\" not set: it takes a number, not \"high\"."},
        refused_case{"WordForAFlag", "FlipHorizontal=sideways",
                     "Camera control \"FlipHorizontal\" not set: it takes true or false, not "
                     "\"sideways\"."},
        refused_case{"BeyondTheRange", "Gain=100",
                     "Camera control \"Gain\" set to the nearest value: 100 is outside its "
                     "range 0 to 48."}),
    [](const auto& info) { return std::string(info.param.name); });

class Trigger : public Controls, public ::testing::WithParamInterface<path_case>
{
};

// Resolves once the stream is on: the caps event leaves the source only after
// the camera started streaming.
GstPadProbeReturn on_caps(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
        // A promise can be fulfilled only once and a second set_value would throw, so the probe
        // removes itself with the first caps event.
        static_cast<std::promise<void>*>(data)->set_value();
        return GST_PAD_PROBE_REMOVE;
    }
    return GST_PAD_PROBE_OK;
}

TEST_P(Trigger, EachPressDeliversOneFrame)
{
    auto cfg_json = kavo_test::config({camera_with()});
    cfg_json["pace"] = "unpaced";
    sim_config cfg(cfg_json);
    GstElement* pipeline = parse(std::string("kavotegrasrc name=src "
                                             "controls=\"c,TriggerMode=On\" ! ") +
                                 GetParam().caps + " ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");
    // Compares the names as text to choose the header reader that fits the memory path under test.
    const bool nvmm = std::string(GetParam().name) == nvmm_path.name;
    frame_collector frames(sink, 0, [nvmm](GstBuffer* b) {
        return nvmm ? nvmm_header(b).sequence : system_header(b).sequence;
    });
    std::promise<void> streaming;
    GstPad* pad = gst_element_get_static_pad(src, "src");
    // Installed before PLAYING, so the caps event cannot pass before the probe is there.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps, &streaming, nullptr);
    gst_object_unref(pad);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_EQ(streaming.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Only that nothing came, not how long nothing came.
    EXPECT_FALSE(frames.wait_for(1, std::chrono::seconds(1)));

    // The counter doubles as the expected total: after the second press two frames must have
    // arrived, and the exact comparison catches a press that delivered more than one.
    for (size_t press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_BOOLEAN);
        g_value_set_boolean(&v, TRUE);
        EXPECT_TRUE(kavo_prop_set_property(KAVO_PROP(src), "TriggerSoftware", &v));
        g_value_unset(&v);
        ASSERT_TRUE(frames.wait_for(press));
        EXPECT_EQ(frames.frames().size(), press);
    }

    // Waiting for a fourth press, the source stops without waiting for it.
    EXPECT_EQ(stop_within_watchdog(pipeline, "stopping while waiting for a trigger"),
              GST_STATE_CHANGE_SUCCESS);
    const auto got = frames.frames();
    ASSERT_EQ(got.size(), 3u);
    // Three presses must give the sequences 0, 1 and 2, so a lost, repeated or reordered frame
    // shows up here even when the count is right.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sequence, i);
    }

    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Paths, Trigger, ::testing::Values(system_path, nvmm_path),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
