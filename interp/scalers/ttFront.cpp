// The TrueType scaler front: the interface's fifteen procedures over the
// TrueType core.
#include "interp/scalers/ttFront.h"

#include <cstring>
#include <initializer_list>

#include "interp/scalers/t1Raster.h"
#include "interp/scalers/ttCore.h"

namespace {

// One scaled font. It is allocated raw through the client, zeroed and filled by createInstance,
// and owns two further blocks, directory and fontArea, which destroyInstance frees along with it.
// The glyph procedures take it as a void pointer, and its id tells glyphSetup whether the core
// still has this font open.
struct TrueTypeInstance {
    std::uint32_t id;
    Fixed m[6];                 // a b c d tx ty as created
    std::int32_t matrix[9];     // the core's: {a, -b, 0}, {c, -d, 0}, {0, 0, 1.0}
    std::int16_t xResolution, yResolution;
    Fixed pointSize, pixelDiameter;
    std::uint8_t* directory;
    std::uint32_t directoryLength;
    // The size the core asked for its glyph area (area 3) when the font was first opened. No block
    // is kept for it: glyphSetup makes the caller's work buffer 0 that large for each glyph.
    std::uint32_t glyphAreaSize;
    std::uint32_t fontAreaSize;
    void* fontArea;
    // True from the moment the core opens the font until ttTransformSet succeeds, so the matrix
    // and resolution go to the core once per opening and not once per glyph.
    bool needsTransform;
    std::int16_t state;
};

// State shared by all instances. The core keeps one font open at a time in these three areas, so
// using instances in turn makes glyphSetup open the font again at each change.
struct Engine {
    void* areas[3] = {};
    bool held = false;
    // The id of the instance whose font the core has open, or 0 for none. Ids are handed out from
    // 1, which keeps 0 free for that meaning.
    std::uint32_t openId = 0;
    std::uint32_t nextId = 1;
    // fontRead and fontRelease have no parameter for the client's procedures and take them from
    // here, so this must be set before any core call that may read the font. createInstance and
    // glyphSetup both do so first.
    ScalerClientProcs* procs = nullptr;
    void* clientData = nullptr;
} engine;

constexpr std::uint32_t kTtCodeBoundsRange = 0x1201;

// Glyph data and program failures of the core (instructions 0x11xx, scan
// 0x12xx and 0x13xx, glyph data 0x14xx).
bool glyphCode(std::uint32_t r) { return r >= 0x1100 && r < 0x1500; }

// The core's fetch procedure, also called directly by directoryRead. The length goes both ways: it
// holds the bytes wanted on entry and the client's figure on return, so a caller must look at it
// again before using the block.
const std::uint8_t* fontRead(std::uintptr_t client, std::uint32_t offset, std::uint32_t* length, int kind)
{
    if (!engine.procs || !engine.procs->fetchGlyphData) return nullptr;
    FontDataRequest request{std::uint32_t(kind), 0, offset, *length, nullptr};
    void* data = engine.procs->fetchGlyphData(kFetchFontBytes, &request, reinterpret_cast<void*>(client));
    *length = request.length;
    return static_cast<const std::uint8_t*>(data);
}

// Hands a block back through the same client procedure that answered it, told apart by the
// selector and with the block itself in the request's last field.
void fontRelease(std::uintptr_t client, const std::uint8_t* block)
{
    if (!engine.procs || !engine.procs->fetchGlyphData) return;
    FontDataRequest request{0, 0, 0, 0, block};
    engine.procs->fetchGlyphData(kFetchFontBytesRelease, &request, reinterpret_cast<void*>(client));
}

// Sets what every core call needs: the shared areas 0 to 2, the table directory and the read
// procedures. The other areas depend on the glyph: glyphSetup adds 3 and 4, and renderBitmap adds
// 5 to 7.
void requestFill(TtRequest& r, const TrueTypeInstance* instance, void* clientData)
{
    for (int i = 0; i < 3; ++i) r.areas[i] = engine.areas[i];
    r.directory = instance ? instance->directory : nullptr;
    r.directoryLength = instance ? instance->directoryLength : 0;
    r.fetch = fontRead;
    r.release = fontRelease;
    r.client = reinterpret_cast<std::uintptr_t>(clientData);
}

void freeIf(void* block, ScalerClientProcs* procs, void* clientData)
{
    if (block && procs && procs->freeBlock) procs->freeBlock(block, clientData);
}

// Also cleans up after a createInstance that failed half way: the instance was zeroed first, so
// blocks not yet obtained are null and freeIf passes over them.
int destroyInstance(void* p, ScalerClientProcs* procs, void* clientData)
{
    auto* instance = static_cast<TrueTypeInstance*>(p);
    if (!instance) return 0;
    // Without this the core would still count as holding a font whose area is about to be freed.
    if (engine.openId == instance->id) engine.openId = 0;
    freeIf(instance->directory, procs, clientData);
    freeIf(instance->fontArea, procs, clientData);
    // The instance goes last, since the two calls before it read its fields.
    freeIf(instance, procs, clientData);
    return 0;
}

// The table directory, read through the caller: the header, then all of
// it.  0, -1 (unreadable) or -4.
int directoryRead(TrueTypeInstance* instance, ScalerClientProcs* procs, void* clientData)
{
    // Six bytes reach just past the table count, which an sfnt header holds big-endian in bytes 4
    // and 5. A count of 00 0C there reads as 12.
    std::uint32_t length = 6;
    const std::uint8_t* head = fontRead(std::uintptr_t(clientData), 0, &length, kTrueTypeDirectoryKind);
    if (!head) return kScalerBadArgument;
    const std::uint32_t count = length >= 6 ? std::uint32_t(head[4] << 8 | head[5]) : 0;
    // The block is released before the length is judged, so a short answer is given back as well.
    fontRelease(std::uintptr_t(clientData), head);
    if (length < 6) return kScalerBadArgument;
    // A 12-byte header and 16 bytes for each table record: 12 tables make 204 bytes. The count has
    // 16 bits, so the product stays far below 32-bit overflow.
    const std::uint32_t bytes = count * 16 + 12;
    // The block belongs to the instance at once. The failure returns below leave it there, and
    // createInstance frees it through destroyInstance.
    instance->directory = static_cast<std::uint8_t*>(procs->allocateBlock(bytes, clientData));
    if (!instance->directory) return kScalerNoMemory;
    length = bytes;
    const std::uint8_t* all = fontRead(std::uintptr_t(clientData), 0, &length, kTrueTypeDirectoryKind);
    if (!all) return kScalerBadArgument;
    const bool whole = length >= bytes;
    if (whole) std::memcpy(instance->directory, all, bytes);
    fontRelease(std::uintptr_t(clientData), all);
    if (!whole) return kScalerBadArgument;
    // Set only once the copy is complete, so a nonzero length means that many bytes of directory
    // are really there.
    instance->directoryLength = bytes;
    return 0;
}

// INT32_MIN has no positive counterpart and comes back still negative, which would pass any upper
// limit. matrixCheck therefore tests for that value by itself.
Fixed magnitude(Fixed v) { return v < 0 ? Fixed(-std::int64_t(v)) : v; }

// Checks the matrix and, only when it passes, stores it in both forms: as given for transformPoint
// and metricsFill, and rearranged for the core.
int matrixCheck(TrueTypeInstance* instance, const Fixed m[6], Fixed extent)
{
    // The limit is in raw 16.16 units, so a translation of 32768, exactly half a pixel, passes and
    // 32769 is refused.
    if (std::int64_t(magnitude(m[4])) >= 32769 || std::int64_t(magnitude(m[5])) >= 32769 || m[4] == INT32_MIN ||
        m[5] == INT32_MIN)
        return kScalerTranslation;
    // Only fonts with an extent above 1024.0 get the size check. The limit shrinks as the extent
    // grows, so that matrix entries multiplied by the extent keep within the number range.
    if (extent > 0x4000000) {
        const std::int64_t limit = std::int64_t(fixedDiv(0x7FFFFFFF, extent)) << 10;
        for (int i = 0; i < 4; ++i)
            if (m[i] == INT32_MIN) return kScalerMatrixTooLarge;
        // Tests the sum of two magnitudes against the limit, written as a 64-bit subtraction so
        // that adding two large entries can't overflow.
        if (magnitude(m[0]) >= limit - magnitude(m[1]) || magnitude(m[3]) >= limit - magnitude(m[2]))
            return kScalerMatrixTooLarge;
    }
    std::memcpy(instance->m, m, sizeof instance->m);
    // The second column is negated because y points down in the core. The last entry is 1.0 in
    // 2.30, the format of the third column. The translation is left out, and only transformPoint
    // adds it.
    const std::int32_t core[9] = {m[0], Fixed(-std::int64_t(m[1])), 0, m[2], Fixed(-std::int64_t(m[3])), 0,
                                  0,    0,                          0x40000000};
    std::memcpy(instance->matrix, core, sizeof core);
    return 0;
}

// Builds an instance in dependent steps: the directory must be read before the core can open the
// font, and the opened font supplies the area sizes and the extent that matrixCheck needs. Once
// the instance block exists, every failure runs through destroyInstance and leaves the caller's
// pointer null.
int createInstance(void*, const Fixed matrix[6], const Fixed*, Fixed dx, Fixed dy, ScalerClientProcs* procs,
                   void** out, void* clientData)
{
    if (!procs || !procs->allocateBlock || !out || !matrix) return kScalerBadArgument;
    engine.procs = procs;
    engine.clientData = clientData;
    procs->substituteScale = 1000 * kFixedOne;
    auto* instance = static_cast<TrueTypeInstance*>(procs->allocateBlock(sizeof(TrueTypeInstance), clientData));
    *out = nullptr;
    if (!instance) return kScalerNoMemory;
    // The zeroes matter to the failure path, where destroyInstance treats null pointers as nothing
    // to free.
    std::memset(instance, 0, sizeof *instance);
    instance->id = engine.nextId++;
    // Rounds 16.16 to the nearest whole number: 72.5 is 0x488000, and adding 0x8000 before the
    // shift gives 73. The sum is made in 64 bits so a large value can't overflow.
    instance->xResolution = std::int16_t((std::int64_t(dx) + 0x8000) >> 16);
    instance->yResolution = std::int16_t((std::int64_t(dy) + 0x8000) >> 16);
    // The mean of the two resolutions: 300.0 and 600.0 give 450.0.
    instance->pixelDiameter = Fixed((std::int64_t(dx) + dy) >> 1);
    instance->pointSize = fixedDiv(72, instance->pixelDiameter);
    instance->state = kScalerIdle;
    int result = directoryRead(instance, procs, clientData);
    TtRequest request;
    TtAnswer answer;
    if (result == 0) {
        requestFill(request, instance, clientData);
        request.select.charCode = 0xFFFF;
        request.select.glyphIndex = 0;
        // A failed open leaves no font open: the instance open before
        // opens again at its next glyph.
        if (ttFontOpen(&request, &answer) != 0) {
            engine.openId = 0;
            result = kScalerBadArgument;
        }
    }
    if (result == 0) {
        instance->needsTransform = true;
        // Recorded before the remaining steps that can fail. If one does, destroyInstance finds
        // this id and clears it again.
        engine.openId = instance->id;
        // A font that asks for no area keeps a null fontArea and a size of 0.
        if (answer.sizes[4] > 0) {
            instance->fontArea = procs->allocateBlock(answer.sizes[4], clientData);
            if (!instance->fontArea) result = kScalerNoMemory;
            instance->fontAreaSize = answer.sizes[4];
        }
        instance->glyphAreaSize = answer.sizes[3];
    }
    // Left until here because the extent is known only from the answer to ttFontOpen.
    if (result == 0) result = matrixCheck(instance, matrix, answer.fontExtent);
    if (result != 0) {
        destroyInstance(instance, procs, clientData);
        return result;
    }
    *out = instance;
    return 0;
}

// Makes a work buffer hold `size` bytes (contents not kept).
bool bufferEnsure(ScalerBuffer* buffer, std::uint32_t size, ScalerClientProcs* procs, void* clientData)
{
    // Growth is asked for by the shortfall, not the total: a buffer of 8192 bytes that must hold
    // 10000 is grown by 1808. The size is checked again afterwards, so a client that reports
    // success but grows too little still counts as a failure.
    if (!buffer) return false;
    if (buffer->size >= size) return true;
    return procs->growWorkBuffer && procs->growWorkBuffer(buffer, size - buffer->size, 0, clientData) &&
           buffer->size >= size;
}

// Binds the instance to the core and selects the glyph: 0, -1, -4, -8, -12.
int glyphSetup(void* request, TrueTypeInstance* instance, ScalerClientProcs* procs, ScalerBuffer** buffers,
               TtRequest& r, TtAnswer& a, void* clientData)
{
    engine.procs = procs;
    engine.clientData = clientData;
    requestFill(r, instance, clientData);
    // Another instance was used last, or none is open. The id is cleared first and set again only
    // after the size check, so a failed opening is tried afresh at the next glyph.
    if (engine.openId != instance->id) {
        engine.openId = 0;
        if (ttFontOpen(&r, &a) != 0) return kScalerBadArgument;
        // Font data that now asks more than the instance was made with is
        // not opened over the instance's areas.
        if (a.sizes[4] > instance->fontAreaSize || a.sizes[3] != instance->glyphAreaSize) return kScalerBadArgument;
        engine.openId = instance->id;
        // Opening the font anew discards the scaling set before, so it has to be sent again even
        // though the instance's own matrix is unchanged.
        instance->needsTransform = true;
    }
    r.areas[4] = instance->fontArea;
    // The buffer must be in place before ttTransformSet and ttGlyphSelect run, and its address is
    // read only after any growth, which may move the data.
    if (!buffers || !bufferEnsure(buffers[0], instance->glyphAreaSize, procs, clientData)) return kScalerNoMemory;
    r.areas[3] = buffers[0]->data;
    if (instance->needsTransform) {
        r.transform.pointSize = instance->pointSize;
        r.transform.xResolution = instance->xResolution;
        r.transform.yResolution = instance->yResolution;
        r.transform.pixelDiameter = instance->pixelDiameter;
        r.transform.matrix = instance->matrix;
        if (ttTransformSet(&r, &a) != 0) return kScalerTranslation;
        // Cleared only on success: after a failure the next glyph tries the transformation again.
        instance->needsTransform = false;
    }
    const auto* g = static_cast<const TrueTypeGlyphRequest*>(request);
    if (!g) return kScalerBadArgument;
    if (g->byIndex) {
        // A character code of 0xFFFF tells the core to go by the glyph index. In the other branch
        // the code is cut to 16 bits, so 0x10041 would select 0x41.
        r.select.charCode = 0xFFFF;
        r.select.glyphIndex = std::uint16_t(g->code);
    } else {
        r.select.charCode = std::uint16_t(g->code);
    }
    if (ttGlyphSelect(&r, &a) != 0) return kScalerProgramFailed;
    return 0;
}

// Applies the matrix with its translation and turns y over. With an identity matrix, (10, 5)
// becomes (10, -5).
void transformPoint(void* p, Fixed x, Fixed y, ScalerPoint* out)
{
    const auto* instance = static_cast<const TrueTypeInstance*>(p);
    const Fixed* m = instance->m;
    out->x = fixmul(x, m[0]) + fixmul(y, m[2]) + m[4];
    out->y = -(fixmul(x, m[1]) + fixmul(y, m[3]) + m[5]);
}

// T: the transformation with y negated back (device y down).
ScalerPoint deviceOf(const TrueTypeInstance* instance, Fixed x, Fixed y)
{
    ScalerPoint p;
    transformPoint(const_cast<TrueTypeInstance*>(instance), x, y, &p);
    p.y = -p.y;
    return p;
}

// The device metrics by supply mode; the corner (relative to the glyph
// origin, y up) moves with a supplied side bearing.
void metricsFill(const TrueTypeInstance* instance, ScalerMetrics* m, TtAnswer& a, TtVector* corner)
{
    const Fixed sbx = a.unscaledSideBearing.x, wx = a.unscaledAdvance.x;
    // The character-space values in effect: the glyph's own until a supply mode replaces them.
    // They are written back at the end, so the caller sees which values the device metrics belong
    // to.
    Fixed usedSb[2] = {sbx, 0}, usedW[2] = {wx, 0};
    switch (m->supplyMode) {
    case kMetricsFromGlyph:
        m->deviceSideBearingX = a.sideBearing.x;
        // The core's y has the opposite sign to the device y reported here. wrapSub does the
        // negation so that INT32_MIN wraps and does not trap.
        m->deviceSideBearingY = wrapSub(0, a.sideBearing.y);
        m->deviceWidthX = a.advance.x;
        m->deviceWidthY = wrapSub(0, a.advance.y);
        break;
    case kMetricsWidthX: {
        m->deviceSideBearingY = wrapSub(0, m->deviceSideBearingY);
        usedW[0] = m->widthX;
        const ScalerPoint w = deviceOf(instance, usedW[0], usedW[1]);
        m->deviceWidthX = w.x;
        m->deviceWidthY = w.y;
        break;
    }
    case kMetricsSideBearingXWidthX:
    case kMetricsAll: {
        usedSb[0] = m->sideBearingX;
        usedW[0] = m->widthX;
        // Only this mode takes y values from the caller; with the x-only mode both y values stay
        // 0.
        if (m->supplyMode == kMetricsAll) usedSb[1] = m->sideBearingY, usedW[1] = m->widthY;
        const ScalerPoint s = deviceOf(instance, usedSb[0], usedSb[1]);
        const ScalerPoint w = deviceOf(instance, usedW[0], usedW[1]);
        if (corner) {
            // Moves the corner by the difference between the supplied and the natural side
            // bearing: natural 2.0 and supplied 5.0 shift it right by 3.0. In y the two bearings
            // have opposite signs, so their sum is the difference, and it is subtracted because
            // the corner's y points up.
            corner->x = wrapAdd(corner->x, wrapSub(s.x, a.sideBearing.x));
            corner->y = wrapSub(corner->y, wrapAdd(s.y, a.sideBearing.y));
        }
        m->deviceSideBearingX = s.x;
        m->deviceSideBearingY = s.y;
        m->deviceWidthX = w.x;
        m->deviceWidthY = w.y;
        break;
    }
    // Any other mode leaves the device values as the caller had them, while the character-space
    // values below are still replaced by the glyph's own.
    default:
        break;
    }
    m->sideBearingX = usedSb[0];
    m->sideBearingY = usedSb[1];
    m->widthX = usedW[0];
    m->widthY = usedW[1];
}

// Answers the scaled advance and side bearing without making an outline. The supply mode is not
// consulted, and the character-space fields are left alone.
int measureGlyph(void* p, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void* clientData)
{
    auto* instance = static_cast<TrueTypeInstance*>(p);
    if (!instance || !glyph || !glyph->metrics) return kScalerBadArgument;
    TtRequest r;
    TtAnswer a;
    if (int e = glyphSetup(request, instance, procs, glyph->workBuffers, r, a, clientData)) return e;
    if (ttGlyphMetrics(&r, &a) != 0) return kScalerProgramFailed;
    glyph->metrics->deviceWidthX = a.advance.x;
    glyph->metrics->deviceWidthY = wrapSub(0, a.advance.y);
    glyph->metrics->deviceSideBearingX = a.sideBearing.x;
    glyph->metrics->deviceSideBearingY = wrapSub(0, a.sideBearing.y);
    return 0;
}

// The outline (hinted or not) and its bitmap bounds: 0, -4, -8, -2.
int outlineAndBounds(TtRequest& r, TtAnswer& a, bool hinted)
{
    const std::uint32_t o = hinted ? ttGlyphOutlineHinted(&r, &a) : ttGlyphOutlineUnhinted(&r, &a);
    // Font data the client cannot answer is broken font data (a table
    // reaching past the font's bytes), a glyph failure like any other: the
    // client raises its own error when it runs out of memory.
    if (o != 0) return kScalerProgramFailed;
    // Works on the outline just made, so it must follow the outline call with the same request and
    // answer. Codes that blame the glyph become a glyph failure, and others a scan failure.
    const std::uint32_t b = ttBitmapBounds(&r, &a);
    if (b == kTtCodeBoundsRange || glyphCode(b)) return kScalerProgramFailed;
    return b ? kScalerScanFailure : 0;
}

// True only when all four bounds are 0. A bitmap of no height away from the origin, with both rows
// at 3, does not count as empty.
bool boundsEmpty(const TtAnswer& a) { return !a.lowRow && !a.leftColumn && !a.highRow && !a.rightColumn; }

// Makes the hinted outline, finds its bounds, scans it into the work buffers and copies the result
// to the caller's bitmap. Metrics and box are filled only after the scan succeeds, or at once for
// an empty glyph.
int renderBitmap(void* p, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void*,
                 GlyphBitmap* bitmap, void* clientData)
{
    auto* instance = static_cast<TrueTypeInstance*>(p);
    if (!instance || !glyph || !glyph->metrics || !glyph->boundingBox || !bitmap) return kScalerBadArgument;
    TtRequest r;
    TtAnswer a;
    if (int e = glyphSetup(request, instance, procs, glyph->workBuffers, r, a, clientData)) return e;
    if (int e = outlineAndBounds(r, a, true)) return e;
    Fixed* box = glyph->boundingBox;
    TtVector corner = a.cornerFromOrigin2;
    // An empty glyph still has an advance, so its metrics are filled, but no scan is made and no
    // bitmap buffer is asked for.
    if (boundsEmpty(a)) {
        metricsFill(instance, glyph->metrics, a, &corner);
        box[0] = box[1] = box[2] = box[3] = 0;
        bitmap->rows = bitmap->width = bitmap->originX = bitmap->originY = 0;
        bitmap->reserved[0] = bitmap->reserved[1] = 0;
        return 0;
    }
    // Areas 5 to 7 live in work buffers 1 to 3. Buffer 0 can't be used, as it holds the glyph area
    // with the outline about to be scanned.
    for (int i = 5; i < 8; ++i) {
        if (!bufferEnsure(glyph->workBuffers[i - 4], a.sizes[i], procs, clientData)) return kScalerNoMemory;
        r.areas[i] = a.sizes[i] ? glyph->workBuffers[i - 4]->data : nullptr;
    }
    // The band covers all the rows, a condition ttBitmapScan sets for dropout control.
    r.scan.lowRow = a.lowRow;
    r.scan.highRow = a.highRow;
    if (std::uint32_t s = ttBitmapScan(&r, &a)) {
        if (s == 0x1301 || s == 0x1302 || glyphCode(s)) return kScalerBadArgument;
        return kScalerScanFailure;
    }
    metricsFill(instance, glyph->metrics, a, &corner);
    const std::int32_t columns = a.rightColumn - a.leftColumn, rows = a.highRow - a.lowRow;
    // The box wraps as the core's positions do: a glyph past the 16.16
    // range from its origin may not trap.
    box[0] = Fixed(std::uint32_t(wrapAdd(corner.x, 0x8000)) & 0xFFFF0000u);
    // The left edge is the corner rounded to a whole pixel: 2.6 becomes 3.0, and 10 columns put
    // the right edge at 13.0. The count is shifted as unsigned so a large one wraps.
    box[2] = wrapAdd(box[0], Fixed(std::uint32_t(columns) << 16));
    // The box has y pointing down and the corner y pointing up, hence the negation: a corner at
    // 8.0 with 10 rows gives -8.0 and 2.0.
    box[1] = wrapSub(0, Fixed(std::uint32_t(wrapAdd(corner.y, 0x8000)) & 0xFFFF0000u));
    box[3] = wrapAdd(box[1], Fixed(std::uint32_t(rows) << 16));
    bitmap->rows = rows < 0 ? -rows : rows;
    bitmap->width = columns;
    // A whole number of words gets the spare word's first pixel too.
    if (columns > 0 && columns % 32 == 0) ++bitmap->width, box[2] = wrapAdd(box[2], 1);
    // The origin is counted from the bitmap's top-left corner, so a box starting at 3.0 and -8.0
    // gives -3 and 8.
    bitmap->originX = -(box[0] >> 16);
    bitmap->originY = -(box[1] >> 16);
    bitmap->reserved[0] = bitmap->reserved[1] = 0;
    bitmap->bytesPerRow = std::uint32_t(a.rowBytes);
    const std::uint32_t bytes = std::uint32_t(bitmap->rows) * bitmap->bytesPerRow;
    // A buffer that is already large enough is used as it is. Otherwise the client must supply
    // one, and its size is checked again before the copy.
    if (bitmap->size < bytes &&
        (!procs->getBitmapBuffer || !procs->getBitmapBuffer(bytes, bitmap, clientData) || bitmap->size < bytes))
        return kScalerNoBitmap;
    std::memcpy(bitmap->buffer, a.bitmap, bytes);
    return 0;
}

// The current renderRuns: its bitmap grows in work buffer 0 (the glyph
// zone, done with once the bitmap is made), its runs in work buffer 4.
struct RunsRequest {
    // The caller's own procedures, not the altered copy renderRuns passes on. The two growth
    // procedures below reach their buffers through this record, so it must be set before
    // renderBitmap is called, and one renderRuns can be under way at a time.
    ScalerClientProcs* procs;
    ScalerBuffer* bitmapBuffer;
    ScalerBuffer* runsBuffer;
    void* clientData;
} runsRequest;

int runsBitmapGrow(std::uint32_t bytes, GlyphBitmap* bitmap, void*)
{
    ScalerBuffer* b = runsRequest.bitmapBuffer;
    if (b->size < bytes && (!runsRequest.procs->growWorkBuffer ||
                            !runsRequest.procs->growWorkBuffer(b, bytes - b->size, 0, runsRequest.clientData)))
        return 0;
    // Taken after the growth, since the data may have moved.
    bitmap->buffer = static_cast<std::uint8_t*>(b->data);
    bitmap->size = b->size;
    return 1;
}

int runsGrow(std::int32_t shortfall, GlyphRuns* runs, std::int32_t, void*)
{
    ScalerBuffer* b = runsRequest.runsBuffer;
    // The shortfall is in bytes, like the capacity set below. The flag is 1 here and 0 in
    // bufferEnsure, whose contents are not kept: runs already written have to survive the growth.
    if (shortfall <= 0 || !runsRequest.procs->growWorkBuffer ||
        !runsRequest.procs->growWorkBuffer(b, std::uint32_t(shortfall), 1, runsRequest.clientData))
        return 0;
    runs->data = static_cast<std::int16_t*>(b->data);
    runs->capacity = b->size;
    return 1;
}

// Renders the glyph as a bitmap and then turns that into runs. All the work buffers must be
// present, since the scan, the bitmap and the runs each have their own use for them.
int renderRuns(void* p, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void*, void* out,
               void* clientData)
{
    if (!procs || !glyph || !glyph->workBuffers || !out) return kScalerBadArgument;
    for (int i = 0; i < kScalerWorkBuffers; ++i)
        if (!glyph->workBuffers[i]) return kScalerBadArgument;
    ScalerClientProcs own = *procs;
    // Sends renderBitmap's request for an output buffer to work buffer 0. The change is made in a
    // copy, so the caller's procedures keep their own entry.
    own.getBitmapBuffer = runsBitmapGrow;
    runsRequest = RunsRequest{procs, glyph->workBuffers[0], glyph->workBuffers[4], clientData};
    GlyphBitmap bitmap{};
    if (int e = renderBitmap(p, &own, request, glyph, nullptr, &bitmap, clientData)) return e;
    auto* runs = static_cast<GlyphRuns*>(out);
    // The conversion starts with whatever buffer 4 already holds, and runsGrow is there for when
    // that runs out.
    runs->data = static_cast<std::int16_t*>(runsRequest.runsBuffer->data);
    runs->capacity = runsRequest.runsBuffer->size;
    const T1Bitmap t{bitmap.buffer, bitmap.size, bitmap.bytesPerRow, {0, 0}, bitmap.rows,
                     bitmap.width, bitmap.originX, bitmap.originY, 0};
    const T1RasterClient client{runsGrow, nullptr, nullptr};
    return glyphBitmapToRuns(&t, runs, &client);
}

// Where the core's contours go: the caller's path procedures, the glyph's
// bounding box taking in every point.
struct OutlineRecord {
    void* clientData;
    Fixed* box;
    const ScalerPathProcs* path;
};

void boxTake(Fixed* box, TtVector p)
{
    box[0] = p.x < box[0] ? p.x : box[0];
    box[1] = p.y < box[1] ? p.y : box[1];
    box[2] = p.x > box[2] ? p.x : box[2];
    box[3] = p.y > box[3] ? p.y : box[3];
}

void outlineBegin(void* c)
{
    auto* o = static_cast<OutlineRecord*>(c);
    // Starts the box inside out, so the first point given to boxTake sets all four sides.
    o->box[0] = o->box[1] = INT32_MAX;
    o->box[2] = o->box[3] = INT32_MIN;
    if (o->path->beginPath) o->path->beginPath(o->clientData, o, INT32_MAX, INT32_MIN);
}
void outlineMoveTo(TtVector p, void* c)
{
    auto* o = static_cast<OutlineRecord*>(c);
    boxTake(o->box, p);
    const ScalerPoint q{p.x, p.y};
    if (o->path->moveTo) o->path->moveTo(&q, o->clientData, o);
}
void outlineLineTo(TtVector p, void* c)
{
    auto* o = static_cast<OutlineRecord*>(c);
    boxTake(o->box, p);
    const ScalerPoint q{p.x, p.y};
    if (o->path->lineTo) o->path->lineTo(&q, o->clientData, o);
}
void outlineCurveTo(TtVector a, TtVector b, TtVector c2, TtVector d, void* c)
{
    auto* o = static_cast<OutlineRecord*>(c);
    // Control points are taken in too, so the box encloses the curve but may be larger than it.
    for (TtVector v : {a, b, c2, d}) boxTake(o->box, v);
    const ScalerPoint p0{a.x, a.y}, p1{b.x, b.y}, p2{c2.x, c2.y}, p3{d.x, d.y};
    // The path procedures are optional, and the box is gathered whether or not they are given.
    if (o->path->curveTo) o->path->curveTo(&p0, &p1, &p2, &p3, o->clientData);
}
void outlineClose(void* c)
{
    auto* o = static_cast<OutlineRecord*>(c);
    if (o->path->closePath) o->path->closePath(o->clientData);
}

// Like renderBitmap up to the bounds, but hinting is the caller's choice and the contours go to
// the caller's path procedures. An empty glyph returns before any of them is called, beginPath
// included.
int renderOutline(void* p, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                  const ScalerPathProcs* path, int hinting, void* clientData)
{
    auto* instance = static_cast<TrueTypeInstance*>(p);
    if (!instance || !glyph || !glyph->metrics || !glyph->boundingBox || !path) return kScalerBadArgument;
    TtRequest r;
    TtAnswer a;
    if (int e = glyphSetup(request, instance, procs, glyph->workBuffers, r, a, clientData)) return e;
    if (int e = outlineAndBounds(r, a, hinting != 0)) return e;
    TtVector corner = a.cornerFromOrigin2;
    metricsFill(instance, glyph->metrics, a, &corner);
    Fixed* box = glyph->boundingBox;
    if (boundsEmpty(a)) {
        box[0] = box[1] = box[2] = box[3] = 0;
        return 0;
    }
    OutlineRecord record{clientData, box, path};
    const TtOutlineSink sink{outlineBegin, outlineMoveTo, outlineLineTo, outlineCurveTo, outlineClose};
    ttOutlineToPath(a, sink, &record);
    return 0;
}

// The sizes in bytes for the five work buffers. They don't cap anything here, as bufferEnsure and
// the growth procedures go beyond them; the last, for runs, begins at 0.
void limits(std::int32_t sizes[kScalerWorkBuffers])
{
    const std::int32_t v[kScalerWorkBuffers] = {8192, 2048, 2048, 3072, 0};
    for (int i = 0; i < kScalerWorkBuffers; ++i) sizes[i] = v[i];
}

void areasRelease(ScalerClientProcs* procs, void* clientData)
{
    for (void*& area : engine.areas) {
        if (area && procs && procs->freeBlock) procs->freeBlock(area, clientData);
        // Cleared after freeing, so that a second release finds nothing to free.
        area = nullptr;
    }
    engine.held = false;
}

int releaseShared(ScalerClientProcs* procs, void* clientData)
{
    if (engine.held) areasRelease(procs, clientData);
    engine.openId = 0;
    return 0;
}

// Expects a non-null instance; the five procedures below test for null before calling it.
std::int16_t* stateOf(void* p) { return &static_cast<TrueTypeInstance*>(p)->state; }
int poll(void* p) { return p ? scalerStatePoll(stateOf(p)) : kScalerBadArgument; }
int wait(void* p) { return p ? scalerStateWait(stateOf(p)) : kScalerBadArgument; }
int pollNext(void* p) { return p ? scalerStatePollNext(stateOf(p)) : kScalerBadArgument; }
int waitNext(void* p) { return p ? scalerStateWaitNext(stateOf(p)) : kScalerBadArgument; }
int reset(void* p) { return p ? scalerStateReset(stateOf(p)) : kScalerBadArgument; }

} // namespace

// Sets up the core in order: ask for the area sizes, allocate the areas, then initialise the core
// in them. The interface record is filled before these steps, so the result code and not the
// record tells whether the scaler can be used.
int trueTypeScalerInterfaceInit(ScalerInterface* out, ScalerClientProcs* client, void* clientData)
{
    if (!out || !client || !client->allocateBlock) return kScalerScanFailure;
    engine.nextId = 1;
    engine.openId = 0;
    *out = ScalerInterface{createInstance, destroyInstance, renderRuns, renderBitmap, renderOutline,
                           measureGlyph,   limits,          nullptr,    transformPoint, releaseShared,
                           poll,           wait,            pollNext,   waitNext,     reset,
                           kScalerEngineTrueType};
    TtRequest request;
    TtAnswer answer;
    if (ttWorkAreaSizes(&request, &answer) != 0) return kScalerScanFailure;
    // The areas are taken anew at every set-up: areas of an earlier set-up
    // may have lived in an interpreter memory that is gone.
    for (void*& area : engine.areas) area = nullptr;
    engine.held = false;
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::int32_t(answer.sizes[i]) <= 0) continue;
        engine.areas[i] = client->allocateBlock(answer.sizes[i], clientData);
        // The loop goes on after a failure. The areas that were obtained are given back together
        // below.
        if (!engine.areas[i]) result = kScalerNoMemory;
    }
    if (result == 0) {
        for (int i = 0; i < 3; ++i) request.areas[i] = engine.areas[i];
        if (ttCoreInit(&request, &answer) != 0) result = kScalerScanFailure;
    }
    if (result != 0) {
        areasRelease(client, clientData);
        return result;
    }
    engine.held = true;
    return 0;
}

// Null for an index outside 0 to 2, and also when the area is not held.
void* trueTypeWorkBlock(int index) { return index >= 0 && index < 3 ? engine.areas[index] : nullptr; }
