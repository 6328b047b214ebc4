// SPDX-License-Identifier: LGPL-2.1-or-later
// The NVMM allocator over the NvBuffer stand-in: descriptor indexes, record
// layout, pitch and the failure paths.
#include "fd_ballast.h"
#include "gst_nv_v4l2_allocator.h"
#include "gst_owners.h"
#include "log_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <nvbuf_utils.h>
#include <nvbuf_utils_standin.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using kavo_test::log_capture;
using kavo_test::memory_ptr;
using allocator_ptr = kavo_test::object_ptr<GstAllocator>;

// Lowers the descriptor limit so that the next descriptor the process opens
// fails with EMFILE, which makes NvBufferCreateEx fail for real.
class no_more_descriptors
{
public:
    // dup returns the lowest free number, which after the close is the one the next open would
    // get. A limit equal to that number rules it out, as descriptors must stay below the limit:
    // with 0 to 6 open, dup gives 7, and a limit of 7 still allows only 0 to 6. Descriptors
    // already open keep working.
    no_more_descriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowest_free = dup(0);
        close(lowest_free);
        // Starts from the saved limits so that the hard limit stays as it is; lowering that too
        // would keep an unprivileged process from raising the soft one again.
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    // Restores the limit at scope end, also when an assertion leaves the test early, so that later
    // tests can open descriptors.
    ~no_more_descriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Borrowed from the memory and valid only as long as it; null if nothing is attached under the
// quark.
const v4l2_buffer* descriptor_of(GstMemory* mem)
{
    return static_cast<const v4l2_buffer*>(
        gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(mem), gst_v4l2_buffer_quark()));
}

// Passes no colour format; the pitch test below counts on at least two bytes a pixel from the
// allocator's own choice.
allocator_ptr make_allocator(gint width, gint height)
{
    return kavo_test::adopt_object(gst_nvmemory_allocator_new(width, height));
}

class NvmmAllocator : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { kavo_test::set_up_logging(); }
};

TEST_F(NvmmAllocator, GivesEachMemoryTheNextIndexAndItsNvBuffer)
{
    auto allocator = make_allocator(1920, 1080);
    EXPECT_STREQ(allocator->mem_type, "nvarguscam");
    // This is the size of the record that mapping shows, not of the pixel buffer, which the
    // picture's size does not change.
    EXPECT_EQ(gst_nvmemory_allocator_get_buffer_size(allocator.get()), 24u);

    // All five have to stay alive until the comparison below: a freed NvBuffer closes its
    // descriptor, and the next one could then be given the same number.
    std::vector<memory_ptr> memories;
    for (guint i = 0; i < 5; ++i) {
        memories.emplace_back(gst_allocator_alloc(allocator.get(), 24, nullptr));
        GstMemory* mem = memories.back().get();
        ASSERT_NE(mem, nullptr);

        const v4l2_buffer* desc = descriptor_of(mem);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->index, i);
        EXPECT_EQ(desc->type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
        EXPECT_EQ(desc->memory, V4L2_MEMORY_DMABUF);

        GstNvmmRecord* record = gst_nvmemory_get_record(mem);
        ASSERT_NE(record, nullptr);
        // The driver is queued the same descriptor that a consumer reads from the record, so both
        // work on one buffer.
        EXPECT_EQ(desc->m.fd, record->dmabuf_fd);
        EXPECT_EQ(record->tag, 0u);
        EXPECT_TRUE(GST_MEMORY_FLAG_IS_SET(mem, GST_MEMORY_FLAG_NO_SHARE));
    }
    // Each memory owns a distinct NvBuffer.
    for (size_t a = 0; a < memories.size(); ++a) {
        // Starting at a + 1 compares each pair once and no memory with itself, which makes 10
        // pairs for five memories.
        for (size_t b = a + 1; b < memories.size(); ++b)
            EXPECT_NE(gst_nvmemory_get_record(memories[a].get())->dmabuf_fd,
                      gst_nvmemory_get_record(memories[b].get())->dmabuf_fd);
    }
}

TEST_F(NvmmAllocator, MemoryIsTheRecordWhateverSizeIsAsked)
{
    auto allocator = make_allocator(640, 480);
    // Nothing, the exact size and 1 MiB: the allocator ignores the request and gives the 24-byte
    // record each time.
    for (gsize requested : {gsize{0}, gsize{24}, gsize{1} << 20}) {
        SCOPED_TRACE(requested);
        memory_ptr mem(gst_allocator_alloc(allocator.get(), requested, nullptr));
        ASSERT_NE(mem, nullptr);
        gsize offset = 0;
        gsize max_size = 0;
        EXPECT_EQ(gst_memory_get_sizes(mem.get(), &offset, &max_size), 24u);
        EXPECT_EQ(max_size, 24u);
        EXPECT_EQ(offset, 0u);

        // NVMM consumers map the memory to find the NvBuffer's descriptor.
        GstMapInfo info;
        ASSERT_TRUE(gst_memory_map(mem.get(), &info, GST_MAP_READ));
        EXPECT_EQ(info.size, 24u);
        // The descriptor is the first field of the record, so a consumer that knows only this can
        // read it from the start of the mapping. Moving the field would break such consumers.
        int fd = -1;
        memcpy(&fd, info.data, sizeof(fd));
        EXPECT_EQ(fd, gst_nvmemory_get_record(mem.get())->dmabuf_fd);
        gst_memory_unmap(mem.get(), &info);
    }
}

TEST_F(NvmmAllocator, LearnsThePitchOnTheFirstAllocation)
{
    auto allocator = make_allocator(1920, 1080);
    // No buffer has been made yet, so there is no pitch to report; 0 means unknown.
    EXPECT_EQ(gst_nvmemory_allocator_get_pitch(allocator.get()), 0u);
    memory_ptr mem(gst_allocator_alloc(allocator.get(), 24, nullptr));
    ASSERT_NE(mem, nullptr);

    NvBufferParams params{};
    ASSERT_EQ(NvBufferGetParams(gst_nvmemory_get_record(mem.get())->dmabuf_fd, &params), 0);
    EXPECT_EQ(gst_nvmemory_allocator_get_pitch(allocator.get()), params.pitch[0]);
    // Two bytes a pixel make 3840 bytes a line. Only a lower bound is checked, since the library
    // decides on the padding.
    EXPECT_GE(params.pitch[0], 1920u * 2);
}

TEST_F(NvmmAllocator, FailedCreationKeepsTheIndexForTheNextMemory)
{
    log_capture log({"nvv4l2allocator"}, GST_LEVEL_LOG);
    auto allocator = make_allocator(320, 240);
    memory_ptr first(gst_allocator_alloc(allocator.get(), 24, nullptr));
    ASSERT_NE(first, nullptr);
    {
        // The block ends the limit before the next allocation, which needs a descriptor again. The
        // first memory was made before it and is not affected.
        no_more_descriptors limit;
        memory_ptr failed(gst_allocator_alloc(allocator.get(), 24, nullptr));
        EXPECT_EQ(failed, nullptr);
    }
    const auto errors = log.lines(GST_LEVEL_ERROR);
    // The whole list is compared, so exactly one error may be logged, with its text down to the
    // trailing space and newline.
    EXPECT_EQ(errors,
              std::vector<std::string>{"gst_nv_memory_allocator_alloc: NvBufferCreate Failed \n"});

    memory_ptr second(gst_allocator_alloc(allocator.get(), 24, nullptr));
    ASSERT_NE(second, nullptr);
    // The first memory took index 0 and the failed one none. A skipped number would leave a gap in
    // the buffer indexes.
    EXPECT_EQ(descriptor_of(second.get())->index, 1u);
}

// A buffer whose parameters cannot be read is destroyed again, and the index
// goes to the next memory.
TEST_F(NvmmAllocator, FailedParameterQueryDestroysTheNvBufferAndKeepsTheIndex)
{
    log_capture log({"nvv4l2allocator"}, GST_LEVEL_LOG);
    auto allocator = make_allocator(320, 240);
    memory_ptr first(gst_allocator_alloc(allocator.get(), 24, nullptr));
    ASSERT_NE(first, nullptr);
    // Counted while the first memory is alive, so any difference later comes from the failed
    // allocation alone.
    const size_t descriptors = kavo_test::open_descriptor_count();
    // Drops what the first allocation logged, so that the checks below see only the failed one.
    log.clear();

    // Arms a single failure: creation still succeeds, so there is a buffer to clean up when its
    // query fails, and the allocation after that works again.
    kavo_standin_fail_nvbuffer_get_params(1);
    memory_ptr failed(gst_allocator_alloc(allocator.get(), 24, nullptr));
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(kavo_test::open_descriptor_count(), descriptors) << "the NvBuffer was not destroyed";
    EXPECT_EQ(
        log.lines(GST_LEVEL_ERROR),
        std::vector<std::string>{"gst_nv_memory_allocator_alloc: NvBufferGetParams Failed \n"});
    EXPECT_TRUE(log.contains("gst_nv_memory_allocator_alloc: FAILED"));

    memory_ptr second(gst_allocator_alloc(allocator.get(), 24, nullptr));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(descriptor_of(second.get())->index, 1u);
}

TEST_F(NvmmAllocator, FreeDestroysTheNvBuffer)
{
    auto allocator = make_allocator(320, 240);
    GstMemory* mem = gst_allocator_alloc(allocator.get(), 24, nullptr);
    ASSERT_NE(mem, nullptr);
    // Copied before the unref, because the record is released together with the memory.
    int fd = gst_nvmemory_get_record(mem)->dmabuf_fd;
    gst_memory_unref(mem);

    NvBufferParams params{};
    // The library no longer knows the descriptor once its buffer is destroyed, so a query that
    // fails shows that the free function reached it.
    EXPECT_EQ(NvBufferGetParams(fd, &params), -1);
}

TEST_F(NvmmAllocator, FreesAMemoryWithoutRecord)
{
    log_capture log({"nvv4l2allocator"}, GST_LEVEL_LOG);
    auto allocator = make_allocator(320, 240);

    // Same layout as the allocator's own memory: the GstMemory, then the
    // record pointer, here left empty.
    struct bare_memory {
        GstMemory mem;
        GstNvmmRecord* record;
    };
    // Zeroed memory leaves the record pointer null, the state the free function has to cope with.
    auto* bare = g_slice_new0(bare_memory);
    // Naming the allocator here makes the last unref call its free function, as for a memory it
    // made itself. The sizes, 24 bytes at offset 0, match a real record.
    gst_memory_init(&bare->mem, GST_MEMORY_FLAG_NO_SHARE, allocator.get(), nullptr, 24, 1, 0, 24);
    EXPECT_EQ(gst_nvmemory_get_record(&bare->mem), nullptr);
    gst_memory_unref(&bare->mem);

    EXPECT_TRUE(log.contains("gst_nv_memory_allocator_free: NULL Buffer"));
}

TEST_F(NvmmAllocator, ForeignMemoryHasNoRecord)
{
    // A null allocator selects GStreamer's default one, whose memory has no record behind it. The
    // lookup has to check the memory's kind before reading one, and accept null as well.
    memory_ptr mem(gst_allocator_alloc(nullptr, 64, nullptr));
    EXPECT_EQ(gst_nvmemory_get_record(mem.get()), nullptr);
    EXPECT_EQ(gst_nvmemory_get_record(nullptr), nullptr);
}

// The stand-in sizes buffers as the board's library does: the colour
// format's bytes a pixel, the pitch aligned to 256, not one spare line; and
// reports what it made.
TEST(NvBufferStandIn, SizesBuffersAsTheLibraryDoes)
{
    struct size_case {
        NvBufferColorFormat format;
        uint32_t bytes_per_pixel;
        int32_t width;
        int32_t height;
    };
    // The cases run from the smallest buffer to a large one: a single grey pixel still takes a
    // 256-byte line, and 336 YUYV pixels, 672 bytes, take 768.
    for (auto c : {size_case{NvBufferColorFormat_GRAY8, 1, 1, 1},
                   size_case{NvBufferColorFormat_GRAY8, 1, 1920, 1084},
                   size_case{NvBufferColorFormat_UYVY, 2, 640, 480},
                   size_case{NvBufferColorFormat_YUYV, 2, 336, 244},
                   size_case{NvBufferColorFormat_XRGB32, 4, 4024, 3036}}) {
        SCOPED_TRACE(std::to_string(c.format) + ": " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        NvBufferCreateParams create{};
        create.width = c.width;
        create.height = c.height;
        create.colorFormat = c.format;
        create.layout = NvBufferLayout_Pitch;
        create.payloadType = NvBufferPayload_SurfArray;
        int fd = -1;
        ASSERT_EQ(NvBufferCreateEx(&fd, &create), 0);
        NvBufferParams params{};
        ASSERT_EQ(NvBufferGetParams(fd, &params), 0);
        // Adding 255 before the integer division rounds up to the next multiple of 256: 4024
        // pixels of 4 bytes are 16096 bytes and give 63 * 256 = 16128.
        const uint32_t pitch = (uint32_t(c.width) * c.bytes_per_pixel + 255) / 256 * 256;
        EXPECT_EQ(params.pitch[0], pitch);
        EXPECT_EQ(params.pixel_format, c.format);
        EXPECT_EQ(params.num_planes, 1u);
        EXPECT_EQ(params.width[0], uint32_t(c.width));
        EXPECT_EQ(params.height[0], uint32_t(c.height));
        EXPECT_EQ(params.dmabuf_fd, uint32_t(fd));
        struct stat st {
        };
        ASSERT_EQ(fstat(fd, &st), 0);
        // The file is exactly pitch times height, so code that writes one line too many would run
        // past its end here too.
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{pitch} * uint64_t(c.height));
        EXPECT_EQ(NvBufferDestroy(fd), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "destroy closes the descriptor";
    }
}

// Values outside the header's enums, and what a capture driver cannot write
// into, are refused; the call is recorded all the same.
TEST(NvBufferStandIn, RefusesWhatItCannotMakeAndRecordsEveryCall)
{
    // Each case changes one field of a request that is otherwise the same, so the refusal can be
    // put down to that field.
    struct refusal {
        const char* name;
        void (*change)(NvBufferCreateParams&);
    };
    const refusal cases[] = {
        {"invalid", [](NvBufferCreateParams& p) { p.colorFormat = NvBufferColorFormat_Invalid; }},
        {"beyond the enum",
         [](NvBufferCreateParams& p) { p.colorFormat = static_cast<NvBufferColorFormat>(57); }},
        {"planar", [](NvBufferCreateParams& p) { p.colorFormat = NvBufferColorFormat_NV12; }},
        {"block linear", [](NvBufferCreateParams& p) { p.layout = NvBufferLayout_BlockLinear; }},
        {"memory handle",
         [](NvBufferCreateParams& p) { p.payloadType = NvBufferPayload_MemHandle; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NvBufferCreateParams create{};
        create.width = 64;
        create.height = 8;
        create.colorFormat = NvBufferColorFormat_GRAY8;
        create.nvbuf_tag = NvBufferTag_CAMERA;
        c.change(create);
        // The counter covers the whole process and earlier tests add to it, so only the difference
        // counts. Null asks for the count without the recorded parameters.
        const unsigned before = kavo_standin_nvbuffer_create_calls(nullptr);
        int fd = -1;
        EXPECT_EQ(NvBufferCreateEx(&fd, &create), -1);
        NvBufferCreateParams seen{};
        EXPECT_EQ(kavo_standin_nvbuffer_create_calls(&seen), before + 1);
        // Compares the whole structure, so the record must hold the parameters as passed,
        // including the refused value.
        EXPECT_EQ(std::memcmp(&seen, &create, sizeof seen), 0);
    }
}

TEST(NvBufferStandIn, RefusesBadArgumentsAndUnknownDescriptors)
{
    NvBufferCreateParams create{};
    create.width = 0;
    create.height = 480;
    int fd = -1;
    EXPECT_EQ(NvBufferCreateEx(&fd, &create), -1);
    // Gives the request a width again, so that the two refusals below cannot come from the zero
    // width.
    create.width = 640;
    EXPECT_EQ(NvBufferCreateEx(nullptr, &create), -1);
    EXPECT_EQ(NvBufferCreateEx(&fd, nullptr), -1);

    NvBufferParams params{};
    EXPECT_EQ(NvBufferGetParams(-1, &params), -1);
    // Descriptor 0 may well be open, but the library did not create it, so being a valid
    // descriptor is not enough.
    EXPECT_EQ(NvBufferGetParams(0, &params), -1);
    EXPECT_EQ(NvBufferDestroy(0), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "a descriptor it did not create stays open";
}

// Each stream format by JetPack 4.6's name for it: grey, the YUV formats and
// BGRx (XRGB32, the word X:R:G:B) by their own, Bayer and wider grey two
// bytes a pixel as UYVY; 24-bit colour, planar and 64-bit formats none.
TEST(NvBufferFormat, EachStreamFormatGetsTheColourFormatOfItsName)
{
    const std::pair<img::fourcc, NvBufferColorFormat> cases[] = {
        {img::fourcc::Y800, NvBufferColorFormat_GRAY8},
        {img::fourcc::UYVY, NvBufferColorFormat_UYVY},
        {img::fourcc::YUY2, NvBufferColorFormat_YUYV},
        {img::fourcc::BGR4, NvBufferColorFormat_XRGB32},
        {img::fourcc::RGGB, NvBufferColorFormat_UYVY},
        {img::fourcc::RG10, NvBufferColorFormat_UYVY},
        {img::fourcc::RGAP, NvBufferColorFormat_UYVY},
        {img::fourcc::Y10, NvBufferColorFormat_UYVY},
        {img::fourcc::Y12P, NvBufferColorFormat_UYVY},
        {img::fourcc::Y16, NvBufferColorFormat_UYVY},
        {img::fourcc::BG16, NvBufferColorFormat_UYVY},
        {img::fourcc::BGR3, NvBufferColorFormat_Invalid},
        {img::fourcc::I420, NvBufferColorFormat_Invalid},
        {img::fourcc::RGB6, NvBufferColorFormat_Invalid},
        {img::fourcc::MJPG, NvBufferColorFormat_Invalid},
        {img::fourcc::FCC_NULL, NvBufferColorFormat_Invalid},
    };
    // EXPECT lets the loop go on after a mismatch, and the format's characters in the message tell
    // which entry failed.
    for (const auto& [fcc, expected] : cases)
        EXPECT_EQ(kavo_nvbuffer_format_for(fcc), expected) << img::fcc_to_string(fcc);
}

} // namespace
