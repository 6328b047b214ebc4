// SPDX-License-Identifier: LGPL-2.1-or-later
// Compiles only where the nvbuf_utils.h found first on the include path has
// the records our declarations describe: sizes, offsets, the types of what
// the plugin reads, and the signatures of the functions it calls.
#include <nvbuf_utils.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include KAVO_LAYOUT_LIST

#define CHECK_SIZE(record, bytes) static_assert(sizeof(record) == bytes, #record)
#define CHECK_OFFSET(record, member, at)                                                           \
    static_assert(offsetof(record, member) == at, #record "." #member)
NVBUF_UTILS_LAYOUT(CHECK_SIZE, CHECK_OFFSET);

static_assert(std::is_same_v<std::remove_extent_t<decltype(NvBufferParams::pitch)>, uint32_t> &&
                  std::extent_v<decltype(NvBufferParams::pitch)> == 4,
              "four 32-bit pitches");
static_assert(sizeof(NvBufferCreateParams::colorFormat) == 4 &&
                  sizeof(NvBufferCreateParams::layout) == 4 &&
                  sizeof(NvBufferCreateParams::payloadType) == 4 &&
                  sizeof(NvBufferCreateParams::nvbuf_tag) == 4,
              "enumerations are 32-bit words");
// The values the plugin names.
static_assert(NvBufferColorFormat_UYVY == 9 && NvBufferColorFormat_YUYV == 13 &&
                  NvBufferColorFormat_ABGR32 == 17 && NvBufferColorFormat_XRGB32 == 18 &&
                  NvBufferColorFormat_ARGB32 == 19 && NvBufferColorFormat_GRAY8 == 37 &&
                  NvBufferColorFormat_Invalid == 56,
              "colour formats of JetPack 4.6");
static_assert(NvBufferPayload_SurfArray == 0 && NvBufferLayout_Pitch == 0 &&
              NvBufferTag_CAMERA == 0x200);

static_assert(std::is_same_v<decltype(&NvBufferCreateEx), int (*)(int*, NvBufferCreateParams*)>);
static_assert(std::is_same_v<decltype(&NvBufferGetParams), int (*)(int, NvBufferParams*)>);
static_assert(std::is_same_v<decltype(&NvBufferDestroy), int (*)(int)>);

int main()
{
    return 0;
}
