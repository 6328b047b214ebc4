// SPDX-License-Identifier: LGPL-2.1-or-later
// Stream setup of the camera object against the virtual camera: mode choice,
// the controls written, errors, and the NVMM pool it creates.
#include "camera_test.h"

#include "cam_error.h"
#include "gst_nv_v4l2_allocator.h"
#include "nv_v4l2_camera_buffer_pool.h"
#include "nvmm_backend.h"

#include <future>

using helper::buffer_memory;
using kavo_test::camera_with;
using kavo_test::find_line;
using kavo_test::log_capture;
using kavo_test::mode;
using nlohmann::json;
using tegra_mipi_cam::device_state;

namespace
{

// One byte per pixel makes this type 640 x 480 = 307200 bytes, the size the setup's log line
// reports. The tests pair it with cameras whose modes are "GREY" at 640x480.
const img::img_type vga_y800 = img::make_img_type(img::fourcc::Y800, {640, 480});

// pool_maker passes the address of this table on, so it lives at namespace scope and stays valid
// after that function has returned.
constexpr kavo_nvbufsurface_calls surface_library{NvBufSurfaceAllocate, NvBufSurfaceDestroy};

// The element's maker of NVMM pools for vga_y800, of the backend this run covers.
tegra_mipi_cam::nvmm_buffers_setup pool_maker(GstBufferPool** pool, GstCaps* caps)
{
    // The two makers take different arguments: the nvbufsurface one needs the function table and
    // the height, the other neither. Both report the new pool through `pool`, which the caller
    // then owns.
    if (kavo_test::tested_nvmm_backend() == kavo_test::nvmm_backend::nvbufsurface)
        return kavo_nvbufsurface_pool_maker(&surface_library, caps, img::fourcc::Y800, 640, 480,
                                            pool);
    return kavo_nvmm_pool_maker(caps, img::fourcc::Y800, 640, pool);
}

// Holds one simulated camera and the object under test. The tests call open_camera first and then
// setup_stream, because the setup searches the formats that open_camera has read.
class StreamSetup : public kavo_test::device_test
{
protected:
    // Opens the only camera of `cam_entry` and reads its formats.
    void open_camera(const json& cam_entry)
    {
        // The simulated configuration has to exist before open, which looks for the camera it
        // describes. A failed ASSERT here leaves just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        cfg_ = std::make_unique<kavo_test::sim_config>(kavo_test::config({cam_entry}));
        ASSERT_FALSE(cam_.open(""));
        ASSERT_FALSE(cam_.get_available_stream_types().empty());
    }

    // Declared before cam_, so it is destroyed after it: the device object goes away while its
    // simulated camera is still configured.
    std::unique_ptr<kavo_test::sim_config> cfg_;
    device_state cam_;
};

TEST_F(StreamSetup, ProgramsModeStrideFormatRateBypassAndLineTrimInOrder)
{
    // The last argument turns line trim on. In this run S_FMT asks for 484 lines, four more than
    // the 480 of the image type, and the last expected step enables the trim control.
    ASSERT_NO_FATAL_FAILURE(
        open_camera(camera_with({mode(640, 480, "GREY", 1, 60)}, {}, "10710286", true)));
    log_capture log;
    kavo_test::sim_trace trace;

    // The rate reaches the driver in millionths of a frame per second: 29.97 becomes the value
    // 29970000 in the fourth expected step.
    ASSERT_FALSE(cam_.setup_stream(vga_y800, buffer_memory::system, 29.97));
    EXPECT_TRUE(cam_.stream_configured);
    EXPECT_TRUE(log.contains("setup-stream for '10710286': Mono8 (640x480) [307200B] @29.97hz"));

    // The stride goes before the format: the driver sizes the queue from both.
    const std::vector<std::vector<std::string>> expected = {
        {"video0 S_EXT_CTRLS id=0x009a2008 value=0 -> 0"},
        {"video0 S_EXT_CTRLS id=0x009a206e value=640 -> 0"},
        {"video0 S_FMT width=640 height=484 format=GREY bytesperline=640", "-> 0"},
        {"video0 S_EXT_CTRLS id=0x009a200b value=29970000 -> 0"},
        {"video0 REQBUFS count=5 memory=MMAP", "-> 0"},
        {"video0 S_EXT_CTRLS id=0x009a2064 value=0 -> 0"},
        {"video0 S_EXT_CTRLS id=0x00983103 value=1 -> 0"},
    };
    const auto lines = trace.lines();
    long at = 0;
    for (const auto& step : expected) {
        // Each search starts from the position of the previous match, so a step that was written
        // too early is not found and the order is checked along with the presence.
        at = find_line(lines, step, at);
        // This has to stop the loop: a negative position must not become the start of the next
        // search.
        ASSERT_GE(at, 0) << step.front() << " missing or out of order";
    }
}

// One rate request against a list of modes. `name` becomes part of the test's name, so it must be
// unique within the suite and made of letters and digits.
struct mode_case {
    const char* name;
    json modes;
    double fps;
    // The index into `modes`, which is also the value expected in the write to control 0x009a2008.
    int chosen; // -1: no mode matches
};

class ModeChoice : public StreamSetup, public ::testing::WithParamInterface<mode_case>
{
};

TEST_P(ModeChoice, PrefersTheLowestCeilingThatCoversTheRate)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_camera(camera_with(c.modes)));
    log_capture log;
    kavo_test::sim_trace trace;

    const auto ec = cam_.setup_stream(vga_y800, buffer_memory::system, c.fps);
    // With no match the setup must end before it touches the device. The search names the control
    // without a value, so a write of any mode index would be caught.
    if (c.chosen < 0) {
        EXPECT_EQ(ec, make_error_code(tegra_mipi_cam::status::streaming_caps_fetch_failed));
        EXPECT_TRUE(log.contains("Failed to find matching mode in stream format"));
        EXPECT_FALSE(cam_.stream_configured);
        EXPECT_LT(find_line(trace.lines(), {"S_EXT_CTRLS id=0x009a2008"}), 0);
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    // The " -> 0" after the number checks that the write succeeded, and also ends the number, so
    // that 1 cannot match a longer value such as 10.
    EXPECT_GE(find_line(trace.lines(),
                        {"S_EXT_CTRLS id=0x009a2008 value=" + std::to_string(c.chosen) + " -> 0"}),
              0);
}

// The last two arguments are the lowest and highest rate. The fast mode comes first on purpose: at
// 25 both modes cover the rate, and taking the first match would give 0 instead of the expected 1.
const json fast_and_slow =
    json::array({mode(640, 480, "GREY", 1, 60), mode(640, 480, "GREY", 1, 30)});
// Both modes cover 20 and share the ceiling 30, so the ceiling cannot decide and the earlier
// entry, index 0, must win. The different lower bounds must not matter.
const json equal_ceilings =
    json::array({mode(640, 480, "GREY", 1, 30), mode(640, 480, "GREY", 10, 30)});

// The rates sit on the edges of the ranges, which are inclusive: 30 still fits the slow mode and
// gives 1, 45 and 60 fit just the fast one and give 0, and 61 is above both.
INSTANTIATE_TEST_SUITE_P(Cases, ModeChoice,
                         ::testing::Values(mode_case{"SlowModeFor25", fast_and_slow, 25, 1},
                                           mode_case{"FastModeFor45", fast_and_slow, 45, 0},
                                           mode_case{"ExactlyTheTop", fast_and_slow, 60, 0},
                                           mode_case{"ExactlyTheSlowTop", fast_and_slow, 30, 1},
                                           mode_case{"ExactlyTheBottom", fast_and_slow, 1, 1},
                                           mode_case{"AboveEveryMode", fast_and_slow, 61, -1},
                                           mode_case{"EqualCeilingsFirst", equal_ceilings, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamSetup, ImageTypeNotOfferedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(open_camera(camera_with({mode(640, 480, "GREY", 1, 60)})));
    // Each type differs from the offered mode in one respect, the first in size and the second in
    // pixel format, so both parts of the match are tested separately.
    for (const auto& type : {img::make_img_type(img::fourcc::Y800, {800, 600}),
                             img::make_img_type(img::fourcc::RG10, {640, 480})}) {
        // Created anew in each pass, so the line logged for the first type cannot satisfy the
        // check for the second.
        log_capture log;
        // The code is the same as for a rate that no mode covers; the log line is what tells the
        // two refusals apart.
        EXPECT_EQ(cam_.setup_stream(type, buffer_memory::system, 30),
                  make_error_code(tegra_mipi_cam::status::streaming_caps_fetch_failed));
        EXPECT_TRUE(log.contains("Failed to find img_type in stream format list"));
    }
    EXPECT_FALSE(cam_.stream_configured);
}

TEST_F(StreamSetup, ClosedObjectGivesEbadfWithoutLogging)
{
    // A separate object that is never opened. It gets a working pool maker, so the null pool
    // afterwards shows that the setup gave up before a pool was handed out.
    device_state closed;
    log_capture log;
    GstBufferPool* pool = nullptr;
    EXPECT_EQ(closed.setup_stream(vga_y800, buffer_memory::nvmm, 30, pool_maker(&pool, nullptr)),
              std::errc::bad_file_descriptor);
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(log.contains("setup-stream"));
}

// ---- NVMM ----------------------------------------------------------------

struct pool_unref {
    // Deactivates the pool before dropping the reference received from the maker, since an active
    // pool still holds its buffers. unique_ptr does not call a deleter for null, so a pool that
    // was never made can be wrapped too.
    void operator()(GstBufferPool* p) const
    {
        gst_buffer_pool_set_active(p, FALSE);
        gst_object_unref(p);
    }
};
using pool_ptr = std::unique_ptr<GstBufferPool, pool_unref>;

struct caps_unref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
using caps_ptr = std::unique_ptr<GstCaps, caps_unref>;

// Size and format agree with vga_y800. The framerate here is independent of the rate given to
// setup_stream, which some tests set to 200. The caller keeps ownership and lends the raw pointer
// to pool_maker.
caps_ptr nvmm_caps()
{
    return caps_ptr(gst_caps_from_string("video/x-raw(memory:NVMM),format=GRAY8,width=640,"
                                         "height=480,framerate=30/1"));
}

// Returns the row pitch in bytes of the pool's allocator, or 0 if the configuration has none,
// which then fails the caller's check against 640.
guint pool_pitch(GstBufferPool* pool)
{
    GstStructure* config = gst_buffer_pool_get_config(pool);
    GstAllocator* allocator = nullptr;
    guint pitch = 0;
    // The allocator is borrowed from the configuration, so the pitch is read before the structure
    // is freed. The structure itself is a copy that belongs to the caller.
    if (gst_buffer_pool_config_get_allocator(config, &allocator, nullptr) && allocator)
        pitch = kavo_test::nvmm_allocator_pitch(allocator);
    gst_structure_free(config);
    return pitch;
}

TEST_F(StreamSetup, NvmmWritesTheLibrarysPitchThenQueuesFiveNvbuffers)
{
    ASSERT_NO_FATAL_FAILURE(open_camera(camera_with({mode(640, 480, "GREY", 1, 200)})));
    kavo_test::sim_trace trace;
    auto caps = nvmm_caps();

    GstBufferPool* raw_pool = nullptr;
    ASSERT_FALSE(
        cam_.setup_stream(vga_y800, buffer_memory::nvmm, 200, pool_maker(&raw_pool, caps.get())));
    ASSERT_NE(raw_pool, nullptr);
    // Owned from here on, so a later ASSERT that leaves the test still deactivates and releases
    // the pool.
    pool_ptr pool(raw_pool);
    EXPECT_TRUE(gst_buffer_pool_is_active(pool.get()));
    EXPECT_TRUE(cam_.stream_configured);

    const guint pitch = pool_pitch(pool.get());
    // A row needs 640 bytes at one byte per pixel, but the library may pad it. The exact value is
    // therefore read from the allocator and looked for in the trace.
    EXPECT_GE(pitch, 640u);
    const auto lines = trace.lines();
    // The library's pitch is the stride before the format and the queue are set.
    long at = find_line(
        lines, {"video0 S_EXT_CTRLS id=0x009a206e value=" + std::to_string(pitch) + " -> 0"});
    ASSERT_GE(at, 0);
    at = find_line(lines, {"video0 S_FMT", "-> 0"}, at);
    ASSERT_GE(at, 0);
    at = find_line(lines, {"video0 REQBUFS count=5 memory=DMABUF", "-> 0"}, at);
    ASSERT_GE(at, 0);
    // All five requested slots must be queued in index order, each search continuing from the
    // match before it.
    for (int i = 0; i < 5; ++i) {
        at = find_line(lines, {"video0 QBUF index=" + std::to_string(i) + " memory=DMABUF", "-> 0"},
                       at);
        ASSERT_GE(at, 0) << "QBUF of slot " << i;
    }
    // Setup queues the buffers but leaves the stream stopped; start_stream below is what starts
    // it.
    EXPECT_LT(find_line(lines, {"STREAMON"}), 0);

    ASSERT_FALSE(cam_.start_stream());
    GstBuffer* buffer = nullptr;
    auto fut = std::async(std::launch::async, [&] {
        return gst_buffer_pool_acquire_buffer(pool.get(), &buffer, nullptr);
    });
    // The destructor of a future from std::async waits for its thread. If no frame arrives in
    // time, the flush ends the acquisition, so the test fails at the next check instead of
    // hanging.
    if (fut.wait_for(kavo_test::hang_guard) != std::future_status::ready)
        cam_.set_flushing_state(true);
    ASSERT_EQ(fut.get(), GST_FLOW_OK);
    gst_buffer_unref(buffer);
    cam_.stop_stream();
    cam_.close_stream();
}

TEST_F(StreamSetup, UnlockWakesABlockedNvmmAcquisition)
{
    ASSERT_NO_FATAL_FAILURE(open_camera(
        camera_with({mode(640, 480, "GREY", 1, 200)}, json{{"stall_after_frames", 2}})));
    auto caps = nvmm_caps();
    GstBufferPool* raw_pool = nullptr;
    ASSERT_FALSE(
        cam_.setup_stream(vga_y800, buffer_memory::nvmm, 200, pool_maker(&raw_pool, caps.get())));
    pool_ptr pool(raw_pool);
    ASSERT_FALSE(cam_.start_stream());

    // Each call acquires on its own thread and gives the buffer straight back, so the loop below
    // leaves no slot held when the third acquisition starts.
    auto acquire = [&] {
        return std::async(std::launch::async, [&] {
            GstBuffer* buffer = nullptr;
            GstFlowReturn ret = gst_buffer_pool_acquire_buffer(pool.get(), &buffer, nullptr);
            if (buffer)
                gst_buffer_unref(buffer);
            return ret;
        });
    };
    // Uses up the two frames the camera delivers before it stalls.
    for (int i = 0; i < 2; ++i) {
        auto got = acquire();
        ASSERT_EQ(got.wait_for(kavo_test::hang_guard), std::future_status::ready);
        ASSERT_EQ(got.get(), GST_FLOW_OK);
    }

    // The camera sends nothing more: only the unlock can end this wait.
    auto blocked = acquire();
    // The unlock may come before the new thread has begun to wait. The expected result is the same
    // in either order, so no delay is needed here.
    cam_.set_flushing_state(true);
    const auto status = blocked.wait_for(kavo_test::hang_guard);
    // A fallback that flushes the pool directly, so that the destructor of `blocked` does not wait
    // forever. The status was saved beforehand, so the assertion still reports that the unlock
    // failed to wake the thread.
    if (status != std::future_status::ready)
        gst_buffer_pool_set_flushing(pool.get(), TRUE);
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(blocked.get(), GST_FLOW_FLUSHING);
    cam_.set_flushing_state(false);
    cam_.stop_stream();
}

TEST_F(StreamSetup, PoolThatRefusesItsConfigurationFailsTheSetup)
{
    ASSERT_NO_FATAL_FAILURE(open_camera(camera_with({mode(640, 480, "GREY", 1, 200)})));
    log_capture log;
    GstBufferPool* pool = nullptr;
    // Without caps the pool refuses the configuration.
    const auto ec =
        cam_.setup_stream(vga_y800, buffer_memory::nvmm, 30, pool_maker(&pool, nullptr));
    EXPECT_TRUE(ec);
    // A refused pool must not be handed out, so there is nothing to release in this test.
    EXPECT_EQ(pool, nullptr);
    EXPECT_FALSE(cam_.stream_configured);
    EXPECT_TRUE(log.contains("The NVMM buffer pool refused its configuration"));
}

// A control the driver refuses during setup ends it with that step's line
// and the driver's errno; the stream stays unconfigured.
struct setup_fault {
    const char* name;
    json faults;
    bool line_trim;
    buffer_memory memory;
    // Hexadecimal without the prefix and leading zeros, as the log prints it: 0x009a206e appears
    // as 9a206e.
    const char* control; // the accessor's own line names it
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const setup_fault& c, std::ostream* os)
{
    *os << c.name;
}

class SetupFault : public StreamSetup, public ::testing::WithParamInterface<setup_fault>
{
};

TEST_P(SetupFault, EndsTheSetupWithTheStepAndTheDriversError)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_camera(
        camera_with({mode(640, 480, "GREY", 1, 200)}, c.faults, "10710286", c.line_trim)));
    auto caps = nvmm_caps();
    GstBufferPool* raw_pool = nullptr;
    log_capture log;
    const auto ec = cam_.setup_stream(vga_y800, c.memory, 30, pool_maker(&raw_pool, caps.get()));
    // A setup that fails late may already have made its pool, so whatever the maker stored is
    // owned here; null is fine.
    pool_ptr pool(raw_pool);
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_FALSE(cam_.stream_configured);
    // Compared as a whole and in order: first the accessor's line with the control, then the line
    // of the setup step. A further error line would fail the test.
    const std::vector<std::string> expected{
        std::string("VIDIOC_S_EXT_CTRLS (") + c.control + ") failed (Input/output error)", c.line};
    EXPECT_EQ(log.lines(GST_LEVEL_ERROR), expected);
    // By the order of the setup, SystemStride fails before the buffers are requested and
    // SystemLineTrimEnable after it. Reclaiming must report success in both states.
    if (c.memory == buffer_memory::system) {
        EXPECT_TRUE(cam_.reclaim_buffers());
    }
}

// Line trim is on just for the cases that refuse its control, 0x00983103; the stride cases fail
// earlier and leave it off. The messages are matched exactly, including the double space.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFault,
    ::testing::Values(setup_fault{"SystemLineTrimEnable",
                                  json{{"fail_control_writes", {"0x00983103"}}}, true,
                                  buffer_memory::system, "983103",
                                  "Failed to enable subtract_smpg_height  (Input/output error)"},
                      setup_fault{"NvmmLineTrimEnable",
                                  json{{"fail_control_writes", {"0x00983103"}}}, true,
                                  buffer_memory::nvmm, "983103",
                                  "Failed to enable subtract_smpg_height  (Input/output error)"},
                      setup_fault{"NvmmStride", json{{"fail_controls", {"0x009a206e"}}}, false,
                                  buffer_memory::nvmm, "9a206e",
                                  "Failed to set preferred stride (Input/output error)"},
                      setup_fault{"SystemStride", json{{"fail_controls", {"0x009a206e"}}}, false,
                                  buffer_memory::system, "9a206e",
                                  "Failed to set preferred stride (Input/output error)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused VIDIOC_STREAMON says why for the two errors V4L2 explains, and
// returns the errno.
TEST_F(StreamSetup, RefusedStreamonExplainsEinvalAndEpipe)
{
    struct {
        const char* err;
        std::errc code;
        const char* line; // null: not logged
    } const cases[] = {
        {"EINVAL", std::errc::invalid_argument,
         "Unable to set ioctl VIDIOC_STREAMON\nThe buffer type is not supported, or no buffers "
         "have been allocated (memory mapping) or enqueued (output) yet.\nerr = Invalid argument"},
        {"EPIPE", std::errc::broken_pipe,
         "Unable to set ioctl VIDIOC_STREAMON\nThe driver implements pad-level format "
         "configuration and the pipeline configuration is invalid.\nerr = Broken pipe"},
        {"EIO", std::errc::io_error, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A new object and configuration in each pass keep the state of one refused start out of
        // the next.
        device_state cam;
        kavo_test::sim_config cfg(kavo_test::config(
            {camera_with({mode(640, 480, "GREY", 1, 200)}, json{{"streamon_errno", c.err}})}));
        ASSERT_FALSE(cam.open(""));
        ASSERT_FALSE(cam.get_available_stream_types().empty());
        ASSERT_FALSE(cam.setup_stream(vga_y800, buffer_memory::system, 30));
        // Begins after the setup, because the lines are compared as a complete list and should
        // hold just what start_stream logs.
        log_capture log;
        EXPECT_EQ(cam.start_stream(), c.code);
        std::vector<std::string> expected;
        // For EIO the list stays empty, so the check below demands that nothing is logged at this
        // level, while the errno is still returned.
        if (c.line)
            expected.push_back(c.line);
        EXPECT_EQ(log.lines(GST_LEVEL_INFO), expected);
        cam.close_stream();
        EXPECT_TRUE(cam.reclaim_buffers());
    }
}

} // namespace
