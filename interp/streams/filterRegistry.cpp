// The standard filters by name, in the order FilterDict is filled.
#include "interp/streams/ccittFax.h"
#include "interp/streams/dctCodec.h"
#include "interp/streams/filter.h"
#include "interp/streams/filterBasic.h"
#include "interp/streams/filterLzw.h"

// Pairs each filter name with the function that builds the filter, which takes its operands
// itself, as lzwEncodeNew does. The null row ends the table, so a new filter goes before it, at
// its place in the order.
const FilterRegistryEntry FilterRegistry[] = {
    {"ASCIIHexEncode", asciiHexEncodeNew},
    {"ASCII85Encode", ascii85EncodeNew},
    {"CCITTFaxEncode", ccittFaxEncodeNew},
    {"LZWEncode", lzwEncodeNew},
    {"RunLengthEncode", runLengthEncodeNew},
    {"DCTEncode", dctEncodeNew},
    {"NullEncode", nullEncodeNew},
    {"ASCIIHexDecode", asciiHexDecodeNew},
    {"ASCII85Decode", ascii85DecodeNew},
    {"CCITTFaxDecode", ccittFaxDecodeNew},
    {"LZWDecode", lzwDecodeNew},
    {"RunLengthDecode", runLengthDecodeNew},
    {"DCTDecode", dctDecodeNew},
    {"SubFileDecode", subFileDecodeNew},
    {nullptr, nullptr},
};
