// SPDX-License-Identifier: LGPL-2.1-or-later
// The trace file and the words it is written in.
#include "trace.h"

#include "formats.h"
#include "libc.h"
#include "sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tegracam_sim
{
namespace
{

struct errno_entry {
    const char* name;
    int value;
};
const errno_entry errnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EINTR", EINTR},     {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},         {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},       {"EBUSY", EBUSY},     {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENFILE", ENFILE},       {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},         {"ERANGE", ERANGE},   {"EPROTO", EPROTO},
    {"EROFS", EROFS},   {"ETIMEDOUT", ETIMEDOUT}, {"ENOTSUP", ENOTSUP}, {"ENOSYS", ENOSYS},
};

// Set on the driver's own threads. They never call getenv(): a test thread's
// setenv() may move the environment under them. They use the names that the
// application's threads last saw.
thread_local bool background_thread = false;

// Guarded by the state lock like everything else. Never destroyed: producer
// threads may trace during static destruction at exit.
std::string* const trace_path = new std::string;
unique_fd* const trace_file = new unique_fd;

} // namespace

void mark_background_thread()
{
    background_thread = true;
}

bool on_background_thread()
{
    return background_thread;
}

bool tracing()
{
    if (background_thread)
        return !trace_path->empty();
    const char* env = std::getenv("TEGRACAM_SIM_TRACE");
    if (env && *env)
        return true;
    if (!trace_path->empty()) {
        trace_file->reset();
        trace_path->clear();
    }
    return false;
}

void trace(const std::string& line)
{
    std::string name;
    if (on_background_thread())
        name = *trace_path;
    else if (const char* env = std::getenv("TEGRACAM_SIM_TRACE"))
        name = env;
    if (name.empty()) {
        trace_file->reset();
        trace_path->clear();
        return;
    }
    // A file removed and created again under the same name is a new trace.
    struct stat named {
    }, open_file{};
    bool same_file = *trace_file && *trace_path == name && real::stat(name.c_str(), &named) == 0 &&
                     real::fstat(trace_file->get(), &open_file) == 0 &&
                     named.st_ino == open_file.st_ino && named.st_dev == open_file.st_dev;
    if (!same_file) {
        if (on_background_thread())
            return; // only the application decides where a trace goes
        trace_file->reset(
            real::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        *trace_path = name;
        if (!*trace_file)
            return;
    }
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = real::write(trace_file->get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int errno_from_name(const std::string& name)
{
    for (const auto& e : errnos)
        if (name == e.name)
            return e.value;
    return 0;
}

const char* errno_name(int err)
{
    for (const auto& e : errnos)
        if (err == e.value)
            return e.name;
    return nullptr;
}

std::string errno_text(int err)
{
    if (err == 0)
        return "0";
    const char* name = errno_name(err);
    return name ? name : std::to_string(err);
}

trace_text& trace_text::num(const char* key, int64_t v)
{
    if (on_)
        text_.append(" ").append(key).append("=").append(std::to_string(v));
    return *this;
}

trace_text& trace_text::hex(const char* key, uint32_t v)
{
    if (on_) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", v);
        text_.append(" ").append(key).append("=").append(buf);
    }
    return *this;
}

trace_text& trace_text::fourcc(const char* key, uint32_t v)
{
    if (on_)
        text_.append(" ").append(key).append("=").append(fourcc_text(v));
    return *this;
}

trace_text& trace_text::word(const char* key, const char* v)
{
    if (on_)
        text_.append(" ").append(key).append("=").append(v);
    return *this;
}

trace_text& trace_text::quoted(const char* key, const std::string& v)
{
    if (on_)
        text_.append(" ").append(key).append("=\"").append(v).append("\"");
    return *this;
}

trace_text& trace_text::clear()
{
    text_.clear();
    return *this;
}

} // namespace tegracam_sim
