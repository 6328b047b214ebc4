// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "img/img_type.h"

#include <cstdint>
#include <string>
#include <vector>

namespace helper
{

enum class buffer_memory : uint32_t {
    system = 1,
    nvmm = 2,
};

// Frame rates of one image type: a range (smallest and largest value) or a
// list of discrete rates. No values: no rate available.
struct framerate_data {
    bool is_list = false;
    std::vector<double> values;
};

struct stream_type_desc {
    img::fourcc fourcc = img::fourcc::FCC_NULL;
    img::dim dim_min;
    img::dim dim_max;
    img::dim dim_step;
    buffer_memory memory = buffer_memory::system;
};

inline bool operator==(const stream_type_desc& a, const stream_type_desc& b)
{
    return a.fourcc == b.fourcc && a.dim_min == b.dim_min && a.dim_max == b.dim_max &&
           a.dim_step == b.dim_step && a.memory == b.memory;
}
inline bool operator!=(const stream_type_desc& a, const stream_type_desc& b)
{
    return !(a == b);
}

// One enumerated camera.
struct device_info {
    std::string serial;
    std::string model;
    std::string identifier;  // node path shown to users
    std::string device_path; // node path that is opened; same as identifier
};

} // namespace helper
