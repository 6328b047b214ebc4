// SPDX-License-Identifier: LGPL-2.1-or-later
// Opening a camera and reading its sensor modes, against the virtual camera.
#include "camera_test.h"

#include "cam_error.h"
#include "device_enumerator.h"

#include <algorithm>

using helper::buffer_memory;
using kavo_test::camera_with;
using kavo_test::find_line;
using kavo_test::log_capture;
using kavo_test::mode;
using nlohmann::json;
using tegra_mipi_cam::device_state;

namespace
{

// Runs a camera object through opening, mode listing, frame-rate queries, stream setup and
// closing, on simulated cameras described in JSON. A test first puts a simulator configuration in
// place, then creates a device_state, opens it and compares returned codes, the failure detail,
// captured log lines and traced driver calls. Log and trace objects are created just before the
// calls they should witness, so their position in a test decides what the assertions prove. The
// parameterised suites build on the same fixture and differ only in the configuration and the
// expected result.
class DeviceOpen : public kavo_test::device_test
{
};

// Drops the OPEN and CLOSE lines so that a position in the result counts ioctls alone.
// InterruptedProbe depends on this when it turns an index into the number of the call to
// interrupt.
std::vector<std::string> ioctl_lines_of(const std::vector<std::string>& lines,
                                        const std::string& node)
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // rfind() with position 0 is a prefix test. The space after the node name keeps "video1"
        // from also matching lines of "video10".
        if (l.rfind(node + " ", 0) == 0 && l.find(" OPEN") == std::string::npos &&
            l.find(" CLOSE") == std::string::npos)
            out.push_back(l);
    }
    return out;
}

size_t property_count(device_state& cam)
{
    auto props = cam.prop_interface();
    EXPECT_NE(props, nullptr);
    // A null interface is recorded as a test failure, yet 0 is returned so the caller can go on
    // without dereferencing it.
    return props ? props->get_property_list().size() : 0;
}

TEST_F(DeviceOpen, OpensBySerialOrTheFirstCamera)
{
    kavo_test::sim_config cfg(kavo_test::config(
        {kavo_test::camera("video0", "1001"), kavo_test::camera("video1", "1002")}));
    log_capture log;
    device_state cam;

    // open() returns an error code that converts to true on failure, so ASSERT_FALSE here means
    // the open succeeded.
    ASSERT_FALSE(cam.open("1002"));
    EXPECT_TRUE(cam.is_open());
    EXPECT_EQ(cam.info.serial, "1002");
    EXPECT_EQ(cam.info.identifier, "/dev/video1");
    EXPECT_TRUE(log.contains("Opening device MIPI-CAM 33M 1002 @ /dev/video1"));
    EXPECT_GT(property_count(cam), 0u);

    // The object is still open on 1002 at this point. Opening again without close() has to switch
    // it to the camera chosen for an empty serial.
    ASSERT_FALSE(cam.open(""));
    EXPECT_TRUE(log.contains("No serial number supplied, trying to open first device"));
    // The expected serial comes from the enumerator itself, which ties "first device" to the
    // listing order instead of to a fixed number.
    EXPECT_EQ(cam.info.serial, tegra_mipi_cam::enumerate_qor_tegracam_devices().front().serial);
    EXPECT_TRUE(cam.is_open());
}

TEST_F(DeviceOpen, UnknownSerialGivesEnodevAndLeavesTheObjectClosed)
{
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera("video0", "1001")}));
    log_capture log;
    device_state cam;
    EXPECT_EQ(property_count(cam), 0u); // closed from the start, yet never null

    // A successful open comes first so that the failing one has state to clear. On a fresh object
    // the checks below would pass even if open() left an old camera in place.
    ASSERT_FALSE(cam.open("1001"));
    EXPECT_EQ(cam.open("nope"), std::errc::no_such_device);
    EXPECT_TRUE(log.contains("No device found 'nope'"));
    EXPECT_FALSE(cam.open_failure_detail().empty());
    EXPECT_FALSE(cam.is_open());
    EXPECT_EQ(property_count(cam), 0u);
    EXPECT_TRUE(cam.get_available_stream_types().empty());
    EXPECT_TRUE(cam.get_available_fps(img::make_img_type(img::fourcc::RGDP, {1920, 1080}),
                                      buffer_memory::system)
                    .values.empty());
}

TEST_F(DeviceOpen, NoCameraAtAllGivesEnodev)
{
    kavo_test::sim_config cfg(kavo_test::config({}));
    log_capture log;
    device_state cam;
    EXPECT_EQ(cam.open(""), std::errc::no_such_device);
    EXPECT_TRUE(log.contains("Trying to open first device -- No device found"));
    EXPECT_FALSE(cam.is_open());
}

json with_faults(json cam, json faults)
{
    // Replaces the whole "faults" object, so faults set earlier on the camera are lost. The camera
    // is passed by value and the caller's copy stays as it was.
    cam["faults"] = std::move(faults);
    return cam;
}

// One failing open: the cameras present, the serial passed to open() (empty for none), and the
// code and detail text expected. The detail is compared in full, so a change of wording in the
// library has to be repeated in the table.
struct open_failure_case {
    const char* name;
    std::vector<json> cameras;
    const char* serial;
    std::errc code;
    const char* detail;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const open_failure_case& c, std::ostream* os)
{
    *os << c.name;
}

class OpenFailure : public DeviceOpen, public ::testing::WithParamInterface<open_failure_case>
{
};

// The code says why nothing matched; the detail says what was asked for,
// what was found and which node could not be opened.
TEST_P(OpenFailure, NamesTheCauseTheSerialAndTheCamerasFound)
{
    const auto& c = GetParam();
    kavo_test::sim_config cfg(kavo_test::config(c.cameras));
    device_state cam;
    // Comparing with a std::errc goes through std::error_condition, so a code of another category
    // also matches if it declares itself equivalent.
    EXPECT_EQ(cam.open(c.serial), c.code);
    EXPECT_EQ(cam.open_failure_detail(), c.detail);
    EXPECT_FALSE(cam.is_open());
    EXPECT_EQ(property_count(cam), 0u);

    // Success leaves nothing of the last failure behind.
    cfg.rewrite(kavo_test::config({kavo_test::camera("video0", "1001")}));
    // The same object is used again after the rewrite. In the PermissionDenied case even the
    // serial is the same, and it opens now because the new configuration carries no fault.
    ASSERT_FALSE(cam.open("1001"));
    EXPECT_EQ(cam.open_failure_detail(), "");
}

// A node that cannot be opened never gets to report its serial. In PermissionDenied the "found"
// part therefore lists only 1002, the blocked node is named by its path, and its errno takes the
// place of no_such_device. Busy shows the same with no serial given and no other camera: "found:
// none", then the node and its error.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        open_failure_case{
            "UnknownSerial",
            {kavo_test::camera("video0", "1001"), kavo_test::camera("video1", "1002")},
            "nope",
            std::errc::no_such_device,
            "serial 'nope' asked for; found: 1001, 1002"},
        open_failure_case{
            "NoCamera", {}, "", std::errc::no_such_device, "no serial given; found: none"},
        open_failure_case{
            "PermissionDenied",
            {with_faults(kavo_test::camera("video0", "1001"), {{"open_errno", "EACCES"}}),
             kavo_test::camera("video1", "1002")},
            "1001",
            std::errc::permission_denied,
            "serial '1001' asked for; found: 1002; /dev/video0: Permission denied"},
        open_failure_case{
            "Busy",
            {with_faults(kavo_test::camera("video0", "1001"), {{"open_errno", "EBUSY"}})},
            "",
            std::errc::device_or_resource_busy,
            "no serial given; found: none; /dev/video0: Device or resource busy"}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that fails its capability probe, or offers no streaming I/O, is no
// camera to stream from: the open fails with the camera's own code, says
// which, and leaves nothing open.
TEST_F(DeviceOpen, NodeThatIsNoStreamingCaptureDeviceFailsTheProbe)
{
    // All three faults give the same error code, so the detail text is what tells them apart.
    // Failed ioctls name the call and the system error; the missing capability has no errno to
    // report and names only the node.
    struct {
        const char* what;
        json faults;
        const char* detail;
    } const cases[] = {
        {"QUERYCAP fails",
         {{"querycap_errno", "EIO"}},
         "serial '1001': VIDIOC_QUERYCAP on /dev/video0: Input/output error"},
        {"no streaming capability",
         {{"no_streaming", true}},
         "/dev/video0 is no streaming capture device"},
        {"G_FMT fails",
         {{"g_fmt_errno", "EIO"}},
         "serial '1001': VIDIOC_G_FMT on /dev/video0: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared first in the loop body and so destroyed last: the camera object goes away
        // before the trace and the configuration it runs against.
        kavo_test::sim_config cfg(
            kavo_test::config({with_faults(kavo_test::camera("video0", "1001"), c.faults)}));
        kavo_test::sim_trace trace;
        device_state cam;
        log_capture log;
        EXPECT_EQ(cam.open("1001"), tegra_mipi_cam::make_error_code(
                                        tegra_mipi_cam::status::streaming_caps_fetch_failed));
        EXPECT_EQ(cam.open_failure_detail(), c.detail);
        // The caller says it; the camera object logs nothing of it.
        EXPECT_TRUE(log.lines(GST_LEVEL_ERROR).empty());
        EXPECT_FALSE(cam.is_open());
        EXPECT_EQ(property_count(cam), 0u);
        // The camera object is still alive here, so its destructor cannot have helped: open()
        // itself must have closed each descriptor. The counts also take in descriptors opened
        // while searching for the serial.
        EXPECT_EQ(trace.matching("CLOSE").size(), trace.matching("OPEN fd=").size())
            << "a descriptor of the failed open stayed open";
    }
}

// An interrupted capability probe is repeated like every other call. The
// trace of a clean run tells which ioctl of the camera to interrupt.
class InterruptedProbe : public DeviceOpen, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(InterruptedProbe, IsRepeatedAndTheOpenSucceeds)
{
    const std::string probe = GetParam();
    long nth = -1;
    {
        // The clean run has its own scope, so its camera, trace and configuration are gone before
        // the faulty configuration is set up.
        kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera("video0", "1001")}));
        kavo_test::sim_trace trace;
        device_state cam;
        ASSERT_FALSE(cam.open("1001"));
        // Turns a zero-based index into a one-based call number: a probe found at index 3 is the
        // 4th ioctl. A probe that is not found gives 0, which the next assertion rejects before it
        // could be used as an interval.
        nth = find_line(ioctl_lines_of(trace.lines(), "video0"), {" " + probe + " "}) + 1;
        ASSERT_GT(nth, 0) << probe << " never issued";
    }

    auto target = kavo_test::camera("video0", "1001");
    // The clean run and this one must issue the same ioctls up to the probe, otherwise the
    // interruption hits another call and the search for the EINTR line below fails.
    target["faults"] = json{{"eintr_every", nth}};
    kavo_test::sim_config cfg(kavo_test::config({target}));
    kavo_test::sim_trace trace;
    device_state cam;

    ASSERT_FALSE(cam.open("1001"));
    EXPECT_TRUE(cam.is_open());
    EXPECT_EQ(cam.open_failure_detail(), "");
    EXPECT_GT(property_count(cam), 0u);

    const auto lines = ioctl_lines_of(trace.lines(), "video0");
    const long interrupted = find_line(lines, {"video0 " + probe + " ", "-> EINTR"});
    ASSERT_GE(interrupted, 0);
    // The search starts at the interrupted line and the first success must be the very next ioctl.
    // With the interruption at index 3 the repeat has to be at index 4, with no other call
    // between.
    EXPECT_EQ(find_line(lines, {"video0 " + probe + " ", "-> 0"}, interrupted), interrupted + 1);
}

// These are the names as they appear in the trace, without the VIDIOC_ prefix, because the test
// searches the trace lines for them.
INSTANTIATE_TEST_SUITE_P(Probes, InterruptedProbe, ::testing::Values("QUERYCAP", "G_FMT"));

helper::stream_type_desc desc(img::fourcc fcc, int w, int h, buffer_memory memory)
{
    helper::stream_type_desc d;
    d.fourcc = fcc;
    // Equal minimum and maximum describe one fixed size. The step of 1 by 1 still counts, since
    // whole descriptions are compared with those of the camera.
    d.dim_min = d.dim_max = {w, h};
    d.dim_step = {1, 1};
    d.memory = memory;
    return d;
}

TEST_F(DeviceOpen, ModesAreGroupedIntoNvmmAndSystemFormats)
{
    const json modes = json::array({
        mode(1920, 1080, "RG10", 1, 60, "RGDP"),
        mode(1280, 720, "RG10", 1, 120, "RGDP"),
        mode(1920, 1080, "GREY", 1, 60),
        mode(1920, 1080, "RG10", 10, 30, "RGDP"), // joins the first format
        mode(640, 480, "RG10", 1, 30),
    });
    kavo_test::sim_config cfg(kavo_test::config({camera_with(modes)}));
    log_capture log;
    device_state cam;
    ASSERT_FALSE(cam.open(""));

    // Modes of the same output format and size share one entry, placed where the first of them
    // appears, and each entry is listed for NVMM and then for system memory. Five modes with one
    // duplicate make four formats and eight entries. A mode with a raw format is offered as that
    // format, here RGDP instead of RG10.
    const std::vector<helper::stream_type_desc> expected = {
        desc(img::fourcc::RGDP, 1920, 1080, buffer_memory::nvmm),
        desc(img::fourcc::RGDP, 1920, 1080, buffer_memory::system),
        desc(img::fourcc::RGDP, 1280, 720, buffer_memory::nvmm),
        desc(img::fourcc::RGDP, 1280, 720, buffer_memory::system),
        desc(img::fourcc::Y800, 1920, 1080, buffer_memory::nvmm),
        desc(img::fourcc::Y800, 1920, 1080, buffer_memory::system),
        desc(img::fourcc::RG10, 640, 480, buffer_memory::nvmm),
        desc(img::fourcc::RG10, 640, 480, buffer_memory::system),
    };
    EXPECT_EQ(cam.get_available_stream_types(), expected);
    // The log prints format codes as hexadecimal numbers with the first character in the lowest
    // byte: 59455247 holds 47 52 45 59 from low to high, which is "GREY".
    EXPECT_TRUE(log.contains("Mode 2: 1920x1080, format = 59455247 raw = 0"));
    EXPECT_TRUE(log.contains("Mode 0: 1920x1080, format = 30314752 raw = 50444752"));

    // Stops the test before the two elements below are indexed if the list is too short.
    ASSERT_EQ(cam.data->stream_formats.size(), expected.size());
    for (const auto& f : {cam.data->stream_formats[0], cam.data->stream_formats[1]}) {
        ASSERT_EQ(f.modes.size(), 2u);
        EXPECT_EQ(f.modes[0].mode_index, 0u);
        // mode_index is the position in the driver's mode table, not within the format: the second
        // 1920x1080 RG10 mode is number 3 there.
        EXPECT_EQ(f.modes[1].mode_index, 3u);
    }
}

struct fps_case {
    const char* name;
    json modes;
    double min;
    double max;
};

class FrameRates : public DeviceOpen, public ::testing::WithParamInterface<fps_case>
{
};

TEST_P(FrameRates, SpanAllModesOfAFormat)
{
    const auto& c = GetParam();
    kavo_test::sim_config cfg(kavo_test::config({camera_with(c.modes)}));
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    ASSERT_FALSE(cam.get_available_stream_types().empty());

    const auto type = img::make_img_type(img::fourcc::RG10, {640, 480});
    for (auto memory : {buffer_memory::nvmm, buffer_memory::system}) {
        const auto fps = cam.get_available_fps(type, memory);
        // The two values are the ends of a continuous range, minimum first, not a list of separate
        // rates.
        EXPECT_FALSE(fps.is_list);
        ASSERT_EQ(fps.values.size(), 2u);
        EXPECT_DOUBLE_EQ(fps.values[0], c.min);
        EXPECT_DOUBLE_EQ(fps.values[1], c.max);
    }
}

// The range runs from the lowest minimum to the highest maximum of all modes, and a minimum below
// 5 is raised to 5. Modes of 2 to 60 and 10 to 30 give 5 to 60. For 1 to 3 the raised minimum
// would pass the maximum, so it stops at 3 and the range is 3 to 3. The last case checks that a
// fractional 7.5 survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRates,
    ::testing::Values(
        fps_case{"LowMinimumRaisedTo5",
                 json::array({mode(640, 480, "RG10", 2, 60), mode(640, 480, "RG10", 10, 30)}), 5,
                 60},
        fps_case{"MinimumAbove5Kept", json::array({mode(640, 480, "RG10", 10, 60)}), 10, 60},
        fps_case{"SlowModeNeverRunsBackwards", json::array({mode(640, 480, "RG10", 1, 3)}), 3, 3},
        fps_case{"OtherFactor", json::array({mode(640, 480, "RG10", 2.5, 7.5, 0, 1000)}), 5, 7.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceOpen, FrameRateOfAnUnknownTypeIsEmpty)
{
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    log_capture log;
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    // Makes sure the format list is filled, so the empty answer below comes from a type that is
    // not in it and not from an empty list.
    ASSERT_FALSE(cam.get_available_stream_types().empty());
    const auto fps = cam.get_available_fps(img::make_img_type(img::fourcc::RGDP, {800, 600}),
                                           buffer_memory::system);
    EXPECT_TRUE(fps.values.empty());
    EXPECT_TRUE(log.contains("Failed to fetch stream format from pre filled list"));
}

TEST_F(DeviceOpen, LineTrimTakesFourLinesOffTheOfferedHeight)
{
    for (bool trim : {false, true}) {
        SCOPED_TRACE(trim ? "line trim" : "no line trim");
        kavo_test::sim_config cfg(kavo_test::config(
            {camera_with({mode(1920, 1080, "GREY", 1, 60)}, {}, "10710286", trim)}));
        log_capture log;
        device_state cam;
        ASSERT_FALSE(cam.open(""));
        const auto types = cam.get_available_stream_types();
        ASSERT_EQ(types.size(), 2u);
        EXPECT_EQ(types[0].dim_min, (img::dim{1920, 1080}));
        // With the trim the driver reports 1084 lines and 1084 - 4 = 1080 are offered; without it
        // 1080 are reported and offered. Both rounds therefore expect the same size, and only the
        // log and smpg_height differ.
        EXPECT_EQ(cam.smpg_height, trim ? 4u : 0u);
        EXPECT_TRUE(log.contains(trim ? "Mode 0: 1920x1084" : "Mode 0: 1920x1080"));
    }
}

struct table_fault {
    const char* name;
    json faults;
    const char* message;
};

class InconsistentTables : public DeviceOpen, public ::testing::WithParamInterface<table_fault>
{
};

TEST_P(InconsistentTables, GiveNoFormatsAndCacheNothing)
{
    const auto& c = GetParam();
    const json modes =
        json::array({mode(1920, 1080, "RG10", 1, 60, "RGDP"),
                     mode(1280, 720, "RG10", 1, 120, "RGDP"), mode(640, 480, "GREY", 1, 60)});
    kavo_test::sim_config cfg(kavo_test::config({camera_with(modes, c.faults)}));
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    // Capturing starts after open(), which succeeds in spite of the faulty tables. The message
    // must therefore come from the query for stream types.
    log_capture log;
    kavo_test::sim_trace trace;

    EXPECT_TRUE(cam.get_available_stream_types().empty());
    EXPECT_TRUE(log.contains(c.message)) << c.message;

    // Forgets the first query, so the control read found below can only belong to the second one.
    trace.clear();
    EXPECT_TRUE(cam.get_available_stream_types().empty());
    EXPECT_GE(find_line(trace.lines(), {"G_EXT_CTRLS", "id=0x009a206a"}), 0)
        << "a failed read must be tried again";
}

// The camera has three modes, and each count fault makes one table shorter or longer. The message
// puts the image or control records first and the raw formats second: "3 vs 2" means two raw
// formats, "2 vs 3" two control records.
INSTANTIATE_TEST_SUITE_P(
    Cases, InconsistentTables,
    ::testing::Values(
        table_fault{"FewerRawFourccs", json{{"raw_fourcc_count", 2}},
                    "mode_image_properties and mode_raw_fourcc arrays disagree on mode count (3 "
                    "vs 2)"},
        table_fault{"MoreRawFourccs", json{{"raw_fourcc_count", 4}},
                    "mode_image_properties and mode_raw_fourcc arrays disagree on mode count (3 "
                    "vs 4)"},
        table_fault{"OddImageRecordSize", json{{"image_props_size", 130}},
                    "Failed to query sensor image properties"},
        table_fault{"FewerControlRecords", json{{"control_props_count", 2}},
                    "mode_control_properties and mode_raw_fourcc arrays disagree on mode count (2 "
                    "vs 3)"},
        table_fault{"MoreControlRecords", json{{"control_props_count", 4}},
                    "mode_control_properties and mode_raw_fourcc arrays disagree on mode count (4 "
                    "vs 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mode the driver describes with no frame-rate scale, or with no line
// left after the trim, is passed over; the others are offered as usual.
TEST_F(DeviceOpen, ModesWithoutRateScaleOrLinesBeyondTheTrimAreSkipped)
{
    const json modes =
        json::array({mode(640, 480, "GREY", 1, 60), mode(1280, 720, "GREY", 1, 60),
                     mode(1920, 1080, "GREY", 1, 60), mode(800, 600, "GREY", 1, 60)});
    // Overrides what the driver reports for three of the modes. With four lines trimmed, height 4
    // leaves 0 and mode 1 is dropped, while height 5 leaves 1 and mode 3 stays as 800x1. A factor
    // of 0 gives no scale for the rates of mode 2.
    const json faults = {{"mode_records",
                          {{{"mode", 1}, {"height", 4}},
                           {{"mode", 2}, {"framerate_factor", 0}},
                           {{"mode", 3}, {"height", 5}}}}};
    kavo_test::sim_config cfg(kavo_test::config({camera_with(modes, faults, "10710286", true)}));
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    log_capture log;
    const auto types = cam.get_available_stream_types();
    const std::vector<helper::stream_type_desc> expected{
        desc(img::fourcc::Y800, 640, 480, buffer_memory::nvmm),
        desc(img::fourcc::Y800, 640, 480, buffer_memory::system),
        desc(img::fourcc::Y800, 800, 1, buffer_memory::nvmm),
        desc(img::fourcc::Y800, 800, 1, buffer_memory::system)};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(
        log.lines(GST_LEVEL_WARNING),
        (std::vector<std::string>{"Mode 1 ignored: its size or frame-rate factor makes no sense",
                                  "Mode 2 ignored: its size or frame-rate factor makes no sense"}));
    // Mode 0 comes before the skipped ones and must keep its own rates: 1 to 60, with the minimum
    // raised to 5.
    const auto fps = cam.get_available_fps(img::make_img_type(img::fourcc::Y800, {640, 480}),
                                           buffer_memory::system);
    EXPECT_EQ(fps.values, (std::vector<double>{5.0, 60.0}));
}

TEST_F(DeviceOpen, SecondQueryAsksTheDriverNothing)
{
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    const auto first = cam.get_available_stream_types();
    ASSERT_FALSE(first.empty());

    // Created after the first query, so it records only the repeated ones. It has to stay empty,
    // which shows that both the formats and their rates come from memory once a read has
    // succeeded.
    kavo_test::sim_trace trace;
    EXPECT_EQ(cam.get_available_stream_types(), first);
    EXPECT_EQ(cam.get_available_fps(img::make_img_type(first[0].fourcc, first[0].dim_min),
                                    first[0].memory)
                  .values.size(),
              2u);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{});
}

TEST_F(DeviceOpen, ClosingAConfiguredStreamResetsLineTrim)
{
    kavo_test::sim_config cfg(
        kavo_test::config({camera_with({mode(640, 480, "GREY", 1, 200)}, {}, "10710286", true)}));
    device_state cam;
    ASSERT_FALSE(cam.open(""));
    ASSERT_FALSE(cam.get_available_stream_types().empty());
    ASSERT_FALSE(cam.setup_stream(img::make_img_type(img::fourcc::Y800, {640, 480}),
                                  buffer_memory::system, 30.0));
    ASSERT_TRUE(cam.stream_configured);

    kavo_test::sim_trace trace;
    cam.close();
    EXPECT_FALSE(cam.is_open());
    EXPECT_FALSE(cam.stream_configured);
    // The trace began after setup_stream(), so this write of 0 is made by close(). The "-> 0" at
    // the end requires that the driver accepted it, which means the descriptor was still open at
    // that moment.
    EXPECT_GE(find_line(trace.lines(), {"video0 S_EXT_CTRLS id=0x00983103 value=0 -> 0"}), 0);
    // Asked on a closed device, reclaim_buffers() still has to report success.
    EXPECT_TRUE(cam.reclaim_buffers());
}

} // namespace
