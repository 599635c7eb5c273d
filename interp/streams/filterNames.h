// The names of the filter parameter keys: internal array 5 of the VM image
// (37 entries).  The parameter parsers of the filters look a key up by its
// index here.  One list gives both the image's entries and the index
// constants; entries without a name are null in the image.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// X(index, identifier, "text")
#define VZT_FILTER_PARAM_NAMES(X)                          \
    X(0, Rows, "Rows")                                     \
    X(1, K, "K")                                           \
    X(2, Colors, "Colors")                                 \
    X(3, EncodedByteAlign, "EncodedByteAlign")             \
    X(4, Columns, "Columns")                               \
    X(5, DctPrecision, "Precision")                        \
    X(6, EndOfBlock, "EndOfBlock")                         \
    X(7, EndOfLine, "EndOfLine")                           \
    X(8, BlackIs1, "BlackIs1")                             \
    X(9, DamagedRowsBeforeError, "DamagedRowsBeforeError") \
    X(10, Uncompressed, "Uncompressed")                    \
    X(11, QFactor, "QFactor")                              \
    X(12, HSamples, "HSamples")                            \
    X(13, VSamples, "VSamples")                            \
    X(14, QuantTables, "QuantTables")                      \
    X(15, HuffTables, "HuffTables")                        \
    X(16, ColorTransform, "ColorTransform")                \
    X(17, DctMarkers, "Markers")                           \
    X(18, DctNoMarker, "NoMarker")                         \
    X(19, DctResync, "Resync")                             \
    X(20, DctBlend, "Blend")                               \
    X(21, DctRelax, "Relax")                               \
    X(22, DctStrict, "Picky")                              \
    X(31, BitsPerComponent, "BitsPerComponent")            \
    X(32, EarlyChange, "EarlyChange")                      \
    X(33, LzwCodeTable, "CodeTable")                       \
    X(34, Predictor, "Predictor")                          \
    X(35, LzwKeepFullTable, "KeepFullTable")               \
    X(36, DctErrorName, "ioerror")

constexpr std::uint32_t kFilterParamNameCount = 37;

enum FilterParamIndex : std::uint32_t {
#define VZT_FILTER_PARAM_ENUM(index, ident, text) kFilterParam##ident = index,
    VZT_FILTER_PARAM_NAMES(VZT_FILTER_PARAM_ENUM)
#undef VZT_FILTER_PARAM_ENUM
};

// The text of each entry, or null.
extern const char* const FilterParamNameTexts[kFilterParamNameCount];

// A new array of the literal names (null where an entry has none) in the
// current VM space: the image's internal array 5.
void filterParamNamesArrayMake(PSObject* out);
