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
// Tests install a host of their own (compressSetHost) to run the task on a
// page record and an allocator they can watch.
#pragma once

#include <cstddef>
#include <cstdint>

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
