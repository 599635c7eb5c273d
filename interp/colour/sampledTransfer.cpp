/*
 * Builds the sampled tables of a transfer record in one block and counts the uses that can outlive
 * that record. The count starts at 0, each retain moves it away from 0 and each release moves it
 * back, so a release must match an earlier retain. sampledTransferDiscard makes the count negative
 * and must come just once; after it, the release that reaches 0 frees the block.
 */
#include "interp/colour/sampledTransfer.h"

#include "interp/colour/colourSupport.h"

#include <cstring>
#include <initializer_list>

#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"

namespace {

void (*freeHook)(SampledTransfer*, void*) = nullptr;
void* freeHookArgument = nullptr;

} // namespace

SampledTransfer* sampledTransferCreate(std::uint32_t which, std::uint32_t extraCount)
{
    constexpr std::uint32_t kMaxExtras = 0x3FFF;
    if (extraCount > kMaxExtras)
        return nullptr;
    std::uint32_t byteTables = 0;
    for (std::uint32_t f : {kSampledFirst, kSampledGray, kSampledRed, kSampledGreen, kSampledBlue, kSampledBg})
        if (which & f)
            ++byteTables;
    std::uint32_t size = sizeof(SampledTransfer) + extraCount * sizeof(SampledTransferExtra) + byteTables * 256 +
                         ((which & kSampledUcr) ? 256 * sizeof(std::int16_t) : 0);
    auto* t = static_cast<SampledTransfer*>(memAlloc(size));
    if (!t)
        return nullptr;
    std::memset(t, 0, size);
    // The tables follow the header in order of falling alignment, 32-bit ids, then 16-bit entries,
    // then bytes, so no padding is needed between them.
    auto* at = reinterpret_cast<std::uint8_t*>(t + 1);
    if (extraCount) {
        t->extras = reinterpret_cast<SampledTransferExtra*>(at);
        t->extraCount = extraCount;
        at += extraCount * sizeof(SampledTransferExtra);
    }
    if (which & kSampledUcr) {
        t->ucr = reinterpret_cast<std::int16_t*>(at);
        at += 256 * sizeof(std::int16_t);
    }
    std::uint8_t** slots[] = {&t->first, &t->gray, &t->red, &t->green, &t->blue, &t->bg};
    const std::uint32_t flags[] = {kSampledFirst, kSampledGray, kSampledRed, kSampledGreen, kSampledBlue, kSampledBg};
    for (int i = 0; i < 6; ++i)
        if (which & flags[i]) {
            *slots[i] = at;
            at += 256;
        }
    return t;
}

void sampledTransferFreeHookSet(void (*hook)(SampledTransfer*, void*), void* argument)
{
    freeHook = hook;
    freeHookArgument = argument;
}

void sampledTransferFree(SampledTransfer* tables)
{
    // The hook runs while the tables can still be read.
    if (freeHook)
        freeHook(tables, freeHookArgument);
    memFree(tables);
}

void sampledTransferRetain(SampledTransfer* tables)
{
    if (!tables)
        return;
    MonitorHold m;
    if (tables->count < 0)
        tables->count -= 1;
    else
        tables->count += 1;
}

void sampledTransferRelease(SampledTransfer* tables)
{
    if (!tables)
        return;
    MonitorHold m;
    if (tables->count > 0) {
        tables->count -= 1;
        return;
    }
    // Two uses count 2, then -2 after the discard, then -1 and 0. The test comes before the
    // increment because 0 alone does not tell that the owner has let go.
    bool last = tables->count == -1;
    tables->count += 1;
    if (last)
        sampledTransferFree(tables);
}

void sampledTransferDiscard(SampledTransfer* tables)
{
    if (!tables)
        return;
    MonitorHold m;
    if (tables->count == 0)
        sampledTransferFree(tables);
    else
        tables->count = -tables->count;
}
