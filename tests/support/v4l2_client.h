// SPDX-License-Identifier: LGPL-2.1-or-later
// A small raw V4L2 client for the virtual driver's own tests: plain ioctls, no
// plugin code, so that a fault seen here is the driver's.
#pragma once

#include "frame_header.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kavo_test
{

// Wraps V4L2 capture ioctls in small functions that return 0 or an errno, so that a test can
// compare error numbers directly. The usual path is open_node, set_format, mmap_buffers to
// request, map and queue, stream to start, then dequeue and queue in turn. The descriptor must
// stay open longer than mmap_buffers, which uses it again when destroyed. The skip is a macro
// because GTEST_SKIP returns from the function it stands in, so it has to expand in the test body.
#define SKIP_WITHOUT_SIM()                                                                         \
    do {                                                                                           \
        if (!kavo_test::sim_loaded()) {                                                            \
            GTEST_SKIP() << "virtual camera driver not preloaded";                                 \
        }                                                                                          \
    } while (0)

// Owns one descriptor.
class fd_owner
{
public:
    fd_owner() = default;
    explicit fd_owner(int fd) : fd_(fd) {}
    // The source is left with -1, so two owners never close the same descriptor.
    fd_owner(fd_owner&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    fd_owner& operator=(fd_owner&& o) noexcept
    {
        // The source is emptied before reset runs, so self-assignment is harmless: 5 is taken out,
        // reset sees -1, closes nothing and stores 5 again.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~fd_owner() { reset(); }
    void reset(int fd = -1)
    {
        // Zero is a valid descriptor, hence the comparison with negative values here and in
        // operator bool.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Hands the number out, for a test that closes it itself.
    int release() { return std::exchange(fd_, -1); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

inline fd_owner open_node(const std::string& node, int flags = O_RDWR)
{
    // A failed open yields an owner of -1, which tests false and closes nothing.
    return fd_owner(::open(("/dev/" + node).c_str(), flags));
}

// 0 or the errno of one call, never retried.
inline int call(int fd, unsigned long request, void* arg)
{
    // errno means something only after a failure, so it is read only then.
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// 0 or the errno, retried on EINTR as a well-behaved client does.
inline int xcall(int fd, unsigned long request, void* arg)
{
    int err;
    while ((err = call(fd, request, arg)) == EINTR) {
    }
    return err;
}

inline int get_ctrl(int fd, uint32_t id, int32_t& value)
{
    v4l2_control c{};
    c.id = id;
    int err = xcall(fd, VIDIOC_G_CTRL, &c);
    // Copied on failure too: look at the returned error before using the value. get_ctrl64 does
    // the same.
    value = c.value;
    return err;
}

inline int ext_call(int fd, unsigned long request, v4l2_ext_control& c)
{
    // The zeroed struct asks for current values. The driver answers through the pointer to c, so a
    // value or payload size is in the caller's struct afterwards.
    v4l2_ext_controls ec{};
    ec.count = 1;
    ec.controls = &c;
    return xcall(fd, request, &ec);
}

inline int set_ctrl64(int fd, uint32_t id, int64_t value)
{
    v4l2_ext_control c{};
    c.id = id;
    // value64 and value share a union, so the helper must fit the control's type: in camera(),
    // Exposure is integer64 and belongs here, Gain is integer and belongs to set_ctrl32. A value
    // the driver adjusts is not handed back; read the control again to see it.
    c.value64 = value;
    return ext_call(fd, VIDIOC_S_EXT_CTRLS, c);
}

inline int set_ctrl32(int fd, uint32_t id, int32_t value)
{
    v4l2_ext_control c{};
    c.id = id;
    c.value = value;
    return ext_call(fd, VIDIOC_S_EXT_CTRLS, c);
}

inline int get_ctrl64(int fd, uint32_t id, int64_t& value)
{
    v4l2_ext_control c{};
    c.id = id;
    int err = ext_call(fd, VIDIOC_G_EXT_CTRLS, c);
    value = c.value64;
    return err;
}

// Size query (size 0 must fail with ENOSPC), then the read.
inline int read_payload(int fd, uint32_t id, std::vector<uint8_t>& out,
                        uint32_t* reported = nullptr)
{
    v4l2_ext_control c{};
    c.id = id;
    int err = ext_call(fd, VIDIOC_G_EXT_CTRLS, c);
    // Set before the error check, so a test can look at the size even when the call fails in
    // another way.
    if (reported)
        *reported = c.size;
    // Success without room for the payload breaks the size protocol and becomes EPROTO; other
    // errors pass through unchanged.
    if (err != ENOSPC)
        return err == 0 ? EPROTO : err;
    // The filler makes bytes the driver leaves untouched differ from zeros it wrote. c still holds
    // the size from the first call.
    out.assign(c.size, 0xee);
    c.ptr = out.data();
    return ext_call(fd, VIDIOC_G_EXT_CTRLS, c);
}

inline std::string read_string(int fd, uint32_t id, int& err)
{
    std::vector<uint8_t> bytes;
    err = read_payload(fd, id, bytes);
    if (err)
        return {};
    // The text ends at the first NUL, so the payload must contain one.
    return std::string(reinterpret_cast<const char*>(bytes.data()));
}

inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t at)
{
    // Little-endian: 10 00 02 00 gives 0x00020010. The last byte is widened first because 0x80
    // shifted by 24 does not fit an int. Indexing is unchecked, so at + 3 must lie inside b.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

inline uint64_t timestamp_ns(const v4l2_buffer& b)
{
    // Widened before multiplying, as 5 s in nanoseconds already exceeds 32 bits. 2 s and 500 us
    // give 2000500000.
    return uint64_t(b.timestamp.tv_sec) * 1000000000u + uint64_t(b.timestamp.tv_usec) * 1000u;
}

inline int set_format(int fd, uint32_t width, uint32_t height, uint32_t pixfmt,
                      v4l2_format* out = nullptr)
{
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = pixfmt;
    int err = xcall(fd, VIDIOC_S_FMT, &f);
    // S_FMT may succeed with another format than the one asked for, so out receives what the
    // driver wrote back.
    if (out)
        *out = f;
    return err;
}

inline int request_buffers(int fd, uint32_t count, uint32_t memory = V4L2_MEMORY_MMAP)
{
    v4l2_requestbuffers rb{};
    rb.count = count;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = memory;
    // A count of 0 frees the buffers. The driver may grant another number than asked, which is not
    // reported here.
    return xcall(fd, VIDIOC_REQBUFS, &rb);
}

inline int stream(int fd, bool on)
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xcall(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
}

inline v4l2_buffer make_buffer(uint32_t index, uint32_t memory = V4L2_MEMORY_MMAP)
{
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = memory;
    return b;
}

inline int queue(int fd, uint32_t index)
{
    v4l2_buffer b = make_buffer(index);
    return xcall(fd, VIDIOC_QBUF, &b);
}

inline int dequeue(int fd, v4l2_buffer& b, uint32_t memory = V4L2_MEMORY_MMAP)
{
    // The index is only a placeholder: the driver overwrites it with that of the filled buffer,
    // the one to queue again.
    b = make_buffer(0, memory);
    return xcall(fd, VIDIOC_DQBUF, &b);
}

// MMAP buffers requested, mapped and (optionally) queued; unmapped and freed at the end.
class mmap_buffers
{
public:
    mmap_buffers(int fd, uint32_t count, bool queue_all = true) : fd_(fd)
    {
        // Failures are recorded with EXPECT because a fatal assertion cannot return from a
        // constructor.
        EXPECT_EQ(request_buffers(fd, count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            v4l2_buffer b = make_buffer(i);
            EXPECT_EQ(xcall(fd, VIDIOC_QUERYBUF, &b), 0);
            void* p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            EXPECT_NE(p, MAP_FAILED);
            // A failed mapping is kept as null so that entry i still belongs to buffer i.
            maps_.push_back({static_cast<uint8_t*>(p == MAP_FAILED ? nullptr : p), b.length});
            if (queue_all) {
                EXPECT_EQ(queue(fd, i), 0);
            }
        }
    }
    ~mmap_buffers()
    {
        // Mappings go first, since kernels that do not orphan buffers refuse to free them while
        // they are mapped.
        for (auto& m : maps_)
            if (m.first)
                ::munmap(m.first, m.second);
        request_buffers(fd_, 0);
    }
    mmap_buffers(const mmap_buffers&) = delete;
    mmap_buffers& operator=(const mmap_buffers&) = delete;

    const uint8_t* data(uint32_t index) const { return maps_.at(index).first; }
    size_t length(uint32_t index) const { return maps_.at(index).second; }

private:
    int fd_;
    std::vector<std::pair<uint8_t*, size_t>> maps_;
};

// An unpaced single-camera configuration with one small GREY mode, for tests that
// need frames but not a particular camera.
inline nlohmann::json small_camera(const std::string& node = "video0")
{
    nlohmann::json cam = camera(node);
    cam["modes"] = nlohmann::json::parse(R"([
        { "width": 640, "height": 480, "pixel_format": "GREY", "raw_fourcc": 0,
          "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 120.0 }
    ])");
    return cam;
}

inline nlohmann::json unpaced(std::vector<nlohmann::json> cameras)
{
    nlohmann::json cfg = config(std::move(cameras));
    cfg["pace"] = "unpaced";
    return cfg;
}

} // namespace kavo_test
