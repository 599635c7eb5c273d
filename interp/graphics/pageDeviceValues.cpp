/*
 * Converts page-device features between PostScript objects and 32-bit words, and keeps sets of
 * such words. A word holds a plain integer, the bits of a float or the arena offset of a heap
 * record, with two reserved words for unset and null. A table maps a feature index to its kind, a
 * group of four functions that convert, push, copy and free the word; the generic functions at the
 * end dispatch through it. The table must be set up before a value set is created, because the set
 * takes its size from it. Some conversions also depend on the shared convert context, which has to
 * be set beforehand.
 */
#include "interp/graphics/pageDeviceValues.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "interp/error/error.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"

const char* const FeatureKeyTexts[kFeatureFixedCount] = {
    "PageSize", "ImagingBBox", "Orientation", "ManualFeed", "NumCopies", "Collate", "Jog",
    "ExitJamRecovery", "Duplex", "Tumble", "OutputFaceUp", "Staple", "StapleDetails", "Fold", "FoldDetails",
    "Separations", "HWResolution", "CutMedia", "AdvanceMedia", "AdvanceDistance", "NegativePrint",
    "MirrorPrint", "MediaType", "OutputType", "Margins", "OutputDevice", "FaxOptions", "OutputPage",
    "MediaColor", "MediaWeight", "InputAttributes", "OutputAttributes", "_inSlot", "_outSlot",
    "PreRenderingEnhance", "PreRenderingEnhanceDetails", "PostRenderingEnhance",
    "PostRenderingEnhanceDetails", "ManualFeedTimeout", "TraySwitch", "InsertSheet", "ProcessColorModel",
    "SeparationColorNames", "SeparationOrder", "SlipSheet", "Signature", "Bind", "Booklet", "_ProductData",
    "PageOffset", "DeviceRenderingInfo", "DeferredMediaSelection", "MediaPosition", "ImageShift",
    "BookletDetails", "BindDetails", "Trim", "PageDeviceName", "Laminate", "Reserve",
};

// These arrays serve as markers through their addresses, and the tray code compares pointers with
// them. Their text carries no meaning, and they must not be passed to memFree.
char pdpUndefStr[] = "pdpUndefStr";
char pdpNullStr[] = "pdpNullStr";

namespace {

std::int32_t tableCount = 0;
// A null entry means that the feature has no kind yet: setting it raises undefined and freeing it
// does nothing.
const FeatureType** types = nullptr;
FeatureConvertContext convertContext{};

std::int32_t wordOf(const void* record) { return std::int32_t(arenaOff(record)); }
// Keeps the bit pattern, not the rounded number: 1.0 becomes 0x3F800000.
std::int32_t floatWord(float f) { return std::bit_cast<std::int32_t>(f); }

void* allocOrLimit(std::uint32_t size)
{
    void* p = memCalloc(1, size);
    if (!p)
        raiseLimitCheck();
    return p;
}

float numberOf(const PSObject& o)
{
    float f = 0;
    objectGetNumber(o, &f);
    return f;
}

// An array (or packed array) of n elements; the n elements.
void elementsOf(const PSObject& array, std::int32_t n, PSObject* out)
{
    objectCheckArray(array, n);
    for (std::int32_t i = 0; i < n; ++i)
        featureArrayElement(array, i, &out[i]);
}

// ---- Plain kinds -----------------------------------------------------------------------------

void wordCopy(std::int32_t, std::int32_t word, std::int32_t* out) { *out = word; }
// The word is itself the value, so there is nothing to release.
void wordFree(std::int32_t, std::int32_t) {}

// Consulted by the integer, number, string and box converters. The tray and PageDeviceName
// converters test for null themselves, so changing this list does not affect them.
bool nullAllowedAsMinusOne(std::int32_t index)
{
    switch (index) {
    case kFeatureNumCopies: case kFeatureMediaPosition: case kFeatureMediaWeight: case kFeatureMediaType:
    case kFeatureOutputType: case kFeatureMediaColor: case kFeatureImagingBBox: case kFeatureInputAttributes:
    case kFeaturePageDeviceName:
        return true;
    default:
        return false;
    }
}

void integerConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    if (objectIsNull(o) && nullAllowedAsMinusOne(index)) {
        *out = kValueNull;
        return;
    }
    std::int32_t v = objectGetCardinal(o);
    // Two slot numbers are requests rather than trays: "none" becomes unset, and "current" becomes
    // the context's slot or, when that is unset, the first input tray. With slot 3 current the
    // result is 3; with none current and first tray 1 it is 1.
    if (index == kFeatureInSlot) {
        if (v == kInSlotNone) {
            v = kValueUnset;
        } else if (v == kInSlotCurrent) {
            std::int32_t current = convertContext.inputSlot ? *convertContext.inputSlot : kValueUnset;
            v = current != kValueUnset ? current : convertContext.firstInputTray;
        }
        // Conversion has a side effect here: the resolved tray becomes the current one, so a later
        // "current" resolves to it.
        if (v != kValueUnset && convertContext.inputSlot)
            *convertContext.inputSlot = v;
    }
    *out = v;
}

void integerPush(std::int32_t index, std::int32_t word)
{
    // Slot values are internal and have no PostScript form, so pushing one is an internal error.
    if (index == kFeatureInSlot || index == kFeatureOutSlot)
        CantHappenForExport(0x25001A01u);
    if (word == kValueNull)
        opStackPush(NullObject);
    else
        opStackPushInt(word);
}

void int03Convert(std::int32_t, const PSObject& o, std::int32_t* out) { *out = objectGetCardinalMax(o, 3); }
void int04Convert(std::int32_t, const PSObject& o, std::int32_t* out) { *out = objectGetCardinalMax(o, 4); }
// No null test is needed, because the two bounded converters paired with this push do not store
// the null word.
void plainIntPush(std::int32_t, std::int32_t word) { opStackPushInt(word); }

void boolConvert(std::int32_t, const PSObject& o, std::int32_t* out) { *out = objectGetBool(o); }
void boolPush(std::int32_t, std::int32_t word) { opStackPushBool(word); }

void numberConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    if (objectIsNull(o) && nullAllowedAsMinusOne(index)) {
        *out = kValueNull;
        return;
    }
    float f = numberOf(o);
    // NaN is refused for more than its meaning: the words -1 and -2, used for null and unset, are
    // NaN bit patterns when read as floats, so a stored NaN could pass for a marker.
    if (f < 0 || std::isnan(f))
        raiseRangeCheck();
    *out = floatWord(f);
}

void numberPush(std::int32_t, std::int32_t word)
{
    if (word == kValueNull)
        opStackPush(NullObject);
    else
        opStackPushReal(featureFloat(word));
}

// ---- Strings and names -----------------------------------------------------------------------

void stringConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    // The table gives this feature no kind, so arriving here is an internal error.
    if (index == kFeatureProductData)
        CantHappenForExport(0x25001A02u);
    if (objectIsNull(o) && nullAllowedAsMinusOne(index)) {
        *out = kValueNull;
        return;
    }
    // Unlike nameConvert, this accepts strings but not names.
    if (objectType(o) != kTypeString)
        raiseTypeCheck();
    *out = wordOf(stringObjectDupC(o));
}

void stringPush(std::int32_t, std::int32_t word)
{
    if (word == kValueNull)
        opStackPush(NullObject);
    else
        operandPushString(featureRecord<char>(word));
}

void stringCopy(std::int32_t, std::int32_t word, std::int32_t* out)
{
    *out = wordOf(featureStringCopy(featureRecord<char>(word)));
}

// Fits records made of one block. Name lists and tray lists own further strings and have their own
// free functions.
void recordFree(std::int32_t, std::int32_t word) { memFree(featureRecord<void>(word)); }

void nameConvert(std::int32_t, const PSObject& o, std::int32_t* out) { *out = wordOf(featureCString(o, 0)); }
void namePush(std::int32_t, std::int32_t word) { operandPushLiteralName(featureRecord<char>(word)); }

// Takes null, a name or a string. Its kind pushes with stringPush, so a value given as a name
// comes back as a string.
void stringNameNullConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    if (objectIsNull(o)) {
        *out = kValueNull;
        return;
    }
    nameConvert(index, o, out);
}

const char* const ColourModels[] = {"DeviceGray", "DeviceRGB", "DeviceCMY", "DeviceCMYK", "DeviceRGBK"};

void colourModelConvert(std::int32_t, const PSObject& o, std::int32_t* out)
{
    // The limit is exclusive, so at most 127 bytes are accepted. On a match this copy becomes the
    // stored value; otherwise it must be freed before the raise, which does not return.
    char* text = featureCString(o, 128);
    for (const char* m : ColourModels)
        if (std::strcmp(m, text) == 0) {
            *out = wordOf(text);
            return;
        }
    memFree(text);
    raiseRangeCheck();
}

// ---- Number pairs and boxes ------------------------------------------------------------------

// Pushes an array of the numbers.
void pushNumbers(const float* v, int n)
{
    PSObject a;
    vmAllocArray(std::uint32_t(n), &a);
    for (int i = 0; i < n; ++i)
        arrayPutNumber(a, i, &v[i]);
    opStackPush(a);
}


void pairConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    PSObject e[2];
    elementsOf(o, 2, e);
    float a = numberOf(e[0]), b = numberOf(e[1]);
    // Only the resolution is range-checked here; the other pairs accept negative numbers, as an
    // offset may need.
    if (index == kFeatureHWResolution &&
        !(pageDeviceExtentValid(a, kResolutionMost) && pageDeviceExtentValid(b, kResolutionMost)))
        raiseRangeCheck();
    // The second half of the record starts equal to the pair given. If the set being built already
    // holds the same pair, its c and d are kept: over {300, 300, 600, 600}, setting [300 300]
    // leaves 600 and 600, while setting [400 400] gives 400 four times.
    float c = a, d = b;
    if (index != kFeaturePageOffset && convertContext.building) {
        if (auto* old = featureRecord<NumberPair>(featureValueGet(convertContext.building, index));
            old && old->a == a && old->b == b) {
            c = old->c;
            d = old->d;
        }
    }
    // Allocated after the checks that can raise, so a refused value leaves no record behind.
    auto* p = static_cast<NumberPair*>(allocOrLimit(sizeof(NumberPair)));
    *p = NumberPair{a, b, c, d};
    *out = wordOf(p);
}

void pairPush(std::int32_t, std::int32_t word)
{
    const auto* p = featureRecord<NumberPair>(word);
    // Only a and b are visible to PostScript; c and d stay internal.
    float v[2] = {p->a, p->b};
    pushNumbers(v, 2);
}

// Copies by plain assignment, so T must not own pointers; otherwise both copies would free the
// same memory.
template <typename T>
void recordCopy(std::int32_t, std::int32_t word, std::int32_t* out)
{
    auto* p = static_cast<T*>(allocOrLimit(sizeof(T)));
    *p = *featureRecord<T>(word);
    *out = wordOf(p);
}

// Wrapping the array in a struct makes it assignable, which recordCopy needs.
struct Box {
    float v[4];
};

void boxConvert(std::int32_t index, const PSObject& o, std::int32_t* out)
{
    if (objectIsNull(o) && nullAllowedAsMinusOne(index)) {
        *out = kValueNull;
        return;
    }
    PSObject e[4];
    elementsOf(o, 4, e);
    Box b{};
    for (int i = 0; i < 4; ++i)
        b.v[i] = numberOf(e[i]);
    auto* p = static_cast<Box*>(allocOrLimit(sizeof(Box)));
    *p = b;
    *out = wordOf(p);
}

void boxPush(std::int32_t, std::int32_t word)
{
    if (word == kValueNull) {
        opStackPush(NullObject);
        return;
    }
    pushNumbers(featureRecord<Box>(word)->v, 4);
}

// ---- Page fit --------------------------------------------------------------------------------

void pageFitConvert(std::int32_t, const PSObject& o, std::int32_t* out)
{
    // The array is [noScale policy useScaled [w h] [side1 side2]], not a bare pair of sides. What
    // gets stored is the computed fit.
    PSObject e[5];
    elementsOf(o, 5, e);
    PSObject request[2], medium[2];
    elementsOf(e[3], 2, request);
    elementsOf(e[4], 2, medium);
    PageFit fit{};
    pageFitCompute(objectGetBool(e[0]) != 0, objectGetCardinal(e[1]), objectGetBool(e[2]) != 0,
                   numberOf(request[0]), numberOf(request[1]), numberOf(medium[0]), numberOf(medium[1]), &fit);
    auto* p = static_cast<PageFit*>(allocOrLimit(sizeof(PageFit)));
    *p = fit;
    *out = wordOf(p);
}

void pageFitPush(std::int32_t, std::int32_t word)
{
    const auto* f = featureRecord<PageFit>(word);
    // Pushes the resulting page size, which may differ from the size requested.
    float v[2] = {f->width, f->height};
    pushNumbers(v, 2);
}

// ---- Name lists ------------------------------------------------------------------------------

void nameListFreeAll(NameList* list)
{
    // The names are separate heap strings, while the pointer array shares the list's own block and
    // goes with it.
    for (std::int32_t i = 0; i < list->count; ++i)
        memFree(list->names[i]);
    memFree(list);
}

void nameListConvert(std::int32_t, const PSObject& o, std::int32_t* out)
{
    objectCheckArray(o, -1);
    std::int32_t n = std::int32_t(objectLength(o));
    auto* list = static_cast<NameList*>(allocOrLimit(sizeof(NameList) + std::uint32_t(n) * sizeof(char*)));
    list->names = reinterpret_cast<char**>(list + 1);
    // The list starts with one user; nameListCopy and nameListFree move this count.
    list->uses = 1;
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::int32_t i = 0; i < n; ++i) {
                PSObject e;
                featureArrayElement(o, i, &e);
                list->names[i] = featureCString(e, 128);
                // Counted once the name is in place, so that a failure in featureCString leaves
                // the cleanup only finished names to free.
                list->count = i + 1;
            }
        })) {
        nameListFreeAll(list);
        frame.reraise();
    }
    *out = wordOf(list);
}

void nameListPush(std::int32_t, std::int32_t word)
{
    const auto* list = featureRecord<NameList>(word);
    PSObject a;
    vmAllocArray(std::uint32_t(list->count), &a);
    for (std::int32_t i = 0; i < list->count; ++i) {
        PSObject n;
        nameFromCString(list->names[i], &n);
        n.attr &= ~kAttrExecutable;
        arrayPutObject(a, i, n);
    }
    opStackPush(a);
}

void nameListCopy(std::int32_t, std::int32_t word, std::int32_t* out)
{
    // A copy is the same list with one more user, so changing a stored list in place would change
    // it for the other holders too.
    featureRecord<NameList>(word)->uses += 1;
    *out = word;
}

void nameListFree(std::int32_t, std::int32_t word)
{
    auto* list = featureRecord<NameList>(word);
    // The last user frees the names and the list.
    if (--list->uses <= 0)
        nameListFreeAll(list);
}

// ---- The kinds -------------------------------------------------------------------------------

const FeatureType IntegerKind{integerConvert, integerPush, wordCopy, wordFree};
const FeatureType Int03Kind{int03Convert, plainIntPush, wordCopy, wordFree};
const FeatureType Int04Kind{int04Convert, plainIntPush, wordCopy, wordFree};
const FeatureType BoolKind{boolConvert, boolPush, wordCopy, wordFree};
const FeatureType NumberKind{numberConvert, numberPush, wordCopy, wordFree};
// Copy and free have to suit the storage. Plain words use wordCopy and wordFree, single-block
// records make a new block and use recordFree, and the two list kinds bring their own pair.
const FeatureType StringKind{stringConvert, stringPush, stringCopy, recordFree};
const FeatureType PairKind{pairConvert, pairPush, recordCopy<NumberPair>, recordFree};
const FeatureType PageFitKind{pageFitConvert, pageFitPush, recordCopy<PageFit>, recordFree};
const FeatureType BoxKind{boxConvert, boxPush, recordCopy<Box>, recordFree};
const FeatureType TrayKind{trayListConvert, trayListPush, trayListCopy, trayListFree};
const FeatureType NameKind{nameConvert, namePush, stringCopy, recordFree};
const FeatureType StringNameNullKind{stringNameNullConvert, stringPush, stringCopy, recordFree};
const FeatureType ColourModelKind{colourModelConvert, namePush, stringCopy, recordFree};
const FeatureType NameListKind{nameListConvert, nameListPush, nameListCopy, nameListFree};

const FeatureType* kindOfFixed(std::int32_t i)
{
    switch (i) {
    case kFeaturePageSize: return &PageFitKind;
    case kFeatureImagingBBox: return &BoxKind;
    case kFeatureOrientation: case kFeatureJog: return &Int03Kind;
    case kFeatureStaple: case kFeatureFold: case kFeatureCutMedia: case kFeatureAdvanceMedia:
    case kFeatureSlipSheet: case kFeatureBind: case kFeatureTrim: return &Int04Kind;
    case kFeatureNumCopies: case kFeatureAdvanceDistance: case kFeatureInSlot: case kFeatureOutSlot:
    case kFeatureManualFeedTimeout: case kFeatureMediaPosition: return &IntegerKind;
    case kFeatureHWResolution: case kFeatureMargins: case kFeaturePageOffset: case kFeatureImageShift:
        return &PairKind;
    case kFeatureMediaType: case kFeatureOutputType: case kFeatureMediaColor: return &StringKind;
    case kFeatureOutputDevice: return &NameKind;
    case kFeatureMediaWeight: return &NumberKind;
    case kFeatureInputAttributes: case kFeatureOutputAttributes: return &TrayKind;
    case kFeatureProcessColorModel: return &ColourModelKind;
    case kFeatureSeparationColorNames: case kFeatureSeparationOrder: return &NameListKind;
    case kFeaturePageDeviceName: return &StringNameNullKind;
    // These have no kind at first, so featureValueSet raises undefined for them until
    // featureTypeSet supplies one.
    case kFeatureStapleDetails: case kFeatureFoldDetails: case kFeatureFaxOptions:
    case kFeaturePreRenderingEnhanceDetails: case kFeaturePostRenderingEnhanceDetails: case kFeatureProductData:
    case kFeatureDeviceRenderingInfo: case kFeatureBookletDetails: case kFeatureBindDetails:
    case kFeatureReserve: return nullptr;
    // An index not listed above is treated as a boolean, so a new fixed feature of another type
    // needs its own case.
    default: return &BoolKind;
    }
}

} // namespace

// The result belongs to the caller, who releases it with memFree.
char* featureStringCopy(const char* text)
{
    std::size_t n = std::strlen(text);
    auto* s = static_cast<char*>(memAlloc(std::uint32_t(n + 1)));
    if (!s)
        raiseLimitCheck();
    std::memcpy(s, text, n + 1);
    return s;
}

void featureArrayElement(const PSObject& array, std::int32_t i, PSObject* out)
{
    objectType(array) == kTypePackedArray ? packedArrayGetElement(array, i, out) : arrayGetElement(array, i, out);
}

// Copies a name or a readable string into a new zero-terminated buffer that the caller frees. A
// limit of 0 means no limit; otherwise the length must be below it.
char* featureCString(const PSObject& object, std::uint32_t limit)
{
    const std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    if (objectType(object) == kTypeName) {
        nameText(object, &bytes, &length);
    } else if (objectType(object) == kTypeString) {
        objectCheckReadable(object);
        bytes = arenaAt<std::uint8_t>(object.value);
        length = objectLength(object);
    } else {
        raiseTypeCheck();
    }
    if (limit && length >= limit)
        raiseRangeCheck();
    auto* s = static_cast<char*>(memAlloc(length + 1));
    if (!s)
        raiseLimitCheck();
    // An empty text skips the copy, since bytes may then be null.
    if (length)
        std::memcpy(s, bytes, length);
    s[length] = 0;
    return s;
}

void pageDeviceFeaturesInit()
{
    // A second start without a reset in between is an internal error, because it would drop a
    // table that may have been changed or extended.
    if (types)
        CantHappenForExport(0x25001A03u);
    tableCount = kFeatureFixedCount;
    types = static_cast<const FeatureType**>(memCallocOrReport(std::uint32_t(tableCount), sizeof(FeatureType*)));
    for (std::int32_t i = 0; i < kFeatureFixedCount; ++i)
        types[i] = kindOfFixed(i);
}

void pageDeviceFeaturesReset()
{
    types = nullptr; // the heap it came from goes with the interpreter
    tableCount = 0;
    // The context holds pointers supplied by others, so it is cleared to keep them from being used
    // after the restart.
    convertContext = {};
}

std::int32_t featureCount() { return tableCount; }

// Null stands both for an index outside the table and for a feature without a kind.
const FeatureType* featureTypeOf(std::int32_t index)
{
    return index >= 0 && index < tableCount ? types[index] : nullptr;
}

// Values already stored are not converted; from now on they would be pushed and freed by the new
// kind, so the kind has to be in place before values of the feature exist.
void featureTypeSet(std::int32_t index, const FeatureType* type)
{
    if (index < 0 || index >= tableCount)
        CantHappenForExport(0x25001A04u);
    types[index] = type;
}

void featureTypeSetList(const std::int32_t* indices, const FeatureType* type)
{
    // The list ends at the first negative index.
    for (; *indices >= 0; ++indices)
        featureTypeSet(*indices, type);
}

std::int32_t featureIndexAdd()
{
    // The table pointer and count change only after the memory is obtained, so a failure leaves
    // the table usable. Value sets created earlier keep their old size: they report the new
    // feature as unset and refuse to store it.
    auto* grown = static_cast<const FeatureType**>(
        memRealloc(types, std::uint32_t(tableCount + 1) * std::uint32_t(sizeof(FeatureType*))));
    if (!grown)
        raiseLimitCheck();
    types = grown;
    types[tableCount] = nullptr;
    return tableCount++;
}

FeatureValues* featureValuesCreate()
{
    // The extra word is the leading count. The memory is not cleared, so the loop below must mark
    // the words unset.
    auto* v = static_cast<FeatureValues*>(memAlloc(std::uint32_t(sizeof(std::int32_t) * (tableCount + 1))));
    if (!v)
        return nullptr;
    v->count = tableCount;
    for (std::int32_t i = 0; i < tableCount; ++i)
        v->words[i] = kValueUnset;
    return v;
}

FeatureValues* featureValuesCreateOrLimit()
{
    FeatureValues* v = featureValuesCreate();
    if (!v)
        raiseLimitCheck();
    return v;
}

void featureValueFree(std::int32_t index, std::int32_t word)
{
    // The markers own nothing, and passing them on would make a kind treat them as record offsets.
    if (word == kValueUnset || word == kValueNull)
        return;
    if (const FeatureType* t = featureTypeOf(index))
        t->free(index, word);
}

void featureValuesFree(FeatureValues* values)
{
    if (!values)
        return;
    for (std::int32_t i = 0; i < values->count; ++i)
        featureValueFree(i, values->words[i]);
    memFree(values);
}

// Missing set, bad index and a set older than the feature all read as unset, so callers need no
// checks of their own.
std::int32_t featureValueGet(const FeatureValues* values, std::int32_t index)
{
    return values && index >= 0 && index < values->count ? values->words[index] : kValueUnset;
}

void featureValueSet(FeatureValues* values, std::int32_t index, const PSObject& object)
{
    if (index < 0 || index >= tableCount)
        raiseRangeCheck();
    const FeatureType* t = types[index];
    if (!t || index >= values->count)
        raiseUndefined();
    // Starting from unset makes the cleanup below do nothing when the converter fails before
    // storing a word.
    std::int32_t word = kValueUnset;
    ErrorFrame frame;
    if (frame.protect([&] { t->convert(index, object, &word); })) {
        featureValueFree(index, word);
        frame.reraise();
    }
    // The old value is released only after a successful conversion, so a bad operand leaves the
    // set unchanged. It also lets pairConvert still read the old pair when this is the set being
    // built.
    featureValueFree(index, values->words[index]);
    values->words[index] = word;
}

// Markers are not filtered here, unlike in featureValueFree; kinds that can hold null push the
// null object themselves.
void featureValuePush(std::int32_t index, std::int32_t word)
{
    const FeatureType* t = featureTypeOf(index);
    if (!t)
        CantHappenForExport(0x25001A05u);
    t->push(index, word);
}

// The struct is copied, but the slot and the set it points to stay with the caller and must
// outlive the conversions.
void featureConvertContextSet(const FeatureConvertContext& context) { convertContext = context; }

bool pageDeviceExtentValid(float value, float most)
{
    // Zero is refused and the upper bound is allowed. NaN fails the comparison and is refused as
    // well.
    return value > 0 && value <= most;
}

void pageFitCompute(bool noScale, std::int32_t policy, bool useScaled, float w, float h, float side1, float side2,
                    PageFit* out)
{
    // Requiring positive sides also keeps the divisions below from dividing by zero.
    for (float side : {w, h, side1, side2})
        if (!pageDeviceExtentValid(side, kPageSideMost))
            raiseRangeCheck();
    // Turns the medium to the request's orientation, whichever order its sides came in: a request
    // of 792 by 612 on sides 612 and 792 gives mw 792 and mh 612. A square request takes the wide
    // orientation.
    float small = std::min(side1, side2), large = std::max(side1, side2);
    float mw = w < h ? small : large;
    float mh = w < h ? large : small;
    PageFit f{};
    f.requestedWidth = w;
    f.requestedHeight = h;
    f.policy = policy;
    f.useScaled = useScaled;
    f.width = useScaled ? w : mw;
    f.height = useScaled ? h : mh;
    // Without scaling, or under policy 5 or 6, the page is neither scaled nor centred and the
    // offsets stay 0.
    if (noScale || policy == 5 || policy == 6) {
        f.scale = 1;
    } else if (w < mw && h < mh) {
        // A smaller page is centred; it is never scaled up.
        f.scale = 1;
        // A page of 400 by 600 on 612 by 792 gets offsets 106 and 96.
        f.offsetX = (mw - w) / 2;
        f.offsetY = (mh - h) / 2;
        // A page that fits is never scaled, so it cannot ask for the
        // scaled size.
        if (useScaled)
            raiseRangeCheck();
    } else {
        // At least one side reaches the medium's here, so the smaller ratio is at most 1. A
        // request of 1000 by 1200 on 600 by 800 gives min(0.6, 0.667) = 0.6, a page of 600 by 720.
        f.scale = std::min(mw / w, mh / h);
        if (useScaled) {
            // With useScaled the page itself shrinks, to 600 by 720 in that example, and needs no
            // offsets; otherwise the medium's size stays and the image is centred with offsets 0
            // and 40.
            f.width = f.scale * w;
            f.height = f.scale * h;
        } else {
            f.offsetX = (mw - f.scale * w) / 2;
            f.offsetY = (mh - f.scale * h) / 2;
        }
    }
    if (f.scale > 1)
        f.scale = 1;
    // Rounding in scale * w can exceed mw by a trace, which would leave a tiny negative offset.
    f.offsetX = std::max(f.offsetX, 0.0f);
    f.offsetY = std::max(f.offsetY, 0.0f);
    *out = f;
}
