// SPDX-License-Identifier: LGPL-2.1-or-later
// The NvBufSurface allocator over the stand-in: what a JetPack 5/6 consumer
// finds when it maps a memory, the descriptors the pool queues, the colour
// format per stream format, and the failure paths.
#include "gst_nv_v4l2_allocator.h"
#include "gst_nvbufsurface_allocator.h"
#include "gst_owners.h"
#include "log_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <fcntl.h>

#include <atomic>
#include <ostream>
#include <vector>

namespace
{

using kavo_test::memory_ptr;
using allocator_ptr = kavo_test::object_ptr<GstAllocator>;

// Runs the surface allocator over three tables of library calls: the plain pair, one that counts
// destructions and one that refuses to allocate. A test allocates memories through GStreamer and
// compares the views of one buffer, namely the mapped NvBufSurface, the V4L2 descriptor attached
// to the memory and the pitch the allocator reports. Freeing and refused allocations are checked
// through the counter, the descriptor and the log. The last part needs no allocator and checks
// which colour format each stream format is given.
constexpr kavo_nvbufsurface_calls library{NvBufSurfaceAllocate, NvBufSurfaceDestroy};

// Lives at namespace scope because the call table takes plain function pointers, whose lambdas
// cannot capture a counter. It is shared by the whole process, so a test sets it to 0 before using
// it.
std::atomic<int> destroyed{0};
constexpr kavo_nvbufsurface_calls counting{NvBufSurfaceAllocate, [](NvBufSurface* s) {
                                               ++destroyed;
                                               return NvBufSurfaceDestroy(s);
                                           }};
// Fails without touching the output pointer, so the allocator has no surface to hand on or
// destroy.
constexpr kavo_nvbufsurface_calls refusing{
    [](NvBufSurface**, uint32_t, NvBufSurfaceAllocateParams*) { return -1; }, NvBufSurfaceDestroy};

// Finds the V4L2 buffer attached to the memory under the allocator's quark, or null if there is
// none. The result is borrowed and must not be used after the memory is freed.
const v4l2_buffer* descriptor_of(GstMemory* mem)
{
    return static_cast<const v4l2_buffer*>(
        gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(mem), gst_v4l2_buffer_quark()));
}

// Takes the colour format as a number and casts it, so a test can also ask for a value the header
// does not name.
allocator_ptr make_allocator(const kavo_nvbufsurface_calls& calls, uint32_t width, uint32_t height,
                             uint32_t color_format)
{
    return kavo_test::adopt_object(gst_nvbufsurface_allocator_new(
        &calls, width, height, static_cast<NvBufSurfaceColorFormat>(color_format)));
}

class SurfaceAllocator : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { kavo_test::set_up_logging(); }
};

TEST_F(SurfaceAllocator, MemoryMapsToAFilledCameraSurfaceWhoseDescriptorIsQueued)
{
    auto allocator = make_allocator(library, 1920, 1084, 10);
    // The pitch comes from the library's first surface and is 0 until then; whoever needs it has
    // to allocate first.
    EXPECT_EQ(gst_nvbufsurface_allocator_get_pitch(allocator.get()), 0u);
    // Keeps all five memories alive together, so that each has its own surface while the indexes
    // count from 0 to 4.
    std::vector<memory_ptr> memories;
    for (guint i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        memories.emplace_back(gst_allocator_alloc(allocator.get(), sizeof(NvBufSurface), nullptr));
        GstMemory* mem = memories.back().get();
        ASSERT_NE(mem, nullptr);
        EXPECT_TRUE(gst_memory_is_type(mem, GST_NVBUFSURFACE_MEMORY_TYPE));

        GstMapInfo info;
        ASSERT_TRUE(gst_memory_map(mem, &info, GST_MAP_READ));
        // Mapping gives the NvBufSurface structure, not the pixels, so the size is that of the
        // structure.
        ASSERT_EQ(info.size, sizeof(NvBufSurface));
        const auto* surf = reinterpret_cast<const NvBufSurface*>(info.data);
        EXPECT_EQ(surf, gst_nvbufsurface_memory_get_surface(mem));
        EXPECT_EQ(surf->batchSize, 1u);
        // The library leaves this at 0 after allocating, so the allocator itself has to mark the
        // one surface as filled.
        EXPECT_EQ(surf->numFilled, 1u);
        EXPECT_EQ(surf->memType, NVBUF_MEM_SURFACE_ARRAY);
        const NvBufSurfaceParams& s = surf->surfaceList[0];
        EXPECT_EQ(s.width, 1920u);
        EXPECT_EQ(s.height, 1084u) << "every line the driver captures";
        EXPECT_EQ(s.colorFormat, NVBUF_COLOR_FORMAT_UYVY);
        EXPECT_EQ(s.layout, NVBUF_LAYOUT_PITCH);
        EXPECT_EQ(gst_nvbufsurface_allocator_get_pitch(allocator.get()), s.planeParams.pitch[0]);

        const v4l2_buffer* desc = descriptor_of(mem);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->index, i);
        EXPECT_EQ(desc->type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
        EXPECT_EQ(desc->memory, V4L2_MEMORY_DMABUF);
        EXPECT_EQ(static_cast<uint64_t>(desc->m.fd), s.bufferDesc);
        // The driver is told the size of the pixel buffer, not the size of the structure that
        // mapping shows.
        EXPECT_EQ(desc->length, s.dataSize);
        gst_memory_unmap(mem, &info);
    }
}

// With line trim the buffer holds every line the driver captures, and the
// surface describes the picture's: a converter reads what it describes.
TEST_F(SurfaceAllocator, ASurfaceDescribesThePictureItsBufferHoldsMoreThan)
{
    // The buffer is asked for 244 lines, and the last argument limits the described picture to
    // 240.
    auto allocator = kavo_test::adopt_object(
        gst_nvbufsurface_allocator_new(&library, 336, 244, NVBUF_COLOR_FORMAT_GRAY8, 240));
    memory_ptr mem(gst_allocator_alloc(allocator.get(), sizeof(NvBufSurface), nullptr));
    ASSERT_NE(mem, nullptr);
    const NvBufSurface* surf = gst_nvbufsurface_memory_get_surface(mem.get());
    ASSERT_NE(surf, nullptr);
    const NvBufSurfaceParams& s = surf->surfaceList[0];
    EXPECT_EQ(s.height, 240u);
    EXPECT_EQ(s.planeParams.height[0], 240u);
    EXPECT_EQ(s.width, 336u);
    EXPECT_EQ(s.colorFormat, NVBUF_COLOR_FORMAT_GRAY8);
    const uint32_t pitch = s.planeParams.pitch[0];
    EXPECT_EQ(pitch, 512u);
    // The buffer must hold at least 512 * 244 = 124928 bytes. Sized for the 240 described lines it
    // would have only 122880, and the driver would write 2048 bytes past its end.
    EXPECT_GE(s.dataSize, pitch * 244u) << "the trimmed lines are in the buffer";
    EXPECT_EQ(descriptor_of(mem.get())->length, s.dataSize);
}

TEST_F(SurfaceAllocator, FreeingAMemoryDestroysItsSurfaceOnce)
{
    destroyed = 0;
    auto allocator = make_allocator(counting, 64, 16, 1);
    GstMemory* mem = gst_allocator_alloc(allocator.get(), sizeof(NvBufSurface), nullptr);
    ASSERT_NE(mem, nullptr);
    // Read before the unref, since the attached descriptor goes away with the memory.
    const int fd = descriptor_of(mem)->m.fd;
    GstMemory* sub = gst_memory_share(mem, 0, -1);
    EXPECT_EQ(sub, nullptr) << "a surface is never shared";
    gst_memory_unref(mem);
    // Catches both a surface that is never destroyed and one destroyed twice.
    EXPECT_EQ(destroyed.load(), 1);
    void* found = nullptr;
    EXPECT_EQ(NvBufSurfaceFromFd(fd, &found), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
}

TEST_F(SurfaceAllocator, RefusedAllocationGivesNoMemoryAndKeepsTheNextIndex)
{
    auto allocator = make_allocator(refusing, 64, 16, 1);
    kavo_test::log_capture log({"nvbufsurfaceallocator"});
    EXPECT_EQ(gst_allocator_alloc(allocator.get(), sizeof(NvBufSurface), nullptr), nullptr);
    // The message has to name the size and the format, which are all a user has to go on when the
    // library only returns -1.
    EXPECT_TRUE(log.contains("NvBufSurfaceAllocate failed for 64x16 in colour format 1"));

    // A format the library refuses fails the same way.
    auto unknown = make_allocator(library, 64, 16, NVBUF_COLOR_FORMAT_BGR + 1);
    EXPECT_EQ(gst_allocator_alloc(unknown.get(), sizeof(NvBufSurface), nullptr), nullptr);
    // Each allocator counts its own indexes, so a new one starts at 0 whatever the two before it
    // were refused.
    auto good = make_allocator(library, 64, 16, 1);
    memory_ptr mem(gst_allocator_alloc(good.get(), sizeof(NvBufSurface), nullptr));
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(descriptor_of(mem.get())->index, 0u);
}

struct format_case {
    img::fourcc fcc;
    NvBufSurfaceColorFormat color_format;
};

// Failures name the stream format by its four characters instead of the structure's bytes.
void PrintTo(const format_case& c, std::ostream* os)
{
    *os << img::fcc_to_string(c.fcc);
}

class SurfaceFormat : public ::testing::TestWithParam<format_case>
{
};

// Grey, the YUV and the RGB formats the library names get theirs, by byte
// order; Bayer and wider grey travel two bytes a pixel; the rest, none.
TEST_P(SurfaceFormat, EachStreamFormatGetsTheColourFormatOfItsName)
{
    const auto f = kavo_nvbufsurface_format_for(GetParam().fcc, 336);
    EXPECT_EQ(f.color_format, GetParam().color_format);
    // The width is only checked for formats that have a surface; there it must come back in
    // pixels, unchanged, even where two bytes make a pixel.
    if (f.color_format != NVBUF_COLOR_FORMAT_INVALID) {
        EXPECT_EQ(f.width, 336u);
    }
}

// BGR3 gets a colour format here, whereas the NvBuffer table in the NVMM allocator's tests expects
// none for it; the two tables cannot simply be copied from each other.
INSTANTIATE_TEST_SUITE_P(
    Formats, SurfaceFormat,
    ::testing::Values(format_case{img::fourcc::Y800, NVBUF_COLOR_FORMAT_GRAY8},
                      format_case{img::fourcc::UYVY, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::YUY2, NVBUF_COLOR_FORMAT_YUYV},
                      format_case{img::fourcc::RGGB, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::BA81, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::RG10, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::RGAP, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::Y12P, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::RGDP, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::Y16, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::BG16, NVBUF_COLOR_FORMAT_UYVY},
                      format_case{img::fourcc::BGR3, NVBUF_COLOR_FORMAT_BGR},
                      format_case{img::fourcc::BGR4, NVBUF_COLOR_FORMAT_BGRx},
                      format_case{img::fourcc::I420, NVBUF_COLOR_FORMAT_INVALID},
                      format_case{img::fourcc::NV12, NVBUF_COLOR_FORMAT_INVALID},
                      format_case{img::fourcc::RGB6, NVBUF_COLOR_FORMAT_INVALID},
                      format_case{img::fourcc::MJPG, NVBUF_COLOR_FORMAT_INVALID},
                      format_case{img::fourcc::FCC_NULL, NVBUF_COLOR_FORMAT_INVALID}));

} // namespace
