// SPDX-License-Identifier: LGPL-2.1-or-later
// The sizes and member offsets of the NvBufSurface records on JetPack 5 and 6
// (LP64), as a list: SIZE(record, bytes) and OFFSET(record, member, offset).
// Our declarations are checked against it, and so is the board's header
// where one is installed.
#pragma once

// Pins down the binary layout of the surface records without emitting any checks itself: the user
// passes in two macros, and each entry becomes whatever they expand to. Entries are separated by
// semicolons and the last has none, so the use ends with its own. The numbers include alignment
// gaps. In NvBufSurfacePlaneParams, a count and six arrays of four words take 4 + 6 * 16 = 100
// bytes, the pointers behind them start at 104, and 16 pointers end the record at 232. Nested
// records must agree: planeParams at 48 plus 232 gives mappedAddr at 280, and 72 more gives
// paramex at 352.
#define NVBUFSURFACE_LAYOUT(SIZE, OFFSET)                                                          \
    SIZE(NvBufSurfaceCreateParams, 32);                                                            \
    OFFSET(NvBufSurfaceCreateParams, gpuId, 0);                                                    \
    OFFSET(NvBufSurfaceCreateParams, width, 4);                                                    \
    OFFSET(NvBufSurfaceCreateParams, height, 8);                                                   \
    OFFSET(NvBufSurfaceCreateParams, size, 12);                                                    \
    OFFSET(NvBufSurfaceCreateParams, isContiguous, 16);                                            \
    OFFSET(NvBufSurfaceCreateParams, colorFormat, 20);                                             \
    OFFSET(NvBufSurfaceCreateParams, layout, 24);                                                  \
    OFFSET(NvBufSurfaceCreateParams, memType, 28);                                                 \
    SIZE(NvBufSurfaceAllocateParams, 80);                                                          \
    OFFSET(NvBufSurfaceAllocateParams, params, 0);                                                 \
    OFFSET(NvBufSurfaceAllocateParams, displayscanformat, 32);                                     \
    OFFSET(NvBufSurfaceAllocateParams, memtag, 40);                                                \
    OFFSET(NvBufSurfaceAllocateParams, disablePitchPadding, 44);                                   \
    SIZE(NvBufSurface, 64);                                                                        \
    OFFSET(NvBufSurface, gpuId, 0);                                                                \
    OFFSET(NvBufSurface, batchSize, 4);                                                            \
    OFFSET(NvBufSurface, numFilled, 8);                                                            \
    OFFSET(NvBufSurface, isContiguous, 12);                                                        \
    OFFSET(NvBufSurface, memType, 16);                                                             \
    OFFSET(NvBufSurface, surfaceList, 24);                                                         \
    SIZE(NvBufSurfaceParams, 384);                                                                 \
    OFFSET(NvBufSurfaceParams, width, 0);                                                          \
    OFFSET(NvBufSurfaceParams, height, 4);                                                         \
    OFFSET(NvBufSurfaceParams, pitch, 8);                                                          \
    OFFSET(NvBufSurfaceParams, colorFormat, 12);                                                   \
    OFFSET(NvBufSurfaceParams, layout, 16);                                                        \
    OFFSET(NvBufSurfaceParams, bufferDesc, 24);                                                    \
    OFFSET(NvBufSurfaceParams, dataSize, 32);                                                      \
    OFFSET(NvBufSurfaceParams, dataPtr, 40);                                                       \
    OFFSET(NvBufSurfaceParams, planeParams, 48);                                                   \
    OFFSET(NvBufSurfaceParams, mappedAddr, 280);                                                   \
    OFFSET(NvBufSurfaceParams, paramex, 352);                                                      \
    SIZE(NvBufSurfacePlaneParams, 232);                                                            \
    OFFSET(NvBufSurfacePlaneParams, num_planes, 0);                                                \
    OFFSET(NvBufSurfacePlaneParams, width, 4);                                                     \
    OFFSET(NvBufSurfacePlaneParams, height, 20);                                                   \
    OFFSET(NvBufSurfacePlaneParams, pitch, 36);                                                    \
    OFFSET(NvBufSurfacePlaneParams, offset, 52);                                                   \
    OFFSET(NvBufSurfacePlaneParams, psize, 68);                                                    \
    OFFSET(NvBufSurfacePlaneParams, bytesPerPix, 84);                                              \
    SIZE(NvBufSurfaceMappedAddr, 72);                                                              \
    OFFSET(NvBufSurfaceMappedAddr, addr, 0);                                                       \
    OFFSET(NvBufSurfaceMappedAddr, eglImage, 32)
