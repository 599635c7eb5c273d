// A host for the compression task that a test can watch: its page record
// is DoublePageRecord, its blocks come from the heap (the largest size and
// the size granted can be set), and it keeps count of the blocks given out
// so that a test sees every buffer come back.  Pages it hands over go to
// the engine interface as the host's do, after being noted as they read
// then.  Install it with compressSetHost(&kCompressHostDouble).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host/interp/videoLib.h"
#include "output/compressHost.h"

struct DoublePageRecord {
    std::int32_t compress = 1;
    std::int32_t colourModel = 3;
    std::int32_t bytesPerLine = 0;
    std::int32_t height = 0;
    std::int32_t firstLine = 0;
    std::int32_t bandHeight = 0;
    std::int32_t jobId = 1;
    std::int32_t pageNumber = 1;
    std::int32_t bitsPerColour = 8;
    void* raster = nullptr;
    std::uint32_t length = 0;
    std::int32_t blackOnly = 0;
    std::uint32_t ticks = 0;
};

namespace compressHostDouble {

struct Block {
    std::vector<std::uint8_t> bytes;
    std::int32_t length = 0;
};

struct State {
    std::mutex mutex;
    std::map<void*, Block> blocks;
    std::int32_t max = 16 << 20;
    std::int32_t grant = 0;
    std::vector<DoublePageRecord> handedOver;
};

inline State& state()
{
    static State s;
    return s;
}

inline const DoublePageRecord& record(const PageRecord* page)
{
    return *reinterpret_cast<const DoublePageRecord*>(page);
}

inline void readBand(const PageRecord* page, CompressBandView* out)
{
    const DoublePageRecord& p = record(page);
    out->compress = p.compress;
    out->colourModel = p.colourModel;
    out->bytesPerLine = p.bytesPerLine;
    out->height = p.height;
    out->firstLine = p.firstLine;
    out->bandHeight = p.bandHeight;
    out->jobId = p.jobId;
    out->pageNumber = p.pageNumber;
    out->raster = p.raster;
}

inline void writePage(PageRecord* page, const CompressPageOut& out)
{
    DoublePageRecord& p = *reinterpret_cast<DoublePageRecord*>(page);
    p.raster = out.buffer;
    p.length = out.length;
    p.height = out.height;
    p.bitsPerColour = 0;
    p.blackOnly = out.blackOnly;
    p.ticks = out.ticks;
}

// Under the state's lock.
inline void* newBlock(std::int32_t size)
{
    Block b;
    b.bytes.assign(std::size_t(size) + 32, 0);
    b.length = size;
    void* p = b.bytes.data();
    state().blocks.emplace(p, std::move(b));
    return p;
}

inline void* getCompBuffer(std::int32_t* size)
{
    std::lock_guard<std::mutex> lk(state().mutex);
    std::int32_t want = (*size + 31) / 32 * 32;
    if (want <= 0 || want > state().max)
        want = state().max;
    if (state().grant && want > state().grant)
        want = state().grant;
    *size = want;
    return newBlock(want);
}

inline int reallocFrameBuffer(void* block, std::int32_t oldLength, void** moved, std::int32_t* length, int copy)
{
    std::lock_guard<std::mutex> lk(state().mutex);
    auto it = state().blocks.find(block);
    if (it == state().blocks.end())
        return -1;
    std::int32_t want = (*length + 31) / 32 * 32;
    if (*length < oldLength) {
        it->second.length = want;
        *length = want;
        *moved = block;
        return 0;
    }
    if (want > state().max)
        want = state().max;
    void* nb = newBlock(want);
    if (copy)
        std::memcpy(nb, block, std::size_t(std::min(oldLength, want)));
    state().blocks.erase(block);
    *moved = nb;
    *length = want;
    return 0;
}

inline int freeFrameBuffer(void* block)
{
    std::lock_guard<std::mutex> lk(state().mutex);
    if (state().blocks.erase(block) == 0) {
        std::printf("No Allocation for Pointer.\n");
        return -1;
    }
    return 0;
}

inline std::int32_t maxCompressionBufferSize()
{
    std::lock_guard<std::mutex> lk(state().mutex);
    return state().max;
}

inline int renderDecompress(const PageRecord* page)
{
    {
        std::lock_guard<std::mutex> lk(state().mutex);
        state().handedOver.push_back(record(page));
    }
    return video_RenderDecompress(page);
}

// Forgets every block and hand-over; the largest compressed block is max
// bytes and a new block is granted at most grant bytes (0: as asked).
inline void reset(std::int32_t max = 16 << 20, std::int32_t grant = 0)
{
    std::lock_guard<std::mutex> lk(state().mutex);
    state().blocks.clear();
    state().handedOver.clear();
    state().max = max;
    state().grant = grant;
}

// A raster buffer as the allocator's band buffer would be.
inline void* raster(std::size_t bytes)
{
    std::lock_guard<std::mutex> lk(state().mutex);
    return newBlock(std::int32_t(bytes));
}

// Blocks given out and not yet freed (raster buffers and compressed blocks).
inline int blocks()
{
    std::lock_guard<std::mutex> lk(state().mutex);
    return int(state().blocks.size());
}

// The pages handed to the engine, as their records read then.
inline std::vector<DoublePageRecord> pages()
{
    std::lock_guard<std::mutex> lk(state().mutex);
    return state().handedOver;
}

} // namespace compressHostDouble

inline const CompressHost kCompressHostDouble = {
    sizeof(DoublePageRecord),
    compressHostDouble::readBand,
    compressHostDouble::writePage,
    compressHostDouble::getCompBuffer,
    compressHostDouble::reallocFrameBuffer,
    compressHostDouble::freeFrameBuffer,
    compressHostDouble::maxCompressionBufferSize,
    compressHostDouble::renderDecompress,
    video_Cancel};
