// SPDX-License-Identifier: LGPL-2.1-or-later
#include "prop_system/property_list_funcbased.h"

#include <type_traits>
#include <utility>

namespace prop_system
{

namespace
{

// Implements a property container whose values live behind functions supplied by the caller.
// Registering wraps those functions, with a copy of the description and a range, in an object for
// the property's type and appends it to the list. A read or write finds the object by name and
// calls its get or set, which converts between the untagged 8-byte value and the type the
// functions use. Errors from the functions are passed on unchanged, and an unregistered name gives
// the error built here. No lock is taken, so registering while another thread uses the container
// needs outside synchronisation.
std::error_code unknown_name()
{
    return std::make_error_code(std::errc::invalid_argument);
}

// A property whose value the getter and setter carry as T; `Kind` keeps menus
// apart from integers although both travel as int.
template <class T, prop_type Kind>
class property_value : public property_list_funcbased_property_base
{
public:
    // Both functions must be callable: get and set invoke them without a test, and an empty
    // std::function throws std::bad_function_call. Only get_flags may be empty.
    property_value(const property_desc& desc, const prop_range& range, flags_getter get_flags,
                   std::function<std::error_code(T)> set, std::function<helper::result<T>()> get)
        : property_list_funcbased_property_base(desc, range, std::move(get_flags)),
          set_(std::move(set)), get_(std::move(get))
    {
    }

    // Calls the getter each time; no value is cached here.
    helper::result<prop_values> get() override
    {
        auto v = get_();
        // The error has to be handled first, as the result holds a value only without one.
        if (v.has_error()) {
            return v.error();
        }
        // T picks the prop_values constructor: a double is stored bit for bit, a bool as 0 or 1,
        // an int widened to 64 bits.
        return prop_values{v.value()};
    }

    // The caller must have built the value from the property's own type, because the bits carry no
    // tag. The integer 5 passed to a double property is read as the bit pattern 5, a tiny number
    // near 2.5e-323, and not as 5.0.
    std::error_code set(prop_values value) override
    {
        // Decided at compile time from T, so each instance contains a single conversion.
        if constexpr (std::is_same_v<T, double>) {
            return set_(value.as_double());
        } else if constexpr (std::is_same_v<T, bool>) {
            return set_(value.as_bool());
        } else {
            // Serves integers and menus. as_int keeps the low 32 bits, so 4294967301 (2^32 + 5)
            // arrives as 5.
            return set_(value.as_int());
        }
    }

private:
    std::function<std::error_code(T)> set_;
    std::function<helper::result<T>()> get_;
};

using property_real = property_value<double, prop_type::real>;
using property_integer = property_value<int, prop_type::integer>;
using property_boolean = property_value<bool, prop_type::boolean>;
using property_menu = property_value<int, prop_type::menu>;

// A property that is an action rather than a value. It stands apart from property_value because
// its function takes no argument and there is nothing to read back.
class property_button : public property_list_funcbased_property_base
{
public:
    property_button(const property_desc& desc, const prop_range& range, flags_getter get_flags,
                    std::function<std::error_code()> set)
        : property_list_funcbased_property_base(desc, range, std::move(get_flags)),
          set_(std::move(set))
    {
    }

    // Reading succeeds with 0 and calls nothing, so code that reads every property needs no
    // special case for buttons.
    helper::result<prop_values> get() override { return prop_values{0}; }
    // The value is ignored: writing 0 triggers the action just as 1 does.
    std::error_code set(prop_values) override { return set_(); }

private:
    std::function<std::error_code()> set_;
};

} // namespace

// The strings and menu entries of the description are copied; the flags getter is moved in.
property_list_funcbased_property_base::property_list_funcbased_property_base(
    const property_desc& desc, const prop_range& range, flags_getter get_flags)
    : desc_(desc), range_(range), get_flags_(std::move(get_flags))
{
}

std::vector<property_desc> property_list_funcbased_property_base::get_property_list()
{
    return {desc_};
}

helper::result<prop_range>
property_list_funcbased_property_base::get_property_range(std::string_view)
{
    return range_;
}

// An error from the getter reaches the caller as it is; the stored flags are not used as a
// substitute.
helper::result<prop_flags>
property_list_funcbased_property_base::get_property_flags(std::string_view)
{
    // Calling an empty std::function would throw, so the test is what makes the getter optional.
    if (get_flags_) {
        return get_flags_();
    }
    return desc_.flags;
}

// Dispatches to the derived class, which knows the value's type.
helper::result<prop_values> property_list_funcbased_property_base::get_property(std::string_view)
{
    return get();
}

std::error_code property_list_funcbased_property_base::set_property(std::string_view,
                                                                    prop_values value)
{
    return set(value);
}

property_list_funcbased::property_list_funcbased() = default;
property_list_funcbased::~property_list_funcbased() = default;

// Linear scan with an exact, case-sensitive comparison. The first property registered under a name
// wins, and a later one with the same name is out of reach by name.
property_list_funcbased_property_base* property_list_funcbased::find_property(std::string_view name)
{
    for (const auto& prop : properties_) {
        if (prop->description().name == name) {
            return prop.get();
        }
    }
    return nullptr;
}

// Returns copies, so the caller may keep or change them. Their flags are the ones given at
// registration; the current flags of a property with a flags getter come from get_property_flags.
std::vector<property_desc> property_list_funcbased::get_property_list()
{
    std::vector<property_desc> list;
    list.reserve(properties_.size());
    for (const auto& prop : properties_) {
        list.push_back(prop->description());
    }
    return list;
}

// The range is the one fixed at registration; no caller function runs.
helper::result<prop_range> property_list_funcbased::get_property_range(std::string_view name)
{
    auto* prop = find_property(name);
    if (!prop) {
        return unknown_name();
    }
    return prop->get_property_range(name);
}

helper::result<prop_flags> property_list_funcbased::get_property_flags(std::string_view name)
{
    auto* prop = find_property(name);
    if (!prop) {
        return unknown_name();
    }
    // Goes through the property's own method because the choice between getter and stored flags is
    // made there; the name is ignored at that point.
    return prop->get_property_flags(name);
}

helper::result<prop_values> property_list_funcbased::get_property(std::string_view name)
{
    auto* prop = find_property(name);
    if (!prop) {
        return unknown_name();
    }
    // Calls the hook directly, with the same result as the property's get_property, which only
    // forwards to it.
    return prop->get();
}

// Neither range nor flags are consulted before the setter runs, so whatever it returns decides
// whether the write succeeded.
std::error_code property_list_funcbased::set_property(std::string_view name, prop_values value)
{
    auto* prop = find_property(name);
    if (!prop) {
        return unknown_name();
    }
    return prop->set(value);
}

void property_list_funcbased::register_double(const property_desc& desc,
                                              std::function<std::error_code(double)> set,
                                              std::function<helper::result<double>()> get,
                                              flags_getter get_flags, const prop_range_real& range)
{
    // The four members are stored as double bits and must be read with as_double; as_int64 would
    // return the raw pattern.
    const prop_range r{range.min, range.max, range.default_value, range.step};
    // The functions are moved into the new object, which the list then owns.
    properties_.push_back(std::make_unique<property_real>(desc, r, std::move(get_flags),
                                                          std::move(set), std::move(get)));
}

void property_list_funcbased::register_double(const property_desc& desc,
                                              std::function<std::error_code(double)> set,
                                              std::function<helper::result<double>()> get,
                                              const prop_range_real& range)
{
    // An empty getter makes get_property_flags fall back to desc.flags; the other short overloads
    // do the same.
    register_double(desc, std::move(set), std::move(get), flags_getter{}, range);
}

void property_list_funcbased::register_integer(const property_desc& desc,
                                               std::function<std::error_code(int)> set,
                                               std::function<helper::result<int>()> get,
                                               flags_getter get_flags,
                                               const prop_range_integer& range)
{
    // The order is min, max, default, step, as prop_range declares them. The casts select the long
    // long constructor whichever type int64_t stands for.
    const prop_range r{static_cast<long long>(range.min), static_cast<long long>(range.max),
                       static_cast<long long>(range.default_value),
                       static_cast<long long>(range.step)};
    properties_.push_back(std::make_unique<property_integer>(desc, r, std::move(get_flags),
                                                             std::move(set), std::move(get)));
}

void property_list_funcbased::register_integer(const property_desc& desc,
                                               std::function<std::error_code(int)> set,
                                               std::function<helper::result<int>()> get,
                                               const prop_range_integer& range)
{
    register_integer(desc, std::move(set), std::move(get), flags_getter{}, range);
}

void property_list_funcbased::register_boolean(const property_desc& desc,
                                               std::function<std::error_code(bool)> set,
                                               std::function<helper::result<bool>()> get,
                                               flags_getter get_flags, bool default_value)
{
    // The default becomes 0 or 1 like the bounds, so the range can be read as integers.
    const prop_range r{0, 1, default_value, 1};
    properties_.push_back(std::make_unique<property_boolean>(desc, r, std::move(get_flags),
                                                             std::move(set), std::move(get)));
}

void property_list_funcbased::register_boolean(const property_desc& desc,
                                               std::function<std::error_code(bool)> set,
                                               std::function<helper::result<bool>()> get,
                                               bool default_value)
{
    register_boolean(desc, std::move(set), std::move(get), flags_getter{}, default_value);
}

// Three menu entries give the range 0 to 3 with step 1. The count is taken from the description
// now, and the default is stored without being compared with the entries.
void property_list_funcbased::register_menu(const property_desc& desc,
                                            std::function<std::error_code(int)> set,
                                            std::function<helper::result<int>()> get,
                                            flags_getter get_flags, int default_value)
{
    // The upper bound is the entry count, not the last index: callers rely on it.
    const prop_range r{0, static_cast<long long>(desc.menu_entries.size()), default_value, 1};
    // Values travel as int, as for integers; the separate type and desc.type mark the property as
    // a menu.
    properties_.push_back(std::make_unique<property_menu>(desc, r, std::move(get_flags),
                                                          std::move(set), std::move(get)));
}

void property_list_funcbased::register_menu(const property_desc& desc,
                                            std::function<std::error_code(int)> set,
                                            std::function<helper::result<int>()> get,
                                            int default_value)
{
    register_menu(desc, std::move(set), std::move(get), flags_getter{}, default_value);
}

// Only the trigger function is stored, and it must not be empty.
void property_list_funcbased::register_button(const property_desc& desc,
                                              std::function<std::error_code()> set,
                                              flags_getter get_flags)
{
    // A nominal range in the shape of a boolean's; its default of 0 matches what reading a button
    // returns.
    const prop_range r{0, 1, 0, 1};
    properties_.push_back(
        std::make_unique<property_button>(desc, r, std::move(get_flags), std::move(set)));
}

void property_list_funcbased::register_button(const property_desc& desc,
                                              std::function<std::error_code()> set)
{
    register_button(desc, std::move(set), flags_getter{});
}

} // namespace prop_system
