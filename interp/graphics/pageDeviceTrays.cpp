// Tray attribute lists: the values behind InputAttributes and
// OutputAttributes, their dictionaries and their check against the trays of
// an output device.
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/graphics/pageDeviceValues.h"

namespace {

// The two markers are told apart by address, not by text, so a job string that happens to spell
// "pdpNullStr" is still an ordinary string.
bool special(const char* s) { return s == pdpUndefStr || s == pdpNullStr; }

// A marker passes through uncopied, because a copy would have a new address and no longer be
// recognised as a marker.
char* copyString(const char* s) { return special(s) ? const_cast<char*>(s) : featureStringCopy(s); }

} // namespace

TrayList* trayListAlloc(std::int32_t entries, std::int32_t priorities)
{
    // One block holds the header, then the entries, then the priorities, so a single memFree
    // releases the three parts. Strings hang off the entries and are freed separately.
    std::uint32_t size = std::uint32_t(sizeof(TrayList) + sizeof(TrayEntry) * std::uint32_t(entries) +
                                       sizeof(std::int32_t) * std::uint32_t(priorities));
    // Zeroed memory leaves entryCount at 0; callers raise it as entries become valid, and listFree
    // relies on that count for a half-built list.
    auto* list = static_cast<TrayList*>(memCalloc(1, size));
    if (!list)
        raisePSError(kErrCodeLimitCheck);
    list->entries = reinterpret_cast<TrayEntry*>(list + 1);
    list->priority = reinterpret_cast<std::int32_t*>(list->entries + entries);
    list->priorityCount = priorities;
    return list;
}

// Marks the fields as not given. For the floats that is -2, which stays distinct from the -1 that
// entryConvert stores for a null weight.
void trayEntryClear(TrayEntry* e)
{
    *e = TrayEntry{kValueUnset, pdpUndefStr, pdpUndefStr, -2.0f, -2.0f, -2.0f, kValueUnset, kValueUnset};
}

namespace {

void listFree(TrayList* list)
{
    // Walks entryCount rather than the allocated number, so entries that were not reached before a
    // failure are left alone.
    for (std::int32_t i = 0; i < list->entryCount; ++i)
        trayEntryStringsFree(&list->entries[i]);
    memFree(list);
}

// Gives either the null marker or a heap copy that the entry then owns; trayEntryStringsFree tells
// the two apart.
char* stringOrNull(const PSObject& o)
{
    if (objectIsNull(o))
        return pdpNullStr;
    if (objectType(o) != kTypeString)
        raiseTypeCheck();
    return stringObjectDupC(o);
}

std::int32_t boolOrNull(const PSObject& o) { return objectIsNull(o) ? kValueNull : objectGetBool(o); }

// One tray's array into the entry (its fields start as not given).
void entryConvert(std::int32_t index, const PSObject& tray, TrayEntry* e)
{
    objectCheckArray(tray, -1);
    std::int32_t n = std::int32_t(objectLength(tray));
    bool input = index == kFeatureInputAttributes;
    // An input tray comes as its number alone, or with 6 or 7 elements; an output tray needs
    // exactly 3. This test also keeps n within the seven slots of f.
    bool fits = input ? (n == 1 || n == 6 || n == 7) : n == 3;
    if (!fits)
        raiseRangeCheck();
    PSObject f[7];
    for (std::int32_t i = 0; i < n; ++i)
        featureArrayElement(tray, i, &f[i]);
    e->tray = objectGetCardinal(f[0]);
    if (n == 1)
        return;
    // Strings go straight into the entry, not into locals, so that a later element that raises
    // leaves them where trayListConvert's cleanup finds them.
    e->type = stringOrNull(f[1]);
    if (!input) {
        e->matchAll = boolOrNull(f[2]);
        return;
    }
    PSObject size[2];
    objectCheckArray(f[2], 2);
    featureArrayElement(f[2], 0, &size[0]);
    featureArrayElement(f[2], 1, &size[1]);
    objectGetNumber(size[0], &e->pageWidth);
    objectGetNumber(size[1], &e->pageHeight);
    e->colour = stringOrNull(f[3]);
    // Null is stored as -1, while a weight that was not given stays -2; trayListPush turns the
    // first into a null and leaves the key out for the second.
    if (objectIsNull(f[4]))
        e->weight = -1.0f;
    else
        objectGetNumber(f[4], &e->weight);
    // InsertSheet is present only in the long form, which moves MatchAll from f[5] to f[6]; hence
    // MatchAll is read from the last element, f[n - 1].
    if (n == 7)
        e->insertSheet = objectGetBool(f[5]);
    e->matchAll = boolOrNull(f[n - 1]);
}

void putKey(const PSObject& dict, const char* key, const PSObject& value)
{
    PSObject k;
    nameFromCString(key, &k);
    // Clears the executable bit so that the key is a literal name.
    k.attr &= ~kAttrExecutable;
    dictPut(dict, k, value);
}

PSObject stringValue(const char* s)
{
    if (s == pdpNullStr)
        return NullObject;
    PSObject o;
    stringFromCString(kAttrAccessRead | kAttrAccessWrite | kAttrAccessExecute, s, &o);
    return o;
}

// The comparison is one-sided: an attribute the device leaves undefined accepts whatever is asked,
// but a device string against an undefined or null request fails. Two ordinary strings are
// compared by text.
bool stringsMatch(const char* device, const char* asked)
{
    if (device == pdpUndefStr)
        return true;
    if (special(device) || special(asked))
        return device == asked;
    return std::strcmp(device, asked) == 0;
}

// True for an entry that gives a tray number and nothing else. Such an entry is pushed as null,
// and it is the one kind accepted for an input tray whose attributes the device does not report.
bool onlyNumber(const TrayEntry& e)
{
    return e.type == pdpUndefStr && e.colour == pdpUndefStr && e.weight == -2.0f && e.insertSheet == kValueUnset &&
           e.matchAll == kValueUnset && e.pageWidth == -2.0f && e.pageHeight == -2.0f;
}

// Only fields the device has set constrain the request, and they must be equal without tolerance.
// A device page of 612 by 792 refuses a request for 595 by 842, and also a request with no page
// size, which reads as -2 by -2.
bool entryMatches(const TrayEntry& device, const TrayEntry& asked)
{
    if ((device.pageWidth != -2.0f || device.pageHeight != -2.0f) &&
        (device.pageWidth != asked.pageWidth || device.pageHeight != asked.pageHeight))
        return false;
    if (device.insertSheet != kValueUnset && device.insertSheet != asked.insertSheet)
        return false;
    if (!stringsMatch(device.type, asked.type) || !stringsMatch(device.colour, asked.colour))
        return false;
    if (device.weight != -2.0f && device.weight != asked.weight)
        return false;
    return device.matchAll == kValueUnset || device.matchAll == asked.matchAll;
}

} // namespace

void trayEntryStringsFree(TrayEntry* e)
{
    if (e->type && !special(e->type))
        memFree(e->type);
    if (e->colour && !special(e->colour))
        memFree(e->colour);
    // Resetting the pointers makes a second call on the same entry harmless.
    e->type = e->colour = pdpUndefStr;
}

void trayListConvert(std::int32_t index, const PSObject& object, std::int32_t* out)
{
    // Null is a value for InputAttributes alone; a null OutputAttributes goes on to the array
    // check.
    if (index == kFeatureInputAttributes && objectIsNull(object)) {
        *out = kValueNull;
        return;
    }
    objectCheckArray(object, -1);
    // Element 0 is the priority list and the trays follow, so an array of length 4 describes 3
    // trays. At least one tray is required.
    std::int32_t n = std::int32_t(objectLength(object)) - 1;
    if (n < 1)
        raiseRangeCheck();
    PSObject priority;
    featureArrayElement(object, 0, &priority);
    std::int32_t priorities = 0;
    if (!objectIsNull(priority)) {
        objectCheckArray(priority, -1);
        // A Priority array the job may not read is refused.
        if (!objectReadable(priority))
            raiseInvalidAccessAlways();
        priorities = std::int32_t(objectLength(priority));
    }
    TrayList* list = trayListAlloc(n, priorities);
    // From here the list is owned by this call and the conversions below may raise, so they run
    // under a frame that frees the list before passing the error on.
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::int32_t i = 0; i < priorities; ++i) {
                PSObject e;
                featureArrayElement(priority, i, &e);
                list->priority[i] = objectGetCardinal(e);
            }
            for (std::int32_t i = 0; i < n; ++i) {
                TrayEntry* e = &list->entries[i];
                // Clearing comes first because entryConvert leaves omitted fields untouched. The
                // entry is counted before it is converted, so that a failure halfway through still
                // frees the strings it already holds.
                trayEntryClear(e);
                list->entryCount = i + 1;
                PSObject tray;
                featureArrayElement(object, i + 1, &tray);
                entryConvert(index, tray, e);
            }
        })) {
        listFree(list);
        *out = kValueNull;
        frame.reraise();
    }
    *out = std::int32_t(arenaOff(list));
}

void trayListPush(std::int32_t index, std::int32_t word)
{
    if (word == kValueNull) {
        opStackPush(NullObject);
        return;
    }
    const auto* list = featureRecord<TrayList>(word);
    bool input = index == kFeatureInputAttributes;
    PSObject outer;
    // One slot per tray and one more for Priority. An empty Priority array was stored as count 0,
    // just like null, so both come back without the key.
    dictCreate(std::uint32_t(list->entryCount + 1), &outer);
    if (list->priorityCount > 0) {
        PSObject p;
        vmAllocArray(std::uint32_t(list->priorityCount), &p);
        for (std::int32_t i = 0; i < list->priorityCount; ++i)
            arrayPutInt(p, i, list->priority[i]);
        putKey(outer, "Priority", p);
    }
    for (std::int32_t i = 0; i < list->entryCount; ++i) {
        const TrayEntry& e = list->entries[i];
        PSObject value = NullObject;
        bool bare = input ? onlyNumber(e) : e.type == pdpUndefStr && e.matchAll == kValueUnset;
        if (!bare) {
            // The capacities match the keys that can follow: six for an input tray, two for an
            // output tray.
            dictCreate(input ? 6 : 2, &value);
            if (e.type != pdpUndefStr)
                putKey(value, input ? "MediaType" : "OutputType", stringValue(e.type));
            if (e.matchAll != kValueUnset)
                putKey(value, "MatchAll", e.matchAll == kValueNull ? NullObject : makeBoolean(e.matchAll != 0));
            if (input) {
                if (e.colour != pdpUndefStr)
                    putKey(value, "MediaColor", stringValue(e.colour));
                if (e.weight != -2.0f)
                    putKey(value, "MediaWeight", e.weight == -1.0f ? NullObject : makeReal(e.weight));
                if (e.insertSheet != kValueUnset)
                    putKey(value, "InsertSheet", makeBoolean(e.insertSheet > 0));
                // An unset size is -2 by -2, so this test leaves PageSize out for it.
                if (e.pageWidth >= 0 && e.pageHeight >= 0) {
                    PSObject size;
                    vmAllocArray(2, &size);
                    arrayPutNumber(size, 0, &e.pageWidth);
                    arrayPutNumber(size, 1, &e.pageHeight);
                    putKey(value, "PageSize", size);
                }
            }
        }
        dictPut(outer, makeInteger(e.tray), value);
    }
    opStackPush(outer);
}

// Makes an independent copy, strings included, so that both lists can be freed on their own. The
// word must refer to a list; the unset and null words are not tested for here.
void trayListCopy(std::int32_t, std::int32_t word, std::int32_t* out)
{
    const auto* from = featureRecord<TrayList>(word);
    TrayList* list = trayListAlloc(from->entryCount, from->priorityCount);
    std::memcpy(list->priority, from->priority, sizeof(std::int32_t) * std::size_t(from->priorityCount));
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::int32_t i = 0; i < from->entryCount; ++i) {
                list->entries[i] = from->entries[i];
                // The assignment above also copied the source's string pointers. They are replaced
                // before the entry is counted, since a failing copyString would otherwise make
                // listFree release strings the source still owns.
                list->entries[i].type = list->entries[i].colour = pdpUndefStr;
                list->entryCount = i + 1;
                list->entries[i].type = copyString(from->entries[i].type);
                list->entries[i].colour = copyString(from->entries[i].colour);
            }
        })) {
        listFree(list);
        frame.reraise();
    }
    *out = std::int32_t(arenaOff(list));
}

void trayListFree(std::int32_t, std::int32_t word) { listFree(featureRecord<TrayList>(word)); }

// Tells whether the device can meet the request. An unset value passes, and the first tray that is
// unknown or does not match ends the check with false.
bool trayListCheck(std::int32_t index, std::int32_t word, const TrayDescription& trays)
{
    bool input = index == kFeatureInputAttributes;
    if (word == kValueUnset)
        return true;
    // For input, null and a device without trays must go together: null with two trays fails, and
    // so does a list with no trays.
    if (input && (word == kValueNull || trays.count == 0))
        return word == kValueNull && trays.count == 0;
    if (word == kValueNull)
        return true;
    const auto* list = featureRecord<TrayList>(word);
    for (std::int32_t i = 0; i < list->entryCount; ++i) {
        const TrayEntry& asked = list->entries[i];
        bool known = false;
        for (std::int32_t t = 0; t < trays.count; ++t)
            known = known || trays.numbers[t] == asked.tray;
        if (!known)
            return false;
        if (!input)
            continue;
        TrayEntry device;
        // The callback fills in what it knows, and what it leaves cleared puts no limit on the
        // request. The strings it stores must be heap strings or markers, since they are released
        // below.
        trayEntryClear(&device);
        device.tray = asked.tray;
        bool answered = trays.attributes && trays.attributes(trays.data, &device);
        bool ok = answered ? entryMatches(device, asked) : onlyNumber(asked);
        // The result is held in ok so that the device's strings are freed whether or not the tray
        // matches.
        trayEntryStringsFree(&device);
        if (!ok)
            return false;
    }
    return true;
}
