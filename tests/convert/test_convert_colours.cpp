// SPDX-License-Identifier: LGPL-2.1-or-later
// Red comes out red: the virtual camera's colour bars through kavotegrasrc
// and kavoconvert, for every Bayer order and layout the camera offers, as RGB
// and BGRx, and as 8-bit Bayer through GStreamer's own bayer2rgb. A wrong
// order swaps red and blue or turns them green; a wrong unpacking gives wrong
// levels.
#include "element_support.h"
#include "v4l2_client.h"

#include <gst/video/video.h>

namespace
{

using kavo_test::by_name;
using kavo_test::camera_with;
using kavo_test::mode;
using kavo_test::parse;
using kavo_test::sim_config;
using nlohmann::json;

struct order {
    const char* caps;   // "rggb"
    const char* v4l2_8; // the V4L2 formats of 8, 10 and 12 bits in this order
    const char* v4l2_10;
    const char* v4l2_12;
    const char* raw; // the first two letters of the camera maker's raw fourccs
    const char* raw16;
};
constexpr order orders[] = {
    {"rggb", "RGGB", "RG10", "RG12", "RG", "RG16"},
    {"grbg", "GRBG", "BA10", "BA12", "GR", "BA16"},
    {"gbrg", "GBRG", "GB10", "GB12", "GB", "GB16"},
    {"bggr", "BA81", "BG10", "BG12", "BG", "BG16"},
};

struct layout {
    const char* suffix; // after the order in the caps' format
    int bits;
    int v4l2_bits;        // the V4L2 format the mode is captured in
    const char* raw_tail; // the raw fourcc's last two letters; null: none, "16": the 16-bit one
};
constexpr layout layouts[] = {
    {"", 8, 8, nullptr},   {"10", 10, 10, nullptr}, {"12", 12, 12, nullptr},
    {"16", 16, 12, "16"},  {"10m", 10, 10, "AP"},   {"10sp", 10, 10, "Ap"},
    {"12p", 12, 12, "CP"}, {"12sp", 12, 12, "Cp"},  {"12m", 12, 12, "DP"},
};

enum class path { rgb, bgrx, bayer2rgb };

struct colour_case {
    int order;
    int layout;
    path through;
};

std::string format_of(const colour_case& c)
{
    return std::string(orders[c.order].caps) + layouts[c.layout].suffix;
}

void PrintTo(const colour_case& c, std::ostream* os)
{
    *os << format_of(c);
}

// Not a multiple of 8 or 4: bars and packing groups do not line up.
constexpr int width = 90;
constexpr int height = 24;

json camera_for(const colour_case& c)
{
    const order& o = orders[c.order];
    const layout& l = layouts[c.layout];
    const char* v4l2 = l.v4l2_bits == 8 ? o.v4l2_8 : l.v4l2_bits == 10 ? o.v4l2_10 : o.v4l2_12;
    json raw = 0;
    if (l.raw_tail) {
        raw = std::string(l.raw_tail) == "16" ? std::string(o.raw16)
                                              : std::string(o.raw) + l.raw_tail;
    }
    return camera_with({mode(width, height, v4l2, 1.0, 30.0, raw)});
}

struct rgb {
    int r, g, b;
};

// The bars' colours, as the virtual camera's README gives them.
struct bar {
    const char* name;
    int index; // of eight, left to right
    bool r, g, b;
};
constexpr bar bars[] = {
    {"white", 0, true, true, true},    {"green", 3, false, true, false},
    {"red", 5, true, false, false},    {"blue", 6, false, false, true},
    {"black", 7, false, false, false},
};

class ConvertColours : public ::testing::TestWithParam<colour_case>
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(ConvertColours, EachBarHasItsColour)
{
    SKIP_WITHOUT_SIM();
    const colour_case c = GetParam();
    if (c.through == path::bayer2rgb) {
        GstElementFactory* f = gst_element_factory_find("bayer2rgb");
        if (!f) {
            GTEST_SKIP() << "bayer2rgb not installed (gstreamer1.0-plugins-bad)";
        }
        gst_object_unref(f);
    }
    sim_config cfg(kavo_test::unpaced({camera_for(c)}));
    const std::string format = format_of(c);
    std::string tail;
    switch (c.through) {
    case path::rgb:
        tail = "kavoconvert ! video/x-raw,format=RGB";
        break;
    case path::bgrx:
        tail = "kavoconvert ! video/x-raw,format=BGRx";
        break;
    case path::bayer2rgb:
        tail = std::string("kavoconvert ! video/x-bayer,format=") + orders[c.order].caps +
               " ! bayer2rgb ! video/x-raw,format=RGBx";
        break;
    }
    GstElement* pipeline = parse("kavotegrasrc ! video/x-bayer,format=" + format + " ! " + tail +
                                 " ! appsink name=sink sync=false");
    ASSERT_NE(pipeline, nullptr);
    GstElement* sink = by_name(pipeline, "sink");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "try-pull-sample", GstClockTime(20 * GST_SECOND), &sample);
    if (!sample) {
        GstBus* bus = gst_element_get_bus(pipeline);
        for (const auto& e : kavo_test::pop_errors(bus)) {
            ADD_FAILURE() << e.message << ": " << e.debug;
        }
        gst_object_unref(bus);
    }
    ASSERT_NE(sample, nullptr) << "no frame";

    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), width);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), height);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int px = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
    const int r_at = GST_VIDEO_FRAME_COMP_OFFSET(&frame, 0);
    const int g_at = GST_VIDEO_FRAME_COMP_OFFSET(&frame, 1);
    const int b_at = GST_VIDEO_FRAME_COMP_OFFSET(&frame, 2);

    // On is 3/4 of full scale and off 1/16, in 8 bits their top 8 bits.
    const int bits = layouts[c.layout].bits;
    const int max = (1 << bits) - 1;
    const int on = (max / 4 * 3) >> (bits - 8);
    const int off = (max / 16) >> (bits - 8);
    // Both colour rows of the top third, away from the moving box and from
    // the frame header at the start of line 0.
    for (int y : {2, 3}) {
        for (const bar& b : bars) {
            const int x = width * b.index / 8 + width / 16;
            const uint8_t* p = data + y * stride + x * px;
            const rgb want{b.r ? on : off, b.g ? on : off, b.b ? on : off};
            const rgb got{p[r_at], p[g_at], p[b_at]};
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b)
                << b.name << " at " << x << "," << y << ": got " << got.r << "," << got.g << ","
                << got.b << ", want " << want.r << "," << want.g << "," << want.b;
        }
    }
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
    EXPECT_EQ(kavo_test::stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

std::vector<colour_case> every_case()
{
    std::vector<colour_case> out;
    for (path p : {path::rgb, path::bgrx, path::bayer2rgb}) {
        for (int o = 0; o < 4; ++o) {
            for (int l = 0; l < 9; ++l) {
                out.push_back({o, l, p});
            }
        }
    }
    return out;
}

std::string case_name(const ::testing::TestParamInfo<colour_case>& info)
{
    static const char* const through[] = {"RGB", "BGRx", "bayer2rgb"};
    return format_of(info.param) + "_" + through[static_cast<int>(info.param.through)];
}

INSTANTIATE_TEST_SUITE_P(EveryOrderAndLayout, ConvertColours, ::testing::ValuesIn(every_case()),
                         case_name);

} // namespace
