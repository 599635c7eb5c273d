// What the compression task needs of the controller core: the fields of
// the page record it reads and writes, the frame-buffer allocator's
// compressed-page blocks, and the engine calls.  The task calls nothing
// else of the host.
//
// kCompressHost binds them to the host's page record (PageRecord of the
// base dictionary) and its frame-buffer allocator.  At a page's end the
// task writes the compressed buffer into the raster node's buffer, the
// length into its size and the height into its line count, 0 as the bits
// per colour, the black-only result into the record's word 9 and the
// compression ticks into its word 15.
//
// A stand-in serves the tests: its page record is CompressStandInPage, its
// blocks come from the heap (the largest size and the size granted can be
// set), and it keeps count of the blocks given out so that tests can see
// every buffer come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PageRecord; // the host's page record

// The page-record fields of a band.
struct CompressBandView {
    std::int32_t compress = 0;    // 1: compress the page (band device)
    std::int32_t colourModel = 0; // 0 black-only (8-bit pixels); otherwise colour (32-bit CMYK)
    std::int32_t bytesPerLine = 0;
    std::int32_t height = 0;      // lines of the page
    std::int32_t firstLine = 0;   // of the band; 0 for a page's first band
    std::int32_t bandHeight = 0;
    std::int32_t jobId = -1;
    std::int32_t pageNumber = 0;
    void* raster = nullptr;       // the band's raster buffer
};

// What the task writes into the page record at a page's end.
struct CompressPageOut {
    void* buffer = nullptr;    // the compressed page, in place of the raster buffer
    std::uint32_t length = 0;  // bytes, trailing NOPs included
    std::int32_t height = 0;
    std::int32_t blackOnly = 0; // 1: a colour page with black ink only
    std::uint32_t ticks = 0;    // time spent compressing the page
};

struct CompressHost {
    std::size_t pageRecordSize;
    void (*readBand)(const PageRecord* page, CompressBandView* out);
    void (*writePage)(PageRecord* page, const CompressPageOut& out); // bits per colour becomes 0
    void* (*getCompBuffer)(std::int32_t* size);
    int (*reallocFrameBuffer)(void* block, std::int32_t oldLength, void** newBlock, std::int32_t* length, int copy);
    int (*freeFrameBuffer)(void* block);
    std::int32_t (*maxCompressionBufferSize)();
    int (*renderDecompress)(const PageRecord* page); // the page to the engine
    int (*cancel)(int job);                          // the engine's cancel
};

extern const CompressHost kCompressHost;

// The interface in use (kCompressHost until another is set); null sets
// kCompressHost again.
const CompressHost& compressHost();
void compressSetHost(const CompressHost* host);

// ---- The stand-in -----------------------------------------------------------

struct CompressStandInPage {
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

extern const CompressHost kCompressStandInHost;

// Forgets every block and hand-over; the largest compressed block is max
// bytes and a new block is granted at most grant bytes (0: as asked).
void compressHostStandInReset(std::int32_t max = 16 << 20, std::int32_t grant = 0);
// A raster buffer as the allocator's band buffer would be.
void* compressHostStandInRaster(std::size_t bytes);
// Blocks given out and not yet freed (raster buffers and compressed blocks).
int compressHostStandInBlocks();
// Frees a compressed page as the engine does after printing.
int compressHostStandInFree(void* block);
// The pages handed to the engine, as their records read then.
std::vector<CompressStandInPage> compressHostStandInPages();
