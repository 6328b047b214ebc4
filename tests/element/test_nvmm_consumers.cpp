// SPDX-License-Identifier: LGPL-2.1-or-later
// NVMM frames read as the consumers of the board generation the plugin's
// buffer library belongs to read them, in every format the virtual camera
// can deliver.
#include "element_support.h"
#include "nvmm_consumer.h"

#include <map>

using namespace kavo_test;

namespace
{

// Every pixel format of the virtual camera, and the packed raw layouts a
// mode can offer instead (10, 12 and 16 bits, MIPI and plain packing).
const std::vector<std::pair<const char*, const char*>> every_format = {
    {"GREY", nullptr}, {"Y10 ", nullptr}, {"Y12 ", nullptr}, {"Y16 ", nullptr}, {"RGGB", nullptr},
    {"BA81", nullptr}, {"GBRG", nullptr}, {"GRBG", nullptr}, {"RG10", nullptr}, {"BG10", nullptr},
    {"GB10", nullptr}, {"BA10", nullptr}, {"RG12", nullptr}, {"BG12", nullptr}, {"GB12", nullptr},
    {"BA12", nullptr}, {"YUYV", nullptr}, {"UYVY", nullptr}, {"RGB3", nullptr}, {"BGR3", nullptr},
    {"XR24", nullptr}, {"AR24", nullptr}, {"RGB4", nullptr}, {"BGR4", nullptr}, {"Y10 ", "Y10P"},
    {"Y10 ", "Y10p"},  {"RG10", "RGAP"},  {"BG10", "BGAp"},  {"Y12 ", "Y12P"},  {"RG12", "RGCP"},
    {"GB12", "GBCp"},  {"RG10", "RGDP"},  {"Y16 ", "Y1DP"},  {"Y16 ", "RG16"},
};

// 336 pixels: in every format the driver's own stride (the line rounded up to
// 64 bytes) differs from a buffer pitch padded to 256, so a frame read at the
// wrong one shows.
constexpr int width = 336;
constexpr int height = 240;

nlohmann::json camera_of_every_format(bool line_trim)
{
    std::vector<nlohmann::json> modes;
    for (const auto& [pixel_format, raw] : every_format) {
        nlohmann::json raw_fourcc = raw ? nlohmann::json(raw) : nlohmann::json(0);
        modes.push_back(mode(width, height, pixel_format, 1, 60, raw_fourcc));
    }
    auto cfg =
        kavo_test::config({camera_with(modes, nlohmann::json::object(), "10710286", line_trim)});
    cfg["pace"] = "unpaced";
    return cfg;
}

// The NVMM structures the element offers, one fixed caps each.
std::vector<std::string> nvmm_caps_offered()
{
    GstElement* src = gst_element_factory_make("kavotegrasrc", nullptr);
    gst_object_ref_sink(src);
    gst_element_set_state(src, GST_STATE_READY);
    GstCaps* caps = query_caps(src);
    std::vector<std::string> out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        GstCapsFeatures* f = gst_caps_get_features(caps, i);
        if (!f || !gst_caps_features_contains(f, "memory:NVMM"))
            continue;
        GstCaps* one = gst_caps_copy_nth(caps, i);
        one = gst_caps_fixate(one);
        gchar* text = gst_caps_to_string(one);
        out.emplace_back(text);
        g_free(text);
        gst_caps_unref(one);
    }
    gst_caps_unref(caps);
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
    return out;
}

struct camera_case {
    const char* name;
    // The driver captures 4 lines more than the image has and the element
    // trims them: the buffer must hold them too.
    bool line_trim;
};

void PrintTo(const camera_case& c, std::ostream* os)
{
    *os << c.name;
}

class NvmmConsumer : public element_test, public ::testing::WithParamInterface<camera_case>
{
protected:
    void SetUp() override
    {
        element_test::SetUp();
        register_nvmm_consumer();
    }
};

// Read as the consumers of the generation whose library the plugin opened.
TEST_P(NvmmConsumer, ReadsEveryFormatAtTheDriversStride)
{
    const char* generation =
        tested_nvmm_backend() == nvmm_backend::nvbufsurface ? "jetpack5" : "jetpack4";
    sim_config cfg(camera_of_every_format(GetParam().line_trim));
    const auto offered = nvmm_caps_offered();
    ASSERT_GE(offered.size(), every_format.size() / 2) << "the camera's formats are not offered";
    for (const std::string& caps : offered) {
        SCOPED_TRACE(caps);
        GstElement* pipeline = parse("kavotegrasrc num-buffers=4 ! " + caps +
                                     " ! kavonvmmcheck name=check generation=" + generation);
        ASSERT_NE(pipeline, nullptr);
        ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
        GstElement* check = by_name(pipeline, "check");
        guint frames = 0;
        g_object_get(check, "frames", &frames, nullptr);
        EXPECT_EQ(frames, 4u);
        gst_object_unref(check);
        EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(pipeline);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, NvmmConsumer,
                         ::testing::Values(camera_case{"Plain", false},
                                           camera_case{"LineTrim", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
