// SPDX-License-Identifier: LGPL-2.1-or-later
// Streaming from the virtual driver: MMAP and DMABUF buffers, frame headers,
// strides, queue ownership and readiness.
#include "v4l2_client.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

using namespace kavo_test;
using nlohmann::json;

namespace
{

// Folds in one byte at a time, xor and then multiply, so the result depends on the order of the
// bytes as well as their values. The product wraps modulo 2^64, which is well defined for unsigned
// arithmetic. An empty range returns the start value.
uint64_t checksum(const uint8_t* p, size_t n)
{
    uint64_t sum = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        sum = (sum ^ p[i]) * 1099511628211ull;
    return sum;
}

// Waits up to timeout_ms for a frame to become ready; 0 asks for the state right now. poll reports
// POLLERR and POLLHUP without being asked, so the count alone is not enough and POLLIN is checked
// too. A timeout or a failed poll gives false.
bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// Gives each test an unpaced one-camera configuration and an open, blocking descriptor for video0.
// Tests that need another descriptor as the sole user reset or replace fd_.
class SimStream : public testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_SIM();
        // The configuration has to be in place before the node it describes is opened.
        cfg_ = std::make_unique<kavo_test::sim_config>(unpaced({small_camera()}));
        fd_ = open_node("video0");
        ASSERT_TRUE(fd_);
    }
    int fd() const { return fd_.get(); }

    // Members are destroyed in reverse order, so the descriptor below closes while its
    // configuration still exists.
    std::unique_ptr<kavo_test::sim_config> cfg_;
    fd_owner fd_;
};

TEST_F(SimStream, EveryFrameHeaderMatchesItsBuffer)
{
    // The helper requests, maps and queues the buffers, so streaming can start straight away; the
    // call list in SimTrace at the end shows the exact sequence.
    mmap_buffers bufs(fd(), 4);
    ASSERT_EQ(stream(fd(), true), 0);
    uint64_t last_ts = 0;
    // Twelve frames pass through four buffers, so buffers are reused and a header left over from
    // an earlier round would be noticed.
    for (uint32_t n = 0; n < 12; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd(), b), 0);
        EXPECT_EQ(b.sequence, n);
        EXPECT_EQ(b.bytesused, 640u * 480u);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        const uint8_t* frame = bufs.data(b.index);
        // The header is two 64-bit values at the start of the frame: the sequence number in bytes
        // 0 to 7 and the timestamp in nanoseconds in bytes 8 to 15. Both must agree with what
        // DQBUF reported for this buffer.
        EXPECT_EQ(u64_at(frame), b.sequence);
        EXPECT_EQ(u64_at(frame + 8), timestamp_ns(b));
        // Equal timestamps are accepted; only a step backwards fails.
        EXPECT_GE(timestamp_ns(b), last_ts);
        last_ts = timestamp_ns(b);
        ASSERT_EQ(queue(fd(), b.index), 0);
    }
    EXPECT_EQ(stream(fd(), false), 0);
}

TEST_F(SimStream, ABufferNotRequeuedIsNeverWritten)
{
    mmap_buffers bufs(fd(), 3);
    ASSERT_EQ(stream(fd(), true), 0);
    // This buffer stays with the client for the rest of the test, which leaves two of the three to
    // cycle through the 20 frames below.
    v4l2_buffer held;
    ASSERT_EQ(dequeue(fd(), held), 0);
    // Taken before the other buffers go round again, over the whole mapping, so that a later write
    // anywhere in it that alters a byte shows up.
    const uint64_t before = checksum(bufs.data(held.index), bufs.length(held.index));
    for (int n = 0; n < 20; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd(), b), 0);
        ASSERT_NE(b.index, held.index);
        ASSERT_EQ(queue(fd(), b.index), 0);
    }
    // The header is compared separately because a wrong sequence number says more in a failure
    // than a differing checksum does.
    EXPECT_EQ(u64_at(bufs.data(held.index)), held.sequence);
    EXPECT_EQ(checksum(bufs.data(held.index), bufs.length(held.index)), before);
}

TEST_F(SimStream, LinesAreWrittenAtThePreferredStride)
{
    // The stride is set before the buffers are requested, because their size follows from it: 1024
    // * 480 = 491520 bytes instead of 640 * 480 = 307200.
    ASSERT_EQ(set_ctrl32(fd(), 0x009A206E, 1024), 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xcall(fd(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.bytesperline, 1024u);
    EXPECT_EQ(f.fmt.pix.sizeimage, 1024u * 480u);

    mmap_buffers bufs(fd(), 2);
    ASSERT_GE(bufs.length(0), 1024u * 480u);
    ASSERT_EQ(stream(fd(), true), 0);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd(), b), 0);
    EXPECT_EQ(b.bytesused, 1024u * 480u);
    const uint8_t* frame = bufs.data(b.index);
    // Below the header, the upper lines of the pattern are equal; the brightest
    // bar ends each line at pixel 639, and the padding behind it stays empty.
    for (uint32_t y = 2; y < 100; ++y) {
        ASSERT_EQ(std::memcmp(frame + 1024 * y, frame + 1024, 640), 0) << "line " << y;
        ASSERT_EQ(frame[1024 * y + 639], 255) << "line " << y;
        ASSERT_EQ(frame[1024 * y + 640], 0) << "line " << y;
    }
}

// A mode offered under a packed raw fourcc has shorter lines than its V4L2
// format; they are written at the stride a client programs for them. (A grey
// mode: its raw lines are drawn as bytes, which shows where each line ends.)
TEST(SimRawLines, EachLineHasTheOfferedSizeAtTheProgrammedStride)
{
    SKIP_WITHOUT_SIM();
    json cam = small_camera();
    cam["modes"] = json::parse(R"([{ "width": 640, "height": 48, "pixel_format": "Y10 ",
                                     "raw_fourcc": "Y10P", "max_fps": 60.0 }])");
    kavo_test::sim_config cfg(unpaced({cam}));
    // Ten bits a pixel, packed: 640 * 10 / 8 = 800 bytes. The same line in the V4L2 format takes
    // two bytes a pixel, 1280.
    const uint32_t line = 640 * 10 / 8;
    // Each programmed value is paired with the stride S_FMT must report. With nothing programmed,
    // 800 is not a multiple of 64 and rounds up to 13 * 64 = 832. The value 1279 is kept although
    // it is below 1280, since it still holds the 800 bytes that are written.
    const struct {
        int32_t programmed;
        uint32_t stride;
    } cases[] = {
        {line, line}, // packed exactly
        {1024, 1024}, // padded
        {0, 832},     // nothing programmed: the line rounded up to 64
        {1279, 1279}, // shorter than a line of the V4L2 format (1280)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programmed);
        // Opened anew for each case. The buffers are declared later and so are destroyed first,
        // while this descriptor is still open, and the next case finds the queue free.
        fd_owner fd = open_node("video0");
        ASSERT_EQ(set_ctrl32(fd.get(), 0x009A206E, c.programmed), 0);
        v4l2_format f{};
        ASSERT_EQ(set_format(fd.get(), 640, 48, V4L2_PIX_FMT_Y10, &f), 0);
        const uint32_t stride = c.stride;
        EXPECT_EQ(f.fmt.pix.bytesperline, stride);

        mmap_buffers bufs(fd.get(), 1);
        ASSERT_EQ(stream(fd.get(), true), 0);
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd.get(), b), 0);
        EXPECT_EQ(b.bytesused, stride * 48);
        const uint8_t* frame = bufs.data(b.index);
        // Lines below the header and above the box are equal: bars rising over
        // the line's bytes to full at its last byte, and nothing in the padding.
        const uint8_t* first = frame + stride;
        EXPECT_EQ(first[0], 0);
        EXPECT_EQ(first[line - 1], 255);
        // Row 1 is the reference itself, so its comparison is trivial, but its padding still gets
        // checked.
        for (uint32_t y = 1; y < 16; ++y) {
            const uint8_t* row = frame + size_t(y) * stride;
            ASSERT_EQ(std::memcmp(row, first, line), 0) << "line " << y;
            // For the packed case line equals stride, the range is empty and all_of returns true.
            // For 1279 it covers the 479 bytes behind the 800 of the line.
            ASSERT_TRUE(std::all_of(row + line, row + stride, [](uint8_t v) { return v == 0; }))
                << "line " << y;
        }
        ASSERT_EQ(stream(fd.get(), false), 0);
    }
}

TEST_F(SimStream, StreamoffReturnsEveryBufferAndRestartsTheSequence)
{
    mmap_buffers bufs(fd(), 4);
    ASSERT_EQ(stream(fd(), true), 0);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd(), b), 0);
    // Makes sure that a finished frame is pending, so STREAMOFF has to discard completed buffers
    // as well as queued ones.
    ASSERT_TRUE(readable(fd(), 5000)); // more frames are waiting in the driver
    ASSERT_EQ(stream(fd(), false), 0);

    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer q = make_buffer(i);
        ASSERT_EQ(xcall(fd(), VIDIOC_QUERYBUF, &q), 0);
        // Neither flag may remain: a buffer that is not queued and not done belongs to the client
        // again.
        EXPECT_FALSE(q.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) << "buffer " << i;
    }
    // With streaming off, a dequeue must fail at once, even on this blocking descriptor, and not
    // wait for a frame that cannot come.
    EXPECT_EQ(dequeue(fd(), b), EINVAL);

    // STREAMOFF took all the buffers out of the queue, so they are queued again; otherwise the
    // blocking dequeue below would have nothing to wait for.
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(queue(fd(), i), 0);
    ASSERT_EQ(stream(fd(), true), 0);
    ASSERT_EQ(dequeue(fd(), b), 0);
    EXPECT_EQ(b.sequence, 0u);
}

TEST_F(SimStream, ReqbufsZeroFreesAndReleasesTheQueue)
{
    {
        mmap_buffers bufs(fd(), 2, false); // frees with REQBUFS 0 on the way out
    }
    // After REQBUFS 0 there is no buffer 0 to query.
    v4l2_buffer q = make_buffer(0);
    EXPECT_EQ(xcall(fd(), VIDIOC_QUERYBUF, &q), EINVAL);
    // The fixture's descriptor is still open here, so it is the freeing of the buffers, not a
    // close, that lets another descriptor take the queue.
    fd_owner other = open_node("video0");
    EXPECT_EQ(request_buffers(other.get(), 2), 0);
    EXPECT_EQ(request_buffers(other.get(), 0), 0);
}

TEST_F(SimStream, ASecondUserGetsEbusy)
{
    mmap_buffers bufs(fd(), 2);
    ASSERT_EQ(stream(fd(), true), 0);
    fd_owner other = open_node("video0");
    ASSERT_TRUE(other);
    // The queue belongs to the descriptor that requested the buffers. Another open of the same
    // node may not resize it, start it or change the format under it.
    EXPECT_EQ(request_buffers(other.get(), 2), EBUSY);
    EXPECT_EQ(stream(other.get(), true), EBUSY);
    EXPECT_EQ(set_format(other.get(), 640, 480, V4L2_PIX_FMT_GREY), EBUSY);
    // Controls stay usable from the second descriptor, as the plugin needs.
    EXPECT_EQ(set_ctrl32(other.get(), 0x009A2009, 10), 0);

    fd_.reset(); // closing the streaming descriptor releases the queue
    EXPECT_EQ(request_buffers(other.get(), 2), 0);
}

TEST_F(SimStream, ReadinessFollowsTheDoneQueue)
{
    // A single buffer makes the states below certain: once it is dequeued, the driver has nothing
    // left to fill.
    mmap_buffers bufs(fd(), 1);
    ASSERT_EQ(stream(fd(), true), 0);

    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd(), &set);
    timeval tv{5, 0};
    // The first argument of select is the highest descriptor plus one, not the number of
    // descriptors.
    ASSERT_EQ(::select(fd() + 1, &set, nullptr, nullptr, &tv), 1);

    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd(), b), 0);
    EXPECT_FALSE(readable(fd(), 0)); // nothing queued, nothing can be done

    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    fd_owner ep_owner(ep);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Registered while the node is not ready, so the event below can only come from the buffer
    // queued after this.
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd(), &ev), 0);
    ASSERT_EQ(queue(fd(), b.index), 0);
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 5000), 1);
}

TEST_F(SimStream, NonBlockingDequeueSaysEagain)
{
    fd_owner nb = open_node("video0", O_RDWR | O_NONBLOCK);
    fd_.reset();
    mmap_buffers bufs(nb.get(), 1, false);
    ASSERT_EQ(stream(nb.get(), true), 0);
    v4l2_buffer b;
    EXPECT_EQ(dequeue(nb.get(), b), EAGAIN);
}

TEST_F(SimStream, DupSharesTheOpenFile)
{
    fd_owner copy(::dup(fd()));
    ASSERT_TRUE(copy);
    struct stat st {
    };
    ASSERT_EQ(::fstat(copy.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 81 is the major number Linux uses for video4linux character devices.
    EXPECT_EQ(major(st.st_rdev), 81u);

    mmap_buffers bufs(fd(), 2);
    // The buffers were requested through fd(), yet the duplicate may start the stream, because
    // both refer to one open file. A separate open would get EBUSY, as in ASecondUserGetsEbusy.
    ASSERT_EQ(stream(copy.get(), true), 0);
    // Closing one duplicate must not end the stream while another still refers to the open file.
    fd_.reset();
    v4l2_buffer b;
    EXPECT_EQ(dequeue(copy.get(), b), 0);
    EXPECT_EQ(b.sequence, 0u);

    // fcntl(F_DUPFD_CLOEXEC) and dup2 give the same open file too; a descriptor
    // that dup2 replaces stops being a node.
    fd_owner third(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(third);
    v4l2_capability cap{};
    EXPECT_EQ(xcall(third.get(), VIDIOC_QUERYCAP, &cap), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fd_owner pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    // dup2 closes the node behind this number and puts the pipe there. The owner keeps the same
    // number and so still closes it just once.
    ASSERT_EQ(::dup2(pipe_read.get(), third.get()), third.get());
    EXPECT_EQ(call(third.get(), VIDIOC_QUERYCAP, &cap), ENOTTY);
    // Replacing one duplicate leaves the others connected to the node.
    EXPECT_EQ(xcall(copy.get(), VIDIOC_QUERYCAP, &cap), 0);
}

TEST_F(SimStream, DmabufFramesLandInTheQueuedDescriptor)
{
    ASSERT_EQ(request_buffers(fd(), 2, V4L2_MEMORY_DMABUF), 0);
    const size_t frame = 640 * 480;
    std::vector<fd_owner> memfds;
    std::vector<uint8_t*> maps;
    // The first descriptor holds exactly one frame, 307200 bytes, and the second is one byte
    // short.
    for (size_t size : {frame, frame - 1}) {
        int m = memfd_create("sim-test-dmabuf", MFD_CLOEXEC);
        ASSERT_GE(m, 0);
        ASSERT_EQ(ftruncate(m, static_cast<off_t>(size)), 0);
        memfds.emplace_back(m);
        // The mapping must be shared for the test to see what is written through the descriptor;
        // the test itself only reads.
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, m, 0);
        ASSERT_NE(p, MAP_FAILED);
        maps.push_back(static_cast<uint8_t*>(p));
    }
    // The refused buffer 1 stays out of the queue, so the only frame can arrive in buffer 0.
    v4l2_buffer small = make_buffer(1, V4L2_MEMORY_DMABUF);
    small.m.fd = memfds[1].get();
    EXPECT_EQ(xcall(fd(), VIDIOC_QBUF, &small), EINVAL);

    v4l2_buffer good = make_buffer(0, V4L2_MEMORY_DMABUF);
    good.m.fd = memfds[0].get();
    ASSERT_EQ(xcall(fd(), VIDIOC_QBUF, &good), 0);
    ASSERT_EQ(stream(fd(), true), 0);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd(), b, V4L2_MEMORY_DMABUF), 0);
    EXPECT_EQ(b.index, 0u);
    EXPECT_EQ(b.m.fd, memfds[0].get());
    EXPECT_EQ(u64_at(maps[0]), b.sequence);
    EXPECT_EQ(u64_at(maps[0] + 8), timestamp_ns(b));
    EXPECT_EQ(stream(fd(), false), 0);
    EXPECT_EQ(request_buffers(fd(), 0, V4L2_MEMORY_DMABUF), 0);
    ::munmap(maps[0], frame);
    ::munmap(maps[1], frame - 1);
}

// The Tegra channel driver's stride rule at S_FMT and videobuf2's length
// check at QBUF: a DMA buffer must hold the sizeimage the format had at
// REQBUFS, whatever stride is programmed afterwards.
TEST(SimStrideRule, SFmtTakesTheLargerStrideAndQbufTheSizeimageOfReqbufs)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera()}));
    // The expected bytesperline is the largest of the stored control, the request and the 640-byte
    // GREY line. Stored 768 with 1024 requested gives 1024; stored 100 with nothing requested
    // gives 640.
    const struct {
        const char* name;
        int32_t stored;     // the preferred stride control before S_FMT
        uint32_t requested; // bytesperline asked for
        uint32_t bytesperline;
    } cases[] = {
        {"nothing asked", 0, 0, 640},
        {"the client's own line", 0, 640, 640},
        {"a wider request", 0, 1024, 1024},
        {"a wider stored stride", 1024, 640, 1024},
        {"an earlier wider format copied", 768, 1024, 1024},
        {"shorter than a line", 100, 0, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fd_owner fd = open_node("video0");
        // Set in every case, also to 0, so that no value carries over from the case before.
        ASSERT_EQ(set_ctrl32(fd.get(), 0x009A206E, c.stored), 0);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = 640;
        f.fmt.pix.height = 480;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
        f.fmt.pix.bytesperline = c.requested;
        ASSERT_EQ(xcall(fd.get(), VIDIOC_S_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix.bytesperline, c.bytesperline);
        const size_t sizeimage = size_t(c.bytesperline) * 480;
        EXPECT_EQ(f.fmt.pix.sizeimage, sizeimage);
        // Reading the format back shows that S_FMT stored the adjusted stride and did not merely
        // report it.
        v4l2_format g{};
        g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(xcall(fd.get(), VIDIOC_G_FMT, &g), 0);
        EXPECT_EQ(g.fmt.pix.bytesperline, c.bytesperline);

        ASSERT_EQ(request_buffers(fd.get(), 2, V4L2_MEMORY_DMABUF), 0);
        // Programmed after the queue was sized: it does not let a smaller buffer in.
        ASSERT_EQ(set_ctrl32(fd.get(), 0x009A206E, 0), 0);
        std::vector<fd_owner> memfds;
        // For the 1024 cases these are 491519 and 491520 bytes. Both exceed the 307200 of an
        // unpadded frame, so refusing the first shows that the limit is still the one from
        // REQBUFS.
        for (size_t size : {sizeimage - 1, sizeimage}) {
            int m = memfd_create("sim-test-dmabuf", MFD_CLOEXEC);
            ASSERT_GE(m, 0);
            ASSERT_EQ(ftruncate(m, static_cast<off_t>(size)), 0);
            memfds.emplace_back(m);
        }
        v4l2_buffer shorter = make_buffer(0, V4L2_MEMORY_DMABUF);
        shorter.m.fd = memfds[0].get();
        EXPECT_EQ(xcall(fd.get(), VIDIOC_QBUF, &shorter), EINVAL);
        // Uses index 0 again: the refused QBUF must leave the buffer free to be queued with
        // another descriptor.
        v4l2_buffer whole = make_buffer(0, V4L2_MEMORY_DMABUF);
        whole.m.fd = memfds[1].get();
        EXPECT_EQ(xcall(fd.get(), VIDIOC_QBUF, &whole), 0);
        EXPECT_EQ(request_buffers(fd.get(), 0, V4L2_MEMORY_DMABUF), 0);
    }
}

TEST_F(SimStream, HeaderFillWritesNothingButTheHeader)
{
    json cfg = unpaced({small_camera()});
    cfg["fill"] = "header";
    cfg_->rewrite(cfg);
    // Replaces the descriptor from SetUp, which was opened under the earlier configuration.
    fd_ = open_node("video0");
    mmap_buffers bufs(fd(), 2);
    ASSERT_EQ(stream(fd(), true), 0);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd(), b), 0);
    const uint8_t* frame = bufs.data(b.index);
    EXPECT_EQ(u64_at(frame), b.sequence);
    // Skips the two 64-bit header values. Everything behind them must still be zero, whereas a
    // drawn pattern would put bright bars there.
    const uint8_t* body = frame + 16;
    EXPECT_TRUE(std::all_of(body, frame + 640 * 480, [](uint8_t v) { return v == 0; }));
}

TEST_F(SimStream, FramesCycleBetweenACapturingAndAReleasingThread)
{
    mmap_buffers bufs(fd(), 4);
    ASSERT_EQ(stream(fd(), true), 0);
    std::mutex lock; // guards released
    std::condition_variable cv;
    std::deque<uint32_t> released;
    bool done = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            // The predicate covers spurious wake-ups and a notification sent before this thread
            // began to wait.
            cv.wait(l, [&] { return done || !released.empty(); });
            // An empty queue here means done is set. Indices still waiting when done is set are
            // returned to the driver first, and the thread ends after the last one.
            if (released.empty())
                return;
            uint32_t index = released.front();
            released.pop_front();
            // The lock is dropped around QBUF so that the capturing thread can hand over the next
            // index meanwhile, and taken again because the wait needs it held.
            l.unlock();
            EXPECT_EQ(queue(fd(), index), 0);
            l.lock();
        }
    });
    uint32_t expected = 0;
    for (int n = 0; n < 200; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd(), b), 0);
        EXPECT_EQ(b.sequence, expected++);
        // Read before the index is handed over; once the other thread has queued the buffer, the
        // driver may overwrite it.
        EXPECT_EQ(u64_at(bufs.data(b.index)), b.sequence);
        std::lock_guard<std::mutex> l(lock);
        released.push_back(b.index);
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        done = true;
        cv.notify_one();
    }
    // Joined before STREAMOFF, so that no QBUF from the other thread can run alongside it or
    // follow it.
    releaser.join();
    EXPECT_EQ(stream(fd(), false), 0);
}

TEST(SimFormat, FormatTakesTheFullHeightOfATrimmedMode)
{
    SKIP_WITHOUT_SIM();
    json cam = small_camera();
    cam["line_trim"] = true;
    kavo_test::sim_config cfg(unpaced({cam}));
    kavo_test::sim_trace trace;
    fd_owner fd = open_node("video0");

    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 640;
    f.fmt.pix.height = 480;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
    // TRY_FMT only negotiates, so the format is still set explicitly below.
    ASSERT_EQ(xcall(fd.get(), VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.height, 484u); // the offered height is adjusted to the mode

    ASSERT_EQ(set_format(fd.get(), 640, 484, V4L2_PIX_FMT_GREY, &f), 0);
    EXPECT_EQ(f.fmt.pix.height, 484u);
    // The trace must hold exactly one S_FMT with these values.
    EXPECT_EQ(trace.matching("video0 S_FMT width=640 height=484 format=GREY").size(), 1u);
    mmap_buffers bufs(fd.get(), 2);
    ASSERT_EQ(stream(fd.get(), true), 0);
    v4l2_buffer b;
    ASSERT_EQ(dequeue(fd.get(), b), 0);
    EXPECT_EQ(b.bytesused, 640u * 484u);
}

TEST(SimFormat, SensorModeAndFrameRateControlsTakeEffect)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(kavo_test::config({kavo_test::camera()}));
    fd_owner fd = open_node("video0");

    v4l2_format f{};
    ASSERT_EQ(set_format(fd.get(), 1280, 720, V4L2_PIX_FMT_SRGGB10, &f), 0);
    // Starts at a value that is no mode index, so a read that stores nothing cannot pass for mode
    // 1.
    int64_t mode = -1;
    EXPECT_EQ(get_ctrl64(fd.get(), 0x009A2008, mode), 0);
    EXPECT_EQ(mode, 1);                       // the 1280x720 mode
    EXPECT_EQ(f.fmt.pix.bytesperline, 1920u); // offered as RGDP: 12 bits a pixel
    {
        mmap_buffers bufs(fd.get(), 1, false);
        EXPECT_EQ(bufs.length(0), 1920u * 720u); // sized for this format, not the first mode
    }

    // The control counts in millionths of a frame a second: 29970000 is 29.97. The frame interval
    // is 1000000/29970000 s, which reduces to the 100/2997 expected below.
    ASSERT_EQ(set_ctrl64(fd.get(), 0x009A200B, 29970000), 0);
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xcall(fd.get(), VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.numerator, 100u);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 2997u);
}

TEST(SimPace, RealtimeDeliversFramesInOrder)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(kavo_test::config({small_camera()}));
    fd_owner fd = open_node("video0");
    // Asks for 120 frames a second, about 8.3 ms apart, which keeps the paced test short.
    ASSERT_EQ(set_ctrl64(fd.get(), 0x009A200B, 120000000), 0);
    mmap_buffers bufs(fd.get(), 3);
    ASSERT_EQ(stream(fd.get(), true), 0);
    uint32_t expected = 0;
    for (int n = 0; n < 6; ++n) {
        // Waiting with a limit makes a stalled stream fail here; the blocking dequeue would hang.
        ASSERT_TRUE(readable(fd.get(), 5000));
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd.get(), b), 0);
        EXPECT_GE(b.sequence, expected); // a frame without a free buffer is skipped
        // After sequence 4 the next frame may be 5 or 7, but never 4 again.
        expected = b.sequence + 1;
        EXPECT_EQ(u64_at(bufs.data(b.index)), b.sequence);
        ASSERT_EQ(queue(fd.get(), b.index), 0);
    }
}

TEST(SimTrace, StreamingCallsNameIndexAndMemory)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera()}));
    fd_owner fd = open_node("video0");
    // Started after the node is opened, so the list begins with REQBUFS.
    kavo_test::sim_trace trace;
    {
        // The inner scope destroys the buffers before the trace is read, which is what adds the
        // final REQBUFS with count 0.
        mmap_buffers bufs(fd.get(), 2);
        ASSERT_EQ(stream(fd.get(), true), 0);
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd.get(), b), 0);
        ASSERT_EQ(stream(fd.get(), false), 0);
    }
    const auto lines = trace.lines();
    const std::vector<std::string> expected_start = {
        "video0 REQBUFS count=2 memory=MMAP granted=2 -> 0",
        "video0 QUERYBUF index=0 memory=MMAP -> 0",
        "video0 QBUF index=0 memory=MMAP -> 0",
        "video0 QUERYBUF index=1 memory=MMAP -> 0",
        "video0 QBUF index=1 memory=MMAP -> 0",
        "video0 STREAMON -> 0",
        "video0 DQBUF index=0 memory=MMAP sequence=0 -> 0",
        "video0 STREAMOFF -> 0",
        "video0 REQBUFS count=0 memory=MMAP -> 0",
    };
    // The whole list is compared, so an extra, missing or reordered call fails as well as a wrong
    // field.
    EXPECT_EQ(lines, expected_start);
}

} // namespace
