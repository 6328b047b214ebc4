// SPDX-License-Identifier: LGPL-2.1-or-later
// NvBuffer stand-in: a buffer is a memfd, and its descriptor stands for the
// DMA buffer the driver writes into. Buffers are sized as the board's library
// sizes them: the colour format's bytes a pixel, the pitch aligned to 256
// bytes, not one spare line; so a buffer asked for too small shows as one.
#include "nvbuf_utils.h"
#include "nvbuf_utils_standin.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { PITCH_ALIGN = 256 };

struct nvbuf_entry {
    int fd;
    NvBufferParams params;
};

// Guards the table of live buffers and the record of create calls below.
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static struct nvbuf_entry* table;
static size_t table_len;
static size_t table_cap;
static NvBufferCreateParams last_create;
static unsigned create_calls;

// Bytes a pixel of the single-plane formats the stand-in makes; 0 for a
// value outside the header's enum or one it cannot make.
static uint32_t bytes_per_pixel(NvBufferColorFormat format)
{
    switch (format) {
    case NvBufferColorFormat_GRAY8:
        return 1;
    case NvBufferColorFormat_UYVY:
    case NvBufferColorFormat_UYVY_ER:
    case NvBufferColorFormat_VYUY:
    case NvBufferColorFormat_VYUY_ER:
    case NvBufferColorFormat_YUYV:
    case NvBufferColorFormat_YUYV_ER:
    case NvBufferColorFormat_YVYU:
    case NvBufferColorFormat_YVYU_ER:
        return 2;
    case NvBufferColorFormat_ABGR32:
    case NvBufferColorFormat_XRGB32:
    case NvBufferColorFormat_ARGB32:
        return 4;
    default:
        return 0;
    }
}

static int table_add(int fd, const NvBufferParams* params)
{
    int rc = 0;
    pthread_mutex_lock(&table_lock);
    if (table_len == table_cap) {
        size_t cap = table_cap ? table_cap * 2 : 16;
        struct nvbuf_entry* grown = realloc(table, cap * sizeof(*grown));
        if (grown == NULL) {
            rc = -1;
        } else {
            table = grown;
            table_cap = cap;
        }
    }
    if (rc == 0) {
        table[table_len].fd = fd;
        table[table_len].params = *params;
        ++table_len;
    }
    pthread_mutex_unlock(&table_lock);
    return rc;
}

static int table_find(int fd, NvBufferParams* params)
{
    int rc = -1;
    pthread_mutex_lock(&table_lock);
    for (size_t i = 0; i < table_len; ++i) {
        if (table[i].fd == fd) {
            if (params)
                *params = table[i].params;
            rc = 0;
            break;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return rc;
}

static int table_remove(int fd)
{
    int rc = -1;
    pthread_mutex_lock(&table_lock);
    for (size_t i = 0; i < table_len; ++i) {
        if (table[i].fd == fd) {
            table[i] = table[--table_len];
            rc = 0;
            break;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return rc;
}

int NvBufferCreateEx(int* dmabuf_fd, NvBufferCreateParams* params)
{
    if (params) {
        pthread_mutex_lock(&table_lock);
        last_create = *params;
        ++create_calls;
        pthread_mutex_unlock(&table_lock);
    }
    if (dmabuf_fd == NULL || params == NULL || params->width <= 0 || params->height <= 0) {
        errno = EINVAL;
        return -1;
    }
    // A frame buffer for a capture driver: pitch-linear surface memory of a
    // format whose lines the stand-in knows.
    const uint32_t bpp = bytes_per_pixel(params->colorFormat);
    if (bpp == 0 || params->payloadType != NvBufferPayload_SurfArray ||
        params->layout != NvBufferLayout_Pitch) {
        errno = EINVAL;
        return -1;
    }

    uint64_t pitch = (uint64_t)params->width * bpp;
    pitch = (pitch + PITCH_ALIGN - 1) / PITCH_ALIGN * PITCH_ALIGN;
    const uint64_t size = pitch * (uint64_t)params->height;
    if (size > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }

    int fd = memfd_create("nvbuffer", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    NvBufferParams record;
    memset(&record, 0, sizeof(record));
    record.dmabuf_fd = (uint32_t)fd;
    record.payloadType = params->payloadType;
    record.memsize = (uint32_t)size;
    record.pixel_format = params->colorFormat;
    record.num_planes = 1;
    record.width[0] = (uint32_t)params->width;
    record.height[0] = (uint32_t)params->height;
    record.pitch[0] = (uint32_t)pitch;
    record.psize[0] = (uint32_t)size;
    record.layout[0] = NvBufferLayout_Pitch;
    if (ftruncate(fd, (off_t)size) != 0 || table_add(fd, &record) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *dmabuf_fd = fd;
    return 0;
}

static unsigned get_params_failures;

void kavo_standin_fail_nvbuffer_get_params(unsigned count)
{
    __atomic_store_n(&get_params_failures, count, __ATOMIC_SEQ_CST);
}

// Takes one of the failures asked for, if any is left.
static int take_get_params_failure(void)
{
    unsigned left = __atomic_load_n(&get_params_failures, __ATOMIC_SEQ_CST);
    while (left > 0) {
        if (__atomic_compare_exchange_n(&get_params_failures, &left, left - 1, 0, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return 1;
    }
    return 0;
}

int NvBufferGetParams(int dmabuf_fd, NvBufferParams* params)
{
    if (take_get_params_failure())
        return -1;
    if (params == NULL || table_find(dmabuf_fd, params) != 0)
        return -1;
    return 0;
}

int NvBufferDestroy(int dmabuf_fd)
{
    if (table_remove(dmabuf_fd) != 0)
        return -1;
    return close(dmabuf_fd) == 0 ? 0 : -1;
}

unsigned kavo_standin_nvbuffer_create_calls(NvBufferCreateParams* last)
{
    pthread_mutex_lock(&table_lock);
    const unsigned calls = create_calls;
    if (last)
        *last = last_create;
    pthread_mutex_unlock(&table_lock);
    return calls;
}
