#include "output/compressHost.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "host/interp/frameBuffer.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"

namespace {

std::mutex standInMutex;
struct Block {
    std::vector<std::uint8_t> bytes;
    std::int32_t length = 0;
};
std::map<void*, Block> blocks;
std::int32_t standInMax = 16 << 20;
std::int32_t standInGrant = 0;
std::vector<CompressStandInPage> handedOver;

const CompressStandInPage& standIn(const PageRecord* page) { return *reinterpret_cast<const CompressStandInPage*>(page); }

void readBand(const PageRecord* page, CompressBandView* out)
{
    const CompressStandInPage& p = standIn(page);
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

void writePage(PageRecord* page, const CompressPageOut& out)
{
    CompressStandInPage& p = *reinterpret_cast<CompressStandInPage*>(page);
    p.raster = out.buffer;
    p.length = out.length;
    p.height = out.height;
    p.bitsPerColour = 0;
    p.blackOnly = out.blackOnly;
    p.ticks = out.ticks;
}

void* newBlock(std::int32_t size)
{
    Block b;
    b.bytes.assign(std::size_t(size) + 32, 0);
    b.length = size;
    void* p = b.bytes.data();
    blocks.emplace(p, std::move(b));
    return p;
}

void* getCompBuffer(std::int32_t* size)
{
    std::lock_guard<std::mutex> lk(standInMutex);
    std::int32_t want = (*size + 31) / 32 * 32;
    if (want <= 0 || want > standInMax)
        want = standInMax;
    if (standInGrant && want > standInGrant)
        want = standInGrant;
    *size = want;
    return newBlock(want);
}

int reallocFrameBuffer(void* block, std::int32_t oldLength, void** moved, std::int32_t* length, int copy)
{
    std::lock_guard<std::mutex> lk(standInMutex);
    auto it = blocks.find(block);
    if (it == blocks.end())
        return -1;
    std::int32_t want = (*length + 31) / 32 * 32;
    if (*length < oldLength) {
        it->second.length = want;
        *length = want;
        *moved = block;
        return 0;
    }
    if (want > standInMax)
        want = standInMax;
    void* nb = newBlock(want);
    if (copy)
        std::memcpy(nb, block, std::size_t(std::min(oldLength, want)));
    blocks.erase(block);
    *moved = nb;
    *length = want;
    return 0;
}

int freeFrameBuffer(void* block)
{
    std::lock_guard<std::mutex> lk(standInMutex);
    if (blocks.erase(block) == 0) {
        std::printf("No Allocation for Pointer.\n");
        return -1;
    }
    return 0;
}

std::int32_t maxCompressionBufferSize()
{
    std::lock_guard<std::mutex> lk(standInMutex);
    return standInMax;
}

int renderDecompress(const PageRecord* page)
{
    {
        std::lock_guard<std::mutex> lk(standInMutex);
        handedOver.push_back(standIn(page));
    }
    return video_RenderDecompress(page);
}

// ---- The host: its page record and frame-buffer allocator ---------------

void readPageRecord(const PageRecord* page, CompressBandView* out)
{
    out->compress = page->engine.type == 1 ? 1 : 0; // band devices
    out->colourModel = page->engine.colorModel;
    out->bytesPerLine = page->engine.byteWidth;
    out->height = page->engine.pixelHeight;
    out->firstLine = page->raster.firstLine;
    out->bandHeight = page->engine.bandHeight;
    out->jobId = page->jobId;
    out->pageNumber = page->pageNumber;
    out->raster = page->raster.buffer;
}

void writePageRecord(PageRecord* page, const CompressPageOut& out)
{
    page->raster.buffer = out.buffer;
    page->raster.size = std::int32_t(out.length);
    page->raster.lineCount = out.height;
    page->engine.bitsPerColor = 0;
    page->reserved9 = out.blackOnly;
    page->reserved15 = std::int32_t(out.ticks);
}

const CompressHost* current = &kCompressHost;

} // namespace

const CompressHost kCompressHost = {sizeof(PageRecord), readPageRecord, writePageRecord, S_GetCompBuffer,
                                    S_ReallocFrameBuffer, S_FreeFrameBuffer, S_FBGetMaxCompressionBufferSize,
                                    video_RenderDecompress, video_Cancel};

const CompressHost kCompressStandInHost = {sizeof(CompressStandInPage), readBand, writePage, getCompBuffer,
                                           reallocFrameBuffer, freeFrameBuffer, maxCompressionBufferSize,
                                           renderDecompress, video_Cancel};

const CompressHost& compressHost() { return *current; }
void compressSetHost(const CompressHost* host) { current = host ? host : &kCompressHost; }

void compressHostStandInReset(std::int32_t max, std::int32_t grant)
{
    std::lock_guard<std::mutex> lk(standInMutex);
    blocks.clear();
    handedOver.clear();
    standInMax = max;
    standInGrant = grant;
}

void* compressHostStandInRaster(std::size_t bytes)
{
    std::lock_guard<std::mutex> lk(standInMutex);
    return newBlock(std::int32_t(bytes));
}

int compressHostStandInBlocks()
{
    std::lock_guard<std::mutex> lk(standInMutex);
    return int(blocks.size());
}

int compressHostStandInFree(void* block) { return freeFrameBuffer(block); }

std::vector<CompressStandInPage> compressHostStandInPages()
{
    std::lock_guard<std::mutex> lk(standInMutex);
    return handedOver;
}
