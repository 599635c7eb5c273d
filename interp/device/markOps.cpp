/*
 * Sets up the paint operation tables and, for each mark, picks the one its colour needs. Start-up
 * builds four tables and three bit-expansion tables; markParamsSelect then resolves a colour to a
 * DevicePaint, through device pixel bytes or a paint model, and stores the matching table in
 * MarkParams. The fills behind the tables come back here for the row of paint and the plane to
 * write. Hooks, image entries and the screen row procedure are module-wide pointers that other
 * code installs, so markProcsInit must run before the first select, and again after
 * markModuleReset.
 */
#include "interp/device/markOps.h"

#include <array>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/fillCore.h"

// Null until markProcsInit; this pointer alone tells it whether start-up has been done.
const markOpTable* markTableSet = nullptr;
const markOpTable* markTableClear = nullptr;
const markOpTable* markTableConst = nullptr;
const markOpTable* markTableScreen = nullptr;
const std::uint8_t* expand1to8 = nullptr;
const std::uint8_t* expand1to4 = nullptr;
const std::uint8_t* expand1to2 = nullptr;

namespace {

constexpr std::array<std::uint32_t, 32> leftMasks()
{
    // Pixel 0 is the top bit of a word, so entry i covers pixels i to 31: entry 4 is 0x0FFFFFFF,
    // entry 28 is 0x0000000F.
    std::array<std::uint32_t, 32> m{};
    for (int i = 0; i < 32; ++i)
        m[std::size_t(i)] = 0xFFFFFFFFu >> i;
    return m;
}

const MarkingHook* markingHook = nullptr;
ImageMarkEntry imageEntry = nullptr;
ImageSourceSetupEntry sourceSetupEntry = nullptr;
DeviceImageRecordFill recordFill = nullptr;
PaintModel* defaultModel = nullptr;

// The default model: the colour's gray byte decides between white (all
// bits clear) and black.
void simpleSetColour(PaintModel*, const MarkColour* colour, DevicePaint* out, void*)
{
    devicePaintSolid(out, colour->value[3] >= 128 ? 0u : 0xFFFFFFFFu);
}

// Pattern row (y - phase y) mod rows; each whole repetition of the rows
// further down starts the wrap shift (in words) further along the row.
const std::uint32_t* defaultScreenRow(const MarkColour* colour, const DevicePaint* paint, std::int32_t y,
                                      const std::uint32_t** rowEnd)
{
    std::int64_t E = paint->rowWords > 0 ? paint->rowWords : 1;
    std::int64_t rows = (paint->patternEnd - paint->patternStart) / E;
    if (rows <= 0)
        rows = 1;
    // Taken in 64 bits, since y minus a far-off phase can exceed 32.
    std::int64_t dy = std::int64_t(y) - colour->phaseY;
    // Example with E = 3, two rows, wrap shift 1 and phase 0: y = 5 gives r = 1, q = 2 and shift
    // 2, so the row starts at word 3 and reading begins at word 5, with the row end at word 6.
    std::int64_t r = dy % rows;
    // C++ remainders take the sign of dy, so rows above the phase need lifting: with two rows, dy
    // = -1 becomes r = 1 and q = -1.
    if (r < 0)
        r += rows;
    std::int64_t q = (dy - r) / rows;
    // Both factors are reduced before multiplying to keep the product small; a negative result is
    // brought back into 0 to E - 1 below.
    std::int64_t shift = (q % E) * (paint->wrapShift % E) % E;
    if (shift < 0)
        shift += E;
    const std::uint32_t* s = paint->patternStart + r * E;
    *rowEnd = s + E;
    // The start may lie inside the row, so a reader that reaches rowEnd has to go back E words to
    // the row's first word, not to the pointer returned here.
    return s + shift;
}
ScreenRowProc screenRowProc = defaultScreenRow;

// Builds a table of 256 entries of N bytes, entry v starting at v * N, in which each source bit
// becomes N equal bits. For N = 2, v = 0xA0 gives the bytes 0xCC, 0x00.
template <std::size_t N>
std::uint8_t* buildExpansion()
{
    constexpr int width = int(N); // bits a source bit becomes
    constexpr int bytes = width;  // bytes an entry takes (8 bits x width / 8)
    auto* t = static_cast<std::uint8_t*>(memAllocOrReport(256 * bytes));
    for (int v = 0; v < 256; ++v) {
        std::uint64_t bits = 0;
        for (int b = 7; b >= 0; --b)
            bits = (bits << width) | (((v >> b) & 1) ? ((std::uint64_t(1) << width) - 1) : 0);
        // Stored highest byte first, so the bytes follow pixel order whatever the machine's byte
        // order.
        for (int i = 0; i < bytes; ++i)
            t[v * bytes + i] = std::uint8_t(bits >> (8 * (bytes - 1 - i)));
    }
    return t;
}

} // namespace

constexpr auto kLeftMasks = leftMasks();
const std::uint32_t leftEdgeMask[32] = {
    kLeftMasks[0],  kLeftMasks[1],  kLeftMasks[2],  kLeftMasks[3],  kLeftMasks[4],  kLeftMasks[5],  kLeftMasks[6],
    kLeftMasks[7],  kLeftMasks[8],  kLeftMasks[9],  kLeftMasks[10], kLeftMasks[11], kLeftMasks[12], kLeftMasks[13],
    kLeftMasks[14], kLeftMasks[15], kLeftMasks[16], kLeftMasks[17], kLeftMasks[18], kLeftMasks[19], kLeftMasks[20],
    kLeftMasks[21], kLeftMasks[22], kLeftMasks[23], kLeftMasks[24], kLeftMasks[25], kLeftMasks[26], kLeftMasks[27],
    kLeftMasks[28], kLeftMasks[29], kLeftMasks[30], kLeftMasks[31]};
// The complement covers the pixels before i: entry 4 is 0xF0000000. Entry 0 is empty, not full, so
// an edge on a word boundary selects no pixels of that word.
const std::uint32_t rightEdgeMask[32] = {
    ~kLeftMasks[0],  ~kLeftMasks[1],  ~kLeftMasks[2],  ~kLeftMasks[3],  ~kLeftMasks[4],  ~kLeftMasks[5],
    ~kLeftMasks[6],  ~kLeftMasks[7],  ~kLeftMasks[8],  ~kLeftMasks[9],  ~kLeftMasks[10], ~kLeftMasks[11],
    ~kLeftMasks[12], ~kLeftMasks[13], ~kLeftMasks[14], ~kLeftMasks[15], ~kLeftMasks[16], ~kLeftMasks[17],
    ~kLeftMasks[18], ~kLeftMasks[19], ~kLeftMasks[20], ~kLeftMasks[21], ~kLeftMasks[22], ~kLeftMasks[23],
    ~kLeftMasks[24], ~kLeftMasks[25], ~kLeftMasks[26], ~kLeftMasks[27], ~kLeftMasks[28], ~kLeftMasks[29],
    ~kLeftMasks[30], ~kLeftMasks[31]};

const std::uint32_t pixelBitTable[32] = {
    0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u, 0x04000000u, 0x02000000u, 0x01000000u,
    0x00800000u, 0x00400000u, 0x00200000u, 0x00100000u, 0x00080000u, 0x00040000u, 0x00020000u, 0x00010000u,
    0x00008000u, 0x00004000u, 0x00002000u, 0x00001000u, 0x00000800u, 0x00000400u, 0x00000200u, 0x00000100u,
    0x00000080u, 0x00000040u, 0x00000020u, 0x00000010u, 0x00000008u, 0x00000004u, 0x00000002u, 0x00000001u};

void devicePaintSolid(DevicePaint* paint, std::uint32_t word)
{
    paint->solid = 1;
    paint->pixelWord = word;
    // The pattern points into the paint itself. A DevicePaint copied by value still points at the
    // original's pixel word, so call this again on the copy.
    paint->patternStart = &paint->pixelWord;
    paint->patternEnd = &paint->pixelWord + 1;
    paint->rowWords = 1;
    paint->wrapShift = 0;
}

void markBuffersReset();
void maskTablesReset();

void markModuleReset()
{
    // The tables are forgotten, not freed, as their memory belongs to the heap being replaced.
    // Clearing markTableSet is what lets markProcsInit build them again.
    markTableSet = markTableClear = markTableConst = markTableScreen = nullptr;
    expand1to8 = expand1to4 = expand1to2 = nullptr;
    defaultModel = nullptr;
    markingHook = nullptr;
    imageEntry = nullptr;
    sourceSetupEntry = nullptr;
    recordFill = nullptr;
    screenRowProc = defaultScreenRow;
    markBuffersReset();
    maskTablesReset();
}

void markProcsInit()
{
    // Repeated calls do nothing, so tables already handed out in a MarkParams stay valid.
    if (markTableSet)
        return;
    static PaintModel model{simpleSetColour, nullptr};
    defaultModel = &model;
    auto make = [](decltype(markOpTable::masks) masks, decltype(markOpTable::traps) traps,
                   decltype(markOpTable::runs) runs) {
        auto* t = static_cast<markOpTable*>(memCallocOrReport(1, sizeof(markOpTable)));
        t->masks = masks;
        t->traps = traps;
        t->runs = runs;
        // These two slots are the same for the four paint kinds, so their procedures must learn
        // the paint from params.
        t->masksClipped = MarkBitmapFill;
        t->image = imageMarkSlot;
        return t;
    };
    markTableSet = make(FillMasksSet, FillTrapsSet, FillRunsSet);
    markTableClear = make(FillMasksClear, FillTrapsClear, fillRunsClear);
    markTableConst = make(FillMasksConst, FillTrapsConst, fillRunsConst);
    markTableScreen = make(FillMasksScreen, FillTrapsScreen, fillRunsScreen);
    expand1to2 = buildExpansion<2>();
    expand1to4 = buildExpansion<4>();
    expand1to8 = buildExpansion<8>();
}

PaintModel* defaultPaintModel() { return defaultModel; }

// Accepts just the powers of two from 1 to 32; other depths end in the fatal error.
// markParamsSelect turns the result back with 1 << log2Depth.
std::int32_t depthLog2(std::int32_t bits)
{
    switch (bits) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    case 16:
        return 4;
    case 32:
        return 5;
    default:
        CantHappenForExport(kFatalDepth);
    }
}

// The pointer is kept, not the contents, so the hook must outlive its installation.
void markingHookSet(const MarkingHook* hook) { markingHook = hook; }
const MarkingHook* markingHookGet() { return markingHook; }

int markParamsSelect(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2], void* context,
                     MarkParams* params, std::int32_t separation, const DeviceImageRecord* imageRecord,
                     std::uint32_t deviceWord)
{
    // Descriptor, colour and context are held by pointer and must live as long as params is used;
    // the origin and image record are copied.
    params->descriptor = d;
    params->colour = colour;
    params->originX = origin[0];
    params->originY = origin[1];
    params->context = context;
    if (imageRecord)
        params->imageRecord = *imageRecord;
    else
        std::memset(&params->imageRecord, 0, sizeof params->imageRecord);
    params->deviceWord = deviceWord;
    params->extension = colour->extension;
    params->separation = separation;
    // The hook takes over before a paint is chosen: table is null and params->paint is left unset,
    // so a caller must test table before using it. The hook's own result is not passed on.
    if (markingHook && markingHook->mark && d->hookAllowed) {
        params->table = nullptr;
        markingHook->mark(params, params, &params->imageRecord, context);
        return 1;
    }
    if (markColourSelector(colour) == kFamilyDevicePixel) {
        std::uint32_t p = (std::uint32_t(colour->value[0]) << 24) | (std::uint32_t(colour->value[1]) << 16) |
                          (std::uint32_t(colour->value[2]) << 8) | colour->value[3];
        std::int32_t depth = 1 << d->log2Depth;
        std::uint32_t word = p;
        // The low depth bits are repeated across the word: at depth 8, 0x12345678 gives
        // 0x78787878; at depth 1, a last byte of 1 gives 0xFFFFFFFF and so the set table. Depth 32
        // uses the word whole, as shifting by 32 is undefined.
        if (depth < 32) {
            p &= (1u << depth) - 1;
            word = 0;
            for (std::int32_t i = 0; i < 32 / depth; ++i)
                word |= p << (depth * i);
        }
        devicePaintSolid(&params->paint, word);
    } else {
        PaintModel* model = d->model ? d->model : defaultModel;
        model->setColour(model, colour, &params->paint, context);
    }
    const DevicePaint& p = params->paint;
    // The solid test comes first because pixelWord decides only for solid paints. A constant
    // colour that happens to be all zeros or all ones gets the clear or set table.
    if (!p.solid)
        params->table = markTableScreen;
    else if (p.pixelWord == 0)
        params->table = markTableClear;
    else if (p.pixelWord == 0xFFFFFFFFu)
        params->table = markTableSet;
    else
        params->table = markTableConst;
    return 1;
}

void imageMarkEntrySet(ImageMarkEntry entry) { imageEntry = entry; }

// The tables hold this fixed slot instead of the entry itself, so the image side can install or
// change its entry after the tables are built.
void imageMarkSlot(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
                   MarkParams* params, const std::int32_t origin[2])
{
    if (imageEntry)
        imageEntry(item, traps, count, clipRuns, params, origin);
}

void imageSourceSetupEntrySet(ImageSourceSetupEntry entry) { sourceSetupEntry = entry; }

// With no entry installed the fetch record is left untouched, so the caller must initialise it
// beforehand.
void imageSourceSetupSlot(ImageMarkItem* item, const DeviceImageRecord* imageRecord, const PaintDescriptor* raster,
                          ImageFetchRecord* record)
{
    if (sourceSetupEntry)
        sourceSetupEntry(item, imageRecord, raster, record);
}

void deviceImageRecordFillSet(DeviceImageRecordFill fill) { recordFill = fill; }

void deviceImageRecordFillFrom(const PaintDescriptor* raster, DeviceImageRecord* record)
{
    if (recordFill && raster)
        recordFill(raster, record);
}

// Null restores the default, which keeps the pointer non-null and lets screenRow call it untested.
void screenRowSet(ScreenRowProc proc) { screenRowProc = proc ? proc : defaultScreenRow; }

const std::uint32_t* screenRow(const MarkColour* colour, const DevicePaint* paint, std::int32_t y,
                               const std::uint32_t** rowEnd)
{
    return screenRowProc(colour, paint, y, rowEnd);
}

// ---- Shared by the fills ---------------------------------------------------------------------

PaintKind paintKindOf(const DevicePaint& paint)
{
    if (!paint.solid)
        return kPaintScreen;
    if (paint.pixelWord == 0)
        return kPaintClear;
    if (paint.pixelWord == 0xFFFFFFFFu)
        return kPaintSet;
    return kPaintConst;
}

// Gives a fill its starting word s, row end e and row length E. A solid paint becomes a one-word
// row, so the same stepping serves both kinds, and deviceRow matters only for halftones.
RowPaint rowPaintStart(const MarkParams* params, std::int32_t deviceRow)
{
    RowPaint rp{};
    rp.paint = &params->paint;
    rp.memWord = rasterOrder(params->paint.pixelWord);
    rp.E = params->paint.rowWords > 0 ? params->paint.rowWords : 1;
    if (!params->paint.solid) {
        rp.s = screenRow(params->colour, &params->paint, deviceRow, &rp.e);
    } else {
        rp.s = params->paint.patternStart;
        rp.e = rp.s + rp.E;
    }
    return rp;
}

std::uint32_t* markPlane(const MarkParams* params)
{
    const PaintDescriptor* d = params->descriptor;
    std::int32_t index = params->separation;
    // Separations count from 1: with four planes, 3 picks planes[2]. Zero, the negative family
    // codes and kColorantAll fall outside the range and use the first plane.
    if (index < 1 || index > d->planeCount)
        return d->planes[0];
    return d->planes[index - 1];
}
