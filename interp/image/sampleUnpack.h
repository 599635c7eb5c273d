// Sample unpacking: rows of 1, 2, 4, 8 or 12-bit samples become rows of one
// byte per sample through a prepass table into which decode, inversion and
// the gray transfer are folded, so every sample is touched once.
//
// Prepass tables by source depth:
//   1 bit:   2 bytes, the output byte of each bit value
//   2 bits:  1024 bytes, the four output bytes of the fields of byte j
//            (bits 7-6 first)
//   4 bits:  512 bytes, the two output bytes of byte j, high nibble first
//   8 bits:  256 bytes
//   12 bits: 4096 bytes, one per sample value
//
// The 1, 2 and 4-bit unpackers walk backwards from the last sample and the
// 8 and 12-bit ones forwards, so the output may lie over the input in the
// same buffer.
#pragma once

#include <cstdint>

constexpr std::uint32_t kFatalUnpackDepth = 0x39050001u;

// Bytes of the prepass table of a depth (0 for a depth without one).
std::uint32_t unpackTableBytes(std::int32_t depth);

// Fills the prepass table of a depth (1, 2, 4 or 12; any other depth is an
// internal error).  decode: the uniform decode pair or null; transfer: the
// gray transfer table or null; invert: 255 - v before the transfer.  Also
// sets the small 2-bit and 4-bit tables the unpackers use for a partial
// byte at a row's end.
void imageUnpackTablesBuild(std::int32_t depth, const float* decode, const std::uint8_t* transfer, bool invert,
                            std::uint8_t* table);

// Entry j of a 2 or 4-bit table: the small table's values of j's fields,
// the first field (the byte's top bits) first.
void unpackTableSpread(std::int32_t depth, const std::uint8_t* small, std::uint8_t* table);

// One plane of rows: `rows` rows of `rowBytes` input bytes at `input`
// become rows of `samples` output bytes (no padding) at `output`.
struct UnpackPlane {
    const std::uint8_t* input;
    std::uint8_t* output;
    std::uint32_t rowBytes;
    std::uint32_t samples; // W: samples per row (width x samples per pixel)
    std::uint32_t rows;
};

// Whether the plane's rows hold `samples` samples of `depth` bits and, when
// output and input share a buffer, the unpacker's walk never writes over a
// sample it has still to read.
bool unpackPlaneFits(const UnpackPlane& plane, std::int32_t depth);

// The unpackers.  A partial last byte of a 2 or 4-bit row goes through the
// module's small tables, or with `lookupForm` (tables filled from a lookup
// procedure) through the last field of the table's entry for the sample.
void unpackBits1(const std::uint8_t* table, const UnpackPlane& plane);
void unpackBits2(const std::uint8_t* table, const UnpackPlane& plane, bool lookupForm);
void unpackBits4(const std::uint8_t* table, const UnpackPlane& plane, bool lookupForm);
void unpackBits8(const std::uint8_t* table, const UnpackPlane& plane);
void unpackBits12(const std::uint8_t* table, const UnpackPlane& plane);

// The unpacker of a depth (1, 2, 4, 8, 12; any other is an internal error).
void unpackPlane(std::int32_t depth, const std::uint8_t* table, const UnpackPlane& plane, bool lookupForm);
