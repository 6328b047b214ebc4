// SPDX-License-Identifier: LGPL-2.1-or-later
// Rules of the V4L2 core that every capture driver shows and that the virtual
// driver has to keep: priorities, control error reporting, old-style private
// IDs, ENOTTY and refused read/write.
#include "v4l2_client.h"

#include <optional>

using namespace kavo_test;

namespace
{

constexpr uint32_t trigger_mode = 0x00981001;     // menu Off/On
constexpr uint32_t trigger_source = 0x00981002;   // menu 0..3, index 2 missing
constexpr uint32_t trigger_software = 0x00981003; // button
constexpr uint32_t gain = 0x009a2009;

class SimV4l2Rules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!kavo_test::sim_loaded())
            GTEST_SKIP() << "virtual camera driver not preloaded";
        cfg_.emplace(kavo_test::config({kavo_test::camera("video0", "4711")}));
        fd_ = open_node("video0");
        ASSERT_TRUE(fd_);
    }
    std::optional<kavo_test::sim_config> cfg_;
    fd_owner fd_;
};

TEST_F(SimV4l2Rules, RecordPriorityLocksTheOtherOpenFiles)
{
    fd_owner other = open_node("video0");
    ASSERT_TRUE(other);
    uint32_t prio = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(call(fd_.get(), VIDIOC_S_PRIORITY, &prio), 0);
    for (int fd : {fd_.get(), other.get()}) {
        uint32_t seen = 0;
        ASSERT_EQ(call(fd, VIDIOC_G_PRIORITY, &seen), 0);
        EXPECT_EQ(seen, uint32_t(V4L2_PRIORITY_RECORD));
    }

    v4l2_control c{gain, 10};
    v4l2_requestbuffers rb{};
    rb.count = 2;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    uint32_t lower = V4L2_PRIORITY_INTERACTIVE;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(call(other.get(), VIDIOC_G_FMT, &fmt), 0); // reading is never locked
    const struct {
        const char* name;
        unsigned long request;
        void* arg;
    } changes[] = {
        {"S_CTRL", VIDIOC_S_CTRL, &c},
        {"REQBUFS", VIDIOC_REQBUFS, &rb},
        {"S_FMT", VIDIOC_S_FMT, &fmt},
        {"S_PRIORITY", VIDIOC_S_PRIORITY, &lower},
    };
    for (const auto& ch : changes)
        EXPECT_EQ(call(other.get(), ch.request, ch.arg), EBUSY) << ch.name;
    EXPECT_EQ(call(fd_.get(), VIDIOC_S_CTRL, &c), 0);

    // Once the holder steps down, the others may change the camera again.
    ASSERT_EQ(call(fd_.get(), VIDIOC_S_PRIORITY, &lower), 0);
    EXPECT_EQ(call(other.get(), VIDIOC_S_CTRL, &c), 0);
}

// error_idx names the failing control for a try and for a read that fails while
// reading; a write or read refused beforehand names none (count).
TEST_F(SimV4l2Rules, ControlErrorsAreReportedAsTheCoreDoes)
{
    const struct {
        const char* what;
        unsigned long request;
        uint32_t id;
        int32_t value;
        int err;
        uint32_t error_idx;
    } cases[] = {
        {"try: menu index beyond the range", VIDIOC_TRY_EXT_CTRLS, trigger_mode, 5, ERANGE, 1},
        {"set: menu index beyond the range", VIDIOC_S_EXT_CTRLS, trigger_mode, 5, ERANGE, 2},
        {"try: menu index in a gap", VIDIOC_TRY_EXT_CTRLS, trigger_source, 2, EINVAL, 1},
        {"set: menu index in a gap", VIDIOC_S_EXT_CTRLS, trigger_source, 2, EINVAL, 2},
        {"get: write-only button", VIDIOC_G_EXT_CTRLS, trigger_software, 0, EACCES, 2},
        {"get: unknown control", VIDIOC_G_EXT_CTRLS, 0x00981fff, 0, EINVAL, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        v4l2_ext_control ctrls[2]{};
        ctrls[0].id = gain;
        ctrls[0].value = 1;
        ctrls[1].id = c.id;
        ctrls[1].value = c.value;
        v4l2_ext_controls ec{};
        ec.count = 2;
        ec.controls = ctrls;
        EXPECT_EQ(call(fd_.get(), c.request, &ec), c.err);
        EXPECT_EQ(ec.error_idx, c.error_idx);
    }
    v4l2_control out_of_range{trigger_mode, -1};
    EXPECT_EQ(call(fd_.get(), VIDIOC_S_CTRL, &out_of_range), ERANGE);
}

TEST_F(SimV4l2Rules, OldStylePrivateIdsReachTheUserControls)
{
    v4l2_queryctrl q{};
    q.id = V4L2_CID_PRIVATE_BASE;
    ASSERT_EQ(call(fd_.get(), VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(q.id, uint32_t(V4L2_CID_PRIVATE_BASE)); // answers to the ID asked
    EXPECT_STREQ(reinterpret_cast<const char*>(q.name), "Trigger Mode");
    EXPECT_EQ(q.step, 1); // a menu steps by one

    v4l2_querymenu m{};
    m.id = V4L2_CID_PRIVATE_BASE;
    m.index = 1;
    ASSERT_EQ(call(fd_.get(), VIDIOC_QUERYMENU, &m), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.name), "On");

    v4l2_control c{V4L2_CID_PRIVATE_BASE, 1};
    ASSERT_EQ(call(fd_.get(), VIDIOC_S_CTRL, &c), 0);
    int32_t value = -1;
    ASSERT_EQ(get_ctrl(fd_.get(), trigger_mode, value), 0);
    EXPECT_EQ(value, 1);
}

TEST_F(SimV4l2Rules, UnofferedCallsFailAsOnACaptureNode)
{
    // An ioctl nobody defined: ENOTTY even without an argument.
    EXPECT_EQ(call(fd_.get(), _IOWR('V', 250, int), nullptr), ENOTTY);
    char byte;
    errno = 0;
    EXPECT_EQ(::read(fd_.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(::write(fd_.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
