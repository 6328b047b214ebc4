// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "helper/result.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace linux_helper
{

// Move-only owner of one file descriptor; -1 holds none.
class file
{
public:
    file() = default;
    explicit file(int fd) : fd_(fd) {}
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    ~file();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ != -1; }
    void close();

    // open(path, O_RDWR); the errno in the generic category on failure.
    static helper::result<file> open_rw(const std::string& path);

private:
    int fd_ = -1;
};

// Move-only owner of one read-only shared mapping of a file; the destructor
// is the one place it is unmapped.
class mapping
{
public:
    mapping() = default;
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    mapping(mapping&& other) noexcept;
    mapping& operator=(mapping&& other) noexcept;
    ~mapping();

    void* data() const { return data_; }
    size_t length() const { return length_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

    // mmap(PROT_READ, MAP_SHARED) of `length` bytes of `fd` at `offset`; the
    // errno in the generic category on failure.
    static helper::result<mapping> map_read_only(int fd, size_t length, int64_t offset);

    // Puts a private read-only copy of the pages in place of the mapped file,
    // at the same address and in one step (mremap): a reader sees the same
    // bytes throughout, and the file is no longer mapped here. The errno on
    // failure, with the mapping as it was.
    std::error_code replace_with_copy();

private:
    mapping(void* data, size_t length) : data_(data), length_(length) {}
    void* data_ = nullptr;
    size_t length_ = 0;
};

} // namespace linux_helper

namespace tegra_mipi_cam
{

// Camera driver controls (vendor identity, mode tables, flags, Tegra stream controls).
namespace ctrl
{
inline constexpr uint32_t serial_number = 0x00983004;
inline constexpr uint32_t model_name = 0x0098300C;
inline constexpr uint32_t manufacturer_name = 0x0098300D;
inline constexpr uint32_t mode_raw_fourcc = 0x0098300E;
inline constexpr uint32_t black_level = 0x0098300F;
inline constexpr uint32_t device_valid = 0x00983014;
inline constexpr uint32_t exposure_class_entry = 0x00983100;
inline constexpr uint32_t exposure_ratio = 0x00983101;
inline constexpr uint32_t gain_offset = 0x00983102;
inline constexpr uint32_t subtract_smpg_height = 0x00983103;
inline constexpr uint32_t sensor_mode = 0x009A2008;
inline constexpr uint32_t gain = 0x009A2009;
inline constexpr uint32_t exposure = 0x009A200A;
inline constexpr uint32_t frame_rate = 0x009A200B;
inline constexpr uint32_t bypass_mode = 0x009A2064;
inline constexpr uint32_t mode_image_properties = 0x009A206A;
inline constexpr uint32_t mode_control_properties = 0x009A206B;
inline constexpr uint32_t vi_preferred_stride = 0x009A206E;
} // namespace ctrl

// Driver record of one sensor mode's image properties (64 bytes).
struct sensor_image_properties {
    uint32_t width;
    uint32_t height;
    uint32_t reserved0;
    uint32_t pixel_format;
    uint8_t reserved1[48];
};
static_assert(sizeof(sensor_image_properties) == 64);

// Driver record of one sensor mode's control properties (144 bytes).
struct alignas(8) sensor_control_properties {
    uint32_t reserved0;
    uint32_t framerate_factor;
    uint8_t reserved1[20];
    uint32_t min_framerate;
    uint32_t max_framerate;
    uint8_t reserved2[108];
};
static_assert(sizeof(sensor_control_properties) == 144);

namespace v4l2
{

// Each call retries on EINTR; failures come back as errno in the generic category.
std::error_code read_property_blob(linux_helper::file& f, uint32_t id, void* buffer, size_t& size);
helper::result<int32_t> read_property_int(linux_helper::file& f, uint32_t id, bool log_on_failure);
helper::result<std::string> read_property_string(linux_helper::file& f, uint32_t id);
std::error_code write_property_i32(linux_helper::file& f, uint32_t id, int32_t value);
std::error_code write_property_i64(linux_helper::file& f, uint32_t id, int64_t value);

void log_record_size_mismatch(size_t payload, size_t record);

// Reads an array control as records of T.
template <class T>
helper::result<std::vector<T>> read_property_data_1d(linux_helper::file& f, uint32_t id)
{
    size_t size = 0;
    auto ec = read_property_blob(f, id, nullptr, size);
    if (!ec)
        return std::vector<T>{};
    if (ec != std::errc::no_space_on_device)
        return ec;
    if (size % sizeof(T) != 0) {
        log_record_size_mismatch(size, sizeof(T));
        return std::make_error_code(std::errc::no_space_on_device);
    }
    std::vector<T> out(size / sizeof(T));
    ec = read_property_blob(f, id, out.data(), size);
    if (ec)
        return ec;
    return out;
}

// ioctl() repeated while it fails with EINTR; the errno on failure.
std::error_code xioctl(int fd, unsigned long request, void* arg);

// What one wait_readable saw.
struct readiness {
    static constexpr size_t max_fds = 4;
    // poll's result: descriptors ready, 0 on timeout, -1 with `error` set.
    int result = 0;
    int error = 0;
    // Per descriptor, in the order given. A hung-up or failed descriptor
    // counts as readable: the next call on it reports why.
    std::array<bool, max_fds> readable{};
};

// Waits until one of `fds` (at most max_fds; -1 entries are left out) is
// readable or `timeout` has passed. Built on poll(), so descriptor numbers
// past FD_SETSIZE are fine. EINTR comes back to the caller; a descriptor that
// is not open is an EBADF error, as select reported it.
readiness wait_readable(std::initializer_list<int> fds, std::chrono::milliseconds timeout);

// The same on a poll set the caller keeps across waits (at most max_fds
// entries, each asking for POLLIN; poll leaves out entries whose fd is -1),
// so that a wait per frame need not build one.
readiness wait_readable(pollfd* set, size_t count, std::chrono::milliseconds timeout);

} // namespace v4l2
} // namespace tegra_mipi_cam
