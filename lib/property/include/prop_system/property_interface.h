// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/result.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prop_system
{

enum class prop_type : uint32_t {
    boolean = 0,
    integer = 1,
    real = 2,
    button = 3,
    menu = 4,
};

// "boolean", "integer", "double", "button", "enum"; "" for other values.
std::string to_string(prop_type type);

// Untagged 8-byte value: the property's type says which member is meaningful.
// No conversion between the integer and the double member ever happens.
class prop_values
{
public:
    prop_values() = default;
    prop_values(bool v) : i_(v ? 1 : 0) {}
    prop_values(int v) : i_(v) {}
    prop_values(long v) : i_(v) {}
    prop_values(long long v) : i_(v) {}
    prop_values(double v) { std::memcpy(&i_, &v, sizeof v); }

    bool as_bool() const { return i_ != 0; }
    int as_int() const { return static_cast<int>(static_cast<uint32_t>(i_)); }
    int64_t as_int64() const { return i_; }
    double as_double() const
    {
        double d;
        std::memcpy(&d, &i_, sizeof d);
        return d;
    }

private:
    int64_t i_ = 0;
};
static_assert(sizeof(prop_values) == 8);

using prop_flags = uint32_t;

struct prop_range {
    prop_values min;
    prop_values max;
    prop_values default_value;
    prop_values step;
};

struct prop_range_real {
    double min = 0;
    double max = 0;
    double default_value = 0;
    double step = 0;
};

struct prop_range_integer {
    int64_t min = 0;
    int64_t max = 0;
    int64_t default_value = 0;
    int64_t step = 0;
};

struct property_desc {
    std::string name;
    prop_type type = prop_type::integer;
    std::string category;
    std::string group;
    std::vector<std::pair<std::string, int>> menu_entries;
    prop_flags flags = 3;
};

// A container of named properties. A name it does not hold gives
// std::errc::invalid_argument from every by-name operation.
class property_interface
{
public:
    virtual ~property_interface() = default;

    virtual std::vector<property_desc> get_property_list() = 0;
    virtual helper::result<prop_range> get_property_range(std::string_view name) = 0;
    virtual helper::result<prop_flags> get_property_flags(std::string_view name) = 0;
    virtual helper::result<prop_values> get_property(std::string_view name) = 0;
    virtual std::error_code set_property(std::string_view name, prop_values value) = 0;
};

} // namespace prop_system
