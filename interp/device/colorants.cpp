/*
 * Turns colorant names into numbers and back, and prepares a mark's colour bytes for painting one
 * colorant. A name's number follows from its place in the process or spot list of a colorantList,
 * so the order in which names are added fixes the numbering. The device-level calls reach that
 * list through rasterDeviceOf and fall back to simple answers when there is none. Lists and their
 * strings live on the interpreter heap; creation reports a shortage by a null result, while
 * deviceColorantIndices raises limitcheck.
 */
#include "interp/device/colorants.h"

#include <cstring>

#include "interp/colour/sampledTransfer.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"

namespace {

SeparationScreenProc separationScreen = nullptr;

// These words have a special meaning and so are never stored: nameListAdd skips them, and
// colorantIndexByName answers "All" and "None" before it looks in a list.
bool reserved(const char* name)
{
    return std::strcmp(name, "Any") == 0 || std::strcmp(name, "All") == 0 || std::strcmp(name, "None") == 0;
}

// The position counts from 1, which leaves 0 free for "absent" and lets callers use the result as
// a condition.
std::int32_t positionIn(const NameList* list, const char* name)
{
    if (!list)
        return 0;
    for (std::int32_t i = 0; i < list->count; ++i)
        if (std::strcmp(list->names[i], name) == 0)
            return i + 1;
    return 0;
}

// Colour bytes 1 to 4 are R, G, B and gray; their tables are those of
// components 1 to 3 and the fourth.
const std::uint8_t* componentTable(const SampledTransfer* t, std::int32_t component)
{
    if (!t)
        return nullptr;
    switch (component) {
    case 1:
        return t->red;
    case 2:
        return t->green;
    case 3:
        return t->blue;
    default:
        return t->gray;
    }
}

// The key wraps modulo 2^32 and takes bytes as unsigned, so names with bytes above 127 hash alike
// whatever the sign of char. "AB" gives 65 * 31 + 66 = 2081.
const std::uint8_t* extraTable(const SampledTransfer* t, const char* name)
{
    if (!t)
        return nullptr;
    // Extra colorants are keyed by a hash of their name.
    std::uint32_t key = 0;
    for (const char* p = name; *p; ++p)
        key = key * 31 + std::uint8_t(*p);
    for (std::uint32_t i = 0; i < t->extraCount; ++i)
        if (t->extras[i].colorantId == key)
            return t->extras[i].table;
    // A colorant without an entry of its own still gets a transfer table, the general one.
    return t->first;
}

// A null table stands for the identity.
std::uint8_t through(const std::uint8_t* table, std::uint8_t v) { return table ? table[v] : v; }

} // namespace

// The zeroed record is a valid empty list: nameListAdd and nameListFree both rely on a null names
// array.
NameList* nameListCreate() { return static_cast<NameList*>(memCalloc(1, sizeof(NameList))); }

// False means only that memory ran out; a reserved or repeated name counts as success and changes
// nothing. Both allocations come before the first change to the list, so a failed add leaves it as
// it was.
bool nameListAdd(NameList* list, const char* name)
{
    if (reserved(name) || positionIn(list, name))
        return true;
    std::size_t len = std::strlen(name);
    auto* copy = static_cast<char*>(memAlloc(std::uint32_t(len + 1)));
    if (!copy)
        return false;
    std::memcpy(copy, name, len + 1);
    auto* names = static_cast<char**>(memAlloc(std::uint32_t(sizeof(char*) * std::size_t(list->count + 1))));
    if (!names) {
        memFree(copy);
        return false;
    }
    // Only the pointers move to the larger array; the strings stay where they are and still belong
    // to the list.
    if (list->names) {
        std::memcpy(names, list->names, sizeof(char*) * std::size_t(list->count));
        memFree(list->names);
    }
    names[list->count++] = copy;
    list->names = names;
    return true;
}

void nameListFree(NameList* list)
{
    if (!list)
        return;
    for (std::int32_t i = 0; i < list->count; ++i)
        memFree(list->names[i]);
    if (list->names)
        memFree(list->names);
    memFree(list);
}

// The separationOrder list is borrowed, not copied: it must outlive the result, and
// colorantListDestroy does not free it. The names of separationColorNames are copied.
colorantList* colorantListCreate(std::int32_t model, const NameList* separationColorNames,
                                 const NameList* separationOrder)
{
    // The row is the model number, and kProcessCount says how many entries of the row are in use.
    static const char* const kProcess[5][4] = {{"Gray"},
                                                {"Red", "Green", "Blue"},
                                                {"Red", "Green", "Blue"},
                                                {"Cyan", "Magenta", "Yellow"},
                                                {"Cyan", "Magenta", "Yellow", "Black"}};
    static const int kProcessCount[5] = {1, 3, 3, 3, 4};
    if (model < 0 || model > 4)
        CantHappenForExport(kFatalColorantModel);
    auto* list = static_cast<colorantList*>(memCalloc(1, sizeof(colorantList)));
    if (!list)
        return nullptr;
    list->destroy = colorantListDestroy;
    list->nameOf = colorantNameOf;
    list->processNames = nameListCreate();
    list->spotNames = nameListCreate();
    list->extraNames = nameListCreate();
    // The record was zeroed, so the lists that could not be made are null, which nameListFree
    // accepts.
    if (!list->processNames || !list->spotNames || !list->extraNames) {
        colorantListDestroy(list);
        return nullptr;
    }
    bool ok = true;
    for (int i = 0; i < kProcessCount[model]; ++i)
        ok = ok && nameListAdd(list->processNames, kProcess[model][i]);
    list->allSpots = 1;
    if (separationColorNames) {
        for (std::int32_t i = 0; i < separationColorNames->count; ++i) {
            const char* n = separationColorNames->names[i];
            if (std::strcmp(n, "Any") == 0) {
                list->allSpots = 0;
                continue;
            }
            // A process colorant keeps its process number and uses up no spot number: with model
            // 4, the names Cyan and Orange make Orange the first spot, number 5.
            if (positionIn(list->processNames, n))
                continue;
            ok = ok && nameListAdd(list->spotNames, n);
        }
    }
    list->model = model;
    list->order = separationOrder;
    if (!ok) {
        colorantListDestroy(list);
        return nullptr;
    }
    return list;
}

void colorantListDestroy(colorantList* list)
{
    if (!list)
        return;
    nameListFree(list->processNames);
    nameListFree(list->spotNames);
    nameListFree(list->extraNames);
    memFree(list);
}

// Spots start at 5 even when there are fewer than four process colorants: with model 0, "Gray" is
// 1 and the first spot is 5.
std::int32_t colorantIndexByName(const colorantList* list, const char* name)
{
    if (std::strcmp(name, "All") == 0)
        return kColorantAll;
    if (std::strcmp(name, "None") == 0)
        return kColorantNone;
    if (std::int32_t p = positionIn(list->processNames, name))
        return p;
    if (std::int32_t p = positionIn(list->spotNames, name))
        return 4 + p;
    return 0;
}

// On false the buffer is left untouched. Numbers between the last process colorant and 5 have no
// name, such as 2 with model 0.
bool colorantNameOf(const colorantList* list, std::int32_t number, char* buffer)
{
    const char* name = nullptr;
    if (number <= 0)
        return false;
    if (number == kColorantAll)
        name = "All";
    else if (number == kColorantNone)
        name = "None";
    else if (number <= 4 && number <= list->processNames->count)
        name = list->processNames->names[number - 1];
    else if (number >= 5 && number - 5 < list->spotNames->count)
        name = list->spotNames->names[number - 5];
    if (!name)
        return false;
    std::strcpy(buffer, name);
    return true;
}

std::int32_t colorantIndexOf(Device* device, const char* name, std::int32_t length)
{
    rasterDevice* rd = rasterDeviceOf(device);
    if (!rd || !rd->colorants)
        return 0;
    // The name arrives with a length and no terminator, so it is copied, cut to 127 bytes, before
    // the string comparisons.
    char cut[128];
    if (length > 127)
        length = 127;
    if (length < 0)
        length = 0;
    std::memcpy(cut, name, std::size_t(length));
    cut[length] = 0;
    std::int32_t n = colorantIndexByName(rd->colorants, cut);
    // With outputOption 0, spot 5 on a raster of four planes gives 0, and on one of five planes
    // gives 5. Process numbers, All and None pass unchecked.
    if (n >= 5 && n != kColorantAll && n != kColorantNone) {
        std::int32_t planes = rd->descriptor ? rd->descriptor->planeCount : 1;
        if (rd->outputOption == 0 && planes < n)
            return 0;
    }
    return n;
}

std::int32_t colorantIndexSlot(Device* device, const char* name, std::int32_t length, const void*, void*)
{
    return colorantIndexOf(device, name, length);
}

void deviceColorantIndices(Device* device, int optionCheck, std::int32_t* countOut, std::int32_t** arrayOut)
{
    rasterDevice* rd = rasterDeviceOf(device);
    const PaintDescriptor* d = rd ? rd->descriptor : nullptr;
    // Both outputs are set before the allocation can raise, so the caller's array pointer is null
    // if limitcheck unwinds.
    auto answer = [&](std::int32_t count, auto numberAt) {
        *countOut = count;
        *arrayOut = nullptr;
        if (count == 0)
            return;
        auto* a = static_cast<std::int32_t*>(memAlloc(std::uint32_t(count) * 4));
        if (!a)
            raisePSError(kErrCodeLimitCheck);
        for (std::int32_t i = 0; i < count; ++i)
            a[i] = numberAt(i);
        *arrayOut = a;
    };
    if (!rd || !rd->colorants) {
        std::int32_t planes = d ? d->planeCount : 1;
        return answer(planes, [](std::int32_t i) { return i + 1; });
    }
    if ((optionCheck && rd->outputOption == 0) || (d && d->planeCount == 1 && !d->multiPlane))
        return answer(1, [](std::int32_t) { return 1; });
    const colorantList* list = rd->colorants;
    if (list->order && list->order->count > 0) {
        std::int32_t found[256];
        std::int32_t n = 0;
        // Unknown names are left out, and at most 256 numbers are kept. If no name is known the
        // count is 0 and there is no array.
        for (std::int32_t i = 0; i < list->order->count && n < 256; ++i)
            if (std::int32_t k = colorantIndexByName(list, list->order->names[i]))
                found[n++] = k;
        return answer(n, [&](std::int32_t i) { return found[i]; });
    }
    std::int32_t process = list->processNames->count;
    // One process colorant and two spots give 1, 5, 6.
    return answer(process + list->spotNames->count,
                  [&](std::int32_t i) { return i < process ? i + 1 : 5 + (i - process); });
}

// The colour is changed in place. For a separation only value[3] is rewritten; for a composite
// raster all four bytes are. The colour's own colorant, read by markColourSelector, decides
// whether its level or no ink is used.
void separationColourSet(Device* device, int forSeparation, MarkColour* colour, std::int32_t number,
                         const std::uint8_t** tableOut)
{
    rasterDevice* rd = rasterDeviceOf(device);
    const SampledTransfer* T = colour->transfer;
    const std::uint8_t* table = nullptr;
    char name[128] = "";
    // All and None are large positive numbers, so they take this branch too and look up their
    // table by name.
    if (number >= 5) {
        if (!rd || !rd->colorants || !colorantNameOf(rd->colorants, number, name))
            CantHappenForExport(kFatalColorantNumber);
        table = extraTable(T, name);
    } else if (number >= 1) {
        table = componentTable(T, number);
    } else {
        CantHappenForExport(kFatalColorantNumber);
    }
    if (tableOut)
        *tableOut = table;
    std::int32_t target = markColourSelector(colour);
    if (forSeparation) {
        // For process colorants 1 to 4 the name passed on is empty; the number alone identifies
        // them.
        if (separationScreen)
            separationScreen(colour->screens, number, name);
        // A mark in another colorant must leave this separation blank, so it gets the table's
        // entry for 255 and not its own level.
        if (target == number || target == kColorantAll)
            colour->value[3] = through(table, colour->value[3]);
        else
            colour->value[3] = table ? table[255] : 255;
        return;
    }
    // A composite raster: every component gets no ink, except the target
    // component, which takes the colour's level.  A spot target has no
    // process plane and so paints nothing here.
    std::uint8_t level = colour->value[3];
    std::uint8_t v = 255;
    std::int32_t model = device ? std::int32_t(device->conversionWord) : 0;
    if (target == kColorantAll || model == 0)
        v = level;
    // Component 4 overwrites value[3], which is why the level was saved first.
    for (std::int32_t c = 1; c <= 4; ++c)
        colour->value[c - 1] = through(componentTable(T, c), v);
    // Without transfer tables, target 2 at level 40 with a non-zero model leaves 255, 40, 255,
    // 255.
    if (target != kColorantAll && model != 0 && target >= 1 && target <= 4)
        colour->value[target - 1] = through(componentTable(T, target), level);
}

void separationScreenSet(SeparationScreenProc proc) { separationScreen = proc; }
