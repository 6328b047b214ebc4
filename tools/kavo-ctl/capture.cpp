// SPDX-License-Identifier: LGPL-2.1-or-later
#include "capture.h"

#include <gst/app/gstappsink.h>

#include <cmath>
#include <optional>
#include <utility>

namespace kavo_ctl
{
namespace
{

// FIRST mode keeps the order of `a`, so passing the camera's caps first preserves the camera's own
// order of preference. The caller owns the result.
caps_ptr intersect(GstCaps* a, GstCaps* b)
{
    return caps_ptr(gst_caps_intersect_full(a, b, GST_CAPS_INTERSECT_FIRST));
}

// What a mode text asks for; an empty format, zero size or missing rate leaves that part open.
// parse_mode sets width and height together, so testing the width is enough.
struct mode_request {
    std::string format;
    int width = 0; // 0: any
    int height = 0;
    std::optional<double> fps;
};

const char* const mode_syntax = "[FORMAT:][WIDTHxHEIGHT][@FPS], e.g. rggb12m:1280x720@30";

// Digits only, which rules out signs and spaces. The limit of nine digits keeps the largest value,
// 999999999, inside an int, so std::stoi cannot throw. Zero is refused.
bool parse_positive(const std::string& text, int* out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return false;
    }
    *out = std::stoi(text);
    return *out > 0;
}

// Peels the text from the outside in: the rate after "@", then the format before ":", then the
// size. "rggb12m:1280x720@30" gives 30 fps, format "rggb12m", width 1280 and height 720.
mode_request parse_mode(const std::string& text)
{
    const auto bad = [&] {
        return usage_error("cannot read mode '" + text + "'; --mode takes " + mode_syntax);
    };
    mode_request m;
    std::string rest = text;
    const auto at = rest.find('@');
    if (at != std::string::npos) {
        const std::string fps = rest.substr(at + 1);
        gchar* end = nullptr;
        const double v = g_ascii_strtod(fps.c_str(), &end);
        // The rate must be a finite number above zero and fill the rest of the text; "@", "@0" and
        // "@30fps" all fail.
        if (fps.empty() || *end != '\0' || !std::isfinite(v) || v <= 0) {
            throw bad();
        }
        m.fps = v;
        rest.resize(at);
    }
    const auto colon = rest.find(':');
    std::string size = rest;
    if (colon != std::string::npos) {
        m.format = rest.substr(0, colon);
        size = rest.substr(colon + 1);
        if (m.format.empty()) {
            throw bad();
        }
    } else if (!rest.empty() && !g_ascii_isdigit(rest[0])) {
        m.format = rest;
        size.clear();
    }
    if (!size.empty()) {
        const auto x = size.find('x');
        if (x == std::string::npos || !parse_positive(size.substr(0, x), &m.width) ||
            !parse_positive(size.substr(x + 1), &m.height)) {
            throw bad();
        }
    }
    return m;
}

// The structures of `offered` that the mode allows, narrowed to its size and rate.
caps_ptr mode_caps(GstCaps* offered, const mode_request& m)
{
    caps_ptr out(gst_caps_new_empty());
    for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
        const GstStructure* s = gst_caps_get_structure(offered, i);
        // Null when the structure has no fixed format string; g_strcmp0 accepts that, and such a
        // structure is skipped once a format was asked for.
        const gchar* format = gst_structure_get_string(s, "format");
        if (!m.format.empty() && g_strcmp0(format, m.format.c_str()) != 0) {
            continue;
        }
        // Uses the offered structure's own media type, because caps of different types never
        // intersect.
        GstStructure* want = gst_structure_new_empty(gst_structure_get_name(s));
        if (m.width) {
            gst_structure_set(want, "width", G_TYPE_INT, m.width, "height", G_TYPE_INT, m.height,
                              nullptr);
        }
        if (m.fps) {
            gint num = 0;
            gint den = 1;
            // Caps carry rates as fractions, so 30 becomes 30/1.
            gst_util_double_to_fraction(*m.fps, &num, &den);
            gst_structure_set(want, "framerate", GST_TYPE_FRACTION, num, den, nullptr);
        }
        // A copy of one structure is intersected at a time, so each keeps its own media type and
        // place in the order. The filter has no memory feature and therefore matches only system
        // memory, to which matching_caps has already narrowed `offered`.
        caps_ptr one(gst_caps_copy_nth(offered, i));
        caps_ptr filter(gst_caps_new_full(want, nullptr));
        // gst_caps_append takes over the intersection, so it is not freed here. An empty one adds
        // nothing.
        gst_caps_append(out.get(), gst_caps_intersect(one.get(), filter.get()));
    }
    return out;
}

} // namespace

std::vector<std::string> caps_lines(GstCaps* caps)
{
    std::vector<std::string> lines;
    // One line for each structure; null caps give an empty list.
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        caps_ptr one(gst_caps_copy_nth(caps, i));
        g_autofree gchar* text = gst_caps_to_string(one.get());
        lines.emplace_back(text);
    }
    return lines;
}

std::string offered_text(GstCaps* caps)
{
    return "\n  " + join(caps_lines(caps), "\n  ");
}

caps_ptr matching_caps(GstCaps* offered, const std::string& caps_text, const std::string& mode_text)
{
    // Caps without a feature are system memory: NVMM frames cannot be read here.
    caps_ptr system_memory(
        gst_caps_from_string("video/x-raw; video/x-bayer; video/qor; image/jpeg"));
    // All later narrowing starts from this set, so neither the caps nor the mode text can bring
    // back a memory type that was left out.
    caps_ptr usable = intersect(offered, system_memory.get());
    std::string asked;
    if (!caps_text.empty()) {
        caps_ptr wanted(gst_caps_from_string(caps_text.c_str()));
        // A null result means the text could not be parsed. That is a usage error, unlike valid
        // caps the camera does not offer, which fail further down.
        if (!wanted) {
            throw usage_error("cannot read caps '" + caps_text + "'");
        }
        usable = intersect(usable.get(), wanted.get());
        asked = caps_text;
    }
    if (!mode_text.empty()) {
        // Applied to what the caps text left over, so when both are given a result has to satisfy
        // both.
        usable = mode_caps(usable.get(), parse_mode(mode_text));
        asked += (asked.empty() ? "" : " and ") + std::string("mode ") + mode_text;
    }
    if (gst_caps_is_empty(usable.get())) {
        // `usable` is empty by now, so the full system memory list is built again to show the user
        // what can be chosen.
        caps_ptr all = intersect(offered, system_memory.get());
        throw failure("the camera offers nothing that matches " + asked +
                      "; it offers:" + offered_text(all.get()));
    }
    return usable;
}

// Builds camera, capsfilter and appsink into one pipeline but does not start it.
frame_source::frame_source(camera& cam, GstCaps* caps, int count) : serial_(cam.serial())
{
    pipeline_ = gst_pipeline_new("kavo-ctl");
    GstElement* src = cam.element();
    g_object_set(src, "num-buffers", count, nullptr);
    // The bin takes its own reference, so the camera object still owns the element after the
    // pipeline is gone. The element now posts to the pipeline's bus, which is where read_bus()
    // looks.
    gst_bin_add(GST_BIN(pipeline_), src);
    filter_ = gst_element_factory_make("capsfilter", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    if (!filter_ || !sink_) {
        throw failure("the GStreamer elements capsfilter and appsink are missing (Debian packages "
                      "libgstreamer1.0-0 and gstreamer1.0-plugins-base)");
    }
    gst_bin_add_many(GST_BIN(pipeline_), filter_, sink_, nullptr);
    // Restricts the link to the chosen caps, so the source cannot settle on another mode it also
    // offers.
    g_object_set(filter_, "caps", caps, nullptr);
    // Every frame is kept until taken: a slow reader shows as frames the
    // camera dropped, which is what it would be for any application.
    g_object_set(sink_, "sync", FALSE, "max-buffers", 0, "drop", FALSE, nullptr);
    if (!gst_element_link_many(src, filter_, sink_, nullptr)) {
        throw failure("cannot link the capture pipeline");
    }
}

frame_source::~frame_source()
{
    // Children must be in the NULL state before the pipeline is released. This takes the camera's
    // element down as well.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
}

void frame_source::start()
{
    // An error already posted while starting is thrown by the next line; one that comes later
    // surfaces in next().
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    throw_on_error();
}

// Waits at most `wait` nanoseconds. A null sample without an exception means timeout or end of
// stream, and ended() tells the two apart. Frames already queued are handed out before an error is
// looked for.
sample_ptr frame_source::next(GstClockTime wait)
{
    sample_ptr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), wait));
    if (!sample) {
        throw_on_error();
    }
    return sample;
}

bool frame_source::ended() const
{
    // True only once the end of stream has arrived and the queue is drained, so no frame is lost
    // by stopping on it.
    return gst_app_sink_is_eos(GST_APP_SINK(sink_));
}

void frame_source::stop()
{
    gst_element_set_state(pipeline_, GST_STATE_NULL);
}

caps_ptr frame_source::negotiated() const
{
    // Read behind the filter, where the caps have been fixed. The result is null as long as
    // nothing has been negotiated.
    g_autoptr(GstPad) pad = gst_element_get_static_pad(filter_, "src");
    return caps_ptr(gst_pad_get_current_caps(pad));
}

std::vector<std::string> frame_source::take_warnings()
{
    read_bus();
    // Hands the list over and leaves an empty one, so each warning is reported once. An error
    // found on the way stays in error_ for the next throw_on_error().
    return std::exchange(warnings_, {});
}

void frame_source::read_bus()
{
    g_autoptr(GstBus) bus = gst_element_get_bus(pipeline_);
    // Popping one kind of message drops the others: both kinds at once.
    const auto kinds = static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
    // Empties the bus without waiting. Warnings pile up in order, but only the first error is
    // kept, since later ones tend to be consequences of it.
    while (GstMessage* message = gst_bus_pop_filtered(bus, kinds)) {
        const std::string text = message_text(message);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
            warnings_.push_back(text);
        } else if (error_.empty()) {
            error_ = text.empty() ? "the camera reported an error" : text;
        }
        gst_message_unref(message);
    }
}

// error_ is never cleared, so after one failure each later call throws the same error again.
void frame_source::throw_on_error()
{
    read_bus();
    if (error_.empty()) {
        return;
    }
    std::string text = "cannot take frames from camera " + serial_ + ": " + error_;
    if (text.find("busy") != std::string::npos ||
        text.find("another client") != std::string::npos) {
        text += "\n  the camera is busy: another program streams from it";
    }
    throw failure(text);
}

} // namespace kavo_ctl
