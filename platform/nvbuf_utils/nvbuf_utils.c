// SPDX-License-Identifier: LGPL-2.1-or-later
// NvBuffer stand-in: a buffer is a memfd, and its descriptor stands for the
// DMA buffer the driver writes into. Each buffer is large enough for a frame
// of any format the virtual camera offers at the reported pitch.
#include "nvbuf_utils.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Eight bytes a pixel covers the widest format; the extra lines cover modes
// whose driver trims lines off the frame.
enum { BYTES_PER_PIXEL = 8, PITCH_ALIGN = 256, EXTRA_LINES = 8 };

struct nvbuf_entry {
    int fd;
    uint32_t pitch;
};

// Guards the table of live buffers below.
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static struct nvbuf_entry* table;
static size_t table_len;
static size_t table_cap;

static int table_add(int fd, uint32_t pitch)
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
    if (rc == 0)
        table[table_len++] = (struct nvbuf_entry){fd, pitch};
    pthread_mutex_unlock(&table_lock);
    return rc;
}

static int table_find(int fd, uint32_t* pitch)
{
    int rc = -1;
    pthread_mutex_lock(&table_lock);
    for (size_t i = 0; i < table_len; ++i) {
        if (table[i].fd == fd) {
            if (pitch)
                *pitch = table[i].pitch;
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
    if (dmabuf_fd == NULL || params == NULL || params->width <= 0 || params->height <= 0)
        return -1;

    uint64_t pitch = (uint64_t)params->width * BYTES_PER_PIXEL;
    pitch = (pitch + PITCH_ALIGN - 1) / PITCH_ALIGN * PITCH_ALIGN;
    uint64_t size = pitch * ((uint64_t)params->height + EXTRA_LINES);
    if (pitch > UINT32_MAX || size > (uint64_t)1 << 32)
        return -1;

    int fd = memfd_create("nvbuffer", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, (off_t)size) != 0 || table_add(fd, (uint32_t)pitch) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *dmabuf_fd = fd;
    return 0;
}

int NvBufferGetParams(int dmabuf_fd, NvBufferParams* params)
{
    uint32_t pitch = 0;
    if (params == NULL || table_find(dmabuf_fd, &pitch) != 0)
        return -1;
    memset(params, 0, sizeof(*params));
    params->pitch[0] = pitch;
    return 0;
}

int NvBufferDestroy(int dmabuf_fd)
{
    if (table_remove(dmabuf_fd) != 0)
        return -1;
    return close(dmabuf_fd) == 0 ? 0 : -1;
}
