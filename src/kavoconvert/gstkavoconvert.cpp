// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gstkavoconvert.h"

#include "convert_caps.h"
#include "raw/raw_image.h"

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <algorithm>
#include <string>
#include <vector>

// Converts raw grey and Bayer frames inside a GstBaseTransform element. Negotiation passes through
// the caps functions to set_caps, which stores the chosen conversion and output layout in
// convert_state. For each buffer, transform then reads that state, describes the input as a
// raw_frame, has check_frame judge it and lets write_frame fill the output. The stride set_caps
// picks for 8-bit Bayer must match the size that output_size reports, or transform rejects the
// output buffer.
#define GST_CAT_DEFAULT gst_kavoconvert_debug_category

namespace
{

// What set_caps chose. Set and read on the streaming thread only, which
// GstBaseTransform serialises.
struct convert_state {
    // Meaningful only while configured is true.
    kavo_convert::conversion conv;
    bool configured = false;
    // set_caps leaves this alone for 8-bit Bayer, so read it only for the other outputs.
    GstVideoInfo out_info{}; // x-raw outputs
    size_t bayer8_stride =
        0; // 8-bit Bayer output: lines of 4-byte multiples, as bayer2rgb reads them
    // Kept between frames so that resize allocates again only when a frame outgrows it; stop
    // releases it.
    std::vector<uint8_t> plane; // unpacked 8-bit Bayer frame before demosaicing
};

} // namespace

struct GstKavoConvert {
    GstBaseTransform parent;
    // Owned. GObject allocates the instance as plain memory and runs no C++ constructors, so the
    // C++ members live behind a pointer that init creates and finalize deletes.
    convert_state* state;
};

struct GstKavoConvertClass {
    GstBaseTransformClass parent_class;
};

// Also defines gst_kavoconvert_parent_class, through which finalize and propose_allocation chain
// up.
G_DEFINE_TYPE(GstKavoConvert, gst_kavoconvert, GST_TYPE_BASE_TRANSFORM)

namespace
{

GstKavoConvert* self_of(GstBaseTransform* trans)
{
    // An unchecked cast, which holds because the parent instance is the first member of
    // GstKavoConvert.
    return reinterpret_cast<GstKavoConvert*>(trans);
}

// The next multiple of 4, by integer division: 1283 gives 1286 / 4 * 4 = 1284, while 1284 stays
// 1284.
size_t round_up_4(size_t v)
{
    return (v + 3) / 4 * 4;
}

// Bytes of a frame of `caps` as this element writes it; 0 for caps it does
// not give.
gsize output_size(GstCaps* caps)
{
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (gst_structure_has_name(s, "video/x-bayer")) {
        int w = 0;
        int h = 0;
        if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h) ||
            w <= 0 || h <= 0) {
            return 0;
        }
        // Padded lines, not width times height: 1283x2 takes 1284 * 2 = 2568 bytes. Change the
        // rounding here and in set_caps together.
        return round_up_4(static_cast<size_t>(w)) * static_cast<size_t>(h);
    }
    GstVideoInfo info;
    // The size includes GStreamer's default line padding: RGB 5 pixels wide has 15 bytes of
    // samples in a 16-byte line.
    return gst_video_info_from_caps(&info, caps) ? GST_VIDEO_INFO_SIZE(&info) : 0;
}

GstCaps* gst_virtual_func_transform_caps(GstBaseTransform* trans, GstPadDirection direction,
                                         GstCaps* caps, GstCaps* filter)
{
    GstCaps* out = kavo_convert::transform_caps(direction, caps, filter);
    GST_DEBUG_OBJECT(trans, "%s %" GST_PTR_FORMAT " -> %" GST_PTR_FORMAT,
                     direction == GST_PAD_SINK ? "sink" : "src", caps, out);
    return out;
}

// The other side keeps the size and rate of this one; of its formats the
// first, which transform_caps put in the order this element prefers.
GstCaps* gst_virtual_func_fixate_caps(GstBaseTransform* trans, GstPadDirection direction,
                                      GstCaps* caps, GstCaps* othercaps)
{
    // Each of these calls consumes the reference it is given and may return different caps, hence
    // the reassignments. Truncating first is what settles on the first format.
    othercaps = gst_caps_truncate(othercaps);
    othercaps = gst_caps_make_writable(othercaps);
    const GstStructure* from = gst_caps_get_structure(caps, 0);
    GstStructure* to = gst_caps_get_structure(othercaps, 0);
    int v = 0;
    if (gst_structure_get_int(from, "width", &v)) {
        gst_structure_fixate_field_nearest_int(to, "width", v);
    }
    if (gst_structure_get_int(from, "height", &v)) {
        gst_structure_fixate_field_nearest_int(to, "height", v);
    }
    int num = 0;
    int den = 1;
    if (gst_structure_get_fraction(from, "framerate", &num, &den)) {
        gst_structure_fixate_field_nearest_fraction(to, "framerate", num, den);
    }
    // Settles whatever is still open, such as a field that this side did not fix.
    othercaps = gst_caps_fixate(othercaps);
    GST_DEBUG_OBJECT(trans, "fixated to %" GST_PTR_FORMAT, othercaps);
    return othercaps;
}

gboolean gst_virtual_func_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps* outcaps)
{
    convert_state& st = *self_of(trans)->state;
    // Cleared before anything can fail, so that after a refused negotiation transform reports an
    // error instead of using the previous conversion.
    st.configured = false;
    std::string why;
    const auto conv = kavo_convert::conversion_of(incaps, outcaps, &why);
    if (!conv) {
        GST_WARNING_OBJECT(trans, "%s", why.c_str());
        return FALSE;
    }
    if (conv->out == kavo_convert::output::bayer8) {
        st.bayer8_stride = round_up_4(static_cast<size_t>(conv->width));
    } else if (!gst_video_info_from_caps(&st.out_info, outcaps)) {
        GST_WARNING_OBJECT(trans, "cannot lay out %" GST_PTR_FORMAT, outcaps);
        return FALSE;
    }
    // Stored only once both checks have passed, so configured never vouches for half a setup.
    st.conv = *conv;
    st.configured = true;
    GST_INFO_OBJECT(trans, "converting %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, incaps, outcaps);
    return TRUE;
}

gboolean gst_virtual_func_transform_size(GstBaseTransform* trans, GstPadDirection direction,
                                         GstCaps* caps, gsize size, GstCaps* othercaps,
                                         gsize* othersize)
{
    // Only the output's size is ever asked for: the input's depends on
    // upstream's stride.
    if (direction != GST_PAD_SINK) {
        return FALSE;
    }
    *othersize = output_size(othercaps);
    // output_size gives 0 for caps it cannot lay out, which becomes a refusal here.
    return *othersize > 0;
}

// Holds a buffer's mapping for a scope, so that each early return in transform unmaps it. Copying
// is deleted because two copies would unmap the same mapping twice.
struct mapped {
    GstBuffer* buffer;
    // Must stay declared before ok: members are initialised in declaration order, and the empty
    // initialiser would otherwise wipe what gst_buffer_map filled in.
    GstMapInfo map{};
    bool ok;
    mapped(GstBuffer* b, GstMapFlags flags) : buffer(b), ok(gst_buffer_map(b, &map, flags)) {}
    ~mapped()
    {
        if (ok) {
            gst_buffer_unmap(buffer, &map);
        }
    }
    mapped(const mapped&) = delete;
    mapped& operator=(const mapped&) = delete;
};

// Where the output's lines go: the buffer's own layout (a downstream pool
// may pad them), for 8-bit Bayer the layout bayer2rgb reads.
struct output_lines {
    uint8_t* data = nullptr;
    size_t stride = 0;
};

// Picks the conversion by conv.out and writes line by line. It checks no bounds itself: the caller
// must have passed the input through check_frame and provide an output with room for every line at
// the given stride.
GstFlowReturn write_frame(GstBaseTransform* trans, const raw_image::raw_frame& in, output_lines out)
{
    convert_state& st = *self_of(trans)->state;
    const auto& conv = st.conv;
    const auto w = static_cast<size_t>(conv.width);
    const auto h = static_cast<size_t>(conv.height);
    const auto line_in = [&](size_t y) { return in.data + y * in.stride; };
    const auto line_out = [&](size_t y) { return out.data + y * out.stride; };
    using kavo_convert::output;
    switch (conv.out) {
    case output::rgb:
    case output::bgrx: {
        const uint8_t* plane = in.data;
        size_t plane_stride = in.stride;
        if (conv.in.layout.pack != raw_image::packing::u8) {
            st.plane.resize(w * h);
            for (size_t y = 0; y < h; ++y) {
                raw_image::unpack_line8(conv.in.layout, line_in(y), conv.width,
                                        st.plane.data() + y * w);
            }
            plane = st.plane.data();
            plane_stride = w;
        }
        raw_image::demosaic8(
            conv.in.cfa, plane, plane_stride, conv.width, conv.height, out.data, out.stride,
            conv.out == output::rgb ? raw_image::colour_order::rgb : raw_image::colour_order::bgrx);
        break;
    }
    case output::gray8:
    case output::bayer8:
        // Grey and Bayer share this loop because a Bayer line is only reduced to 8 bits; its
        // samples keep their places, and so the pattern.
        for (size_t y = 0; y < h; ++y) {
            raw_image::unpack_line8(conv.in.layout, line_in(y), conv.width, line_out(y));
        }
        break;
    case output::gray16:
        for (size_t y = 0; y < h; ++y) {
            auto* samples = reinterpret_cast<uint16_t*>(line_out(y));
            raw_image::unpack_line16(conv.in.layout, line_in(y), conv.width, samples);
            // The samples are in host order here, but the caps promise little-endian: 0x0123 must
            // be stored as bytes 23 01. On little-endian hosts the swap is skipped.
            if (G_BYTE_ORDER != G_LITTLE_ENDIAN) {
                for (size_t x = 0; x < w; ++x) {
                    samples[x] = GUINT16_TO_LE(samples[x]);
                }
            }
        }
        break;
    }
    return GST_FLOW_OK;
}

GstFlowReturn gst_virtual_func_transform(GstBaseTransform* trans, GstBuffer* inbuf,
                                         GstBuffer* outbuf)
{
    convert_state& st = *self_of(trans)->state;
    if (!st.configured) {
        GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION, (nullptr), ("a frame came before caps"));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Stays mapped until the function returns, since frame.data points into it.
    mapped in(inbuf, GST_MAP_READ);
    if (!in.ok) {
        GST_ELEMENT_ERROR(trans, RESOURCE, READ, ("Cannot read a frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    raw_image::raw_frame frame;
    frame.width = st.conv.width;
    frame.height = st.conv.height;
    size_t offset = 0;
    // The fewest bytes a line can take, and the floor for a guessed stride. For 8-bit samples 1283
    // wide and 2 high, a 2568-byte buffer gives a stride of 1284; a 2000-byte one would give 1000,
    // so 1283 is kept and the shortage remains visible.
    const size_t line = raw_image::line_bytes(st.conv.in.layout, frame.width);
    if (const GstVideoMeta* meta = gst_buffer_get_video_meta(inbuf)) {
        offset = meta->offset[0];
        // A negative stride would wrap to a huge size_t, so it becomes 0.
        frame.stride = meta->stride[0] > 0 ? static_cast<size_t>(meta->stride[0]) : 0;
    } else {
        // Without metadata the lines fill the buffer evenly: packed, or
        // padded as GStreamer pads 8-bit Bayer.
        frame.stride = std::max(line, in.map.size / static_cast<size_t>(frame.height));
    }
    // The offset is compared first because the subtraction below is unsigned and would wrap for an
    // offset beyond the buffer.
    frame.data = offset <= in.map.size ? in.map.data + offset : nullptr;
    frame.size = offset <= in.map.size ? in.map.size - offset : 0;
    const std::string why = raw_image::check_frame(frame, st.conv.in);
    if (!why.empty()) {
        // One bad frame need not end the stream: it is dropped, and said.
        GST_ELEMENT_WARNING(trans, STREAM, FORMAT, ("Dropped a frame too short for its caps."),
                            ("%s", why.c_str()));
        // The base class discards the output buffer on this value and carries on with the next
        // frame.
        return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }

    if (st.conv.out == kavo_convert::output::bayer8) {
        mapped out(outbuf, GST_MAP_WRITE);
        if (!out.ok || out.map.size < st.bayer8_stride * static_cast<size_t>(frame.height)) {
            GST_ELEMENT_ERROR(trans, RESOURCE, WRITE, ("Cannot write a frame."), (nullptr));
            return GST_FLOW_ERROR;
        }
        return write_frame(trans, frame, {out.map.data, st.bayer8_stride});
    }
    GstVideoFrame out;
    // Mapping follows the video metadata on outbuf if there is any, so the stride is taken from
    // the mapped frame and not from out_info.
    if (!gst_video_frame_map(&out, &st.out_info, outbuf, GST_MAP_WRITE)) {
        GST_ELEMENT_ERROR(trans, RESOURCE, WRITE, ("Cannot write a frame."), (nullptr));
        return GST_FLOW_ERROR;
    }
    const GstFlowReturn ret =
        write_frame(trans, frame,
                    {static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)),
                     static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0))});
    // Unlike mapped, GstVideoFrame has no destructor to do this, so the result is held in ret
    // until the unmap is done.
    gst_video_frame_unmap(&out);
    return ret;
}

// Upstream may pad its lines: the stride comes with each frame's video metadata.
gboolean gst_virtual_func_propose_allocation(GstBaseTransform* trans, GstQuery* decide_query,
                                             GstQuery* query)
{
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_BASE_TRANSFORM_CLASS(gst_kavoconvert_parent_class)
        ->propose_allocation(trans, decide_query, query);
}

gboolean gst_virtual_func_stop(GstBaseTransform* trans)
{
    convert_state& st = *self_of(trans)->state;
    st.configured = false;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(st.plane);
    return TRUE;
}

} // namespace

static void gst_kavoconvert_finalize(GObject* object)
{
    auto* self = reinterpret_cast<GstKavoConvert*>(object);
    delete self->state;
    self->state = nullptr;
    // Chained up last, because the parent's finalize ends the life of the instance.
    G_OBJECT_CLASS(gst_kavoconvert_parent_class)->finalize(object);
}

static void gst_kavoconvert_class_init(GstKavoConvertClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = gst_kavoconvert_finalize;

    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstCaps* sink_caps = kavo_convert::sink_template_caps();
    GstCaps* src_caps = kavo_convert::src_template_caps();
    // GstBaseTransform looks its templates up by the names "sink" and "src", so these must not
    // change.
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink_caps));
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src_caps));
    // The templates hold their own references, so the ones made here are released.
    gst_caps_unref(sink_caps);
    gst_caps_unref(src_caps);
    gst_element_class_set_static_metadata(
        element_class, "Kavo raw frame converter", "Filter/Converter/Video",
        "Unpacks grey and Bayer frames of every camera layout (10/12-bit, MIPI CSI-2 packed, "
        "16-bit) into GRAY8/GRAY16_LE, demosaiced RGB/BGRx, or 8-bit Bayer",
        "kavotegrasrc maintainers <maintainers@kavotegrasrc.invalid>");

    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_virtual_func_transform_caps);
    trans_class->fixate_caps = GST_DEBUG_FUNCPTR(gst_virtual_func_fixate_caps);
    trans_class->set_caps = GST_DEBUG_FUNCPTR(gst_virtual_func_set_caps);
    trans_class->transform_size = GST_DEBUG_FUNCPTR(gst_virtual_func_transform_size);
    trans_class->transform = GST_DEBUG_FUNCPTR(gst_virtual_func_transform);
    trans_class->propose_allocation = GST_DEBUG_FUNCPTR(gst_virtual_func_propose_allocation);
    trans_class->stop = GST_DEBUG_FUNCPTR(gst_virtual_func_stop);
    // Equal caps still go through transform, as lines may be padded differently on the two sides.
    trans_class->passthrough_on_same_caps = FALSE;
}

static void gst_kavoconvert_init(GstKavoConvert* self)
{
    self->state = new convert_state();
    // Lets the base class skip frames that would arrive too late, before any conversion work.
    gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), TRUE);
}
