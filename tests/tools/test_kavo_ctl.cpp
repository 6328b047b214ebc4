// SPDX-License-Identifier: LGPL-2.1-or-later
// kavo-ctl run as a user runs it, against the virtual camera: what it prints,
// how it exits, and what reaches the driver.
#include "element_support.h"

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>

namespace
{

using kavo_test::camera_with;
using kavo_test::mode;
using kavo_test::sim_config;
using kavo_test::sim_trace;
using kavo_test::within_watchdog;
using nlohmann::json;

// Starts the built tool as a child process and judges it by exit status, both output streams, the
// files it leaves and the driver's trace. A test creates its sim_config first, and a sim_trace
// where writes matter, because the child inherits the environment as it stands when it is spawned.
// Small parsers turn the output into camera blocks, table cells and frame lines for the tests to
// compare. Tests that must interrupt a recording spawn the child themselves instead of using
// run_ctl. A result whose status is still -1 belongs to a child that never started.
struct ctl_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Lets an assertion end in << r, so that a failure shows the exit status and both streams of the
// run.
std::ostream& operator<<(std::ostream& os, const ctl_result& r)
{
    return os << "exit " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs kavo-ctl with this process's environment: the virtual camera, its
// configuration and trace, the plugin of the build tree.
// With `stdout_file`, standard output goes there instead.
ctl_result run_ctl(const std::vector<std::string>& args, const std::string& stdout_file = {})
{
    // The shell takes the word after the script as $0 and the rest as $@, so the tool's path and
    // arguments arrive as separate words and need no quoting. The output path travels in the
    // environment for the same reason. exec replaces the shell, so the exit status or signal seen
    // below is the tool's own.
    const std::string redirect = "exec \"$0\" \"$@\" > \"$KAVO_CTL_OUT\"";
    std::vector<gchar*> argv;
    if (!stdout_file.empty()) {
        g_setenv("KAVO_CTL_OUT", stdout_file.c_str(), TRUE);
        argv = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"),
                const_cast<gchar*>(redirect.c_str())};
    }
    argv.push_back(const_cast<gchar*>(KAVO_CTL));
    // The reference matters: argv stores pointers into the strings themselves, and a copy would be
    // gone after each turn of the loop.
    for (const auto& a : args) {
        argv.push_back(const_cast<gchar*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ctl_result r;
    within_watchdog("kavo-ctl", [&] {
        gchar* out = nullptr;
        gchar* err = nullptr;
        gint wait_status = 0;
        GError* error = nullptr;
        // The null environment lets the child inherit this process's variables, which is how it
        // finds the configuration and trace. The call collects both streams while the child runs,
        // so a long output on one of them cannot block it.
        const gboolean spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT,
                                              nullptr, nullptr, &out, &err, &wait_status, &error);
        // A failed ASSERT leaves only the lambda. run_ctl then returns the default status of -1,
        // which matches none of the exit codes the tests expect.
        ASSERT_TRUE(spawned) << (error ? error->message : "");
        r.out = out ? out : "";
        r.err = err ? err : "";
        g_free(out);
        g_free(err);
        // Death by signal becomes 128 plus the signal number, as shells report it: a segmentation
        // fault, signal 11, gives 139 and cannot pass for a refusal with status 1 or 2.
        r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    });
    return r;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Control writes the driver saw, in either ioctl.
std::vector<std::string> writes(const sim_trace& trace)
{
    std::vector<std::string> out;
    for (const auto& line : trace.lines()) {
        // A trace line reads like "video0 S_EXT_CTRLS id=0x009a2009 value=45 -> 0", with the
        // request between spaces. The result after the arrow is not looked at, so a write the
        // driver refused counts as well.
        if (has(line, " S_EXT_CTRLS ") || has(line, " S_CTRL ")) {
            out.push_back(line);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

json two_cameras()
{
    // camera_with always uses video0, so the node has to be changed for the two cameras to stand
    // side by side. This one offers grey only, which lets a test notice Bayer modes listed under
    // the wrong camera.
    auto second = camera_with({mode(640, 480, "GREY", 1.0, 30.0)}, json::object(), "20200002");
    second["node"] = "video1";
    second["model"] = "MIPI-CAM 8M";
    return kavo_test::config({kavo_test::camera(), second});
}

// The lines that follow each "SERIAL  MODEL  NODE" line of `list`.
std::map<std::string, std::vector<std::string>> list_blocks(const std::string& out)
{
    // A line indented by four spaces belongs to the header above it; any other line opens a new
    // block. Output before the first header would be a block of its own, so a test that checks the
    // number of blocks also catches stray lines.
    std::map<std::string, std::vector<std::string>> blocks;
    std::istringstream in(out);
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (line.rfind("    ", 0) == 0) {
            blocks[current].push_back(line.substr(4));
        } else {
            current = line;
            // Creates the entry even if no mode follows, so a camera without modes is still
            // counted.
            blocks[current];
        }
    }
    return blocks;
}

// The cells of a row of the props table (cells are two or more spaces apart).
std::vector<std::string> table_row(const std::string& out, const std::string& name)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The added space keeps a name from matching a longer one: Trigger does not find
        // TriggerMode.
        if (line.rfind(name + " ", 0) != 0) {
            continue;
        }
        std::vector<std::string> cells;
        const std::regex gap(" {2,}");
        // The -1 selects the text between the matches, which is the cells, instead of the gaps.
        std::copy(std::sregex_token_iterator(line.begin(), line.end(), gap, -1),
                  std::sregex_token_iterator(), std::back_inserter(cells));
        return cells;
    }
    return {};
}

class KavoCtl : public kavo_test::device_test
{
};

TEST_F(KavoCtl, ListShowsEveryCameraWithItsNodeAndOwnModes)
{
    sim_config sim(two_cameras());
    const auto r = run_ctl({"list"});
    ASSERT_EQ(r.status, 0) << r;
    auto blocks = list_blocks(r.out);
    // The whole header line is the map key, so looking it up checks serial, model, node and
    // spacing together.
    const std::string first = "10710286  MIPI-CAM 33M  /dev/video0";
    const std::string second = "20200002  MIPI-CAM 8M  /dev/video1";
    ASSERT_EQ(blocks.count(first), 1u) << r;
    ASSERT_EQ(blocks.count(second), 1u) << r;
    EXPECT_EQ(blocks.size(), 2u) << r;

    const std::string first_modes = joined(blocks[first]);
    // The expected range starts at 5/1 although camera() gives this mode a min_fps of 1.0: the
    // lower limit in the caps is not simply the mode table's. The upper limit of 120 is.
    EXPECT_TRUE(has(first_modes, "video/x-bayer, format=(string)rggb12m, width=(int)1280, "
                                 "height=(int)720, framerate=(fraction)[ 5/1, 120/1 ]"))
        << r;
    EXPECT_TRUE(has(first_modes, "video/x-raw(memory:NVMM), format=(string)GRAY8, width=(int)1920"))
        << r;
    const std::string second_modes = joined(blocks[second]);
    EXPECT_TRUE(has(second_modes, "video/x-raw, format=(string)GRAY8, width=(int)640, "
                                  "height=(int)480"))
        << r;
    // Only the first camera has RG10 modes with RGDP, so this format here would mean that modes
    // leaked between the blocks.
    EXPECT_FALSE(has(second_modes, "rggb12m")) << r;

    const auto one = run_ctl({"list", "-s", "20200002"});
    ASSERT_EQ(one.status, 0) << one;
    EXPECT_EQ(list_blocks(one.out).count(second), 1u) << one;
    // Not even the serial of the other camera may appear once -s has picked one.
    EXPECT_FALSE(has(one.out, "10710286")) << one;
}

TEST_F(KavoCtl, PropsTableShowsTypeValueRangeStepUnitAndEntries)
{
    sim_config sim(kavo_test::config());
    const auto r = run_ctl({"props"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "camera 10710286 (MIPI-CAM 33M, /dev/video0)");

    // Gain is scaled by ten on its way to the user: 0 to 480 in steps of 1 in the driver reads 0
    // .. 48 in steps of 0.1 here, while exposure keeps its numbers. A dash fills a cell that has
    // nothing to show, such as the range of a boolean or the value of a button.
    const std::vector<std::vector<std::string>> rows{
        {"NAME", "TYPE", "VALUE", "DEFAULT", "RANGE", "STEP", "UNIT", "CATEGORY"},
        {"Gain", "double", "0", "0", "0 .. 48", "0.1", "dB", "Exposure"},
        {"ExposureTime", "double", "10000", "10000", "13 .. 1000000", "1", "us", "Exposure"},
        {"OffsetX", "integer", "0", "0", "0 .. 4096", "16", "-", "Partial Scan"},
        {"FlipHorizontal", "boolean", "false", "false", "-", "-", "-", "Unknown"},
        // Index 2 of the driver's menu is absent and must not show up.
        {"TriggerSource", "enum", "Software", "Software", "Software, Line 1, Line 3", "-", "-",
         "Special"},
        {"TriggerSoftware", "button", "-", "-", "-", "-", "-", "Special"},
    };
    for (const auto& row : rows) {
        // The first cell doubles as the name to look up, so the heading row is checked like the
        // others, through NAME. A missing row comes back empty and fails the comparison.
        EXPECT_EQ(table_row(r.out, row.front()), row) << r;
    }
}

TEST_F(KavoCtl, PropsJsonIsValidAndTyped)
{
    auto cam = kavo_test::camera();
    // Quotes and a backslash in what the driver reports must not break the JSON.
    cam["model"] = "MIPI \"33M\" \\ rev 2";
    sim_config sim(kavo_test::config({cam}));
    const auto r = run_ctl({"props", "--json"});
    ASSERT_EQ(r.status, 0) << r;
    json doc;
    // Fatal on purpose, since everything below reads doc. The exception would otherwise end the
    // test without showing the tool's output.
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r;
    EXPECT_EQ(doc["model"], "MIPI \"33M\" \\ rev 2");
    EXPECT_EQ(doc["node"], "/dev/video0");
    // Indexed by name, so the checks do not depend on the order in which properties are listed.
    std::map<std::string, json> props;
    for (const auto& p : doc["properties"]) {
        props[p["name"].get<std::string>()] = p;
    }
    EXPECT_EQ(props["Gain"]["type"], "double");
    EXPECT_EQ(props["Gain"]["max"], 48.0);
    EXPECT_EQ(props["Gain"]["unit"], "dB");
    EXPECT_EQ(props["OffsetY"]["type"], "integer");
    EXPECT_EQ(props["OffsetY"]["step"], 2);
    // Compared with a JSON boolean: the text "false" would not be equal. The menu below, in
    // contrast, gives its entry's name as a string and not its index.
    EXPECT_EQ(props["FlipHorizontal"]["value"], false);
    EXPECT_EQ(props["TriggerMode"]["value"], "Off");
    EXPECT_EQ(props["TriggerSource"]["entries"], json({"Software", "Line 1", "Line 3"}));
    EXPECT_EQ(props["TriggerSoftware"]["type"], "button");
    // Where the table prints a dash, JSON has null, so a reader need not tell a dash from real
    // text.
    EXPECT_TRUE(props["TriggerSoftware"]["value"].is_null());
    EXPECT_TRUE(props["StrobeDuration"]["unit"].is_null());
}

struct set_case {
    const char* assignment;
    const char* driver_write; // the trace line's middle part
    const char* printed;      // what the camera made of it
};

TEST_F(KavoCtl, SetWritesTheValueToTheDriverAndPrintsWhatTheCameraHolds)
{
    sim_config sim(kavo_test::config());
    const set_case cases[] = {
        {"Gain=4.5", "S_EXT_CTRLS id=0x009a2009 value=45 -> 0", "Gain=4.5"},
        {"ExposureTime=2500", "S_EXT_CTRLS id=0x009a200a value=2500 -> 0", "ExposureTime=2500"},
        {"TriggerMode=On", "S_EXT_CTRLS id=0x00981001 value=1 -> 0", "TriggerMode=On"},
        {"TriggerSource=line 3", "S_EXT_CTRLS id=0x00981002 value=3 -> 0", "TriggerSource=Line 3"},
        {"FlipHorizontal=true", "S_EXT_CTRLS id=0x00981007 value=1 -> 0", "FlipHorizontal=true"},
        // The driver rounds to the step of 16.
        {"OffsetX=40", "S_EXT_CTRLS id=0x00981005 value=40 -> 0", "OffsetX=48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        // A fresh trace for each case holds the lines of that run alone, which is what makes the
        // count of one write below meaningful.
        sim_trace trace;
        const auto r = run_ctl({"set", c.assignment});
        ASSERT_EQ(r.status, 0) << r;
        // For OffsetX=40 the trace shows 40 and the output 48, so printing the argument back would
        // fail here: the tool has to show what the camera kept.
        EXPECT_EQ(r.out, std::string(c.printed) + "\n");
        const auto written = writes(trace);
        ASSERT_EQ(written.size(), 1u) << joined(written);
        EXPECT_EQ(written.front(), std::string("video0 ") + c.driver_write);
    }
}

// A camera with a read-only and a write-only control beside the usual ones.
json camera_with_access_controls()
{
    auto cam = kavo_test::camera();
    // The test below expects the control with flags 4 to be read-only and the one with flags 64 to
    // be write-only. Their names lose the space on the way to the user: Sensor Temperature becomes
    // SensorTemperature.
    for (const char* text :
         {R"({ "id": "0x00981020", "name": "Sensor Temperature", "type": "integer", "min": -40,
               "max": 125, "default": 30, "flags": 4 })",
          R"({ "id": "0x00981021", "name": "Sequence Reset", "type": "integer", "min": 0,
               "max": 100, "default": 0, "flags": 64 })"}) {
        cam["controls"].push_back(json::parse(text));
    }
    return kavo_test::config({cam});
}

TEST_F(KavoCtl, ReadOnlyAndWriteOnlyControlsAreMarkedAndTreatedAsSuch)
{
    sim_config sim(camera_with_access_controls());
    {
        const auto r = run_ctl({"props"});
        ASSERT_EQ(r.status, 0) << r;
        const auto ro = table_row(r.out, "SensorTemperature");
        // Stops before the indexing below if the row is missing or cut short.
        ASSERT_GE(ro.size(), 3u) << r;
        EXPECT_EQ(ro[1], "integer, read-only");
        EXPECT_EQ(ro[2], "30");
        const auto wo = table_row(r.out, "SequenceReset");
        ASSERT_GE(wo.size(), 3u) << r;
        EXPECT_EQ(wo[1], "integer, write-only");
        EXPECT_EQ(wo[2], "-");
        EXPECT_EQ(table_row(r.out, "Gain").at(1), "double");
    }
    {
        const auto r = run_ctl({"props", "--json"});
        ASSERT_EQ(r.status, 0) << r;
        std::map<std::string, std::string> access;
        // The document needs a name of its own: looping straight over a member of a temporary
        // would leave the loop with a reference into a destroyed object.
        const json listing = json::parse(r.out);
        for (const auto& p : listing["properties"])
            access[p["name"].get<std::string>()] = p["access"].get<std::string>();
        EXPECT_EQ(access["SensorTemperature"], "read-only");
        EXPECT_EQ(access["SequenceReset"], "write-only");
        EXPECT_EQ(access["Gain"], "read-write");
    }
    {
        sim_trace trace;
        const auto r = run_ctl({"set", "SequenceReset=5"});
        EXPECT_EQ(r.status, 0) << r;
        // The control cannot be read back, as the get further down shows, so the value printed
        // here is the one that was asked for.
        EXPECT_EQ(r.out, "SequenceReset=5\n");
        EXPECT_EQ(writes(trace),
                  std::vector<std::string>{"video0 S_EXT_CTRLS id=0x00981021 value=5 -> 0"});
    }
    {
        sim_trace trace;
        const auto r = run_ctl({"set", "SensorTemperature=5"});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(has(r.err, "SensorTemperature is read-only")) << r;
        // The refusal has to come from the tool itself, before any write is sent to the driver.
        EXPECT_TRUE(writes(trace).empty());
    }
    {
        const auto r = run_ctl({"get", "SequenceReset"});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_TRUE(has(r.err, "SequenceReset is write-only")) << r;
    }
}

// A camera whose sensor-mode table is broken is listed with why it cannot
// be opened.
TEST_F(KavoCtl, ListSaysWhyACameraCannotBeOpened)
{
    // The empty mode list makes camera_with fall back to its grey mode, so the fault is the only
    // thing wrong with this camera.
    sim_config sim(kavo_test::config({camera_with({}, {{"image_props_size", 0}})}));
    const auto r = run_ctl({"list"});
    // The camera is listed and the command still fails, so a script can tell from the exit status
    // that something is amiss.
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(has(r.out, "10710286")) << r;
    // Both streams are searched together: the test asks that the reason is given, not on which
    // stream.
    EXPECT_TRUE(has(r.out + r.err, "serial '10710286' at /dev/video0: Failed to query sensor "
                                   "image properties"))
        << r;
}

TEST_F(KavoCtl, PressWritesTheButtonOnce)
{
    sim_config sim(kavo_test::config());
    sim_trace trace;
    const auto r = run_ctl({"press", "TriggerSoftware"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "pressed TriggerSoftware\n");
    // Comparing the whole vector checks content and number at once: a second write, or another
    // value than 1, would fail.
    EXPECT_EQ(writes(trace),
              std::vector<std::string>{"video0 S_EXT_CTRLS id=0x00981003 value=1 -> 0"});
}

TEST_F(KavoCtl, GetPrintsAssignmentsAndWritesNothing)
{
    sim_config sim(kavo_test::config());
    sim_trace trace;
    const auto r = run_ctl({"get", "Gain", "TriggerMode", "ExposureTime"});
    ASSERT_EQ(r.status, 0) << r;
    // The lines follow the order of the arguments: in the driver's own list Exposure stands before
    // Trigger Mode.
    EXPECT_EQ(r.out, "Gain=0\nTriggerMode=Off\nExposureTime=10000\n");
    EXPECT_TRUE(writes(trace).empty()) << joined(writes(trace));
}

TEST_F(KavoCtl, SerialChoosesTheCameraWhereverItStands)
{
    sim_config sim(two_cameras());
    // The same request with the option before the command, after the assignment, and joined by an
    // equals sign. Each form must write to video1 and nowhere else.
    const std::vector<std::vector<std::string>> command_lines{
        {"-s", "20200002", "set", "Gain=1"},
        {"set", "Gain=1", "-s", "20200002"},
        {"set", "--serial=20200002", "Gain=1"},
    };
    for (const auto& args : command_lines) {
        sim_trace trace;
        const auto r = run_ctl(args);
        ASSERT_EQ(r.status, 0) << r;
        // Gain=1 arrives as 10, ten driver units to the dB. The node at the start of the line
        // proves which camera was addressed.
        EXPECT_EQ(writes(trace),
                  std::vector<std::string>{"video1 S_EXT_CTRLS id=0x009a2009 value=10 -> 0"});
    }
    sim_trace trace;
    // Without a serial the first camera is taken, even though a second one has the same control.
    const auto first = run_ctl({"set", "Gain=1"});
    ASSERT_EQ(first.status, 0) << first;
    EXPECT_EQ(writes(trace),
              std::vector<std::string>{"video0 S_EXT_CTRLS id=0x009a2009 value=10 -> 0"});
}

struct error_case {
    const char* name;
    std::vector<std::string> args;
    json faults;
    // 1 where the command was understood but could not be carried out, 2 where the command line
    // itself was wrong.
    int status;
    std::vector<std::string> said; // parts of standard error
    // True where the request is valid and the driver is the one to refuse it. The write is then in
    // the trace, and the check that nothing was written is left out.
    bool tries_write = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const error_case& c, std::ostream* os)
{
    *os << c.name;
}

class KavoCtlError : public kavo_test::device_test, public ::testing::WithParamInterface<error_case>
{
};

// Every refusal exits non-zero with a message that says what to do, and
// nothing reaches the driver that the user did not ask for.
TEST_P(KavoCtlError, ExitsWithAClearMessage)
{
    const auto& c = GetParam();
    auto cam = kavo_test::camera();
    // Replaces the empty object from camera(), so each case runs against its own fault and an
    // otherwise healthy camera.
    cam["faults"] = c.faults;
    sim_config sim(kavo_test::config({cam}));
    sim_trace trace;
    const auto r = run_ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    // A refusal leaves standard output empty, so a script that captures it cannot mistake a
    // message for a result.
    EXPECT_TRUE(r.out.empty()) << r;
    for (const auto& part : c.said) {
        EXPECT_TRUE(has(r.err, part)) << "missing \"" << part << "\"\n" << r;
    }
    // The element's message and its cause, not where in its source it was posted.
    EXPECT_FALSE(has(r.err, ".cpp(")) << r;
    if (!c.tries_write) {
        EXPECT_TRUE(writes(trace).empty()) << joined(writes(trace));
    }
}

// Spelled out as an object because a default-constructed json would be null, and camera() has an
// object under this key as well.
const json no_faults = json::object();
// Holds the id of Gain, so that ReadUnanswered and WriteRefused pass the tool's own checks and
// fail only in the driver.
const json gain_fails = json{{"fail_controls", {"0x009a2009"}}};

// The cases are picked so that one rule alone can refuse each of them. OffsetX=-16 is a multiple
// of the step 16, so only the range is wrong. In BadLastAssignmentWritesNothing Gain=1 is valid,
// yet must not be written, so every assignment has to be checked before the first write. The
// lambda at the end turns the name into the test's suffix, which GoogleTest requires to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KavoCtlError,
    ::testing::Values(
        error_case{"UnknownSerial",
                   {"get", "-s", "99999999", "Gain"},
                   no_faults,
                   1,
                   {"no camera with serial 99999999; cameras found: 10710286"}},
        error_case{
            "UnknownProperty", {"get", "Gian"}, no_faults, 1, {"no property Gian; closest: Gain"}},
        error_case{"PropertyInOtherCase",
                   {"set", "exposuretime=100"},
                   no_faults,
                   1,
                   {"closest: ExposureTime"}},
        error_case{
            "DriverSpelling", {"get", "Trigger Mode"}, no_faults, 1, {"closest: TriggerMode"}},
        error_case{"AboveRange",
                   {"set", "Gain=48.5"},
                   no_faults,
                   1,
                   {"Gain: 48.5 is out of range (0 .. 48 dB)"}},
        error_case{"BelowRange",
                   {"set", "OffsetX=-16"},
                   no_faults,
                   1,
                   {"OffsetX: -16 is out of range (0 .. 4096)"}},
        error_case{"NotANumber", {"set", "Gain=4,5"}, no_faults, 1, {"'4,5' is not a number"}},
        error_case{
            "NotWhole", {"set", "OffsetX=1.5"}, no_faults, 1, {"'1.5' is not a whole number"}},
        error_case{"BeyondInt",
                   {"set", "StrobeDuration=99999999999999999999"},
                   no_faults,
                   1,
                   {"StrobeDuration"}},
        error_case{"NoSuchEntry",
                   {"set", "TriggerSource=Line 2"},
                   no_faults,
                   1,
                   {"no entry 'Line 2'; entries: Software, Line 1, Line 3"}},
        error_case{"NotBoolean", {"set", "FlipHorizontal=2"}, no_faults, 1, {"use true or false"}},
        error_case{"ButtonSet",
                   {"set", "TriggerSoftware=1"},
                   no_faults,
                   1,
                   {"kavo-ctl press TriggerSoftware"}},
        error_case{"PressValue", {"press", "Gain"}, no_faults, 1, {"Gain is not a button"}},
        error_case{"BadLastAssignmentWritesNothing",
                   {"set", "Gain=1", "Bogus=2"},
                   no_faults,
                   1,
                   {"no property Bogus"}},
        error_case{"NotPermitted",
                   {"get", "Gain"},
                   json{{"open_errno", "EACCES"}},
                   1,
                   {"/dev/video0 could not be opened: Permission denied", "'video' group"}},
        error_case{"Busy",
                   {"props", "-s", "10710286"},
                   json{{"open_errno", "EBUSY"}},
                   1,
                   {"no camera with serial 10710286",
                    "/dev/video0 could not be opened: Device or resource busy"}},
        error_case{"OpenRefused",
                   {"get", "Gain"},
                   json{{"querycap_errno", "EIO"}},
                   1,
                   {"cannot open camera 10710286: Failed to open camera. (Underlying error value: ",
                    "VIDIOC_QUERYCAP on /dev/video0: Input/output error)"}},
        error_case{"ListWithoutCameras",
                   {"list"},
                   json{{"open_errno", "EACCES"}},
                   1,
                   {"no camera found", "Permission denied"}},
        error_case{"ReadUnanswered",
                   {"get", "Gain"},
                   gain_fails,
                   1,
                   {"cannot read Gain", "Input/output error"}},
        error_case{"WriteRefused",
                   {"set", "Gain=1"},
                   gain_fails,
                   1,
                   {"refused to set Gain", "Input/output error"},
                   true},
        error_case{"SnapCapsNotOffered",
                   {"snap", "--caps", "video/x-raw,width=20", "frame.png"},
                   no_faults,
                   1,
                   {"offers nothing that matches video/x-raw,width=20", "GRAY8"}},
        error_case{"SetWithoutValue", {"set", "Gain"}, no_faults, 2, {"NAME=VALUE", "usage:"}},
        error_case{"UnknownCommand", {"frobnicate"}, no_faults, 2, {"unknown command frobnicate"}},
        error_case{"SnapWithoutFile", {"snap"}, no_faults, 2, {"snap takes one file name"}},
        error_case{
            "JsonElsewhere", {"get", "--json", "Gain"}, no_faults, 2, {"--json applies to props"}},
        error_case{"UnknownOption", {"get", "-x", "Gain"}, no_faults, 2, {"unknown option -x"}},
        error_case{"NoFrames", {"record", "-n", "0"}, no_faults, 2, {"-n takes a number"}},
        error_case{"CountElsewhere", {"snap", "-n", "2", "f.png"}, no_faults, 2, {"record only"}},
        error_case{"RawElsewhere", {"record", "--raw"}, no_faults, 2, {"--raw applies to snap"}},
        error_case{"ModeUnreadable",
                   {"record", "--mode", "1280x"},
                   no_faults,
                   2,
                   {"cannot read mode '1280x'", "[FORMAT:][WIDTHxHEIGHT][@FPS]"}},
        error_case{"ModeNotOffered",
                   {"record", "--mode", "GRAY8:640x480"},
                   no_faults,
                   1,
                   {"offers nothing that matches mode GRAY8:640x480", "rggb12m"}},
        error_case{"OutputPattern",
                   {"record", "-o", "f-%s.raw"},
                   no_faults,
                   2,
                   {"-o takes a file name with at most %d"}}),
    [](const ::testing::TestParamInfo<error_case>& info) { return std::string(info.param.name); });

struct png_header {
    // Stays false when the file is missing or shorter than the part that is read.
    bool valid = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int colour_type = -1; // 0 grey, 2 RGB, 6 RGBA
    int bit_depth = 0;
};

png_header read_png(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // 26 bytes reach just past the colour type: 8 of signature, 4 of chunk length, 4 for the name
    // IHDR, 4 each for width and height, then the bit depth at 24 and the colour type at 25. Pixel
    // data is not looked at.
    std::vector<unsigned char> head(26);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) {
        return {};
    }
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png_header h;
    // The format requires IHDR as the first chunk, so its name has a fixed place after the
    // signature and the length.
    h.valid = std::equal(std::begin(signature), std::end(signature), head.begin()) &&
              std::string(head.begin() + 12, head.begin() + 16) == "IHDR";
    // PNG stores numbers with the high byte first: 00 00 07 80 is 1920.
    const auto be32 = [&](size_t at) {
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 |
               uint32_t(head[at + 2]) << 8 | head[at + 3];
    };
    h.width = be32(16);
    h.height = be32(20);
    h.bit_depth = head[24];
    h.colour_type = head[25];
    return h;
}

class KavoCtlSnap : public KavoCtl
{
protected:
    void SetUp() override
    {
        KavoCtl::SetUp();
        // A directory of its own for each test lets file() use a fixed name without colliding with
        // tests that run at the same time.
        gchar* dir = g_dir_make_tmp("kavo-ctl-snap-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
    }
    void TearDown() override
    {
        // TearDown runs even after a failed SetUp; the name is then still empty and there is
        // nothing to remove.
        if (!dir_.empty()) {
            g_remove(file().c_str());
            // Removes only an empty directory. A test that writes other files beside frame.png has
            // to delete them itself, as the record tests do.
            g_rmdir(dir_.c_str());
        }
    }
    std::string file() const { return dir_ + "/frame.png"; }

private:
    std::string dir_;
};

TEST_F(KavoCtlSnap, WritesAPngOfTheSizeAsked)
{
    auto config = kavo_test::config();
    // Frames need not keep to the camera's rate here, since the test looks at the picture and not
    // at timing.
    config["pace"] = "unpaced";
    sim_config sim(config);
    // camera() has a single GREY mode, so naming the format is enough to settle the size at
    // 1920x1080.
    const auto r = run_ctl({"snap", "--caps", "video/x-raw,format=GRAY8", file()});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(has(r.out, "wrote " + file() + " from video/x-raw, format=(string)GRAY8")) << r;
    const auto png = read_png(file());
    EXPECT_TRUE(png.valid);
    EXPECT_EQ(png.width, 1920u);
    EXPECT_EQ(png.height, 1080u);
    EXPECT_EQ(png.colour_type, 0);
}

TEST_F(KavoCtlSnap, PrefersGreyFramesWithoutCaps)
{
    // The Bayer mode comes first and is the larger one, so neither taking the first mode nor
    // taking the biggest would give 640x480.
    auto config = kavo_test::config(
        {camera_with({mode(1280, 720, "RGGB", 1.0, 30.0), mode(640, 480, "GREY", 1.0, 30.0)})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    const auto r = run_ctl({"snap", file()});
    ASSERT_EQ(r.status, 0) << r;
    const auto png = read_png(file());
    EXPECT_TRUE(png.valid);
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
}

struct snap_case {
    const char* name;
    nlohmann::json mode;
    int colour_type; // 0 grey, 2 RGB
    int bit_depth;
};

void PrintTo(const snap_case& c, std::ostream* os)
{
    *os << c.name;
}

class KavoCtlSnapFormat : public KavoCtlSnap, public ::testing::WithParamInterface<snap_case>
{
};

// Every grey and Bayer layout the camera may offer becomes a PNG without any
// GStreamer element beyond pngenc: Bayer ones in colour, deep grey ones in 16 bits.
TEST_P(KavoCtlSnapFormat, MakesAPngOfEveryLayout)
{
    const auto& c = GetParam();
    auto config = kavo_test::config({camera_with({c.mode})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    const auto r = run_ctl({"snap", file()});
    ASSERT_EQ(r.status, 0) << r;
    // The header is enough for this test: size, colour type and depth tell grey from colour and 8
    // from 16 bits, while the pixel values are not compared.
    const auto png = read_png(file());
    EXPECT_TRUE(png.valid);
    EXPECT_EQ(png.width, 64u);
    EXPECT_EQ(png.height, 48u);
    EXPECT_EQ(png.colour_type, c.colour_type);
    EXPECT_EQ(png.bit_depth, c.bit_depth);
}

// The raw fourcc takes part in choosing the layout: RG10 with RGDP stands for rggb12m, the same
// RG10 with RGAP for rggb10m. The names label the tests only, and no check compares them with what
// the tool reports.
INSTANTIATE_TEST_SUITE_P(
    Layouts, KavoCtlSnapFormat,
    ::testing::Values(snap_case{"GRAY8", mode(64, 48, "GREY", 1.0, 30.0), 0, 8},
                      snap_case{"GRAY10", mode(64, 48, "Y10 ", 1.0, 30.0), 0, 16},
                      snap_case{"GRAY16", mode(64, 48, "Y16 ", 1.0, 30.0), 0, 16},
                      snap_case{"GRAY12m", mode(64, 48, "Y12 ", 1.0, 30.0, "Y1DP"), 0, 16},
                      snap_case{"rggb", mode(64, 48, "RGGB", 1.0, 30.0), 2, 8},
                      snap_case{"bggr10", mode(64, 48, "BG10", 1.0, 30.0), 2, 8},
                      snap_case{"gbrg12", mode(64, 48, "GB12", 1.0, 30.0), 2, 8},
                      snap_case{"rggb12m", mode(64, 48, "RG10", 1.0, 30.0, "RGDP"), 2, 8},
                      snap_case{"rggb10m", mode(64, 48, "RG10", 1.0, 30.0, "RGAP"), 2, 8},
                      snap_case{"grbg10sp", mode(64, 48, "BA10", 1.0, 30.0, "GRAp"), 2, 8},
                      snap_case{"gbrg12p", mode(64, 48, "GB12", 1.0, 30.0, "GBCP"), 2, 8},
                      snap_case{"bggr12sp", mode(64, 48, "BG12", 1.0, 30.0, "BGCp"), 2, 8}),
    [](const ::testing::TestParamInfo<snap_case>& info) { return std::string(info.param.name); });

TEST_F(KavoCtlSnap, RawKeepsTheFramesBytes)
{
    auto config = kavo_test::config({camera_with({mode(64, 48, "RG10", 1.0, 30.0, "RGDP")})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    const auto r = run_ctl({"snap", "--raw", file()});
    ASSERT_EQ(r.status, 0) << r;
    gchar* bytes = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(file().c_str(), &bytes, &size, nullptr));
    // Built with an explicit size, since a raw frame holds NUL bytes that would end a C string
    // early.
    const std::string contents(bytes, size);
    g_free(bytes);
    // 64 samples of 12 bits are 96 bytes a line, 128 with the driver's pitch.
    EXPECT_EQ(size, 128u * 48u);
    EXPECT_TRUE(has(r.out, "(" + std::to_string(size) +
                               " bytes) from video/x-bayer, "
                               "format=(string)rggb12m"))
        << r;
    // The driver's frame header: sequence 0.
    EXPECT_EQ(contents.substr(0, 8), std::string(8, '\0'));
}

TEST_F(KavoCtlSnap, ModeChoosesFormatSizeAndRate)
{
    auto config = kavo_test::config();
    config["pace"] = "unpaced";
    sim_config sim(config);
    // The mode reads as format, size and rate. 30 lies inside the range the camera offers at this
    // size, and the caps must then carry exactly 30/1 and no longer a range.
    const auto r = run_ctl({"snap", "--mode", "rggb12m:1280x720@30", file()});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(has(r.out, "format=(string)rggb12m, width=(int)1280, height=(int)720, "
                           "framerate=(fraction)30/1"))
        << r;
    const auto png = read_png(file());
    EXPECT_EQ(png.width, 1280u);
    EXPECT_EQ(png.colour_type, 2);
}

// The lines of `text` that start with "seq ".
std::vector<std::string> frame_lines(const std::string& text)
{
    // The heading, the summary and any warnings are skipped, so the number of lines returned is
    // the number of frames reported.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("seq ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

struct frame_line {
    unsigned long long seq = 0;
    // Kept as text, so that it can be compared digit by digit with the time stored in the frame; a
    // floating-point value might round.
    std::string time; // seconds, as printed
    unsigned long long dropped = 0;
};

frame_line parse_frame_line(const std::string& line)
{
    // Interval and dropped are optional parts, and group 5 is the number inside the second one.
    // "seq 7  time 12.345678 s  interval 33.333 ms  dropped 2" gives 7, 12.345678 and 2. Being
    // static, the expression is compiled once and not for every line.
    static const std::regex form(
        R"(seq (\d+)  time (\d+\.\d{6}) s(  interval -?\d+\.\d{3} ms)?(  dropped (\d+))?)");
    std::smatch m;
    frame_line f;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    // After a failed match there are no groups, and std::stoull would throw on an empty string.
    // The failure is already recorded, so a blank result is enough.
    if (m.empty()) {
        return f;
    }
    f.seq = std::stoull(m[1]);
    f.time = m[2];
    f.dropped = m[5].matched ? std::stoull(m[5]) : 0;
    return f;
}

std::string summary_line(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    // Stays empty if no summary was printed, which is how a caller notices that it is missing.
    std::string last;
    while (std::getline(in, line)) {
        if (line.rfind("frames ", 0) == 0) {
            last = line;
        }
    }
    return last;
}

class KavoCtlRecord : public KavoCtlSnap
{
};

TEST_F(KavoCtlRecord, PrintsEveryFrameAndASummary)
{
    auto config = kavo_test::config();
    config["pace"] = "unpaced";
    sim_config sim(config);
    const auto r = run_ctl({"record", "-n", "100"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(has(r.out, "recording from camera 10710286: video/x-bayer")) << r;
    const auto lines = frame_lines(r.out);
    ASSERT_EQ(lines.size(), 100u) << r;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Sequences count from 0 and must equal the line's index, so a single lost or repeated
        // frame shows at once.
        EXPECT_EQ(parse_frame_line(lines[i]).seq, i);
        EXPECT_EQ(has(lines[i], "interval"), i > 0) << lines[i];
    }
    // The expression has to match the whole line, so "dropped 0" cannot be the start of a longer
    // number.
    EXPECT_TRUE(std::regex_match(summary_line(r.out),
                                 std::regex(R"(frames 100  fps \d+\.\d\d  dropped 0)")))
        << r;
}

// Damaged frames never reach the application: each shows as a gap in the
// sequence, counted once per line and once in the summary.
TEST_F(KavoCtlRecord, CountsTheFramesThatNeverCame)
{
    auto config = kavo_test::config({camera_with({}, json{{"error_frame_every", 4}})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    const auto r = run_ctl({"record", "-n", "9"});
    ASSERT_EQ(r.status, 0) << r;
    const auto lines = frame_lines(r.out);
    ASSERT_EQ(lines.size(), 9u) << r;
    unsigned long long dropped = 0;
    unsigned long long last = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto f = parse_frame_line(lines[i]);
        if (i > 0) {
            // A step from 2 to 4 leaves out one frame: 4 - 2 - 1 = 1. The first line has nothing
            // before it to compare with, but what it reports still goes into the sum.
            EXPECT_EQ(f.dropped, f.seq - last - 1) << lines[i];
        }
        dropped += f.dropped;
        last = f.seq;
    }
    // Without this the test would also pass if no frame had been damaged, as all the sums would
    // then agree on zero.
    EXPECT_GT(dropped, 0u) << r;
    EXPECT_TRUE(has(summary_line(r.out), "  dropped " + std::to_string(dropped))) << r;
}

std::string file_contents(const std::string& path)
{
    gchar* bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) {
        // A file that cannot be read looks like an empty one; the size checks in the tests catch
        // both.
        return {};
    }
    std::string out(bytes, size);
    g_free(bytes);
    return out;
}

uint64_t le64(const std::string& bytes, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The detour through unsigned char prevents sign extension: a plain char of 0x80 may be
        // negative and would set all the higher bits. The eight bytes from at onwards must exist,
        // since indexing is unchecked.
        v |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return v;
}

// The driver writes each frame's sequence and capture time into its first
// bytes: what record prints must be what the frame says of itself.
TEST_F(KavoCtlRecord, WritesEachFrameToItsFileWithTheSequenceAndTimePrinted)
{
    auto config = kavo_test::config({camera_with({mode(64, 48, "GREY", 1.0, 30.0)})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    // The %02d is left for the tool to fill in. Numbering starts at 0, so three frames give names
    // ending in -00.raw, -01.raw and -02.raw.
    const std::string pattern = file() + "-%02d.raw";
    const auto r = run_ctl({"record", "-n", "3", "-o", pattern});
    ASSERT_EQ(r.status, 0) << r;
    const auto lines = frame_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r;
    for (int i = 0; i < 3; ++i) {
        gchar* name = g_strdup_printf("%s-%02d.raw", file().c_str(), i);
        const std::string frame = file_contents(name);
        // Deleted as soon as it has been read, because a failed ASSERT below returns at once and
        // would leave this file behind.
        g_remove(name);
        g_free(name);
        ASSERT_EQ(frame.size(), 64u * 48u) << i;
        const auto f = parse_frame_line(lines[i]);
        EXPECT_EQ(le64(frame, 0), f.seq);
        const uint64_t ns = le64(frame, 8);
        // Digits below a microsecond are cut off, not rounded: 1234567890 ns gives 1.234567. The
        // printed time has to be shortened in the same way to be equal.
        gchar* seconds = g_strdup_printf("%llu.%06llu", (unsigned long long)(ns / 1000000000),
                                         (unsigned long long)(ns % 1000000000 / 1000));
        EXPECT_EQ(f.time, seconds) << lines[i];
        g_free(seconds);
    }
}

TEST_F(KavoCtlRecord, FramesToStandardOutputLeaveTheLinesToStandardError)
{
    auto config = kavo_test::config({camera_with({mode(64, 48, "GREY", 1.0, 30.0)})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    // Frames hold NUL bytes: the shell puts standard output into a file.
    const std::string out_file = file() + ".out";
    const auto r = run_ctl({"record", "-n", "4", "-o", "-"}, out_file);
    const std::string out = file_contents(out_file);
    // Deleted before the first fatal assertion, so that TearDown finds the directory empty even
    // when the test fails.
    g_remove(out_file.c_str());
    ASSERT_EQ(r.status, 0) << r;
    // Four frames of 64 x 48 bytes are 12288 bytes. A single line of text among them would change
    // the size.
    ASSERT_EQ(out.size(), 4u * 64u * 48u) << r;
    for (size_t i = 0; i < 4; ++i) {
        // Frame i starts at i times 3072 and opens with its sequence number, so this checks both
        // the order and that the frames follow each other without a gap.
        EXPECT_EQ(le64(out, i * 64 * 48), i);
    }
    EXPECT_EQ(frame_lines(r.err).size(), 4u) << r;
    EXPECT_TRUE(has(summary_line(r.err), "frames 4  ")) << r;
}

// Without -n it records until Ctrl-C, and still ends with the summary.
TEST_F(KavoCtlRecord, CtrlCEndsTheRecordingWithTheSummary)
{
    auto config = kavo_test::config({camera_with({mode(64, 48, "GREY", 1.0, 30.0)})});
    config["pace"] = "unpaced";
    sim_config sim(config);
    within_watchdog("kavo-ctl record until Ctrl-C", [&] {
        gchar* argv[] = {const_cast<gchar*>(KAVO_CTL), const_cast<gchar*>("record"), nullptr};
        GPid pid = 0;
        gint out_fd = -1;
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would collect the child itself, and the waitpid
        // below could not get its exit status. Only standard output is piped; standard error goes
        // to that of the test program.
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                             nullptr, nullptr, &pid, nullptr, &out_fd, nullptr,
                                             &error))
            << (error ? error->message : "");
        // The stream takes over the descriptor, so the fclose below closes both.
        FILE* out = fdopen(out_fd, "r");
        std::string text;
        char line[512];
        int frames = 0;
        // Three frame lines show that the recording is under way before it is interrupted. If the
        // child ends early, fgets returns null and the loop stops too.
        while (frames < 3 && std::fgets(line, sizeof line, out)) {
            text += line;
            frames += std::string(line).rfind("seq ", 0) == 0;
        }
        kill(pid, SIGINT);
        // Read to the end before waiting: a child blocked on a full pipe would not exit, and
        // waitpid would not return.
        while (std::fgets(line, sizeof line, out)) {
            text += line;
        }
        std::fclose(out);
        int status = 0;
        waitpid(pid, &status, 0);
        g_spawn_close_pid(pid);
        // The tool has to end by itself after the signal; being killed by it would not count as a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
        const std::string summary = summary_line(text);
        ASSERT_FALSE(summary.empty()) << text;
        // How many frames arrive before the signal is not fixed, so the summary is compared with
        // the lines printed: seven lines must give "frames 7  ", the text in front of "fps".
        EXPECT_EQ("frames " + std::to_string(frame_lines(text).size()) + "  ",
                  summary.substr(0, summary.find("fps")))
            << text;
    });
}

// Runs `kavo-ctl record` until its standard error holds `wanted`, then
// interrupts it; gives (exit status, standard output, standard error).
ctl_result record_until(const std::string& wanted)
{
    ctl_result r;
    within_watchdog("kavo-ctl record until a line", [&] {
        gchar* argv[] = {const_cast<gchar*>(KAVO_CTL), const_cast<gchar*>("record"), nullptr};
        GPid pid = 0;
        gint out_fd = -1;
        gint err_fd = -1;
        GError* error = nullptr;
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                             nullptr, nullptr, &pid, nullptr, &out_fd, &err_fd,
                                             &error))
            << (error ? error->message : "");
        FILE* err = fdopen(err_fd, "r");
        char line[1024];
        // The text is checked before the next read, so the loop ends right after the line that
        // completes the wanted text. It also ends if the child closes its standard error without
        // ever writing it.
        while (!has(r.err, wanted) && std::fgets(line, sizeof line, err)) {
            r.err += line;
        }
        kill(pid, SIGINT);
        while (std::fgets(line, sizeof line, err)) {
            r.err += line;
        }
        std::fclose(err);
        FILE* out = fdopen(out_fd, "r");
        // Standard output is read only once standard error has ended. That suits runs that print
        // little, such as three frames before a stall; a child that filled this pipe would block,
        // and the watchdog would abort the program.
        while (std::fgets(line, sizeof line, out)) {
            r.out += line;
        }
        std::fclose(out);
        int status = 0;
        waitpid(pid, &status, 0);
        g_spawn_close_pid(pid);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    return r;
}

// A camera that stops sending: the element's warning reaches the user while
// record waits, not only the frames before it.
TEST_F(KavoCtlRecord, StalledCameraShowsTheElementsWarning)
{
    sim_config sim(kavo_test::config({camera_with({}, json{{"stall_after_frames", 3}})}));
    const auto r = record_until("kavo-ctl: warning: ");
    EXPECT_EQ(frame_lines(r.out).size(), 3u) << r;
    // The message, then its cause in parentheses.
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("kavo-ctl: warning: no frame from[^\n]* \\(.+\\)\n")))
        << r;
    EXPECT_FALSE(has(r.err, ".cpp(")) << r;
    // A stall is a warning and not a failure, so the interrupted recording still exits with 0 and
    // counts the three frames it got.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(has(summary_line(r.out), "frames 3  ")) << r;
}

TEST_F(KavoCtlRecord, UnpluggedCameraSaysWhatToCheck)
{
    sim_config sim(kavo_test::config({camera_with({}, json{{"unplug_after_frames", 3}})}));
    // 100 frames are asked for but the camera vanishes after 3, so the count cannot be what ends
    // the run.
    const auto r = run_ctl({"record", "-n", "100"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(has(r.err, "cannot take frames from camera 10710286: Device lost (10710286) ("))
        << r;
    // The message must give the user something to act on, including a command to run next.
    for (const char* what : {"cable", "driver", "kavo-ctl list"}) {
        EXPECT_TRUE(has(r.err, what)) << what << "\n" << r;
    }
    EXPECT_FALSE(has(r.err, ".cpp(")) << r;
}

TEST_F(KavoCtl, VersionAndListJson)
{
    sim_config sim(two_cameras());
    const auto version = run_ctl({"--version"});
    EXPECT_EQ(version.status, 0) << version;
    // The whole output has to match, so one version line and its line break are all that may be
    // printed.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("kavo-ctl \\d+\\.\\d+\\.\\d+\n")))
        << version;

    const auto r = run_ctl({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r;
    // Fatal, because the checks below index both entries.
    ASSERT_EQ(doc.size(), 2u) << r;
    EXPECT_EQ(doc[0]["serial"], "10710286");
    EXPECT_EQ(doc[0]["node"], "/dev/video0");
    EXPECT_EQ(doc[1]["model"], "MIPI-CAM 8M");
    // A camera that could be opened still has the key, with null in place of a reason.
    EXPECT_TRUE(doc[1]["error"].is_null());
    // Searching the dumped text leaves open how the caps are arranged in the JSON. The piece
    // looked for contains no quotes, which dump() would escape.
    EXPECT_TRUE(has(doc[1]["caps"].dump(), "video/x-raw, format=(string)GRAY8, width=(int)640"))
        << r;
}

} // namespace
