// SPDX-License-Identifier: LGPL-2.1-or-later
#include "nvmm_consumer.h"

#include "frame_header.h"

#include <dlfcn.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <nvbuf_utils.h>
#include <nvbufsurface.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace
{

enum class generation { jetpack4 = 4, jetpack5 = 5 };

// What a JetPack 4 consumer finds behind a mapped NVMM memory: the
// descriptor first, in a 24-byte record.
struct jetpack4_record {
    gint dmabuf_fd;
    guint8 rest[20];
};
static_assert(sizeof(jetpack4_record) == 24);

struct KavoNvmmCheck {
    GstBaseSink parent;
    generation gen;
    gint height;
    guint64 last_sequence;
    bool any_frame;
    // Read by the test's thread while the streaming thread renders.
    gint frames;
    gint pitch;
    gint color_format;
};

struct KavoNvmmCheckClass {
    GstBaseSinkClass parent_class;
};

enum { PROP_0, PROP_GENERATION, PROP_FRAMES, PROP_PITCH, PROP_COLOR_FORMAT };

G_DEFINE_TYPE(KavoNvmmCheck, kavo_nvmm_check, GST_TYPE_BASE_SINK)

// Where a consumer finds a frame: its descriptor, the buffer's size and pitch.
struct frame_place {
    int fd = -1;
    size_t size = 0;
    guint pitch = 0;
    gint color_format = -1;
};

bool locate_jetpack5(GstBuffer* buffer, frame_place& place, std::string& why)
{
    GstMapInfo info;
    if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) {
        why = "the memory does not map";
        return false;
    }
    bool ok = false;
    if (info.size != sizeof(NvBufSurface)) {
        why = "the memory maps to " + std::to_string(info.size) + " bytes, not an NvBufSurface";
    } else {
        const auto* surf = reinterpret_cast<const NvBufSurface*>(info.data);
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
    if (pitch == 0 || pitch % 64 != 0) {
        why = "pitch " + std::to_string(pitch) + " is no stride a capture driver takes";
        return false;
    }
    if (place.size < pitch * height) {
        why = "buffer of " + std::to_string(place.size) + " bytes is short of " +
              std::to_string(height) + " lines of " + std::to_string(pitch);
        return false;
    }
    void* map = mmap(nullptr, place.size, PROT_READ, MAP_SHARED, place.fd, 0);
    if (map == MAP_FAILED) {
        why = std::string("the descriptor does not map: ") + g_strerror(errno);
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(map);
    bool ok = true;
    const kavo_test::frame_header header = kavo_test::read_frame_header(data);
    if (self->any_frame && header.sequence <= self->last_sequence) {
        why = "frame " + std::to_string(header.sequence) + " after frame " +
              std::to_string(self->last_sequence);
        ok = false;
    }
    self->any_frame = true;
    self->last_sequence = header.sequence;

    auto line = [&](size_t y) { return data + y * pitch; };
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
    g_atomic_int_set(&self->pitch, static_cast<gint>(place.pitch));
    g_atomic_int_set(&self->color_format, place.color_format);
    g_atomic_int_inc(&self->frames);
    return GST_FLOW_OK;
}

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

gboolean kavo_nvmm_check_start(GstBaseSink* sink)
{
    auto* self = reinterpret_cast<KavoNvmmCheck*>(sink);
    self->any_frame = false;
    return TRUE;
}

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

void kavo_nvmm_check_init(KavoNvmmCheck* self)
{
    self->gen = generation::jetpack5;
    self->color_format = -1;
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}

} // namespace

namespace kavo_test
{

void register_nvmm_consumer()
{
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        gst_element_register(nullptr, "kavonvmmcheck", GST_RANK_NONE, kavo_nvmm_check_get_type());
        g_once_init_leave(&done, 1);
    }
}

} // namespace kavo_test
