// SPDX-License-Identifier: LGPL-2.1-or-later
// The element's KavoProp interface on the virtual camera: the camera's
// properties by name, and the listing of connected cameras.

#include "device_test.h"
#include "element_support.h"
#include "sim_fixture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "kavoprop/kavoprop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using kavo_test::camera;
using kavo_test::config;
using kavo_test::log_capture;
using kavo_test::sim_config;
using kavo_test::sim_trace;

// Ends a unique_ptr's hold on an element by dropping one GObject reference. It pairs with the
// reference make_source takes over, and unique_ptr does not call it for a null pointer.
struct gst_object_deleter {
    void operator()(gpointer obj) const { gst_object_unref(obj); }
};
using element_ptr = std::unique_ptr<GstElement, gst_object_deleter>;

// Creates the source element and sets its serial property, nothing more. A serial that no
// simulated camera carries therefore still gives an element, which the tests for cameras that
// cannot be opened rely on. The result is null when the factory yields nothing, so callers assert
// on it before use.
element_ptr make_source(const char* serial)
{
    GstElement* element = gst_element_factory_make("kavotegrasrc", nullptr);
    if (!element) {
        return nullptr;
    }
    // A new element comes with a floating reference. Sinking it makes the reference ours, so the
    // deleter's one unref balances it.
    gst_object_ref_sink(element);
    g_object_set(element, "serial", serial, nullptr);
    return element_ptr(element);
}

// The returned pointer is borrowed: it is good for as long as the element_ptr lives and must not
// be unreffed.
KavoProp* prop(const element_ptr& element)
{
    return KAVO_PROP(element.get());
}

// Takes a list of strings (transfer full).
std::vector<std::string> take_strings(GSList* list)
{
    // The strings are copied before the list goes. GLib spells an empty list as a null pointer, so
    // null gives an empty vector; tests that insist on null compare the raw pointer instead.
    std::vector<std::string> out;
    for (GSList* l = list; l; l = l->next) {
        out.emplace_back(static_cast<const gchar*>(l->data));
    }
    // Frees the nodes and the strings they point to, as both belong to the caller.
    g_slist_free_full(list, g_free);
    return out;
}

// Takes ownership of the text and frees it. Null becomes "(null)", which lets a table of expected
// strings hold the null case as well; g_free accepts null.
std::string take_string(gchar* text)
{
    std::string out = text ? text : "(null)";
    g_free(text);
    return out;
}

// The nine out-parameters of one property read; unset whatever the call
// initialised, whatever it returned.
struct property_read {
    // A GValue has to start zeroed: that is how GLib tells one without a type from one that holds
    // something.
    GValue value = G_VALUE_INIT;
    GValue min = G_VALUE_INIT;
    GValue max = G_VALUE_INIT;
    GValue def = G_VALUE_INIT;
    GValue step = G_VALUE_INIT;
    GValue type = G_VALUE_INIT;
    GValue flags = G_VALUE_INIT;
    GValue category = G_VALUE_INIT;
    GValue group = G_VALUE_INIT;
    gboolean ok = FALSE;

    property_read(KavoProp* p, const char* name, bool with_value = true)
    {
        // The out-parameters go by position and share one type, so the compiler would not notice
        // two of them swapped. The order is value, min, max, default, step, type, flags, category,
        // group.
        ok = kavo_prop_get_property(p, name, with_value ? &value : nullptr, &min, &max, &def, &step,
                                    &type, &flags, &category, &group);
    }
    ~property_read()
    {
        // Unsetting a GValue that is still zeroed does nothing, so a refused read needs no path of
        // its own here.
        for (GValue* v : {&value, &min, &max, &def, &step, &type, &flags, &category, &group}) {
            g_value_unset(v);
        }
    }
    // A copy would share the string payloads, and both destructors would then free them.
    property_read(const property_read&) = delete;
    property_read& operator=(const property_read&) = delete;
};

// Checks the held type first, because asking a GValue of another type for its string raises a GLib
// critical. A wrong type and a null string both come out as "(none)", so a comparison with the
// expected text fails readably instead of crashing.
std::string string_of(const GValue& v)
{
    return G_VALUE_HOLDS_STRING(&v) && g_value_get_string(&v) ? g_value_get_string(&v) : "(none)";
}

class ElementKavoProp : public kavo_test::device_test
{
};

TEST_F(ElementKavoProp, ListsTheCameraControlsByName)
{
    // Declared before the element and so destroyed after it: the element is released while the
    // simulated setup still stands. The other tests keep the same order.
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    // The vectors are compared unsorted, so the alphabetical order of the names is checked along
    // with the names themselves.
    const std::vector<std::string> expected = {"BlackLevel",      "ExposureRatio",  "ExposureTime",
                                               "FlipHorizontal",  "Gain",           "OffsetX",
                                               "OffsetY",         "StrobeDuration", "TriggerMode",
                                               "TriggerSoftware", "TriggerSource"};
    EXPECT_EQ(take_strings(kavo_prop_get_property_names(prop(src))), expected);
}

TEST_F(ElementKavoProp, TypeNames)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    const std::pair<const char*, const char*> cases[] = {
        {"Gain", "double"},
        {"ExposureTime", "double"},
        {"StrobeDuration", "integer"},
        {"FlipHorizontal", "boolean"},
        {"TriggerSoftware", "button"},
        {"TriggerMode", "enum"},
        {"gain", "(null)"}, // names are case-sensitive
        {"NoSuchProperty", "(null)"},
        {"", "(null)"},
    };
    for (const auto& [name, type] : cases) {
        // take_string makes this a comparison of contents. Two plain char pointers would be
        // compared by address.
        EXPECT_EQ(take_string(kavo_prop_get_property_type(prop(src), name)), type) << name;
    }
    // Compared as a pointer, since a null name has to give null; with nothing returned there is
    // nothing to free.
    EXPECT_EQ(kavo_prop_get_property_type(prop(src), nullptr), nullptr);
}

// What one read fills for each property type.
struct read_case {
    const char* name;
    // Three separate types are needed because of the enum: its value and default are entry texts,
    // while its bounds are integer indices.
    GType value_type;
    GType bound_type; // min, max, step
    GType default_type;
    const char* type_name;
    const char* category;
    const char* group;
};

TEST_F(ElementKavoProp, ReadFillsTheValueTypesOfEachPropertyType)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    // FlipHorizontal shows the fallback for a control with no category or group of its own:
    // "Unknown" as the category and its own name as the group. OffsetY and the trigger controls
    // show groups that differ from the property name.
    const read_case cases[] = {
        {"Gain", G_TYPE_DOUBLE, G_TYPE_DOUBLE, G_TYPE_DOUBLE, "double", "Exposure", "Gain"},
        {"StrobeDuration", G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, "integer", "Special",
         "StrobeDuration"},
        {"OffsetY", G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, "integer", "Partial Scan",
         "OffsetAutoCenter"},
        {"FlipHorizontal", G_TYPE_BOOLEAN, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN, "boolean", "Unknown",
         "FlipHorizontal"},
        {"TriggerSoftware", G_TYPE_BOOLEAN, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN, "button", "Special",
         "TriggerMode"},
        {"TriggerSource", G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING, "enum", "Special",
         "TriggerMode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        property_read r(prop(src), c.name);
        // Stops the test here, because after a refused read the values may have no type and the
        // checks below would mean nothing. The destructor of r still runs.
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(G_VALUE_TYPE(&r.value), c.value_type);
        EXPECT_EQ(G_VALUE_TYPE(&r.min), c.bound_type);
        EXPECT_EQ(G_VALUE_TYPE(&r.max), c.bound_type);
        EXPECT_EQ(G_VALUE_TYPE(&r.step), c.bound_type);
        EXPECT_EQ(G_VALUE_TYPE(&r.def), c.default_type);
        EXPECT_EQ(string_of(r.type), c.type_name);
        EXPECT_EQ(string_of(r.category), c.category);
        EXPECT_EQ(string_of(r.group), c.group);
        ASSERT_TRUE(G_VALUE_HOLDS_INT(&r.flags));
        // Bit 0 readable, bit 1 writable: a button can only be written.
        EXPECT_EQ(g_value_get_int(&r.flags), string_of(r.type) == "button" ? 2 : 3);
    }
}

TEST_F(ElementKavoProp, ReadsValuesRangesAndMenuTexts)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    {
        // Raw 0..480 at a tenth per step.
        property_read r(prop(src), "Gain");
        ASSERT_TRUE(r.ok);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.value), 0.0);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.min), 0.0);
        // 480 raw steps of 0.1 make 48. The comparison allows a few units in the last place, which
        // the scaling by 0.1 may cost.
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.max), 48.0);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.step), 0.1);
    }
    {
        // A 64-bit driver control.
        property_read r(prop(src), "ExposureTime");
        ASSERT_TRUE(r.ok);
        // This control is not scaled: the set test writes 5000.0 and the driver sees 5000.
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.value), 10000.0);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.min), 13.0);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.max), 1000000.0);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.def), 10000.0);
    }
    {
        property_read r(prop(src), "OffsetX");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(g_value_get_int(&r.max), 4096);
        EXPECT_EQ(g_value_get_int(&r.step), 16);
    }
    {
        property_read r(prop(src), "TriggerSource");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(string_of(r.value), "Software");
        EXPECT_EQ(string_of(r.def), "Software");
        EXPECT_EQ(g_value_get_int(&r.min), 0);
        // The bounds are the driver's own indices, not positions in the list. The three entries
        // sit at 0, 1 and 3, so the maximum is 3 although the last list position is 2.
        EXPECT_EQ(g_value_get_int(&r.max), 3);
    }
    // The driver leaves index 2 out.
    EXPECT_EQ(take_strings(kavo_prop_get_menu_entries(prop(src), "TriggerSource")),
              (std::vector<std::string>{"Software", "Line 1", "Line 3"}));
    // A known property that is no menu and an unknown name answer alike. Both are checked for null
    // itself, which take_strings would turn into an empty vector.
    EXPECT_EQ(kavo_prop_get_menu_entries(prop(src), "Gain"), nullptr);
    EXPECT_EQ(kavo_prop_get_menu_entries(prop(src), "NoSuchProperty"), nullptr);
}

// Applications poll with the same GValues; each read must hand over what the
// camera says now, whatever the values held before.
TEST_F(ElementKavoProp, ReadIntoValuesStillHoldingAnEarlierReading)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);
    // Shared by all the reads below and deliberately not unset between them, so every read after
    // the first meets values that already have a type and contents.
    GValue outs[9] = {G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT,
                      G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT};
    const auto read = [&](const char* name) {
        return kavo_prop_get_property(prop(src), name, &outs[0], &outs[1], &outs[2], &outs[3],
                                      &outs[4], &outs[5], &outs[6], &outs[7], &outs[8]);
    };
    GValue gain = G_VALUE_INIT;
    g_value_init(&gain, G_TYPE_DOUBLE);

    // The order of the rows matters. The value slot goes from double to double, then to string, to
    // int and back to double, so both a reused type and a changed one occur. The second row reads
    // 12.5 where the slot still held 0, which shows up a read that leaves the old number standing.
    struct {
        const char* name;
        double set_gain; // before the read; negative sets nothing
        GType value_type;
        const char* shown; // the value, as text
    } const cases[] = {
        {"Gain", -1, G_TYPE_DOUBLE, "0"},
        {"Gain", 12.5, G_TYPE_DOUBLE, "12.5"},
        {"TriggerSource", -1, G_TYPE_STRING, "Software"},
        {"OffsetX", -1, G_TYPE_INT, "0"},
        {"Gain", 3.5, G_TYPE_DOUBLE, "3.5"},
    };
    for (const auto& c : cases) {
        if (c.set_gain >= 0) {
            g_value_set_double(&gain, c.set_gain);
            // A refused set would make the read after it fail for the wrong reason, so the test
            // ends here.
            ASSERT_TRUE(kavo_prop_set_property(prop(src), "Gain", &gain));
        }
        EXPECT_TRUE(read(c.name)) << c.name;
        EXPECT_EQ(G_VALUE_TYPE(&outs[0]), c.value_type) << c.name;
        // The expected text is parsed to suit the type the slot now holds. This lets one table
        // cover numbers and menu texts.
        if (G_VALUE_HOLDS_DOUBLE(&outs[0])) {
            EXPECT_DOUBLE_EQ(g_value_get_double(&outs[0]), std::stod(c.shown)) << c.name;
        } else if (G_VALUE_HOLDS_INT(&outs[0])) {
            EXPECT_EQ(g_value_get_int(&outs[0]), std::stoi(c.shown)) << c.name;
        } else {
            EXPECT_EQ(string_of(outs[0]), c.shown) << c.name;
        }
    }
    g_value_unset(&gain);
    for (GValue& v : outs) {
        g_value_unset(&v);
    }
}

TEST_F(ElementKavoProp, ReadingAButtonDoesNotAskTheCamera)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);
    // Opens the camera and enumerates its controls first.
    take_strings(kavo_prop_get_property_names(prop(src)));

    // Created after the listing, so that the queries made while enumerating the controls do not
    // count against the read.
    sim_trace trace;
    property_read r(prop(src), "TriggerSoftware");
    ASSERT_TRUE(r.ok);
    // A button has no state to report, so its value, bounds, default and step are all expected to
    // be FALSE, yet typed as booleans.
    for (const GValue* v : {&r.value, &r.min, &r.max, &r.def, &r.step}) {
        ASSERT_TRUE(G_VALUE_HOLDS_BOOLEAN(v));
        EXPECT_FALSE(g_value_get_boolean(v));
    }
    // This is the id that the set test pairs with TriggerSoftware. Matching on the id instead of a
    // call name catches any traced request that mentions the control, reads and queries included.
    EXPECT_TRUE(trace.matching("0x00981003").empty());
}

TEST_F(ElementKavoProp, UnknownNamesAreRefused)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    // A read opens the camera first, so it is opened before the capture.
    g_slist_free_full(kavo_prop_get_property_names(prop(src)), g_free);
    // The threshold has to be DEBUG because the message looked for is logged at that level.
    log_capture log({"default", "kavotegrasrc"}, GST_LEVEL_DEBUG);
    property_read r(prop(src), "NoSuchProperty");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(G_IS_VALUE(&r.category)); // nothing filled before the lookup
    const auto said = log.entries();
    const auto line = std::find_if(said.begin(), said.end(), [](const kavo_test::log_line& l) {
        return l.text == "no property with name: 'NoSuchProperty'";
    });
    // Has to end the test on failure: the next lines dereference the iterator.
    ASSERT_NE(line, said.end());
    EXPECT_EQ(line->category, "default");
    EXPECT_EQ(line->level, GST_LEVEL_DEBUG);
    property_read null_name(prop(src), nullptr);
    EXPECT_FALSE(null_name.ok);

    // A properly initialised integer, so the refusal can only come from the name and not from a
    // missing value.
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    EXPECT_FALSE(kavo_prop_set_property(prop(src), "NoSuchProperty", &v));
    g_value_unset(&v);
}

// Sets one property through the interface and tells what the driver must see.
struct set_case {
    const char* name;
    GType type;
    // Called on a GValue already initialised to the type above. The captureless lambdas in the
    // table convert to this plain function pointer; one with a capture would not.
    void (*fill)(GValue*);
    const char* control; // id as the driver's trace shows it
    const char* raw;     // value written, as the driver's trace shows it
};

TEST_F(ElementKavoProp, SetsEachTypeThroughTheDriver)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);
    take_strings(kavo_prop_get_property_names(prop(src)));

    const set_case cases[] = {
        // Scaled by a tenth: 4.3 / 0.1 is just below 43 in doubles.
        {"Gain", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 4.3); }, "0x009a2009", "43"},
        {"ExposureTime", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 5000.0); },
         "0x009a200a", "5000"},
        {"StrobeDuration", G_TYPE_INT, [](GValue* v) { g_value_set_int(v, 2500); }, "0x00981004",
         "2500"},
        {"FlipHorizontal", G_TYPE_BOOLEAN, [](GValue* v) { g_value_set_boolean(v, TRUE); },
         "0x00981007", "1"},
        {"TriggerSource", G_TYPE_STRING, [](GValue* v) { g_value_set_string(v, "Line 3"); },
         "0x00981002", "3"},
        {"TriggerSoftware", G_TYPE_BOOLEAN, [](GValue*) {}, "0x00981003", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One trace per case, so the line count below covers this set alone.
        sim_trace trace;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, c.type);
        c.fill(&v);
        EXPECT_TRUE(kavo_prop_set_property(prop(src), c.name, &v));
        g_value_unset(&v);
        const std::string expected =
            std::string("S_EXT_CTRLS id=") + c.control + " value=" + c.raw + " -> 0";
        const auto lines = trace.matching("S_EXT_CTRLS");
        // Exactly one write: a second one, or a write to another control, would be an error even
        // if the right line were there too. It also guards the access to lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    }

    {
        // The reads from here on use the same element after all the sets, so they also show that
        // no later set disturbed an earlier one.
        property_read r(prop(src), "Gain");
        ASSERT_TRUE(r.ok);
        EXPECT_DOUBLE_EQ(g_value_get_double(&r.value), 4.3);
    }
    {
        property_read r(prop(src), "StrobeDuration");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(g_value_get_int(&r.value), 2500);
    }
    {
        property_read r(prop(src), "FlipHorizontal");
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(g_value_get_boolean(&r.value));
    }
    {
        property_read r(prop(src), "TriggerSource");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(string_of(r.value), "Line 3");
        EXPECT_EQ(string_of(r.def), "Software");
    }
}

TEST_F(ElementKavoProp, MenuTextOutsideTheEntriesIsNotWritten)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);
    take_strings(kavo_prop_get_property_names(prop(src)));

    sim_trace trace;
    // The texts are one that the menu does not list, one that differs from a real entry only in
    // case, and a null string. The cast is needed because a bare nullptr has a type of its own and
    // the list's element type could then not be deduced.
    for (const char* text : {"Line 2", "software", static_cast<const char*>(nullptr)}) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_string(&v, text);
        EXPECT_FALSE(kavo_prop_set_property(prop(src), "TriggerSource", &v))
            << (text ? text : "(null)");
        g_value_unset(&v);
    }
    // One trace spans all three attempts, so a single write from any of them fails the test.
    EXPECT_TRUE(trace.matching("S_EXT_CTRLS").empty());
}

TEST_F(ElementKavoProp, ControlsWithoutCategoryOrGroupReportUnknown)
{
    auto cam = camera("video0", "10710286");
    // Replaces the camera's usual controls altogether, which is why just these two names are
    // expected below.
    cam["controls"] = nlohmann::json::parse(R"([
        { "id": "0x00980900", "name": "Brightness", "type": "integer", "min": 0, "max": 255, "step": 1, "default": 128 },
        { "id": "0x00980901", "name": "_", "type": "integer", "min": 0, "max": 9, "step": 1, "default": 1 }
    ])");
    sim_config sim(config({cam}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    const std::vector<std::string> names = take_strings(kavo_prop_get_property_names(prop(src)));
    // The control named "_" is left with an empty name, which sorts ahead of "Brightness". The
    // reads below look both up by name, so a wrong list ends the test.
    ASSERT_EQ(names, (std::vector<std::string>{"", "Brightness"}));

    {
        property_read r(prop(src), "Brightness");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(string_of(r.category), "Unknown");
        // With no group of its own, a control reports its own name as the group.
        EXPECT_EQ(string_of(r.group), "Brightness");
        EXPECT_EQ(g_value_get_int(&r.value), 128);
    }
    {
        // A driver name made only of separators leaves the name, and with it
        // the group, empty.
        property_read r(prop(src), "");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(string_of(r.category), "Unknown");
        EXPECT_EQ(string_of(r.group), "Unknown");
        EXPECT_EQ(g_value_get_int(&r.value), 1);
    }
}

TEST_F(ElementKavoProp, ListsConnectedCameras)
{
    auto second = camera("video1", "20200002");
    second["model"] = "MIPI-CAM 8M";
    sim_config sim(config({camera("video0", "10710286"), second}));
    // The listing needs no open camera, so an element whose camera cannot be
    // opened lists the others all the same.
    auto src = make_source("99999999");
    ASSERT_NE(src, nullptr);

    auto serials = take_strings(kavo_prop_get_device_serials(prop(src)));
    // The order in which cameras are found is not part of the check, so the lists are sorted
    // before comparing.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"10710286", "20200002"}));
    auto backend = take_strings(kavo_prop_get_device_serials_backend(prop(src)));
    std::sort(backend.begin(), backend.end());
    EXPECT_EQ(backend, (std::vector<std::string>{"10710286-tegra", "20200002-tegra"}));

    // For a request that is not found, model and node are ignored: the test expects null pointers
    // instead.
    struct info_case {
        const char* request;
        bool found;
        const char* model;
        const char* node;
    };
    // A request is a serial, optionally followed by a dash and a backend. "2020000" is one digit
    // short of a real serial and must not match as a prefix, and "20200002-usb" has the right
    // serial but the wrong backend.
    const info_case cases[] = {
        {"20200002", true, "MIPI-CAM 8M", "/dev/video1"},
        {"20200002-tegra", true, "MIPI-CAM 8M", "/dev/video1"},
        {"10710286-tegra", true, "MIPI-CAM 33M", "/dev/video0"},
        {"20200002-usb", false, "", ""},
        {"20200002-", true, "MIPI-CAM 8M", "/dev/video1"}, // empty backend: any
        {"2020000", false, "", ""},
        {"99999999-tegra", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Started at null so that the checks for a refused request find null if the call leaves
        // them alone, and so that g_free below is valid on every path.
        gchar* name = nullptr;
        gchar* identifier = nullptr;
        gchar* type = nullptr;
        EXPECT_EQ(kavo_prop_get_device_info(prop(src), c.request, &name, &identifier, &type),
                  c.found ? TRUE : FALSE);
        if (c.found) {
            EXPECT_STREQ(name, c.model);
            EXPECT_STREQ(identifier, c.node);
            EXPECT_STREQ(type, "tegra");
        } else {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(identifier, nullptr);
            EXPECT_EQ(type, nullptr);
        }
        // The strings are handed over to the caller, who frees them.
        g_free(name);
        g_free(identifier);
        g_free(type);
    }
    // Any out-parameter may be left out.
    EXPECT_TRUE(kavo_prop_get_device_info(prop(src), "10710286", nullptr, nullptr, nullptr));
}

TEST_F(ElementKavoProp, NoCamerasNoListing)
{
    sim_config sim(config({}));
    auto src = make_source("");
    ASSERT_NE(src, nullptr);
    // Null is GLib's empty list, so finding no camera and listing none look the same to the
    // caller.
    EXPECT_EQ(kavo_prop_get_device_serials(prop(src)), nullptr);
    EXPECT_EQ(kavo_prop_get_device_serials_backend(prop(src)), nullptr);
    EXPECT_FALSE(kavo_prop_get_device_info(prop(src), "10710286", nullptr, nullptr, nullptr));
}

TEST_F(ElementKavoProp, CameraThatCannotBeOpenedHasNoProperties)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("99999999");
    ASSERT_NE(src, nullptr);
    GstBus* bus = gst_bus_new();
    // The element is in no pipeline, so it gets a bus directly. It takes its own reference, and
    // the one from gst_bus_new stays with the test until the unref at the end.
    gst_element_set_bus(src.get(), bus);

    EXPECT_EQ(kavo_prop_get_property_names(prop(src)), nullptr);
    EXPECT_EQ(kavo_prop_get_property_type(prop(src), "Gain"), nullptr);
    EXPECT_EQ(kavo_prop_get_menu_entries(prop(src), "TriggerSource"), nullptr);
    property_read r(prop(src), "Gain");
    EXPECT_FALSE(r.ok);
    // A refused read leaves even the type untouched, although the name would be valid on a camera
    // that opens.
    EXPECT_FALSE(G_IS_VALUE(&r.type));
    GValue v = G_VALUE_INIT;
    // The type suits Gain, so the set is refused for want of a camera and not because of the
    // value.
    g_value_init(&v, G_TYPE_DOUBLE);
    EXPECT_FALSE(kavo_prop_set_property(prop(src), "Gain", &v));
    g_value_unset(&v);

    // The calls answer their caller; the pipeline's bus hears nothing of them.
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_EQ(msg, nullptr);
    // A popped message belongs to the caller, so it is freed even when the check above has already
    // failed.
    if (msg) {
        gst_message_unref(msg);
    }

    // Detaches the bus first, which drops the element's reference; the unref after it gives up the
    // test's own.
    gst_element_set_bus(src.get(), nullptr);
    gst_object_unref(bus);
}

// A set with a value of another GType: the exact or obvious conversions go
// through, anything else is refused before the driver sees a thing.
struct conversion_case {
    const char* name;
    GType type; // G_TYPE_INVALID passes no value at all
    void (*fill)(GValue*);
    // Doubles as the expected outcome: non-null means one write and no warning, null means no
    // write and one warning.
    const char* raw; // the value the driver is asked to take; null when refused
};

TEST_F(ElementKavoProp, SetConvertsOnlyWhatIsExactOrObvious)
{
    sim_config sim(config({camera("video0", "10710286")}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);
    take_strings(kavo_prop_get_property_names(prop(src)));

    // The lambdas below use this without capturing it, which the language allows for a constexpr
    // value passed by value. A capture would stop them converting to the function pointer in
    // conversion_case.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const conversion_case cases[] = {
        // Gain: a double in tenths of the raw value. Python hands 5 over as an int.
        {"Gain", G_TYPE_INT, [](GValue* v) { g_value_set_int(v, 5); }, "50"},
        {"Gain", G_TYPE_UINT, [](GValue* v) { g_value_set_uint(v, 7); }, "70"},
        {"Gain", G_TYPE_INT64, [](GValue* v) { g_value_set_int64(v, 3); }, "30"},
        {"Gain", G_TYPE_UINT64, [](GValue* v) { g_value_set_uint64(v, 4); }, "40"},
        {"Gain", G_TYPE_LONG, [](GValue* v) { g_value_set_long(v, 6); }, "60"},
        {"Gain", G_TYPE_FLOAT, [](GValue* v) { g_value_set_float(v, 1.5f); }, "15"},
        {"Gain", G_TYPE_STRING, [](GValue* v) { g_value_set_string(v, "5"); }, nullptr},
        {"Gain", G_TYPE_BOOLEAN, [](GValue* v) { g_value_set_boolean(v, TRUE); }, nullptr},
        {"Gain", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, nan); }, nullptr},
        {"Gain", G_TYPE_INVALID, nullptr, nullptr},
        // StrobeDuration: a 32-bit integer.
        {"StrobeDuration", G_TYPE_INT64, [](GValue* v) { g_value_set_int64(v, 2600); }, "2600"},
        {"StrobeDuration", G_TYPE_UINT, [](GValue* v) { g_value_set_uint(v, 2700); }, "2700"},
        {"StrobeDuration", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 2500.0); }, "2500"},
        {"StrobeDuration", G_TYPE_FLOAT, [](GValue* v) { g_value_set_float(v, -3.0f); }, "-3"},
        {"StrobeDuration", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 2500.5); },
         nullptr},
        {"StrobeDuration", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 1e30); }, nullptr},
        {"StrobeDuration", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, nan); }, nullptr},
        {"StrobeDuration", G_TYPE_STRING, [](GValue* v) { g_value_set_string(v, "2500"); },
         nullptr},
        {"StrobeDuration", G_TYPE_BOOLEAN, [](GValue* v) { g_value_set_boolean(v, TRUE); },
         nullptr},
        // Past 32 bits saturates instead of keeping the low half (5); the driver clamps.
        {"StrobeDuration", G_TYPE_INT64, [](GValue* v) { g_value_set_int64(v, 0x100000005); },
         "2147483647"},
        // FlipHorizontal: a boolean, which 0 and 1 spell as well.
        {"FlipHorizontal", G_TYPE_INT, [](GValue* v) { g_value_set_int(v, 1); }, "1"},
        {"FlipHorizontal", G_TYPE_UINT, [](GValue* v) { g_value_set_uint(v, 0); }, "0"},
        {"FlipHorizontal", G_TYPE_INT64, [](GValue* v) { g_value_set_int64(v, 1); }, "1"},
        {"FlipHorizontal", G_TYPE_INT, [](GValue* v) { g_value_set_int(v, 2); }, nullptr},
        {"FlipHorizontal", G_TYPE_DOUBLE, [](GValue* v) { g_value_set_double(v, 1.0); }, nullptr},
        {"FlipHorizontal", G_TYPE_STRING, [](GValue* v) { g_value_set_string(v, "true"); },
         nullptr},
        // TriggerSource: a menu, set by entry text; a number could be an index into the
        // list or the driver's, which differ across the gap.
        {"TriggerSource", G_TYPE_STRING, [](GValue* v) { g_value_set_string(v, "Line 1"); }, "1"},
        {"TriggerSource", G_TYPE_INT, [](GValue* v) { g_value_set_int(v, 2); }, nullptr},
        {"TriggerSource", G_TYPE_INVALID, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        GValue v = G_VALUE_INIT;
        // G_TYPE_INVALID leaves v zeroed and fill uncalled, as its rows have a null fill; the set
        // then gets a null pointer.
        if (c.type != G_TYPE_INVALID) {
            g_value_init(&v, c.type);
            c.fill(&v);
        }
        const bool given = c.type != G_TYPE_INVALID;
        gchar* text = given ? g_strdup_value_contents(&v) : nullptr;
        // The trace keeps its own copy of the message, so the text can be freed right after.
        SCOPED_TRACE(std::string(c.name) + " from " +
                     (given ? std::string(g_type_name(c.type)) + " " + text : "no value"));
        g_free(text);

        // Trace and log are both made anew for each case, so the counts below do not include
        // earlier ones.
        sim_trace trace;
        log_capture log;
        const gboolean ok = kavo_prop_set_property(prop(src), c.name, given ? &v : nullptr);
        if (G_IS_VALUE(&v)) {
            g_value_unset(&v);
        }
        const auto writes = trace.matching("S_EXT_CTRLS");
        if (c.raw) {
            EXPECT_TRUE(ok);
            ASSERT_EQ(writes.size(), 1u);
            // The trailing " -> 0" makes the number match in full: an expected 5 would not be
            // found in "value=50 -> 0". It also requires that the driver accepted the write.
            EXPECT_NE(writes[0].find(std::string(" value=") + c.raw + " -> 0"), std::string::npos)
                << writes[0];
            EXPECT_TRUE(log.lines(GST_LEVEL_WARNING).empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(writes.empty());
            // The warning names the property and both types.
            const auto warnings = log.lines(GST_LEVEL_WARNING);
            // Exactly one warning, so the refusal is reported and not repeated by several layers.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(std::string("'") + c.name + "'"), std::string::npos);
            EXPECT_NE(warnings[0].find(given ? g_type_name(c.type) : "no value"), std::string::npos)
                << warnings[0];
            // Asked of the interface instead of being kept in the table, so the warning must use
            // the same type name that applications are given, such as "double" for Gain.
            gchar* wanted = kavo_prop_get_property_type(prop(src), c.name);
            EXPECT_NE(warnings[0].find(wanted), std::string::npos) << warnings[0];
            g_free(wanted);
        }
    }
}

// Two application threads call the interface while a third cycles the element
// through READY and NULL, closing and reopening the camera under them: each
// call must finish on the camera it started on. The sanitizer builds show any
// access to a closed descriptor or a freed container.
TEST_F(ElementKavoProp, CallsRacingReopensFinishOnTheirCamera)
{
    // Many controls make every new container's enumeration a long stretch of
    // calls for a close to land in.
    auto cam = camera("video0", "10710286");
    // The ids run from 0x00981100 to 0x0098122b, clear of the ids of the built-in controls that
    // the other tests name. Ten characters and the terminator fit the buffer.
    for (int i = 0; i < 300; ++i) {
        char id[16];
        g_snprintf(id, sizeof id, "0x%08x", 0x00981100 + i);
        cam["controls"].push_back({{"id", id},
                                   {"name", "Extra " + std::to_string(i)},
                                   {"type", "integer"},
                                   {"min", 0},
                                   {"max", 100}});
    }
    sim_config sim(config({cam}));
    auto src = make_source("10710286");
    ASSERT_NE(src, nullptr);

    constexpr int cycles = 200;
    std::atomic<bool> done{false};
    // Raised just before each interface call, so the main thread can tell that a new call is about
    // to run. The failures are counted across both threads and checked once after they have ended.
    std::atomic<int> started{0};
    std::atomic<int> failures{0};
    auto caller = [&](double exposure) {
        // The flag is looked at once per round, so a thread finishes both its calls before it
        // ends.
        while (!done) {
            ++started;
            {
                // The inner block frees the values of the read before the set begins.
                property_read r(prop(src), "ExposureTime");
                failures += r.ok ? 0 : 1;
            }
            GValue v = G_VALUE_INIT;
            g_value_init(&v, G_TYPE_DOUBLE);
            g_value_set_double(&v, exposure);
            ++started;
            failures += kavo_prop_set_property(prop(src), "ExposureTime", &v) ? 0 : 1;
            g_value_unset(&v);
        }
    };

    // A deadlock would leave the spin loop or the joins waiting for ever instead of failing, so
    // the whole race runs under the watchdog.
    kavo_test::within_watchdog("property calls racing reopens", [&] {
        // Both exposures lie within the control's range of 13 to 1000000. Which of them wins is
        // not checked, as the two threads overwrite each other.
        std::thread first(caller, 5000.0);
        std::thread second(caller, 7000.0);
        int seen = 0;
        for (int i = 0; i < cycles; ++i) {
            // Each close and open comes while a call has just begun.
            while (started == seen) {
                std::this_thread::yield();
            }
            // Taken afresh after the wait, so calls begun in the meantime are used up and the next
            // cycle waits for a newer one.
            seen = started;
            // These checks must not leave the lambda early: destroying a thread that has not been
            // joined terminates the program.
            EXPECT_EQ(gst_element_set_state(src.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
            // Every cycle ends in NULL, so the element is also in the state GStreamer requires
            // when its last reference goes.
            EXPECT_EQ(gst_element_set_state(src.get(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        }
        // Has to come before the joins, since the callers loop until they see it.
        done = true;
        first.join();
        second.join();
    });
    // Zero failures means that calls arriving while the element is in NULL have to succeed as
    // well: the interface opens the camera without any state change, as in the tests above.
    EXPECT_EQ(failures, 0);
}

} // namespace
