// SPDX-License-Identifier: LGPL-2.1-or-later
// The header the virtual camera writes at the start of every frame, read the
// same way by the driver's own tests and by the element tests.
#pragma once

#include <cstdint>

namespace kavo_test
{

// A little-endian 64-bit number.
inline uint64_t u64_at(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Its sequence number and capture time (CLOCK_MONOTONIC, ns), 16 bytes.
struct frame_header {
    uint64_t sequence = UINT64_MAX;
    uint64_t time_ns = UINT64_MAX;
};

inline frame_header read_frame_header(const uint8_t* data)
{
    return {u64_at(data), u64_at(data + 8)};
}

} // namespace kavo_test
