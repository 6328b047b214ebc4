// SPDX-License-Identifier: LGPL-2.1-or-later
// NVMM frames read as the consumers of the board generation the plugin's
// buffer library belongs to read them, in every format the virtual camera
// can deliver.
#include "element_support.h"
#include "nvmm_consumer.h"
#include "v4l2_client.h"

#include <dlfcn.h>
#include <nvbuf_utils_standin.h>
#include <nvbufsurface_standin.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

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

// The generation whose consumers the tested backend feeds.
const char* tested_generation()
{
    return tested_nvmm_backend() == nvmm_backend::nvbufsurface ? "jetpack5" : "jetpack4";
}

std::string caps_format(const std::string& caps)
{
    GstCaps* c = gst_caps_from_string(caps.c_str());
    const gchar* f = gst_structure_get_string(gst_caps_get_structure(c, 0), "format");
    std::string format = f ? f : "";
    gst_caps_unref(c);
    return format;
}

// nvvidconv's NVMM sink formats that the virtual camera can deliver.
bool nvvidconv_takes(const std::string& caps)
{
    if (caps.rfind("video/x-raw", 0) != 0)
        return false;
    const std::string f = caps_format(caps);
    return f == "GRAY8" || f == "UYVY" || f == "YUY2" || f == "BGRx";
}

// What the element asks the buffer library for a caps format, by the
// library's own names; -1 for a format no colour format carries.
gint expected_colour_format(const std::string& caps)
{
    const bool jp5 = tested_nvmm_backend() == nvmm_backend::nvbufsurface;
    const std::string f = caps_format(caps);
    if (f == "GRAY8")
        return jp5 ? gint(NVBUF_COLOR_FORMAT_GRAY8) : gint(NvBufferColorFormat_GRAY8);
    if (f == "YUY2")
        return jp5 ? gint(NVBUF_COLOR_FORMAT_YUYV) : gint(NvBufferColorFormat_YUYV);
    if (f == "BGRx")
        return jp5 ? gint(NVBUF_COLOR_FORMAT_BGRx) : gint(NvBufferColorFormat_XRGB32);
    if (f == "BGR")
        return jp5 ? NVBUF_COLOR_FORMAT_BGR : -1;
    // UYVY itself, and every raw format up to 16 bits a pixel: two bytes a
    // pixel, as NVIDIA's own camera source allocates.
    return jp5 ? gint(NVBUF_COLOR_FORMAT_UYVY) : gint(NvBufferColorFormat_UYVY);
}

// The create parameters the stand-in of the tested backend saw last.
struct asked_for {
    unsigned calls = 0;
    gint color_format = -1;
    gint layout = -1;
    gint memory = -1; // payload type or memory type
    gint tag = -1;
    guint width = 0;
    guint height = 0;
};

asked_for last_request()
{
    asked_for a;
    if (tested_nvmm_backend() == nvmm_backend::nvbufsurface) {
        void* lib = dlopen("libnvbufsurface.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto* calls = lib ? reinterpret_cast<decltype(&kavo_standin_nvbufsurface_allocate_calls)>(
                                dlsym(lib, "kavo_standin_nvbufsurface_allocate_calls"))
                          : nullptr;
        NvBufSurfaceAllocateParams p{};
        if (calls) {
            a.calls = calls(&p);
            a.color_format = p.params.colorFormat;
            a.layout = p.params.layout;
            a.memory = p.params.memType;
            a.tag = p.memtag;
            a.width = p.params.width;
            a.height = p.params.height;
        }
        if (lib)
            dlclose(lib);
    } else {
        void* lib = dlopen("libnvbuf_utils.so.1", RTLD_NOW | RTLD_NOLOAD);
        auto* calls = lib ? reinterpret_cast<decltype(&kavo_standin_nvbuffer_create_calls)>(
                                dlsym(lib, "kavo_standin_nvbuffer_create_calls"))
                          : nullptr;
        NvBufferCreateParams p{};
        if (calls) {
            a.calls = calls(&p);
            a.color_format = p.colorFormat;
            a.layout = p.layout;
            a.memory = p.payloadType;
            a.tag = p.nvbuf_tag;
            a.width = static_cast<guint>(p.width);
            a.height = static_cast<guint>(p.height);
        }
        if (lib)
            dlclose(lib);
    }
    return a;
}

// The colour format by the library's name, pitch-linear camera memory, and
// every line the driver captures, trimmed ones too; a format no colour
// format carries fails the setup, naming it.
TEST_P(NvmmConsumer, AsksTheLibraryForTheCapsColourFormatByName)
{
    const bool jp5 = tested_nvmm_backend() == nvmm_backend::nvbufsurface;
    sim_config cfg(camera_of_every_format(GetParam().line_trim));
    for (const std::string& caps : nvmm_caps_offered()) {
        SCOPED_TRACE(caps);
        const gint expected = expected_colour_format(caps);
        GstElement* pipeline = parse("kavotegrasrc num-buffers=2 ! " + caps + " ! fakesink");
        ASSERT_NE(pipeline, nullptr);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        message_ptr msg(wait_eos_or_error(pipeline));
        ASSERT_TRUE(msg);
        if (expected < 0) {
            ASSERT_EQ(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_ERROR);
            const std::string text = describe(msg.get());
            EXPECT_NE(text.find("colour format carries " + caps_format(caps) + " frames"),
                      std::string::npos)
                << text;
        } else {
            ASSERT_EQ(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_EOS) << describe(msg.get());
            const asked_for a = last_request();
            ASSERT_GT(a.calls, 0u) << "the stand-in recorded nothing";
            EXPECT_EQ(a.color_format, expected);
            EXPECT_EQ(a.layout, jp5 ? gint(NVBUF_LAYOUT_PITCH) : gint(NvBufferLayout_Pitch));
            EXPECT_EQ(a.memory,
                      jp5 ? gint(NVBUF_MEM_SURFACE_ARRAY) : gint(NvBufferPayload_SurfArray));
            EXPECT_EQ(a.tag, jp5 ? gint(NVBUF_TAG_CAMERA) : gint(NvBufferTag_CAMERA));
            EXPECT_EQ(a.width, guint(width));
            EXPECT_EQ(a.height, guint(height + (GetParam().line_trim ? 4 : 0)));
        }
        EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(pipeline);
    }
}

// Every format nvvidconv takes, converted as nvvidconv converts it: by what
// the surface itself says.
TEST_P(NvmmConsumer, NvvidconvTakesEveryFormatItAccepts)
{
    sim_config cfg(camera_of_every_format(GetParam().line_trim));
    unsigned formats = 0;
    for (const std::string& caps : nvmm_caps_offered()) {
        if (!nvvidconv_takes(caps))
            continue;
        SCOPED_TRACE(caps);
        ++formats;
        GstElement* pipeline =
            parse("kavotegrasrc num-buffers=4 ! " + caps +
                  " ! kavonvvidconv name=conv generation=" + tested_generation() +
                  " ! video/x-raw(memory:NVMM),format=I420 ! fakesink");
        ASSERT_NE(pipeline, nullptr);
        ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
        GstElement* conv = by_name(pipeline, "conv");
        guint frames = 0;
        g_object_get(conv, "frames", &frames, nullptr);
        EXPECT_EQ(frames, 4u);
        gst_object_unref(conv);
        EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(pipeline);
    }
    // The camera's YUYV modes have no caps: GRAY8, UYVY and BGRx.
    EXPECT_GE(formats, 3u);
}

// The board pipelines of docs/board.md, nvvidconv replaced by the model and
// what follows its output caps by a sink.
std::vector<std::string> documented_board_pipelines()
{
    std::ifstream in(std::string(KAVO_SOURCE_DIR) + "/docs/board.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string joined = std::regex_replace(text.str(), std::regex("\\\\\n\\s*"), "");
    std::vector<std::string> out;
    const std::regex line("gst-launch-1.0 -e (kavotegrasrc[^\n]*? ! nvvidconv ! '[^']*')");
    for (std::sregex_iterator it(joined.begin(), joined.end(), line), end; it != end; ++it) {
        std::string p = (*it)[1];
        p = std::regex_replace(p, std::regex("num-buffers=\\d+"), "num-buffers=4");
        p = std::regex_replace(p, std::regex("'"), "");
        p = std::regex_replace(p, std::regex("nvvidconv"),
                               std::string("kavonvvidconv generation=") + tested_generation());
        out.push_back(p + " ! fakesink");
    }
    return out;
}

TEST_P(NvmmConsumer, TheDocumentedBoardPipelinesRun)
{
    sim_config cfg(camera_of_every_format(GetParam().line_trim));
    const auto pipelines = documented_board_pipelines();
    ASSERT_EQ(pipelines.size(), 3u) << "one per generation";
    for (const std::string& description : pipelines) {
        SCOPED_TRACE(description);
        GstElement* pipeline = parse(description);
        ASSERT_NE(pipeline, nullptr);
        ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
        EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(pipeline);
    }
}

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
        if (expected_colour_format(caps) < 0)
            continue; // no buffer at all: see AsksTheLibraryForTheCapsColourFormatByName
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

// The camera's preferred stride across streams: a driver keeps the control
// until it is written again, also for the next program.
constexpr uint32_t preferred_stride = 0x009A206E;

struct stride_case {
    const char* name;
    bool nvmm;
    // What the control holds before the stream: nothing, or the stride of
    // an earlier, wider stream another program left.
    int32_t before;
};

void PrintTo(const stride_case& c, std::ostream* os)
{
    *os << c.name;
}

class NvmmStride : public element_test, public ::testing::WithParamInterface<stride_case>
{
protected:
    void SetUp() override
    {
        element_test::SetUp();
        register_nvmm_consumer();
        auto cam = camera_with({mode(1920, 1080, "GREY", 1, 60)});
        auto c = kavo_test::config({cam});
        c["pace"] = "unpaced";
        cfg_.emplace(c);
        fd_owner fd = open_node("video0");
        ASSERT_TRUE(fd);
        ASSERT_EQ(set_ctrl32(fd.get(), preferred_stride, GetParam().before), 0);
    }
    int32_t stride_now()
    {
        fd_owner fd = open_node("video0");
        int32_t value = -1;
        EXPECT_EQ(get_ctrl(fd.get(), preferred_stride, value), 0);
        return value;
    }
    std::string sink() const
    {
        return GetParam().nvmm ? std::string("kavonvmmcheck generation=") + tested_generation()
                               : std::string("fakesink");
    }
    std::string caps() const
    {
        return std::string(GetParam().nvmm ? "video/x-raw(memory:NVMM)" : "video/x-raw") +
               ",format=GRAY8,width=1920,height=1080";
    }
    std::optional<sim_config> cfg_;
};

// The stream gets the stride its buffers need, whatever an earlier one
// left, and puts back what the control held when it stops.
TEST_P(NvmmStride, TheStrideControlReadsAfterAStreamWhatItReadBefore)
{
    GstElement* pipeline = parse("kavotegrasrc num-buffers=3 ! " + caps() + " ! " + sink());
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
    EXPECT_EQ(stride_now(), GetParam().before);
    if (GetParam().before == 0) {
        // And the next program's lines are its own again.
        fd_owner fd = open_node("video0");
        v4l2_format f{};
        ASSERT_EQ(set_format(fd.get(), 1920, 1080, V4L2_PIX_FMT_GREY, &f), 0);
        EXPECT_EQ(f.fmt.pix.bytesperline, 1920u);
    }
}

// The channel driver takes the larger of the stored stride and the asked
// bytesperline at S_FMT and sizes the queue from it at REQBUFS: the stride
// goes first, and S_FMT asks for the mode's own line.
TEST_P(NvmmStride, TheStrideIsProgrammedBeforeTheFormatAndTheQueue)
{
    sim_trace trace;
    GstElement* pipeline = parse("kavotegrasrc num-buffers=1 ! " + caps() + " ! " + sink());
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NO_FATAL_FAILURE(play_to_eos(pipeline));
    EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
    const auto lines = trace.lines();
    auto first = [&lines](const std::string& needle) {
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(needle) != std::string::npos && l.find("-> 0") != std::string::npos;
        });
        return at == lines.end() ? -1L : long(at - lines.begin());
    };
    const long stride = first("S_EXT_CTRLS id=0x009a206e");
    const long format = first("S_FMT width=1920 height=1080");
    const long queue = first("REQBUFS count=5");
    ASSERT_GE(stride, 0);
    ASSERT_GE(format, 0);
    ASSERT_GE(queue, 0);
    EXPECT_LT(stride, format);
    EXPECT_LT(format, queue);
    EXPECT_NE(lines[format].find("bytesperline=1920 "), std::string::npos) << lines[format];
}

INSTANTIATE_TEST_SUITE_P(Streams, NvmmStride,
                         ::testing::Values(stride_case{"SystemMemory", false, 0},
                                           stride_case{"SystemMemoryAfterAWiderStream", false,
                                                       4096},
                                           stride_case{"Nvmm", true, 0},
                                           stride_case{"NvmmAfterAWiderStream", true, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

using NvmmConsumerFaults = element_test;

// A driver that refuses the buffers: the failure says so, and why.
TEST_F(NvmmConsumerFaults, TheSetupFailureNamesWhatTheDriverRefused)
{
    auto cam = camera_with({mode(640, 480, "GREY", 1, 60)}, {{"qbuf_fail_every", 1}});
    sim_config cfg(kavo_test::config({cam}));
    GstElement* pipeline =
        parse("kavotegrasrc num-buffers=1 ! video/x-raw(memory:NVMM),format=GRAY8 ! fakesink");
    ASSERT_NE(pipeline, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    message_ptr msg(wait_eos_or_error(pipeline));
    ASSERT_TRUE(msg);
    ASSERT_EQ(GST_MESSAGE_TYPE(msg.get()), GST_MESSAGE_ERROR);
    const std::string text = describe(msg.get());
    EXPECT_NE(text.find("VIDIOC_QBUF"), std::string::npos) << text;
    EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
    EXPECT_EQ(text.find("no NvBuffers?"), std::string::npos) << text;
    EXPECT_EQ(stop_within_watchdog(pipeline, "stopping"), GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
}

} // namespace
