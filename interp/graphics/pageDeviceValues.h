// Page-device values: every page-device key has an index and a kind; the
// kind turns a PostScript object into the 32-bit word a values array keeps,
// pushes that word back, copies and frees it.  Records behind a word (page
// fit, number pairs, boxes, tray lists, strings) live in the interpreter's
// heap; the word is their arena offset.
#pragma once

#include <bit>
#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct Device;

enum FeatureIndex : std::int32_t {
    kFeaturePageSize = 0,
    kFeatureImagingBBox = 1,
    kFeatureOrientation = 2,
    kFeatureManualFeed = 3,
    kFeatureNumCopies = 4,
    kFeatureCollate = 5,
    kFeatureJog = 6,
    kFeatureExitJamRecovery = 7,
    kFeatureDuplex = 8,
    kFeatureTumble = 9,
    kFeatureOutputFaceUp = 10,
    kFeatureStaple = 11,
    kFeatureStapleDetails = 12,
    kFeatureFold = 13,
    kFeatureFoldDetails = 14,
    kFeatureSeparations = 15,
    kFeatureHWResolution = 16,
    kFeatureCutMedia = 17,
    kFeatureAdvanceMedia = 18,
    kFeatureAdvanceDistance = 19,
    kFeatureNegativePrint = 20,
    kFeatureMirrorPrint = 21,
    kFeatureMediaType = 22,
    kFeatureOutputType = 23,
    kFeatureMargins = 24,
    kFeatureOutputDevice = 25,
    kFeatureFaxOptions = 26,
    kFeatureOutputPage = 27,
    kFeatureMediaColor = 28,
    kFeatureMediaWeight = 29,
    kFeatureInputAttributes = 30,
    kFeatureOutputAttributes = 31,
    kFeatureInSlot = 32,
    kFeatureOutSlot = 33,
    kFeaturePreRenderingEnhance = 34,
    kFeaturePreRenderingEnhanceDetails = 35,
    kFeaturePostRenderingEnhance = 36,
    kFeaturePostRenderingEnhanceDetails = 37,
    kFeatureManualFeedTimeout = 38,
    kFeatureTraySwitch = 39,
    kFeatureInsertSheet = 40,
    kFeatureProcessColorModel = 41,
    kFeatureSeparationColorNames = 42,
    kFeatureSeparationOrder = 43,
    kFeatureSlipSheet = 44,
    kFeatureSignature = 45,
    kFeatureBind = 46,
    kFeatureBooklet = 47,
    kFeatureProductData = 48,
    kFeaturePageOffset = 49,
    kFeatureDeviceRenderingInfo = 50,
    kFeatureDeferredMediaSelection = 51,
    kFeatureMediaPosition = 52,
    kFeatureImageShift = 53,
    kFeatureBookletDetails = 54,
    kFeatureBindDetails = 55,
    kFeatureTrim = 56,
    kFeaturePageDeviceName = 57,
    kFeatureLaminate = 58,
    kFeatureReserve = 59,
    kFeatureFixedCount = 60,
};

// The keys of the fixed indices, in index order.
extern const char* const FeatureKeyTexts[kFeatureFixedCount];

constexpr std::int32_t kValueUnset = -2;
constexpr std::int32_t kValueNull = -1;

// Slot 32 (_inSlot): 10000 asks for no slot, 20000 for the current one.
constexpr std::int32_t kInSlotNone = 10000;
constexpr std::int32_t kInSlotCurrent = 20000;

// A kind's four procedures.
struct FeatureType {
    void (*convert)(std::int32_t index, const PSObject& object, std::int32_t* out);
    void (*push)(std::int32_t index, std::int32_t word);
    void (*copy)(std::int32_t index, std::int32_t word, std::int32_t* out);
    void (*free)(std::int32_t index, std::int32_t word);
};

// A values array: one word per feature index the table had when it was
// made; indices beyond count read as not set.
struct FeatureValues {
    std::int32_t count;
    std::int32_t words[1];
};

// ---- Records behind value words -----------------------------------------------------------

// Special strings of tray entries, compared by address and never freed.
extern char pdpUndefStr[];
extern char pdpNullStr[];

struct TrayEntry {
    std::int32_t tray;
    char* type;          // MediaType (input) or OutputType (output)
    char* colour;
    float weight;
    float pageWidth, pageHeight;
    std::int32_t insertSheet;
    std::int32_t matchAll;
};

struct TrayList {
    std::int32_t entryCount;
    std::int32_t priorityCount;
    TrayEntry* entries;       // entryCount entries, then
    std::int32_t* priority;   // priorityCount tray numbers, in the same block
};

struct PageFit {
    float width, height;
    float requestedWidth, requestedHeight;
    float scale;
    float offsetX, offsetY;
    std::int32_t policy;
    std::int32_t useScaled;
};

struct NumberPair {
    float a, b, c, d;
};

struct NameList {
    std::int32_t count;
    std::int32_t uses;
    char** names;
};

// ---- The feature table -------------------------------------------------------------------

// Gives the fixed indices their kinds; once only (a second run is an
// impossible state).
void pageDeviceFeaturesInit();
// Forgets the table (a fresh interpreter; tests).
void pageDeviceFeaturesReset();
std::int32_t featureCount();
const FeatureType* featureTypeOf(std::int32_t index);
void featureTypeSet(std::int32_t index, const FeatureType* type);
void featureTypeSetList(const std::int32_t* indices, const FeatureType* type);
// A new index without kind; limitcheck without memory.
std::int32_t featureIndexAdd();

// ---- Values arrays ------------------------------------------------------------------------

// A new array of featureCount words, all not set; null without memory.
FeatureValues* featureValuesCreate();
// The same, raising limitcheck without memory.
FeatureValues* featureValuesCreateOrLimit();
void featureValuesFree(FeatureValues* values);
std::int32_t featureValueGet(const FeatureValues* values, std::int32_t index);
// Converts the object with the index's kind and stores it, freeing the old
// word; a failed conversion raises and leaves the old word.  An index
// outside the table is a rangecheck, an index without kind undefined.
void featureValueSet(FeatureValues* values, std::int32_t index, const PSObject& object);
// Pushes the word with its kind's push procedure.
void featureValuePush(std::int32_t index, std::int32_t word);
void featureValueFree(std::int32_t index, std::int32_t word);

// The array a conversion is filling (number pairs look at it), and where
// _inSlot takes the current slot from.
struct FeatureConvertContext {
    FeatureValues* building;
    std::int32_t* inputSlot;              // the current input slot, -2 none
    std::int32_t firstInputTray;          // -2 when the output device has none
};
void featureConvertContextSet(const FeatureConvertContext& context);

// Records behind words.
template <typename T>
inline T* featureRecord(std::int32_t word)
{
    return word == kValueUnset || word == kValueNull ? nullptr : arenaAt<T>(ArenaOffset(word));
}
inline float featureFloat(std::int32_t word) { return std::bit_cast<float>(word); }

// ---- Page fit --------------------------------------------------------------------------------

// The largest page side (default user units) and device resolution
// (pixels an inch) a page device takes: together they keep every device
// coordinate of a page well inside 32 bits.  Anything beyond, not above 0
// or not a number is a rangecheck before any arithmetic on it.
constexpr float kPageSideMost = 200000.0f;
constexpr float kResolutionMost = 100000.0f;
bool pageDeviceExtentValid(float value, float most);

// The fit of a requested page size on a medium (sides in either order);
// rangecheck for a side that is not an extent a page device takes.
void pageFitCompute(bool noScale, std::int32_t policy, bool useScaled, float width, float height, float side1,
                    float side2, PageFit* out);

// ---- Tray lists ------------------------------------------------------------------------------

void trayListConvert(std::int32_t index, const PSObject& object, std::int32_t* out);
void trayListPush(std::int32_t index, std::int32_t word);
void trayListCopy(std::int32_t index, std::int32_t word, std::int32_t* out);
void trayListFree(std::int32_t index, std::int32_t word);
void trayEntryStringsFree(TrayEntry* entry);
// A zeroed list with room for the entries and priorities (priorityCount
// set, entryCount left to the filler); limitcheck without memory.
TrayList* trayListAlloc(std::int32_t entries, std::int32_t priorities);
// Every field not given.
void trayEntryClear(TrayEntry* entry);

// What the tray check asks of the output device: its tray numbers and, for
// an input tray, the tray's own attributes (answers false when it gives
// none).
struct TrayDescription {
    std::int32_t count;
    const std::int32_t* numbers;
    int (*attributes)(void* data, TrayEntry* entry);
    void* data;
};
// Whether the tray list word (InputAttributes or OutputAttributes) fits the
// device's trays.
bool trayListCheck(std::int32_t index, std::int32_t word, const TrayDescription& trays);

// A heap copy of a C string; limitcheck without memory.
char* featureStringCopy(const char* text);

// Element i of an array or packed array whose length the caller checked.
void featureArrayElement(const PSObject& array, std::int32_t i, PSObject* out);

// Text of a name or string into a fresh heap C string (at most limit - 1
// bytes when limit is non-zero: rangecheck above); typecheck for other
// types, limitcheck without memory.
char* featureCString(const PSObject& object, std::uint32_t limit);
