// SPDX-License-Identifier: LGPL-2.1-or-later
#include "v4l2_helper.h"

#include "helper/gstlog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace linux_helper
{

// Wraps file descriptors, mappings, poll and V4L2 control calls so that failures come back as
// errno values instead of exceptions. The two owners, file and mapping, empty their source when
// moved, so a resource is released once. Control reads and writes go through xioctl, the extended
// ones with a request built by ext_request. Payloads of unknown size take two calls: the first
// fails with ENOSPC and yields the size, the second fetches the data.
file::file(file&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

file& file::operator=(file&& other) noexcept
{
    // Without this test, self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

file::~file()
{
    close();
}

void file::close()
{
    // A failed close still releases the descriptor; there is nothing to retry.
    if (fd_ != -1)
        ::close(std::exchange(fd_, -1));
}

helper::result<file> file::open_rw(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd == -1)
        return std::error_code(errno, std::generic_category());
    return file(fd);
}

mapping::mapping(mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0))
{
}

mapping& mapping::operator=(mapping&& other) noexcept
{
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

mapping::~mapping()
{
    reset();
}

void mapping::reset()
{
    if (data_ != nullptr)
        ::munmap(std::exchange(data_, nullptr), std::exchange(length_, 0));
}

helper::result<mapping> mapping::map_read_only(int fd, size_t length, int64_t offset)
{
    void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    // mmap reports failure as MAP_FAILED, not null, so it must be caught here: the class takes any
    // non-null pointer for a live mapping.
    if (data == MAP_FAILED)
        return std::error_code(errno, std::generic_category());
    return mapping(data, length);
}

std::error_code mapping::replace_with_copy()
{
    // An empty mapping has nothing to replace and counts as success.
    if (data_ == nullptr)
        return {};
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, as mremap moves pages: with 4096-byte pages, a length of 5000
    // gives 9095 / 4096 = 2 pages, 8192 bytes.
    const size_t span = (length_ + page - 1) / page * page;
    void* copy = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED)
        return std::error_code(errno, std::generic_category());
    std::memcpy(copy, data_, length_);
    // Write access is dropped before the move, so the pages are never writable at the address
    // readers use. MREMAP_FIXED unmaps the file's pages there in the same call; data_ and length_
    // stay valid, and reset() later unmaps the copy.
    if (::mprotect(copy, span, PROT_READ) != 0 ||
        ::mremap(copy, span, span, MREMAP_MAYMOVE | MREMAP_FIXED, data_) == MAP_FAILED) {
        // Saved first because munmap may overwrite errno.
        const int err = errno;
        ::munmap(copy, span);
        return std::error_code(err, std::generic_category());
    }
    return {};
}

} // namespace linux_helper

namespace tegra_mipi_cam::v4l2
{

std::error_code xioctl(int fd, unsigned long request, void* arg)
{
    int ret;
    do {
        ret = ::ioctl(fd, request, arg);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1)
        return std::error_code(errno, std::generic_category());
    return {};
}

readiness wait_readable(std::initializer_list<int> fds, std::chrono::milliseconds timeout)
{
    // Checked before the copy below, which would otherwise run past the fixed array.
    if (fds.size() > readiness::max_fds) {
        readiness r;
        r.result = -1;
        r.error = EINVAL;
        return r;
    }
    std::array<pollfd, readiness::max_fds> set{};
    size_t count = 0;
    for (int fd : fds)
        set[count++] = pollfd{fd, POLLIN, 0};
    return wait_readable(set.data(), count, timeout);
}

// Unlike xioctl, this does not retry on EINTR: a repeated poll would start again with the full
// timeout. For descriptors {5, -1, 7} with data on 7 alone, result is 1 and readable begins false,
// false, true.
readiness wait_readable(pollfd* set, size_t count, std::chrono::milliseconds timeout)
{
    readiness r;
    if (count > readiness::max_fds) {
        r.result = -1;
        r.error = EINVAL;
        return r;
    }
    r.result = ::poll(set, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
    if (r.result < 0) {
        r.error = errno;
        return r;
    }
    for (size_t i = 0; i < count; ++i) {
        // poll counts a descriptor that is not open as ready, so it is turned into an error here.
        // Flags already set for earlier entries are cleared, leaving no partial answer beside the
        // error.
        if (set[i].revents & POLLNVAL) {
            r.result = -1;
            r.error = EBADF;
            r.readable = {};
            return r;
        }
        r.readable[i] = (set[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return r;
}

namespace
{

// One control in a single-entry request on the current values.
struct ext_request {
    v4l2_ext_control ctrl{};
    v4l2_ext_controls ctrls{};

    explicit ext_request(uint32_t id, uint32_t size)
    {
        ctrl.id = id;
        ctrl.size = size;
        ctrls.which = 0;
        ctrls.count = 1;
        ctrls.controls = &ctrl;
    }
    // The structure points into itself.
    ext_request(const ext_request&) = delete;
    // A copied ctrls.controls would still point at the source's ctrl.
    ext_request& operator=(const ext_request&) = delete;
};

} // namespace

// On entry size is the buffer's capacity; it changes only on ENOSPC, when it becomes the size the
// driver asks for. A null buffer with size 0 therefore serves as a size query, which
// read_property_data_1d relies on.
std::error_code read_property_blob(linux_helper::file& f, uint32_t id, void* buffer, size_t& size)
{
    ext_request req(id, static_cast<uint32_t>(size));
    req.ctrl.ptr = buffer;
    auto ec = xioctl(f.fd(), VIDIOC_G_EXT_CTRLS, &req.ctrls);
    if (!ec)
        return {};
    if (ec == std::errc::no_space_on_device) {
        // The normal way to learn a payload size: the driver wrote it back.
        size = req.ctrl.size;
        // Returned without logging, since callers treat it as an answer rather than a fault.
        return ec;
    }
    KAVO_LOG_ERROR("VIDIOC_G_EXT_CTRLS ({:x}) failed ({})", id, ec.message());
    return ec;
}

void log_record_size_mismatch(size_t payload, size_t record)
{
    KAVO_LOG_ERROR("Required space ({}) is not a multiple of element size ({})", payload, record);
}

// With log_on_failure false, a caller can probe for a control without filling the log; the error
// is returned either way.
helper::result<int32_t> read_property_int(linux_helper::file& f, uint32_t id, bool log_on_failure)
{
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = 0;
    auto ec = xioctl(f.fd(), VIDIOC_G_CTRL, &ctrl);
    if (ec) {
        if (log_on_failure)
            KAVO_LOG_ERROR("VIDIOC_G_CTRL ({:x}) failed ({})", id, ec.message());
        return ec;
    }
    return ctrl.value;
}

helper::result<std::string> read_property_string(linux_helper::file& f, uint32_t id)
{
    std::string out;
    ext_request req(id, 0);
    req.ctrl.string = out.data();
    auto ec = xioctl(f.fd(), VIDIOC_G_EXT_CTRLS, &req.ctrls);
    if (ec == std::errc::no_space_on_device) {
        // The string must be resized before its pointer is taken again, because assign may move
        // the storage. ctrl.size already holds the driver's figure for the second call.
        out.assign(req.ctrl.size, '\0');
        req.ctrl.string = out.data();
        ec = xioctl(f.fd(), VIDIOC_G_EXT_CTRLS, &req.ctrls);
    }
    if (ec) {
        KAVO_LOG_ERROR("VIDIOC_G_EXT_CTRLS ({:x}) failed ({})", id, ec.message());
        return ec;
    }
    // The driver's size counts the terminator.
    auto end = out.find_last_not_of('\0');
    // "abc" followed by two zero bytes has its last other character at 2, so erasing starts at 3.
    // A string of zero bytes alone, or an empty one, ends up empty.
    out.erase(end == std::string::npos ? 0 : end + 1);
    return out;
}

namespace
{

std::error_code write_ext(linux_helper::file& f, uint32_t id, ext_request& req)
{
    auto ec = xioctl(f.fd(), VIDIOC_S_EXT_CTRLS, &req.ctrls);
    if (ec)
        KAVO_LOG_ERROR("VIDIOC_S_EXT_CTRLS ({:x}) failed ({})", id, ec.message());
    return ec;
}

} // namespace

std::error_code write_property_i32(linux_helper::file& f, uint32_t id, int32_t value)
{
    ext_request req(id, 0);
    // The driver may read the whole 64-bit field: keep the upper half zero, not sign-extended.
    req.ctrl.value64 = 0;
    // value shares a union with value64, so it must be set after the zeroing. On a little-endian
    // machine -1 then reads as 0x00000000FFFFFFFF across 64 bits.
    req.ctrl.value = value;
    return write_ext(f, id, req);
}

std::error_code write_property_i64(linux_helper::file& f, uint32_t id, int64_t value)
{
    ext_request req(id, 0);
    req.ctrl.value64 = value;
    return write_ext(f, id, req);
}

} // namespace tegra_mipi_cam::v4l2
