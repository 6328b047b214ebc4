// SPDX-License-Identifier: LGPL-2.1-or-later
// The NVMM camera buffer pool against the virtual camera, driven through raw
// V4L2 calls: slot pairing under driver faults, waking a blocked acquisition,
// buffers outliving the pool, configuration errors.
#include "camera_test.h"
#include "fd_ballast.h"
#include "gst_nv_v4l2_allocator.h"
#include "gst_owners.h"
#include "log_capture.h"
#include "nv_v4l2_camera_buffer_pool.h"
#include "nvmm_backend.h"
#include "sim_fixture.h"
#include "v4l2_client.h"
#include "v4l2_helper.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <nvbuf_utils.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using kavo_test::buffer_ptr;
using kavo_test::log_capture;
using allocator_ptr = kavo_test::object_ptr<GstAllocator>;
using pool_ptr = kavo_test::object_ptr<GstBufferPool>;

constexpr guint frame_width = 640;
constexpr guint frame_height = 480;
constexpr guint pool_size = 5;
constexpr int64_t framerate_factor = 1000000;
constexpr int64_t fps = 200;

using kavo_test::hang_guard;

nlohmann::json small_camera(const nlohmann::json& faults = nlohmann::json::object())
{
    return kavo_test::camera_with({kavo_test::mode(640, 480, "GREY", 1.0, 500.0)}, faults);
}

const v4l2_buffer* descriptor_of(GstBuffer* buffer)
{
    return static_cast<const v4l2_buffer*>(gst_mini_object_get_qdata(
        GST_MINI_OBJECT_CAST(gst_buffer_peek_memory(buffer, 0)), gst_v4l2_buffer_quark()));
}

int nvbuffer_fd(GstBuffer* buffer)
{
    return kavo_test::nvmm_descriptor(gst_buffer_peek_memory(buffer, 0));
}

constexpr kavo_nvbufsurface_calls surface_library{NvBufSurfaceAllocate, NvBufSurfaceDestroy};

// An allocator of the backend this run covers, and the size of its memories.
GstAllocator* new_nvmm_allocator()
{
    if (kavo_test::tested_nvmm_backend() == kavo_test::nvmm_backend::nvbufsurface)
        return gst_nvbufsurface_allocator_new(&surface_library, frame_width, frame_height,
                                              NVBUF_COLOR_FORMAT_GRAY8);
    return gst_nvmemory_allocator_new(frame_width, frame_height, NvBufferColorFormat_GRAY8);
}

guint nvmm_memory_size()
{
    return kavo_test::tested_nvmm_backend() == kavo_test::nvmm_backend::nvbufsurface
               ? sizeof(NvBufSurface)
               : sizeof(GstNvmmRecord);
}

// The 16 bytes the driver wrote at the start of the NvBuffer.
kavo_test::frame_header header_of(GstBuffer* buffer)
{
    uint8_t bytes[16] = {};
    EXPECT_EQ(pread(nvbuffer_fd(buffer), bytes, sizeof bytes, 0),
              static_cast<ssize_t>(sizeof bytes));
    return kavo_test::read_frame_header(bytes);
}

// The header names the frame the descriptor says was dequeued into this
// buffer: the buffer handed out is the one the driver filled.
void expect_paired(GstBuffer* buffer)
{
    const v4l2_buffer* desc = descriptor_of(buffer);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->m.fd, nvbuffer_fd(buffer));
    const kavo_test::frame_header h = header_of(buffer);
    EXPECT_EQ(h.sequence, desc->sequence);
    // The descriptor carries microseconds only.
    EXPECT_EQ(h.time_ns / 1000, kavo_test::timestamp_ns(*desc) / 1000);
}

GstCaps* nvmm_caps()
{
    return gst_caps_from_string("video/x-raw(memory:NVMM),format=GRAY8,width=640,height=480,"
                                "framerate=200/1");
}

class NvmmPool : public kavo_test::device_test
{
protected:
    void TearDown() override
    {
        if (video_.is_open())
            stream_off();
        if (pool_)
            gst_buffer_pool_set_active(pool_.get(), FALSE);
        pool_.reset();
        allocator_.reset();
        video_.close();
        config_.reset();
    }

    // Opens the camera with `faults`, programs a 640x480 GREY mode and asks
    // the driver for five DMABUF slots, as stream setup does.
    void open_camera(const nlohmann::json& faults = nlohmann::json::object())
    {
        config_ =
            std::make_unique<kavo_test::sim_config>(kavo_test::config({small_camera(faults)}));
        auto opened = linux_helper::file::open_rw("/dev/video0");
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        video_ = std::move(opened.value());

        set_control64(tegra_mipi_cam::ctrl::sensor_mode, 0);
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(ioctl(video_.fd(), VIDIOC_G_FMT, &fmt), 0);
        fmt.fmt.pix.width = frame_width;
        fmt.fmt.pix.height = frame_height;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
        ASSERT_EQ(ioctl(video_.fd(), VIDIOC_S_FMT, &fmt), 0);
        set_control64(tegra_mipi_cam::ctrl::frame_rate, framerate_factor * fps);

        v4l2_requestbuffers req{};
        req.count = pool_size;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_DMABUF;
        ASSERT_EQ(ioctl(video_.fd(), VIDIOC_REQBUFS, &req), 0) << strerror(errno);
    }

    void set_control64(uint32_t id, int64_t value)
    {
        v4l2_ext_control ctrl{};
        ctrl.id = id;
        ctrl.value64 = value;
        v4l2_ext_controls ctrls{};
        ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
        ASSERT_EQ(ioctl(video_.fd(), VIDIOC_S_EXT_CTRLS, &ctrls), 0) << strerror(errno);
    }

    void make_pool()
    {
        pool_ = kavo_test::adopt_object(gst_nvv4l2camera_buffer_pool_new(video_.fd()));
        ASSERT_NE(pool_, nullptr);
        allocator_ = kavo_test::adopt_object(new_nvmm_allocator());
    }

    bool configure(GstCaps* caps, GstAllocator* allocator)
    {
        GstStructure* config = gst_buffer_pool_get_config(pool_.get());
        if (allocator)
            gst_buffer_pool_config_set_allocator(config, allocator, nullptr);
        gst_buffer_pool_config_set_params(config, caps, nvmm_memory_size(), pool_size, pool_size);
        return gst_buffer_pool_set_config(pool_.get(), config);
    }

    // Pool configured and active, all slots queued, streaming.
    void start(const nlohmann::json& faults = nlohmann::json::object())
    {
        ASSERT_NO_FATAL_FAILURE(open_camera(faults));
        ASSERT_NO_FATAL_FAILURE(make_pool());
        GstCaps* caps = nvmm_caps();
        ASSERT_TRUE(configure(caps, allocator_.get()));
        gst_caps_unref(caps);
        ASSERT_TRUE(gst_buffer_pool_set_active(pool_.get(), TRUE));
        ASSERT_NO_FATAL_FAILURE(stream_on());
    }

    void stream_on()
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(ioctl(video_.fd(), VIDIOC_STREAMON, &type), 0) << strerror(errno);
    }

    void stream_off()
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctl(video_.fd(), VIDIOC_STREAMOFF, &type);
    }

    GstFlowReturn acquire(buffer_ptr& out)
    {
        GstBuffer* buffer = nullptr;
        GstFlowReturn ret = gst_buffer_pool_acquire_buffer(pool_.get(), &buffer, nullptr);
        if (ret == GST_FLOW_OK)
            EXPECT_NE(buffer, nullptr);
        else
            EXPECT_EQ(buffer, nullptr) << "no buffer with flow " << gst_flow_get_name(ret);
        out.reset(buffer);
        return ret;
    }

    // Acquires on another thread; the caller wakes it.
    std::future<GstFlowReturn> acquire_async(buffer_ptr& out)
    {
        return std::async(std::launch::async, [this, &out] { return acquire(out); });
    }

    // Only for a wake-up that never came: frees the test from the wait.
    void unblock(std::future<GstFlowReturn>& pending)
    {
        if (pending.wait_for(hang_guard) != std::future_status::ready) {
            ADD_FAILURE() << "acquisition did not wake up";
            gst_buffer_pool_set_flushing(pool_.get(), TRUE);
        }
    }

    std::unique_ptr<kavo_test::sim_config> config_;
    linux_helper::file video_;
    pool_ptr pool_;
    allocator_ptr allocator_;
};

TEST_F(NvmmPool, ActivationQueuesEverySlotBeforeStreaming)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start());

    auto qbufs = trace.matching(" QBUF ");
    std::vector<std::string> expected;
    for (guint i = 0; i < pool_size; ++i)
        expected.push_back("QBUF index=" + std::to_string(i) + " memory=DMABUF");
    ASSERT_EQ(qbufs.size(), expected.size());
    auto lines = trace.lines();
    size_t streamon = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("STREAMON") != std::string::npos)
            streamon = i;
    }
    size_t seen = 0;
    for (size_t i = 0; i < streamon; ++i) {
        if (seen < expected.size() && lines[i].find(expected[seen]) != std::string::npos) {
            EXPECT_NE(lines[i].find("-> 0"), std::string::npos) << lines[i];
            ++seen;
        }
    }
    EXPECT_EQ(seen, expected.size()) << "five slots in index order before STREAMON";
    EXPECT_GE(kavo_test::nvmm_allocator_pitch(allocator_.get()), frame_width);
}

struct pairing_case {
    const char* name;
    nlohmann::json faults;
    const char* fault_seen; // a trace line that shows the fault hit
};

class NvmmPoolPairing : public NvmmPool, public ::testing::WithParamInterface<pairing_case>
{
};

// Frames come back in the slot the driver filled, in order, and a frame held
// while later ones arrive is never written over.
TEST_P(NvmmPoolPairing, EachFrameArrivesInTheSlotTheDriverFilled)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start(GetParam().faults));

    buffer_ptr held;
    kavo_test::frame_header held_header{};
    uint64_t last_sequence = 0;
    for (int frame = 0; frame < 30; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK) << "frame " << frame;
        ASSERT_NO_FATAL_FAILURE(expect_paired(buffer.get()));
        uint64_t sequence = header_of(buffer.get()).sequence;
        if (frame > 0) {
            EXPECT_GT(sequence, last_sequence);
        }
        last_sequence = sequence;
        if (held) {
            EXPECT_NE(buffer.get(), held.get());
            const kavo_test::frame_header now = header_of(held.get());
            EXPECT_EQ(now.sequence, held_header.sequence) << "held frame overwritten";
            EXPECT_EQ(now.time_ns, held_header.time_ns);
        }
        // Hold every fourth frame across the next three.
        if (frame % 4 == 0) {
            held = std::move(buffer);
            held_header = header_of(held.get());
        }
    }
    if (GetParam().fault_seen) {
        EXPECT_FALSE(trace.matching(GetParam().fault_seen).empty()) << "fault never hit";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NvmmPoolPairing,
    ::testing::Values(pairing_case{"None", nlohmann::json::object(), nullptr},
                      // Every third QBUF fails: one during activation, then on release.
                      pairing_case{"QbufFailEvery3", {{"qbuf_fail_every", 3}}, "-> EIO"},
                      pairing_case{"QbufFailEvery2", {{"qbuf_fail_every", 2}}, "-> EIO"},
                      pairing_case{"ErrorFrames", {{"error_frame_every", 3}}, "flags=ERROR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged frames come out with the driver's error flag, for the element to
// count; released, they go back to the driver like any other.
TEST_F(NvmmPool, DamagedFramesAreHandedOutFlagged)
{
    kavo_test::sim_trace trace;
    ASSERT_NO_FATAL_FAILURE(start({{"error_frame_every", 2}}));
    std::set<uint64_t> flagged;
    for (int frame = 0; frame < 12; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
        if (descriptor_of(buffer.get())->flags & V4L2_BUF_FLAG_ERROR)
            flagged.insert(descriptor_of(buffer.get())->sequence);
    }
    EXPECT_EQ(flagged.size(), 6u);
    for (const auto& line : trace.matching("flags=ERROR")) {
        auto at = line.find("sequence=");
        ASSERT_NE(at, std::string::npos) << line;
        const uint64_t sequence = std::stoull(line.substr(at + 9));
        if (sequence < 12) {
            EXPECT_EQ(flagged.count(sequence), 1u) << line;
        }
    }
}

// A camera waiting for a trigger blocks acquisition; the owner's wake-up
// descriptor ends the wait with FLUSHING, and it stays set for its owner.
TEST_F(NvmmPool, WakeupDescriptorEndsAWaitOnAStalledCamera)
{
    ASSERT_NO_FATAL_FAILURE(start({{"stall_after_frames", 2}}));
    linux_helper::file wakeup(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_TRUE(wakeup.is_open());
    gst_nvv4l2camera_buffer_pool_set_wakeup_fd(pool_.get(), wakeup.fd());

    for (int frame = 0; frame < 2; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
    }

    buffer_ptr none;
    auto pending = acquire_async(none);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a stalled camera gave a buffer";
    ASSERT_EQ(eventfd_write(wakeup.fd(), 1), 0);
    unblock(pending);
    EXPECT_EQ(pending.get(), GST_FLOW_FLUSHING);
    EXPECT_EQ(none, nullptr);

    eventfd_t value = 0;
    EXPECT_EQ(eventfd_read(wakeup.fd(), &value), 0) << "the pool consumed the wake-up";
    EXPECT_EQ(gst_nvv4l2camera_buffer_pool_get_last_errno(pool_.get()), 0);

    // With the descriptor drained the pool waits again.
    auto again = acquire_async(none);
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(eventfd_write(wakeup.fd(), 1), 0);
    unblock(again);
    EXPECT_EQ(again.get(), GST_FLOW_FLUSHING);
}

TEST_F(NvmmPool, PoolFlushingEndsAWaitAndStreamingResumesAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(start({{"stall_after_frames", 3}}));
    buffer_ptr first;
    ASSERT_EQ(acquire(first), GST_FLOW_OK);

    // A flushing pool answers at once, and a frame released meanwhile waits
    // for the flush to end before it goes back to the driver.
    kavo_test::sim_trace trace;
    gst_buffer_pool_set_flushing(pool_.get(), TRUE);
    buffer_ptr none;
    EXPECT_EQ(acquire(none), GST_FLOW_FLUSHING);
    first.reset();
    EXPECT_TRUE(trace.matching("DQBUF").empty());
    EXPECT_TRUE(trace.matching(" QBUF ").empty());
    gst_buffer_pool_set_flushing(pool_.get(), FALSE);
    EXPECT_EQ(trace.matching(" QBUF ").size(), 1u);

    for (int frame = 1; frame < 3; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
        expect_paired(buffer.get());
    }
    auto pending = acquire_async(none);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    gst_buffer_pool_set_flushing(pool_.get(), TRUE);
    unblock(pending);
    EXPECT_EQ(pending.get(), GST_FLOW_FLUSHING);
}

TEST_F(NvmmPool, InactivePoolDoesNotTouchTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(open_camera());
    ASSERT_NO_FATAL_FAILURE(make_pool());
    GstCaps* caps = nvmm_caps();
    ASSERT_TRUE(configure(caps, allocator_.get()));
    gst_caps_unref(caps);

    kavo_test::sim_trace trace;
    buffer_ptr none;
    EXPECT_EQ(acquire(none), GST_FLOW_FLUSHING);
    EXPECT_TRUE(trace.lines().empty());
}

// A camera that vanishes mid-stream fails the acquisition with its errno and
// hands out nothing.
TEST_F(NvmmPool, LostCameraFailsAcquisitionWithItsErrno)
{
    ASSERT_NO_FATAL_FAILURE(start({{"unplug_after_frames", 2}}));
    GstFlowReturn ret = GST_FLOW_OK;
    for (int frame = 0; frame < 10 && ret == GST_FLOW_OK; ++frame) {
        buffer_ptr buffer;
        ret = acquire(buffer);
    }
    EXPECT_EQ(ret, GST_FLOW_ERROR);
    EXPECT_EQ(gst_nvv4l2camera_buffer_pool_get_last_errno(pool_.get()), ENODEV);
}

// A failing wait prints the system's error after "select" and logs
// "Select Error"; the acquisition fails with that errno.
TEST_F(NvmmPool, FailingWaitPrintsTheErrorAndLogsSelectError)
{
    ASSERT_NO_FATAL_FAILURE(start());
    log_capture log({"nvv4l2bufferpool"}, GST_LEVEL_LOG);
    buffer_ptr buffer;
    GstFlowReturn ret = GST_FLOW_OK;
    testing::internal::CaptureStderr();
    {
        kavo_test::poll_limit limit;
        ret = acquire(buffer);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, GST_FLOW_ERROR);
    EXPECT_EQ(gst_nvv4l2camera_buffer_pool_get_last_errno(pool_.get()), EINVAL);
    EXPECT_NE(printed.find(std::string("select: ") + strerror(EINVAL) + "\n"), std::string::npos)
        << printed;
    const auto errors = log.lines(GST_LEVEL_ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"Select Error"});
}

// Buffers still held downstream when the pool is deactivated come back
// later: they are freed then and never queued, neither at the camera nor at
// whatever the descriptor number stands for after the camera closed it.
TEST_F(NvmmPool, BuffersHeldPastDeactivationAreFreedOnReturn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    buffer_ptr held[2];
    for (auto& buffer : held)
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
    int fds[2] = {nvbuffer_fd(held[0].get()), nvbuffer_fd(held[1].get())};

    kavo_test::sim_trace trace;
    stream_off();
    ASSERT_TRUE(gst_buffer_pool_set_active(pool_.get(), FALSE));
    pool_.reset();
    held[0].reset();

    const int old_fd = video_.fd();
    video_.close();
    auto reopened = linux_helper::file::open_rw("/dev/video0");
    ASSERT_TRUE(reopened.has_value());
    if (reopened.value().fd() != old_fd)
        ADD_FAILURE() << "descriptor number not reused; the last check is weaker";
    held[1].reset();

    EXPECT_TRUE(trace.matching(" QBUF ").empty());
    NvBufferParams params{};
    for (int fd : fds)
        EXPECT_EQ(NvBufferGetParams(fd, &params), -1) << "NvBuffer " << fd << " not destroyed";
}

TEST_F(NvmmPool, BufferThatLostItsMemoryIsDroppedAndStreamingGoesOn)
{
    log_capture log({"nvv4l2bufferpool"}, GST_LEVEL_LOG);
    ASSERT_NO_FATAL_FAILURE(start());
    buffer_ptr broken;
    ASSERT_EQ(acquire(broken), GST_FLOW_OK);
    gst_buffer_remove_all_memory(broken.get());
    broken.reset();
    EXPECT_TRUE(log.contains("No memory block"));

    for (int frame = 0; frame < 8; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
        expect_paired(buffer.get());
    }
}

// A copy of a frame (gst_buffer_copy) names the same NvBuffer: while the copy
// lives the driver must not fill that NvBuffer again, and once it goes the
// NvBuffer is back in the cycle.
TEST_F(NvmmPool, CopyKeepsItsNvBufferOutOfTheQueueWhileItLives)
{
    ASSERT_NO_FATAL_FAILURE(start());
    buffer_ptr first;
    ASSERT_EQ(acquire(first), GST_FLOW_OK);
    const int fd = nvbuffer_fd(first.get());
    const kavo_test::frame_header seen = header_of(first.get());
    buffer_ptr copy(gst_buffer_copy(first.get()));
    first.reset();

    ASSERT_EQ(gst_buffer_n_memory(copy.get()), 1u);
    EXPECT_TRUE(gst_memory_is_type(gst_buffer_peek_memory(copy.get(), 0),
                                   kavo_test::tested_nvmm_memory_type()))
        << "the copy is no NVMM memory";
    EXPECT_EQ(nvbuffer_fd(copy.get()), fd);
    for (guint frame = 0; frame < 3 * pool_size; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
        EXPECT_NE(nvbuffer_fd(buffer.get()), fd)
            << "frame " << frame << " filled the copied NvBuffer";
    }
    const kavo_test::frame_header now = header_of(copy.get());
    EXPECT_EQ(now.sequence, seen.sequence);
    EXPECT_EQ(now.time_ns, seen.time_ns);

    copy.reset();
    bool back = false;
    for (guint frame = 0; frame < 2 * pool_size && !back; ++frame) {
        buffer_ptr buffer;
        ASSERT_EQ(acquire(buffer), GST_FLOW_OK);
        expect_paired(buffer.get());
        back = nvbuffer_fd(buffer.get()) == fd;
    }
    EXPECT_TRUE(back) << "the NvBuffer never came back after its copy went";
}

// The last release may run on another thread right before the pool is
// finalized elsewhere; the wake-up counter it writes must be closed only after.
TEST_F(NvmmPool, ReleaseOnAnotherThreadComesBeforeTheFinalize)
{
    ASSERT_NO_FATAL_FAILURE(start());
    buffer_ptr held;
    ASSERT_EQ(acquire(held), GST_FLOW_OK);
    stream_off();
    // The buffer comes back to a deactivated pool, which wakes the waiter.
    ASSERT_TRUE(gst_buffer_pool_set_active(pool_.get(), FALSE));
    GstBufferPool* pool = pool_.release();
    std::thread releaser([&held] { held.reset(); });
    // Without joining: the join would order the two threads for the checker
    // where nothing in the pool does.
    while (GST_OBJECT_REFCOUNT_VALUE(pool) > 1)
        std::this_thread::yield();
    gst_object_unref(pool);
    releaser.join();
}

struct config_case {
    const char* name;
    bool with_caps;
    bool with_allocator;
    const char* message;
};

class NvmmPoolConfig : public NvmmPool, public ::testing::WithParamInterface<config_case>
{
};

TEST_P(NvmmPoolConfig, RefusesIncompleteConfiguration)
{
    log_capture log({"nvv4l2bufferpool"}, GST_LEVEL_LOG);
    ASSERT_NO_FATAL_FAILURE(open_camera());
    ASSERT_NO_FATAL_FAILURE(make_pool());
    GstCaps* caps = GetParam().with_caps ? nvmm_caps() : nullptr;
    EXPECT_FALSE(configure(caps, GetParam().with_allocator ? allocator_.get() : nullptr));
    if (caps)
        gst_caps_unref(caps);
    EXPECT_TRUE(log.contains(GetParam().message));
    EXPECT_FALSE(gst_buffer_pool_set_active(pool_.get(), TRUE));
}

INSTANTIATE_TEST_SUITE_P(
    Missing, NvmmPoolConfig,
    ::testing::Values(config_case{"Caps", false, true, "Invalid config (size? caps?)"},
                      config_case{"Allocator", true, false, "Invalid config (no allocator?)"},
                      config_case{"Both", false, false, "Invalid config (size? caps?)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Memory without a V4L2 descriptor cannot be paired with a slot: activation
// fails and nothing reaches the driver.
TEST_F(NvmmPool, ActivationFailsForMemoryWithoutDescriptor)
{
    log_capture log({"nvv4l2bufferpool"}, GST_LEVEL_LOG);
    ASSERT_NO_FATAL_FAILURE(open_camera());
    ASSERT_NO_FATAL_FAILURE(make_pool());
    GstCaps* caps = nvmm_caps();
    GstAllocator* system = gst_allocator_find(nullptr);
    ASSERT_TRUE(configure(caps, system));
    gst_object_unref(system);
    gst_caps_unref(caps);

    kavo_test::sim_trace trace;
    EXPECT_FALSE(gst_buffer_pool_set_active(pool_.get(), TRUE));
    EXPECT_TRUE(log.contains("No gst_v4l2_buffer_quark in GstMemory"));
    EXPECT_TRUE(trace.matching(" QBUF ").empty());
}

TEST_F(NvmmPool, ActivationFailsWhenTheDriverTakesNoBuffer)
{
    ASSERT_NO_FATAL_FAILURE(open_camera());
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(ioctl(video_.fd(), VIDIOC_REQBUFS, &req), 0);
    ASSERT_NO_FATAL_FAILURE(make_pool());
    GstCaps* caps = nvmm_caps();
    ASSERT_TRUE(configure(caps, allocator_.get()));
    gst_caps_unref(caps);
    EXPECT_FALSE(gst_buffer_pool_set_active(pool_.get(), TRUE));
}

} // namespace
