// SPDX-License-Identifier: LGPL-2.1-or-later
// The virtual driver under several threads at once: calls on virtual nodes and
// calls it only passes on to libc, while another thread rewrites the
// configuration. Races show under the thread checker; a plain build checks that
// every call ends with a result a real driver could give and nothing leaks.
#include "fd_ballast.h"
#include "v4l2_client.h"
#include "watchdog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

using namespace kavo_test;
using nlohmann::json;

namespace
{

// What one thread saw that no driver may answer.
struct findings {
    std::vector<std::string> unexpected;
    void check(bool ok, const std::string& what, int err)
    {
        if (!ok)
            unexpected.push_back(what + ": " + std::strerror(err));
    }
};

// Calls that are none of the driver's business; their libc entry points are
// looked up the first time any thread makes them.
void pass_through_calls(findings& f)
{
    struct stat st {
    };
    struct statx sx {
    };
    f.check(::faccessat(AT_FDCWD, "/", F_OK, 0) == 0, "faccessat /", errno);
    f.check(::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx) == 0, "statx /", errno);
    f.check(::lstat("/", &st) == 0, "lstat /", errno);
    int p[2];
    if (::pipe(p) != 0)
        return f.check(false, "pipe", errno);
    fd_owner r(p[0]), w(p[1]);
    fd_owner spare(::fcntl(r.get(), F_DUPFD_CLOEXEC, 0));
    f.check(bool(spare), "fcntl F_DUPFD_CLOEXEC", errno);
    f.check(::dup3(w.get(), spare.get(), O_CLOEXEC) == spare.get(), "dup3", errno);
    if (FILE* file = std::fopen("/proc/self/stat", "r"))
        std::fclose(file);
    else
        f.check(false, "fopen /proc/self/stat", errno);
}

// A camera that comes and goes: every failure must say that it is gone.
void come_and_go_calls(findings& f)
{
    struct stat st {
    };
    const int listed = ::stat("/dev/video1", &st);
    f.check(listed == 0 || errno == ENOENT, "stat /dev/video1", errno);
    fd_owner fd = open_node("video1");
    if (!fd)
        return f.check(errno == ENOENT, "open video1", errno);
    const std::set<int> gone = {0, ENODEV};
    v4l2_capability cap{};
    int err = xcall(fd.get(), VIDIOC_QUERYCAP, &cap);
    f.check(gone.count(err), "QUERYCAP", err);
    int32_t gain = 0;
    err = get_ctrl(fd.get(), 0x009a2009, gain);
    f.check(gone.count(err), "G_CTRL", err);
    f.check(set_ctrl32(fd.get(), 0x009a2009, 7) == 0 || errno == ENODEV, "S_EXT_CTRLS", errno);
    f.check(::fstat(fd.get(), &st) == 0, "fstat", errno);
    fd_owner copy(::dup(fd.get()));
    f.check(bool(copy), "dup", errno);
    if (FILE* name = std::fopen("/sys/class/video4linux/video1/name", "r"))
        std::fclose(name);
    // Closed by hand to see the driver's answer; released first, so that the
    // owner does not close the number again once another thread reuses it.
    f.check(::close(copy.release()) == 0, "close dup", errno);
}

// A camera that stays: it streams throughout.
void streaming_calls(findings& f, std::atomic<int>& frames)
{
    fd_owner fd = open_node("video0");
    if (!fd)
        return f.check(false, "open video0", errno);
    mmap_buffers bufs(fd.get(), 2);
    int err = stream(fd.get(), true);
    f.check(err == 0, "STREAMON", err);
    for (int n = 0; n < 3 && err == 0; ++n) {
        v4l2_buffer b;
        err = dequeue(fd.get(), b);
        f.check(err == 0, "DQBUF", err);
        if (err == 0) {
            ++frames;
            err = queue(fd.get(), b.index);
            f.check(err == 0, "QBUF", err);
        }
    }
    err = stream(fd.get(), false);
    f.check(err == 0, "STREAMOFF", err);
}

TEST(SimThreads, CallsFromManyThreadsWhileTheConfigurationChanges)
{
    SKIP_WITHOUT_SIM();
    json steady = small_camera("video0");
    json a = small_camera("video1"), b = small_camera("video1");
    b["serial"] = "4711";
    const json configs[] = {unpaced({steady, a}), unpaced({steady}), unpaced({steady, b})};
    kavo_test::sim_config cfg(configs[0]);
    const size_t descriptors_before = kavo_test::open_descriptor_count();

    constexpr int workers = 4, rounds = 150, rewrites = 60;
    std::vector<findings> seen(workers);
    std::atomic<int> frames{0};
    within_watchdog("threads racing a rewrite", [&] {
        // All threads start at once, so that first calls coincide.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        std::vector<std::thread> threads;
        for (int t = 0; t < workers; ++t)
            threads.emplace_back([&, t] {
                start.wait();
                for (int n = 0; n < rounds; ++n) {
                    pass_through_calls(seen[t]);
                    if (t == 0)
                        streaming_calls(seen[t], frames);
                    else
                        come_and_go_calls(seen[t]);
                }
            });
        threads.emplace_back([&] {
            start.wait();
            for (int n = 1; n <= rewrites; ++n)
                cfg.rewrite(configs[n % 3]);
        });
        go.set_value();
        for (auto& t : threads)
            t.join();
    });

    for (int t = 0; t < workers; ++t)
        EXPECT_EQ(seen[t].unexpected, std::vector<std::string>{}) << "thread " << t;
    EXPECT_EQ(frames.load(), 3 * rounds);
    // Every open file of the driver (its readiness pipes, buffer memory, sysfs
    // files) went away with the last descriptor that referred to it.
    EXPECT_EQ(kavo_test::open_descriptor_count(), descriptors_before);
}

// STREAMOFF waits for the frame being written; a REQBUFS from another thread
// while it waits must not free the buffer under the writer.
TEST(SimThreads, BuffersOutliveTheFrameBeingWritten)
{
    SKIP_WITHOUT_SIM();
    json cam = small_camera();
    cam["modes"] = json::parse(R"([{ "width": 2048, "height": 1024, "pixel_format": "XR24",
                                     "framerate_factor": 1000000, "max_fps": 120.0 }])");
    kavo_test::sim_config cfg(unpaced({cam}));
    fd_owner fd = open_node("video0");
    fd_owner other(::dup(fd.get())); // the same open file, used by a second thread
    ASSERT_TRUE(other);
    ASSERT_EQ(request_buffers(fd.get(), 2), 0);

    findings streamer, freer;
    within_watchdog("streamoff racing reqbufs", [&] {
        std::atomic<bool> done{false};
        std::thread second([&] {
            while (!done) {
                const int err = request_buffers(other.get(), 2);
                freer.check(err == 0 || err == EBUSY, "REQBUFS", err);
            }
        });
        for (int n = 0; n < 40; ++n) {
            int err = stream(fd.get(), true);
            streamer.check(err == 0, "STREAMON", err);
            if (err)
                continue;
            // Streaming, the buffers stay as they are (REQBUFS gets EBUSY).
            for (uint32_t i = 0; i < 2; ++i) {
                err = queue(fd.get(), i);
                streamer.check(err == 0, "QBUF", err);
            }
            // Once the first frame is done, the second one is being written.
            v4l2_buffer b;
            err = dequeue(fd.get(), b);
            streamer.check(err == 0, "DQBUF", err);
            err = stream(fd.get(), false);
            streamer.check(err == 0, "STREAMOFF", err);
        }
        done = true;
        second.join();
    });
    EXPECT_EQ(streamer.unexpected, std::vector<std::string>{});
    EXPECT_EQ(freer.unexpected, std::vector<std::string>{});
}

} // namespace
