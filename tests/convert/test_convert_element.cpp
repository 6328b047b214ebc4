// SPDX-License-Identifier: LGPL-2.1-or-later
// kavoconvert without a camera: which caps become which, negotiation through
// GstHarness both ways, exact samples of each output, and frames shorter
// than their caps say.
#include "convert_caps.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Gives back one reference rather than destroying the caps outright, so other holders keep theirs.
// std::unique_ptr skips the deleter for a null pointer, so caps that failed to parse need no
// special handling here.
struct caps_deleter {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using caps_ptr = std::unique_ptr<GstCaps, caps_deleter>;

// The caller owns the result, which is null when the text does not parse. Used inline as
// caps(x).get(), the temporary lives until the end of the full expression, long enough for the
// call it is passed to.
caps_ptr caps(const char* text)
{
    return caps_ptr(gst_caps_from_string(text));
}

class ConvertElement : public ::testing::Test
{
protected:
    // GStreamer has to be initialised before the first caps string is parsed or element made. The
    // parameter tables are built before this runs, which is why they hold plain strings and bytes
    // and no GStreamer objects.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// `direction` names the pad that `given` belongs to, so the result describes the opposite pad:
// GST_PAD_SINK asks what the input can become, GST_PAD_SRC what could produce the output.
struct transform_case {
    GstPadDirection direction;
    const char* given;
    std::vector<const char*> reaches; // caps the result must intersect
    std::vector<const char*> not_reaches;
};

TEST_F(ConvertElement, TransformsCapsBothWays)
{
    const transform_case cases[] = {
        {GST_PAD_SINK,
         "video/x-bayer,format=rggb12m,width=8,height=4,framerate=30/1",
         {"video/x-raw,format=RGB,width=8,height=4,framerate=30/1",
          "video/x-raw,format=BGRx,width=8,height=4", "video/x-bayer,format=rggb,width=8"},
         {"video/x-bayer,format=grbg", "video/x-raw,format=GRAY8", "video/x-raw,width=16",
          "video/x-raw,framerate=15/1"}},
        {GST_PAD_SINK,
         "video/x-raw,format=GRAY12m,width=8,height=4",
         {"video/x-raw,format=GRAY16_LE,width=8", "video/x-raw,format=GRAY8"},
         {"video/x-raw,format=RGB", "video/x-bayer"}},
        // A list keeps what can be read; NVMM and unknown layouts give nothing.
        {GST_PAD_SINK,
         "video/x-bayer,format={grbg10,rggbf}",
         {"video/x-bayer,format=grbg", "video/x-raw,format=BGRx"},
         {"video/x-bayer,format=rggb"}},
        {GST_PAD_SINK,
         "video/x-bayer(memory:NVMM),format=rggb12m",
         {},
         {"video/x-raw", "video/x-bayer"}},
        {GST_PAD_SINK, "video/x-bayer,format=rggbf", {}, {"video/x-raw", "video/x-bayer"}},
        {GST_PAD_SRC,
         "video/x-raw,format=RGB,width=8,height=4",
         {"video/x-bayer,format=gbrg12sp,width=8,height=4", "video/x-bayer,format=bggr"},
         {"video/x-raw", "video/x-bayer,width=16"}},
        {GST_PAD_SRC,
         "video/x-raw,format=GRAY16_LE",
         {"video/x-raw,format=GRAY10m", "video/x-raw,format=GRAY8", "video/x-raw,format=GRAY16_LE"},
         {"video/x-bayer"}},
        {GST_PAD_SRC,
         "video/x-bayer,format=bggr",
         {"video/x-bayer,format=bggr12m", "video/x-bayer,format=bggr"},
         {"video/x-bayer,format=rggb12m", "video/x-raw"}},
        {GST_PAD_SRC, "video/x-raw,format=I420", {}, {"video/x-raw", "video/x-bayer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto given = caps(c.given);
        // The returned caps are owned by the test, while `given` is only lent and is used again
        // for the filtered call below.
        caps_ptr got(kavo_convert::transform_caps(c.direction, given.get(), nullptr));
        for (const char* r : c.reaches) {
            // Intersection ignores fields that one side leaves out, so a bare "video/x-raw" in
            // `not_reaches` rules out raw video of any format, while "video/x-raw,width=16" fails
            // only if the result lost the width of 8 it was given.
            EXPECT_TRUE(gst_caps_can_intersect(got.get(), caps(r).get())) << r;
        }
        for (const char* r : c.not_reaches) {
            EXPECT_FALSE(gst_caps_can_intersect(got.get(), caps(r).get())) << r;
        }
        // With a filter, only what it lets through.
        auto filter = caps("video/x-raw,format=GRAY8");
        caps_ptr filtered(kavo_convert::transform_caps(c.direction, given.get(), filter.get()));
        // Empty caps are a subset of anything, so this also holds where grey cannot be reached.
        // For rggb12m, which gives RGB and BGRx unfiltered, an empty result is the only one that
        // passes.
        EXPECT_TRUE(gst_caps_is_subset(filtered.get(), filter.get()));
    }
}

// The order of the offered caps is the preference: fixating keeps the first structure and the
// first entry of a format list, so reordering what transform_caps returns changes the default
// output.
TEST_F(ConvertElement, PrefersColourForBayerAndKeepsGreyDepth)
{
    const struct {
        const char* given;
        const char* first;
    } cases[] = {
        {"video/x-bayer,format=rggb12m", "RGB"},
        {"video/x-raw,format=GRAY12", "GRAY16_LE"},
        {"video/x-raw,format=GRAY8", "GRAY8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        caps_ptr got(kavo_convert::transform_caps(GST_PAD_SINK, caps(c.given).get(), nullptr));
        // Empty caps cannot be fixated, so stop here when nothing was offered.
        ASSERT_GT(gst_caps_get_size(got.get()), 0u);
        // gst_caps_fixate consumes the reference it is given. The extra one leaves `got` with its
        // own, so both pointers release exactly once.
        caps_ptr fixed(gst_caps_fixate(gst_caps_ref(got.get())));
        EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(fixed.get(), 0), "format"),
                     c.first);
    }
}

struct harness_deleter {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};
using harness_ptr = std::unique_ptr<GstHarness, harness_deleter>;

// `in` and `out` are seen from the element, while the harness names its own pads: its source pad
// feeds the element's sink, and its sink pad stands for whatever is downstream.
harness_ptr converter(const char* in, const char* out)
{
    harness_ptr h(gst_harness_new("kavoconvert"));
    if (h) {
        gst_harness_set_src_caps_str(h.get(), in);
        gst_harness_set_sink_caps_str(h.get(), out);
    }
    return h;
}

// Copies the bytes, so the vector may be a temporary. Pushing the buffer hands its reference to
// the harness, so the tests never release their inputs. An empty vector gives a buffer of size
// zero, which the short-frame test relies on.
GstBuffer* buffer_of(const std::vector<uint8_t>& bytes)
{
    GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(b, 0, bytes.data(), bytes.size());
    return b;
}

// Copies the contents out and leaves the buffer's reference with the caller, who still has to
// release it.
std::vector<uint8_t> bytes_of(GstBuffer* b)
{
    std::vector<uint8_t> out(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, out.data(), out.size());
    return out;
}

struct negotiation_case {
    const char* downstream;
    const char* want; // the output caps, as a subset check
};

TEST_F(ConvertElement, NegotiatesWithWhatDownstreamTakes)
{
    // With no format named downstream, RGB wins; with two named, the first listed wins, here BGRx.
    // Size and rate ranges must settle on the input's 6x4 at 30/1 and not on a bound of the range.
    const negotiation_case cases[] = {
        {"video/x-raw", "video/x-raw,format=RGB,width=6,height=4,framerate=30/1"},
        {"video/x-raw,format=BGRx; video/x-raw,format=RGB", "video/x-raw,format=BGRx,width=6"},
        {"video/x-bayer", "video/x-bayer,format=rggb,width=6,height=4,framerate=30/1"},
        {"video/x-raw,width=[1,100],height=[1,100],framerate=[0/1,100/1]",
         "video/x-raw,format=RGB,width=6,height=4,framerate=30/1"},
    };
    const std::vector<uint8_t> frame(9 * 4, 0x80); // 6 samples of 12 bits a line
    for (const auto& c : cases) {
        SCOPED_TRACE(c.downstream);
        auto h =
            converter("video/x-bayer,format=rggb12m,width=6,height=4,framerate=30/1", c.downstream);
        ASSERT_TRUE(h);
        ASSERT_EQ(gst_harness_push(h.get(), buffer_of(frame)), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h.get());
        ASSERT_NE(out, nullptr);
        gst_buffer_unref(out);
        // Caps are read only after a buffer has come through, when negotiation is certain to have
        // finished. The call returns a new reference, or null if the pad has no caps.
        caps_ptr got(gst_pad_get_current_caps(h->sinkpad));
        ASSERT_TRUE(got);
        EXPECT_TRUE(gst_caps_is_fixed(got.get()));
        // A subset check lets the output carry fields that `want` does not mention, but each field
        // that `want` names has to match.
        EXPECT_TRUE(gst_caps_is_subset(got.get(), caps(c.want).get()))
            << gst_caps_to_string(got.get());
    }
}

TEST_F(ConvertElement, RefusesWhatItCannotRead)
{
    harness_ptr h(gst_harness_new("kavoconvert"));
    ASSERT_TRUE(h);
    GstPad* sink = gst_element_get_static_pad(h->element, "sink");
    for (const char* refused :
         {"video/x-bayer,format=rggbf,width=8,height=4,framerate=30/1",
          "video/x-bayer(memory:NVMM),format=rggb12m,width=8,height=4,framerate=30/1",
          "video/x-raw,format=YUY2,width=8,height=4,framerate=30/1"}) {
        EXPECT_FALSE(gst_pad_query_accept_caps(sink, caps(refused).get())) << refused;
    }
    // Same size and rate as the refused caps, so those were turned down for their format or memory
    // type and not for the other fields.
    EXPECT_TRUE(gst_pad_query_accept_caps(
        sink, caps("video/x-raw,format=GRAY12m,width=8,height=4,framerate=30/1").get()));
    gst_object_unref(sink);

    // Bayer cannot become grey, nor grey colour: nothing to negotiate.
    auto no = converter("video/x-bayer,format=rggb12m,width=6,height=4,framerate=30/1",
                        "video/x-raw,format=GRAY8");
    // 36 bytes are a complete frame (9 bytes a line, 4 lines), so only the caps can make this push
    // fail.
    EXPECT_EQ(gst_harness_push(no.get(), buffer_of(std::vector<uint8_t>(36))),
              GST_FLOW_NOT_NEGOTIATED);
}

// Upstream learns that padded lines are read through the video metadata's stride.
TEST_F(ConvertElement, TakesStridesFromVideoMetadata)
{
    auto h = converter("video/x-bayer,format=rggb12m,width=6,height=4,framerate=30/1",
                       "video/x-raw,format=RGB");
    ASSERT_TRUE(h);
    auto in = caps("video/x-bayer,format=rggb12m,width=6,height=4,framerate=30/1");
    GstQuery* query = gst_query_new_allocation(in.get(), TRUE);
    // Sent from the harness's source pad to its peer, the element's sink pad, as a real upstream
    // element would ask before allocating buffers.
    ASSERT_TRUE(gst_pad_peer_query(h->srcpad, query));
    EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr));
    gst_query_unref(query);
}

struct sample_case {
    const char* name;
    const char* in;
    const char* out;
    int width, height;
    int stride; // of the input, given with video metadata; 0: none
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> want; // the output's bytes, padding included
};

void PrintTo(const sample_case& c, std::ostream* os)
{
    *os << c.name;
}

// ConvertElement already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConvertSamples : public ConvertElement, public ::testing::WithParamInterface<sample_case>
{
};

TEST_P(ConvertSamples, GivesEverySampleItsValue)
{
    const auto& c = GetParam();
    const std::string size = ",width=" + std::to_string(c.width) +
                             ",height=" + std::to_string(c.height) + ",framerate=30/1";
    auto h = converter((std::string(c.in) + size).c_str(), (std::string(c.out) + size).c_str());
    ASSERT_TRUE(h);
    GstBuffer* in = buffer_of(c.bytes);
    if (c.stride) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {c.stride};
        // The format is given as unknown, so the metadata describes only where the lines lie; the
        // pixel layout is named in the caps alone.
        gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_UNKNOWN,
                                       c.width, c.height, 1, offsets, strides);
    }
    ASSERT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK);
    // The push runs the conversion before it returns, so a frame is either queued by now or not
    // coming. try_pull then gives null at once where pull would wait.
    GstBuffer* out = gst_harness_try_pull(h.get());
    ASSERT_NE(out, nullptr);
    auto got = bytes_of(out);
    gst_buffer_unref(out);
    // Has to stop the test on a mismatch, because the loop below indexes `want` by the size of
    // `got`.
    ASSERT_EQ(got.size(), c.want.size());
    // Padding bytes (0xee in `want`) may hold anything.
    for (size_t i = 0; i < got.size(); ++i) {
        if (c.want[i] != 0xee) {
            EXPECT_EQ(got[i], c.want[i]) << "byte " << i;
        }
    }
}

// Must equal the literal that GivesEverySampleItsValue compares with. A genuine expected byte of
// 0xee would go unchecked, so choose sample values that avoid it.
constexpr uint8_t pad = 0xee;

// Widening puts the sample in the top bits: 0xabc becomes 0xabc0, stored as c0 ab. Narrowing drops
// the low bits: 0x2bc >> 2 is 0xaf. In the flat Grbg case green is 100, red 200 and blue 30, so
// each BGRx pixel is 30, 100, 200, 255.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ConvertSamples,
    ::testing::Values(
        // 0xabc, 0x123 / 0x456, 0x789 in MIPI RAW12, two lines 4 bytes apart.
        sample_case{"Gray12mToGray16",
                    "video/x-raw,format=GRAY12m",
                    "video/x-raw,format=GRAY16_LE",
                    2,
                    2,
                    4,
                    {0xab, 0x12, 0x3c, 0xff, 0x45, 0x78, 0x96, 0xff},
                    {0xc0, 0xab, 0x30, 0x12, 0x60, 0x45, 0x90, 0x78}},
        // 0x2bc, 0x123, 0x056 in 16-bit words; the top 8 bits of each, lines of 4.
        sample_case{"Gray10ToGray8",
                    "video/x-raw,format=GRAY10",
                    "video/x-raw,format=GRAY8",
                    3,
                    1,
                    0,
                    {0xbc, 0x02, 0x23, 0x01, 0x56, 0x00},
                    {0xaf, 0x48, 0x15, pad}},
        // 3 samples of 12 bits a line packed into 6 bytes, out as 8-bit Bayer
        // in lines of 4 bytes, as bayer2rgb reads them.
        sample_case{"Bggr12pToBayer8",
                    "video/x-bayer,format=bggr12p",
                    "video/x-bayer,format=bggr",
                    3,
                    2,
                    0,
                    {0xab, 0x3c, 0x12, 0x45, 0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
                    {0xab, 0x12, 0x45, pad, 0x11, 0x33, 0x44, pad}},
        // A flat colour: every site of a colour holds one level; x is 255.
        sample_case{"Grbg8ToBgrx",
                    "video/x-bayer,format=grbg",
                    "video/x-raw,format=BGRx",
                    2,
                    2,
                    0,
                    {100, 200, 30, 100},
                    {30, 100, 200, 255, 30, 100, 200, 255, 30, 100, 200, 255, 30, 100, 200, 255}}),
    [](const ::testing::TestParamInfo<sample_case>& info) { return info.param.name; });

// Does not wait, and discards other messages queued ahead of the warning. Returns null if there is
// none; otherwise the caller owns the message.
GstMessage* pop_warning(GstBus* bus)
{
    return gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
}

// A frame shorter than its caps say is dropped with a warning that says so;
// the next good one is converted.
TEST_F(ConvertElement, DropsShortFramesWithAWarning)
{
    // A full frame is 4 lines of 9 bytes, 36 in all. With stride 8 the last line ends at 3 * 8 + 9
    // = 33, inside the buffer, so only a check of the stride itself catches it. With stride 10 it
    // ends at 39, past the 36 bytes.
    const struct {
        const char* name;
        size_t size;
        int stride; // with video metadata; 0: none
        gsize offset;
    } cases[] = {
        {"too few bytes", 9 * 4 - 1, 0, 0},
        {"stride under a line", 9 * 4, 8, 0},
        {"offset past the end", 9 * 4, 9, 64},
        {"lines past the end", 9 * 4, 10, 0},
        {"empty", 0, 0, 0},
    };
    // One harness serves all the cases, so each drop also has to leave the element able to take
    // the next frame.
    auto h = converter("video/x-bayer,format=rggb12m,width=6,height=4,framerate=30/1",
                       "video/x-raw,format=RGB");
    ASSERT_TRUE(h);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GstBuffer* in = buffer_of(std::vector<uint8_t>(c.size, 0x80));
        if (c.stride) {
            gsize offsets[GST_VIDEO_MAX_PLANES] = {c.offset};
            gint strides[GST_VIDEO_MAX_PLANES] = {c.stride};
            gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_UNKNOWN,
                                           6, 4, 1, offsets, strides);
        }
        // A short frame is not a stream error: the push reports success and nothing is queued, so
        // the warning on the bus is the only sign of the drop.
        EXPECT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK);
        EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), 0u);
        GstMessage* warning = pop_warning(bus);
        ASSERT_NE(warning, nullptr);
        GError* err = nullptr;
        gchar* debug = nullptr;
        // Hands out copies of the error and the debug text, which are freed separately from the
        // message.
        gst_message_parse_warning(warning, &err, &debug);
        EXPECT_STREQ(err->message, "Dropped a frame too short for its caps.");
        EXPECT_NE(std::string(debug).find("too few"), std::string::npos) << debug;
        g_error_free(err);
        g_free(debug);
        gst_message_unref(warning);
    }
    ASSERT_EQ(gst_harness_push(h.get(), buffer_of(std::vector<uint8_t>(9 * 4, 0x80))), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gst_buffer_get_size(out), 20u * 4); // RGB lines of 18 bytes padded to 20
    gst_buffer_unref(out);
    // The element holds its own reference to the bus. Clearing it here leaves the test's reference
    // as the one released next.
    gst_element_set_bus(h->element, nullptr);
    gst_object_unref(bus);
}

} // namespace
