// SPDX-License-Identifier: LGPL-2.1-or-later
// Trigger mode of the virtual driver, as a raw V4L2 client sees it.
#include "v4l2_client.h"
#include "watchdog.h"

#include <poll.h>

#include <ctime>
#include <future>

using namespace kavo_test;
using nlohmann::json;

namespace
{

constexpr uint32_t trigger_mode = 0x00981001;
constexpr uint32_t trigger_software = 0x00981003;

// CLOCK_MONOTONIC in whole microseconds, as the driver stamps its frames.
uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec)) / 1000 * 1000;
}

int press(int fd)
{
    return set_ctrl32(fd, trigger_software, 1);
}

bool frame_waiting(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(SimTrigger, EachPressGivesExactlyOneFrame)
{
    SKIP_WITHOUT_SIM();
    for (const char* pace : {"unpaced", "realtime"}) {
        SCOPED_TRACE(pace);
        json cfg = unpaced({small_camera()});
        cfg["pace"] = pace;
        kavo_test::sim_config sim(cfg);
        fd_owner fd = open_node("video0");
        ASSERT_TRUE(fd);
        // Presses while the camera does not wait for one are lost, as on a sensor.
        ASSERT_EQ(press(fd.get()), 0);
        ASSERT_EQ(set_ctrl32(fd.get(), trigger_mode, 1), 0);
        ASSERT_EQ(press(fd.get()), 0);
        mmap_buffers bufs(fd.get(), 4);
        ASSERT_EQ(stream(fd.get(), true), 0);

        within_watchdog("frames after presses", [&] {
            uint32_t sequence = 0;
            for (int presses : {1, 1, 3, 2}) {
                const uint64_t pressed_at = now_ns();
                for (int i = 0; i < presses; ++i) {
                    v4l2_control c{trigger_software, 0}; // the older call presses too
                    ASSERT_EQ(i % 2 ? xcall(fd.get(), VIDIOC_S_CTRL, &c) : press(fd.get()), 0);
                }
                for (int i = 0; i < presses; ++i) {
                    v4l2_buffer b;
                    ASSERT_EQ(dequeue(fd.get(), b), 0);
                    // Exposed after the press, not lying ready before it.
                    EXPECT_GE(timestamp_ns(b), pressed_at);
                    EXPECT_EQ(b.sequence, sequence++);
                    ASSERT_EQ(queue(fd.get(), b.index), 0);
                }
            }
        });
        EXPECT_FALSE(frame_waiting(fd.get()));

        // A DQBUF waiting for a press ends with STREAMOFF; trigger mode off runs freely.
        within_watchdog("waiting for a press, then running freely", [&] {
            auto waiter = std::async(std::launch::async, [&] {
                v4l2_buffer b;
                return dequeue(fd.get(), b);
            });
            EXPECT_EQ(stream(fd.get(), false), 0);
            EXPECT_EQ(waiter.get(), EINVAL);
            ASSERT_EQ(set_ctrl32(fd.get(), trigger_mode, 0), 0);
            for (uint32_t i = 0; i < 4; ++i)
                ASSERT_EQ(queue(fd.get(), i), 0);
            ASSERT_EQ(stream(fd.get(), true), 0);
            for (int n = 0; n < 6; ++n) {
                v4l2_buffer b;
                ASSERT_EQ(dequeue(fd.get(), b), 0);
                ASSERT_EQ(queue(fd.get(), b.index), 0);
            }
        });
    }
}

} // namespace
