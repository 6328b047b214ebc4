// SPDX-License-Identifier: LGPL-2.1-or-later
// The NvBufSurface stand-in: plane layouts and pitches per colour format,
// descriptors, mapping, lookup by descriptor and the refusals. Consumers'
// tests rely on it behaving as a board's library does in these respects.
#include <gtest/gtest.h>
#include <nvbufsurface.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

namespace
{

// Drives the NvBufSurface calls directly and checks the results both in the batch's own fields and
// on the file descriptors behind it. Parameters start from one valid request, a pitch-linear
// camera surface, and a test changes only what it is about. Layouts and refusals are tables run
// through parameterised tests, while mapping, lookup and destruction have tests of their own. Most
// batches are held by an owner that destroys them at scope end; the test of destruction does so by
// hand, because it looks at what remains afterwards.
NvBufSurfaceAllocateParams camera_params(uint32_t width, uint32_t height,
                                         NvBufSurfaceColorFormat format)
{
    NvBufSurfaceAllocateParams p{};
    p.params.width = width;
    p.params.height = height;
    p.params.colorFormat = format;
    p.params.layout = NVBUF_LAYOUT_PITCH;
    p.params.memType = NVBUF_MEM_SURFACE_ARRAY;
    p.memtag = NVBUF_TAG_CAMERA;
    return p;
}

// Destroys a batch at the end of a test.
struct batch_owner {
    NvBufSurface* surf = nullptr;
    // Runs also when an ASSERT leaves the test early. The pointer is still null if the allocation
    // failed, and then there is nothing to destroy.
    ~batch_owner()
    {
        if (surf)
            NvBufSurfaceDestroy(surf);
    }
};

// Gives the size of the file behind a descriptor. The -1 of a failed fstat matches no expected
// size, so a bad descriptor fails the comparison instead of passing unnoticed.
off_t descriptor_size(uint64_t fd)
{
    struct stat st {
    };
    return fstat(static_cast<int>(fd), &st) == 0 ? st.st_size : -1;
}

// Width and height count samples of the plane, pitch counts bytes: a UYVY line of 1920 pixels
// takes 3840 bytes.
struct plane_expectation {
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
};

// The name becomes the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores.
struct layout_case {
    const char* name;
    NvBufSurfaceColorFormat format;
    uint32_t width;
    uint32_t height;
    std::vector<plane_expectation> planes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.name;
}

class SurfaceLayout : public ::testing::TestWithParam<layout_case>
{
};

// Lines padded to 256 bytes; planes one after the other; the descriptor's
// buffer exactly as large as the planes.
TEST_P(SurfaceLayout, PlanesArePaddedAndPackedIntoTheDescriptor)
{
    const layout_case& c = GetParam();
    auto params = camera_params(c.width, c.height, c.format);
    batch_owner b;
    ASSERT_EQ(NvBufSurfaceAllocate(&b.surf, 1, &params), 0);

    EXPECT_EQ(b.surf->batchSize, 1u);
    EXPECT_EQ(b.surf->numFilled, 0u) << "the filler sets numFilled, not the allocator";
    EXPECT_EQ(b.surf->memType, NVBUF_MEM_SURFACE_ARRAY);
    const NvBufSurfaceParams& s = b.surf->surfaceList[0];
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.colorFormat, c.format);
    EXPECT_EQ(s.layout, NVBUF_LAYOUT_PITCH);
    ASSERT_EQ(s.planeParams.num_planes, c.planes.size());
    // Runs along the planes as the expected start of the next one. For Nv12Odd the first plane
    // takes 768 * 481 = 369408 bytes, so the second must start there; its 768 * 241 = 185088 bytes
    // bring the total to 554496.
    uint32_t offset = 0;
    for (size_t i = 0; i < c.planes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.planeParams.width[i], c.planes[i].width);
        EXPECT_EQ(s.planeParams.height[i], c.planes[i].height);
        EXPECT_EQ(s.planeParams.pitch[i], c.planes[i].pitch);
        EXPECT_EQ(s.planeParams.offset[i], offset);
        EXPECT_EQ(s.planeParams.psize[i], c.planes[i].pitch * c.planes[i].height);
        offset += s.planeParams.psize[i];
    }
    EXPECT_EQ(s.pitch, c.planes[0].pitch);
    EXPECT_EQ(s.dataSize, offset);
    EXPECT_EQ(descriptor_size(s.bufferDesc), static_cast<off_t>(offset));
}

// Pitches are the line's bytes rounded up to 256: 641 UYVY pixels are 1282 bytes and give 1536,
// while 1280 grey pixels are already 5 * 256 and stay. Odd sizes round the chroma planes up,
// 641x481 to 321x241, and an NV12 chroma sample is two bytes, so 642 bytes give 768.
INSTANTIATE_TEST_SUITE_P(
    Formats, SurfaceLayout,
    ::testing::Values(
        layout_case{"Gray8", NVBUF_COLOR_FORMAT_GRAY8, 1920, 1080, {{1920, 1080, 2048}}},
        layout_case{"Gray8Aligned", NVBUF_COLOR_FORMAT_GRAY8, 1280, 720, {{1280, 720, 1280}}},
        layout_case{"Uyvy", NVBUF_COLOR_FORMAT_UYVY, 1920, 1080, {{1920, 1080, 3840}}},
        layout_case{"UyvyOdd", NVBUF_COLOR_FORMAT_UYVY, 641, 3, {{641, 3, 1536}}},
        layout_case{"Rgba", NVBUF_COLOR_FORMAT_RGBA, 100, 2, {{100, 2, 512}}},
        layout_case{
            "Nv12Odd", NVBUF_COLOR_FORMAT_NV12, 641, 481, {{641, 481, 768}, {321, 241, 768}}},
        layout_case{"Yuv420",
                    NVBUF_COLOR_FORMAT_YUV420,
                    640,
                    480,
                    {{640, 480, 768}, {320, 240, 512}, {320, 240, 512}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Surface, MappedPlanesShowWhatIsWrittenThroughTheDescriptor)
{
    auto params = camera_params(64, 4, NVBUF_COLOR_FORMAT_NV12);
    batch_owner b;
    ASSERT_EQ(NvBufSurfaceAllocate(&b.surf, 1, &params), 0);
    const NvBufSurfaceParams& s = b.surf->surfaceList[0];
    const int fd = static_cast<int>(s.bufferDesc);
    // Two different values, so that planes mapped in the wrong order would show.
    const uint8_t luma = 0x5a, chroma = 0xa5;
    ASSERT_EQ(pwrite(fd, &luma, 1, s.planeParams.offset[0]), 1);
    ASSERT_EQ(pwrite(fd, &chroma, 1, s.planeParams.offset[1]), 1);

    // Plane -1 stands for all planes of the surface, which is why both addresses are checked after
    // a single call.
    ASSERT_EQ(NvBufSurfaceMap(b.surf, 0, -1, NVBUF_MAP_READ), 0);
    ASSERT_EQ(NvBufSurfaceSyncForCpu(b.surf, 0, -1), 0);
    ASSERT_NE(s.mappedAddr.addr[0], nullptr);
    ASSERT_NE(s.mappedAddr.addr[1], nullptr);
    EXPECT_EQ(*static_cast<const uint8_t*>(s.mappedAddr.addr[0]), luma);
    EXPECT_EQ(*static_cast<const uint8_t*>(s.mappedAddr.addr[1]), chroma);

    ASSERT_EQ(NvBufSurfaceUnMap(b.surf, 0, -1), 0);
    EXPECT_EQ(s.mappedAddr.addr[0], nullptr);
    EXPECT_EQ(s.mappedAddr.addr[1], nullptr);
    EXPECT_EQ(NvBufSurfaceUnMap(b.surf, 0, 0), -1) << "a plane not mapped cannot be unmapped";

    // Written through a mapping, read through the descriptor.
    ASSERT_EQ(NvBufSurfaceMap(b.surf, 0, 0, NVBUF_MAP_WRITE), 0);
    // The second byte is written, since the first already holds the luma value from above and
    // could not show a lost write as clearly.
    static_cast<uint8_t*>(s.mappedAddr.addr[0])[1] = 0x33;
    ASSERT_EQ(NvBufSurfaceSyncForDevice(b.surf, 0, 0), 0);
    uint8_t back = 0;
    ASSERT_EQ(pread(fd, &back, 1, s.planeParams.offset[0] + 1), 1);
    EXPECT_EQ(back, 0x33);
    EXPECT_EQ(NvBufSurfaceUnMap(b.surf, 0, 0), 0);
}

TEST(Surface, DescriptorLeadsToItsBatchUntilDestroyed)
{
    auto params = camera_params(32, 2, NVBUF_COLOR_FORMAT_GRAY8);
    NvBufSurface* surf = nullptr;
    ASSERT_EQ(NvBufSurfaceAllocate(&surf, 3, &params), 0);
    // The descriptors are copied out first, because the batch's surface list cannot be read once
    // it is destroyed.
    std::vector<int> fds;
    for (uint32_t i = 0; i < 3; ++i)
        fds.push_back(static_cast<int>(surf->surfaceList[i].bufferDesc));
    EXPECT_NE(fds[0], fds[1]);
    EXPECT_NE(fds[1], fds[2]);
    for (int fd : fds) {
        void* found = nullptr;
        EXPECT_EQ(NvBufSurfaceFromFd(fd, &found), 0);
        EXPECT_EQ(found, surf);
    }
    // Index -1 takes in every surface of the batch. The mappings are left in place, so the
    // destruction below also has to cope with a mapped batch.
    ASSERT_EQ(NvBufSurfaceMap(surf, -1, -1, NVBUF_MAP_READ), 0);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NE(surf->surfaceList[i].mappedAddr.addr[0], nullptr) << i;

    ASSERT_EQ(NvBufSurfaceDestroy(surf), 0);
    for (int fd : fds) {
        void* found = nullptr;
        EXPECT_EQ(NvBufSurfaceFromFd(fd, &found), -1);
        // Cleared so that the EBADF checked below can only come from this fcntl.
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(NvBufSurfaceDestroy(surf), -1) << "a batch is destroyed once";
}

TEST(Surface, PlainBlockHasTheSizeAsked)
{
    NvBufSurfaceCreateParams p{};
    // Not a multiple of 256, so a block padded like an image line would come out as 1024 and fail.
    p.size = 1000;
    p.memType = NVBUF_MEM_DEFAULT;
    batch_owner b;
    ASSERT_EQ(NvBufSurfaceCreate(&b.surf, 1, &p), 0);
    EXPECT_EQ(b.surf->memType, NVBUF_MEM_SURFACE_ARRAY) << "default memory is a surface array";
    EXPECT_EQ(b.surf->surfaceList[0].dataSize, 1000u);
    EXPECT_EQ(descriptor_size(b.surf->surfaceList[0].bufferDesc), 1000);
}

// Each case spoils one thing in a request that is otherwise valid, so a refusal can be put down to
// that change. The lambdas capture nothing and therefore convert to the plain function pointer.
struct refusal_case {
    const char* name;
    void (*spoil)(NvBufSurfaceAllocateParams&, uint32_t& batch);
};

void PrintTo(const refusal_case& c, std::ostream* os)
{
    *os << c.name;
}

class SurfaceRefusal : public ::testing::TestWithParam<refusal_case>
{
};

TEST_P(SurfaceRefusal, NothingIsAllocated)
{
    auto params = camera_params(64, 64, NVBUF_COLOR_FORMAT_GRAY8);
    uint32_t batch = 1;
    GetParam().spoil(params, batch);
    // A marker that is neither null nor a real batch, and is never dereferenced: it shows that a
    // refused call leaves the caller's pointer as it was.
    NvBufSurface* surf = reinterpret_cast<NvBufSurface*>(0x1);
    EXPECT_EQ(NvBufSurfaceAllocate(&surf, batch, &params), -1);
    EXPECT_EQ(surf, reinterpret_cast<NvBufSurface*>(0x1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceRefusal,
    ::testing::Values(
        refusal_case{"EmptyBatch", [](auto&, uint32_t& n) { n = 0; }},
        refusal_case{"NoWidth", [](auto& p, uint32_t&) { p.params.width = 0; }},
        refusal_case{"NoHeight", [](auto& p, uint32_t&) { p.params.height = 0; }},
        refusal_case{"InvalidFormat",
                     [](auto& p, uint32_t&) { p.params.colorFormat = NVBUF_COLOR_FORMAT_INVALID; }},
        refusal_case{"UnknownFormat",
                     [](auto& p, uint32_t&) {
                         p.params.colorFormat =
                             static_cast<NvBufSurfaceColorFormat>(NVBUF_COLOR_FORMAT_BGR + 1);
                     }},
        refusal_case{"BlockLinear",
                     [](auto& p, uint32_t&) { p.params.layout = NVBUF_LAYOUT_BLOCK_LINEAR; }},
        refusal_case{"CudaMemory",
                     [](auto& p, uint32_t&) { p.params.memType = NVBUF_MEM_CUDA_DEVICE; }},
        refusal_case{"SystemMemory",
                     [](auto& p, uint32_t&) { p.params.memType = NVBUF_MEM_SYSTEM; }},
        refusal_case{"Huge",
                     [](auto& p, uint32_t&) {
                         // One byte a pixel makes 65536 * 65536 = 2^32 bytes, one more than a
                         // 32-bit size can hold; unchecked arithmetic would wrap to 0.
                         p.params.width = 1u << 16;
                         p.params.height = 1u << 16;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Surface, CallsNamingWhatDoesNotExistFail)
{
    auto params = camera_params(64, 64, NVBUF_COLOR_FORMAT_NV12);
    batch_owner b;
    ASSERT_EQ(NvBufSurfaceAllocate(&b.surf, 1, &params), 0);
    EXPECT_EQ(NvBufSurfaceMap(b.surf, 1, 0, NVBUF_MAP_READ), -1) << "index beyond the batch";
    // NV12 has planes 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(NvBufSurfaceMap(b.surf, 0, 2, NVBUF_MAP_READ), -1) << "plane beyond the format";
    // Only -1 has the meaning of "all"; other negative indexes are errors.
    EXPECT_EQ(NvBufSurfaceMap(b.surf, -2, 0, NVBUF_MAP_READ), -1);
    EXPECT_EQ(NvBufSurfaceSyncForCpu(b.surf, 0, 3), -1);

    // A batch that no allocation returned must be refused by the calls that take one.
    NvBufSurface stranger{};
    EXPECT_EQ(NvBufSurfaceMap(&stranger, 0, 0, NVBUF_MAP_READ), -1);
    EXPECT_EQ(NvBufSurfaceDestroy(&stranger), -1);
    void* found = nullptr;
    EXPECT_EQ(NvBufSurfaceFromFd(0, &found), -1) << "standard input is no surface";
    EXPECT_EQ(NvBufSurfaceAllocate(nullptr, 1, &params), -1);
    // The owner still holds the first batch here and relies on the refused call leaving its
    // pointer alone.
    EXPECT_EQ(NvBufSurfaceAllocate(&b.surf, 1, nullptr), -1);
}

} // namespace
