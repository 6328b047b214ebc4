// SPDX-License-Identifier: LGPL-2.1-or-later
// Kernel profiles of the virtual driver: what VIDIOC_REQBUFS reports, and
// whether buffers still mapped can be freed (orphaned) or keep the queue.
#include "v4l2_client.h"

#include <algorithm>
#include <cstring>

using namespace kavo_test;

namespace
{

struct profile {
    const char* kernel;
    bool orphans;
};

const profile profiles[] = {{"4.9", false}, {"5.10", true}, {"5.15", true}};

nlohmann::json config_for(const profile& p)
{
    nlohmann::json cfg = unpaced({small_camera()});
    cfg["kernel"] = p.kernel;
    return cfg;
}

// Buffers requested and every one mapped, as the plugin keeps them; unmapped
// one by one by the test.
struct mapped_set {
    std::vector<std::pair<void*, size_t>> maps;

    mapped_set(int fd, uint32_t count)
    {
        EXPECT_EQ(request_buffers(fd, count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            v4l2_buffer b = make_buffer(i);
            EXPECT_EQ(xcall(fd, VIDIOC_QUERYBUF, &b), 0);
            void* p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            EXPECT_NE(p, MAP_FAILED);
            maps.emplace_back(p == MAP_FAILED ? nullptr : p, b.length);
        }
    }
    ~mapped_set()
    {
        for (uint32_t i = 0; i < maps.size(); ++i)
            unmap(i);
    }
    void unmap(uint32_t i)
    {
        if (maps[i].first)
            ::munmap(maps[i].first, maps[i].second);
        maps[i].first = nullptr;
    }
    mapped_set(const mapped_set&) = delete;
    mapped_set& operator=(const mapped_set&) = delete;
};

// Streams until one frame (sequence 0) is dequeued; the index of its buffer.
uint64_t capture_one(int fd)
{
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(queue(fd, i), 0);
    EXPECT_EQ(stream(fd, true), 0);
    v4l2_buffer b;
    EXPECT_EQ(dequeue(fd, b), 0);
    EXPECT_EQ(stream(fd, false), 0);
    return b.index;
}

class SimKernel : public testing::TestWithParam<profile>
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_SIM();
        cfg_ = std::make_unique<sim_config>(config_for(GetParam()));
        fd_ = open_node("video0");
        ASSERT_TRUE(fd_);
    }
    int fd() const { return fd_.get(); }

    std::unique_ptr<sim_config> cfg_;
    fd_owner fd_;
};

TEST_P(SimKernel, ReqbufsReportsCapabilitiesSince420)
{
    v4l2_requestbuffers rb{};
    rb.count = 2;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(xcall(fd(), VIDIOC_REQBUFS, &rb), 0);
    const uint32_t expected = GetParam().orphans
                                  ? V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF |
                                        V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS
                                  : 0u;
    EXPECT_EQ(rb.capabilities, expected);
    EXPECT_EQ(request_buffers(fd(), 0), 0) << "nothing mapped: freeing works everywhere";
}

// Before 5.0 a mapped buffer blocks every request that would free the set;
// from 5.0 the set is freed and the mapping keeps its frame.
TEST_P(SimKernel, MappedBufferBlocksFreeingOnlyWithoutOrphaning)
{
    mapped_set set(fd(), 2);
    const uint32_t held = static_cast<uint32_t>(capture_one(fd()));
    const auto* frame = static_cast<const uint8_t*>(set.maps[held].first);
    ASSERT_NE(frame, nullptr);
    set.unmap(1 - held);

    if (GetParam().orphans) {
        EXPECT_EQ(request_buffers(fd(), 0), 0);
        EXPECT_EQ(u64_at(frame), 0u) << "the orphaned mapping lost its frame";
        return;
    }
    EXPECT_EQ(request_buffers(fd(), 0), EBUSY);
    EXPECT_EQ(request_buffers(fd(), 3), EBUSY) << "a new count frees the old set too";
    v4l2_buffer q = make_buffer(held);
    EXPECT_EQ(xcall(fd(), VIDIOC_QUERYBUF, &q), 0) << "a refused request must keep the set";
    EXPECT_EQ(u64_at(frame), 0u);

    set.unmap(held);
    EXPECT_EQ(request_buffers(fd(), 0), 0) << "nothing mapped any more";
}

// A closed owner's mappings hold its open file: without orphaning the queue
// stays taken for other openers until the last mapping goes.
TEST_P(SimKernel, ClosedOwnerKeepsTheQueueWhileMapped)
{
    auto set = std::make_unique<mapped_set>(fd(), 2);
    const uint32_t held = static_cast<uint32_t>(capture_one(fd()));
    const auto* frame = static_cast<const uint8_t*>(set->maps[held].first);
    set->unmap(1 - held);
    fd_.reset();
    EXPECT_EQ(u64_at(frame), 0u) << "the mapping must outlive the close";

    fd_owner other = open_node("video0");
    ASSERT_TRUE(other);
    const int busy = GetParam().orphans ? 0 : EBUSY;
    EXPECT_EQ(set_format(other.get(), 640, 480, V4L2_PIX_FMT_GREY), busy);
    EXPECT_EQ(request_buffers(other.get(), 2), busy);
    if (busy) {
        EXPECT_EQ(stream(other.get(), true), EBUSY);
        // Controls are not the queue's: they stay usable.
        EXPECT_EQ(set_ctrl32(other.get(), 0x009A2009, 10), 0);
    }
    set.reset();
    EXPECT_EQ(request_buffers(other.get(), 2), 0) << "the last mapping went";
    mapped_set fresh(other.get(), 2);
    EXPECT_EQ(u64_at(static_cast<const uint8_t*>(fresh.maps[0].first)), 0u);
}

// A copy moved onto a mapping with mremap replaces it, as the kernel replaces
// the area: the buffer is no longer mapped, the address keeps its frame.
TEST_P(SimKernel, MappingReplacedByMremapCountsAsGone)
{
    for (const bool close_owner : {false, true}) {
        SCOPED_TRACE(close_owner ? "owner closed" : "owner open");
        if (!fd_)
            fd_ = open_node("video0");
        auto set = std::make_unique<mapped_set>(fd(), 2);
        const uint32_t held = static_cast<uint32_t>(capture_one(fd()));
        auto& [frame, length] = set->maps[held];
        set->unmap(1 - held);
        const size_t span = (length + 4095) / 4096 * 4096;
        void* copy =
            ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(copy, MAP_FAILED);
        std::memcpy(copy, frame, length);
        ASSERT_EQ(::mremap(copy, span, span, MREMAP_MAYMOVE | MREMAP_FIXED, frame), frame);
        EXPECT_EQ(u64_at(static_cast<const uint8_t*>(frame)), 0u) << "the copy lost the frame";

        fd_owner other;
        if (close_owner) {
            fd_.reset();
            other = open_node("video0");
            ASSERT_TRUE(other);
        }
        EXPECT_EQ(request_buffers(close_owner ? other.get() : fd(), close_owner ? 2 : 0), 0)
            << "the replaced mapping still holds the buffers";
        EXPECT_EQ(u64_at(static_cast<const uint8_t*>(frame)), 0u);
        if (close_owner) {
            EXPECT_EQ(request_buffers(other.get(), 0), 0);
        }
    }
}

// An exported descriptor mapped elsewhere counts as a mapping too.
TEST_P(SimKernel, ExportedMappingCountsAsMapped)
{
    ASSERT_EQ(request_buffers(fd(), 1), 0);
    v4l2_exportbuffer e{};
    e.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    e.index = 0;
    e.flags = O_CLOEXEC;
    ASSERT_EQ(xcall(fd(), VIDIOC_EXPBUF, &e), 0);
    fd_owner exported(e.fd);
    v4l2_buffer q = make_buffer(0);
    ASSERT_EQ(xcall(fd(), VIDIOC_QUERYBUF, &q), 0);
    void* p = ::mmap(nullptr, q.length, PROT_READ, MAP_SHARED, exported.get(), 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(request_buffers(fd(), 0), GetParam().orphans ? 0 : EBUSY);
    ::munmap(p, q.length);
    EXPECT_EQ(request_buffers(fd(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SimKernel, testing::ValuesIn(profiles),
                         [](const testing::TestParamInfo<profile>& info) {
                             std::string name = std::string("linux_") + info.param.kernel;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
