/*
 * Turns the list of filter parameter keys into a table of texts at compile time, and at run time
 * into a VM array of names with the same indexes. Indexes 23 to 30 have no key: their texts stay
 * null and the array builder skips them.
 */
#include "interp/streams/filterNames.h"

#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/name.h"

namespace {

struct NameTable {
    const char* texts[kFilterParamNameCount] = {};
    constexpr NameTable()
    {
#define VZT_FILTER_PARAM_TEXT(index, ident, text) texts[index] = text;
        VZT_FILTER_PARAM_NAMES(VZT_FILTER_PARAM_TEXT)
#undef VZT_FILTER_PARAM_TEXT
    }
};

constexpr NameTable kTable;

} // namespace

// The slots are written out one by one, so raising kFilterParamNameCount needs further slots here;
// texts without a slot would be null.
const char* const FilterParamNameTexts[kFilterParamNameCount] = {
#define VZT_FILTER_PARAM_SLOT(i) kTable.texts[i]
    VZT_FILTER_PARAM_SLOT(0),  VZT_FILTER_PARAM_SLOT(1),  VZT_FILTER_PARAM_SLOT(2),  VZT_FILTER_PARAM_SLOT(3),
    VZT_FILTER_PARAM_SLOT(4),  VZT_FILTER_PARAM_SLOT(5),  VZT_FILTER_PARAM_SLOT(6),  VZT_FILTER_PARAM_SLOT(7),
    VZT_FILTER_PARAM_SLOT(8),  VZT_FILTER_PARAM_SLOT(9),  VZT_FILTER_PARAM_SLOT(10), VZT_FILTER_PARAM_SLOT(11),
    VZT_FILTER_PARAM_SLOT(12), VZT_FILTER_PARAM_SLOT(13), VZT_FILTER_PARAM_SLOT(14), VZT_FILTER_PARAM_SLOT(15),
    VZT_FILTER_PARAM_SLOT(16), VZT_FILTER_PARAM_SLOT(17), VZT_FILTER_PARAM_SLOT(18), VZT_FILTER_PARAM_SLOT(19),
    VZT_FILTER_PARAM_SLOT(20), VZT_FILTER_PARAM_SLOT(21), VZT_FILTER_PARAM_SLOT(22), VZT_FILTER_PARAM_SLOT(23),
    VZT_FILTER_PARAM_SLOT(24), VZT_FILTER_PARAM_SLOT(25), VZT_FILTER_PARAM_SLOT(26), VZT_FILTER_PARAM_SLOT(27),
    VZT_FILTER_PARAM_SLOT(28), VZT_FILTER_PARAM_SLOT(29), VZT_FILTER_PARAM_SLOT(30), VZT_FILTER_PARAM_SLOT(31),
    VZT_FILTER_PARAM_SLOT(32), VZT_FILTER_PARAM_SLOT(33), VZT_FILTER_PARAM_SLOT(34), VZT_FILTER_PARAM_SLOT(35),
    VZT_FILTER_PARAM_SLOT(36),
#undef VZT_FILTER_PARAM_SLOT
};

void filterParamNamesArrayMake(PSObject* out)
{
    // Clearing the executable bit makes the names literal. Write access is added only to the
    // attributes passed to each store; the array object handed back keeps its own.
    vmAllocArray(kFilterParamNameCount, out);
    for (std::uint32_t i = 0; i < kFilterParamNameCount; ++i) {
        if (!FilterParamNameTexts[i])
            continue;
        PSObject n;
        nameFromCString(FilterParamNameTexts[i], &n);
        n.attr &= ~kAttrExecutable;
        arrayPutChecked(out->attr | kAttrAccessWrite, out->value, i, n);
    }
}
