// SPDX-License-Identifier: LGPL-2.1-or-later
// Compiles only where the nvbufsurface.h found first on the include path has
// the records our declarations describe: sizes, offsets, the types of what
// a consumer reads, and the signatures of the functions we call.
#include <nvbufsurface.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include KAVO_LAYOUT_LIST

// The record's name becomes the assertion's message, so a failed build names the record that
// differs.
#define CHECK_SIZE(record, bytes) static_assert(sizeof(record) == bytes, #record)
// Neighbouring string literals merge, so a mismatch reads like "NvBufSurface.memType". The member
// must exist under that very name, or the build fails as well.
#define CHECK_OFFSET(record, member, at)                                                           \
    static_assert(offsetof(record, member) == at, #record "." #member)
// Expands to one assertion per entry; the semicolon here closes the last of them. The list comes
// from the header that KAVO_LAYOUT_LIST names, so the build has to define that macro as a quoted
// or bracketed path.
NVBUFSURFACE_LAYOUT(CHECK_SIZE, CHECK_OFFSET);

// Asks for width and copyability but not for a particular type, so enumerations and plain 32-bit
// integers both pass.
template <typename T> constexpr bool is_word = sizeof(T) == 4 && std::is_trivially_copyable_v<T>;

// The offset list can't tell types of equal width apart: a pointer or a signed 64-bit number at
// offset 24 would pass it too.
static_assert(std::is_same_v<decltype(NvBufSurfaceParams::bufferDesc), uint64_t>,
              "the descriptor is a 64-bit number");
// Indexing surfaceList steps by the pointed-to type, so the type matters as much as the pointer's
// offset of 24.
static_assert(std::is_same_v<decltype(NvBufSurface::surfaceList), NvBufSurfaceParams*>,
              "surfaceList points to the surfaces");
// The list puts this member at 0; its type makes the creation record's own offsets hold inside the
// allocation record too.
static_assert(
    std::is_same_v<decltype(NvBufSurfaceAllocateParams::params), NvBufSurfaceCreateParams>,
    "allocation parameters start with the creation parameters");
static_assert(is_word<decltype(NvBufSurfaceCreateParams::colorFormat)> &&
                  is_word<decltype(NvBufSurfaceCreateParams::layout)> &&
                  is_word<decltype(NvBufSurfaceCreateParams::memType)> &&
                  is_word<decltype(NvBufSurfaceAllocateParams::memtag)> &&
                  is_word<decltype(NvBufSurface::memType)>,
              "enumerations are 32-bit words");
// The member's type is an array: remove_extent_t yields its element and extent_v its length.
// Offsets alone would also accept 16 bytes of another element type.
static_assert(
    std::is_same_v<std::remove_extent_t<decltype(NvBufSurfacePlaneParams::pitch)>, uint32_t> &&
        std::extent_v<decltype(NvBufSurfacePlaneParams::pitch)> == 4,
    "four 32-bit pitches");
// Four 8-byte pointers fill the 32 bytes in front of eglImage.
static_assert(std::extent_v<decltype(NvBufSurfaceMappedAddr::addr)> == 4, "four plane addresses");
// The values the plugin names.
static_assert(NVBUF_COLOR_FORMAT_INVALID == 0 && NVBUF_COLOR_FORMAT_GRAY8 == 1 &&
                  NVBUF_COLOR_FORMAT_UYVY == 10 && NVBUF_COLOR_FORMAT_YUYV == 14 &&
                  NVBUF_COLOR_FORMAT_BGRx == 24 && NVBUF_COLOR_FORMAT_BGR == 28,
              "colour formats of JetPack 5 and 6");
// An assertion without a message needs C++17, as do the _v traits above.
static_assert(NVBUF_LAYOUT_PITCH == 0 && NVBUF_MEM_SURFACE_ARRAY == 4 && NVBUF_TAG_CAMERA == 0x200);

// These comparisons are exact, down to the const of a parameter. The operand of decltype is not
// evaluated, so naming a function here does not require linking the library.
static_assert(std::is_same_v<decltype(&NvBufSurfaceAllocate),
                             int (*)(NvBufSurface**, uint32_t, NvBufSurfaceAllocateParams*)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceCreate),
                             int (*)(NvBufSurface**, uint32_t, NvBufSurfaceCreateParams*)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceDestroy), int (*)(NvBufSurface*)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceFromFd), int (*)(int, void**)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceMap),
                             int (*)(NvBufSurface*, int, int, NvBufSurfaceMemMapFlags)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceUnMap), int (*)(NvBufSurface*, int, int)>);
static_assert(std::is_same_v<decltype(&NvBufSurfaceSyncForCpu), int (*)(NvBufSurface*, int, int)>);
static_assert(
    std::is_same_v<decltype(&NvBufSurfaceSyncForDevice), int (*)(NvBufSurface*, int, int)>);

// Nothing is left to do at run time: a successful compile is the result, and an empty main lets
// the build link it as an ordinary program.
int main()
{
    return 0;
}
