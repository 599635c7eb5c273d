// Renderer tables, the table rule of the page-device set-up and the choice
// of a renderer for an image.
#include <array>
#include <cstring>
#include <iterator>

#include "interp/error/error.h"
#include "interp/image/imagePlan.h"
#include "interp/image/colour/rowConverters.h"
#include "interp/image/renderers/bilevelColour.h"
#include "interp/image/renderers/bilevelGray.h"
#include "interp/image/renderers/fourComponent.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/renderMemory.h"
#include "interp/image/renderers/threeComponent.h"
#include "interp/image/renderers/twoColour.h"

namespace {

// Answer of the two id rules when they have no renderer for the case; no table entry carries it,
// and imageRendererChoose skips the search on it.
constexpr std::int32_t kNoId = 24;

// The members of ids 6 to 21, the same in both polarities' tables.
constexpr RendererPair multiBitPairs[] = {
    {imageRenderBitToMultilevel, 6},
    {imageRenderGrayNToMultilevel, 8},
    {imageRenderGray8ToMultilevel, 7},
    {imageRenderColourToMultilevel, 9},
    {imageRenderSeparation8ToMultilevel, 10},
    {imageRenderSeparationToMultilevel, 11},
    {imageRenderCmyk8InterleavedToCmyk, 17},
    {imageRenderCmyk8PlanarToCmyk, 18},
    {imageRenderGray8ToCmyk, 16},
    {imageRenderGeneralToCmyk, 19},
    {imageRenderRgb8InterleavedToRgb, 13},
    {imageRenderRgb8PlanarToRgb, 14},
    {imageRenderGray8ToRgbMapped, 12},
    {imageRenderGeneralToRgb, 15},
    {imageRenderGeneralToCmyk32, 20},
    {imageRenderUnsupported, 21},
};
// With the 16 multi-bit pairs and the end mark a polarity's table has 23 entries. A bilevel list
// initialised with fewer than six pairs would leave a null renderer in the middle, where
// rendererTableFind stops, hiding every pair after it.
constexpr std::size_t kBilevelIds = 6;
using PolarityPairs = std::array<RendererPair, kBilevelIds + std::size(multiBitPairs) + 1>;

// A polarity's table: its own bilevel members (ids 0 to 5), then the
// multi-bit ones, then the end mark.
constexpr PolarityPairs polarityPairs(const RendererPair (&bilevel)[kBilevelIds])
{
    PolarityPairs all{};
    std::size_t n = 0;
    for (const RendererPair& p : bilevel)
        all[n++] = p;
    for (const RendererPair& p : multiBitPairs)
        all[n++] = p;
    all[n] = RendererPair{nullptr, 0};
    return all;
}

constexpr RendererPair defaultBilevel[kBilevelIds] = {
    {imageRenderBitToBilevel, 0},        {imageRenderGray8ToBilevel, 1},
    {imageRenderGrayNToBilevel, 2},      {imageRenderColourToBilevel, 3},
    {imageRenderSeparationToBilevel, 5}, {imageRenderSeparation8ToBilevel, 4},
};
constexpr RendererPair reversedBilevel[kBilevelIds] = {
    {imageRenderBitToBilevel, 0},
    {imageRenderGray8ToBilevelReversed, 1},
    {imageRenderGrayNToBilevelReversed, 2},
    {imageRenderColourToBilevelReversed, 3},
    {imageRenderSeparationToBilevelReversed, 5},
    {imageRenderSeparation8ToBilevelReversed, 4},
};
constexpr PolarityPairs defaultPairs = polarityPairs(defaultBilevel);
constexpr PolarityPairs reversedPairs = polarityPairs(reversedBilevel);
// Only ids 0 and 1 have a renderer here, so a 4-bit gray image on a one-bit page, which asks for
// id 2, finds nothing and ends in a limitcheck error.
const RendererPair renderMemoryPairs[] = {
    {imageRenderBitToBilevelBuffered, 0}, {imageRenderGray8ToBilevelBuffered, 1}, {nullptr, 0}};
const RendererPair runsGrayPairs[] = {
    {imageRenderBitToRunsGray, 6},          {imageRenderGrayToRunsGray, 8},
    {imageRenderColourToRunsGray, 9},       {imageRenderSeparation8ToRunsGray, 10},
    {imageRenderSeparationToRunsGray, 11}, {nullptr, 0},
};
// Id 6 serves masks on a kind 4 device, because the id rules for that kind give an image only 16
// to 20.
const RendererPair runsCmykPairs[] = {
    {imageRenderBitToRunsCmyk, 6},
    {imageRenderGray8ToRunsCmyk, 16},
    {imageRenderGeneralToRunsCmyk32, 20},
    {imageRenderGeneralToRunsCmyk, 19},
    {imageRenderCmyk8InterleavedToRunsCmyk, 17},
    {imageRenderCmyk8PlanarToRunsCmyk, 18},
    {nullptr, 0},
};
const RendererPair cachePairs[] = {{imageRenderBitToBilevel, 0}, {nullptr, 0}};


const PrepassLimits renderMemoryLimits = {1073741824.0f, 0.0f, 0.0f, 1, 1};

// The frame-buffer tables convert with all seven row converters, the
// run-array tables with those to their output's space, the cache devices'
// table with none.
const RendererTable tables[] = {
    {defaultPairs.data(), colourConverters, nullptr, nullptr},
    {reversedPairs.data(), colourConverters, nullptr, nullptr},
    {renderMemoryPairs, colourConverters, &renderMemoryLimits, nullptr},
    {runsGrayPairs, colourConvertersToCmyk, nullptr, nullptr},
    {runsGrayPairs, colourConvertersToGray, nullptr, nullptr},
    {runsCmykPairs, colourConvertersToCmyk, nullptr, nullptr},
    {cachePairs, nullptr, nullptr, nullptr},
};

// The zeroed record makes every parameter not set here read as 0. The kParam constants count from
// 1 while the words count from 0, hence the - 1 in each index.
DeviceImageRecord makeCacheRecord()
{
    DeviceImageRecord r{};
    r.words[kDeviceImageTable] = kTableCacheDevice;
    r.words[kDeviceImageParams + kParamBitsPerPixel - 1] = 1;
    r.words[kDeviceImageParams + kParamPolarity - 1] = 1;
    return r;
}
const DeviceImageRecord cacheRecord = makeCacheRecord();

} // namespace

// The table array is indexed by id, so its rows must stay in the order of the kTable constants. An
// id past the end yields the default table, so the result is never null.
const RendererTable* rendererTableById(std::uint32_t id)
{
    return id < sizeof tables / sizeof tables[0] ? &tables[id] : &tables[kTableDefault];
}

const RendererTable* rendererTableOf(const DeviceImageRecord* device)
{
    return rendererTableById(device->words[kDeviceImageTable]);
}

const DeviceImageRecord* cacheDeviceImageRecord() { return &cacheRecord; }

// Clears the record first, so words outside the ones stored here are 0 whatever it held before.
// Signed values keep their bit pattern: a polarity of -1 is stored as 0xFFFFFFFF.
void imageDeviceParamsSet(const std::int32_t params[17], std::int32_t hint, std::int32_t reserved,
                          std::uint32_t table, DeviceImageRecord* record)
{
    std::memset(record, 0, sizeof *record);
    record->words[kDeviceImageTable] = table;
    record->words[kDeviceImageReserved] = std::uint32_t(reserved);
    for (int i = 0; i < 17; ++i)
        record->words[kDeviceImageParams + i] = std::uint32_t(params[i]);
    record->words[kDeviceImageHint] = std::uint32_t(hint);
}

// The order of the tests is the rule: run output wins over render memory, and polarity counts only
// when neither applies. A render-memory page of 8 bits per pixel fails the depth test and so falls
// through to the polarity tables.
std::uint32_t imageDeviceTableChoose(const PageDeviceImageWords& page, DeviceImageRecord* record)
{
    std::uint32_t table;
    std::int32_t bits = page.params[kParamBitsPerPixel - 1];
    if (page.runOutput == 1)
        table = page.planar == 2 ? kTableRunsGrayPlanar : kTableRunsGray;
    else if (page.runOutput == 2)
        table = kTableRunsCmyk;
    else if (page.renderMemory && bits == 1 && (page.planar == 2 || page.wordBeforeBits == 0))
        table = kTableRenderMemory;
    else
        table = page.params[kParamPolarity - 1] < 0 ? kTableReversed : kTableDefault;
    // The hint is 2 for the same two models that imageSpaceMatches pairs with RGB samples, and 0
    // for the rest.
    std::int32_t model = page.params[kParamColourModel - 1];
    imageDeviceParamsSet(page.params, model == 1 || model == 3 ? 2 : 0, 0, table, record);
    return table;
}

// Models 1 and 3 both count as RGB. A space not named here never matches, which closes the ids for
// direct 8-bit colour in rendererIdPrimary.
bool imageSpaceMatches(std::int32_t space, std::int32_t model)
{
    return (space == kSpaceGray && model == 0) || (space == kSpaceCmyk && model == 4) ||
           (space == kSpaceRgb && (model == 3 || model == 1));
}

// Gives the id of a renderer specialised for one-bit or 8-bit samples. type and kind are the D and
// C of imageRendererChoose; a case without such a renderer yields kNoId and is left to
// rendererIdFallback.
std::int32_t rendererIdPrimary(std::int32_t type, std::int32_t kind, bool lookup, std::int32_t separating,
                               bool interleaved, bool match)
{
    switch (kind) {
    case 1:
    case 2:
        if (type == 1)
            return kind == 1 ? 0 : 6;
        if (type == 2)
            return kind == 1 ? 1 : 7;
        // On a separating device imageRendererChoose counts planar samples that match as one
        // component, so those it sends here as type 8 or 11 are interleaved.
        if ((type == 8 || type == 11) && separating && match)
            return kind == 1 ? 4 : 10;
        return kNoId;
    case 3:
        if (type == 1 && !lookup)
            return 6;
        if (type == 2)
            return lookup ? 12 : 7;
        if (type == 8 && match)
            return interleaved ? 13 : 14;
        return kNoId;
    case 4:
        if (type == 2)
            return 16;
        if (type == 11 && match)
            return interleaved ? 17 : 18;
        return kNoId;
    default:
        return kNoId;
    }
}

// Has an id for every type when kind is 1 to 4, so kNoId comes only from another kind. For example
// 4-bit RGB is type 9: on kind 3 the primary rule has nothing for it and this one answers 15.
std::int32_t rendererIdFallback(std::int32_t type, std::int32_t kind, std::int32_t bitsPerPixel, bool lookup,
                                std::int32_t separating)
{
    switch (kind) {
    case 1:
    case 2:
        if (type == 1)
            return kind == 1 ? 0 : 6;
        if (type == 2 || type == 3)
            return kind == 1 ? 2 : 8;
        if (separating)
            return kind == 1 ? 5 : 11;
        return kind == 1 ? 3 : 9;
    case 3:
        if (type == 1 && !lookup)
            return 6;
        if ((type == 2 || type == 3) && !lookup)
            return 8;
        return 15;
    case 4:
        return bitsPerPixel == 32 ? 20 : 19;
    default:
        return kNoId;
    }
}

// Leaves the choice untouched when nothing is found, so a caller can search again with another id.
// In mode 0, or with the no-renderer flag, only id 1 or id 0 goes on, as 22 or 23; no table above
// holds those two, so the choice stays empty. Null pairs are an empty table.
void rendererTableFind(const RendererPair* pairs, std::int32_t mode, bool noRendererFlag, std::int32_t id,
                       RendererChoice* choice)
{
    if (mode == 0) {
        if (id != 1)
            return;
        id = 22;
    } else if (noRendererFlag) {
        if (id != 0)
            return;
        id = 23;
    }
    for (const RendererPair* p = pairs; p && p->renderer; ++p)
        if (p->id == id) {
            choice->renderer = p->renderer;
            choice->id = id;
            return;
        }
}

// Classifies image and device by small numbers, asks the primary rule and then the fallback for an
// id, and looks that id up in the device's table. In mode 0 a supported image returns with a null
// renderer and no error, so the caller must test for it.
void imageRendererChoose(ImageOpRecord* op, std::int32_t, const DeviceImageRecord* device, RendererChoice* choice,
                         std::int32_t mode)
{
    const ImageSampleRecord* src = op->source;
    const RendererPair* pairs = rendererTableOf(device)->pairs;
    *choice = RendererChoice{nullptr, 0, 1, -1};
    bool noRenderer = (src->flags & kSrcNoRenderer) != 0;
    // Both flags together mark an image for id 21, which only the two polarity tables hold; with
    // another table the search fails and this stops.
    if ((src->flags & (kSrcNoPrepass | kSrcUnsupported)) == (kSrcNoPrepass | kSrcUnsupported)) {
        rendererTableFind(pairs, mode, noRenderer, 21, choice);
        if (!choice->renderer)
            CantHappenForExport(kFatalUnsupported);
        return;
    }
    std::int32_t b = src->bits, k = src->components, cs = src->space;
    std::int32_t m = deviceImageParam(device, kParamColourModel);
    std::int32_t p = deviceImageParam(device, kParamBitsPerPixel);
    std::int32_t sep = deviceImageParam(device, kParamSeparating);
    // When set, this closes id 6 to one-bit images on a kind 3 device and turns 7 into 12 for
    // 8-bit gray ones.
    bool lookup = op->lookup || cs > 0 || cs == kSpaceCieA || op->transfer;
    bool match = imageSpaceMatches(cs, m);
    bool interleaved = (src->flags & kSrcInterleaved) != 0;
    // Planes that match a separating device are each rendered as gray. Planar 8-bit CMYK on an
    // 8-bit separating CMYK device has A 1, D 2 and C 2, which gives id 7; interleaved it has A 4
    // and D 11, which gives id 10.
    std::int32_t A = sep && !interleaved && match ? 1 : k;
    std::int32_t d = imageComponentCount(m);
    if (mode == 0)
        return; // no table of this system carries a cost record
    std::int32_t B = b == 1 ? 1 : b == 8 ? 2 : 3;
    // The component count is tested before the depth, so a four-component device that does not
    // separate is kind 4 even at one bit per pixel. A separating device is judged by depth alone,
    // 1 or 2.
    std::int32_t C = sep == 0 && d == 4 ? 4 : sep == 0 && d == 3 ? 3 : p == 1 ? 1 : 2;
    // Joins depth class and component count in one number: 8-bit samples give 2 for one component,
    // 8 for three and 11 for four.
    std::int32_t D = B + 3 * (A - 1);
    if (op->mask) {
        rendererTableFind(pairs, mode, noRenderer, p < 2 ? 0 : 6, choice);
    } else {
        std::int32_t id = rendererIdPrimary(D, C, lookup, sep, interleaved, match);
        if (id != kNoId)
            rendererTableFind(pairs, mode, noRenderer, id, choice);
        // Reached also when the primary id exists but this table lacks it. An 8-bit gray image on
        // a run-array gray page asks for 7, which is not in runsGrayPairs, and then gets the
        // general gray renderer with 8.
        if (!choice->renderer) {
            id = rendererIdFallback(D, C, p, lookup, sep);
            if (id != kNoId)
                rendererTableFind(pairs, mode, noRenderer, id, choice);
        }
    }
    // A page whose table lacks the image's id is something a job can reach
    // (a colour image on a render-memory page): an error, not a stop.
    if (!choice->renderer)
        raisePSError(kErrorLimitCheck);
}

// Any positive space takes the index of gray, so the caller needs no separate case for it; an
// unknown space at or below zero is a stop.
std::int32_t spaceConverterIndex(std::int32_t space)
{
    switch (space) {
    case kSpaceGray: return 0;
    case kSpaceRgb: return 1;
    case kSpaceCmyk: return 2;
    case kSpaceCieA: return 3;
    case kSpaceCieAbc: return 4;
    default:
        if (space > 0)
            return 0;
        CantHappenForExport(kFatalConverterIndex);
    }
}

std::int32_t modelConverterIndex(std::int32_t model)
{
    switch (model) {
    case 0: return 0;
    case 1:
    case 3: return 1;
    case 4: return 2;
    default: CantHappenForExport(kFatalConverterIndex);
    }
}

// Covers only the indices that modelConverterIndex can return. Applied to its result it turns a
// device model into a sample space: model 3 gives index 1 and then kSpaceRgb.
std::int32_t converterIndexSpace(std::int32_t index)
{
    switch (index) {
    case 0: return kSpaceGray;
    case 1: return kSpaceRgb;
    case 2: return kSpaceCmyk;
    default: CantHappenForExport(kFatalConverterIndex);
    }
}

// A null result means that the list is absent or has no such pair, and the caller decides whether
// that is fatal. The list is tested before the indices are computed, so a table without converters
// does not stop on an unknown space or model.
void imageConverterFind(std::int32_t space, std::int32_t model, const ConverterTriple* triples, ColourConverter* out)
{
    *out = nullptr;
    if (!triples)
        return;
    std::int32_t s = spaceConverterIndex(space), t = modelConverterIndex(model);
    for (const ConverterTriple* c = triples; c->converter; ++c)
        if (c->source == s && c->destination == t) {
            *out = c->converter;
            return;
        }
}

// Standing in the tables as id 21, it lets an unsupported image pass the choice like any other and
// stops only when the image is rendered.
std::int32_t imageRenderUnsupported(std::int32_t, const Trapezoid*, const RunTable*, ImageRenderContext*)
{
    CantHappenForExport(kFatalUnsupported);
}

void imageOperandTypeError() { raiseTypeCheck(); }
