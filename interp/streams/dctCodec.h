// The JPEG codec shared by the DCTDecode and DCTEncode filters: the state
// record both filters keep as their class data, sampling set-up, Huffman
// and quantisation tables, and the working memory, one run of pages from
// the page manager that may move between the filter's calls.
//
// The work block holds everything of a scan (decoder) or an image
// (encoder) that grows with the image: dequantisation or divisor tables,
// the component strips of one MCU row, the colour tables and the row
// buffer, which is also the filter stream's buffer.  The state keeps
// offsets into it, so a move only changes the block's address and the
// stream's buffer pointers.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/streams/dctTables.h"
#include "interp/streams/filter.h"

// A Huffman table in decoding form.
struct DctHuffDecoder {
    DctHuffSpec spec;
    std::int32_t defined;        // nonzero once a segment gave the table
    std::int32_t maxCode[18];    // per length 1..16: largest left-justified 16-bit code, -1 none
    std::int32_t valueOffset[17]; // per length: value index = offset + code
    std::int32_t sentinel;       // one more than the largest maxCode
    // AC tables: the next 7 bits -> (length, value) for codes of up to 7
    // bits; (15 + L, 0) to search from length L; (0, 0) for bits that
    // begin no code at all.
    std::uint8_t lookLength[128];
    std::uint8_t lookValue[128];
};

// A Huffman table in encoding form: per event a code and a total length
// (code length plus the magnitude bits that follow; 0: no code).
struct DctHuffEncoder {
    std::uint16_t code[176];
    std::uint8_t length[176];
};

struct DctComponent {
    std::int32_t H, V;
    std::int32_t stripStride;
    std::int32_t dcPredictor;
    std::int32_t stripOffset; // in the work block; 0: none
    std::int32_t fullResolution;
    std::uint8_t frameId, quantSelector, scanId, quantTable;
    std::uint8_t dcSelector, acSelector, quantIndex;
    // Encoder: image samples across, the edge padding code and the offset
    // of the last block that holds image data.
    std::int32_t width, padCode, lastBlockOffset;
};

struct DctFrameComponent {
    std::uint8_t id, H, V, quantSelector;
};

struct DctFilterState {
    FilterRecord filter;
    StreamRecord* stream;
    StreamRecord* sourceStream;     // the source or target, resolved at every call
    std::int32_t encoding;
    std::int32_t phase;
    std::int32_t idle;
    std::int32_t lineInBlock, subRow;
    std::int32_t rowsDone;          // decoder: rows delivered in the scan
    std::int32_t hFastMode, vFast;
    std::int32_t Hmax, Vmax;
    std::int32_t mcusPerRow;
    std::int32_t expectedRst;
    std::int32_t restartInterval, restartCountdown;
    std::int32_t scanComponents;
    std::int32_t columns, rows;
    std::int32_t rowBytes;
    std::int32_t colorTransform;
    std::int32_t blend, blocksOverTen, relax, strict;
    // Decoder: the entropy bit reader and the marker look-ahead.
    std::uint64_t bitBuffer;
    std::int32_t bitCount;          // valid bits in bitBuffer (zero padding not counted)
    std::int32_t lookahead;         // the next source byte, -1 at end of data
    std::int32_t heldByte;          // a byte given back to the source, -1 none
    std::int32_t markerInData;      // a marker met in entropy data: 0 none, its code, or -1 end of data
    std::int32_t frameComponents;
    DctFrameComponent frame[4];
    std::int32_t quantSeen, huffSeen;
    std::int32_t widePrecision;     // Pq of 16-bit tables met before the frame header
    std::int32_t app14Version;
    std::uint32_t app14Flags;
    DctComponent component[4];
    std::int32_t blockCount;
    std::int32_t rowBufferBytes;
    DctHuffDecoder dcTable[4], acTable[4];
    std::int32_t symbolCount;
    float qFactor, secondaryFactor;
    std::int32_t maxQuantiser;
    std::int32_t quantTableCount;
    std::uint16_t quantBuffer[4][64];
    // Encoder.
    std::int32_t colors;
    std::int32_t inputRowBytes;
    std::int32_t rowsReceived, rowsAtMcuStart;
    std::int32_t nextRst;
    std::int32_t quantMode;
    std::int32_t luminanceIndex, chrominanceIndex;
    std::int32_t userHuffTables;
    std::int32_t dcTableCount, acTableCount;
    std::int32_t noApp14Marker;
    std::int32_t userQuant[4][64]; // QuantTables entries after scaling, zig-zag order
    DctHuffSpec dcSpec[4], acSpec[4];
    DctHuffEncoder dcEncoder[4], acEncoder[4];
    std::uint64_t pendingBits;
    std::int32_t pendingCount;
    std::int32_t encodePaddingRows;
    // Work block layout (offsets from its start).
    std::uint8_t* workBlock;
    std::int32_t workPages;
    std::int32_t workBytes;
    std::int32_t quantOffset[4];    // decoder dequantisation tables (64 int64 each)
    std::int32_t divisorOffset[2], deadZoneOffset[2]; // encoder (64 int32 each)
    std::int32_t colourOffset;      // colour tables
    std::int32_t colourEntries;
    std::int32_t rowOffset;         // the row buffer
};

inline DctFilterState* dctState(StreamRecord* s) { return filterData<DctFilterState>(s); }

// The DCT error name (entry 36 of the filter parameter names).
const PSObject& dctErrorName();
// Raises through filterRaiseError with the DCT error name.
[[noreturn]] void dctError(DctFilterState* st, const char* format, ...);
// The error of a check that is a rangecheck when encoding (sampling) or a
// limitcheck (memory), and the DCT error otherwise.
[[noreturn]] void dctSetupError(DctFilterState* st, const PSObject& encodingName, const char* format, ...);

// Reads the colour transform and the blend, relax and strict keys.
void dctParamsCommon(DctFilterState* st, const PSObject& dict);

// Sampling of the scan's (decoder) or image's (encoder) components: checks,
// the colour transform, fast modes and the geometry.
void dctSetupSampling(DctFilterState* st, bool encoding);

// Code lengths and codes of a table (limit 12 for DC, 162 for AC), with the
// over-commitment and size checks; the number of values goes to symbolCount.
void dctBuildCodes(DctFilterState* st, const std::uint8_t* counts, std::uint8_t* sizes, std::uint16_t* codes,
                   int limit);
// The decoding form of spec after checking its values.
void dctBuildDecoder(DctFilterState* st, DctHuffDecoder* decoder, const DctHuffSpec& spec, bool isAc);
// The encoding form of spec after checking its values.
void dctBuildEncoder(DctFilterState* st, const DctHuffSpec& spec, DctHuffEncoder* out, bool isAc);

int dctQScale(const DctFilterState* st, int q, int position);
int dctQLimit(const DctFilterState* st, int q, int threshold);
void dctResetPredictors(DctFilterState* st);

// Per-component strip bytes of the work block.
std::int32_t dctWorkSize(const DctComponent& c, int Vmax);
// Lays the work block out, takes it from the page manager and points the
// stream's buffer at its row buffer.
void dctWorkAlloc(DctFilterState* st, std::int32_t rowBytes, bool encoding);
void dctWorkFree(DctFilterState* st);
// The page-manager client's procedure.
int dctWorkClient(int request, std::int32_t pages, void* block, void* newBlock, void* data);
// The client number (registered at the first allocation), or 0.
int dctWorkClientNumber();

template <typename T> inline T* dctWork(DctFilterState* st, std::int32_t offset)
{
    return reinterpret_cast<T*>(st->workBlock + offset);
}

// The transforms' four multiplications as shifts and adds, each shift
// truncating toward minus infinity: about 0.70703, 0.38269, 0.54114 and
// 1.30664 times x.
inline std::int64_t dctM1(std::int64_t x)
{
    std::int64_t s = x + (x >> 2);
    std::int64_t t = s + (x >> 4);
    return (s + (t >> 3)) >> 1;
}
inline std::int64_t dctM2(std::int64_t x) { return ((x - (x >> 2)) >> 1) + ((x - (x >> 6)) >> 7); }
inline std::int64_t dctM3(std::int64_t x)
{
    std::int64_t t = x + (x >> 4);
    std::int64_t u = x + (t >> 2);
    return (t + (u >> 6)) >> 1;
}
inline std::int64_t dctM4(std::int64_t x) { return (x >> 4) + (x >> 2) + x - ((x - (x >> 2)) >> 7); }

void dctDecodeNew();
void dctEncodeNew();
