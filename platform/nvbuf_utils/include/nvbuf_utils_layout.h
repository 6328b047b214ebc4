// SPDX-License-Identifier: LGPL-2.1-or-later
// The sizes and member offsets of the NvBuffer records of JetPack 4.6 (LP64),
// as a list: SIZE(record, bytes) and OFFSET(record, member, offset). Our
// declarations are checked against it, and so is the board's header where
// one is installed. (A 3-plane header of 2016-2019 had the pitch at 60.)
#pragma once

#define NVBUF_UTILS_LAYOUT(SIZE, OFFSET)                                                           \
    SIZE(NvBufferCreateParams, 28);                                                                \
    OFFSET(NvBufferCreateParams, width, 0);                                                        \
    OFFSET(NvBufferCreateParams, height, 4);                                                       \
    OFFSET(NvBufferCreateParams, payloadType, 8);                                                  \
    OFFSET(NvBufferCreateParams, memsize, 12);                                                     \
    OFFSET(NvBufferCreateParams, layout, 16);                                                      \
    OFFSET(NvBufferCreateParams, colorFormat, 20);                                                 \
    OFFSET(NvBufferCreateParams, nvbuf_tag, 24);                                                   \
    SIZE(NvBufferParams, 136);                                                                     \
    OFFSET(NvBufferParams, dmabuf_fd, 0);                                                          \
    OFFSET(NvBufferParams, nv_buffer, 8);                                                          \
    OFFSET(NvBufferParams, payloadType, 16);                                                       \
    OFFSET(NvBufferParams, memsize, 20);                                                           \
    OFFSET(NvBufferParams, nv_buffer_size, 24);                                                    \
    OFFSET(NvBufferParams, pixel_format, 28);                                                      \
    OFFSET(NvBufferParams, num_planes, 32);                                                        \
    OFFSET(NvBufferParams, width, 36);                                                             \
    OFFSET(NvBufferParams, height, 52);                                                            \
    OFFSET(NvBufferParams, pitch, 68);                                                             \
    OFFSET(NvBufferParams, offset, 84);                                                            \
    OFFSET(NvBufferParams, psize, 100);                                                            \
    OFFSET(NvBufferParams, layout, 116)
