// The page codec: compresses a page band by band into one buffer without
// loss, re-codes what it has written at a lossy level when the page would
// not fit into its buffer, and expands a compressed page again.
//
// Results are 1 for success or a negative code.  Up to 16 pages are open
// at once, named by handles 1 to 16.
#pragma once

#include <cstdint>

#include "output/codec/codecEncode.h"

constexpr int kAcsOk = 1;
constexpr int kAcsNoHandle = -1;
constexpr int kAcsBadVersion = -2;
constexpr int kAcsBadBits = -4;
constexpr int kAcsBadParams = -7;
constexpr int kAcsNoPage = -10;
constexpr int kAcsCannotFit = -11;
constexpr int kAcsFailed = -200;

constexpr int kAcsPages = 16;
constexpr std::uint32_t kFitReserve = 72000; // bytes kept back from every budget

// The codec's memory interface: seven callbacks, of which only Realloc
// does work.  Realloc is asked for a larger buffer: it gets the buffer and
// the bytes in use, and answers the new buffer (the used bytes copied) and
// its size in words; 1, or anything else when it cannot.
struct CodecMemIF {
    int (*BeginPage)(void* ctx);
    int (*Realloc)(void* ctx, std::uint8_t* buffer, std::uint32_t usedBytes, std::uint8_t** newBuffer,
                   std::uint32_t* sizeWords);
    int (*WaitMem)(void* ctx);
    int (*EndPage)(void* ctx);
    int (*LockPage)(void* ctx);
    int (*UnlockPage)(void* ctx);
    int (*DeletePage)(void* ctx);
    void* ctx;
};

struct CodecDevice {
    std::int32_t version = 0;
    std::int32_t xResolution = 600;
    std::int32_t yResolution = 600;
    std::int32_t bitsPerComponent = 8;
};

// Colour kinds of the page parameters.
constexpr std::int32_t kColourKindColour = 0;
constexpr std::int32_t kColourKindMono = 2;

struct CodecPageParams {
    std::uint32_t pixelsPerLine = 0; // at most 7000
    std::uint32_t lines = 0;         // at most 10800
    std::uint32_t maxSizeWords = 0;  // the largest the buffer may grow to
    std::int32_t colourKind = kColourKindColour;
    std::uint8_t* buffer = nullptr;
    std::uint32_t sizeWords = 0; // granted
    std::uint8_t mode = 0;       // bit 0 ignored; kOptionQuantise, kOptionYiq
    std::uint8_t clampMode = 6;  // cell size of pixel averaging (3 to 6)
    std::uint8_t lossyParamSet = 6;
    std::uint16_t option = 0; // cell threshold of pixel averaging; 0 the default
    ColourAdjust adjust = nullptr;
    void* adjustCtx = nullptr;
};

struct CodecPageResult {
    std::uint8_t* buffer = nullptr;
    std::uint32_t capacityWords = 0;
    std::uint32_t usedWords = 0;
    std::int32_t highestLevel = -1; // -1 when no lossy level was used
};

int acs_CompInit(const CodecMemIF* memIF, const CodecDevice* device);
int acs_CompPageInit(const CodecPageParams* params, int* handle);
// lines of the band, each pixelsPerLine bytes (black-only) or 4 × that
// (colour, CMYK bytes) after the other.
int acs_CompPageBand(int handle, const std::uint8_t* band, std::uint32_t lines);
int acs_CompPageDone(int handle, CodecPageResult* result);
int acs_CompPageDelete(int handle);

// Expanding a page that is open (its buffer as written so far).
int acs_DecompPageInit(int handle);
int acs_DecompPageBand(int handle, std::uint8_t* destination, std::uint32_t lines);
int acs_DecompPageRT(int handle);
int acs_DecompPageDone(int handle);

// The level table of the lossy stage: the level-0 record of a row (a row
// above 9 counts as row 2).
MergeLevel mc_CompDesc(int row);

// Appends the trailing NOP bytes: the length becomes length + 19 with the
// low four bits cleared.  Answers the new length; the bytes up to it must
// be in the buffer.
std::uint32_t fillTrailingNops(std::uint8_t* buffer, std::uint32_t length);
