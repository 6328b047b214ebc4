// SPDX-License-Identifier: LGPL-2.1-or-later
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

namespace kavo_ctl
{

// Turns GValues into the scalar variant and scalars into text, JSON or plain numbers. A GValue is
// matched by its exact type, so an unset one or a type without a case, such as an unsigned
// integer, becomes the empty scalar, while a null string becomes "". to_json handles what JSON
// writes differently and leaves the rest to to_text, so both print numbers alike. The functions
// keep no changing state and can be called in any order.
scalar scalar_of(const GValue* value)
{
    if (!value || !G_IS_VALUE(value)) {
        return {};
    }
    switch (G_VALUE_TYPE(value)) {
    case G_TYPE_BOOLEAN:
        return g_value_get_boolean(value) != FALSE;
    case G_TYPE_INT:
        return static_cast<long long>(g_value_get_int(value));
    case G_TYPE_INT64:
        return static_cast<long long>(g_value_get_int64(value));
    case G_TYPE_DOUBLE:
        return g_value_get_double(value);
    case G_TYPE_STRING: {
        const gchar* text = g_value_get_string(value);
        return std::string(text ? text : "");
    }
    default:
        return {};
    }
}

namespace
{

// Ten digits show what the camera holds (a raw value times 0.1 or 0.01)
// without the binary noise of the factor; the C locale keeps the point a point.
std::string number_text(double v)
{
    gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
    // 3 * 0.1 prints as 0.3, not 0.30000000000000004. Larger values lose digits too: 12345678901.0
    // becomes 1.23456789e+10.
    return g_ascii_formatd(buf, sizeof buf, "%.10g", v);
}

} // namespace

std::string to_text(const scalar& v)
{
    if (std::holds_alternative<bool>(v)) {
        return std::get<bool>(v) ? "true" : "false";
    }
    if (std::holds_alternative<long long>(v)) {
        return std::to_string(std::get<long long>(v));
    }
    if (std::holds_alternative<double>(v)) {
        return number_text(std::get<double>(v));
    }
    if (std::holds_alternative<std::string>(v)) {
        return std::get<std::string>(v);
    }
    return "-";
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fall
    // under the 0x20 test. As it is, they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Strings, non-finite doubles and the empty scalar must be caught first, because to_text would
// give bare text, nan or inf, and "-", none of which is JSON. Booleans, integers and finite
// doubles already read as JSON.
std::string to_json(const scalar& v)
{
    if (std::holds_alternative<std::string>(v)) {
        return json_string(std::get<std::string>(v));
    }
    if (std::holds_alternative<double>(v) && !std::isfinite(std::get<double>(v))) {
        return "null";
    }
    if (std::holds_alternative<std::monostate>(v)) {
        return "null";
    }
    return to_text(v);
}

// A boolean is not a number here, nor is a string of digits; both give nullopt.
std::optional<double> number_of(const scalar& v)
{
    if (std::holds_alternative<long long>(v)) {
        return static_cast<double>(std::get<long long>(v));
    }
    if (std::holds_alternative<double>(v)) {
        return std::get<double>(v);
    }
    return std::nullopt;
}

std::string unit_of(const std::string& property)
{
    static const std::pair<const char*, const char*> units[] = {
        {"ExposureTime", "us"},
        {"Gain", "dB"},
    };
    for (const auto& [name, unit] : units) {
        if (property == name) {
            return unit;
        }
    }
    return {};
}

std::string join(const std::vector<std::string>& texts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator goes before each text but the first, so an empty list gives an empty
        // string.
        out += (i ? separator : "") + texts[i];
    }
    return out;
}

} // namespace kavo_ctl
