// SPDX-License-Identifier: LGPL-2.1-or-later
#include "camera.h"

#include "helper/closest_names.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace kavo_ctl
{
namespace
{

// The element's error lines since the last mark. The element logs from the
// calling thread, but GStreamer may log from its own threads too.
std::mutex log_mutex;
// Shared by the log callback, which appends, and by log_mark and log_cause, which clear and search
// it around one camera call.
std::vector<std::string> log_lines; // guarded by log_mutex

// Runs for each debug line GStreamer emits, whatever its category, so the filter comes first and
// costs no lock. Only lines at exactly the ERROR level from the kavotegrasrc category are kept;
// warnings are dropped.
void collect(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
             GObject*, GstDebugMessage* message, gpointer)
{
    if (level != GST_LEVEL_ERROR ||
        g_strcmp0(gst_debug_category_get_name(category), "kavotegrasrc") != 0) {
        return;
    }
    // The text is built only for lines that passed the filter and before the lock is taken, so the
    // mutex is held just for the append.
    const gchar* text = gst_debug_message_get(message);
    std::scoped_lock lock(log_mutex);
    log_lines.emplace_back(text ? text : "");
}

// Starts a new window of log lines. Call it right before the KavoProp call whose failure
// log_cause() should explain; otherwise an older error could be reported as the cause.
void log_mark()
{
    std::scoped_lock lock(log_mutex);
    log_lines.clear();
}

// What the driver answered, as the element logged it: the last error line
// that names a cause (ioctl lines do, in parentheses).
std::string log_cause()
{
    std::scoped_lock lock(log_mutex);
    // Newest first, because the latest line with a parenthesis belongs to the latest failure. With
    // the lines "set failed (Invalid argument)" and then "giving up", the result is ": set failed
    // (Invalid argument)", although "giving up" came later.
    for (auto it = log_lines.rbegin(); it != log_lines.rend(); ++it) {
        if (it->find('(') != std::string::npos) {
            return ": " + *it;
        }
    }
    // The ": " is part of the result, so callers append it straight to their message, and an empty
    // log adds nothing at all.
    return log_lines.empty() ? std::string() : ": " + log_lines.back();
}

// Owns one GValue and unsets it on scope exit, also when an exception leaves the function. Copying
// is disabled because two copies would release the same contents twice.
struct gvalue {
    GValue v = G_VALUE_INIT;
    gvalue() = default;
    gvalue(const gvalue&) = delete;
    gvalue& operator=(const gvalue&) = delete;
    ~gvalue()
    {
        // A value that no call ever filled is still all zero and has no type, so there is nothing
        // to unset.
        if (G_IS_VALUE(&v)) {
            g_value_unset(&v);
        }
    }
};

// Consumes the list: the strings are copied out, then the list and its strings are freed, so the
// caller must not touch it afterwards. A null list gives an empty vector.
std::vector<std::string> take_strings(GSList* list)
{
    std::vector<std::string> out;
    for (GSList* l = list; l; l = l->next) {
        out.emplace_back(static_cast<const gchar*>(l->data));
    }
    g_slist_free_full(list, g_free);
    return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The nodes the element could not open, from its error text
// ("...; found: none; /dev/video0: Permission denied)").
std::vector<std::string> unopened_nodes(const std::string& debug)
{
    std::vector<std::string> out;
    size_t start = 0;
    while ((start = debug.find("/dev/", start)) != std::string::npos) {
        // Each entry runs from "/dev/" to the next semicolon or to the end of the text.
        // "/dev/video0: Permission denied; /dev/video1: Device or resource busy)" gives two
        // entries, the second without its closing parenthesis.
        size_t end = debug.find(';', start);
        std::string part = debug.substr(start, end == std::string::npos ? end : end - start);
        while (!part.empty() && part.back() == ')') {
            part.pop_back();
        }
        out.push_back(part);
        // Moving on to the semicolon, or to the end of the text, keeps the search from finding the
        // same entry again and ends the loop after the last one.
        start = end == std::string::npos ? debug.size() : end;
    }
    return out;
}

// Matches the wording of the system error inside a longer text. The result starts with a space so
// that it can be appended directly, and it is empty for a cause it does not recognise.
std::string hint_for(const std::string& cause)
{
    if (cause.find("Permission denied") != std::string::npos ||
        cause.find("Operation not permitted") != std::string::npos) {
        return " (is the user in the 'video' group?)";
    }
    if (cause.find("Device or resource busy") != std::string::npos) {
        return " (another program holds the camera)";
    }
    return {};
}

// Strips spaces and tabs only; line breaks stay. For "  5 " the first kept index is 2 and the last
// is 2, so substr takes 2 - 2 + 1 = 1 character.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts the text only when all of it is one decimal number: "12x" and "1.5" leave characters
// unread and give nullopt, as does a number too large for 64 bits.
std::optional<long long> parse_integer(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    // errno is only written on failure, so an old value must be cleared before it can be tested
    // below.
    errno = 0;
    gchar* end = nullptr;
    const gint64 v = g_ascii_strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return v;
}

// Same whole-text rule as parse_integer. The g_ascii variant always takes a point as the decimal
// separator, whatever the user's locale.
std::optional<double> parse_double(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    gchar* end = nullptr;
    const double v = g_ascii_strtod(text.c_str(), &end);
    // strtod also reads words such as "inf" and "nan". They must not pass, because a NaN compares
    // false with both bounds and would slip through check_range.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// Three outcomes: true, false, or nullopt for an unknown word. Callers have to test for a value
// first, since a valid "off" also holds false.
std::optional<bool> parse_boolean(const std::string& text)
{
    const gchar* yes[] = {"true", "1", "on", "yes"};
    const gchar* no[] = {"false", "0", "off", "no"};
    for (const gchar* word : yes) {
        if (g_ascii_strcasecmp(text.c_str(), word) == 0) {
            return true;
        }
    }
    for (const gchar* word : no) {
        if (g_ascii_strcasecmp(text.c_str(), word) == 0) {
            return false;
        }
    }
    return std::nullopt;
}

// Both bounds are inclusive, and a bound that is not a number is not checked. With min 0 and max
// 100, "100" passes and "101" throws. The message quotes the user's own text rather than the
// converted number.
void check_range(const property& prop, double v, const std::string& text)
{
    const auto min = number_of(prop.min);
    const auto max = number_of(prop.max);
    if ((min && v < *min) || (max && v > *max)) {
        const std::string unit = unit_of(prop.name);
        throw failure(prop.name + ": " + text + " is out of range (" + to_text(prop.min) + " .. " +
                      to_text(prop.max) + (unit.empty() ? "" : " " + unit) + ")");
    }
}

} // namespace

void collect_element_log()
{
    // Without GST_DEBUG the user asked for no log; keep the element's error
    // lines for our messages instead of printing them.
    if (!g_getenv("GST_DEBUG")) {
        // The threshold has to be raised even though nothing is printed: lines above a category's
        // threshold never reach any log function, collect() included. When GST_DEBUG is set, the
        // user's thresholds and the default output are left alone.
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_set_threshold_for_name("kavotegrasrc", GST_LEVEL_ERROR);
    }
    // Each registration delivers every line once more, so a second call would store duplicates.
    gst_debug_add_log_function(collect, nullptr, nullptr);
}

void require_plugin()
{
    // Only looks the factory up, without creating an element; g_autoptr drops the reference it
    // returns.
    g_autoptr(GstElementFactory) factory = gst_element_factory_find("kavotegrasrc");
    if (!factory) {
        throw failure("the GStreamer element kavotegrasrc was not found: install the plugin, or "
                      "point GST_PLUGIN_PATH at the directory that holds libkavotegrasrc.so");
    }
}

std::string debug_cause(const gchar* debug)
{
    if (!debug) {
        return {};
    }
    // GST_ELEMENT_ERROR writes "FILE(LINE): FUNCTION (): OBJECT PATH" and,
    // when the element gave a debug text, a line break and that text.
    static const GRegex* position =
        g_regex_new("^[^\\n]*\\(\\d+\\): [^\\n]* \\(\\): [^\\n]*(\\n|$)", G_REGEX_OPTIMIZE,
                    GRegexMatchFlags(0), nullptr);
    GMatchInfo* match = nullptr;
    std::string cause = debug;
    // "a.c(12): open (): /pipe/src" followed by a line break and "no device" leaves "no device".
    // With nothing after the position the whole text matches and the cause is empty. Text of
    // another shape is kept whole.
    if (g_regex_match(position, debug, GRegexMatchFlags(0), &match)) {
        gint end = 0;
        g_match_info_fetch_pos(match, 0, nullptr, &end);
        cause = cause.substr(static_cast<size_t>(end));
    }
    // GLib allocates the match info even when the pattern does not match, so it is freed on both
    // paths.
    g_match_info_free(match);
    return trimmed(cause);
}

// Both pointers stay null for a message that is neither an error nor a warning, and the result is
// then empty.
std::string message_text(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning(message, &error, &debug);
    }
    std::string text = error && error->message ? error->message : "";
    const std::string cause = debug_cause(debug);
    if (!cause.empty()) {
        // The right side is built before anything is appended, so both tests see the original
        // text. "Failed" with cause "busy" gives "Failed (busy)"; without a message the cause
        // stands alone, without parentheses.
        text += (text.empty() ? "" : " (") + cause + (text.empty() ? "" : ")");
    }
    g_clear_error(&error);
    g_free(debug);
    return text;
}

// Creates the element but does not touch the camera yet; open() does that. The plugin check runs
// first so that a missing plugin is reported with installation advice instead of the plain
// creation failure below.
camera::camera(const std::string& serial) : wanted_serial_(serial)
{
    require_plugin();
    GstElement* element = gst_element_factory_make("kavotegrasrc", nullptr);
    if (!element) {
        throw failure("cannot make a kavotegrasrc element");
    }
    // A new element has a floating reference. Sinking it makes this object an owner, so a pipeline
    // that the element is later added to takes a reference of its own, and the destructor's unref
    // stays balanced.
    element_ = GST_ELEMENT(gst_object_ref_sink(element));
    if (!serial.empty()) {
        g_object_set(element_, "serial", serial.c_str(), nullptr);
    }
    // The element posts why it could not open the camera; a bus of our own
    // catches that outside a pipeline.
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
}

camera::camera(GstElement* element)
{
    element_ = GST_ELEMENT(gst_object_ref_sink(element));
    // The element may have come with a serial already set. Remembering it lets
    // describe_open_failure name the wanted camera just as with the other constructor.
    g_autofree gchar* serial = nullptr;
    g_object_get(element_, "serial", &serial, nullptr);
    wanted_serial_ = serial ? serial : "";
    bus_ = gst_bus_new();
    gst_element_set_bus(element_, bus_);
}

camera::~camera()
{
    // An element has to be in the NULL state before its last reference goes; this also closes the
    // camera.
    gst_element_set_state(element_, GST_STATE_NULL);
    // A message left on the bus holds the element, which holds the bus.
    gst_bus_set_flushing(bus_, TRUE);
    // Adding the element to a pipeline replaces its bus with the pipeline's. Only our own bus is
    // detached here, so a bus set by someone else stays in place.
    if (GST_ELEMENT_BUS(element_) == bus_) {
        gst_element_set_bus(element_, nullptr);
    }
    gst_object_unref(element_);
    gst_object_unref(bus_);
}

void camera::open()
{
    log_mark();
    // Property calls only return their failure; the state change that opens
    // the camera posts it with the reason (serials found, nodes refused).
    if (gst_element_set_state(element_, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
        // read() checks names against this list, so before a successful open() every name is
        // rejected as unknown.
        names_ = take_strings(kavo_prop_get_property_names(kavo()));
        return;
    }
    // Takes what is already on the bus without waiting, since the failed state change has returned
    // by now. Messages of other kinds in front of the error are discarded.
    g_autoptr(GstMessage) message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    if (!message) {
        throw failure(describe_open_failure("the camera could not be opened", ""));
    }
    GError* error = nullptr;
    g_autofree gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    // Copied before the GError is freed on the next line.
    const std::string text = error ? error->message : "";
    g_clear_error(&error);
    throw failure(describe_open_failure(text, debug_cause(debug)));
}

std::vector<std::string> camera::serials_found() const
{
    return take_strings(kavo_prop_get_device_serials(kavo()));
}

std::string camera::describe_open_failure(const std::string& message,
                                          const std::string& debug) const
{
    const auto serials = serials_found();
    // Decides between two kinds of report: a camera that is present but refused to open, and one
    // that is not there. An empty wanted serial accepts any camera, so a single listed serial is
    // enough.
    const bool found =
        wanted_serial_.empty() ? !serials.empty() : contains(serials, wanted_serial_);
    if (found) {
        return "cannot open camera " + (wanted_serial_.empty() ? serials.front() : wanted_serial_) +
               ": " + message + (debug.empty() ? "" : " (" + debug + ")") + hint_for(debug);
    }
    // With wanted serial "123" and only "456" present, this reads "no camera with serial 123;
    // cameras found: 456". The nodes that could not be opened follow, one per line, each with its
    // own hint.
    std::string text = wanted_serial_.empty()
                           ? "no camera found"
                           : "no camera with serial " + wanted_serial_ + "; cameras found: " +
                                 (serials.empty() ? "none" : join(serials, ", "));
    for (const auto& node : unopened_nodes(debug)) {
        const auto colon = node.find(": ");
        text += "\n  " +
                (colon == std::string::npos
                     ? node
                     : node.substr(0, colon) + " could not be opened: " + node.substr(colon + 2)) +
                hint_for(node);
    }
    return text;
}

std::string camera::serial() const
{
    g_autofree gchar* serial = nullptr;
    g_object_get(element_, "serial", &serial, nullptr);
    return serial ? serial : "";
}

// A query rather than the pad's current caps, so it also answers before anything has been
// negotiated. The pad reference is released here; the caps reference passes to the caller.
GstCaps* camera::caps() const
{
    g_autoptr(GstPad) pad = gst_element_get_static_pad(element_, "src");
    return gst_pad_query_caps(pad, nullptr);
}

std::pair<std::string, std::string> camera::model_and_node(const std::string& serial) const
{
    g_autofree gchar* model = nullptr;
    g_autofree gchar* identifier = nullptr;
    // A false return means the serial is unknown and gives two empty strings. Otherwise the two
    // strings are copied into the pair and the originals freed by g_autofree.
    if (!kavo_prop_get_device_info(kavo(), serial.c_str(), &model, &identifier, nullptr)) {
        return {};
    }
    return {model ? model : "", identifier ? identifier : ""};
}

failure camera::unknown_property(const std::string& name) const
{
    // Suggestions come from the names taken in open(). Without a close one the user is pointed to
    // the full list.
    const auto close = helper::closest_names(name, names_);
    std::string text = "camera " + serial() + " has no property " + name;
    if (!close.empty()) {
        text += "; closest: " + join(close, ", ");
    } else {
        text += " (kavo-ctl props lists them all)";
    }
    return failure(text);
}

std::string access_of(const property& p)
{
    return p.readable == p.writable ? "read-write" : p.readable ? "read-only" : "write-only";
}

property camera::read(const std::string& name, bool with_value) const
{
    // Checking the name first turns a typing error into a message with suggestions instead of a
    // driver error.
    if (!contains(names_, name)) {
        throw unknown_property(name);
    }
    gvalue value, min, max, def, step, type, flags, category, group;
    // One mark covers both KavoProp calls below, because the second runs only if the first
    // succeeded.
    log_mark();
    // The description first: a write-only control has no value to read.
    if (!kavo_prop_get_property(kavo(), name.c_str(), nullptr, &min.v, &max.v, &def.v, &step.v,
                                &type.v, &flags.v, &category.v, &group.v)) {
        throw failure("cannot read " + name + log_cause());
    }
    property p;
    p.name = name;
    // Bit 0 means readable and bit 1 writable, so 1 is read-only and 3 is read-write. If the flags
    // are not an int, the defaults of the struct stay and both are true.
    if (G_VALUE_HOLDS_INT(&flags.v)) {
        const gint bits = g_value_get_int(&flags.v);
        p.readable = (bits & 1) != 0;
        p.writable = (bits & 2) != 0;
    }
    // The value is fetched in a second call and only for a readable control, so a caller that
    // passes with_value as false can still get the range of a control it wants to write.
    if (with_value && p.readable &&
        !kavo_prop_get_property(kavo(), name.c_str(), &value.v, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr)) {
        throw failure("cannot read " + name + log_cause());
    }
    const scalar type_name = scalar_of(&type.v);
    // The type is expected as a string; anything else becomes "unknown", which check_and_convert
    // later refuses to set.
    p.type = std::holds_alternative<std::string>(type_name) ? std::get<std::string>(type_name) : "";
    if (p.type.empty()) {
        p.type = "unknown";
    }
    const scalar category_name = scalar_of(&category.v);
    p.category = std::holds_alternative<std::string>(category_name)
                     ? std::get<std::string>(category_name)
                     : "Unknown";
    // A button has neither a current value nor a default, so both fields stay empty.
    if (p.type != "button") {
        // An empty scalar stands for "not read", both for a write-only control and when the caller
        // asked for no value.
        p.value = with_value && p.readable ? scalar_of(&value.v) : scalar{};
        p.def = scalar_of(&def.v);
    }
    // A boolean's or an enum's range is its values; only numbers have bounds.
    if (p.type == "integer" || p.type == "double") {
        p.min = scalar_of(&min.v);
        p.max = scalar_of(&max.v);
        p.step = scalar_of(&step.v);
    }
    if (p.type == "enum") {
        p.entries = take_strings(kavo_prop_get_menu_entries(kavo(), name.c_str()));
    }
    return p;
}

// `out` must be an uninitialised GValue. Each branch initialises it only after all its checks have
// passed, so it is untouched when this throws. The GValue type follows the property type, and
// enums travel as their entry's text.
void camera::check_and_convert(const property& prop, const std::string& raw, GValue* out) const
{
    const std::string text = trimmed(raw);
    if (prop.type == "button") {
        throw failure(prop.name + " is a button; press it with: kavo-ctl press " + prop.name);
    }
    if (prop.type == "boolean") {
        const auto v = parse_boolean(text);
        // Tests whether a word was recognised, not whether it means false.
        if (!v) {
            throw failure(prop.name + ": '" + raw + "' is not a boolean; use true or false");
        }
        g_value_init(out, G_TYPE_BOOLEAN);
        g_value_set_boolean(out, *v);
        return;
    }
    if (prop.type == "integer") {
        const auto v = parse_integer(text);
        if (!v) {
            throw failure(prop.name + ": '" + raw + "' is not a whole number");
        }
        check_range(prop, static_cast<double>(*v), text);
        // Needed besides check_range, which skips bounds that are not numbers. Without it the cast
        // to gint below could silently change a large value.
        if (*v < G_MININT || *v > G_MAXINT) {
            throw failure(prop.name + ": " + text + " is out of range");
        }
        g_value_init(out, G_TYPE_INT);
        g_value_set_int(out, static_cast<gint>(*v));
        return;
    }
    if (prop.type == "double") {
        const auto v = parse_double(text);
        if (!v) {
            throw failure(prop.name + ": '" + raw + "' is not a number");
        }
        check_range(prop, *v, text);
        g_value_init(out, G_TYPE_DOUBLE);
        g_value_set_double(out, *v);
        return;
    }
    if (prop.type == "enum") {
        // The exact spelling wins, so entries that differ only in case can each still be chosen.
        auto entry = std::find(prop.entries.begin(), prop.entries.end(), text);
        if (entry == prop.entries.end()) {
            // "on" for "On": a different case names the same entry when only one matches.
            std::vector<std::string> matches;
            for (const auto& e : prop.entries) {
                if (g_ascii_strcasecmp(e.c_str(), text.c_str()) == 0) {
                    matches.push_back(e);
                }
            }
            // With entries "On" and "ON", the input "on" matches both and is refused rather than
            // guessed; zero matches end here too.
            if (matches.size() != 1) {
                throw failure(prop.name + " has no entry '" + raw +
                              "'; entries: " + join(prop.entries, ", "));
            }
            // Looks the entry up again because `matches` holds copies that vanish at the end of
            // this block, while `entry` must point into prop.entries.
            entry = std::find(prop.entries.begin(), prop.entries.end(), matches.front());
        }
        g_value_init(out, G_TYPE_STRING);
        g_value_set_string(out, entry->c_str());
        return;
    }
    throw failure("cannot set " + prop.name + ": kavo-ctl does not know its type (" + prop.type +
                  ")");
}

// Expects a value made by check_and_convert; neither type nor range is checked again here.
// Read-only controls are refused before the driver is asked.
void camera::write(const property& prop, const GValue* value) const
{
    if (!prop.writable) {
        throw failure("camera " + serial() + ": " + prop.name + " is read-only");
    }
    log_mark();
    if (!kavo_prop_set_property(kavo(), prop.name.c_str(), value)) {
        throw failure("camera " + serial() + " refused to set " + prop.name + log_cause());
    }
}

void camera::press(const property& prop) const
{
    if (prop.type != "button") {
        throw failure(prop.name + " is not a button but " + prop.type +
                      "; set it with: kavo-ctl set " + prop.name + "=VALUE");
    }
    // A press is sent as a boolean TRUE through the same setter as ordinary writes. The wrapper
    // unsets the value even when the failure below is thrown.
    gvalue pressed;
    g_value_init(&pressed.v, G_TYPE_BOOLEAN);
    g_value_set_boolean(&pressed.v, TRUE);
    log_mark();
    if (!kavo_prop_set_property(kavo(), prop.name.c_str(), &pressed.v)) {
        throw failure("camera " + serial() + " refused to press " + prop.name + log_cause());
    }
}

} // namespace kavo_ctl
