// SPDX-License-Identifier: LGPL-2.1-or-later
// How the virtual nodes look in the file system.
#include "nodes.h"

#include "libc.h"
#include "sim.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tegracam_sim
{
namespace
{

// Makes virtual cameras look like real video nodes to programs that read sysfs, stat a node or
// list /dev. A path or descriptor is first matched by its form, then resolved to a camera or open
// instance under the state lock, and the answer is built from that camera's configuration.
// Listings work differently: overlay_dev copies the node names into a slot of a table guarded by
// dir_lock, overlay_readdir adds them after the real entries, and forget_overlay frees the slot.
// An overlay therefore has to be set up before the first read and dropped before the directory is
// closed.
constexpr unsigned video_major = 81;

// Content of a sysfs attribute of a virtual node (what v4l2-ctl and udev-less
// tools read to tell a video node from others); false when path is none of ours.
bool sysfs_content(const char* path, std::string& content)
{
    if (!path)
        return false;
    const char* rest = nullptr;
    unsigned number = 0;
    char sep = 0;
    int used = 0;
    // %n does not count towards sscanf's result, so 2 means that the number and the separator were
    // read. For "/sys/dev/char/81:3/name" number is 3 and used points just past the slash, which
    // leaves "name" in rest.
    if (std::sscanf(path, "/sys/dev/char/81:%u%c%n", &number, &sep, &used) == 2 && sep == '/')
        rest = path + used;
    else if (std::sscanf(path, "/sys/class/video4linux/video%u%c%n", &number, &sep, &used) == 2 &&
             sep == '/')
        rest = path + used;
    if (!rest)
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    check_config();
    std::shared_ptr<camera> cam = find_camera("video" + std::to_string(number));
    if (!cam)
        return false;
    const std::string n = std::to_string(number);
    if (std::strcmp(rest, "uevent") == 0)
        content = "MAJOR=81\nMINOR=" + n + "\nDEVNAME=video" + n + "\n";
    else if (std::strcmp(rest, "name") == 0)
        content = "vi-output, " + cam->cfg.model + " " + cam->cfg.node + "\n";
    else if (std::strcmp(rest, "dev") == 0)
        content = "81:" + n + "\n";
    else if (std::strcmp(rest, "index") == 0)
        content = "0\n";
    else
        return false;
    return true;
}

void fill_stat(const camera& cam, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);
    // overlay_readdir reports the same inode number, so a listing and a stat agree: video3 is
    // 0x5e0003 in both.
    st->st_ino = 0x5e0000 + cam.cfg.number;
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_uid = 0;
    st->st_gid = 44; // the video group
    st->st_rdev = makedev(video_major, cam.cfg.number);
    st->st_blksize = 4096;
    // The plug time comes from the configuration file's modification time, so separate processes
    // report equal times.
    st->st_atim = st->st_mtim = st->st_ctim = cam.plugged;
}

// ---- /dev listing --------------------------------------------------------

struct dir_overlay {
    DIR* dir = nullptr;
    // Node names as they were when the listing was opened; cameras plugged or unplugged later do
    // not change it.
    std::vector<std::string> extra;
    size_t next = 0;
    // Handed out by pointer, so an entry holds only until the next virtual one is read or the
    // overlay is forgotten.
    struct dirent ent;
};
std::mutex dir_lock; // guards dirs
// A null slot is free; the table owns the overlays but not their DIR streams.
dir_overlay* dirs[64];

// As with the state lock: a child forked while another thread was reading a
// listing of /dev would otherwise find dir_lock held for good, and readdir of any
// directory waits for it.
__attribute__((constructor)) void register_dir_fork_handlers()
{
    pthread_atfork([] { dir_lock.lock(); }, [] { dir_lock.unlock(); }, [] { dir_lock.unlock(); });
}

// The caller holds dir_lock, and keeps it for as long as it uses the result.
dir_overlay* find_overlay(DIR* d)
{
    for (auto* o : dirs)
        if (o && o->dir == d)
            return o;
    return nullptr;
}

} // namespace

std::string node_of_path(const char* path)
{
    if (!path || std::strncmp(path, "/dev/video", 10) != 0)
        return {};
    const char* digits = path + 10;
    size_t n = std::strlen(digits);
    // One to four digits and nothing after them: "/dev/video3" passes, "/dev/video",
    // "/dev/video12345" and "/dev/video0/x" do not.
    if (n == 0 || n > 4 || std::strspn(digits, "0123456789") != n)
        return {};
    return std::string(path + 5);
}

int sysfs_open(const char* path)
{
    std::string content;
    if (!sysfs_content(path, content))
        return -2;
    // An in-memory file gives the program an ordinary descriptor that the kernel itself can read,
    // seek and close.
    unique_fd fd(memfd_create("tegracam-sim-sysfs", MFD_CLOEXEC));
    if (!fd)
        return -1;
    // Writing leaves the offset at the end; without the rewind the program's first read would
    // report end of file.
    if (real::write(fd.get(), content.data(), content.size()) !=
            static_cast<ssize_t>(content.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        errno = EIO;
        return -1;
    }
    return fd.release();
}

FILE* sysfs_fopen(const char* path, const char* mode)
{
    // Checked before sysfs_open takes the state lock, so other paths and writing modes cost next
    // to nothing.
    if (!path || std::strncmp(path, "/sys/", 5) != 0 || !mode || mode[0] != 'r' ||
        std::strchr(mode, '+'))
        return nullptr;
    unique_fd fd(sysfs_open(path));
    if (!fd)
        return nullptr;
    FILE* f = fdopen(fd.get(), "r");
    if (f)
        fd.release(); // the stream owns it now
    return f;
}

bool stat_path(const char* path, struct stat* st)
{
    std::string node = node_of_path(path);
    if (node.empty())
        return false;
    std::unique_lock<std::mutex> lock(state_lock());
    check_config();
    std::shared_ptr<camera> cam = find_camera(node);
    if (!cam)
        return false;
    fill_stat(*cam, st);
    return true;
}

bool stat_fd(int fd, struct stat* st)
{
    if (!maybe_virtual(fd))
        return false;
    // inst is a plain pointer, so the result is filled in before the lock is released.
    std::unique_lock<std::mutex> lock(state_lock());
    instance* inst = lookup(fd, lock);
    if (!inst)
        return false;
    fill_stat(*inst->cam, st);
    return true;
}

void stat_to_statx(const struct stat& st, struct statx* sx)
{
    std::memset(sx, 0, sizeof *sx);
    sx->stx_mask = STATX_BASIC_STATS;
    sx->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    sx->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    sx->stx_uid = st.st_uid;
    sx->stx_gid = st.st_gid;
    sx->stx_mode = static_cast<uint16_t>(st.st_mode);
    sx->stx_ino = st.st_ino;
    // One source is enough, as fill_stat sets all three times alike.
    sx->stx_atime.tv_sec = sx->stx_mtime.tv_sec = sx->stx_ctime.tv_sec = st.st_mtim.tv_sec;
    sx->stx_rdev_major = major(st.st_rdev);
    sx->stx_rdev_minor = minor(st.st_rdev);
    sx->stx_dev_major = major(st.st_dev);
    sx->stx_dev_minor = minor(st.st_dev);
}

bool is_dev_dir(const char* name)
{
    return name && (std::strcmp(name, "/dev") == 0 || std::strcmp(name, "/dev/") == 0);
}

bool is_dev_dir(int fd)
{
    struct stat dir {
    }, dev{};
    // Comparing device and inode recognises /dev however it was opened, through a relative path or
    // a symlink too.
    return real::fstat(fd, &dir) == 0 && real::stat("/dev", &dev) == 0 &&
           dir.st_dev == dev.st_dev && dir.st_ino == dev.st_ino;
}

DIR* overlay_dev(DIR* d)
{
    std::unique_ptr<dir_overlay> o;
    try {
        o = std::make_unique<dir_overlay>();
        o->dir = d;
        // Released at the end of the try block, before dir_lock is taken, so the two locks are
        // never nested here.
        std::unique_lock<std::mutex> lock(state_lock());
        check_config();
        for (const auto& cam : state().cameras)
            o->extra.push_back(cam->cfg.node);
    } catch (const std::exception&) {
        return d; // out of memory: list only the real nodes
    }
    std::unique_lock<std::mutex> lock(dir_lock);
    for (auto& slot : dirs)
        if (!slot) {
            slot = o.release();
            return d;
        }
    return d; // too many listings open at once: this one shows only real nodes
}

struct dirent* overlay_readdir(DIR* d, struct dirent* (*real_readdir)(DIR*))
{
    std::unique_lock<std::mutex> lock(dir_lock);
    dir_overlay* o = find_overlay(d);
    if (!o) {
        // Other directories are read without the lock, so a slow one does not hold up every
        // listing.
        lock.unlock();
        return real_readdir(d);
    }
    // The lock stays held here, since forget_overlay could otherwise free o in mid-read. A real
    // entry with a virtual node's name is skipped, so that name appears once.
    while (struct dirent* e = real_readdir(d)) {
        bool shadowed = false;
        for (const auto& name : o->extra)
            shadowed = shadowed || name == e->d_name;
        if (!shadowed)
            return e;
    }
    if (o->next >= o->extra.size())
        return nullptr;
    const std::string& name = o->extra[o->next++];
    std::memset(&o->ent, 0, sizeof o->ent);
    // Skips the five letters of "video" to reach the number.
    o->ent.d_ino = 0x5e0000 + std::strtoul(name.c_str() + 5, nullptr, 10);
    o->ent.d_off = static_cast<off_t>(0x7e000000 + o->next);
    o->ent.d_reclen = sizeof o->ent;
    o->ent.d_type = DT_CHR;
    std::snprintf(o->ent.d_name, sizeof o->ent.d_name, "%s", name.c_str());
    return &o->ent;
}

// Has to run before the real closedir: a later opendir may get the same address and would then
// match the stale slot.
void forget_overlay(DIR* d)
{
    std::unique_lock<std::mutex> lock(dir_lock);
    for (auto& slot : dirs)
        if (slot && slot->dir == d) {
            delete slot;
            slot = nullptr;
        }
}

int scan_dev(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
             int (*compar)(const struct dirent**, const struct dirent**))
{
    REAL(DIR * (*)(const char*), opendir);
    REAL(struct dirent * (*)(DIR*), readdir);
    REAL(int (*)(DIR*), closedir);
    DIR* d = real_opendir(dir);
    if (!d)
        return -1;
    overlay_dev(d);
    size_t n = 0, cap = 0;
    struct dirent** out = nullptr;
    while (struct dirent* e = overlay_readdir(d, real_readdir)) {
        if (filter && !filter(e))
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 32;
            auto* grown = static_cast<struct dirent**>(std::realloc(out, cap * sizeof *out));
            if (!grown)
                break;
            out = grown;
        }
        // Each entry needs its own copy, because the next read may overwrite it. The caller frees
        // the copies and the array, as with scandir.
        auto* copy = static_cast<struct dirent*>(std::malloc(sizeof *e));
        if (!copy)
            break;
        std::memcpy(copy, e, sizeof *e);
        out[n++] = copy;
    }
    forget_overlay(d);
    real_closedir(d);
    if (compar && n > 1)
        std::qsort(out, n, sizeof *out,
                   reinterpret_cast<int (*)(const void*, const void*)>(compar));
    *list = out;
    return static_cast<int>(n);
}

} // namespace tegracam_sim
