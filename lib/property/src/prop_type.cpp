// SPDX-License-Identifier: LGPL-2.1-or-later
#include "prop_system/property_interface.h"

namespace prop_system
{

// Maps a property type to its name; the switch has no default, so values outside the enumerators
// drop out to the empty string.
std::string to_string(prop_type type)
{
    switch (type) {
    case prop_type::boolean:
        return "boolean";
    case prop_type::integer:
        return "integer";
    case prop_type::real:
        return "double";
    case prop_type::button:
        return "button";
    case prop_type::menu:
        return "enum";
    }
    return {};
}

} // namespace prop_system
