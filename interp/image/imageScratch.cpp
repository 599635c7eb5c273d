/*
 * Keeps the scratch buffers and the memory pool that image rendering shares, and fills lookup
 * tables that turn sample values into device levels. Set 0 serves gray and CMYK models, sets 1 to
 * 3 any model but gray. imageScratchAlloc must have succeeded for the device before a buffer is
 * fetched, because the fetch functions allocate nothing and raise an internal error when one is
 * absent or too small. The table builder works out a value per sample and hands it to
 * imageLookupStore, which writes the entries.
 */
#include "interp/image/imageScratch.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/reservedRegion.h"

namespace {

ImageScratchSet sets[4];
ImageScratchPool pool;

// A cleared buffer of `entries` 4-byte entries, or null.
void* scratchBlock(std::uint32_t entries)
{
    // Byte buffers come from here too, so they hold four bytes for each entry counted in size.
    return memCalloc(entries, 4);
}

// Sets 1 to 3 get all three buffers of a kind or none.
bool allocThree(bool words)
{
    // Nothing reaches the sets until all three blocks exist, so a failure leaves them as they
    // were. That is why testing sets[1] alone is enough to know about sets 1 to 3.
    void* made[3] = {};
    for (int i = 0; i < 3; ++i) {
        made[i] = scratchBlock(kImageScratchEntries);
        if (!made[i]) {
            for (int j = 0; j < i; ++j)
                memFree(made[j]);
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (words) {
            sets[i + 1].words = static_cast<std::uint32_t*>(made[i]);
            sets[i + 1].wordSize = kImageScratchEntries;
        } else {
            sets[i + 1].bytes = static_cast<std::uint8_t*>(made[i]);
        }
        sets[i + 1].size = kImageScratchEntries;
    }
    return true;
}

void buffersOf(int set, std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries)
{
    const ImageScratchSet& s = sets[set];
    scratchBufferCheck(words, s.words, s.wordSize, bytes, s.bytes, s.size, entries);
}

} // namespace

// Answers 1, or 0 when a heap buffer cannot be had. Buffers obtained before a failure stay, and a
// later call asks only for what is still lacking. Word buffers are made only for depths of 2 bits
// or more.
int imageScratchAlloc(const std::int32_t params[kImageDeviceParamCount], std::uint32_t request)
{
    std::int32_t depth = params[kImageParamBitsPerPixel];
    std::int32_t model = params[kImageParamColourModel];
    bool grayOrCmyk = model == kImageModelGray || model == kImageModelCmyk;
    if (depth >= 2) {
        if (!sets[0].words && grayOrCmyk) {
            sets[0].words = static_cast<std::uint32_t*>(scratchBlock(kImageScratchEntries));
            if (!sets[0].words)
                return 0;
            sets[0].wordSize = kImageScratchEntries;
            // The size may be set before the byte buffer exists, so later tests look at the
            // pointer as well.
            if (sets[0].size < kImageScratchEntries)
                sets[0].size = kImageScratchEntries;
        }
        if (!sets[1].words && model != kImageModelGray && !allocThree(true))
            return 0;
    }
    if (grayOrCmyk && (!sets[0].bytes || sets[0].size < request)) {
        std::uint32_t size = model == kImageModelGray && request > kImageScratchEntries ? request : kImageScratchEntries;
        // The new buffer first: when it cannot be had the old one stays
        // usable, and set 0's size still describes it.
        auto* bytes = static_cast<std::uint8_t*>(scratchBlock(size));
        if (!bytes)
            return 0;
        // Byte pointers fetched from set 0 earlier are invalid from here on.
        if (sets[0].bytes)
            memFree(sets[0].bytes);
        sets[0].bytes = bytes;
        sets[0].size = size;
    }
    if (!sets[1].bytes && model != kImageModelGray && !allocThree(false))
        return 0;
    if (pool.size < kImageScratchPoolMinimum)
        pool.size = kImageScratchPoolMinimum;
    if (!pool.base)
        pool.base = static_cast<std::uint8_t*>(reservedRegionAlloc(pool.size));
    return 1;
}

// Works only until a nonzero size is set or the pool is reserved; imageScratchAlloc raises a
// smaller size to the minimum.
void imageScratchPoolSizeSet(std::uint32_t size)
{
    if (!pool.base && pool.size == 0)
        pool.size = size;
}

const ImageScratchPool& imageScratchPool()
{
    return pool;
}

const ImageScratchSet& imageScratchSet(int set)
{
    return sets[set];
}

void scratchBufferCheck(std::uint32_t** wordsOut, std::uint32_t* words, std::uint32_t wordSize,
                        std::uint8_t** bytesOut, std::uint8_t* bytes, std::uint32_t size, std::uint32_t entries)
{
    // A null out pointer means that kind is not wanted and is not checked.
    if ((wordsOut && (!words || wordSize < entries)) || (bytesOut && (!bytes || size < entries)))
        CantHappenForExport(kFatalScratchMissing);
    if (wordsOut)
        *wordsOut = words;
    if (bytesOut)
        *bytesOut = bytes;
}

void imageScratchBuffers(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries)
{
    // Both buffers come from one set: if set 0 lacks either, set 1 supplies both. A set 0 buffer
    // that is merely too small raises the error instead.
    bool lacks = (words && !sets[0].words) || (bytes && !sets[0].bytes);
    buffersOf(lacks ? 1 : 0, words, bytes, entries);
}

void imageScratchBuffers1(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries)
{
    buffersOf(1, words, bytes, entries);
}

void imageScratchBuffers2(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries)
{
    buffersOf(2, words, bytes, entries);
}

void imageScratchBuffers3(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries)
{
    buffersOf(3, words, bytes, entries);
}

void imageLookupStore(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep, std::int32_t* levels,
                      std::uint8_t* bytes, std::uint32_t entries, std::uint32_t sample, std::int32_t value)
{
    std::int32_t level = 0;
    std::int32_t byte = value;
    if (levels) {
        // With 5 levels, value 100 gives 400, so index 1 and fraction 145. The word is base plus 3
        // steps, as higher values lie nearer the base.
        std::int32_t t = value * (levelCount - 1);
        std::int32_t index = t / 255;
        std::int32_t fraction = t % 255;
        // Level words are 32-bit pixel fields: they wrap, as pixels add.
        std::uint32_t word = std::uint32_t(levelBase) + std::uint32_t(levelStep) * std::uint32_t((levelCount - 1) - index);
        // Without a byte table to carry the fraction, the level is rounded: the 145 above moves it
        // to base plus 2 steps. Value 255 leaves fraction 0, so the base is never passed.
        if (!bytes && fraction >= 128)
            word -= std::uint32_t(levelStep);
        level = std::int32_t(word);
        byte = fraction;
    }
    auto store = [&](std::uint32_t at) {
        if (levels)
            levels[at] = level;
        if (bytes)
            bytes[at] = std::uint8_t(byte);
    };
    store(sample);
    // Small tables are also indexed by a sample still in its place within a byte: 2-bit sample 3
    // goes to 3, 12, 48 and 192. The buffers must therefore reach beyond `entries`, up to index
    // 255 for two entries.
    switch (entries) {
    case 2:
        store(sample * 255);
        break;
    case 4:
        store(sample * 4);
        store(sample * 16);
        store(sample * 64);
        break;
    case 16:
        store(sample * 16);
        break;
    default:
        break;
    }
}

void imageBuildLookup(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep,
                      const std::uint8_t* transfer, std::int32_t* levels, std::uint8_t* bytes, const float* decode,
                      std::uint32_t entries, bool invert)
{
    float scale;
    switch (entries) {
    case 2: scale = 255.0f; break;
    case 4: scale = 85.0f; break;
    case 16: scale = 17.0f; break;
    case 256: scale = 1.0f; break;
    case 4096: scale = 255.0f / 4095.0f; break;
    default: CantHappenForExport(kFatalLookupEntries);
    }
    float offset = 0.0f;
    if (decode) {
        offset = decode[0] * 255.0f;
        scale = (decode[1] - decode[0]) * scale;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The half rounds to nearest. With 4 entries and decode 1 to 0, sample 1 gives 255 - 85 +
        // 0.5, stored as 170.
        float x = float(i) * scale + offset + 0.5f;
        // Clamped before the conversion, so a hostile decode never converts
        // a float out of the integer range.
        std::int32_t v = x >= 255.0f ? 255 : x > 0.0f ? std::int32_t(x) : 0;
        // Inversion comes before the transfer table, which is thus indexed by the inverted value.
        if (invert)
            v = 255 - v;
        if (transfer)
            v = transfer[v];
        imageLookupStore(levelBase, levelCount, levelStep, levels, bytes, entries, i, v);
    }
}

// Frees nothing; it only forgets the buffers and pool, so the next imageScratchAlloc starts
// afresh.
void imageScratchReset()
{
    for (auto& s : sets)
        s = ImageScratchSet{};
    pool = ImageScratchPool{};
}
