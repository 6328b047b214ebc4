// SPDX-License-Identifier: LGPL-2.1-or-later
#include "nvmm_consumer.h"

#include "frame_header.h"

#include <dlfcn.h>
#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <nvbuf_utils.h>
#include <nvbufsurface.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Two GStreamer elements that let a test consume NVMM frames: a sink, "kavonvmmcheck", which maps
// a frame's DMA-buffer and looks for a sheared image or a sequence that does not advance, and a
// transform, "kavonvvidconv", which compares the surface's own description with the negotiated
// caps. Both carry a generation, set by property, that chooses how the buffer is read:
// locate_jetpack5 takes an NvBufSurface, locate_jetpack4 a 24-byte record plus a query to the
// loaded NvBuffer library. The transform's describe functions build on those two and add width,
// height and colour. A mismatch travels back as a text in `why` and ends in an element error and
// GST_FLOW_ERROR. Frames that pass are counted atomically, so the test's thread can read the count
// while streaming runs. register_nvmm_consumer has to run after gst_init and before a test creates
// either element by name.
enum class generation { jetpack4 = 4, jetpack5 = 5 };

// What a JetPack 4 consumer finds behind a mapped NVMM memory: the
// descriptor first, in a 24-byte record.
struct jetpack4_record {
    gint dmabuf_fd;
    guint8 rest[20];
};
// 4 bytes of descriptor and 20 of rest. locate_jetpack4 recognises the record by its mapped size
// alone, so a change of this struct would make it refuse every frame.
static_assert(sizeof(jetpack4_record) == 24);

// GObject allocates the instance zero-filled and runs no C++ constructor, so the fields must stay
// plain data and `parent` must come first for the casts between the types to hold.
struct KavoNvmmCheck {
    GstBaseSink parent;
    generation gen;
    // Taken from the caps in set_caps, which precedes the first buffer; check_frame relies on it
    // for its bounds.
    gint height;
    guint64 last_sequence;
    // False until a frame was read since the last start; the first frame may therefore carry any
    // sequence number.
    bool any_frame;
    // Read by the test's thread while the streaming thread renders.
    gint frames;
    // Written before `frames` is raised, so a reader that sees the new count also finds the pitch
    // and colour format of that frame or of a later one.
    gint pitch;
    gint color_format;
};

struct KavoNvmmCheckClass {
    GstBaseSinkClass parent_class;
};

// Shared by both elements; the transform installs only the generation and the frame count. GObject
// reserves id 0, hence the unused first value.
enum { PROP_0, PROP_GENERATION, PROP_FRAMES, PROP_PITCH, PROP_COLOR_FORMAT };

// Defines kavo_nvmm_check_get_type and declares the _init and _class_init functions, whose
// definitions below must keep exactly these names.
G_DEFINE_TYPE(KavoNvmmCheck, kavo_nvmm_check, GST_TYPE_BASE_SINK)

// Where a consumer finds a frame: its descriptor, the buffer's size and pitch.
struct frame_place {
    // Borrowed from the buffer's memory, not duplicated: use it only while the buffer is held, and
    // never close it.
    int fd = -1;
    size_t size = 0;
    guint pitch = 0;
    // Stays -1 after locate_jetpack4, which does not ask for it; describe_jetpack4 fills it in
    // afterwards.
    gint color_format = -1;
};

// Copies what it needs into `place` before unmapping, so the caller keeps no pointer into the
// mapping. On false, `why` holds the reason and `place` is untouched.
bool locate_jetpack5(GstBuffer* buffer, frame_place& place, std::string& why)
{
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        why = "the memory does not map";
        return false;
    }
    bool ok = false;
    // The size has to be tested before the cast: a 24-byte JetPack 4 record read as an
    // NvBufSurface would be read past its end.
    if (info.size != sizeof(NvBufSurface)) {
        why = "the memory maps to " + std::to_string(info.size) + " bytes, not an NvBufSurface";
    } else {
        const auto* surf = reinterpret_cast<const NvBufSurface*>(info.data);
        // A capture buffer carries one frame, so exactly one surface must be filled, though the
        // batch may have room for more. The null test has to come before surfaceList[0] is read in
        // the next branch.
        if (surf->batchSize < 1 || surf->numFilled != 1 || surf->surfaceList == nullptr) {
            why = "batch of " + std::to_string(surf->batchSize) + " with " +
                  std::to_string(surf->numFilled) + " filled";
        } else if (surf->surfaceList[0].layout != NVBUF_LAYOUT_PITCH) {
            why = "the surface is not pitch-linear";
        } else {
            const NvBufSurfaceParams& s = surf->surfaceList[0];
            place.fd = static_cast<int>(s.bufferDesc);
            place.size = s.dataSize;
            place.pitch = s.planeParams.pitch[0];
            place.color_format = static_cast<gint>(s.colorFormat);
            ok = true;
        }
    }
    gst_buffer_unmap(buffer, &info);
    return ok;
}

// The record yields only the descriptor; the pitch comes from the NvBuffer library and the size
// from fstat on the descriptor. On failure `place.fd` may already be set, so only the return value
// tells whether `place` is usable.
bool locate_jetpack4(GstBuffer* buffer, frame_place& place, std::string& why)
{
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        why = "the memory does not map";
        return false;
    }
    bool ok = false;
    if (info.size != sizeof(jetpack4_record)) {
        why = "the memory maps to " + std::to_string(info.size) + " bytes, not the record";
    } else {
        place.fd = reinterpret_cast<const jetpack4_record*>(info.data)->dmabuf_fd;
        NvBufferParams params{};
        struct stat st {
        };
        // The library the plugin opened, not one of our own: the process
        // must not hold a buffer library the plugin could then find loaded.
        void* lib = dlopen("libnvbuf_utils.so.1", RTLD_NOW | RTLD_NOLOAD);
        // decltype takes only the function's type from the header and makes no reference to the
        // symbol, so this code does not need to link against the library. RTLD_NOLOAD still raises
        // the library's reference count when it finds it, which the dlclose below gives back.
        auto* get_params =
            lib ? reinterpret_cast<decltype(&NvBufferGetParams)>(dlsym(lib, "NvBufferGetParams"))
                : nullptr;
        if (get_params == nullptr) {
            why = "no NvBuffer library is loaded";
        } else if (get_params(place.fd, &params) != 0) {
            why = "NvBufferGetParams refuses descriptor " + std::to_string(place.fd);
        } else if (fstat(place.fd, &st) != 0) {
            why = "descriptor " + std::to_string(place.fd) + " is not open";
        } else {
            place.pitch = params.pitch[0];
            place.size = static_cast<size_t>(st.st_size);
            ok = true;
        }
        if (lib)
            dlclose(lib);
    }
    gst_buffer_unmap(buffer, &info);
    return ok;
}

// The virtual camera draws every line of a band from one template (one per
// colour row in Bayer modes, so every second line), the stride it was given
// apart; read at any other pitch, lines two apart differ.
bool check_frame(KavoNvmmCheck* self, const frame_place& place, std::string& why)
{
    const size_t pitch = place.pitch;
    const size_t height = static_cast<size_t>(self->height);
    // Also guarantees at least 64 bytes per line, so `pitch - from` in the comparison below cannot
    // wrap when 16 header bytes are skipped.
    if (pitch == 0 || pitch % 64 != 0) {
        why = "pitch " + std::to_string(pitch) + " is no stride a capture driver takes";
        return false;
    }
    // Keeps every line read below inside the mapping. With a pitch of 2048 and 1080 lines the
    // buffer needs 2048 * 1080 = 2211840 bytes; reading past a shorter one could crash the test
    // instead of failing it.
    if (place.size < pitch * height) {
        why = "buffer of " + std::to_string(place.size) + " bytes is short of " +
              std::to_string(height) + " lines of " + std::to_string(pitch);
        return false;
    }
    // Maps the descriptor itself, not the GstMemory, since mapping the memory yields only the
    // record or the NvBufSurface and not the pixels.
    void* map = mmap(nullptr, place.size, PROT_READ, MAP_SHARED, place.fd, 0);
    if (map == MAP_FAILED) {
        why = std::string("the descriptor does not map: ") + g_strerror(errno);
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(map);
    bool ok = true;
    const kavo_test::frame_header header = kavo_test::read_frame_header(data);
    // Gaps are allowed, since frames may be dropped on the way: after frame 7, frame 9 passes,
    // while 7 again or 6 fails as a repeated or stale buffer.
    if (self->any_frame && header.sequence <= self->last_sequence) {
        why = "frame " + std::to_string(header.sequence) + " after frame " +
              std::to_string(self->last_sequence);
        ok = false;
    }
    self->any_frame = true;
    self->last_sequence = header.sequence;

    auto line = [&](size_t y) { return data + y * pitch; };
    // Compares whole strides, padding included, from byte `from` to the end of the line.
    auto same = [&](size_t a, size_t b, size_t from) {
        return std::memcmp(line(a) + from, line(b) + from, pitch - from) == 0;
    };
    constexpr size_t header_size = 16;
    if (ok && height >= 16 &&
        !(same(0, 2, header_size) && same(1, 3, 0) && same(height - 3, height - 1, 0))) {
        why = "lines are not " + std::to_string(pitch) + " bytes apart (sheared image)";
        ok = false;
    }
    munmap(map, place.size);
    return ok;
}

// Runs on the streaming thread for each buffer. `why` reaches the test as the debug text of the
// error message on the bus, and the error return stops the flow.
GstFlowReturn kavo_nvmm_check_render(GstBaseSink* sink, GstBuffer* buffer)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(sink);
    frame_place place;
    std::string why;
    const bool located = self->gen == generation::jetpack5 ? locate_jetpack5(buffer, place, why)
                                                           : locate_jetpack4(buffer, place, why);
    if (!located || !check_frame(self, place, why)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("NVMM frame misread"), ("%s", why.c_str()));
        return GST_FLOW_ERROR;
    }
    // Published only for frames that passed, with the count last: a test that waits for `frames`
    // to rise can then read the other two.
    g_atomic_int_set(&self->pitch, static_cast<gint>(place.pitch));
    g_atomic_int_set(&self->color_format, place.color_format);
    g_atomic_int_inc(&self->frames);
    return GST_FLOW_OK;
}

// The pad template accepts any caps, so a stream without the NVMM feature gets as far as this and
// fails with an error that names the cause. Caps without an integer height are refused too, as
// check_frame could not bound its reads.
gboolean kavo_nvmm_check_set_caps(GstBaseSink* sink, GstCaps* caps)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(sink);
    const GstCapsFeatures* features = gst_caps_get_features(caps, 0);
    if (!features || !gst_caps_features_contains(features, "memory:NVMM")) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("not NVMM caps"), (nullptr));
        return FALSE;
    }
    return gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &self->height);
}

// A restarted source may number its frames from the beginning again, so the order check forgets
// the previous run. The counters read by the test carry on.
gboolean kavo_nvmm_check_start(GstBaseSink* sink)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(sink);
    self->any_frame = false;
    return TRUE;
}

// Set the generation before streaming starts: render reads it without a lock. An unknown or null
// name only warns and leaves the generation as it was.
void kavo_nvmm_check_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(object);
    if (id != PROP_GENERATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    const gchar* name = g_value_get_string(value);
    if (g_strcmp0(name, "jetpack4") == 0)
        self->gen = generation::jetpack4;
    else if (g_strcmp0(name, "jetpack5") == 0)
        self->gen = generation::jetpack5;
    else
        g_warning("kavonvmmcheck: no generation \"%s\"", name ? name : "(null)");
}

void kavo_nvmm_check_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(object);
    switch (id) {
    case PROP_GENERATION:
        g_value_set_string(value, self->gen == generation::jetpack4 ? "jetpack4" : "jetpack5");
        break;
    case PROP_FRAMES:
        g_value_set_uint(value, static_cast<guint>(g_atomic_int_get(&self->frames)));
        break;
    case PROP_PITCH:
        g_value_set_uint(value, static_cast<guint>(g_atomic_int_get(&self->pitch)));
        break;
    case PROP_COLOR_FORMAT:
        g_value_set_int(value, g_atomic_int_get(&self->color_format));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// The base class creates the sink pad from the template called "sink" when an instance is made, so
// the template has to be added here under that name.
void kavo_nvmm_check_class_init(KavoNvmmCheckClass* klass)
{
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = kavo_nvmm_check_set_property;
    object_class->get_property = kavo_nvmm_check_get_property;
    const auto read_only = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object_class, PROP_GENERATION,
        g_param_spec_string("generation", "Generation", "jetpack4 or jetpack5", "jetpack5",
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object_class, PROP_FRAMES,
        g_param_spec_uint("frames", "Frames", "Frames read well", 0, G_MAXUINT, 0, read_only));
    g_object_class_install_property(
        object_class, PROP_PITCH,
        g_param_spec_uint("pitch", "Pitch", "Pitch of the last frame", 0, G_MAXUINT, 0, read_only));
    g_object_class_install_property(object_class, PROP_COLOR_FORMAT,
                                    g_param_spec_int("color-format", "Colour format",
                                                     "Colour format of the last frame", -1,
                                                     G_MAXINT, -1, read_only));

    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element_class, "NVMM consumer check", "Sink/Video",
                                          "Reads NVMM frames as a Jetson generation's consumers do",
                                          "kavotegrasrc tests");
    static GstStaticPadTemplate sink_template =
        GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    gst_element_class_add_static_pad_template(element_class, &sink_template);

    auto* sink_class = GST_BASE_SINK_CLASS(klass);
    sink_class->set_caps = kavo_nvmm_check_set_caps;
    sink_class->start = kavo_nvmm_check_start;
    sink_class->render = kavo_nvmm_check_render;
}

// GObject does not apply a property's declared default by itself, so the values here must agree
// with those in class_init. Sync is off so that frames are checked as they arrive, not held until
// their timestamp is due on the clock.
void kavo_nvmm_check_init(KavoNvmmCheck* self)
{
    self->gen = generation::jetpack5;
    self->color_format = -1;
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}

// ---- kavonvvidconv: NVMM in, NVMM out, as nvvidconv of JetPack 4.6.4 and
// 5.1.2 takes frames: it converts the upstream surface by the surface's own
// description, so that description must be the caps' picture.

// nvvidconv's NVMM sink formats.
constexpr const char* nvvidconv_sink_caps =
    "video/x-raw(memory:NVMM), format=(string){ I420, I420_10LE, P010_10LE, I420_12LE, UYVY, "
    "YUY2, YVYU, NV12, NV16, NV24, GRAY8, BGRx, RGBA, Y42B, Y444 }";
constexpr const char* nvvidconv_src_caps =
    "video/x-raw(memory:NVMM), format=(string){ I420, NV12, UYVY, YUY2, YVYU, GRAY8, BGRx, RGBA }";

// The colour format each generation's library names a caps format by; -1
// where our check knows none.
struct colour_names {
    const char* caps_format;
    gint nvbufsurface;
    gint nvbuf_utils;
};
// The two libraries name the RGB formats differently: caps and NvBufSurface go by byte order in
// memory, NvBuffer by the 32-bit word from its highest byte down, so BGRx bytes on a little-endian
// machine are XRGB32. The sink caps admit more formats than are listed; NV16, for one, negotiates
// but fails in transform for want of an entry.
constexpr colour_names colours[] = {
    {"GRAY8", NVBUF_COLOR_FORMAT_GRAY8, NvBufferColorFormat_GRAY8},
    {"UYVY", NVBUF_COLOR_FORMAT_UYVY, NvBufferColorFormat_UYVY},
    {"YUY2", NVBUF_COLOR_FORMAT_YUYV, NvBufferColorFormat_YUYV},
    {"YVYU", NVBUF_COLOR_FORMAT_YVYU, NvBufferColorFormat_YVYU},
    {"BGRx", NVBUF_COLOR_FORMAT_BGRx, NvBufferColorFormat_XRGB32},
    {"RGBA", NVBUF_COLOR_FORMAT_RGBA, NvBufferColorFormat_ABGR32},
    {"I420", NVBUF_COLOR_FORMAT_YUV420, NvBufferColorFormat_YUV420},
    {"NV12", NVBUF_COLOR_FORMAT_NV12, NvBufferColorFormat_NV12},
};

// `in` and `out` are filled by set_caps before the first buffer; transform checks the surface
// against `in` and uses only the format of `out`.
struct KavoNvVidConv {
    GstBaseTransform parent;
    generation gen;
    GstVideoInfo in;
    GstVideoInfo out;
    // Read by the test's thread while the streaming thread converts.
    gint frames;
};

struct KavoNvVidConvClass {
    GstBaseTransformClass parent_class;
};

G_DEFINE_TYPE(KavoNvVidConv, kavo_nv_vid_conv, GST_TYPE_BASE_TRANSFORM)

// What the surface says of the picture, read the way each generation's
// nvvidconv reads it.
struct surface_view {
    frame_place place;
    guint width = 0;
    guint height = 0;
};

// A successful locate_jetpack5 has proved the mapped size, the single filled surface and the
// non-null list, so the second mapping can read surfaceList[0] without testing again. Keep that
// order.
bool describe_jetpack5(GstBuffer* buffer, surface_view& view, std::string& why)
{
    if (!locate_jetpack5(buffer, view.place, why))
        return false;
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        why = "the memory does not map";
        return false;
    }
    const auto* surf = reinterpret_cast<const NvBufSurface*>(info.data);
    view.width = surf->surfaceList[0].width;
    view.height = surf->surfaceList[0].height;
    gst_buffer_unmap(buffer, &info);
    return true;
}

// Asks the library a second time, for the colour format and the size of plane 0, which
// locate_jetpack4 leaves out.
bool describe_jetpack4(GstBuffer* buffer, surface_view& view, std::string& why)
{
    if (!locate_jetpack4(buffer, view.place, why))
        return false;
    void* lib = dlopen("libnvbuf_utils.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto* get_params =
        lib ? reinterpret_cast<decltype(&NvBufferGetParams)>(dlsym(lib, "NvBufferGetParams"))
            : nullptr;
    NvBufferParams params{};
    const bool ok = get_params && get_params(view.place.fd, &params) == 0;
    if (lib)
        dlclose(lib);
    if (!ok) {
        why = "NvBufferGetParams refuses the descriptor";
        return false;
    }
    view.place.color_format = static_cast<gint>(params.pixel_format);
    view.width = params.width[0];
    view.height = params.height[0];
    return true;
}

// Writes no pixels: it passes or refuses the input by its description. Each test in the chain
// below requires `described`, so when describing failed none applies and the error carries the
// reason the describe function gave.
GstFlowReturn kavo_nv_vid_conv_transform(GstBaseTransform* trans, GstBuffer* inbuf, GstBuffer*)
{
    auto* self = reinterpret_cast<KavoNvVidConv*>(trans);
    const GstVideoFormat in_format = GST_VIDEO_INFO_FORMAT(&self->in);
    const GstVideoFormat out_format = GST_VIDEO_INFO_FORMAT(&self->out);
    // transform_caps offers GRAY8 every source format, so an unsupported pairing still negotiates
    // and is refused here, with the first frame.
    if (in_format == GST_VIDEO_FORMAT_GRAY8 && out_format != GST_VIDEO_FORMAT_I420 &&
        out_format != GST_VIDEO_FORMAT_GRAY8) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Transform not supported"),
                          ("GRAY8 converts only to I420 or GRAY8, not %s",
                           gst_video_format_to_string(out_format)));
        return GST_FLOW_ERROR;
    }
    const char* caps_format = gst_video_format_to_string(in_format);
    const colour_names* names = nullptr;
    for (const auto& c : colours) {
        if (g_strcmp0(c.caps_format, caps_format) == 0)
            names = &c;
    }
    surface_view view;
    std::string why;
    const bool described = self->gen == generation::jetpack5 ? describe_jetpack5(inbuf, view, why)
                                                             : describe_jetpack4(inbuf, view, why);
    const guint width = GST_VIDEO_INFO_WIDTH(&self->in);
    const guint height = GST_VIDEO_INFO_HEIGHT(&self->in);
    // Bytes the pixels of one line take in the first plane: 1920 for GRAY8 at 1920 pixels, 4 *
    // 1920 = 7680 for BGRx. The pitch may be longer through padding, but never shorter.
    const guint line = static_cast<guint>(GST_VIDEO_INFO_COMP_PSTRIDE(&self->in, 0)) * width;
    const gint expected_colour = !names                              ? -1
                                 : self->gen == generation::jetpack5 ? names->nvbufsurface
                                                                     : names->nvbuf_utils;
    // The first mismatch found is the one reported. For caps 1080 lines high, a JetPack 5 surface
    // must say 1080 exactly, while a JetPack 4 one may say 1090 but not 1079. The size test widens
    // to size_t before multiplying, so pitch times height cannot overflow 32 bits.
    if (described && expected_colour < 0) {
        why = std::string("no colour format known for ") + caps_format;
    } else if (described && view.place.color_format != expected_colour) {
        why = std::string("a ") + caps_format + " frame in colour format " +
              std::to_string(view.place.color_format) + ", not " + std::to_string(expected_colour);
    } else if (described && view.width != width) {
        why = "surface " + std::to_string(view.width) + " pixels wide, the caps " +
              std::to_string(width);
    } else if (described &&
               (self->gen == generation::jetpack5 ? view.height != height : view.height < height)) {
        // A JetPack 4 NvBuffer reports the lines it holds, which may include
        // those the driver captures beyond the picture.
        why = "surface " + std::to_string(view.height) + " lines high, the caps " +
              std::to_string(height);
    } else if (described && view.place.pitch < line) {
        why = "pitch " + std::to_string(view.place.pitch) + " shorter than a line of " +
              std::to_string(line) + " bytes";
    } else if (described && view.place.size < size_t(view.place.pitch) * height) {
        why = "buffer of " + std::to_string(view.place.size) + " bytes holds fewer than " +
              std::to_string(height) + " lines";
    } else if (described) {
        g_atomic_int_inc(&self->frames);
        return GST_FLOW_OK;
    }
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("surface does not describe the caps"),
                      ("%s", why.c_str()));
    return GST_FLOW_ERROR;
}

// The output carries the input's memory: what a real conversion would write
// is beside the point here.
GstFlowReturn kavo_nv_vid_conv_prepare_output_buffer(GstBaseTransform*, GstBuffer* input,
                                                     GstBuffer** outbuf)
{
    *outbuf = gst_buffer_ref(input);
    return GST_FLOW_OK;
}

// Answers which caps the other pad could have, given those of the pad in `direction`: sink caps
// lead to the source formats and the reverse. The input format is not carried over, since
// converting it is the element's purpose. The caller owns the returned caps.
GstCaps* kavo_nv_vid_conv_transform_caps(GstBaseTransform*, GstPadDirection direction,
                                         GstCaps* caps, GstCaps* filter)
{
    GstCaps* other =
        gst_caps_from_string(direction == GST_PAD_SINK ? nvvidconv_src_caps : nvvidconv_sink_caps);
    // The size is kept, as a converter without scaling would.
    if (gst_caps_get_size(caps) > 0) {
        // The fields are copied as whole values, so a range or list still open during negotiation
        // survives as well as a fixed size. Empty or ANY caps have no structure to read and leave
        // the size unrestricted.
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        GstStructure* o = gst_caps_get_structure(other, 0);
        for (const char* field : {"width", "height", "framerate"}) {
            if (const GValue* v = gst_structure_get_value(s, field))
                gst_structure_set_value(o, field, v);
        }
    }
    if (filter) {
        // Intersecting with the filter first keeps the peer's order of preference. The result is a
        // new object, so the unfiltered caps are released here.
        GstCaps* both = gst_caps_intersect_full(filter, other, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(other);
        other = both;
    }
    return other;
}

gboolean kavo_nv_vid_conv_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps* outcaps)
{
    auto* self = reinterpret_cast<KavoNvVidConv*>(trans);
    return gst_video_info_from_caps(&self->in, incaps) &&
           gst_video_info_from_caps(&self->out, outcaps);
}

// Unlike the sink, any name other than "jetpack4", null included, selects JetPack 5 without a
// warning.
void kavo_nv_vid_conv_set_property(GObject* object, guint id, const GValue* value,
                                   GParamSpec* pspec)
{
    auto* self = reinterpret_cast<KavoNvVidConv*>(object);
    if (id != PROP_GENERATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    self->gen = g_strcmp0(g_value_get_string(value), "jetpack4") == 0 ? generation::jetpack4
                                                                      : generation::jetpack5;
}

void kavo_nv_vid_conv_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto* self = reinterpret_cast<KavoNvVidConv*>(object);
    if (id == PROP_GENERATION)
        g_value_set_string(value, self->gen == generation::jetpack4 ? "jetpack4" : "jetpack5");
    else if (id == PROP_FRAMES)
        g_value_set_uint(value, static_cast<guint>(g_atomic_int_get(&self->frames)));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void kavo_nv_vid_conv_class_init(KavoNvVidConvClass* klass)
{
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = kavo_nv_vid_conv_set_property;
    object_class->get_property = kavo_nv_vid_conv_get_property;
    g_object_class_install_property(
        object_class, PROP_GENERATION,
        g_param_spec_string("generation", "Generation", "jetpack4 or jetpack5", "jetpack5",
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        object_class, PROP_FRAMES,
        g_param_spec_uint("frames", "Frames", "Frames converted", 0, G_MAXUINT, 0,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        element_class, "nvvidconv model", "Filter/Converter/Video",
        "Takes NVMM frames as nvvidconv does", "kavotegrasrc tests");
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                            gst_caps_from_string(nvvidconv_sink_caps)));
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                            gst_caps_from_string(nvvidconv_src_caps)));

    // Supplying transform, and no in-place variant, keeps the base class out of passthrough by
    // default, so frames are checked even when input and output caps are equal.
    auto* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    trans_class->transform_caps = kavo_nv_vid_conv_transform_caps;
    trans_class->set_caps = kavo_nv_vid_conv_set_caps;
    trans_class->prepare_output_buffer = kavo_nv_vid_conv_prepare_output_buffer;
    trans_class->transform = kavo_nv_vid_conv_transform;
}

// gst_video_info_init gives both infos a defined, unknown format until set_caps replaces them.
void kavo_nv_vid_conv_init(KavoNvVidConv* self)
{
    self->gen = generation::jetpack5;
    gst_video_info_init(&self->in);
    gst_video_info_init(&self->out);
}

} // namespace

namespace kavo_test
{

// May be called from several tests or threads: the first caller registers, and others wait until
// g_once_init_leave stores the non-zero value. The null plugin makes the elements known to this
// process only, and rank NONE keeps autoplugging from choosing them, so a pipeline has to name
// them.
void register_nvmm_consumer()
{
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        gst_element_register(nullptr, "kavonvmmcheck", GST_RANK_NONE, kavo_nvmm_check_get_type());
        gst_element_register(nullptr, "kavonvvidconv", GST_RANK_NONE, kavo_nv_vid_conv_get_type());
        g_once_init_leave(&done, 1);
    }
}

} // namespace kavo_test
