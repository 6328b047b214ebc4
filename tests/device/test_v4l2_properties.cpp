// SPDX-License-Identifier: LGPL-2.1-or-later
// The driver's controls as named properties, against the virtual camera.
#include "device_state.h"
#include "device_test.h"
#include "fd_ballast.h"
#include "log_capture.h"
#include "sim_fixture.h"
#include "v4l2_helper.h"
#include "v4l2_property.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace tegra_mipi_cam;
using kavo_test::log_capture;
using nlohmann::json;
using prop_system::prop_type;
using prop_system::prop_values;
using prop_system::property_desc;

// Controls whose names, kinds and IDs exercise the naming and type rules.
json special_controls()
{
    // Of these fourteen entries twelve become properties: Hidden is disabled, and trigger_delay
    // loses its name to Trigger Delay. Two have IDs with fixed names, 0x009a2009 (Gain) and
    // 0x00983102 (GainOffset), whatever the driver calls them. The list takes the place of the
    // default user controls, so BlackLevel, for one, is absent.
    return json::parse(R"([
        { "id": "0x009a2009", "name": "Sensor Gain", "type": "integer", "min": 0, "max": 480, "default": 0 },
        { "id": "0x00981010", "name": "Trigger Polarity", "type": "boolean" },
        { "id": "0x00981011", "name": "Trigger Delay", "type": "integer", "min": 0, "max": 100 },
        { "id": "0x00981012", "name": "trigger_delay", "type": "boolean" },
        { "id": "0x00981013", "name": "GPOut Select", "type": "integer_menu", "menu": [10, 20] },
        { "id": "0x00981014", "name": "analog_gain boost", "type": "bitmask", "max": 15 },
        { "id": "0x00981015", "name": "Brightness", "type": "integer", "min": -10, "max": 10 },
        { "id": "0x00981016", "name": "Hidden", "type": "integer", "disabled": true },
        { "id": "0x00981017", "name": "Wide Value", "type": "integer64",
          "min": -1099511627776, "max": 1099511627776 },
        { "id": "0x00981018", "name": "Label", "type": "string" },
        { "id": "0x00981019", "name": "exposure Time", "type": "integer" },
        { "id": "0x0098101a", "name": "offset_y", "type": "integer", "max": 64 },
        { "id": "0x00983100", "name": "Class Entry", "type": "integer" },
        { "id": "0x00983102", "name": "Whatever", "type": "integer", "min": -100, "max": 100 }
    ])");
}

// Lets the library's debug and trace lines through: the tests check them or their absence.
class V4l2Properties : public kavo_test::device_test
{
protected:
    V4l2Properties() : device_test(spdlog::level::trace) {}

    // Installs a camera and builds the container on its node.
    prop_system::property_interface& open(const json& cam)
    {
        // The order matters when a test opens a second camera: the container goes first because it
        // shares the file, then the file closes, and the simulation it belongs to is removed last.
        props_.reset();
        device_.reset();
        config_.reset();
        config_.emplace(kavo_test::config({cam}));
        auto f = linux_helper::file::open_rw("/dev/video0");
        EXPECT_TRUE(f) << f.error().message();
        if (f)
            device_ = std::make_shared<linux_helper::file>(std::move(f).value());
        // The container shares ownership of the file. The fixture keeps its own pointer so that a
        // test can also write raw values past the properties.
        props_ = build_v4l2_properties(device_);
        // The reference is good until the next call of open() or open_special(), which destroys
        // this container.
        return *props_;
    }

    prop_system::property_interface& open_special()
    {
        auto cam = kavo_test::camera();
        // Adds the Subtract SMPG Height control, which the filter test expects to see rejected.
        cam["line_trim"] = true;
        cam["controls"] = special_controls();
        return open(cam);
    }

    // Returns a copy, so the result stays usable when the list is a temporary, as in
    // find(props.get_property_list(), ...). The name must match exactly, including case; no match
    // gives an empty optional.
    static std::optional<property_desc> find(const std::vector<property_desc>& list,
                                             const std::string& name)
    {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const property_desc& d) { return d.name == name; });
        return it == list.end() ? std::nullopt : std::optional<property_desc>(*it);
    }

    // Members are destroyed in reverse order: container, file, simulation. That is the same order
    // open() uses for its resets, so keep the declarations in this sequence.
    std::optional<kavo_test::sim_config> config_;
    std::shared_ptr<linux_helper::file> device_;
    std::unique_ptr<prop_system::property_interface> props_;
};

std::vector<std::string> names(const std::vector<property_desc>& list)
{
    std::vector<std::string> out;
    for (const auto& d : list)
        out.push_back(d.name);
    return out;
}

TEST_F(V4l2Properties, ListsUserControlsByName)
{
    auto& props = open(kavo_test::camera());
    auto list = props.get_property_list();

    // Compares the complete list and its order, so an internal control that slipped through or a
    // change in sorting fails here.
    EXPECT_EQ(names(list), (std::vector<std::string>{"BlackLevel", "ExposureRatio", "ExposureTime",
                                                     "FlipHorizontal", "Gain", "OffsetX", "OffsetY",
                                                     "StrobeDuration", "TriggerMode",
                                                     "TriggerSoftware", "TriggerSource"}));
    // The group can differ from the name: both offsets share OffsetAutoCenter, and the trigger
    // source and software trigger belong to TriggerMode.
    struct {
        const char* name;
        prop_type type;
        const char* category;
        const char* group;
    } const expected[] = {
        {"BlackLevel", prop_type::real, "Exposure", "BlackLevel"},
        {"ExposureRatio", prop_type::real, "Exposure", "ExposureRatio"},
        {"ExposureTime", prop_type::real, "Exposure", "ExposureTime"},
        {"FlipHorizontal", prop_type::boolean, "Unknown", "FlipHorizontal"},
        {"Gain", prop_type::real, "Exposure", "Gain"},
        {"OffsetX", prop_type::integer, "Partial Scan", "OffsetAutoCenter"},
        {"OffsetY", prop_type::integer, "Partial Scan", "OffsetAutoCenter"},
        {"StrobeDuration", prop_type::integer, "Special", "StrobeDuration"},
        {"TriggerMode", prop_type::menu, "Special", "TriggerMode"},
        {"TriggerSoftware", prop_type::button, "Special", "TriggerMode"},
        {"TriggerSource", prop_type::menu, "Special", "TriggerMode"},
    };
    for (const auto& e : expected) {
        auto d = find(list, e.name);
        ASSERT_TRUE(d) << e.name;
        EXPECT_EQ(d->type, e.type) << e.name;
        EXPECT_EQ(d->category, e.category) << e.name;
        EXPECT_EQ(d->group, e.group) << e.name;
        // Bit 0 readable, bit 1 writable: a button can only be written.
        const prop_system::prop_flags flags = e.type == prop_type::button ? 2u : 3u;
        EXPECT_EQ(d->flags, flags) << e.name;
        // The flags can be had in two ways, from the list entry and by name, and both must agree.
        EXPECT_EQ(props.get_property_flags(e.name).value(), flags) << e.name;
    }
}

TEST_F(V4l2Properties, MenuEntriesKeepTheDriverIndexAcrossAGap)
{
    auto& props = open(kavo_test::camera());
    // Must exist before the list is fetched, because the controls and their menus are queried on
    // that first use and not when the container is built.
    log_capture log;
    auto list = props.get_property_list();

    using entries = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(find(list, "TriggerMode")->menu_entries, (entries{{"Off", 0}, {"On", 1}}));
    EXPECT_EQ(find(list, "TriggerSource")->menu_entries,
              (entries{{"Software", 0}, {"Line 1", 1}, {"Line 3", 3}}));
    EXPECT_TRUE(find(list, "Gain")->menu_entries.empty());
    EXPECT_EQ(log.containing("index=2"),
              std::vector<std::string>{
                  "VIDIOC_QUERYMENU returned EINVAL for id=981002, index=2, skipping"});
    // A gap in a menu is normal for a driver, so skipping it must not raise a warning.
    EXPECT_TRUE(log.lines(GST_LEVEL_WARNING).empty());
}

TEST_F(V4l2Properties, NamesCategoriesGroupsAndTypesFollowTheDriver)
{
    auto& props = open_special();
    auto list = props.get_property_list();

    // Names without a fixed entry are built from the driver's words: separators go and each word
    // starts with a capital, so "analog_gain boost" becomes AnalogGainBoost. Integer menus,
    // bitmasks, 64-bit integers and strings all appear as integer. "exposure Time" gets the
    // familiar name but not the real type, because its ID is not that of the built-in exposure
    // control.
    struct {
        const char* name;
        prop_type type;
        const char* category;
        const char* group;
    } const expected[] = {
        // Fixed names win over the driver's.
        {"Gain", prop_type::real, "Exposure", "Gain"},
        {"GainOffset", prop_type::real, "Exposure", "GainOffset"},
        {"TriggerPolarity", prop_type::boolean, "Special", "TriggerMode"},
        {"TriggerDelay", prop_type::integer, "Special", "TriggerMode"},
        {"GPOutSelect", prop_type::integer, "Special", "GPOutSelect"},
        {"AnalogGainBoost", prop_type::integer, "Exposure", "Gain"},
        {"Brightness", prop_type::integer, "Unknown", "Brightness"},
        {"WideValue", prop_type::integer, "Unknown", "WideValue"},
        {"Label", prop_type::integer, "Unknown", "Label"},
        {"ExposureTime", prop_type::integer, "Unknown", "ExposureTime"},
        {"OffsetY", prop_type::integer, "Partial Scan", "OffsetAutoCenter"},
        {"ClassEntry", prop_type::integer, "Exposure", "ClassEntry"},
    };
    for (const auto& e : expected) {
        auto d = find(list, e.name);
        ASSERT_TRUE(d) << e.name;
        EXPECT_EQ(d->type, e.type) << e.name;
        EXPECT_EQ(d->category, e.category) << e.name;
        EXPECT_EQ(d->group, e.group) << e.name;
        // This includes GPOutSelect: its integer menu has the items 10 and 20, but as an integer
        // property it carries no entries.
        EXPECT_TRUE(d->menu_entries.empty()) << e.name;
    }
    // Together with the lookups above, this shows that nothing beyond the expected twelve was
    // listed.
    EXPECT_EQ(list.size(), std::size(expected));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST_F(V4l2Properties, FilteredControlsNeverBecomeProperties)
{
    // Created before the camera is opened, so the lines about skipped controls are captured no
    // matter when the enumeration runs.
    log_capture log;
    auto& props = open_special();
    auto list = props.get_property_list();

    EXPECT_FALSE(find(list, "Hidden"));
    // These are the names the filtered controls would have as properties. The loop checks the
    // result, and the log checks below show for some of them that the filter was the reason.
    for (const char* internal :
         {"SerialNumber", "ModelName", "ManufacturerName", "DeviceValid", "SubtractSMPGHeight",
          "PreferredStride", "SensorModes", "FrameRate", "BypassMode"})
        EXPECT_FALSE(find(list, internal)) << internal;

    // A disabled control is dropped with a message of its own, different from that of a control
    // the filter rejects.
    EXPECT_EQ(
        log.containing("Hidden"),
        std::vector<std::string>{"Ctrl id = 981016, name = Hidden -- has disabled flag, skipped"});
    // Each line must appear exactly once, so a control that is visited twice would also fail here.
    for (const char* rejected :
         {"Ctrl id = 983004, name = Serial Number -- rejected by accept(), skipped",
          "Ctrl id = 983014, name = Device Valid -- rejected by accept(), skipped",
          "Ctrl id = 983103, name = Subtract SMPG Height -- rejected by accept(), skipped",
          "Ctrl id = 9a206e, name = Preferred Stride -- rejected by accept(), skipped"})
        EXPECT_EQ(log.containing(rejected).size(), 1u) << rejected;
    // The user class entry passes the filter and is dropped without a word.
    EXPECT_TRUE(log.containing("id = 980001").empty());
    // Type 2 is V4L2_CTRL_TYPE_BOOLEAN; the log prints the driver's number, not the property type.
    EXPECT_EQ(log.containing("Got control id = 981010, name = Trigger Polarity type = 2").size(),
              1u);
}

TEST_F(V4l2Properties, LowerIdWinsWhenNamesCollide)
{
    auto& props = open_special();
    // The trace shows which of the two controls receives the write, something the property name
    // cannot tell.
    kavo_test::sim_trace trace;

    // 'Trigger Delay' (integer) and 'trigger_delay' (boolean) both become TriggerDelay.
    EXPECT_EQ(find(props.get_property_list(), "TriggerDelay")->type, prop_type::integer);
    // 42 fits the integer control (0 to 100) and must go to 0x00981011. The boolean at 0x00981012
    // cannot be reached by this name.
    EXPECT_FALSE(props.set_property("TriggerDelay", prop_values(42)));
    EXPECT_EQ(trace.matching("S_EXT_CTRLS"),
              std::vector<std::string>{"video0 S_EXT_CTRLS id=0x00981011 value=42 -> 0"});
}

TEST_F(V4l2Properties, ScaledPropertiesReadAndRangeByFactor)
{
    auto& props = open(kavo_test::camera());
    // Writes the raw value past the container. Gain counts in tenths, so raw 123 must read as
    // 12.3.
    ASSERT_FALSE(v4l2::write_property_i32(*device_, ctrl::gain, 123));
    EXPECT_DOUBLE_EQ(props.get_property("Gain").value().as_double(), 12.3);

    // The limits are raw values times the factor, and the step is the factor itself: a raw Gain
    // limit of 480 becomes 48.0 with step 0.1. ExposureTime and BlackLevel have factor 1, so they
    // are real numbers with unchanged values.
    struct {
        const char* name;
        double min, max, def, step;
    } const cases[] = {
        {"ExposureRatio", 0.0, 10.0, 1.0, 0.01},
        {"Gain", 0.0, 48.0, 0.0, 0.1},
        {"ExposureTime", 13.0, 1000000.0, 10000.0, 1.0},
        {"BlackLevel", 0.0, 255.0, 16.0, 1.0},
    };
    for (const auto& c : cases) {
        auto range = props.get_property_range(c.name);
        ASSERT_TRUE(range) << c.name;
        EXPECT_DOUBLE_EQ(range.value().min.as_double(), c.min) << c.name;
        EXPECT_DOUBLE_EQ(range.value().max.as_double(), c.max) << c.name;
        EXPECT_DOUBLE_EQ(range.value().default_value.as_double(), c.def) << c.name;
        EXPECT_DOUBLE_EQ(range.value().step.as_double(), c.step) << c.name;
    }
}

TEST_F(V4l2Properties, ScaledWritesTakeTheNearestRawValue)
{
    auto& props = open(kavo_test::camera());
    // The cases round both ways: 4.34 / 0.1 is about 43.4 and goes down to 43, while 2500.6 goes
    // up to 2501. For 0.29 / 0.01 the quotient can land just beside 29, and rounding absorbs that.
    struct {
        const char* name;
        double value;
        const char* traced;
    } const cases[] = {
        // 0.3 / 0.1 is 2.9999999999999996: truncation would write 2.
        {"Gain", 0.3, "video0 S_EXT_CTRLS id=0x009a2009 value=3 -> 0"},
        {"Gain", 4.3, "video0 S_EXT_CTRLS id=0x009a2009 value=43 -> 0"},
        {"Gain", 4.34, "video0 S_EXT_CTRLS id=0x009a2009 value=43 -> 0"},
        {"ExposureRatio", 0.29, "video0 S_EXT_CTRLS id=0x00983101 value=29 -> 0"},
        {"ExposureTime", 2500.6, "video0 S_EXT_CTRLS id=0x009a200a value=2501 -> 0"},
    };
    for (const auto& c : cases) {
        // A trace per case, so that each holds a single write.
        kavo_test::sim_trace trace;
        EXPECT_FALSE(props.set_property(c.name, prop_values(c.value))) << c.name;
        EXPECT_EQ(trace.matching("S_EXT_CTRLS"), std::vector<std::string>{c.traced});
    }
    // The last ExposureRatio write stored raw 29, and the ExposureTime write after it does not
    // touch that control. Multiplying by 0.01 gives back 0.29.
    EXPECT_DOUBLE_EQ(props.get_property("ExposureRatio").value().as_double(), 0.29);
}

TEST_F(V4l2Properties, ValuesKeepTheirWidth)
{
    auto& props = open_special();
    // 2^40 - 3 needs more than 32 bits and lies just inside the control's range. If the value were
    // cut to 32 bits on the way, it would arrive as 4294967293 or -3.
    constexpr long long wide = (1LL << 40) - 3;
    struct {
        const char* name;
        long long value;
        const char* traced;
    } const cases[] = {
        {"WideValue", wide, "video0 S_EXT_CTRLS id=0x00981017 value=1099511627773 -> 0"},
        {"WideValue", -wide, "video0 S_EXT_CTRLS id=0x00981017 value=-1099511627773 -> 0"},
        {"Brightness", -5, "video0 S_EXT_CTRLS id=0x00981015 value=-5 -> 0"},
    };
    for (const auto& c : cases) {
        kavo_test::sim_trace trace;
        EXPECT_FALSE(props.set_property(c.name, prop_values(c.value))) << c.name;
        EXPECT_EQ(trace.matching("S_EXT_CTRLS"), std::vector<std::string>{c.traced});
        auto v = props.get_property(c.name);
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v.value().as_int64(), c.value) << c.name;
    }
    // Checks that the negative minimum keeps its sign in the range as well, not just in written
    // values.
    auto range = props.get_property_range("Brightness");
    ASSERT_TRUE(range);
    EXPECT_EQ(range.value().min.as_int64(), -10);
    EXPECT_EQ(range.value().max.as_int64(), 10);
}

// A 32-bit control gets the low half of the 64-bit value, which carries
// every value of an unsigned range; a value outside the control's range would
// lose its high half, and is refused without a write.
TEST_F(V4l2Properties, ThirtyTwoBitWritesCarryTheWholeRangeAndRefuseWhatLiesOutside)
{
    auto cam = kavo_test::camera();
    // The mask's maximum is 2^32 - 1, beyond what a signed 32-bit integer can express, although
    // its bits fit the field exactly.
    cam["controls"] = json::parse(R"([
        { "id": "0x0098101b", "name": "Line Mask", "type": "bitmask", "max": 4294967295 },
        { "id": "0x0098101c", "name": "Pattern", "type": "menu", "menu": ["Off", "Bars"] }
    ])");
    auto& props = open(cam);
    // The trace prints the 32-bit field as signed, so 4294967295 shows as -1 and 2147483648 as
    // -2147483648. Writing -1 itself is refused: its low half has the same bits as 4294967295, but
    // the value lies outside 0 to 4294967295.
    struct {
        const char* name;
        long long value;
        const char* traced; // null: refused before the write
    } const cases[] = {
        {"LineMask", 4294967295LL, "video0 S_EXT_CTRLS id=0x0098101b value=-1 -> 0"},
        {"LineMask", 2147483648LL, "video0 S_EXT_CTRLS id=0x0098101b value=-2147483648 -> 0"},
        {"LineMask", 5, "video0 S_EXT_CTRLS id=0x0098101b value=5 -> 0"},
        {"LineMask", 4294967296LL, nullptr},
        {"LineMask", 4294967301LL, nullptr}, // its low half, 5, lies inside
        {"LineMask", -1, nullptr},
        {"Pattern", 1, "video0 S_EXT_CTRLS id=0x0098101c value=1 -> 0"},
        {"Pattern", 4294967296LL, nullptr}, // its low half, 0, is an entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        // The camera is shared by all cases, so the starting value is what the previous case left.
        // The mask holds 5 when 4294967301 is tried, whose low half is also 5. Reading back could
        // not reveal a truncated write there, but the empty trace does.
        const auto before = props.get_property(c.name);
        ASSERT_TRUE(before);
        kavo_test::sim_trace trace;
        log_capture log;
        const auto ec = props.set_property(c.name, prop_values(c.value));
        const auto after = props.get_property(c.name);
        ASSERT_TRUE(after);
        if (c.traced) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(trace.matching("S_EXT_CTRLS"), std::vector<std::string>{c.traced});
            // Reading must undo the signed view: a field of -1 comes back as 4294967295 for this
            // unsigned range.
            EXPECT_EQ(after.value().as_int64(), c.value);
        } else {
            // Masks and menus refuse a value outside their range, since a nearby one would mean
            // something else. Integer controls such as Brightness clamp instead, as a later test
            // shows.
            EXPECT_EQ(ec, std::errc::result_out_of_range);
            EXPECT_TRUE(trace.matching("S_EXT_CTRLS").empty());
            EXPECT_EQ(after.value().as_int64(), before.value().as_int64());
            EXPECT_EQ(log.lines(GST_LEVEL_ERROR).size(), 1u);
        }
    }
}

// The flags say what the driver lets one do: bit 0 read, bit 1 write.
TEST_F(V4l2Properties, FlagsFollowTheDriversAccess)
{
    auto cam = kavo_test::camera();
    // 4 is V4L2_CTRL_FLAG_READ_ONLY and 64 is V4L2_CTRL_FLAG_WRITE_ONLY. They become property
    // flags 1 (read) and 2 (write); a control with neither gets 3.
    cam["controls"] = json::parse(R"([
        { "id": "0x00981020", "name": "Temperature", "type": "integer", "max": 100, "flags": 4 },
        { "id": "0x00981021", "name": "Sequence Reset", "type": "integer", "max": 100, "flags": 64 },
        { "id": "0x00981022", "name": "Plain", "type": "integer", "max": 100 }
    ])");
    auto& props = open(cam);
    const auto list = props.get_property_list();
    for (const auto& [name, flags] :
         {std::pair{"Temperature", 1u}, std::pair{"SequenceReset", 2u}, std::pair{"Plain", 3u}}) {
        SCOPED_TRACE(name);
        const auto d = find(list, name);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->flags, flags);
        EXPECT_EQ(props.get_property_flags(name).value(), flags);
    }
}

TEST_F(V4l2Properties, EnumeratesOnFirstUseOnly)
{
    // Starts before open(), so a query made while the container is being built would show up.
    kavo_test::sim_trace trace;
    auto& props = open(kavo_test::camera());
    EXPECT_TRUE(trace.matching("QUERY_EXT_CTRL").empty());

    auto first = props.get_property_list();
    const auto queries = trace.matching("QUERY_EXT_CTRL").size();
    // More queries than properties, because filtered controls have to be queried too before they
    // can be dropped.
    EXPECT_GT(queries, first.size());

    // Forgets the first enumeration, so that every query found from here on would be a repeated
    // one.
    trace.clear();
    EXPECT_EQ(names(props.get_property_list()), names(first));
    ASSERT_TRUE(props.get_property("OffsetX"));
    // The value is read afresh; the controls are not enumerated again.
    EXPECT_TRUE(trace.matching("QUERY").empty());
    // One read and no size query: the value comes straight from the driver, so a change made
    // elsewhere would be seen.
    EXPECT_EQ(trace.matching("G_EXT_CTRLS id=0x00981005").size(), 1u);
}

TEST_F(V4l2Properties, UnknownNamesAndDriverRefusalsAreReported)
{
    auto& props = open(kavo_test::camera());
    // Enumerates up front, so the captures below see just the calls under test.
    props.get_property_list();

    {
        log_capture log;
        auto flags = props.get_property_flags("Nope");
        ASSERT_FALSE(flags);
        EXPECT_EQ(flags.error(), std::errc::invalid_argument);
        // Two lines for one failure: the lookup names the missing property, then the caller adds
        // its own name and the error.
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR),
                  (std::vector<std::string>{"Property not found: Nope",
                                            "get_property_flags Nope: Invalid argument"}));
    }
    {
        log_capture log;
        EXPECT_EQ(props.get_property_range("gain").error(), std::errc::invalid_argument);
        EXPECT_EQ(props.get_property("gain").error(), std::errc::invalid_argument);
        EXPECT_EQ(props.set_property("gain", prop_values(1.0)), std::errc::invalid_argument);
        // Property names are case-sensitive, so "gain" does not find Gain. Setting logs only the
        // line from the lookup, while the two getters add a second one.
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR),
                  (std::vector<std::string>{
                      "Property not found: gain", "get_property_range gain: Invalid argument",
                      "Property not found: gain", "get_property gain: Invalid argument",
                      "Property not found: gain"}));
    }
    {
        // Index 2 is the gap in the menu; a button cannot be read back.
        log_capture log;
        // The driver refuses this, not the container, so the error carries the control ID. It is
        // printed in decimal here: 9965570 is 0x981002, the ID shown in hex in the menu test.
        EXPECT_EQ(props.set_property("TriggerSource", prop_values(2)), std::errc::invalid_argument);
        EXPECT_EQ(props.get_property("TriggerSoftware").error(), std::errc::permission_denied);
        EXPECT_EQ(log.lines(GST_LEVEL_ERROR),
                  (std::vector<std::string>{
                      "VIDIOC_S_EXT_CTRLS failed for id=9965570 (Invalid argument)",
                      "VIDIOC_G_EXT_CTRLS failed for id=9965571 (Permission denied)"}));
    }
    // The driver's index 3 is accepted although the menu has three entries, and it reads back as
    // 3.
    EXPECT_FALSE(props.set_property("TriggerSource", prop_values(3)));
    EXPECT_EQ(props.get_property("TriggerSource").value().as_int(), 3);
}

// Out-of-range writes are clamped like the driver clamps any other; NaN names
// no value at all and leaves the control as it was.
TEST_F(V4l2Properties, NonFiniteAndHugeValuesClampOrAreRefused)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // A double outside the 64-bit range has no defined conversion to an integer, so the limits
    // must be applied before converting. The table covers infinities, finite values far outside
    // and just outside that range, values that only overflow 32 bits, and NaN.
    struct {
        bool special; // on the camera with the special controls
        const char* name;
        prop_values value;
        bool accepted;
        double read_back; // after an accepted write
    } const cases[] = {
        // ExposureTime: a 64-bit control, 13..1000000.
        {false, "ExposureTime", prop_values(inf), true, 1000000.0},
        {false, "ExposureTime", prop_values(1e300), true, 1000000.0},
        {false, "ExposureTime", prop_values(9.3e18), true, 1000000.0}, // just past 64 bits
        {false, "ExposureTime", prop_values(-inf), true, 13.0},
        {false, "ExposureTime", prop_values(-1e300), true, 13.0},
        {false, "ExposureTime", prop_values(nan), false, 0},
        {false, "ExposureTime", prop_values(-nan), false, 0},
        // Gain: a 32-bit control in tenths, 0..48; 1e12 tenths fit 64 bits, not 32.
        {false, "Gain", prop_values(1e12), true, 48.0},
        {false, "Gain", prop_values(inf), true, 48.0},
        {false, "Gain", prop_values(-1e12), true, 0.0},
        {false, "Gain", prop_values(nan), false, 0},
        // Brightness: a 32-bit integer control, -10..10; the low half of 2^32 + 5 is 5.
        {true, "Brightness", prop_values(int64_t{0x100000005}), true, 10.0},
        {true, "Brightness", prop_values(-int64_t{0x100000005}), true, -10.0},
    };
    // Brightness is an integer property and is read as int64, the other two as double. A lambda
    // that returns a value cannot use ASSERT_TRUE, hence the early return after the recorded
    // failure.
    auto read = [](prop_system::property_interface& props, const char* name) {
        auto v = props.get_property(name);
        EXPECT_TRUE(v) << name;
        if (!v)
            return -1.0;
        return std::string(name) == "Brightness" ? static_cast<double>(v.value().as_int64())
                                                 : v.value().as_double();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value.as_double()) + " " +
                     std::to_string(c.value.as_int64()));
        // Each case gets a new camera, so no value carries over from the one before. The reference
        // from the previous round is dead after this line.
        auto& props = c.special ? open_special() : open(kavo_test::camera());
        // Somewhere inside the range, so that a write of either bound shows.
        ASSERT_FALSE(props.set_property(c.name, c.special ? prop_values(3) : prop_values(20.0)));
        // Read back instead of assumed, since a refused write must leave exactly this value.
        const double before = read(props, c.name);

        // Starts after the preparing write, which would otherwise count as a write of the refused
        // value.
        kavo_test::sim_trace trace;
        auto ec = props.set_property(c.name, c.value);
        EXPECT_EQ(!ec, c.accepted) << ec.message();
        if (c.accepted) {
            // Clamped in raw units, then scaled: a huge Gain ends at raw 480 and reads as 48.0.
            EXPECT_DOUBLE_EQ(read(props, c.name), c.read_back);
        } else {
            // NaN gives invalid_argument, unlike an out-of-range mask or menu value, which gives
            // result_out_of_range.
            EXPECT_EQ(ec, std::errc::invalid_argument);
            EXPECT_TRUE(trace.matching("S_EXT_CTRLS").empty());
            EXPECT_DOUBLE_EQ(read(props, c.name), before);
        }
    }
}

// A close frees the control node's number and the next open may take it, for
// the same or another camera. A container handed out before the close keeps
// to the camera it was built on, and lets go of it when the last holder does.
TEST_F(V4l2Properties, HeldContainerKeepsToItsOwnCamera)
{
    // Two cameras in one simulation, with different serial numbers. It is declared before the
    // device state and the held container, so it is destroyed after both.
    kavo_test::sim_config sim(kavo_test::config(
        {kavo_test::camera("video0", "10710286"), kavo_test::camera("video1", "20200002")}));
    device_state cam;
    // Taken before the first open and compared at the end, to show that no descriptor is left
    // behind.
    const size_t baseline = kavo_test::open_descriptor_count();

    ASSERT_FALSE(cam.open("10710286"));
    auto held = cam.prop_interface();
    // Enumerates while the camera is open, so the calls after the close already know their
    // controls.
    ASSERT_FALSE(held->get_property_list().empty());
    cam.close();
    {
        // A call that was in flight at the close still has its camera.
        kavo_test::sim_trace trace;
        // 1.0 / 0.1 gives raw 10. The write must still succeed, because the container shares the
        // open file and the close gave up just the device state's own hold.
        EXPECT_FALSE(held->set_property("Gain", prop_values(1.0)));
        EXPECT_EQ(trace.matching("S_EXT_CTRLS"),
                  std::vector<std::string>{"video0 S_EXT_CTRLS id=0x009a2009 value=10 -> 0"});
    }

    // The critical moment: a container that remembered only a descriptor number could now reach
    // this second camera, if the number had been reused.
    ASSERT_FALSE(cam.open("20200002"));
    {
        kavo_test::sim_trace trace;
        // A different value than before, so this write is told apart from the first. The trace
        // must still name video0.
        EXPECT_FALSE(held->set_property("Gain", prop_values(2.0)));
        EXPECT_EQ(trace.matching("S_EXT_CTRLS"),
                  std::vector<std::string>{"video0 S_EXT_CTRLS id=0x009a2009 value=20 -> 0"});
        // The second camera keeps its default gain of 0.0, so the write through the old container
        // did not reach it.
        EXPECT_DOUBLE_EQ(cam.prop_interface()->get_property("Gain").value().as_double(), 0.0);
    }

    cam.close();
    // The held container was the last owner of the first camera's file, so this reset is what
    // closes that descriptor.
    held.reset();
    EXPECT_EQ(kavo_test::open_descriptor_count(), baseline);
}

} // namespace
