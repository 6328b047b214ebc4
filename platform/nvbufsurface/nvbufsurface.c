// SPDX-License-Identifier: LGPL-2.1-or-later
// NvBufSurface stand-in: each surface is a memfd, whose descriptor stands for
// the DMA buffer a capture driver writes into. Lines are padded to 256 bytes
// as a hardware allocator pads them, so that a reader or a driver that
// ignores the pitch shows it; a buffer holds exactly its planes, so that one
// allocated too small shows too.
#include "nvbufsurface.h"
#include "nvbufsurface_standin.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// PITCH_ALIGN is the line padding in bytes; MAX_BATCH is the largest batch make_batch accepts.
enum { PITCH_ALIGN = 256, MAX_BATCH = 1024 };

// One plane of a colour format: bytes a pixel, and the divisors of the
// image's width and height that give the plane's.
struct plane_shape {
    // Counts the plane's own pixels: the second plane of NV12 holds two chroma bytes per position,
    // so it has 2 here at half the width.
    uint8_t bytes_per_pixel;
    uint8_t width_div;
    uint8_t height_div;
};

struct format_shape {
    NvBufSurfaceColorFormat format;
    // Only this many entries of plane are filled. The rest are zero, divisors included, so a loop
    // that ran past the count would divide by zero.
    uint32_t planes;
    struct plane_shape plane[3];
};

// A format missing here, such as NVBUF_COLOR_FORMAT_INVALID, cannot be allocated as an image. For
// NV12 at 640x480, plane 0 has lines of 640 bytes padded to 768 and takes 768 * 480 = 368640
// bytes. Plane 1 is 320x240 at 2 bytes, so its pitch is again 768 and it takes 184320. The buffer
// holds 552960 bytes.
static const struct format_shape shapes[] = {
    {NVBUF_COLOR_FORMAT_GRAY8, 1, {{1, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YUV420, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
    {NVBUF_COLOR_FORMAT_YVU420, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
    {NVBUF_COLOR_FORMAT_YUV420_ER, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
    {NVBUF_COLOR_FORMAT_YVU420_ER, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
    {NVBUF_COLOR_FORMAT_NV12, 2, {{1, 1, 1}, {2, 2, 2}}},
    {NVBUF_COLOR_FORMAT_NV12_ER, 2, {{1, 1, 1}, {2, 2, 2}}},
    {NVBUF_COLOR_FORMAT_NV21, 2, {{1, 1, 1}, {2, 2, 2}}},
    {NVBUF_COLOR_FORMAT_NV21_ER, 2, {{1, 1, 1}, {2, 2, 2}}},
    {NVBUF_COLOR_FORMAT_UYVY, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_UYVY_ER, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_VYUY, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_VYUY_ER, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YUYV, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YUYV_ER, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YVYU, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YVYU_ER, 1, {{2, 1, 1}}},
    {NVBUF_COLOR_FORMAT_YUV444, 3, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    {NVBUF_COLOR_FORMAT_RGBA, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_BGRA, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_ARGB, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_ABGR, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_RGBx, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_BGRx, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_xRGB, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_xBGR, 1, {{4, 1, 1}}},
    {NVBUF_COLOR_FORMAT_RGB, 1, {{3, 1, 1}}},
    {NVBUF_COLOR_FORMAT_BGR, 1, {{3, 1, 1}}},
};

static const struct format_shape* find_shape(NvBufSurfaceColorFormat format)
{
    for (size_t i = 0; i < sizeof(shapes) / sizeof(shapes[0]); ++i) {
        if (shapes[i].format == format)
            return &shapes[i];
    }
    return NULL;
}

// What the library keeps per surface besides the public record.
struct surface_private {
    // One mapping covers the whole buffer and all its planes share it; NULL while no plane is
    // mapped.
    void* map_base;
    size_t map_size;
    // The protection the mapping was made with, which map_plane compares with what a later call
    // needs.
    int map_prot;
    uint32_t mapped_planes; // bit per plane handed out by NvBufSurfaceMap
};

// A batch as allocated: the public record first, so that a pointer to one is
// a pointer to the other.
struct batch {
    // Callers hold a pointer to this member, and find_batch compares its address to get back to
    // the batch.
    NvBufSurface surface;
    // Runs parallel to surfaceList: entry i belongs to surface i.
    struct surface_private* priv;
    struct batch* next;
};

// Guards the list of live batches, every mapping of their surfaces and the
// record of allocations.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Newest first. A batch enters the list only when complete and leaves it before it is freed.
static struct batch* batches;
static NvBufSurfaceAllocateParams last_allocate;
static unsigned allocate_calls;

// Called with the lock held.
static struct batch* find_batch(const NvBufSurface* surf)
{
    // Compares addresses without reading through surf, so a null pointer or one to an unknown
    // batch simply yields NULL.
    for (struct batch* b = batches; b; b = b->next) {
        if (&b->surface == surf)
            return b;
    }
    return NULL;
}

// Divides instead of masking, so `to` may be any non-zero number: 641 to a multiple of 256 gives
// 768, 640 to a multiple of 2 stays 640.
static uint64_t align_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

// Lays out the planes of one surface; 0, or -1 for what the stand-in cannot make.
static int lay_out(NvBufSurfaceParams* p, const NvBufSurfaceCreateParams* params)
{
    NvBufSurfacePlaneParams* pp = &p->planeParams;
    // A non-zero size wins over width, height and colour format, which are then not looked at.
    if (params->size != 0) {
        // A plain block: one line of the given size.
        pp->num_planes = 1;
        pp->width[0] = params->size;
        pp->height[0] = 1;
        // Not padded to PITCH_ALIGN: the block has a single line, and its buffer is exactly the
        // size asked for. offset[0] keeps the zero it got from calloc.
        pp->pitch[0] = params->size;
        pp->psize[0] = params->size;
        pp->bytesPerPix[0] = 1;
        p->width = params->size;
        p->height = 1;
        p->pitch = params->size;
        p->dataSize = params->size;
        return 0;
    }
    const struct format_shape* shape = find_shape(params->colorFormat);
    if (shape == NULL || params->width == 0 || params->height == 0)
        return -1;
    uint64_t offset = 0;
    pp->num_planes = shape->planes;
    for (uint32_t i = 0; i < shape->planes; ++i) {
        const struct plane_shape* ps = &shape->plane[i];
        // Rounds up before dividing, so an odd image still has chroma for its last column: 641
        // wide at a divisor of 2 gives 321, not 320. The height is treated alike.
        const uint64_t width = align_up(params->width, ps->width_div) / ps->width_div;
        const uint64_t height = align_up(params->height, ps->height_div) / ps->height_div;
        const uint64_t line = width * ps->bytes_per_pixel;
        const uint64_t pitch = align_up(line, PITCH_ALIGN);
        const uint64_t size = pitch * height;
        if (offset + size > UINT32_MAX)
            return -1;
        pp->width[i] = (uint32_t)width;
        pp->height[i] = (uint32_t)height;
        pp->pitch[i] = (uint32_t)pitch;
        pp->offset[i] = (uint32_t)offset;
        pp->psize[i] = (uint32_t)size;
        pp->bytesPerPix[i] = ps->bytes_per_pixel;
        // Planes follow each other without a gap, so the next one starts where this one's last
        // padded line ends.
        offset += size;
    }
    p->width = params->width;
    p->height = params->height;
    p->pitch = pp->pitch[0];
    // The sum of all planes. make_batch sizes the memfd by it and map_plane maps that much.
    p->dataSize = (uint32_t)offset;
    return 0;
}

// Works without the lock, so the batch must be off the list or never have been on it. Each surface
// below batchSize must own an open descriptor, because each is closed. Addresses handed out by
// NvBufSurfaceMap end here too, since mappings still in place are removed.
static void free_batch(struct batch* b)
{
    for (uint32_t i = 0; i < b->surface.batchSize; ++i) {
        NvBufSurfaceParams* p = &b->surface.surfaceList[i];
        if (b->priv[i].map_base)
            munmap(b->priv[i].map_base, b->priv[i].map_size);
        close((int)p->bufferDesc);
    }
    free(b->surface.surfaceList);
    free(b->priv);
    free(b);
}

// The common path of NvBufSurfaceAllocate and NvBufSurfaceCreate. It builds the whole batch
// privately and publishes it last, so on failure *surf is left as it was and nothing stays on the
// list.
static int make_batch(NvBufSurface** surf, uint32_t batch_size,
                      const NvBufSurfaceCreateParams* params)
{
    if (surf == NULL || params == NULL || batch_size == 0 || batch_size > MAX_BATCH)
        return -1;
    // Only what a camera driver can write into: DMA buffers, pitch-linear.
    if (params->memType != NVBUF_MEM_DEFAULT && params->memType != NVBUF_MEM_SURFACE_ARRAY &&
        params->memType != NVBUF_MEM_HANDLE)
        return -1;
    if (params->layout != NVBUF_LAYOUT_PITCH)
        return -1;

    // Zeroed memory is part of the set-up: it means no mapping, no mapped planes, and zero for the
    // plane fields lay_out does not write.
    struct batch* b = calloc(1, sizeof(*b));
    if (b == NULL)
        return -1;
    b->surface.surfaceList = calloc(batch_size, sizeof(NvBufSurfaceParams));
    b->priv = calloc(batch_size, sizeof(struct surface_private));
    if (b->surface.surfaceList == NULL || b->priv == NULL) {
        // Either allocation may have failed; free accepts NULL, so one path serves both cases.
        free(b->surface.surfaceList);
        free(b->priv);
        free(b);
        return -1;
    }
    b->surface.gpuId = params->gpuId;
    b->surface.batchSize = batch_size;
    b->surface.numFilled = 0;
    b->surface.isContiguous = params->isContiguous;
    // NVBUF_MEM_DEFAULT is resolved here, so the batch reports surface-array memory and not the
    // default it was asked for.
    b->surface.memType =
        params->memType == NVBUF_MEM_HANDLE ? NVBUF_MEM_HANDLE : NVBUF_MEM_SURFACE_ARRAY;

    for (uint32_t i = 0; i < batch_size; ++i) {
        NvBufSurfaceParams* p = &b->surface.surfaceList[i];
        p->colorFormat = params->colorFormat;
        p->layout = NVBUF_LAYOUT_PITCH;
        // Stays -1 when the layout is refused, so a bad layout, a failed memfd_create and a failed
        // ftruncate share the clean-up below.
        int fd = -1;
        if (lay_out(p, params) == 0)
            fd = memfd_create("nvbufsurface", MFD_CLOEXEC);
        // A new memfd is empty. Without this, touching a mapping of it would raise SIGBUS; the
        // added bytes read as zero.
        if (fd >= 0 && ftruncate(fd, (off_t)p->dataSize) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // The clean-up makes system calls that may change errno, so the cause of the failure
            // is kept across it.
            int saved = errno;
            // Surface i has no descriptor yet. Cutting the batch to the i finished surfaces keeps
            // free_batch from closing the zero in an unset bufferDesc, which is descriptor 0.
            b->surface.batchSize = i;
            free_batch(b);
            errno = saved;
            return -1;
        }
        p->bufferDesc = (uint64_t)fd;
    }

    // Until this point no other thread can reach the batch, so building it needs no lock.
    pthread_mutex_lock(&lock);
    b->next = batches;
    batches = b;
    pthread_mutex_unlock(&lock);
    *surf = &b->surface;
    return 0;
}

int NvBufSurfaceAllocate(NvBufSurface** surf, uint32_t batchSize,
                         NvBufSurfaceAllocateParams* params)
{
    if (params == NULL)
        return -1;
    // Recorded before the attempt, so a request that make_batch refuses is counted too. The lock
    // must be released before make_batch, which takes the same non-recursive mutex.
    pthread_mutex_lock(&lock);
    last_allocate = *params;
    ++allocate_calls;
    pthread_mutex_unlock(&lock);
    // Unpadded lines are for memory no hardware engine reads, which is not made here.
    return make_batch(surf, batchSize, &params->params);
}

unsigned kavo_standin_nvbufsurface_allocate_calls(NvBufSurfaceAllocateParams* last)
{
    // Count and parameters are read under one lock, so they belong to the same call. Before the
    // first recorded call, *last receives all zeros.
    pthread_mutex_lock(&lock);
    const unsigned calls = allocate_calls;
    if (last)
        *last = last_allocate;
    pthread_mutex_unlock(&lock);
    return calls;
}

// Leaves the allocation count and last_allocate alone, so a test can tell which of the two entry
// points was used.
int NvBufSurfaceCreate(NvBufSurface** surf, uint32_t batchSize, NvBufSurfaceCreateParams* params)
{
    return make_batch(surf, batchSize, params);
}

int NvBufSurfaceDestroy(NvBufSurface* surf)
{
    pthread_mutex_lock(&lock);
    // Walks the links rather than the batches, so removing the first one needs no special case:
    // *link is then the list head itself.
    struct batch** link = &batches;
    while (*link && &(*link)->surface != surf)
        link = &(*link)->next;
    struct batch* b = *link;
    if (b)
        *link = b->next;
    pthread_mutex_unlock(&lock);
    if (b == NULL)
        return -1;
    // Once unlinked, the batch can't be found by other calls, so it is freed outside the lock. A
    // second destroy of the same pointer normally finds nothing and returns -1.
    free_batch(b);
    return 0;
}

int NvBufSurfaceFromFd(int dmabuf_fd, void** buffer)
{
    // Negative descriptors are refused before the cast to 64 bits below would turn them into huge
    // numbers.
    if (buffer == NULL || dmabuf_fd < 0)
        return -1;
    int rc = -1;
    pthread_mutex_lock(&lock);
    // The break below leaves only the inner loop; the test of rc ends this one. The result is the
    // batch and not the surface's index, and it stays owned by the list.
    for (struct batch* b = batches; b && rc != 0; b = b->next) {
        for (uint32_t i = 0; i < b->surface.batchSize; ++i) {
            if (b->surface.surfaceList[i].bufferDesc == (uint64_t)dmabuf_fd) {
                *buffer = &b->surface;
                rc = 0;
                break;
            }
        }
    }
    pthread_mutex_unlock(&lock);
    return rc;
}

// Calls `fn` for every (index, plane) the arguments name; -1 when they name
// none that exists. Called with the lock held.
static int for_each_plane(struct batch* b, int index, int plane,
                          int (*fn)(struct batch*, uint32_t, uint32_t, void*), void* arg)
{
    // Takes the result of find_batch unchecked: a NULL batch means the caller's pointer is not a
    // live one.
    if (b == NULL || index < -1 || plane < -1 ||
        (index >= 0 && (uint32_t)index >= b->surface.batchSize))
        return -1;
    // Both ranges are half-open. An index of -1 on a batch of 3 gives 0 to 3, an index of 2 gives
    // 2 to 3.
    const uint32_t first = index < 0 ? 0 : (uint32_t)index;
    const uint32_t last = index < 0 ? b->surface.batchSize : first + 1;
    for (uint32_t i = first; i < last; ++i) {
        const uint32_t planes = b->surface.surfaceList[i].planeParams.num_planes;
        // Checked per surface as the walk reaches it, because the number of planes is a property
        // of the surface.
        if (plane >= 0 && (uint32_t)plane >= planes)
            return -1;
        const uint32_t p_first = plane < 0 ? 0 : (uint32_t)plane;
        const uint32_t p_last = plane < 0 ? planes : p_first + 1;
        for (uint32_t p = p_first; p < p_last; ++p) {
            // Stops at the first failure and undoes nothing: planes already visited keep what fn
            // did to them.
            if (fn(b, i, p, arg) != 0)
                return -1;
        }
    }
    return 0;
}

static int map_plane(struct batch* b, uint32_t index, uint32_t plane, void* arg)
{
    const int prot = *(const int*)arg;
    NvBufSurfaceParams* p = &b->surface.surfaceList[index];
    struct surface_private* priv = &b->priv[index];
    // A mapping made for reading serves no writer: map again with both.
    if (priv->map_base && (priv->map_prot & prot) != prot) {
        // Other planes still point into this mapping, so it can't be replaced under them. A
        // surface mapped for reading must have all its planes unmapped before it can be mapped for
        // writing.
        if (priv->mapped_planes != 0)
            return -1;
        munmap(priv->map_base, priv->map_size);
        priv->map_base = NULL;
    }
    if (priv->map_base == NULL) {
        // MAP_SHARED makes writes reach the memfd, where whoever else uses the descriptor sees
        // them; a private mapping would keep them to itself.
        void* base = mmap(NULL, p->dataSize, prot, MAP_SHARED, (int)p->bufferDesc, 0);
        if (base == MAP_FAILED)
            return -1;
        priv->map_base = base;
        priv->map_size = p->dataSize;
        priv->map_prot = prot;
    }
    p->mappedAddr.addr[plane] = (uint8_t*)priv->map_base + p->planeParams.offset[plane];
    // A bit and not a count: mapping a plane twice gives the same address, and a single unmap ends
    // both.
    priv->mapped_planes |= 1u << plane;
    return 0;
}

static int unmap_plane(struct batch* b, uint32_t index, uint32_t plane, void* arg)
{
    (void)arg;
    NvBufSurfaceParams* p = &b->surface.surfaceList[index];
    struct surface_private* priv = &b->priv[index];
    // Unmapping a plane that isn't mapped is an error, so a plane of -1 fails at the first
    // unmapped plane it meets.
    if (!(priv->mapped_planes & (1u << plane)))
        return -1;
    p->mappedAddr.addr[plane] = NULL;
    priv->mapped_planes &= ~(1u << plane);
    // The mapping goes with its last plane. With both NV12 planes mapped the bits are 3; unmapping
    // plane 0 leaves 2, and plane 1's address stays valid.
    if (priv->mapped_planes == 0) {
        munmap(priv->map_base, priv->map_size);
        priv->map_base = NULL;
    }
    return 0;
}

// Does nothing on purpose: for_each_plane has already checked the batch, index and plane by the
// time it calls this.
static int check_plane(struct batch* b, uint32_t index, uint32_t plane, void* arg)
{
    (void)b;
    (void)index;
    (void)plane;
    (void)arg;
    return 0;
}

int NvBufSurfaceMap(NvBufSurface* surf, int index, int plane, NvBufSurfaceMemMapFlags type)
{
    int prot = 0;
    switch (type) {
    case NVBUF_MAP_READ:
        prot = PROT_READ;
        break;
    case NVBUF_MAP_WRITE:
    // Write access includes reading, so a surface mapped for writing also serves a later
    // NVBUF_MAP_READ through the same mapping.
    case NVBUF_MAP_READ_WRITE:
        prot = PROT_READ | PROT_WRITE;
        break;
    default:
        return -1;
    }
    pthread_mutex_lock(&lock);
    // Lookup and mapping happen under one lock, so the batch can't be destroyed between them. prot
    // is only used during the call, so passing a local's address is enough.
    int rc = for_each_plane(find_batch(surf), index, plane, map_plane, &prot);
    pthread_mutex_unlock(&lock);
    return rc;
}

int NvBufSurfaceUnMap(NvBufSurface* surf, int index, int plane)
{
    pthread_mutex_lock(&lock);
    int rc = for_each_plane(find_batch(surf), index, plane, unmap_plane, NULL);
    pthread_mutex_unlock(&lock);
    return rc;
}

// A memfd is coherent: syncing only checks what it is asked to sync.
int NvBufSurfaceSyncForCpu(NvBufSurface* surf, int index, int plane)
{
    pthread_mutex_lock(&lock);
    // Fails for an unknown batch, index or plane, but does not require the plane to be mapped.
    int rc = for_each_plane(find_batch(surf), index, plane, check_plane, NULL);
    pthread_mutex_unlock(&lock);
    return rc;
}

int NvBufSurfaceSyncForDevice(NvBufSurface* surf, int index, int plane)
{
    pthread_mutex_lock(&lock);
    int rc = for_each_plane(find_batch(surf), index, plane, check_plane, NULL);
    pthread_mutex_unlock(&lock);
    return rc;
}
