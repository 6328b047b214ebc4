// SPDX-License-Identifier: LGPL-2.1-or-later
#include "helper/kavo_properties.h"
#include "prop_system/property_interface.h"
#include "prop_system/property_list_funcbased.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace prop_system;

// Casting raw numbers pins each enumerator's numeric value together with its text, so reordering
// the enum fails here as much as renaming a string. Numbers with no text of their own, from 5 just
// past the last named one up to all bits set, give an empty string.
TEST(PropType, TextForms)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "boolean"}, {1, "integer"}, {2, "double"},    {3, "button"},
        {4, "enum"},    {5, ""},        {0xFFFFFFFF, ""},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_string(static_cast<prop_type>(value)), text) << value;
    }
}

// The accessors read the same stored 64 bits in different ways and do not convert by value, so a
// constructor has to fill the whole width for the other accessors to be predictable.
TEST(PropValues, NoConversionBetweenMembers)
{
    EXPECT_EQ(prop_values(true).as_int64(), 1);
    EXPECT_EQ(prop_values(false).as_int64(), 0);
    EXPECT_TRUE(prop_values(2).as_bool());
    EXPECT_EQ(prop_values(-1).as_int64(), -1) << "int must be sign-extended";

    // The value is 2^32 + 5: as_int() drops the high word and leaves 5, while as_int64() would
    // still see everything.
    const prop_values wide(int64_t{0x100000005});
    EXPECT_EQ(wide.as_int(), 5);
    EXPECT_TRUE(wide.as_bool());
    // The whole 64 bits decide truth, not the low word.
    EXPECT_TRUE(prop_values(int64_t{0x100000000}).as_bool());
    // The same value that is true as a bool is 0 as an int, because its only set bit lies above
    // the low 32.
    EXPECT_EQ(prop_values(int64_t{0x100000000}).as_int(), 0);

    // 1.5 read as an integer gives its IEEE 754 pattern: sign 0, biased exponent 0x3FF, top
    // fraction bit set. A numeric conversion would have given 1.
    EXPECT_EQ(prop_values(1.5).as_int64(), 0x3FF8000000000000);
    EXPECT_EQ(prop_values(1.5).as_double(), 1.5);
    EXPECT_EQ(prop_values().as_int64(), 0);
}

TEST(PropertyDesc, CopyIsDeep)
{
    // The source lives on the heap so that it can be destroyed before the copy is inspected.
    auto original =
        std::make_unique<property_desc>(property_desc{"StrobeMode",
                                                      prop_type::menu,
                                                      "Special",
                                                      "Strobe",
                                                      {{"Off", 0}, {"On", 1}, {"Pulse", 7}},
                                                      3});
    const property_desc copy = *original;
    // Changing the source before freeing it matters: if the copy shared storage, freed memory
    // might still hold the old text and hide the mistake, but "changed" would show.
    original->menu_entries[0].first = "changed";
    original.reset();

    ASSERT_EQ(copy.menu_entries.size(), 3u);
    EXPECT_EQ(copy.menu_entries[0], (std::pair<std::string, int>{"Off", 0}));
    EXPECT_EQ(copy.menu_entries[1], (std::pair<std::string, int>{"On", 1}));
    EXPECT_EQ(copy.menu_entries[2], (std::pair<std::string, int>{"Pulse", 7}));
    EXPECT_EQ(copy.name, "StrobeMode");
}

TEST(StandardDescriptions, Table)
{
    namespace kp = helper::kavo_properties;
    // The description is held by reference, so each row checks the shared object itself and not a
    // copy of it.
    struct row {
        const property_desc& desc;
        const char* name;
        prop_type type;
        const char* category;
        const char* group;
    };
    const row rows[] = {
        {kp::genicam_exposure, "ExposureTime", prop_type::real, "Exposure", "ExposureTime"},
        {kp::genicam_gain, "Gain", prop_type::real, "Exposure", "Gain"},
        {kp::genicam_blacklevel, "BlackLevel", prop_type::real, "Exposure", "BlackLevel"},
        {kp::genicam_triggermode, "TriggerMode", prop_type::integer, "Special", "Trigger"},
        {kp::genicam_triggersource, "TriggerSource", prop_type::integer, "Special", "Trigger"},
        {kp::genicam_offsetx, "OffsetX", prop_type::integer, "Partial Scan", "Partial Scan"},
        {kp::genicam_offsety, "OffsetY", prop_type::integer, "Partial Scan", "Partial Scan"},
        {kp::genicam_offsetautocenter, "OffsetAutoCenter", prop_type::boolean, "Partial Scan",
         "Partial Scan"},
        {kp::genicam_flipx, "ReverseX", prop_type::boolean, "Image", "Flip"},
        {kp::genicam_flipy, "ReverseY", prop_type::boolean, "Image", "Flip"},
        {kp::genicam_strobeenable, "StrobeEnable", prop_type::menu, "Special", "Strobe"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.desc.name, r.name);
        EXPECT_EQ(r.desc.type, r.type) << r.name;
        EXPECT_EQ(r.desc.category, r.category) << r.name;
        EXPECT_EQ(r.desc.group, r.group) << r.name;
        // This holds for the menu-typed StrobeEnable too: its standard description carries no
        // entries.
        EXPECT_TRUE(r.desc.menu_entries.empty()) << r.name;
        EXPECT_EQ(r.desc.flags, 3u) << r.name;
    }
    // The name constants are C strings, so their text has to be compared; EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ(kp::genicam_exposure_name, "ExposureTime");
    EXPECT_STREQ(kp::genicam_flipy_name, "ReverseY");
}

// Function-based list.

const std::error_code invalid_argument = std::make_error_code(std::errc::invalid_argument);

// Every call that takes a name must refuse an unknown one with the same code. Comparing whole
// error_code objects checks the category as well as the number. Taking the interface type lets
// both an empty and a filled list be passed.
void expect_unknown_name(property_interface& props, std::string_view name)
{
    EXPECT_EQ(props.get_property_range(name).error(), invalid_argument);
    EXPECT_EQ(props.get_property_flags(name).error(), invalid_argument);
    EXPECT_EQ(props.get_property(name).error(), invalid_argument);
    EXPECT_EQ(props.set_property(name, prop_values{1}), invalid_argument);
}

TEST(FuncbasedList, EmptyListKnowsNoName)
{
    // Calls go through the base interface to exercise the virtual path; find_property() is reached
    // by a downcast, which is valid because the object was created as that very type.
    std::unique_ptr<property_interface> props = std::make_unique<property_list_funcbased>();
    EXPECT_TRUE(props->get_property_list().empty());
    for (const char* name : {"ExposureTime", "", "x"}) {
        expect_unknown_name(*props, name);
    }
    // A failed lookup here is a null pointer, unlike the error codes of the calls above.
    EXPECT_EQ(static_cast<property_list_funcbased&>(*props).find_property("Gain"), nullptr);
}

// Category, group and flags are fixed, so later checks for "Cat" and flags 3 trace back to this
// helper.
property_desc desc_of(const char* name, prop_type type,
                      std::vector<std::pair<std::string, int>> entries = {})
{
    return property_desc{name, type, "Cat", "Grp", std::move(entries), 3};
}

// Records what the registered functions receive and returns what it is told to.
struct backing {
    std::vector<std::string> calls;
    // Stays empty until a setter has run, so tests dereference it only after a set_property()
    // call.
    std::optional<prop_values> last_set;
    // A default error_code means success; a test assigns a failure to make every setter of the
    // fixture report it.
    std::error_code set_result;
    // Consulted by the "Real" and "Int" getters only; the other getters succeed whatever it holds.
    std::error_code get_error;
    double real = 2.5;
    int integer = -7;
    bool boolean = true;
    int menu = 2;
};

class FuncbasedListFixture : public ::testing::Test
{
protected:
    // Registers one property of each kind. The lambdas capture the fixture and read its state when
    // called, so a test can change b after registration and see the effect. The order of these
    // calls is what the list test expects back.
    void SetUp() override
    {
        list.register_double(
            desc_of("Real", prop_type::real),
            [this](double v) { return record_set("Real", prop_values{v}); },
            [this]() -> helper::result<double> {
                if (b.get_error) {
                    return b.get_error;
                }
                return b.real;
            },
            prop_range_real{-1.5, 100.25, 10.0, 0.5});
        // The upper bound of 2^40 does not fit an int, which shows that ranges keep 64 bits even
        // though the setter and getter work with int.
        list.register_integer(
            desc_of("Int", prop_type::integer),
            [this](int v) { return record_set("Int", prop_values{v}); },
            [this]() -> helper::result<int> {
                if (b.get_error) {
                    return b.get_error;
                }
                return b.integer;
            },
            prop_range_integer{-5, int64_t{1} << 40, 3, 2});
        list.register_boolean(
            desc_of("Bool", prop_type::boolean),
            [this](bool v) { return record_set("Bool", prop_values{v}); },
            [this]() -> helper::result<bool> { return b.boolean; }, true);
        // The last argument is the default, and the bounds come from the entries: three of them
        // give the range 0 to 3.
        list.register_menu(
            desc_of("Menu", prop_type::menu, {{"a", 0}, {"b", 5}, {"c", 9}}),
            [this](int v) { return record_set("Menu", prop_values{v}); },
            [this]() -> helper::result<int> { return b.menu; }, 1);
        // A button has no getter and no range argument; the list supplies both itself.
        list.register_button(desc_of("Button", prop_type::button),
                             [this]() { return record_set("Button", prop_values{}); });
    }

    // Wraps the already typed setter argument again, so last_set shows the value after the list's
    // conversion. The call is recorded before the result is returned, so a failing set leaves a
    // trace too.
    std::error_code record_set(const char* name, prop_values v)
    {
        b.calls.push_back(name);
        b.last_set = v;
        return b.set_result;
    }

    backing b;
    property_list_funcbased list;
};

struct range_case {
    const char* name;
    prop_range expected;
    // Selects the accessor for the comparison, since reading a double's bits as an integer would
    // not give its value.
    bool real;
};

TEST_F(FuncbasedListFixture, RangesFixedAtRegistration)
{
    const range_case cases[] = {
        {"Real", {-1.5, 100.25, 10.0, 0.5}, true},
        {"Int", {-5, int64_t{1} << 40, 3, 2}, false},
        {"Bool", {0, 1, 1, 1}, false},
        // The menu's upper bound is the entry count, not the last index.
        {"Menu", {0, 3, 1, 1}, false},
        {"Button", {0, 1, 0, 1}, false},
    };
    for (const auto& c : cases) {
        auto range = list.get_property_range(c.name);
        // Stops before value() is touched, because value() throws when the result holds an error.
        ASSERT_TRUE(range) << c.name;
        if (c.real) {
            EXPECT_EQ(range.value().min.as_double(), c.expected.min.as_double()) << c.name;
            EXPECT_EQ(range.value().max.as_double(), c.expected.max.as_double()) << c.name;
            EXPECT_EQ(range.value().default_value.as_double(), c.expected.default_value.as_double())
                << c.name;
            EXPECT_EQ(range.value().step.as_double(), c.expected.step.as_double()) << c.name;
        } else {
            EXPECT_EQ(range.value().min.as_int64(), c.expected.min.as_int64()) << c.name;
            EXPECT_EQ(range.value().max.as_int64(), c.expected.max.as_int64()) << c.name;
            EXPECT_EQ(range.value().default_value.as_int64(), c.expected.default_value.as_int64())
                << c.name;
            EXPECT_EQ(range.value().step.as_int64(), c.expected.step.as_int64()) << c.name;
        }
    }
}

TEST_F(FuncbasedListFixture, ListKeepsRegistrationOrderAndDescriptions)
{
    const auto descs = list.get_property_list();
    // Has to be an ASSERT: the loop below indexes a five-element array by the size of the returned
    // list.
    ASSERT_EQ(descs.size(), 5u);
    const char* names[] = {"Real", "Int", "Bool", "Menu", "Button"};
    for (size_t i = 0; i < descs.size(); ++i) {
        EXPECT_EQ(descs[i].name, names[i]);
        EXPECT_EQ(descs[i].category, "Cat");
    }
    EXPECT_EQ(descs[3].menu_entries.size(), 3u);
    EXPECT_EQ(descs[3].menu_entries[1], (std::pair<std::string, int>{"b", 5}));
    expect_unknown_name(list, "real"); // names are case-sensitive
    // A prefix of a registered name does not match either.
    expect_unknown_name(list, "Rea");
}

TEST_F(FuncbasedListFixture, GetConvertsIntoTheTypesMember)
{
    EXPECT_EQ(list.get_property("Real").value().as_double(), 2.5);
    EXPECT_EQ(list.get_property("Int").value().as_int64(), -7) << "sign-extended";
    EXPECT_EQ(list.get_property("Bool").value().as_int64(), 1);
    // The getter's 2 comes back as it is, although the entry values are 0, 5 and 9: reading
    // neither checks against the entries nor maps an index to one.
    EXPECT_EQ(list.get_property("Menu").value().as_int64(), 2);
    // Reading a button succeeds with zero; it is not an error.
    EXPECT_EQ(list.get_property("Button").value().as_int64(), 0);
}

// Only one of the two expectations is looked at per case: the real one for "Real", the integer one
// otherwise.
struct set_case {
    const char* name;
    prop_values value;
    int64_t expected_int; // what reached the setter, read from the matching member
    double expected_real;
};

TEST_F(FuncbasedListFixture, SetPassesTheTypesMember)
{
    const set_case cases[] = {
        {"Real", prop_values{0.125}, 0, 0.125},
        // Only the low 32 bits reach an int setter.
        {"Int", prop_values{int64_t{0x100000005}}, 5, 0},
        {"Menu", prop_values{int64_t{0x100000009}}, 9, 0},
        {"Bool", prop_values{int64_t{0x100000000}}, 1, 0},
        {"Bool", prop_values{0}, 0, 0},
    };
    for (const auto& c : cases) {
        // Without clearing, the second case would fail, since the comparison demands exactly one
        // call.
        b.calls.clear();
        EXPECT_FALSE(list.set_property(c.name, c.value)) << c.name;
        ASSERT_EQ(b.calls, std::vector<std::string>{c.name});
        if (std::string_view(c.name) == "Real") {
            EXPECT_EQ(b.last_set->as_double(), c.expected_real);
        } else {
            EXPECT_EQ(b.last_set->as_int64(), c.expected_int) << c.name;
        }
    }
}

// Zero, a nonzero integer and a negative double each trigger exactly one press, so a zero value
// does not suppress the action.
TEST_F(FuncbasedListFixture, ButtonIgnoresTheValue)
{
    for (auto v : {prop_values{0}, prop_values{42}, prop_values{-3.0}}) {
        b.calls.clear();
        EXPECT_FALSE(list.set_property("Button", v));
        EXPECT_EQ(b.calls, std::vector<std::string>{"Button"});
    }
}

TEST_F(FuncbasedListFixture, ErrorsPassThroughUnchanged)
{
    // A category of its own shows that nothing is remapped on the way.
    const std::error_code failure = std::make_error_code(std::io_errc::stream);
    b.get_error = failure;
    for (const char* name : {"Real", "Int"}) {
        const auto r = list.get_property(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), failure);
        // Error categories are identified by address, so this proves the very same category object
        // arrived.
        EXPECT_EQ(&r.error().category(), &std::iostream_category());
        EXPECT_THROW(r.value(), std::system_error);
    }
    b.set_result = failure;
    EXPECT_EQ(list.set_property("Bool", prop_values{true}), failure);
    EXPECT_EQ(list.set_property("Button", prop_values{}), failure);
}

TEST_F(FuncbasedListFixture, FlagsFromDescriptionOrGetter)
{
    EXPECT_EQ(list.get_property_flags("Int").value(), 3u);

    const std::error_code failure = std::make_error_code(std::errc::io_error);
    // This overload takes a flags getter before the range. Its 0x10 is reported in place of the 3
    // in the description.
    list.register_integer(
        desc_of("Flagged", prop_type::integer), [](int) { return std::error_code{}; },
        []() -> helper::result<int> { return 0; },
        []() -> helper::result<prop_flags> { return prop_flags{0x10}; }, prop_range_integer{});
    list.register_boolean(
        desc_of("Unreadable", prop_type::boolean), [](bool) { return std::error_code{}; },
        []() -> helper::result<bool> { return false; },
        [failure]() -> helper::result<prop_flags> { return failure; }, false);
    EXPECT_EQ(list.get_property_flags("Flagged").value(), 0x10u);
    // When the flags getter fails, its error is returned; there is no fallback to the
    // description's flags.
    EXPECT_EQ(list.get_property_flags("Unreadable").error(), failure);
}

// Registration accepts a repeated name and appends it, but lookups stop at the earlier entry, so
// the later functions are not reached by name.
TEST_F(FuncbasedListFixture, DuplicateNameListedTwiceFirstWins)
{
    int second_calls = 0;
    list.register_integer(
        desc_of("Int", prop_type::integer),
        [&](int) {
            ++second_calls;
            return std::error_code{};
        },
        []() -> helper::result<int> { return 1234; }, prop_range_integer{});

    const auto descs = list.get_property_list();
    ASSERT_EQ(descs.size(), 6u);
    EXPECT_EQ(descs[1].name, "Int");
    EXPECT_EQ(descs[5].name, "Int");

    // -7 is the fixture's value; the second getter would have given 1234.
    EXPECT_EQ(list.get_property("Int").value().as_int(), -7);
    EXPECT_FALSE(list.set_property("Int", prop_values{1}));
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(list.find_property("Int"), list.find_property("Int"));
    EXPECT_EQ(list.find_property("Int")->description().name, "Int");
}

TEST_F(FuncbasedListFixture, SinglePropertyIgnoresNames)
{
    // A found property offers the same interface as the list but stands for itself alone, so the
    // name arguments below are arbitrary on purpose.
    auto* menu = list.find_property("Menu");
    ASSERT_NE(menu, nullptr);
    const auto own = menu->get_property_list();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].name, "Menu");
    EXPECT_EQ(menu->get_property("anything").value().as_int(), 2);
    EXPECT_EQ(menu->get_property_range("").value().max.as_int(), 3);
    EXPECT_EQ(menu->get_property_flags("other").value(), 3u);
    EXPECT_FALSE(menu->set_property("nope", prop_values{5}));
    // The value 5 set under a wrong name still reached the menu's own setter.
    EXPECT_EQ(b.last_set->as_int(), 5);
}

TEST(FuncbasedList, EmptyFunctionsThrowOnUse)
{
    property_list_funcbased list;
    // Null functions are accepted at registration; the failure surfaces as std::bad_function_call
    // only when an empty std::function is invoked.
    list.register_double(desc_of("Empty", prop_type::real), nullptr, nullptr, prop_range_real{});
    EXPECT_THROW((void)list.get_property("Empty"), std::bad_function_call);
    EXPECT_THROW(list.set_property("Empty", prop_values{1.0}), std::bad_function_call);
}

} // namespace
