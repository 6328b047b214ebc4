// SPDX-License-Identifier: LGPL-2.1-or-later
// Property values as kavo-ctl reads, prints and parses them.
#pragma once

#include <glib-object.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kavo_ctl
{

// Something the user must hear about; main prints it and exits with 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command line that makes no sense; main prints it with the usage, exit 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One value as KavoProp hands it out: nothing (a button), a boolean, an
// integer, a double or an enum entry's text.
using scalar = std::variant<std::monostate, bool, long long, double, std::string>;

scalar scalar_of(const GValue* value);

// For people: "4.5", "true", "Off"; "-" for nothing.
std::string to_text(const scalar& v);
// For scripts: a JSON value.
std::string to_json(const scalar& v);
std::string json_string(const std::string& text);

// The numeric value of an integer or double scalar.
std::optional<double> number_of(const scalar& v);

// The unit of the properties whose unit GenICam fixes; empty where unknown.
std::string unit_of(const std::string& property);

std::string join(const std::vector<std::string>& texts, const std::string& separator);

} // namespace kavo_ctl
