// SPDX-License-Identifier: LGPL-2.1-or-later
// The commands that take frames: snap (one picture) and record (a stream).
#include "capture.h"
#include "commands.h"
#include "raw/raw_image.h"

#include <gst/video/video.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

namespace kavo_ctl
{
namespace
{

using raw_image::can_picture;
using raw_image::raw_frame;
using raw_image::to_picture;

// A frame comes at the camera's frame rate; one that waits for a trigger
// would keep snap waiting for ever.
constexpr GstClockTime frame_wait = 20 * GST_SECOND;
// The time of one wait inside the longer `frame_wait`. It bounds how long a warning or Ctrl-C can
// go unnoticed while no frame comes. 20 s make 200 such waits.
constexpr GstClockTime poll_wait = 100 * GST_MSECOND;

// Ctrl-C ends a recording after the frame in hand; a second one ends the
// program at once (the handler resets itself).
volatile std::sig_atomic_t interrupted = 0;

// Does nothing but set the flag, because little else is allowed in a signal handler. record()
// looks at it between frames.
void on_interrupt(int)
{
    interrupted = 1;
}

// Read access to a buffer's bytes for the life of the object. It takes no reference, so the
// buffer, or the sample that holds it, has to outlive it; declare the sample first. When mapping
// fails the constructor throws and the destructor does not run, so nothing is unmapped that was
// not mapped.
struct mapped_buffer {
    GstBuffer* buffer;
    GstMapInfo map{};
    explicit mapped_buffer(GstBuffer* b) : buffer(b)
    {
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            throw failure("cannot read the frame's memory");
        }
    }
    ~mapped_buffer() { gst_buffer_unmap(buffer, &map); }
    mapped_buffer(const mapped_buffer&) = delete;
    mapped_buffer& operator=(const mapped_buffer&) = delete;
};

// The first structure as text, for messages. A frame's caps have just one; the "?" keeps front()
// from being called on an empty list.
std::string structure_text(GstCaps* caps)
{
    const auto lines = caps_lines(caps);
    return lines.empty() ? "?" : lines.front();
}

// Whether GStreamer's own video code can read such frames, so that write_png() can convert them
// without help. The null check comes before the lookup, as a structure may lack a format or hold a
// list of them instead of one string.
bool gst_video_knows(const GstStructure* s)
{
    const gchar* format = gst_structure_get_string(s, "format");
    return gst_structure_has_name(s, "video/x-raw") && format &&
           gst_video_format_from_string(format) != GST_VIDEO_FORMAT_UNKNOWN;
}

// Whether raw_image can turn such frames into a picture. picture_caps() uses this to choose caps
// and picture_sample() to choose the path for the frame, so the two agree on what is convertible.
bool our_picture(const GstStructure* s)
{
    const gchar* format = gst_structure_get_string(s, "format");
    return format && can_picture(gst_structure_get_name(s), format);
}

// The offered caps that can become a PNG. Grey and colour frames need no
// guess about the sensor's colour pattern, so they win over Bayer ones.
caps_ptr picture_caps(GstCaps* usable)
{
    caps_ptr raw(gst_caps_new_empty());
    caps_ptr bayer(gst_caps_new_empty());
    // Sorts the structures into two sets and keeps their order within each, so the camera's
    // preference still holds among equals. Structures that neither converter can read are dropped.
    for (guint i = 0; i < gst_caps_get_size(usable); ++i) {
        const GstStructure* s = gst_caps_get_structure(usable, i);
        if (!our_picture(s) && !gst_video_knows(s)) {
            continue;
        }
        GstCaps* into = gst_structure_has_name(s, "video/x-bayer") ? bayer.get() : raw.get();
        // gst_caps_copy_nth() makes new caps with this one structure and gst_caps_append() takes
        // them over, so there is nothing to release here.
        gst_caps_append(into, gst_caps_copy_nth(usable, i));
    }
    if (!gst_caps_is_empty(raw.get())) {
        return raw;
    }
    if (!gst_caps_is_empty(bayer.get())) {
        return bayer;
    }
    throw failure("none of these frames can become a PNG (snap --raw keeps their bytes):" +
                  offered_text(usable));
}

// The camera's frame as a picture of our making, or as it is where
// GStreamer's own converter knows its format.
sample_ptr picture_sample(GstSample* frame)
{
    GstCaps* caps = gst_sample_get_caps(frame);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (!our_picture(s)) {
        // Returns a new reference to the same sample. Either way the caller owns the result and
        // can release it apart from `frame`.
        return sample_ptr(gst_sample_ref(frame));
    }
    GstBuffer* buffer = gst_sample_get_buffer(frame);
    // Stays mapped until the function returns, since `raw` below points into this memory and does
    // not own it.
    mapped_buffer mapped(buffer);
    raw_frame raw;
    raw.media_type = gst_structure_get_name(s);
    raw.format = gst_structure_get_string(s, "format");
    gst_structure_get_int(s, "width", &raw.width);
    gst_structure_get_int(s, "height", &raw.height);
    const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    // Rows can be padded, so the stride stated by the video meta comes first. Without one, the
    // rows are taken to fill the buffer evenly: 1843200 bytes at a height of 720 give 2560 per
    // row. A height of 0 gives a stride of 0 instead of a division by zero.
    raw.stride = meta             ? static_cast<size_t>(meta->stride[0])
                 : raw.height > 0 ? mapped.map.size / static_cast<size_t>(raw.height)
                                  : 0;
    raw.data = mapped.map.data;
    raw.size = mapped.map.size;
    std::string why;
    auto pic = to_picture(raw, &why);
    if (!pic) {
        throw failure(why);
    }
    const gsize size = pic->bytes.size();
    // The picture's bytes are copied into a buffer of their own, so the sample no longer depends
    // on `pic` or on the camera's memory.
    GstBuffer* out = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(out, 0, pic->bytes.data(), size);
    // A frame rate of 0/1 is GStreamer's way to say that there is no fixed rate, which fits a
    // single picture.
    caps_ptr out_caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                          pic->format.c_str(), "width", G_TYPE_INT, pic->width,
                                          "height", G_TYPE_INT, pic->height, "framerate",
                                          GST_TYPE_FRACTION, 0, 1, nullptr));
    sample_ptr sample(gst_sample_new(out, out_caps.get(), nullptr, nullptr));
    // The sample holds its own reference to the buffer, so the one from the allocation is given
    // back.
    gst_buffer_unref(out);
    return sample;
}

// Writes a whole file in one go. GLib fills a temporary file and renames it over the target, so a
// failed write does not leave a truncated picture under the final name.
void write_file(const std::string& file, const void* data, size_t size)
{
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), static_cast<const gchar*>(data),
                             static_cast<gssize>(size), &error)) {
        const std::string text = error ? error->message : file;
        g_clear_error(&error);
        throw failure("cannot write " + text);
    }
}

void write_png(GstSample* picture, const std::string& file)
{
    // Looked up only to give a clear message with the packages to install; the conversion below
    // creates its own elements.
    g_autoptr(GstElementFactory) pngenc = gst_element_factory_find("pngenc");
    g_autoptr(GstElementFactory) videoconvert = gst_element_factory_find("videoconvert");
    if (!pngenc || !videoconvert) {
        throw failure("the GStreamer elements pngenc and videoconvert are needed for a PNG "
                      "(Debian packages gstreamer1.0-plugins-good and gstreamer1.0-plugins-base)");
    }
    caps_ptr png(gst_caps_new_empty_simple("image/png"));
    GError* error = nullptr;
    // Runs the picture through a short pipeline that converts and encodes it, and gives up after
    // `frame_wait`. The file is touched only after this has succeeded.
    sample_ptr encoded(gst_video_convert_sample(picture, png.get(), frame_wait, &error));
    if (!encoded) {
        const std::string text = error ? error->message : "";
        g_clear_error(&error);
        throw failure("cannot make a PNG: " + text);
    }
    mapped_buffer mapped(gst_sample_get_buffer(encoded.get()));
    write_file(file, mapped.map.data, mapped.map.size);
}

// "frame-%04d.raw" and frame 7 give "frame-0007.raw"; only %d with an
// optional width and %% are taken.
std::optional<std::string> numbered(const std::string& pattern, guint64 n)
{
    std::string out;
    bool numbered = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        // "%%" stands for one percent sign; the extra step skips the second character. It does not
        // count as a number, so it does not by itself ask for a file per frame.
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // The zero is only noted here. The loop below reads it as a leading digit, which leaves
        // the width as it is: "04" gives 0, then 4.
        const bool zeros = j < pattern.size() && pattern[j] == '0';
        size_t width = 0;
        // The limit on `width` stops the reading after a few digits, so a long number cannot
        // overflow. "%1000d" stops at 100 with a '0' left over, which is not 'd' and is refused
        // below.
        while (j < pattern.size() && g_ascii_isdigit(pattern[j]) && width < 100) {
            width = width * 10 + static_cast<size_t>(pattern[j] - '0');
            ++j;
        }
        if (j >= pattern.size() || pattern[j] != 'd') {
            throw usage_error("-o takes a file name with at most %d (or %04d) in it, not '" +
                              pattern + "'");
        }
        // The width is a minimum: with "%04d" frame 7 gives "0007" and frame 12345 keeps its five
        // digits. Without the leading zero the padding is blanks, as printf has it.
        std::string digits = std::to_string(n);
        if (digits.size() < width) {
            digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
        }
        out += digits;
        numbered = true;
        // Moves to the 'd'; the loop's own step then goes past it.
        i = j;
    }
    // No value means that the pattern holds no %d, which frame_writer takes as one file for all
    // frames.
    return numbered ? std::optional<std::string>(out) : std::nullopt;
}

// Where recorded frames go: nowhere, standard output, one file for all, or
// a file per frame.
class frame_writer
{
public:
    // Settles the target before any frame is taken, so a bad pattern or a path that cannot be
    // opened ends record() before the stream starts.
    explicit frame_writer(const std::string& target) : target_(target)
    {
        if (target_.empty()) {
            return;
        }
        if (target_ == "-") {
            file_ = stdout;
            return;
        }
        // A trial with frame 0, used to see whether there is a %d in the name and to have a
        // malformed pattern refused now rather than at the first frame.
        per_frame_ = numbered(target_, 0).has_value();
        if (!per_frame_) {
            file_ = std::fopen(target_.c_str(), "wb");
            if (!file_) {
                throw failure("cannot write " + target_ + ": " + std::strerror(errno));
            }
        }
    }
    // Standard output belongs to the program and stays open. With a file per frame, or no target,
    // there is no handle to close.
    ~frame_writer()
    {
        if (file_ && file_ != stdout) {
            std::fclose(file_);
        }
    }
    frame_writer(const frame_writer&) = delete;
    frame_writer& operator=(const frame_writer&) = delete;

    // `index` counts the frames taken, from 0, and is not the camera's sequence number. Files are
    // therefore numbered without gaps even when frames were dropped.
    void write(guint64 index, GstBuffer* buffer)
    {
        if (target_.empty()) {
            return;
        }
        mapped_buffer mapped(buffer);
        if (per_frame_) {
            write_file(*numbered(target_, index), mapped.map.data, mapped.map.size);
            return;
        }
        // Flushing after each frame lets a reader at the other end of a pipe have it at once, and
        // a full disk shows up at the frame that hit it. `file_` is set here, as the targets
        // without a handle have returned above.
        if (std::fwrite(mapped.map.data, 1, mapped.map.size, file_) != mapped.map.size ||
            std::fflush(file_) != 0) {
            throw failure("cannot write " +
                          (file_ == stdout ? std::string("standard output") : target_) + ": " +
                          std::strerror(errno));
        }
    }

private:
    std::string target_;
    bool per_frame_ = false;
    std::FILE* file_ = nullptr;
};

std::string format_number(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Warnings as they come: a stalled camera is told while the command waits.
// Returns how many there were.
size_t print_warnings(frame_source& source)
{
    const auto warnings = source.take_warnings();
    for (const auto& text : warnings) {
        std::cerr << "kavo-ctl: warning: " << text << "\n";
    }
    return warnings.size();
}

// The driver's capture time of a frame, in nanoseconds; -1 without one.
gint64 capture_time(GstBuffer* buffer, GstCaps* clock)
{
    const GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, clock);
    return meta ? static_cast<gint64>(meta->timestamp) : -1;
}

} // namespace

int snap(const options& opt)
{
    if (opt.args.size() != 1) {
        throw usage_error("snap takes one file name, e.g. frame.png");
    }
    const std::string& file = opt.args.front();
    camera cam(opt.serial);
    cam.open();
    const std::string serial = cam.serial();
    caps_ptr offered(cam.caps());
    caps_ptr usable = matching_caps(offered.get(), opt.caps, opt.mode);
    // With --raw any matching caps will do. For a PNG the choice is narrowed to what can be
    // converted, so an unsuitable format is refused before the camera starts streaming.
    caps_ptr chosen = opt.raw ? std::move(usable) : picture_caps(usable.get());

    frame_source source(cam, chosen.get(), 1);
    source.start();
    // Short waits, so that the camera's warnings show while no frame comes.
    sample_ptr frame;
    size_t warned = 0;
    // Ends with a frame, at the end of the stream, or after 200 empty waits of 100 ms. An error
    // from the camera leaves the loop as a `failure` thrown by next().
    for (GstClockTime waited = 0; !frame && !source.ended() && waited < frame_wait;
         waited += poll_wait) {
        frame = source.next(poll_wait);
        warned += print_warnings(source);
    }
    if (!frame) {
        // The most certain cause is named first: an ended stream, then the warnings already
        // printed, and the trigger only as a guess when the camera said nothing.
        throw failure(source.ended() ? "camera " + serial + " ended the stream without a frame"
                      : warned ? "no frame from camera " + serial + " within 20 s (warnings above)"
                               : "no frame from camera " + serial +
                                     " within 20 s; is it waiting for a trigger (TriggerMode)?");
    }
    // Taken from the frame itself, so the message names the format that was delivered and not the
    // possibly wider caps that were asked for.
    const std::string from = structure_text(gst_sample_get_caps(frame.get()));
    if (opt.raw) {
        mapped_buffer mapped(gst_sample_get_buffer(frame.get()));
        write_file(file, mapped.map.data, mapped.map.size);
        std::cout << "wrote " << file << " (" << mapped.map.size << " bytes) from " << from << "\n";
        return 0;
    }
    sample_ptr picture = picture_sample(frame.get());
    write_png(picture.get(), file);
    std::cout << "wrote " << file << " from " << from << "\n";
    return 0;
}

int record(const options& opt)
{
    if (!opt.args.empty()) {
        throw usage_error("record takes no arguments; frames go where -o says");
    }
    camera cam(opt.serial);
    cam.open();
    const std::string serial = cam.serial();
    caps_ptr offered(cam.caps());
    caps_ptr chosen = matching_caps(offered.get(), opt.caps, opt.mode);
    // Created before the source, so the output is ready, or has been refused, before the first
    // frame comes.
    frame_writer writer(opt.output);
    // Frames on standard output leave it to them.
    std::ostream& out = opt.output == "-" ? std::cerr : std::cout;

    struct sigaction action {
    };
    action.sa_handler = on_interrupt;
    // Puts back the default action once the handler is entered, which is what makes the second
    // Ctrl-C end the program, even if a write hangs.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {
    };
    sigaction(SIGINT, &action, &previous);
    // Gives SIGINT its former action on every return or exception. It is declared before `source`
    // and so runs after the pipeline has been taken down.
    struct restore {
        struct sigaction* previous;
        ~restore() { sigaction(SIGINT, previous, nullptr); }
    } restore_on_exit{&previous};

    // A negative count lets the stream run until stop(); otherwise it ends by itself after that
    // many frames and the loop sees ended().
    frame_source source(cam, chosen.get(), opt.count);
    source.start();
    // The lookup in capture_time() goes by these caps. A frame without a timestamp on this clock
    // shows "-" for its time.
    caps_ptr clock(gst_caps_new_empty_simple("timestamp/x-monotonic"));
    guint64 frames = 0;
    guint64 dropped = 0;
    guint64 last_sequence = 0;
    gint64 first_time = -1;
    gint64 last_time = -1;
    GstClockTime waited = 0;
    bool told_about_waiting = false;
    // The flag is looked at between rounds, so a frame that has arrived is written and reported in
    // full before the recording ends.
    while (!interrupted) {
        // Short waits, so that Ctrl-C and the camera's warnings are seen
        // while no frame comes.
        sample_ptr sample = source.next(poll_wait);
        // A warning from the camera already explains the silence, so the hint about the trigger is
        // then left out.
        if (print_warnings(source) > 0) {
            told_about_waiting = true;
        }
        if (!sample) {
            if (source.ended()) {
                break;
            }
            // Adds up empty waits in a row; the next frame sets it back to 0. The hint comes after
            // 200 of them and is given once, while the recording goes on waiting.
            waited += poll_wait;
            if (!told_about_waiting && waited >= frame_wait) {
                std::cerr << "kavo-ctl: no frame from camera " << serial
                          << " for 20 s; is it waiting for a trigger (TriggerMode)? Ctrl-C "
                             "ends the recording\n";
                told_about_waiting = true;
            }
            continue;
        }
        waited = 0;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (frames == 0) {
            out << "recording from camera " << serial << ": "
                << structure_text(gst_sample_get_caps(sample.get())) << "\n";
        }
        // Written before its line is printed, so a line stands for a frame that reached the
        // output. A write error throws and ends the recording.
        writer.write(frames, buffer);
        const guint64 sequence = GST_BUFFER_OFFSET(buffer);
        const gint64 time = capture_time(buffer, clock.get());
        // Nanoseconds shown as seconds with six decimals: 12345678901 gives 12.345679.
        std::string line = "seq " + std::to_string(sequence) + "  time " +
                           (time < 0 ? std::string("-") : format_number("%.6f", time / 1e9)) + " s";
        // The first frame has no predecessor, so it gets neither an interval nor a drop count. A
        // stream that starts at a high sequence number is not counted as loss.
        if (frames > 0) {
            line += "  interval " +
                    (time < 0 || last_time < 0 ? std::string("-")
                                               : format_number("%.3f", (time - last_time) / 1e6)) +
                    " ms";
            // Sequence 7 after 4 means that 5 and 6 are missing: 7 - 4 - 1 = 2. The comparison
            // comes first because the numbers are unsigned, and a repeated or lower sequence would
            // wrap round to a huge loss.
            if (sequence > last_sequence + 1) {
                const guint64 lost = sequence - last_sequence - 1;
                dropped += lost;
                line += "  dropped " + std::to_string(lost);
            }
        }
        // Flushed line by line, so the progress can be followed through a pipe or in a log file.
        out << line << "\n" << std::flush;
        if (first_time < 0) {
            first_time = time;
        }
        last_time = time;
        last_sequence = sequence;
        ++frames;
    }
    source.stop();
    // The mean rate counts the intervals, one fewer than the frames: 31 frames over 1 s give
    // 30.00. With a single frame, no timestamps or no time between them there is nothing to divide
    // by, and "-" is shown.
    const std::string fps =
        frames > 1 && first_time >= 0 && last_time > first_time
            ? format_number("%.2f",
                            (frames - 1) * 1e9 / static_cast<double>(last_time - first_time))
            : "-";
    out << "frames " << frames << "  fps " << fps << "  dropped " << dropped << "\n";
    return 0;
}

} // namespace kavo_ctl
