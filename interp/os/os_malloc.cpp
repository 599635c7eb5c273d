// Memory for the interpreter's own use, with a ceiling and a running total.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "interp/os/osLayer.h"

int totalRODAmem = 0;
int maxRODAmem = 0;

namespace {

// What the heap holds for a block: its usable size and the heap's own word.
int recordedSize(void* block)
{
    return block ? static_cast<int>(malloc_usable_size(block) + sizeof(std::size_t)) : 0;
}

bool overCeiling(long long total, std::size_t size)
{
    return total + static_cast<long long>(size) >= static_cast<long long>(kOsMemCeiling);
}

void count(void* block)
{
    totalRODAmem += recordedSize(block);
    if (totalRODAmem > maxRODAmem)
        maxRODAmem = totalRODAmem;
}

} // namespace

void* os_malloc(std::size_t size)
{
    if (overCeiling(totalRODAmem, size))
        return nullptr;
    void* block = std::malloc(size);
    count(block);
    return block;
}

void* os_calloc(std::size_t count_, std::size_t size)
{
    if (size != 0 && count_ > kOsMemCeiling / size)
        return nullptr;
    std::size_t bytes = count_ * size;
    if (overCeiling(totalRODAmem, bytes))
        return nullptr;
    void* block = std::calloc(count_, size);
    count(block);
    return block;
}

void* os_realloc(void* block, std::size_t size)
{
    if (!block)
        return os_malloc(size);
    if (size == 0) {
        os_free(block);
        return nullptr;
    }
    int previous = totalRODAmem;
    int old = recordedSize(block);
    totalRODAmem -= old;
    if (overCeiling(static_cast<long long>(previous) - old, size)) {
        totalRODAmem = previous;
        return nullptr;
    }
    void* moved = std::realloc(block, size);
    if (!moved) {
        totalRODAmem = previous; // the old block stays valid and counted
        return nullptr;
    }
    count(moved);
    return moved;
}

void os_free(void* block)
{
    totalRODAmem -= recordedSize(block);
    std::free(block);
}

int os_maxgraytilestorage() { return 32768; }
