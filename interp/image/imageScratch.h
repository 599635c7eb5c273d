// Image scratch buffers and sample lookup tables.
//
// Renderers and the sample prepass never allocate per image: four scratch
// buffer sets and one scratch pool are made when a page device's marker is
// created and handed out again and again.  Set 0 serves gray and CMYK
// devices; sets 1 to 3 serve every device whose colour model is not gray.
// Word buffers exist only for devices of 2 or more bits per pixel.
//
// A lookup table is indexed by a raw sample field placed at every position
// the field can take inside a byte (the other bits zero), so a renderer can
// mask a field out of a sample byte and index with it unshifted:
//   1 bit: i, i x 255   2 bits: i, 4i, 16i, 64i   4 bits: i, 16i
//   8 bits: i           12 bits: i (4096 entries)
#pragma once

#include <cstdint>

// The page device's 17 image parameter words.  Parameter 1 (word 0) is the
// device's bits per pixel, parameter 2 (word 1) its colour model.
constexpr int kImageDeviceParamCount = 17;
constexpr int kImageParamBitsPerPixel = 0;
constexpr int kImageParamColourModel = 1;

// Device colour models.
constexpr std::int32_t kImageModelGray = 0;
constexpr std::int32_t kImageModelRgb = 1;
constexpr std::int32_t kImageModelFour = 2;
constexpr std::int32_t kImageModelThree = 3;
constexpr std::int32_t kImageModelCmyk = 4;

constexpr std::uint32_t kImageScratchEntries = 4096;
constexpr std::uint32_t kImageScratchPoolMinimum = 5664;

// Internal-error ids of the scratch code.
constexpr std::uint32_t kFatalScratchMissing = 0x39040001u;
constexpr std::uint32_t kFatalLookupEntries = 0x39040002u;

struct ImageScratchSet {
    std::uint32_t* words = nullptr; // `size` 32-bit entries, or null
    std::uint8_t* bytes = nullptr;  // `size` x 4 bytes, or null
    std::uint32_t size = 0;         // entries the byte buffer holds
    // Entries the word buffer holds: 4096 even when a gray device's large
    // request grows the byte buffer (and `size`) beyond that.
    std::uint32_t wordSize = 0;
};

struct ImageScratchPool {
    std::uint8_t* base = nullptr;
    std::uint32_t size = 0;
};

// 1 when every buffer the device needs exists, 0 after a failed allocation
// (what existed before is kept).  `request` sizes set 0's byte buffer of a
// gray device.
int imageScratchAlloc(const std::int32_t params[kImageDeviceParamCount], std::uint32_t request);
// Sets the pool size when neither the pool nor a size exists yet.
void imageScratchPoolSizeSet(std::uint32_t size);
const ImageScratchPool& imageScratchPool();
const ImageScratchSet& imageScratchSet(int set);

// Hand out a set's buffers, checked to hold `entries` entries (an internal
// error otherwise).  Set 0 falls back to set 1 for a buffer it lacks.
void imageScratchBuffers(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries);
void imageScratchBuffers1(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries);
void imageScratchBuffers2(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries);
void imageScratchBuffers3(std::uint32_t** words, std::uint8_t** bytes, std::uint32_t entries);
void scratchBufferCheck(std::uint32_t** wordsOut, std::uint32_t* words, std::uint32_t wordSize,
                        std::uint8_t** bytesOut, std::uint8_t* bytes, std::uint32_t size, std::uint32_t entries);

// Fills a sample lookup table of `entries` (2, 4, 16, 256 or 4096) sample
// values: the decode pair (or 0..1) scaled to 0..255, inverted, through the
// transfer, then either the device level word and its fraction (with a level
// table) or the device value 0..255.
void imageBuildLookup(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep,
                      const std::uint8_t* transfer, std::int32_t* levels, std::uint8_t* bytes, const float* decode,
                      std::uint32_t entries, bool invert);

// Stores one converted sample value (0..255) of a table of `entries` at
// every index its field can take; steps 4 to 6 of the lookup build, shared
// with the builders that take their values from a lookup procedure.
void imageLookupStore(std::int32_t levelBase, std::int32_t levelCount, std::int32_t levelStep, std::int32_t* levels,
                      std::uint8_t* bytes, std::uint32_t entries, std::uint32_t sample, std::int32_t value);

// Forgets every set, the pool and their sizes (their memory goes with the
// interpreter memory a test makes afresh).  For tests.
void imageScratchReset();
