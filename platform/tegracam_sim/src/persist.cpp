// SPDX-License-Identifier: LGPL-2.1-or-later
// The values live in one small text file per configuration:
//
//   tegracam_sim controls 1
//   config 8c1f0e2a9d3b4c55          (a hash of the configuration's text)
//   video0 0x009a2009 45             (node, control ID, value)
//
// under $TEGRACAM_SIM_STATE (a directory; "off" keeps nothing), by default
// $XDG_RUNTIME_DIR/tegracam_sim or /tmp/tegracam_sim-<uid>. A file written for
// another text of the configuration counts as empty.
#include "persist.h"

#include "ids.h"
#include "sim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

namespace tegracam_sim
{

namespace
{

using saved_values = std::map<std::pair<std::string, uint32_t>, int64_t>;

struct persist_state {
    std::string config_path;
    std::string config_hash;
    // The file as we last read or wrote it, to notice another process's writes.
    std::string seen_file;
    timespec seen_mtime{};
    ino_t seen_ino = 0;
    off_t seen_size = -1;
};

persist_state& pstate()
{
    static persist_state* s = new persist_state; // outlives static destruction, as state() does
    return *s;
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex64(uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
    return buf;
}

std::string state_dir()
{
    const char* env = std::getenv("TEGRACAM_SIM_STATE");
    if (env && *env)
        return std::string(env) == "off" ? std::string() : std::string(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/tegracam_sim";
    return "/tmp/tegracam_sim-" + std::to_string(getuid());
}

// Empty when nothing is kept.
std::string state_file()
{
    const std::string dir = state_dir();
    if (dir.empty() || pstate().config_hash.empty())
        return {};
    const std::string& path = pstate().config_path;
    return dir + "/" + (path.empty() ? std::string("built-in") : hex64(fnv1a(path))) + ".controls";
}

// Only what a program sets on purpose: the camera's own controls of the
// configuration with a plain value, and of the driver's stream controls the
// preferred stride, which the channel driver keeps until it is written again.
bool kept(const camera& cam, const control_state& st)
{
    if (st.cfg.id == cid::preferred_stride)
        return true;
    bool configured = false;
    for (const auto& c : cam.cfg.controls)
        configured = configured || c.id == st.cfg.id;
    return configured && !has_payload(st.cfg) && st.cfg.type != V4L2_CTRL_TYPE_BUTTON &&
           st.cfg.type != V4L2_CTRL_TYPE_CTRL_CLASS && !(st.cfg.flags & V4L2_CTRL_FLAG_READ_ONLY);
}

bool read_text(const std::string& path, std::string& text)
{
    unique_fd fd(real::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = real::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        text.append(buf, static_cast<size_t>(n));
    }
}

saved_values load(const std::string& path)
{
    saved_values values;
    std::string text;
    if (!read_text(path, text))
        return values;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "tegracam_sim controls 1")
        return values;
    if (!std::getline(in, line) || line != "config " + pstate().config_hash)
        return values;
    while (std::getline(in, line)) {
        char node[64];
        unsigned id = 0;
        long long value = 0;
        if (std::sscanf(line.c_str(), "%63s %x %lld", node, &id, &value) == 3)
            values[{node, id}] = value;
    }
    return values;
}

void remember_stamp(const std::string& path)
{
    persist_state& s = pstate();
    struct stat st {
    };
    s.seen_file = path;
    if (real::stat(path.c_str(), &st) == 0) {
        s.seen_mtime = st.st_mtim;
        s.seen_ino = st.st_ino;
        s.seen_size = st.st_size;
    } else {
        s.seen_mtime = {};
        s.seen_ino = 0;
        s.seen_size = -1;
    }
}

bool write_all(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t n = real::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Sets the values kept for this camera; true when any changed.
bool apply_saved(camera& cam, const saved_values& values)
{
    bool changed = false;
    for (const auto& [key, value] : values) {
        if (key.first != cam.cfg.node)
            continue;
        control_state* st = find_control(cam, key.second);
        int64_t v = value;
        if (!st || !kept(cam, *st) || validate(st->cfg, v) != 0 || st->value == v)
            continue;
        st->value = v;
        control_written(cam, st->cfg.id);
        changed = true;
    }
    return changed;
}

} // namespace

void select_saved_controls(const std::string& config_path, const std::string& config_text)
{
    persist_state& s = pstate();
    s.config_path = config_path;
    s.config_hash = hex64(fnv1a(config_text));
    s.seen_file.clear();
}

void restore_controls(camera& cam)
{
    const std::string path = state_file();
    if (path.empty())
        return;
    apply_saved(cam, load(path));
}

void refresh_saved_controls()
{
    const std::string path = state_file();
    if (path.empty())
        return;
    persist_state& s = pstate();
    struct stat st {
    };
    const bool exists = real::stat(path.c_str(), &st) == 0;
    if (s.seen_file == path && (exists ? s.seen_size == st.st_size && s.seen_ino == st.st_ino &&
                                             s.seen_mtime.tv_sec == st.st_mtim.tv_sec &&
                                             s.seen_mtime.tv_nsec == st.st_mtim.tv_nsec
                                       : s.seen_size == -1))
        return;
    remember_stamp(path);
    const saved_values values = load(path);
    for (auto& cam : state().cameras)
        apply_saved(*cam, values);
}

void save_control(const camera& cam, uint32_t id)
{
    const control_state* st = find_control(cam, id);
    const std::string path = state_file();
    if (!st || !kept(cam, *st) || path.empty())
        return;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    // Programs writing at once each keep their own value, none loses another's.
    unique_fd lock(real::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0)
        return;
    saved_values values = load(path);
    values[{cam.cfg.node, st->cfg.id}] = st->value;
    std::string text = "tegracam_sim controls 1\nconfig " + pstate().config_hash + "\n";
    for (const auto& [key, value] : values) {
        char line[128];
        std::snprintf(line, sizeof line, "%s 0x%08x %lld\n", key.first.c_str(), key.second,
                      static_cast<long long>(value));
        text += line;
    }
    const std::string temp = path + ".new";
    unique_fd out(real::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !write_all(out.get(), text))
        return;
    out.reset();
    // Our next look takes in what the others wrote meanwhile, too.
    ::rename(temp.c_str(), path.c_str());
}

} // namespace tegracam_sim
