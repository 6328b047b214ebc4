// SPDX-License-Identifier: LGPL-2.1-or-later
// When the element opens and closes its camera, and how a failed open shows.

#include "element_support.h"

#include "kavoprop/kavoprop.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace kavo_test;
using kavo_test::sim_config;
using kavo_test::sim_trace;

namespace
{

// An empty fixture that gives the plain tests their suite name. The parameterised fixtures further
// down derive from it too, so set-up added here reaches those tests as well.
class Lifecycle : public element_test
{
};

// Counts camera opens by their QUERYCAP entries. The tests expect exactly one of these per open,
// while for OPEN and CLOSE they compare totals and assume no fixed number per open.
size_t count_opens(const sim_trace& trace)
{
    return trace.matching("QUERYCAP").size();
}

TEST_F(Lifecycle, OpensOnNullToReadyAndClosesOnReadyToNull)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);

    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(count_opens(trace), 1u);
    // Taken while in READY, so that the comparison after NULL is made against the descriptors
    // opened up to this point.
    const size_t opens = trace.matching("OPEN").size();
    // Strictly fewer closes than opens means at least one descriptor is still open. Equality would
    // mean the camera was closed again on the way to READY.
    EXPECT_TRUE(trace.matching("CLOSE").size() < opens) << "camera must stay open in READY";

    ASSERT_EQ(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    // The open count dates from READY, so this fails both when a descriptor is left open and when
    // the way down opens and closes an extra one.
    EXPECT_EQ(trace.matching("CLOSE").size(), opens) << "every descriptor closed in NULL";

    // Back to READY opens again from scratch.
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // The trace accumulates over the whole test: one open from the first READY plus one from this
    // READY makes two.
    EXPECT_EQ(count_opens(trace), 2u);
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
}

// The element locks itself around each chain-up; the application's own
// locked state is what it finds afterwards, through every transition.
TEST_F(Lifecycle, ApplicationsLockedStateSurvivesEveryTransition)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    // A braced list needs a single element type, and in C++ TRUE and FALSE need not have the same
    // one, hence the explicit gboolean around each.
    for (const gboolean locked : {gboolean{TRUE}, gboolean{FALSE}}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        GstElement* pipeline =
            parse(std::string("kavotegrasrc name=src ! ") + grey_system + " ! fakesink sync=false");
        ASSERT_NE(pipeline, nullptr);
        GstElement* src = by_name(pipeline, "src");
        // Set while the element is still in NULL, so that the first transition already meets the
        // application's value.
        gst_element_set_locked_state(src, locked);
        for (const GstState state : {GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING,
                                     GST_STATE_PAUSED, GST_STATE_READY, GST_STATE_NULL}) {
            SCOPED_TRACE(gst_element_state_get_name(state));
            // A locked element is left alone by its bin; it is driven itself.
            EXPECT_NE(gst_element_set_state(src, state), GST_STATE_CHANGE_FAILURE);
            // Waits up to five seconds for an asynchronous change to end before the lock is read.
            // The check is against FAILURE and not for SUCCESS because a live source answers
            // NO_PREROLL in PAUSED.
            EXPECT_NE(gst_element_get_state(src, nullptr, nullptr, 5 * GST_SECOND),
                      GST_STATE_CHANGE_FAILURE);
            // Checked after each of the six transitions. Run with both values, it catches an
            // element that leaves itself locked as well as one that leaves itself unlocked.
            EXPECT_EQ(gst_element_is_locked_state(src), locked);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // by_name hands out a reference of its own, which is given back here apart from the
        // pipeline's.
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
}

TEST_F(Lifecycle, CapsQueryInNullOpensOnce)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);

    // The element has not left NULL yet, so answering with real caps means opening the camera for
    // the query itself.
    GstCaps* caps = query_caps(src);
    ASSERT_NE(caps, nullptr);
    EXPECT_FALSE(gst_caps_is_empty(caps));
    gst_caps_unref(caps);
    // The one open so far can come from nothing but the query, since no state change has been
    // asked for.
    EXPECT_EQ(count_opens(trace), 1u);

    caps = query_caps(src);
    gst_caps_unref(caps);
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(count_opens(trace), 1u) << "already open: neither query nor READY opens again";

    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
}

TEST_F(Lifecycle, ReadyToNullDropsTheCaps)
{
    sim_config cfg(kavo_test::config({camera_with({mode(1920, 1080, "GREY", 1, 60)})}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // The caps have to go at this step. The query below runs in NULL, where, as the test before
    // this one shows, it opens the camera itself and so can see the rewritten configuration.
    ASSERT_EQ(gst_element_set_state(src, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);

    // The camera now offers another size; cached caps would still say 1920.
    cfg.rewrite(kavo_test::config({camera_with({mode(640, 480, "GREY", 1, 60)})}));
    GstCaps* caps = query_caps(src);
    ASSERT_NE(caps, nullptr);
    ASSERT_FALSE(gst_caps_is_empty(caps));
    // Starts at 0 so that caps without a width field fail the comparison with 640 too.
    gint width = 0;
    EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width));
    EXPECT_EQ(width, 640);
    gst_caps_unref(caps);

    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
}

TEST_F(Lifecycle, MissingSerialFailsWithOneError)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    // The simulated camera exists under another serial, so the open fails in the search for the
    // camera and not for want of any device.
    g_object_set(src, "serial", "does-not-exist", nullptr);
    GstBus* bus = gst_bus_new();
    // An element outside a pipeline has no bus, and what it posts would be lost. The bus must be
    // in place before the state change that is expected to fail.
    gst_element_set_bus(src, bus);

    EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);

    const auto errors = pop_errors(bus);
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(errors[0].message, "Failed to open camera.");
    // GStreamer puts the source position on a line before our text.
    const std::string& debug = errors[0].debug;
    // Takes the text after the last newline and tests that it begins with the prefix:
    // rfind(prefix, 0) can match at position 0 alone. With no newline, rfind gives npos, npos + 1
    // wraps to 0, and the whole string is tested.
    EXPECT_EQ(debug.substr(debug.rfind('\n') + 1).rfind("Underlying error value: ", 0), 0u)
        << debug;

    // The caps query gives no caps; only a state change posts the failure.
    GstPad* pad = gst_element_get_static_pad(src, "src");
    GstQuery* query = gst_query_new_caps(nullptr);
    gst_pad_query(pad, query);
    GstCaps* caps = nullptr;
    // The parsed caps still belong to the query. They are therefore not unreferenced, and they
    // must be looked at before the query is released.
    gst_query_parse_caps_result(query, &caps);
    EXPECT_TRUE(caps == nullptr || gst_caps_is_empty(caps));
    gst_query_unref(query);
    gst_object_unref(pad);
    // The earlier pop_errors call emptied the bus, so anything found now was posted by the caps
    // query.
    EXPECT_EQ(pop_errors(bus).size(), 0u);

    gst_element_set_state(src, GST_STATE_NULL);
    // Detach the bus from the element first, then drop the test's own reference to it.
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}

// What a refused open of the camera's node says to do about it.
struct refused_open_case {
    // The errno's name, written into the simulated camera's configuration. It also becomes the
    // test's name suffix, so it must be letters, digits or underscores and differ from case to
    // case.
    const char* open_errno;
    // Whether the debug text must contain the advice about the 'video' group; with false, the
    // advice must be absent.
    bool names_the_group;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// raw bytes, pointer included, which says nothing about which errno was used.
void PrintTo(const refused_open_case& c, std::ostream* os)
{
    *os << c.open_errno;
}

// Lifecycle brings the fixture and WithParamInterface adds GetParam(); TEST_P needs both in one
// class.
class RefusedOpen : public Lifecycle, public ::testing::WithParamInterface<refused_open_case>
{
};

TEST_P(RefusedOpen, ErrorSaysWhatToDo)
{
    sim_config cfg(kavo_test::config({camera_with({}, {{"open_errno", GetParam().open_errno}})}));
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(src, bus);

    EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    const auto errors = pop_errors(bus);
    // At least one error is enough here, unlike the missing serial, where exactly one is required.
    // The ASSERT guards the indexing that follows.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].message, "Failed to open camera.");
    const bool hint =
        errors[0].debug.find("add the user to the 'video' group") != std::string::npos;
    // Compares both ways: EACCES and EPERM must give the advice, and EBUSY must not, since joining
    // a group does not free a device that is in use.
    EXPECT_EQ(hint, GetParam().names_the_group) << errors[0].debug;

    gst_element_set_state(src, GST_STATE_NULL);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}

// The generator names each case after its errno, so that a single one can be picked with a test
// filter, for instance by the suffix EBUSY.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedOpen,
                         ::testing::Values(refused_open_case{"EACCES", true},
                                           refused_open_case{"EPERM", true},
                                           refused_open_case{"EBUSY", false}),
                         [](const auto& info) { return std::string(info.param.open_errno); });

// A camera that opens but offers nothing usable counts as a failed open; the
// camera is closed again so that a later attempt starts afresh.
TEST_F(Lifecycle, CameraWithoutUsableFormatsFailsClosesAndRecovers)
{
    // A raw code that has no caps mapping.
    auto bad = camera_with({mode(1920, 1080, "RG10", 1.0, 60.0)});
    // Changed in the finished JSON, before sim_config takes it. This is the camera's single mode,
    // so once its raw code has no mapping there is no other mode left to supply caps.
    bad["modes"][0]["raw_fourcc"] = "RAW1";
    sim_config cfg(kavo_test::config({bad}));
    sim_trace trace;
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(src, bus);

    EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    const auto errors = pop_errors(bus);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to open camera.");
    EXPECT_NE(errors[0].debug.find("Failed to fetch streaming caps from camera (serial "
                                   "'10710286' at /dev/video0: no caps for its formats Raw8)"),
              std::string::npos)
        << errors[0].debug;
    // The test has not set the element to NULL since the failure, so these closes must come from
    // the failed open itself.
    EXPECT_EQ(trace.matching("OPEN").size(), trace.matching("CLOSE").size())
        << "the camera must not stay open without caps";

    // The same element is tried again after the camera is repaired, with no explicit NULL in
    // between. Success shows that the failed attempt left nothing behind that blocks or answers
    // for the next one.
    cfg.rewrite(kavo_test::config({camera_with()}));
    EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstCaps* caps = query_caps(src);
    ASSERT_NE(caps, nullptr);
    EXPECT_FALSE(gst_caps_is_empty(caps));
    gst_caps_unref(caps);

    gst_element_set_state(src, GST_STATE_NULL);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}

// A sensor-mode table the driver gets wrong fails the open with the camera
// and the cause in the error, not only in the log.
TEST_F(Lifecycle, BrokenModeTableNamesTheCameraAndTheCause)
{
    // Each pair holds the fault settings and the text they must produce. A braced list of key and
    // value pairs becomes a JSON object. The first text stops at the opening bracket, leaving the
    // reason that follows it open; the second includes both counts, where the 2 is the faulty
    // raw_fourcc_count.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"image_props_size", 0}},
         "serial '10710286' at /dev/video0: Failed to query sensor image properties ("},
        {{{"raw_fourcc_count", 2}},
         "serial '10710286' at /dev/video0: the sensor-mode tables disagree: 1 image records, 2 "
         "raw fourccs"},
    };
    // Configuration, element and bus are made anew for each fault, so neither cached camera data
    // nor a leftover message from one case can satisfy the next.
    for (const auto& [faults, cause] : cases) {
        SCOPED_TRACE(cause);
        sim_config cfg(kavo_test::config({camera_with({}, faults)}));
        GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(src, bus);
        EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        const auto errors = pop_errors(bus);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Failed to open camera.");
        // Searches for the introduction and the cause joined together, so a cause that turns up
        // elsewhere in the debug text, apart from the error value, does not count.
        EXPECT_NE(
            errors[0].debug.find(
                "Underlying error value: Failed to fetch streaming caps from camera (" + cause),
            std::string::npos)
            << errors[0].debug;
        gst_element_set_state(src, GST_STATE_NULL);
        gst_element_set_bus(src, nullptr);
        gst_object_unref(bus);
        gst_object_unref(src);
    }
}

// Linking, caps queries and property polls on a camera that cannot be opened
// answer their caller and post nothing; only the state change that needs the
// camera posts, once. Applications stop at the first error.
struct open_failure_case {
    // Shown in failures and used as the test's name suffix, so it has to be unique and free of
    // spaces.
    const char* name;
    // What the application does with the pipeline, which is linked and in NULL when this is
    // called. It checks its own return values; the bus is checked by the test body.
    std::function<void(GstElement* pipeline, GstElement* src)> run;
    // How many errors the bus must hold after run, not counting those from linking, which are
    // checked and removed before.
    size_t errors;
};

// Prints the name alone, as a std::function has no readable form.
void PrintTo(const open_failure_case& c, std::ostream* os)
{
    *os << c.name;
}

class OpenFailurePosting : public Lifecycle, public ::testing::WithParamInterface<open_failure_case>
{
};

TEST_P(OpenFailurePosting, OnlyAStateChangeThatNeedsTheCameraPosts)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    // Linking through videoconvert asks the source for caps several times.
    GstElement* pipeline =
        parse("kavotegrasrc name=src serial=does-not-exist ! videoconvert ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstBus* bus = gst_element_get_bus(pipeline);
    // Besides checking the linking, this empties the bus, so the later count belongs to the action
    // alone.
    EXPECT_EQ(pop_errors(bus).size(), 0u) << "linking posted an error";

    GetParam().run(pipeline, src);
    const auto errors = pop_errors(bus);
    EXPECT_EQ(errors.size(), GetParam().errors);
    // In the cases that expect no error this loop has nothing to do; the size check above has
    // already covered them.
    for (const auto& e : errors) {
        EXPECT_EQ(e.message, "Failed to open camera.");
    }

    // The state change runs under the watchdog, so that a pipeline stuck after the failed open
    // ends in a reported failure and not in a hanging test run.
    stop_within_watchdog(pipeline, "to NULL");
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, OpenFailurePosting,
    ::testing::Values(
        open_failure_case{"CapsQueries",
                          [](GstElement*, GstElement* src) {
                              // Asks repeatedly, since the camera stays unavailable and every
                              // further attempt must be as quiet as the first.
                              for (int i = 0; i < 3; ++i) {
                                  GstCaps* caps = query_caps(src);
                                  // Null, empty and ANY caps all count as naming no real format.
                                  // As null is allowed, the unref below has to be guarded.
                                  EXPECT_TRUE(caps == nullptr || gst_caps_is_empty(caps) ||
                                              gst_caps_is_any(caps));
                                  if (caps) {
                                      gst_caps_unref(caps);
                                  }
                              }
                          },
                          0},
        open_failure_case{"PropertyCalls",
                          [](GstElement*, GstElement* src) {
                              for (int i = 0; i < 3; ++i) {
                                  // NULL is how GSList represents an empty list, and
                                  // g_slist_free_full accepts it. The call does real work only if
                                  // names are returned against expectation.
                                  GSList* names = kavo_prop_get_property_names(KAVO_PROP(src));
                                  EXPECT_EQ(names, nullptr);
                                  g_slist_free_full(names, g_free);
                                  EXPECT_EQ(kavo_prop_get_property_type(KAVO_PROP(src), "Gain"),
                                            nullptr);
                              }
                          },
                          0},
        open_failure_case{"Playing",
                          [](GstElement* pipeline, GstElement*) {
                              // The whole pipeline is started, so the source's failure must come
                              // back through the bin as the return value, while the bus receives
                              // one error and not one per element or attempt.
                              EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING),
                                        GST_STATE_CHANGE_FAILURE);
                          },
                          1}),
    [](const auto& info) { return std::string(info.param.name); });

// The line-trim control decides the heights offered; a camera that has it but
// does not answer is offered untrimmed, and the application hears so once.
struct line_trim_case {
    const char* name;
    // Whether the simulated camera has the control at all.
    bool line_trim;
    // Whether reading the control fails; it has a meaning only together with line_trim, as an
    // absent control cannot be read anyway.
    bool unreadable;
    int height;      // offered for the 1080-line mode
    size_t warnings; // naming the control and the heights
};

void PrintTo(const line_trim_case& c, std::ostream* os)
{
    *os << c.name;
}

class LineTrim : public Lifecycle, public ::testing::WithParamInterface<line_trim_case>
{
};

TEST_P(LineTrim, HeightsOfferedAndWarnings)
{
    // The fault lists the control by its id, and the case without a fault passes an empty object.
    // The serial is the usual one, spelled out because the line-trim argument comes after it.
    auto cam = camera_with({mode(1920, 1080, "GREY", 1, 60), mode(1280, 720, "GREY", 1, 60)},
                           GetParam().unreadable ? nlohmann::json{{"fail_controls", {"0x00983103"}}}
                                                 : nlohmann::json::object(),
                           "10710286", GetParam().line_trim);
    sim_config cfg(kavo_test::config({cam}));
    GstElement* pipeline = parse("kavotegrasrc name=src ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    // Made before the state change, because the warning is expected while the camera opens on the
    // way to READY.
    message_collector messages(pipeline, GST_MESSAGE_WARNING);
    GstElement* src = by_name(pipeline, "src");

    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstCaps* caps = query_caps(src);
    ASSERT_NE(caps, nullptr);
    ASSERT_FALSE(gst_caps_is_empty(caps));
    gint height = 0;
    // The first structure is the one compared with the 1080-line mode, which is also listed first
    // in the configuration. A missing field leaves the height at 0 and fails the comparison.
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
    EXPECT_EQ(height, GetParam().height);
    gst_caps_unref(caps);

    std::vector<std::string> texts;
    for (const auto& msg : messages.take()) {
        texts.push_back(warning_text(msg.get()));
    }
    // With no warnings expected the loop below is empty, so this size check carries the test; the
    // texts are printed to show what was posted instead.
    ASSERT_EQ(texts.size(), GetParam().warnings) << ::testing::PrintToString(texts);
    for (const auto& text : texts) {
        EXPECT_NE(text.find("subtract_smpg_height"), std::string::npos) << text;
        // Both modes must be listed with their untrimmed heights, four lines more than configured:
        // 1080 + 4 = 1084 and 720 + 4 = 724.
        EXPECT_NE(text.find("1084,724"), std::string::npos) << text;
    }

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// A control that can be read gives the same 1080 lines as a camera without one. Only the
// combination of present and unreadable changes the height to 1084, and only that one warns.
INSTANTIATE_TEST_SUITE_P(Cases, LineTrim,
                         ::testing::Values(line_trim_case{"Absent", false, false, 1080, 0},
                                           line_trim_case{"Present", true, false, 1080, 0},
                                           line_trim_case{"Unreadable", true, true, 1084, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame held downstream keeps its memory when the camera closes; it is
// unmapped when it comes back, never queued to a closed or reopened camera.
TEST_F(Lifecycle, HeldFrameOutlivesTheClose)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    GstElement* pipeline = parse("kavotegrasrc ! video/x-raw,format=GRAY8 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    // The second argument asks the collector to keep one buffer, which stands in for an element
    // downstream that does not let go of its frame.
    frame_collector frames(sink, 1);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(3));

    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(trace.matching("CLOSE").size(), trace.matching("OPEN").size())
        << "the camera must close in NULL, held frame or not";

    auto kept = frames.take_kept();
    ASSERT_EQ(kept.size(), 1u);
    // Reads the sequence number out of the frame's own memory after the close and compares it with
    // the one recorded for the first frame when it arrived.
    EXPECT_EQ(system_sequence(kept[0]), frames.frames()[0].sequence) << "the memory went away";
    // Counted after the close and just before the frame is given back, so that any further QBUF
    // can be blamed on the release.
    const size_t queued = trace.matching("QBUF").size();
    // take_kept passed the reference to the test, so this unref is what sends the frame back to a
    // camera that is already closed.
    gst_buffer_unref(kept[0]);
    EXPECT_EQ(trace.matching("QBUF").size(), queued) << "a frame of a closed camera was queued";
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// A restart while downstream still holds a frame of the last stream (appsink
// keeps one) works on every kernel: one that orphans buffers gives the new
// stream new ones; one that cannot (before 5.0) frees them once the held
// frame has a copy of its own. The held frame keeps its content either way.
TEST_F(Lifecycle, HeldFrameDoesNotStopARestart)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse("kavotegrasrc ! video/x-raw,format=GRAY8 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstBus* bus = gst_element_get_bus(pipeline);
    frame_collector frames(sink, 1);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(3));
    // Stops in READY and not in NULL: the stream ends but the camera stays open, so the restart
    // has to deal with the held buffer on the same open device.
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // Discards what the first run may have left on the bus, so that the later check speaks for the
    // restart alone.
    pop_errors(bus);

    auto kept = frames.take_kept();
    ASSERT_EQ(kept.size(), 1u);
    const size_t before = frames.frames().size();
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // The collector counts across both runs. With 3 frames from the first run this waits for a
    // total of 11, which gives the new stream several frames in which it could write over the held
    // memory.
    EXPECT_TRUE(frames.wait_for(before + 8)) << "no frames after the restart";
    EXPECT_TRUE(pop_errors(bus).empty());
    EXPECT_EQ(system_sequence(kept[0]), frames.frames()[0].sequence)
        << "the held frame was overwritten or unmapped";
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(system_sequence(kept[0]), frames.frames()[0].sequence) << "lost at the close";
    gst_buffer_unref(kept[0]);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// The camera closes in NULL with a frame still held; the frame keeps its
// memory, and the next start works at once on every kernel.
TEST_F(Lifecycle, HeldFrameOfAClosedCameraAndTheNextStart)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* pipeline = parse("kavotegrasrc ! video/x-raw,format=GRAY8 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstBus* bus = gst_element_get_bus(pipeline);
    frame_collector frames(sink, 1);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(frames.wait_for(3));
    // Here the pipeline goes down to NULL, so the next start opens the camera afresh while a
    // buffer of the earlier open is still mapped.
    ASSERT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    auto kept = frames.take_kept();
    ASSERT_EQ(kept.size(), 1u);

    const size_t before = frames.frames().size();
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(frames.wait_for(before + 3)) << "no frames while a frame of the last run is held";
    EXPECT_TRUE(pop_errors(bus).empty());
    EXPECT_EQ(system_sequence(kept[0]), frames.frames()[0].sequence) << "the memory went away";
    // Released while the second run is still streaming, so a frame of the closed camera comes back
    // in the middle of another stream. The stop that follows must still succeed.
    gst_buffer_unref(kept[0]);
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Frames that reach a sink, by the width of the caps they came with, and one
// frame of the first stream that the application keeps throughout.
class frames_by_width
{
public:
    // Set nvmm when the frames are in NVMM memory, as it selects how headers are read. The probe
    // keeps a bare pointer to this object and stays installed, so the pipeline must have stopped
    // before the object is destroyed.
    frames_by_width(GstElement* sink, bool nvmm) : nvmm_(nvmm)
    {
        pad_ = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &frames_by_width::probe, this, nullptr);
    }
    // The pad reference taken in the constructor lets this run after the test has released the
    // pipeline. kept_ is null if fewer than three wide frames arrived.
    ~frames_by_width()
    {
        if (kept_)
            gst_buffer_unref(kept_);
        gst_object_unref(pad_);
    }
    // Not copyable: the probe holds this address, and a copy would release the same buffer and pad
    // a second time.
    frames_by_width(const frames_by_width&) = delete;
    frames_by_width& operator=(const frames_by_width&) = delete;

    // n is a total since construction, not a number of new frames, so callers add it to an earlier
    // count. Returns false if the total is not reached within twenty seconds.
    bool wait_for(int width, unsigned n)
    {
        std::unique_lock lck(mutex_);
        return cond_.wait_for(lck, std::chrono::seconds(20), [&] { return count(width) >= n; });
    }
    // Every width other than 1920 counts as narrow, which is enough for tests that use two sizes.
    // It must not take mutex_, because wait_for calls it with that mutex already held.
    unsigned count(int width) const { return width == 1920 ? wide_ : narrow_; }
    // The kept frame's header now, and as it was when kept.
    std::pair<frame_header, frame_header> kept()
    {
        // Needs a kept frame, so call it after waiting for at least three wide ones. The first
        // value is read from the buffer's memory at this moment, the second is the copy made on
        // arrival; a difference means the memory was reused.
        std::scoped_lock lck(mutex_);
        return {read(kept_), kept_header_};
    }

private:
    frame_header read(GstBuffer* b) const { return nvmm_ ? nvmm_header(b) : system_header(b); }

    // Runs on the streaming thread for each buffer about to enter the sink. It is static because
    // GStreamer calls it as a plain C callback, with the object passed as user data.
    static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<frames_by_width*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // The caps on the pad are those of the last caps event before this buffer, so frames on
        // either side of a renegotiation are counted under their own width.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        int width = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
        gst_caps_unref(caps);
        std::scoped_lock lck(self->mutex_);
        ++(width == 1920 ? self->wide_ : self->narrow_);
        // Keeps the third wide frame, once. The null check matters after a change of caps: if
        // exactly three wide frames had come, wide_ would stay at 3 and each narrow frame would
        // pass the second condition.
        if (self->kept_ == nullptr && self->wide_ == 3) {
            // The extra reference holds the buffer after the sink has dropped it. The header is
            // copied in the same step, before the producer has a chance to reuse the memory.
            self->kept_ = gst_buffer_ref(buffer);
            self->kept_header_ = self->read(buffer);
        }
        self->cond_.notify_all();
        return GST_PAD_PROBE_OK;
    }

    const bool nvmm_;
    GstPad* pad_;
    std::mutex mutex_;
    std::condition_variable cond_;
    unsigned wide_ = 0;
    unsigned narrow_ = 0;
    GstBuffer* kept_ = nullptr;
    frame_header kept_header_;
};

// An application thread that pulls every sample of appsink "sink" and drops it.
class sample_drain
{
public:
    explicit sample_drain(GstElement* pipeline) : sink_(by_name(pipeline, "sink"))
    {
        // Started in the constructor's body, when sink_ and stop_ are already initialised; the
        // thread reads both at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                GstSample* sample = nullptr;
                // Waits at most 20 ms per call, so the loop soon sees stop_ even when no frames
                // flow. The sample stays null on a timeout and otherwise belongs to this thread.
                g_signal_emit_by_name(sink_, "try-pull-sample", GstClockTime(20 * GST_MSECOND),
                                      &sample);
                if (sample)
                    gst_sample_unref(sample);
            }
        });
    }
    // The order matters: ask the thread to stop, wait until it has ended, and then release the
    // sink it was pulling from.
    ~sample_drain()
    {
        stop_ = true;
        thread_.join();
        gst_object_unref(sink_);
    }
    sample_drain(const sample_drain&) = delete;
    sample_drain& operator=(const sample_drain&) = delete;

private:
    GstElement* sink_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct renegotiation_case {
    // The second half of the test name. It may repeat between cases, since the path's name is put
    // in front.
    const char* name;
    const char* sink; // named "sink"; appsink gets an application that pulls
    path_case path;
};

inline void PrintTo(const renegotiation_case& c, std::ostream* os)
{
    *os << c.path.name << c.name;
}

class Renegotiation : public Lifecycle, public ::testing::WithParamInterface<renegotiation_case>
{
};

// New caps while playing (1080p, 720p, 1080p again) into sinks that keep
// their last frame, as GStreamer's sinks do by default. The last stream's
// buffers are freed each time, on a kernel that cannot orphan them too; the
// frame the application keeps across the changes stays what it was.
TEST_P(Renegotiation, WhilePlayingIntoASinkThatKeepsItsLastFrame)
{
    sim_config cfg(kavo_test::config(
        {camera_with({mode(1920, 1080, "GREY", 1.0, 60.0), mode(1280, 720, "GREY", 1.0, 60.0)})}));
    // Cuts the path's caps before the first ",width", so that "x,width=1920,height=1080" leaves
    // "x" for caps_for to give a new size. With no width in the string, find returns npos and the
    // whole string is kept.
    const std::string base = std::string(GetParam().path.caps)
                                 .substr(0, std::string(GetParam().path.caps).find(",width"));
    auto caps_for = [&](int w, int h) {
        return base + ",width=" + std::to_string(w) + ",height=" + std::to_string(h);
    };
    GstElement* pipeline = parse("kavotegrasrc ! capsfilter name=cf caps=" + caps_for(1920, 1080) +
                                 " ! " + GetParam().sink);
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    GstElement* filter = by_name(pipeline, "cf");
    GstBus* bus = gst_element_get_bus(pipeline);
    // Compared as strings, because equal text behind two const char pointers does not make the
    // pointers equal.
    frames_by_width frames(sink, std::string(GetParam().path.name) == nvmm_path.name);
    // Optional because a fakesink has nothing to pull, and because the thread has to be ended by
    // reset() before the pipeline is released.
    std::optional<sample_drain> app;
    if (std::string(GetParam().sink).rfind("appsink", 0) == 0)
        app.emplace(pipeline);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Five frames also guarantee that the third one has been kept, which frames.kept() relies on
    // below.
    ASSERT_TRUE(frames.wait_for(1920, 5));
    const struct {
        int width;
        int height;
    } steps[] = {{1280, 720}, {1920, 1080}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.width);
        // On the return to 1920 this already includes the frames of the first stream, so only
        // frames of the new stream can complete the wait.
        const unsigned before = frames.count(step.width);
        GstCaps* caps = gst_caps_from_string(caps_for(step.width, step.height).c_str());
        // New caps on a running capsfilter make the source negotiate again without a state change.
        // The property holds its own reference, so the test drops its one straight away.
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        EXPECT_TRUE(frames.wait_for(step.width, before + 5)) << "no frames after the change";
        for (const auto& e : pop_errors(bus))
            ADD_FAILURE() << e.message << ": " << e.debug;
        const auto [now, then] = frames.kept();
        // Equality would also hold between two headers that both carry UINT64_MAX, so that value
        // is ruled out before the two are compared.
        EXPECT_NE(then.sequence, UINT64_MAX);
        EXPECT_EQ(now.sequence, then.sequence) << "the kept frame changed";
        EXPECT_EQ(now.time_ns, then.time_ns);
    }
    EXPECT_EQ(stop_within_watchdog(pipeline, "PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    // The application pulls samples until the pipeline has reached NULL. Its thread is then
    // joined, which also gives up its reference to the sink.
    app.reset();
    const auto [now, then] = frames.kept();
    EXPECT_EQ(now.sequence, then.sequence) << "the kept frame changed at the close";
    gst_object_unref(bus);
    gst_object_unref(filter);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// The queue case puts a second holder of buffers and another thread between source and sink. Path
// and sink names are joined because Fakesink and Appsink each occur for both paths, and test names
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Sinks, Renegotiation,
    ::testing::Values(renegotiation_case{"Fakesink", "fakesink name=sink sync=false", system_path},
                      renegotiation_case{"Queue", "queue ! fakesink name=sink sync=false",
                                         system_path},
                      renegotiation_case{"Appsink", "appsink name=sink sync=false", system_path},
                      renegotiation_case{"Fakesink", "fakesink name=sink sync=false", nvmm_path},
                      renegotiation_case{"Appsink", "appsink name=sink sync=false", nvmm_path}),
    [](const auto& info) { return std::string(info.param.path.name) + info.param.name; });

// Two elements on one camera, one after the other: the first streamed into an
// appsink, whose application kept a sample, and went to NULL. The second
// streams on every kernel, and the kept sample stays what it was.
TEST_F(Lifecycle, SecondElementStreamsWhileTheFirstOnesSampleIsKept)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    GstElement* first =
        parse(std::string("kavotegrasrc ! ") + grey_system + " ! appsink name=sink");
    ASSERT_NE(first, nullptr);
    GstElement* app = by_name(first, "sink");
    gst_element_set_state(first, GST_STATE_PLAYING);
    GstSample* kept = nullptr;
    // Blocks for up to twenty seconds until the first sample is there. The sample belongs to the
    // test and keeps its buffer alive beyond the first pipeline's stop.
    g_signal_emit_by_name(app, "try-pull-sample", GstClockTime(20 * GST_SECOND), &kept);
    ASSERT_NE(kept, nullptr);
    // Noted while the first pipeline still runs, as the reference value for the checks during and
    // after the second stream.
    const uint64_t kept_sequence = system_sequence(gst_sample_get_buffer(kept));
    ASSERT_EQ(stop_within_watchdog(first, "first: PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);

    // Built after the first pipeline has reached NULL and given up the camera. The first element
    // itself lives on to the end of the test, so both exist while the second one streams.
    GstElement* second =
        parse(std::string("kavotegrasrc ! ") + grey_system + " ! fakesink name=sink");
    ASSERT_NE(second, nullptr);
    GstElement* sink = by_name(second, "sink");
    GstBus* bus = gst_element_get_bus(second);
    frame_collector frames(sink);
    gst_element_set_state(second, GST_STATE_PLAYING);
    EXPECT_TRUE(frames.wait_for(3)) << "the second element gets nothing";
    for (const auto& e : pop_errors(bus))
        ADD_FAILURE() << e.message << ": " << e.debug;
    EXPECT_EQ(system_sequence(gst_sample_get_buffer(kept)), kept_sequence);
    EXPECT_EQ(stop_within_watchdog(second, "second: PLAYING -> NULL"), GST_STATE_CHANGE_SUCCESS);
    // Checked once more after the second element has closed the camera, as that close must not
    // take the first one's memory with it.
    EXPECT_EQ(system_sequence(gst_sample_get_buffer(kept)), kept_sequence);
    gst_sample_unref(kept);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(second);
    gst_object_unref(app);
    gst_object_unref(first);
}

// State cycles with an application pulling from an appsink, which keeps the
// last sample it handed out, while three threads use the camera's
// properties: every seventh cycle goes through READY, and each one streams
// again without an error, on every kernel.
TEST_F(Lifecycle, StateCyclesWithAnAppsinkAndPropertyCalls)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    // With drop=true and two buffers at most, a slow application makes the appsink discard old
    // samples and does not block the stream.
    GstElement* pipeline = parse(std::string("kavotegrasrc name=src ! ") + grey_system +
                                 " ! appsink name=sink sync=false max-buffers=2 drop=true");
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = by_name(pipeline, "src");
    GstElement* sink = by_name(pipeline, "sink");
    GstBus* bus = gst_element_get_bus(pipeline);
    frames_by_width frames(sink, false);
    std::optional<sample_drain> app;
    app.emplace(pipeline);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run;
        // everything else is shared by reference and must outlive the join.
        callers.emplace_back([&, t] {
            while (!stop) {
                GValue value = G_VALUE_INIT;
                // Only the value is of interest, so the other outputs are passed as null. All
                // three threads read the gain, and thread 0 also writes back what it has just
                // read, so the set path is used without choosing a new value.
                if (kavo_prop_get_property(KAVO_PROP(src), "Gain", &value, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
                    t == 0)
                    kavo_prop_set_property(KAVO_PROP(src), "Gain", &value);
                g_value_unset(&value);
            }
        });
    }
    // Stops at the first failure, since otherwise each remaining cycle could spend the full twenty
    // seconds waiting for frames that do not come.
    for (int cycle = 0; cycle < 21 && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const unsigned before = frames.count(1920);
        EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        EXPECT_TRUE(frames.wait_for(1920, before + 2)) << "no frames";
        for (const auto& e : pop_errors(bus))
            ADD_FAILURE() << e.message << ": " << e.debug;
        // Cycles 6, 13 and 20 go down to READY and the other 18 pause, so both kinds of restart
        // are met while the property calls go on.
        gst_element_set_state(pipeline, cycle % 7 == 6 ? GST_STATE_READY : GST_STATE_PAUSED);
    }
    // The callers use src without a reference of their own, so they have to be joined before it is
    // released below.
    stop = true;
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(stop_within_watchdog(pipeline, "-> NULL"), GST_STATE_CHANGE_SUCCESS);
    app.reset();
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
}

// A restart with every frame back frees the buffers at once on every kernel:
// unmapped first, so no request is refused and nothing warns.
TEST_F(Lifecycle, PlainRestartFreesTheBuffersWithoutAWarning)
{
    sim_config cfg(kavo_test::config({camera_with()}));
    sim_trace trace;
    // Must exist before the pipeline runs, as it is searched at the end for warnings about
    // REQBUFS.
    log_capture log;
    GstElement* pipeline = parse("kavotegrasrc ! video/x-raw,format=GRAY8 ! fakesink name=sink");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    frame_collector frames(sink);
    // Two rounds of PLAYING and READY give two stops with buffers to free, and the second start
    // has to work with what the first stop left.
    for (int run = 0; run < 2; ++run) {
        const size_t before = frames.frames().size();
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(frames.wait_for(before + 3));
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    }
    ASSERT_EQ(stop_within_watchdog(pipeline, "READY -> NULL"), GST_STATE_CHANGE_SUCCESS);

    // The message after the check is built only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(trace.matching("EBUSY").empty()) << trace.matching("EBUSY").front();
    for (const std::string& line : log.lines(GST_LEVEL_WARNING)) {
        EXPECT_EQ(line.find("REQBUFS"), std::string::npos) << line;
    }
    // One release of the buffers for each of the two stops is the minimum; further requests with a
    // count of 0 are allowed.
    EXPECT_GE(trace.matching("REQBUFS count=0").size(), 2u);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

} // namespace
