// SPDX-License-Identifier: LGPL-2.1-or-later
// What the virtual driver refuses to take as its configuration, and the one
// line it prints then: the file and the reason, or the key at fault.
#include "v4l2_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using namespace kavo_test;

namespace
{

bool any_video_node()
{
    bool found = false;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d))
            found = found || std::string(e->d_name).rfind("video", 0) == 0;
        closedir(d);
    }
    return found;
}

// Points the driver at `path`, lists /dev, and gives what it printed on
// standard error meanwhile.
std::string load_and_capture_stderr(const std::string& path, bool& cameras)
{
    const char* previous = std::getenv("TEGRACAM_SIM_CONFIG");
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    char log_path[] = "/tmp/kavo-sim-stderr-XXXXXX";
    const int log = mkstemp(log_path);
    std::fflush(stderr);
    const int kept = dup(2);
    dup2(log, 2);
    setenv("TEGRACAM_SIM_CONFIG", path.c_str(), 1);
    cameras = any_video_node();
    std::fflush(stderr);
    dup2(kept, 2);
    close(kept);
    close(log);
    if (saved)
        setenv("TEGRACAM_SIM_CONFIG", saved->c_str(), 1);
    else
        unsetenv("TEGRACAM_SIM_CONFIG");
    std::ifstream in(log_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(log_path);
    return text;
}

std::string write_temp(const std::string& text)
{
    char path[] = "/tmp/kavo-sim-cfg-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    return path;
}

// Valid JSON padded with blanks to exactly `size` bytes.
std::string padded(size_t size)
{
    std::string text = R"({"cameras": [{"node": "video0"}]})";
    text.insert(1, size - text.size(), ' ');
    return text;
}

struct refusal {
    const char* name;
    std::string text; // written to a temporary file, unless `path` is given
    std::string path; // an existing path that is no regular file
    std::string reason;
};

TEST(SimConfig, RefusesWhatIsNoUsableConfigurationWithOneLine)
{
    SKIP_WITHOUT_SIM();
    char fifo[] = "/tmp/kavo-sim-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string dir = fifo;
    const std::string fifo_path = dir + "/cams.json";
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);

    const refusal cases[] = {
        {"directory", "", dir, "not a regular file"},
        {"fifo", "", fifo_path, "not a regular file"},
        {"endless device", "", "/dev/zero", "not a regular file"},
        {"over 1 MiB", padded((1 << 20) + 1), "", "larger than 1 MiB (1048577 bytes)"},
        {"duplicate top-level key", R"({"pace": "unpaced", "cameras": [], "pace": "realtime"})", "",
         "duplicate key \"pace\""},
        {"duplicate camera key",
         R"({"cameras": [{"node": "video0"}, {"node": "video1", "serial": "1", "serial": "2"}]})",
         "", "duplicate key \"cameras[1].serial\""},
        {"duplicate fault key",
         R"({"cameras": [{"node": "video0", "faults": {"eintr_every": 2, "eintr_every": 0}}]})", "",
         "duplicate key \"cameras[0].faults.eintr_every\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path.empty() ? write_temp(c.text) : c.path;
        bool cameras = true;
        const std::string said = load_and_capture_stderr(path, cameras);
        EXPECT_EQ(said, "tegracam_sim: " + path + ": " + c.reason + "; no virtual cameras\n");
        EXPECT_FALSE(cameras);
        if (c.path.empty())
            unlink(path.c_str());
    }
    unlink(fifo_path.c_str());
    rmdir(dir.c_str());
}

// The same keys in different objects are no duplicates, and exactly 1 MiB is
// still taken.
TEST(SimConfig, TakesRepeatedKeysOfDifferentObjectsAndOneMiB)
{
    SKIP_WITHOUT_SIM();
    for (const std::string& text :
         {padded(1 << 20), std::string(R"({"cameras": [{"node": "video0", "serial": "1"},)"
                                       R"( {"node": "video1", "serial": "2"}]})")}) {
        const std::string path = write_temp(text);
        bool cameras = false;
        EXPECT_EQ(load_and_capture_stderr(path, cameras), "");
        EXPECT_TRUE(cameras);
        unlink(path.c_str());
    }
}

} // namespace
