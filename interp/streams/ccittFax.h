// The CCITTFaxEncode and CCITTFaxDecode filters: Group 3 one-dimensional
// (modified Huffman), Group 3 two-dimensional (modified READ) and Group 4
// (modified modified READ) coding of 1-bit images, rows of ceil(Columns / 8)
// bytes, most significant bit first.  This header holds what both filters
// share: the parameters, the rows as lists of changing elements, and the
// row swap.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/streams/filter.h"

struct CcittParams {
    std::int32_t columns = 1728;  // 1..25000
    std::int32_t rows = 0;        // 0..40000, 0: no limit
    std::int32_t k = 0;           // < 0 Group 4, 0 one-dimensional, > 0 mixed
    std::int32_t byteAlign = 0;   // EncodedByteAlign
    std::int32_t endOfBlock = 1;  // RTC or EOFB at the end
    std::int32_t endOfLine = 0;   // an EOL before every row
    std::int32_t blackIs1 = 0;
    std::int32_t damagedRows = 0; // DamagedRowsBeforeError, 0..40000
    std::int32_t uncompressed = 0; // always set for the decoder
};

// Reads the parameter dictionary (null: every default).  typecheck for a
// value of the wrong type, rangecheck for one out of range.
void ccittParamsRead(const PSObject& dict, bool decoding, CcittParams* out);

// A row as the positions of its changing elements: entry i is where the
// colour becomes black (i even) or white (i odd), strictly increasing from
// the white before the row's first pixel, followed by kCcittSentinels
// copies of columns.
constexpr int kCcittSentinels = 4;
struct CcittChanges {
    std::int32_t* at;
    std::int32_t count; // real changes, sentinels not counted
};

// What both filters keep after the filter record.
struct CcittShared {
    CcittParams params;
    std::int32_t rowBytes;  // ceil(columns / 8)
    std::int32_t rowsDone;
    CcittChanges current;
    CcittChanges reference; // the row above (all white above the first)
};

// Allocates the two change lists from the filter's buffer slots and makes
// the reference an all-white row; false when memory is short.
bool ccittSharedAlloc(CcittShared* c, const CcittParams& params, StreamRecord* filter);
// The row just coded becomes the reference; counts the row.
void ccittRowsSwap(CcittShared* c);
// Ends a list of changes with its sentinels.
void ccittChangesEnd(CcittChanges* list, std::int32_t columns);
// The changes of a packed row (a 1-bit is black when blackIs1, else white).
void ccittRowToChanges(const std::uint8_t* row, std::int32_t columns, bool blackIs1, CcittChanges* out);
// The packed row of a list of changes (white as 1-bits unless blackIs1),
// the last byte's unused bits 0.
void ccittChangesToRow(const CcittChanges& list, std::int32_t columns, bool blackIs1, std::uint8_t* row);

void ccittFaxEncodeNew();
void ccittFaxDecodeNew();
