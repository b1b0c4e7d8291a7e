// Counting allocator for the benchmarks, loaded into the service with
// LD_PRELOAD. Every allocation (malloc, calloc, realloc, the aligned ones;
// operator new ends in malloc) adds one to a 64-bit counter that lives in the
// file named by ORBIS_ALLOC_COUNTER_FILE, mapped shared, so the benchmark
// reads it while the service runs. Both variables are removed from the
// environment at start, so the tools the service runs neither load nor count.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::uint64_t> gUnmappedCount{0};
std::atomic<std::uint64_t> *gCount = &gUnmappedCount;

void countAllocation()
{
    gCount->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void mapCounter()
{
    const char *path = getenv("ORBIS_ALLOC_COUNTER_FILE");
    if (!path)
        return;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ftruncate(fd, sizeof(std::uint64_t)) == 0) {
        void *shared = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED)
            gCount = static_cast<std::atomic<std::uint64_t> *>(shared);
    }
    if (fd >= 0)
        close(fd);
    unsetenv("ORBIS_ALLOC_COUNTER_FILE");
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}

void free(void *pointer)
{
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    void *pointer = memalign(alignment, size);
    if (!pointer && size)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void *valloc(size_t size)
{
    return memalign(size_t(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(size_t size)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

} // extern "C"
