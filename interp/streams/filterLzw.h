// The LZWEncode and LZWDecode filters: variable-width codes of 9 to 12
// bits, most significant bit first (256 clears the table, 257 ends the
// data), EarlyChange, the horizontal-differencing predictor, and a code
// table that both filters may be given preloaded.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct LzwParams {
    std::int32_t earlyChange;      // 0 or 1
    std::int32_t keepFullTable;    // the encoder goes on with a full table
    std::int32_t predictor;        // 1 none, 2 horizontal differencing
    std::int32_t colors;           // 1 to 4
    std::int32_t bitsShift;        // log2 of BitsPerComponent
    std::int32_t previous[4];      // the predictor's previous samples
    std::int32_t columns;          // 1 to 25000
    std::int32_t position;         // the sample index within the row
};

// Reads the parameters of the dictionary (null: all defaults) and the
// preloaded table string (null when none), checking both.
void lzwParamsParse(const PSObject& dict, LzwParams* out, PSObject* table);
// Applies (encoding) or removes the predictor in place.
void lzwPredictor(std::uint8_t* buffer, std::int32_t count, LzwParams* params, bool encoding);

void lzwEncodeNew();
void lzwDecodeNew();
