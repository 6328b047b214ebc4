// SPDX-License-Identifier: LGPL-2.1-or-later
// System-memory capture of the camera object against the virtual camera:
// buffer queueing, frame order and pitch, error frames, held frames, unlock,
// and the stream calls in every state.
#include "camera_test.h"
#include "fd_ballast.h"
#include "v4l2_client.h"

#include <sys/select.h>

#include <cstring>
#include <future>

using helper::buffer_memory;
using kavo_test::camera_with;
using kavo_test::find_line;
using kavo_test::frame_ptr;
using kavo_test::header_of;
using kavo_test::log_capture;
using kavo_test::mode;
using kavo_test::wait_guarded;
using kavo_test::wait_once;
using nlohmann::json;
using tegra_mipi_cam::device_state;
using tegra_mipi_cam::wait_outcome;

namespace
{

class Capture : public kavo_test::device_test
{
protected:
    // A started system-memory stream of Y800 width x 480 at 200 fps; with
    // `trigger_mode` the camera waits for a trigger from the start.
    void start(const json& faults = json::object(), int width = 640, const char* kernel = "5.15",
               bool trigger_mode = false)
    {
        auto cam = camera_with({mode(width, 480, "GREY", 1, 500)}, faults);
        for (auto& control : cam["controls"]) {
            if (trigger_mode && control["name"] == "Trigger Mode")
                control["default"] = 1;
        }
        json cfg = kavo_test::config({cam});
        cfg["kernel"] = kernel;
        cfg_ = std::make_unique<kavo_test::sim_config>(cfg);
        ASSERT_FALSE(cam_.open(""));
        ASSERT_FALSE(cam_.get_available_stream_types().empty());
        type_ = img::make_img_type(img::fourcc::Y800, {width, 480});
        ASSERT_FALSE(cam_.setup_stream(type_, buffer_memory::system, 200));
        ASSERT_FALSE(cam_.start_stream());
    }

    frame_ptr next_frame()
    {
        auto r = wait_guarded(cam_);
        EXPECT_FALSE(r.flushing());
        EXPECT_TRUE(r.frame) << cam_.last_capture_error().message();
        return std::move(r.frame);
    }

    std::unique_ptr<kavo_test::sim_config> cfg_;
    device_state cam_;
    img::img_type type_;
};

TEST_F(Capture, QueuesFiveBuffersAndDeliversFramesInOrderAtThePitch)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start(json::object(), 1000));

    const auto lines = trace.lines();
    EXPECT_GE(find_line(lines, {"video0 S_EXT_CTRLS id=0x009a206e value=1024 -> 0"}), 0);
    long at = find_line(lines, {"video0 REQBUFS count=5 memory=MMAP", "-> 0"});
    ASSERT_GE(at, 0);
    for (int i = 0; i < 5; ++i) {
        at = find_line(lines, {"video0 QBUF index=" + std::to_string(i) + " memory=MMAP", "-> 0"},
                       at);
        ASSERT_GE(at, 0) << "QBUF of buffer " << i;
    }
    EXPECT_GT(find_line(lines, {"video0 STREAMON", "-> 0"}), at);

    ASSERT_EQ(cam_.buffers_.size(), 5u);
    for (const auto& b : cam_.buffers_) {
        EXPECT_EQ(b.stride, 1024u);
        EXPECT_EQ(b.type.buffer_size, 1024u * 480u);
        EXPECT_GE(b.map.length(), 1024u * 480u);
    }

    long last_sequence = -1;
    for (int n = 0; n < 12; ++n) {
        auto frame = next_frame();
        ASSERT_TRUE(frame);
        const auto header = header_of(*frame);
        EXPECT_EQ(header.sequence, frame->buffer.sequence);
        EXPECT_EQ(header.time_ns, kavo_test::timestamp_ns(frame->buffer));
        EXPECT_GT(long(header.sequence), last_sequence);
        last_sequence = long(header.sequence);

        ASSERT_LT(frame->buffer.index, 5u);
        auto& entry = cam_.buffers_[frame->buffer.index];
        EXPECT_EQ(frame->data, entry.map.data());
        EXPECT_TRUE(entry.in_use);
        frame.reset();
        EXPECT_FALSE(entry.in_use);
    }
}

// The camera hands damaged frames out with the driver's error flag, so that
// the element can count them; each goes back to the driver like any other.
TEST_F(Capture, ErrorFramesAreHandedOutFlaggedAndRecycled)
{
    ASSERT_NO_FATAL_FAILURE(start(json{{"error_frame_every", 2}}));
    long last_sequence = -1;
    int damaged = 0;
    // More frames than buffers: a lost error frame would stall the stream.
    for (int n = 0; n < 12; ++n) {
        auto frame = next_frame();
        ASSERT_TRUE(frame);
        const long sequence = long(header_of(*frame).sequence);
        EXPECT_EQ(sequence, last_sequence + 1) << "no frame may go missing";
        if (frame->buffer.flags & V4L2_BUF_FLAG_ERROR)
            ++damaged;
        last_sequence = sequence;
    }
    EXPECT_EQ(damaged, 6);
}

// The driver orphans a buffer that is still mapped: the held frame keeps its
// memory, and goes away on release instead of back to the driver.
TEST_F(Capture, ReclaimOrphansAFrameThatIsOut)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    const auto header = header_of(*frame);

    kavo_test::sim_trace trace;
    cam_.close_stream();
    EXPECT_TRUE(cam_.reclaim_buffers());
    EXPECT_TRUE(cam_.buffers_.empty());
    EXPECT_GE(find_line(trace.lines(), {"video0 REQBUFS count=0 memory=MMAP"}), 0);
    EXPECT_EQ(header_of(*frame).sequence, header.sequence); // still mapped

    // A new set of buffers streams while the old frame is still held.
    EXPECT_FALSE(cam_.queue_cpu_buffers(type_, 5));
    EXPECT_FALSE(cam_.start_stream());
    auto fresh = next_frame();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(header_of(*frame).sequence, header.sequence) << "the held frame was overwritten";

    trace.clear();
    frame.reset();
    EXPECT_LT(find_line(trace.lines(), {"QBUF"}), 0) << "an orphaned frame went to the driver";
    fresh.reset();
    EXPECT_GE(find_line(trace.lines(), {"QBUF"}), 0);
}

// Before 5.0 the driver frees no buffer while one is mapped: the idle ones are
// unmapped first, so a plain restart frees them at once. A held frame makes
// the first request fail; the frame then gets a copy of its own in place of
// the driver's memory, the second request frees the set, and the frame is
// unmapped, not queued, on release.
TEST_F(Capture, ReclaimWithoutOrphaningGivesAHeldFrameACopyOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start(json::object(), 640, "4.9"));
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(next_frame());
    kavo_test::sim_trace trace;
    cam_.close_stream();
    EXPECT_TRUE(cam_.reclaim_buffers());
    EXPECT_TRUE(trace.matching("EBUSY").empty()) << trace.matching("EBUSY").front();

    ASSERT_FALSE(cam_.setup_stream(type_, buffer_memory::system, 200));
    ASSERT_FALSE(cam_.start_stream());
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    const auto header = header_of(*frame);
    cam_.close_stream();
    trace.clear();
    {
        log_capture log;
        EXPECT_TRUE(cam_.reclaim_buffers());
        EXPECT_FALSE(log.contains("Error while calling VIDIOC_REQBUFS")) << "a warning for a "
                                                                            "held frame";
    }
    EXPECT_EQ(trace.matching("REQBUFS count=0").size(), 2u);
    EXPECT_EQ(trace.matching("EBUSY").size(), 1u);
    EXPECT_EQ(header_of(*frame).sequence, header.sequence) << "the held frame lost its content";

    // A new set streams while the copy is still held.
    ASSERT_FALSE(cam_.setup_stream(type_, buffer_memory::system, 200));
    ASSERT_FALSE(cam_.start_stream());
    auto fresh = next_frame();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(header_of(*frame).sequence, header.sequence) << "the held frame was overwritten";
    trace.clear();
    frame.reset();
    EXPECT_TRUE(trace.matching("QBUF").empty()) << "a frame of a freed set went to the driver";
    fresh.reset();
    EXPECT_FALSE(trace.matching("QBUF").empty());
}

TEST_F(Capture, SecondQueueingIsRefusedUntilReclaimed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    {
        log_capture log;
        EXPECT_EQ(cam_.queue_cpu_buffers(type_, 5), std::errc::protocol_error);
        EXPECT_TRUE(log.contains("buffers_ is not empty, unexpected internal state"));
        EXPECT_EQ(cam_.buffers_.size(), 5u);
    }
    cam_.close_stream();
    ASSERT_TRUE(cam_.reclaim_buffers());
    EXPECT_FALSE(cam_.queue_cpu_buffers(type_, 5));
    EXPECT_EQ(cam_.buffers_.size(), 5u);
}

TEST_F(Capture, StreamCallsOnClosedAndUnconfiguredObjects)
{
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    kavo_test::sim_trace trace;
    {
        device_state closed;
        EXPECT_EQ(closed.start_stream(), std::errc::bad_file_descriptor);
        closed.stop_stream();
        closed.close_stream();
        EXPECT_EQ(wait_once(closed).outcome, wait_outcome::failed);
        EXPECT_EQ(closed.last_capture_error(), std::errc::bad_file_descriptor);
        EXPECT_TRUE(closed.reclaim_buffers());
    }
    EXPECT_EQ(trace.lines(), std::vector<std::string>{});

    device_state unconfigured;
    ASSERT_FALSE(unconfigured.open(""));
    trace.clear();
    unconfigured.stop_stream();
    unconfigured.close_stream();
    EXPECT_FALSE(unconfigured.stream_configured);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{});
}

TEST_F(Capture, UnlockEndsAWaitOnAStalledCamera)
{
    ASSERT_NO_FATAL_FAILURE(start(json{{"stall_after_frames", 3}}));
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(next_frame());

    // No frame will come: only the unlock can end this wait.
    auto blocked = std::async(std::launch::async, [this] { return wait_once(cam_); });
    cam_.set_flushing_state(true);
    ASSERT_EQ(blocked.wait_for(kavo_test::hang_guard), std::future_status::ready);
    EXPECT_EQ(blocked.get().outcome, wait_outcome::flushing);

    // Still flushing: every further wait ends at once.
    EXPECT_EQ(wait_once(cam_).outcome, wait_outcome::flushing);
    cam_.set_flushing_state(false);

    // A new stream starts the camera again.
    cam_.close_stream();
    ASSERT_TRUE(cam_.reclaim_buffers());
    ASSERT_FALSE(cam_.setup_stream(type_, buffer_memory::system, 200));
    ASSERT_FALSE(cam_.start_stream());
    EXPECT_TRUE(next_frame());
}

TEST_F(Capture, UnlockWhileEveryBufferIsHeldAndResumeAfterUnlockStop)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<frame_ptr> held;
    for (int n = 0; n < 5; ++n) {
        held.push_back(next_frame());
        ASSERT_TRUE(held.back());
    }

    // The driver has no buffer left, so the wait blocks until the unlock.
    auto blocked = std::async(std::launch::async, [this] { return wait_once(cam_); });
    cam_.set_flushing_state(true);
    ASSERT_EQ(blocked.wait_for(kavo_test::hang_guard), std::future_status::ready);
    EXPECT_EQ(blocked.get().outcome, wait_outcome::flushing);

    cam_.set_flushing_state(false);
    held.clear();
    for (int n = 0; n < 6; ++n)
        ASSERT_TRUE(next_frame());
}

TEST_F(Capture, FlushingHandsAReadyFrameStraightBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int fd = cam_.data->video_file.fd();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval guard{std::chrono::seconds(kavo_test::hang_guard).count(), 0};
    ASSERT_EQ(select(fd + 1, &readable, nullptr, nullptr, &guard), 1);

    kavo_test::sim_trace trace;
    cam_.set_flushing_state(true);
    EXPECT_EQ(wait_once(cam_).outcome, wait_outcome::flushing);

    const auto lines = trace.lines();
    const long dq = find_line(lines, {"video0 DQBUF", "-> 0"});
    ASSERT_GE(dq, 0);
    const auto index_at = lines[dq].find("index=");
    ASSERT_NE(index_at, std::string::npos);
    const std::string index = lines[dq].substr(index_at, lines[dq].find(' ', index_at) - index_at);
    EXPECT_GT(find_line(lines, {"video0 QBUF " + index, "-> 0"}, dq), dq);

    cam_.set_flushing_state(false);
    EXPECT_TRUE(next_frame());
}

TEST_F(Capture, AHeldFrameIsNeverOverwritten)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto held = next_frame();
    ASSERT_TRUE(held);
    const size_t size = cam_.buffers_[held->buffer.index].type.buffer_size;
    const auto* bytes = static_cast<const uint8_t*>(held->data);
    const std::vector<uint8_t> copy(bytes, bytes + size);
    const auto header = header_of(*held);

    for (int n = 0; n < 16; ++n) {
        auto frame = next_frame();
        ASSERT_TRUE(frame);
        EXPECT_NE(frame->buffer.index, held->buffer.index);
        EXPECT_GT(header_of(*frame).sequence, header.sequence);
    }
    EXPECT_EQ(header_of(*held).sequence, header.sequence);
    EXPECT_EQ(header_of(*held).time_ns, header.time_ns);
    EXPECT_EQ(std::memcmp(copy.data(), bytes, size), 0);
}

TEST_F(Capture, UnplugMidStreamReportsALostDevice)
{
    ASSERT_NO_FATAL_FAILURE(start(json{{"unplug_after_frames", 3}}));
    std::vector<frame_ptr> frames;
    kavo_test::wait_result r;
    for (int n = 0; n < 10; ++n) {
        r = wait_guarded(cam_);
        if (!r.frame)
            break;
        frames.push_back(std::move(r.frame));
    }
    EXPECT_FALSE(r.frame);
    EXPECT_EQ(r.outcome, wait_outcome::failed);
    EXPECT_LE(frames.size(), 3u);
    EXPECT_EQ(cam_.last_capture_error(), std::errc::no_such_device);

    // Frames out at the unplug come back without harm, and the buffers go.
    frames.clear();
    cam_.close_stream();
    EXPECT_TRUE(cam_.reclaim_buffers());
}

// A long-running server holds many descriptors: the camera's own then lie
// past FD_SETSIZE, where select would write outside its set.
TEST_F(Capture, DescriptorsPastFdSetsizeCaptureAsUsual)
{
    kavo_test::fd_ballast ballast(1100);
    if (!ballast.ok())
        GTEST_SKIP() << ballast.why();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_GE(cam_.data->video_file.fd(), FD_SETSIZE);
    for (int n = 0; n < 12; ++n)
        ASSERT_TRUE(next_frame());
}

TEST_F(Capture, InterruptedCallsAreRepeatedFromOpenToCapture)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start(json{{"eintr_every", 2}}));
    for (int n = 0; n < 12; ++n)
        ASSERT_TRUE(next_frame());
    EXPECT_FALSE(trace.matching("-> EINTR").empty()) << "fault never hit";
}

// The first requeue after setup fails (the sixth QBUF) while every other
// buffer is held downstream: the wait has nothing at the driver and must
// queue that buffer again itself instead of waiting for ever.
TEST_F(Capture, AFailedRequeueIsRetriedByAWaitingCapture)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start(json{{"qbuf_fail_every", 6}}));
    std::vector<frame_ptr> held;
    for (int n = 0; n < 5; ++n) {
        held.push_back(next_frame());
        ASSERT_TRUE(held.back());
    }

    auto waiting = std::async(std::launch::async, [this] { return wait_guarded(cam_); });
    const uint32_t index = held.front()->buffer.index;
    held.front().reset();
    auto r = waiting.get();
    ASSERT_TRUE(r.frame) << cam_.last_capture_error().message();
    EXPECT_EQ(r.frame->buffer.index, index);
    EXPECT_GE(find_line(trace.lines(), {"video0 QBUF index=" + std::to_string(index), "-> EIO"}),
              0);
}

// Frames coming back in bursts hit the failing QBUF again and again; no
// buffer may be lost on the way.
TEST_F(Capture, FailedRequeuesLoseNoBuffer)
{
    ASSERT_NO_FATAL_FAILURE(start(json{{"qbuf_fail_every", 6}}));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::vector<frame_ptr> held;
        for (int n = 0; n < 5; ++n) {
            held.push_back(next_frame());
            ASSERT_TRUE(held.back());
        }
    }
}

// A wait whose select itself fails ends with its errno and the error line.
TEST_F(Capture, FailingSelectEndsTheWaitWithItsErrno)
{
    ASSERT_NO_FATAL_FAILURE(start());
    log_capture log;
    wait_outcome outcome = wait_outcome::frame;
    {
        kavo_test::poll_limit limit;
        tegra_mipi_cam::captured_frame frame;
        outcome = cam_.wait_for_next_img(frame);
    }
    EXPECT_EQ(outcome, wait_outcome::failed);
    EXPECT_EQ(cam_.last_capture_error(), std::errc::invalid_argument);
    EXPECT_EQ(log.lines(GST_LEVEL_ERROR),
              std::vector<std::string>{"select failed, errno = " + std::to_string(EINVAL)});
}

// A wait that goes a whole timeout without a frame tells what it waited for;
// with trigger mode off each timeout is an error line. The handler
// ends the wait after three timeouts, so nothing here depends on time.
struct stall_case {
    const char* name;
    json faults;
    bool trigger_on; // from the start: no frame ever comes
    int frames_first;
    bool hold_all; // downstream holds every buffer
    tegra_mipi_cam::stall_kind kind;
    size_t error_lines; // "select timeout" at error level
};

class Stall : public Capture, public ::testing::WithParamInterface<stall_case>
{
};

TEST_P(Stall, EachTimeoutIsReportedWithWhatTheWaitWaitedFor)
{
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.faults, 640, "5.15", c.trigger_on));
    // Frames of the camera that stops, or all five held: after these no
    // frame can come, however long a wait lasts.
    std::vector<frame_ptr> held;
    for (int n = 0; n < c.frames_first; ++n) {
        held.push_back(next_frame());
        ASSERT_TRUE(held.back());
    }
    if (!c.hold_all)
        held.clear();

    std::vector<std::pair<tegra_mipi_cam::stall_kind, unsigned>> seen;
    cam_.set_capture_timeout(std::chrono::milliseconds(20));
    cam_.stall_callback = [&](tegra_mipi_cam::stall_kind kind, unsigned in_a_row) {
        seen.emplace_back(kind, in_a_row);
        if (seen.size() == 3)
            cam_.set_flushing_state(true);
    };
    log_capture log;
    auto r = wait_guarded(cam_);
    EXPECT_TRUE(r.flushing());
    EXPECT_FALSE(r.frame);
    const std::vector<std::pair<tegra_mipi_cam::stall_kind, unsigned>> expected{
        {c.kind, 1}, {c.kind, 2}, {c.kind, 3}};
    EXPECT_EQ(seen, expected);
    size_t errors = 0;
    for (const auto& line : log.lines(GST_LEVEL_ERROR))
        errors += line == "select timeout" ? 1 : 0;
    EXPECT_EQ(errors, c.error_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Stall,
    ::testing::Values(stall_case{"CameraStopsSending", json{{"stall_after_frames", 2}}, false, 2,
                                 false, tegra_mipi_cam::stall_kind::no_frame, 3},
                      stall_case{"TriggerModeOn", json::object(), true, 0, false,
                                 tegra_mipi_cam::stall_kind::waiting_for_trigger, 0},
                      stall_case{"DownstreamHoldsEveryBuffer", json::object(), false, 5, true,
                                 tegra_mipi_cam::stall_kind::buffers_held, 3}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace
{

struct stride_case {
    img::fourcc fcc;
    int32_t width;
    uint32_t stride;
};

class CpuStride : public ::testing::TestWithParam<stride_case>
{
};

TEST_P(CpuStride, FollowsTheFormatAndRoundsUpTo64)
{
    const auto& c = GetParam();
    EXPECT_EQ(tegra_mipi_cam::calc_cpu_stride(c.fcc, c.width), c.stride)
        << img::fcc_to_string(c.fcc) << " " << c.width;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CpuStride,
    ::testing::Values(
        stride_case{img::fourcc::Y800, 1000, 1024}, stride_case{img::fourcc::Y800, 1024, 1024},
        stride_case{img::fourcc::RGGB, 640, 640}, stride_case{img::fourcc::RG10, 1000, 2048},
        stride_case{img::fourcc::NV12, 1000, 1024}, stride_case{img::fourcc::ADp2, 100, 256},
        stride_case{img::fourcc::YUfp, 100, 448}, stride_case{img::fourcc::RGDP, 1920, 2880},
        stride_case{static_cast<img::fourcc>(0x00313233), 1000, 0}));

} // namespace
