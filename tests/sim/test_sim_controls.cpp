// SPDX-License-Identifier: LGPL-2.1-or-later
// The control side of the virtual driver, as a raw V4L2 client sees it.
#include "v4l2_client.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

using namespace kavo_test;
using nlohmann::json;

namespace
{

// Starts from camera() and replaces its modes with two that differ in size, pixel format,
// framerate factor and frame rates, so that a record read from the wrong place or in the wrong
// order shows up. The raw fourcc is given once as text and once as the number 0.
json two_mode_camera(bool line_trim)
{
    json cam = kavo_test::camera("video0", "4711");
    cam["line_trim"] = line_trim;
    cam["modes"] = json::parse(R"([
        { "width": 1920, "height": 1080, "pixel_format": "RG10", "raw_fourcc": "RGDP",
          "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 60.0 },
        { "width": 640, "height": 480, "pixel_format": "GREY", "raw_fourcc": 0,
          "framerate_factor": 1000, "min_fps": 2.5, "max_fps": 30.0 }
    ])");
    return cam;
}

// Each string is read through read_payload, which also hands back the size the driver reported.
// That size must be larger than the text: for "4711", four characters, at least 5.
TEST(SimIdentity, StringControlsNeedASizeQueryFirst)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera("video0", "4711");
    cam["model"] = "MIPI-CAM 12M";
    cam["manufacturer"] = "Kavo GmbH";
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    const struct {
        uint32_t id;
        const char* value;
    } cases[] = {{0x00983004, "4711"}, {0x0098300C, "MIPI-CAM 12M"}, {0x0098300D, "Kavo GmbH"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<uint8_t> bytes;
        uint32_t reported = 0;
        ASSERT_EQ(read_payload(fd.get(), c.id, bytes, &reported), 0);
        EXPECT_GT(reported, std::strlen(c.value)); // room for the terminator
        // The comparison stops at the terminator, so a payload that is longer than its text still
        // matches.
        EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data()), c.value);
    }
    // The start value is neither 0 nor 1, so a call that succeeds without filling in the value
    // fails the next check.
    int32_t valid = -1;
    EXPECT_EQ(get_ctrl(fd.get(), 0x00983014, valid), 0);
    EXPECT_EQ(valid, 1);
}

// A camera marked invalid can still be opened and the read of the flag still succeeds; only the
// value changes, from 1 to 0.
TEST(SimIdentity, InvalidCameraReportsZero)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera();
    cam["valid"] = false;
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);
    int32_t valid = -1;
    EXPECT_EQ(get_ctrl(fd.get(), 0x00983014, valid), 0);
    EXPECT_EQ(valid, 0);
}

TEST(SimModes, RecordsCarryTheModesAtTheirOffsets)
{
    SKIP_WITHOUT_SIM();
    // Both objects are made anew in each round, and fd, declared last, is closed before its
    // configuration goes away.
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "line_trim" : "no line_trim");
        kavo_test::sim_config cfg(kavo_test::config({two_mode_camera(trim)}));
        fd_owner fd = open_node("video0");
        ASSERT_TRUE(fd);

        std::vector<uint8_t> image, control, raw;
        ASSERT_EQ(read_payload(fd.get(), 0x009A206A, image), 0);
        ASSERT_EQ(read_payload(fd.get(), 0x009A206B, control), 0);
        ASSERT_EQ(read_payload(fd.get(), 0x0098300E, raw), 0);
        // One image record takes 64 bytes, one control record 144 and one raw fourcc 4, each times
        // two modes. These checks are assertions because the reads below go as far as byte 144 +
        // 32 + 4 = 180 of the control payload.
        ASSERT_EQ(image.size(), 2u * 64);
        ASSERT_EQ(control.size(), 2u * 144);
        ASSERT_EQ(raw.size(), 2u * 4);

        // With line trimming the reported heights grow by four lines: 1080 becomes 1084 and 480
        // becomes 484. The widths stay as configured.
        const uint32_t extra = trim ? 4 : 0;
        EXPECT_EQ(u32_at(image, 0), 1920u);
        EXPECT_EQ(u32_at(image, 4), 1080u + extra);
        EXPECT_EQ(u32_at(image, 12), V4L2_PIX_FMT_SRGGB10);
        EXPECT_EQ(u32_at(image, 64 + 0), 640u);
        EXPECT_EQ(u32_at(image, 64 + 4), 480u + extra);
        EXPECT_EQ(u32_at(image, 64 + 12), V4L2_PIX_FMT_GREY);

        // Offset 4 holds the framerate factor, and offsets 28 and 32 hold the lowest and highest
        // rate multiplied by it. The first mode gives 1.0 * 1000000 and 60.0 * 1000000, the second
        // 2.5 * 1000 = 2500 and 30.0 * 1000 = 30000.
        EXPECT_EQ(u32_at(control, 4), 1000000u);
        EXPECT_EQ(u32_at(control, 28), 1000000u);
        EXPECT_EQ(u32_at(control, 32), 60000000u);
        EXPECT_EQ(u32_at(control, 144 + 4), 1000u);
        EXPECT_EQ(u32_at(control, 144 + 28), 2500u);
        EXPECT_EQ(u32_at(control, 144 + 32), 30000u);

        // The four letters arrive as a packed fourcc, while a configured 0 stays 0 and does not
        // fall back to the pixel format.
        EXPECT_EQ(u32_at(raw, 0), v4l2_fourcc('R', 'G', 'D', 'P'));
        EXPECT_EQ(u32_at(raw, 4), 0u);

        // The line-trim control exists exactly when the camera trims lines.
        int32_t value = -1;
        EXPECT_EQ(get_ctrl(fd.get(), 0x00983103, value), trim ? 0 : EINVAL);
    }
}

TEST(SimModes, SizeFaultsChangeWhatTheArraysReport)
{
    SKIP_WITHOUT_SIM();
    json cam = two_mode_camera(false);
    // Both faults contradict the two configured modes. Three raw fourccs make 3 * 4 = 12 bytes
    // instead of 8, and 130 bytes is no whole number of 64-byte records, two of which would take
    // 128.
    cam["faults"] = {{"raw_fourcc_count", 3}, {"image_props_size", 130}};
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    std::vector<uint8_t> raw, image;
    uint32_t reported = 0;
    ASSERT_EQ(read_payload(fd.get(), 0x0098300E, raw), 0);
    EXPECT_EQ(raw.size(), 12u);
    // The read itself must succeed; the fault shows only in the reported size.
    EXPECT_EQ(read_payload(fd.get(), 0x009A206A, image, &reported), 0);
    EXPECT_EQ(reported, 130u);
}

TEST(SimControls, EnumerationWalksIdsInOrderWithClassEntries)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera();
    // A disabled control is added to show that enumeration reports it with its flag instead of
    // passing over it.
    cam["controls"].push_back(json::parse(
        R"({ "id": "0x00981010", "name": "Hidden Feature", "type": "integer", "max": 5, "disabled": true })"));
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    // Asking with the flags alone means the first control after ID 0. The driver writes the ID it
    // found back into q, so the flags must be put in again before each call; without them the
    // query would name the same control over and over and the loop would not end. The first
    // failing call ends the walk.
    auto walk = [&](uint32_t flags) {
        std::vector<v4l2_query_ext_ctrl> seen;
        v4l2_query_ext_ctrl q{};
        q.id = flags;
        while (xcall(fd.get(), VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
            seen.push_back(q);
            q.id |= flags;
        }
        return seen;
    };
    auto has = [](const std::vector<v4l2_query_ext_ctrl>& v, uint32_t id) {
        return std::any_of(v.begin(), v.end(), [&](const auto& q) { return q.id == id; });
    };

    const auto plain = walk(V4L2_CTRL_FLAG_NEXT_CTRL);
    ASSERT_FALSE(plain.empty());
    // Strictly rising IDs also rule out a control that is listed twice.
    for (size_t i = 1; i < plain.size(); ++i)
        EXPECT_LT(plain[i - 1].id, plain[i].id);
    // Each control class has an entry of its own, with an ID ending in 0001, which sorts ahead of
    // the controls of that class.
    for (uint32_t id : {0x00980001u, 0x009A0001u})
        EXPECT_TRUE(has(plain, id)) << std::hex << id;
    // The sensor-mode arrays are compound and only show with NEXT_COMPOUND.
    for (uint32_t id : {0x009A206Au, 0x009A206Bu, 0x0098300Eu})
        EXPECT_FALSE(has(plain, id)) << std::hex << id;
    for (uint32_t id : {0x00983004u, 0x00983014u, 0x009A2008u, 0x009A200Bu, 0x009A206Eu,
                        0x009A2064u, 0x009A2009u, 0x00981001u})
        EXPECT_TRUE(has(plain, id)) << std::hex << id;

    const auto all = walk(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    EXPECT_TRUE(has(all, 0x009A206A));
    // Adding NEXT_COMPOUND must bring in the three arrays checked above and nothing else.
    EXPECT_EQ(all.size(), plain.size() + 3);

    auto hidden =
        std::find_if(plain.begin(), plain.end(), [](const auto& q) { return q.id == 0x00981010; });
    ASSERT_NE(hidden, plain.end());
    EXPECT_TRUE(hidden->flags & V4L2_CTRL_FLAG_DISABLED);
    // A class entry is told apart from a real control by its type, checked here for one of the two
    // classes.
    auto cls =
        std::find_if(plain.begin(), plain.end(), [](const auto& q) { return q.id == 0x00980001; });
    EXPECT_EQ(cls->type, uint32_t(V4L2_CTRL_TYPE_CTRL_CLASS));
}

TEST(SimControls, MenusLeaveOutAbsentEntries)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera();
    // The null leaves a hole at index 1 and does not move later entries up: index 0 is 100 and
    // index 2 is still 1000.
    cam["controls"].push_back(json::parse(
        R"({ "id": "0x00981011", "name": "Link Speed", "type": "integer_menu", "menu": [100, null, 1000] })"));
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    // For a failing row only id, index and err matter. A successful row is compared by value for
    // the integer menu 0x00981011 and by name for the ordinary menu 0x00981002.
    const struct {
        uint32_t id;
        uint32_t index;
        int err;
        const char* name;
        int64_t value;
    } cases[] = {
        {0x00981002, 0, 0, "Software", 0}, {0x00981002, 1, 0, "Line 1", 0},
        {0x00981002, 2, EINVAL, "", 0},    {0x00981002, 3, 0, "Line 3", 0},
        {0x00981002, 4, EINVAL, "", 0},    {0x00981011, 0, 0, "", 100},
        {0x00981011, 1, EINVAL, "", 0},    {0x00981011, 2, 0, "", 1000},
        {0x009A2009, 0, EINVAL, "", 0}, // not a menu
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " index " << c.index);
        v4l2_querymenu m{};
        m.id = c.id;
        m.index = c.index;
        ASSERT_EQ(xcall(fd.get(), VIDIOC_QUERYMENU, &m), c.err);
        // In v4l2_querymenu the name and the value share one union, so only the member that fits
        // the menu's type may be read.
        if (c.err == 0 && c.id == 0x00981011) {
            EXPECT_EQ(m.value, c.value);
        } else if (c.err == 0) {
            EXPECT_STREQ(reinterpret_cast<const char*>(m.name), c.name);
        }
    }
}

// Goes through the ways a write can end: stored as given, adjusted to a legal value and still
// successful, or refused with the old value left in place. Each row writes, checks the error, then
// reads the control back.
TEST(SimControls, WritesAreJudgedLikeTheV4l2Core)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera();
    cam["controls"].push_back(json::parse(
        R"({ "id": "0x00981012", "name": "User Label", "type": "string", "max": 8, "default": "cam" })"));
    kavo_test::sim_config cfg(kavo_test::config({cam}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    // The order of the rows matters for the menu: the entry 3 written first is what the refused
    // write of entry 2 must leave behind. Out-of-range numbers are no error, so 100000 is stored
    // as 480 and -5 as 0, and 37 is rounded to 32. A boolean turns 7 into 1.
    const struct {
        const char* what;
        uint32_t id;
        int64_t written;
        int err;
        int64_t read_back;
    } cases[] = {
        {"in range", 0x009A2009, 120, 0, 120},
        {"above max is clamped", 0x009A2009, 100000, 0, 480},
        {"below min is clamped", 0x009A2009, -5, 0, 0},
        {"rounded to the step", 0x00981005, 37, 0, 32},
        {"64-bit value", 0x009A200A, 999999, 0, 999999},
        {"menu entry", 0x00981002, 3, 0, 3},
        {"absent menu entry", 0x00981002, 2, EINVAL, 3},
        {"boolean", 0x00981007, 7, 0, 1},
        {"read-only", 0x00983014, 0, EACCES, 1},
        {"unknown control", 0x00985555, 1, EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        v4l2_query_ext_ctrl q{};
        q.id = c.id;
        // The type comes from the driver rather than from the table, and it decides between the
        // 32-bit and the 64-bit write. For an unknown ID the query fails, wide stays false, and
        // the 32-bit write must then fail with EINVAL.
        const bool known = xcall(fd.get(), VIDIOC_QUERY_EXT_CTRL, &q) == 0;
        const bool wide = known && q.type == V4L2_CTRL_TYPE_INTEGER64;
        EXPECT_EQ(wide ? set_ctrl64(fd.get(), c.id, c.written)
                       : set_ctrl32(fd.get(), c.id, static_cast<int32_t>(c.written)),
                  c.err);
        // An unknown control has no value to compare, so the read must fail too and the row's
        // read_back is not used.
        if (!known) {
            int32_t v;
            EXPECT_EQ(get_ctrl(fd.get(), c.id, v), EINVAL);
            continue;
        }
        int64_t v = -1;
        EXPECT_EQ(get_ctrl64(fd.get(), c.id, v), 0);
        // For a control that is not 64 bits wide only the low 32 bits are compared, so whatever
        // the upper half of v holds plays no part.
        EXPECT_EQ(wide ? v : static_cast<int32_t>(v), c.read_back);
    }

    // Strings: longer than the control's maximum is refused, the value stays.
    char text[] = "too long for it";
    // The size counts the terminator: 15 characters make 16 bytes, against a maximum of 8. The
    // text is not cut to fit, and the default "cam" must still be there afterwards.
    v4l2_ext_control c{};
    c.id = 0x00981012;
    c.size = sizeof text;
    c.string = text;
    EXPECT_EQ(ext_call(fd.get(), VIDIOC_S_EXT_CTRLS, c), ERANGE);
    int err = 0;
    EXPECT_EQ(read_string(fd.get(), 0x00981012, err), "cam");
    EXPECT_EQ(err, 0);
}

TEST(SimControls, ValuesOutliveTheDescriptorButNotThePlug)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    {
        // The inner block closes this descriptor before the second open, so the 42 read below
        // cannot come from state tied to the first one.
        fd_owner fd = open_node("video0");
        ASSERT_EQ(set_ctrl32(fd.get(), 0x009A2009, 42), 0);
    }
    fd_owner fd = open_node("video0");
    int32_t v = 0;
    EXPECT_EQ(get_ctrl(fd.get(), 0x009A2009, v), 0);
    EXPECT_EQ(v, 42);
}

TEST(SimTrace, OneLinePerIoctlWithTheArgumentsThatMatter)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    kavo_test::sim_trace trace;
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);
    EXPECT_EQ(set_ctrl64(fd.get(), 0x009A200B, 29970000), 0);
    // The size is left at 0, too small for the string, so the call ends in ENOSPC. The trace line
    // expected below shows size=64 and not the 0 passed in.
    v4l2_ext_control c{};
    c.id = 0x00983004;
    EXPECT_EQ(ext_call(fd.get(), VIDIOC_G_EXT_CTRLS, c), ENOSPC);
    int32_t v;
    EXPECT_EQ(get_ctrl(fd.get(), 0x00985555, v), EINVAL);

    // Whole vectors are compared, so a second traced line for the same call would fail the test
    // just as a wrong one would.
    EXPECT_EQ(trace.matching("S_EXT_CTRLS"),
              std::vector<std::string>{"video0 S_EXT_CTRLS id=0x009a200b value=29970000 -> 0"});
    EXPECT_EQ(trace.matching("G_EXT_CTRLS"),
              std::vector<std::string>{"video0 G_EXT_CTRLS id=0x00983004 size=64 -> ENOSPC"});
    EXPECT_EQ(trace.matching("G_CTRL"),
              std::vector<std::string>{"video0 G_CTRL id=0x00985555 -> EINVAL"});
    // Clearing drops the lines of the calls above, so the close must account for the one line that
    // is left.
    trace.clear();
    fd.reset();
    EXPECT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(trace.matching("CLOSE").size(), 1u);
}

TEST(SimConfig, ABadConfigurationNamesTheKeyAndOffersNoCamera)
{
    SKIP_WITHOUT_SIM();
    // Each text has one mistake, and key is what the message must contain: the path to the
    // offending entry with its array indexes, or the parse failure for broken JSON. A kernel given
    // as a bare number is refused like an unlisted version, and so is a single string where a list
    // is expected. The serial in the last row has a NUL character after 107, where a C string
    // would end.
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"cameraz": []})", "cameraz"},
        {R"({"cameras": [{"node": "video0", "serail": "1"}]})", "cameras[0].serail"},
        {R"({"cameras": [{"node": "video0", "faults": {"eintr_evry": 2}}]})",
         "cameras[0].faults.eintr_evry"},
        {R"({"cameras": [{"node": "video0", "modes": [{"width": 64, "height": 8, "pixel_format": "XXXX"}]}]})",
         "cameras[0].modes[0].pixel_format"},
        {R"({"cameras": [{"node": "video0", "controls": [{"id": "0x00981001", "name": "X", "type": "float"}]}]})",
         "cameras[0].controls[0].type"},
        {R"({"pace": "fast"})", "pace"},
        {R"({"kernel": "4.19"})", "kernel"},
        {R"({"kernel": 5.15})", "kernel"},
        {R"({"cameras": [{"node": "video0", "faults": {"open_errno": "EWHAT"}}]})",
         "cameras[0].faults.open_errno"},
        {R"({"cameras": [{"node": "video0", "faults": {"fail_controls": ["0x00983014", "Gain"]}}]})",
         "cameras[0].faults.fail_controls[1]"},
        {R"({"cameras": [{"node": "video0", "faults": {"fail_controls": "0x00983014"}}]})",
         "cameras[0].faults.fail_controls"},
        {R"({"cameras": [ )", "not valid JSON"},
        // Two names for one device number would give two cameras behind one 81:N.
        {R"({"cameras": [{"node": "video0"}, {"node": "video00"}]})", "cameras[1].node"},
        // 0x100981001 would wrap to Trigger Mode's ID.
        {R"({"cameras": [{"node": "video0", "controls": [{"id": 4304932865, "name": "X"}]}]})",
         "cameras[0].controls[0].id"},
        {R"({"cameras": [{"node": "video0", "controls": [{"id": 0, "name": "X"}]}]})",
         "cameras[0].controls[0].id"},
        // 2^64 - 1 would wrap to -1.
        {R"({"cameras": [{"node": "video0", "controls": [{"id": "0x00981010", "name": "X", "type": "integer64", "min": -5, "max": 18446744073709551615}]}]})",
         "cameras[0].controls[0].max"},
        {R"({"cameras": [{"node": "video0", "faults": {"open_errno": 9999}}]})",
         "cameras[0].faults.open_errno"},
        {R"({"cameras": [{"node": "video0", "serial": "107\u00002"}]})", "cameras[0].serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Begins each round with a valid configuration without cameras, whose file is then
        // replaced; cfg still supplies the path.
        kavo_test::sim_config cfg(kavo_test::config({}));
        testing::internal::CaptureStderr();
        {
            // Replace the file with the raw (possibly broken) text.
            const std::string next = cfg.path() + ".raw";
            // The temporary stream is closed at the end of this statement, so the text is complete
            // on disk before the rename. Renaming within one directory swaps the file in one step,
            // and a reader sees either the old text or the new one, not half of it.
            std::ofstream(next) << c.text;
            ASSERT_EQ(std::rename(next.c_str(), cfg.path().c_str()), 0);
            // Opening /dev makes the driver look at the new file while stderr is still being
            // captured.
            if (DIR* d = opendir("/dev"))
                closedir(d);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.key), std::string::npos) << err;
        EXPECT_NE(err.find(cfg.path()), std::string::npos) << err;
        // After a rejected file the node must not open, so neither the default camera nor the
        // well-formed part of the text may stand in.
        fd_owner fd = open_node("video0");
        EXPECT_FALSE(fd);
    }
}

TEST(SimConfig, WithoutAConfigurationThereIsOneDefaultCamera)
{
    SKIP_WITHOUT_SIM();
    // The default camera can be observed only when no configuration is named, so a run that sets
    // the variable has to skip this test.
    if (std::getenv("TEGRACAM_SIM_CONFIG")) {
        GTEST_SKIP() << "TEGRACAM_SIM_CONFIG is set for this run";
    }
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);
    int err = 0;
    EXPECT_EQ(read_string(fd.get(), 0x00983004, err), "10710286");
    std::vector<uint8_t> image;
    ASSERT_EQ(read_payload(fd.get(), 0x009A206A, image), 0);
    EXPECT_GE(image.size(), 2u * 64);
}

} // namespace

// Control values kept across processes, as a real camera keeps them.
namespace kept
{

constexpr uint32_t gain_id = 0x009a2009;

// What happens between the process that sets the gain and the one that reads it.
enum class between { nothing, same_text_rewritten, configuration_changed, state_removed };

struct keep_case {
    const char* name;
    bool keeping; // TEGRACAM_SIM_STATE names a directory, else "off"
    between what;
    // 45 where the value set by the first process must survive, 0 where the camera must start
    // over.
    int expected_gain;
};

// GoogleTest finds this overload through the namespace of keep_case and shows the case name in its
// output; otherwise it would print the bytes of the struct.
void PrintTo(const keep_case& c, std::ostream* os)
{
    *os << c.name;
}

// Runs a shell command line with the plain driver preloaded; its output and status.
std::pair<std::string, int> run(const std::string& command)
{
    const char* bin = std::getenv("KAVO_BINARY_DIR");
    // Setting the variable through env limits the preload to the command itself and leaves out the
    // shell that popen starts. Stderr is merged in, so a failing assertion can show the tool's own
    // message.
    const std::string line = std::string("env LD_PRELOAD=") + (bin ? bin : ".") +
                             "/platform/tegracam_sim/libtegracam_sim.so " + command + " 2>&1";
    std::string out;
    FILE* p = popen(line.c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    // The output is read to its end before pclose waits for the command. The second member is a
    // wait status, not an exit code: 0 means a normal exit with 0, but an exit with 1 gives 256.
    return {out, pclose(p)};
}

// Gives each case its own empty state directory, so that no value from another case or an earlier
// run can be read, and puts the environment back afterwards.
class SimKeptControls : public ::testing::TestWithParam<keep_case>
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array.
        char dir_template[] = "/tmp/kavo-sim-state-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        const char* old = std::getenv("TEGRACAM_SIM_STATE");
        // Copied into a string because the pointer from getenv may no longer be valid after the
        // setenv below.
        previous_ = old ? std::optional<std::string>(old) : std::nullopt;
        // Set before the test body runs, so this process and the commands it starts work with the
        // same setting.
        setenv("TEGRACAM_SIM_STATE", GetParam().keeping ? dir_.c_str() : "off", 1);
    }
    void TearDown() override
    {
        // The optional tells a variable that was unset from one that was set to an empty text.
        if (previous_)
            setenv("TEGRACAM_SIM_STATE", previous_->c_str(), 1);
        else
            unsetenv("TEGRACAM_SIM_STATE");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
    std::optional<std::string> previous_;
};

TEST_P(SimKeptControls, SetInOneProcessReadInAnother)
{
    SKIP_WITHOUT_SIM();
    const json cam = kavo_test::camera("video0", "4711");
    kavo_test::sim_config cfg(kavo_test::config({cam}));

    // The command has ended when run returns, so the gain can reach the next process only through
    // what the driver stored.
    const auto set = run("v4l2-ctl -d /dev/video0 --set-ctrl gain=45");
    ASSERT_EQ(set.second, 0) << set.first;
    switch (GetParam().what) {
    case between::nothing:
        break;
    case between::same_text_rewritten:
        // The file is written again with the same content, which must count as the same camera and
        // keep the gain.
        cfg.rewrite(kavo_test::config({cam}));
        break;
    case between::configuration_changed: {
        json other = cam;
        // Node and serial stay the same; a different model alone is enough for the kept gain to be
        // dropped.
        other["model"] = "MIPI-CAM 12M";
        cfg.rewrite(kavo_test::config({other}));
        break;
    }
    case between::state_removed:
        std::system(("rm -rf '" + dir_ + "'").c_str());
        break;
    }

    const auto get = run("v4l2-ctl -d /dev/video0 --get-ctrl gain");
    ASSERT_EQ(get.second, 0) << get.first;
    EXPECT_EQ(get.first, "gain: " + std::to_string(GetParam().expected_gain) + "\n");

    // This process, whose camera was plugged before the other wrote, sees it too.
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);
    int32_t gain = -1;
    ASSERT_EQ(get_ctrl(fd.get(), gain_id, gain), 0);
    EXPECT_EQ(gain, GetParam().expected_gain);

    // And what it sets, the next process reads.
    ASSERT_EQ(set_ctrl32(fd.get(), gain_id, 7), 0);
    const auto again = run("v4l2-ctl -d /dev/video0 --get-ctrl gain");
    // With keeping off, the next process reads 0 even though this one has just set 7. After
    // StateRemoved 7 is expected, so storing must work again once the directory has been deleted.
    EXPECT_EQ(again.first, std::string("gain: ") + (GetParam().keeping ? "7" : "0") + "\n");
}

// The driver keeps the preferred stride like any other control, and the next
// program's format starts from it.
TEST_P(SimKeptControls, TheStrideOfOneProcessFormatsTheNextOnesLines)
{
    SKIP_WITHOUT_SIM();
    json cam = kavo_test::camera("video0", "4711");
    cam["modes"] = json::parse(R"([{ "width": 640, "height": 480, "pixel_format": "GREY",
                                     "raw_fourcc": 0, "max_fps": 60.0 }])");
    kavo_test::sim_config cfg(kavo_test::config({cam}));

    const auto set = run("v4l2-ctl -d /dev/video0 --set-ctrl preferred_stride=1024");
    ASSERT_EQ(set.second, 0) << set.first;
    const auto get = run("v4l2-ctl -d /dev/video0 --get-fmt-video");
    ASSERT_EQ(get.second, 0) << get.first;
    // GREY takes one byte per pixel, so a 640 pixel line needs 640 bytes unless the kept stride of
    // 1024 applies. This test does not act on the case's what, so ConfigurationChanged and
    // StateRemoved expect 1024 as well.
    const std::string expected = GetParam().keeping ? "1024" : "640";
    EXPECT_NE(get.first.find("Bytes per Line    : " + expected), std::string::npos) << get.first;
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimKeptControls,
    ::testing::Values(keep_case{"Kept", true, between::nothing, 45},
                      keep_case{"SameTextRewritten", true, between::same_text_rewritten, 45},
                      keep_case{"ConfigurationChanged", true, between::configuration_changed, 0},
                      keep_case{"StateRemoved", true, between::state_removed, 0},
                      keep_case{"KeepingOff", false, between::nothing, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace kept
