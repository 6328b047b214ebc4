// SPDX-License-Identifier: LGPL-2.1-or-later
// Each fault switch of the virtual driver, observed from a raw V4L2 client, and
// plugging and unplugging cameras by rewriting the configuration.
#include "v4l2_client.h"

#include <dirent.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

using namespace kavo_test;
using nlohmann::json;

namespace
{

// Puts the fault switches into one camera and wraps it with unpaced() as a whole configuration,
// fit for a new sim_config as well as for rewrite().
json faulty(json faults, json cam = small_camera())
{
    cam["faults"] = std::move(faults);
    return unpaced({cam});
}

// Lists /dev through opendir and readdir, as an ordinary program would. Names are copied because a
// dirent belongs to the stream and may be overwritten by the next readdir. If the directory cannot
// be opened the set is empty.
std::set<std::string> dev_nodes()
{
    std::set<std::string> out;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d))
            out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

bool listed(const std::string& node)
{
    return dev_nodes().count(node) != 0;
}

TEST(SimFaults, EveryNthIoctlIsInterruptedOnce)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(faulty({{"eintr_every", 3}}));
    fd_owner fd = open_node("video0");
    std::vector<int> results;
    for (int i = 0; i < 12; ++i) {
        v4l2_capability cap{};
        // Uses call rather than xcall, so that each EINTR lands in the results.
        results.push_back(call(fd.get(), VIDIOC_QUERYCAP, &cap));
    }
    // Calls 3, 7 and 11 are interrupted; the retry after each goes through.
    std::vector<int> expected(12, 0);
    // The retry is not counted, which makes the distance four calls instead of three: 3 fails, 4
    // is the retry, 5 and 6 pass, 7 fails. The indexes here start at 0.
    expected[2] = expected[6] = expected[10] = EINTR;
    EXPECT_EQ(results, expected);
}

TEST(SimFaults, EveryNthFrameCarriesTheErrorFlag)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(faulty({{"error_frame_every", 3}}));
    fd_owner fd = open_node("video0");
    mmap_buffers bufs(fd.get(), 3);
    ASSERT_EQ(stream(fd.get(), true), 0);
    std::vector<uint32_t> errors;
    for (int n = 0; n < 9; ++n) {
        v4l2_buffer b;
        // A damaged frame is still dequeued successfully; only its flag tells it apart.
        ASSERT_EQ(dequeue(fd.get(), b), 0);
        if (b.flags & V4L2_BUF_FLAG_ERROR)
            errors.push_back(b.sequence);
        // Handing each buffer back lets three buffers carry nine frames.
        ASSERT_EQ(queue(fd.get(), b.index), 0);
    }
    // Sequence numbers start at 0, so the third, sixth and ninth frames are 2, 5 and 8.
    EXPECT_EQ(errors, (std::vector<uint32_t>{2, 5, 8}));
}

TEST(SimFaults, AStalledCameraDeliversNothingMore)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(faulty({{"stall_after_frames", 3}}));
    // Non-blocking, so that the dequeue after the stall returns EAGAIN instead of waiting for a
    // frame that does not come.
    fd_owner fd = open_node("video0", O_RDWR | O_NONBLOCK);
    mmap_buffers bufs(fd.get(), 4);
    ASSERT_EQ(stream(fd.get(), true), 0);
    for (uint32_t n = 0; n < 3; ++n) {
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        v4l2_buffer b;
        ASSERT_EQ(dequeue(fd.get(), b), 0);
        EXPECT_EQ(b.sequence, n);
        ASSERT_EQ(queue(fd.get(), b.index), 0);
    }
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0); // buffers are queued, yet no frame comes
    v4l2_buffer b;
    EXPECT_EQ(dequeue(fd.get(), b), EAGAIN);

    // A new stream starts counting afresh.
    ASSERT_EQ(stream(fd.get(), false), 0);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(queue(fd.get(), i), 0);
    ASSERT_EQ(stream(fd.get(), true), 0);
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

TEST(SimFaults, EveryNthQbufFails)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(faulty({{"qbuf_fail_every", 2}}));
    fd_owner fd = open_node("video0");
    // The buffers are left unqueued, so the four calls below are the first the fault counts:
    // indexes 1 and 3 are the second and fourth and fail.
    mmap_buffers bufs(fd.get(), 4, false);
    std::vector<int> results;
    for (uint32_t i = 0; i < 4; ++i)
        results.push_back(queue(fd.get(), i));
    EXPECT_EQ(results, (std::vector<int>{0, EIO, 0, EIO}));
    v4l2_buffer q = make_buffer(1);
    ASSERT_EQ(xcall(fd.get(), VIDIOC_QUERYBUF, &q), 0);
    EXPECT_FALSE(q.flags & V4L2_BUF_FLAG_QUEUED); // a failed QBUF queues nothing
}

TEST(SimFaults, OpenFailsWithTheConfiguredErrno)
{
    SKIP_WITHOUT_SIM();
    for (const char* name : {"EACCES", "EBUSY"}) {
        SCOPED_TRACE(name);
        kavo_test::sim_config cfg(faulty({{"open_errno", name}}));
        // Cleared so that a value left by an earlier call cannot pass for the one set by open.
        errno = 0;
        fd_owner fd = open_node("video0");
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, std::string(name) == "EACCES" ? EACCES : EBUSY);
        EXPECT_TRUE(listed("video0")); // the node is there, only its open fails
    }
}

TEST(SimFaults, ListedControlsFailTheirReadsAndWritesWithEio)
{
    SKIP_WITHOUT_SIM();
    // Valid flag, manufacturer and Gain fail; Black Level beside them does not.
    kavo_test::sim_config cfg(
        faulty({{"fail_controls", {"0x00983014", "0x0098300d", 0x009a2009}}}));
    fd_owner fd = open_node("video0");
    ASSERT_TRUE(fd);

    int32_t value = 0;
    EXPECT_EQ(get_ctrl(fd.get(), 0x00983014, value), EIO);
    EXPECT_EQ(get_ctrl(fd.get(), 0x009a2009, value), EIO);
    v4l2_control set{0x009a2009, 5};
    // Gain is written both with a plain S_CTRL and through set_ctrl32, and the fault must catch
    // both ways.
    EXPECT_EQ(xcall(fd.get(), VIDIOC_S_CTRL, &set), EIO);
    EXPECT_EQ(set_ctrl32(fd.get(), 0x009a2009, 5), EIO);
    int err = 0;
    EXPECT_EQ(read_string(fd.get(), 0x0098300D, err), "");
    EXPECT_EQ(err, EIO);

    // A try and a query never reach the sensor.
    v4l2_ext_control tried{};
    tried.id = 0x009a2009;
    tried.value = 5;
    EXPECT_EQ(ext_call(fd.get(), VIDIOC_TRY_EXT_CTRLS, tried), 0);
    v4l2_query_ext_ctrl q{};
    q.id = 0x009a2009;
    EXPECT_EQ(xcall(fd.get(), VIDIOC_QUERY_EXT_CTRL, &q), 0);

    // err still holds EIO from the read above, so the check for 0 also shows that a successful
    // read resets it.
    EXPECT_EQ(read_string(fd.get(), 0x00983004, err), "10710286");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(set_ctrl32(fd.get(), 0x0098300f, 20), 0);
    EXPECT_EQ(get_ctrl(fd.get(), 0x0098300f, value), 0);
    EXPECT_EQ(value, 20);
}

TEST(SimFaults, UnplugAfterFramesMakesTheCameraVanish)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(faulty({{"unplug_after_frames", 3}}));
    fd_owner fd = open_node("video0");
    mmap_buffers bufs(fd.get(), 2);
    ASSERT_EQ(stream(fd.get(), true), 0);
    int frames = 0, err = 0;
    // Ten rounds at most, so the loop ends even if the camera never goes away. Any error ends it
    // earlier, and the one expected is ENODEV.
    for (int n = 0; n < 10 && err == 0; ++n) {
        v4l2_buffer b;
        if ((err = dequeue(fd.get(), b)) == 0) {
            ++frames;
            queue(fd.get(), b.index);
        }
    }
    EXPECT_EQ(err, ENODEV);
    // Three is an upper limit; the camera may vanish before the last frames have been dequeued.
    EXPECT_LE(frames, 3);
    EXPECT_FALSE(listed("video0"));
    v4l2_capability cap{};
    EXPECT_EQ(xcall(fd.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_FALSE(open_node("video0"));

    // Rewriting the configuration plugs it in again.
    cfg.rewrite(faulty({{"unplug_after_frames", 3}}));
    EXPECT_TRUE(listed("video0"));
    EXPECT_TRUE(open_node("video0"));
}

TEST(SimHotplug, ListingShowsConfiguredNodesBesideRealOnes)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera("video0"), small_camera("video12")}));
    auto nodes = dev_nodes();
    EXPECT_TRUE(nodes.count("video0"));
    EXPECT_TRUE(nodes.count("video12"));
    EXPECT_TRUE(nodes.count("null")); // real entries stay

    dirent** list = nullptr;
    // scandir allocates each entry as well as the array, and both have to be freed here.
    int n = scandir("/dev", &list, nullptr, alphasort);
    ASSERT_GT(n, 0);
    std::set<std::string> scanned;
    for (int i = 0; i < n; ++i) {
        scanned.insert(list[i]->d_name);
        free(list[i]);
    }
    free(list);
    EXPECT_TRUE(scanned.count("video12"));

    std::set<std::string> iterated; // std::filesystem lists through openat and fdopendir
    for (const auto& e : std::filesystem::directory_iterator("/dev"))
        iterated.insert(e.path().filename().string());
    EXPECT_TRUE(iterated.count("video12"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/video12"));

    struct stat st {
    };
    ASSERT_EQ(::stat("/dev/video12", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The minor number follows the node name: video12 is device 81:12.
    EXPECT_EQ(st.st_rdev, makedev(81, 12));
    EXPECT_EQ(::access("/dev/video12", R_OK | W_OK), 0);
}

TEST(SimHotplug, RemovedCameraFailsItsDescriptorsWithEnodev)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera("video0"), small_camera("video1")}));
    fd_owner gone = open_node("video1");
    fd_owner stays = open_node("video0");
    ASSERT_TRUE(gone);
    ASSERT_TRUE(stays);

    cfg.rewrite(unpaced({small_camera("video0")}));
    EXPECT_FALSE(listed("video1"));
    v4l2_capability cap{};
    EXPECT_EQ(xcall(gone.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    int32_t v;
    EXPECT_EQ(get_ctrl(gone.get(), 0x00983014, v), ENODEV);
    // An unchanged entry is the same camera: its descriptors keep working.
    EXPECT_EQ(xcall(stays.get(), VIDIOC_QUERYCAP, &cap), 0);
    // The descriptor is released first so that fd_owner does not close it a second time. Closing
    // must succeed even though the camera is gone.
    EXPECT_EQ(::close(gone.release()), 0);
}

TEST(SimHotplug, AChangedEntryIsANewCamera)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera("video0")}));
    fd_owner old = open_node("video0");
    json cam = small_camera("video0");
    // Only the serial differs. The node name is the same, yet the old descriptor must fail and a
    // new open must reach the new camera.
    cam["serial"] = "999";
    cfg.rewrite(unpaced({cam}));

    v4l2_capability cap{};
    EXPECT_EQ(xcall(old.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    fd_owner fresh = open_node("video0");
    int err = 0;
    EXPECT_EQ(read_string(fresh.get(), 0x00983004, err), "999");
}

TEST(SimHotplug, UnplugWakesAWaitingSelectAndDqbufFails)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera("video0")}));
    fd_owner fd = open_node("video0");
    mmap_buffers bufs(fd.get(), 2, false); // nothing queued: no frame can arrive
    ASSERT_EQ(stream(fd.get(), true), 0);

    // The future is declared after fd and bufs, so it is destroyed first, and its destructor waits
    // for the thread. The thread therefore cannot outlive the descriptor it uses by reference.
    auto waiter = std::async(std::launch::async, [&] {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd.get(), &set);
        timeval tv{10, 0}; // only keeps a broken driver from hanging the test
        int ready = ::select(fd.get() + 1, &set, nullptr, nullptr, &tv);
        v4l2_buffer b;
        return std::make_pair(ready, dequeue(fd.get(), b));
    });
    // Still waiting after 100 ms shows that the select did not return by itself before the unplug.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cfg.rewrite(unpaced({}));
    auto [ready, err] = waiter.get();
    // select must report the descriptor as ready, not time out with 0; the dequeue that follows
    // then gives the reason.
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(err, ENODEV);
}

TEST(SimHotplug, UnplugWakesABlockedDqbuf)
{
    SKIP_WITHOUT_SIM();
    kavo_test::sim_config cfg(unpaced({small_camera("video0")}));
    fd_owner fd = open_node("video0");
    mmap_buffers bufs(fd.get(), 2, false);
    ASSERT_EQ(stream(fd.get(), true), 0);
    // Here the thread waits inside the dequeue itself, on a descriptor opened without O_NONBLOCK,
    // so the unplug has to end a call already in progress.
    auto waiter = std::async(std::launch::async, [&] {
        v4l2_buffer b;
        return dequeue(fd.get(), b);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cfg.rewrite(unpaced({}));
    EXPECT_EQ(waiter.get(), ENODEV);
}

} // namespace
