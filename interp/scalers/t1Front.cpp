// The Type 1 engine's side of the scaler interface.
#include "interp/scalers/t1Front.h"
#include "interp/scalers/scalerSetup.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// ---- instance set-up ----------------------------------------------------------------

Fixed roundWhole(Fixed v) { return Fixed((std::int64_t(v) + 0x8000) & ~std::int64_t(0xFFFF)); }

// Grows the font's box, maps it through the transform in force and stores its device extent in the
// instance. t1Forward takes no matrix, so type1InstanceSetup has to call this after
// instanceMatrixSetup.
void deviceBoxSetup(const Type1EngineData* data, Type1ScalerInstance* inst)
{
    Fixed box[4] = {data->fontBBox[0], data->fontBBox[1], data->fontBBox[2], data->fontBBox[3]};
    // A box of four zeros carries no extent, so a square reaching 2.5 em (0x28000 in 16.16) from
    // the origin in each direction stands in for it.
    if (!box[0] && !box[1] && !box[2] && !box[3]) {
        Fixed e = fixmul(inst->emSize, 0x28000);
        box[0] = box[1] = -e;
        box[2] = box[3] = e;
    }
    for (int axis = 0; axis < 2; ++axis) {
        Fixed size = Fixed(std::int64_t(box[axis + 2]) - box[axis]);
        Fixed d = roundWhole(fixmul(size, data->expansionFactor));
        // The unsigned comparison catches negative values as well as those of 32 units or more,
        // and both become 31. A size of 1000 with a factor of 0.02 keeps its margin of 20, while a
        // factor of 0.06 gives 60 and is cut to 31.
        if (std::uint32_t(d) >= std::uint32_t(32 * kFixedOne))
            d = 31 * kFixedOne;
        box[axis] -= d;
        box[axis + 2] += d;
    }
    Fixed xMin = kSaturateHigh, yMin = kSaturateHigh, xMax = kSaturateLow, yMax = kSaturateLow;
    // Bit 0 of corner picks the x edge and bit 1 the y edge, so corner 2 is (box[0], box[3]). All
    // four are mapped because under rotation or slant any of them can become an extreme.
    for (int corner = 0; corner < 4; ++corner) {
        T1Point p;
        t1Forward(box[corner & 1 ? 2 : 0], box[corner & 2 ? 3 : 1], &p);
        xMin = p.x < xMin ? p.x : xMin;
        xMax = p.x > xMax ? p.x : xMax;
        yMin = p.y < yMin ? p.y : yMin;
        yMax = p.y > yMax ? p.y : yMax;
    }
    inst->deviceBox[0] = xMin;
    inst->deviceBox[1] = yMin;
    inst->deviceBox[2] = xMax;
    inst->deviceBox[3] = yMax;
}

// Copies the font's hint values into the form type1HintParametersSetup takes. Counts are cut to
// the array sizes, so a font that claims more entries can't drive the loops past either array.
T1FontHintValues hintValuesOf(const Type1EngineData* data)
{
    T1FontHintValues v;
    v.stemSnapHCount = data->stemSnapHCount > kSnapEntries ? kSnapEntries : data->stemSnapHCount;
    v.stemSnapVCount = data->stemSnapVCount > kSnapEntries ? kSnapEntries : data->stemSnapVCount;
    for (int i = 0; i < v.stemSnapHCount; ++i)
        v.stemSnapH[i] = data->stemSnapH[i];
    for (int i = 0; i < v.stemSnapVCount; ++i)
        v.stemSnapV[i] = data->stemSnapV[i];
    v.stdHW = data->stdHW;
    v.stdVW = data->stdVW;
    v.blueCount = data->blueCount > kFontZonesMax ? kFontZonesMax : data->blueCount;
    v.familyCount = data->familyCount > kFontZonesMax ? kFontZonesMax : data->familyCount;
    // The zone arrays are copied whole whatever the counts say; blueCount and familyCount carry
    // how many pairs were declared.
    for (int j = 0; j < kFontZonesMax; ++j)
        for (int k = 0; k < 2; ++k) {
            v.blues[j][k] = data->blues[j][k];
            v.family[j][k] = data->family[j][k];
        }
    v.blueBottomMask = data->blueBottomMask;
    v.familyBottomMask = data->familyBottomMask;
    v.blueScale = data->blueScale;
    v.blueFuzz = data->blueFuzz;
    v.blueShift = data->blueShift;
    return v;
}

// ---- what one request runs with ------------------------------------------------------

// The context the interpreter's and rasteriser's procedures get: the
// instance, the caller's procedures and client data, the request, and the
// offset added to every point (seac's accent).
struct RequestContext {
    Type1ScalerInstance* inst;
    ScalerClientProcs* procs;
    CharStringDescriptor* request;
    void* clientData;
    T1Point offset;
    // Outlines.
    const ScalerPathProcs* path;
    // Corners in the order xMin, yMin, xMax, yMax, owned by the caller; null when no box is
    // wanted.
    Fixed* box;
    // Set by a line or a curve but not by a move, so glyphOutline can tell a blank glyph from a
    // drawn one.
    bool emitted;
    // A move has been received but not yet passed to the caller; pendingPoint holds it with the
    // offset already added.
    bool pending;
    T1Point pendingPoint;
    // Bitmaps.
    ScalerBuffer* runsBuffer;
    GlyphBitmap* bitmap;
    Type1RasterSetup raster;
    // The glyph's run list and band, and the band as an accent drawn at
    // its own place sees it.
    GlyphRuns* runs;
    // The caller's band in the glyph's own position, null for the whole glyph. componentBegin
    // derives the moved band from it, so it must stay unchanged during a pass.
    const T1Band* band;
    T1Band componentBand;
};

RequestContext* contextOf(void* c) { return static_cast<RequestContext*>(c); }

// Finds a subroutine's bytes from the offset table, which needs subrCount + 1 entries because the
// end of one is the start of the next. With offsets 0, 10, 25, index 1 gives 15 bytes from offset
// 10. An index out of range, an empty or reversed span, or one running past the data gives an
// empty result.
T1Bytes subroutine(const CharStringDescriptor* d, std::int32_t index)
{
    if (!d->subrOffsets || !d->subrData || index < 0 || index >= d->subrCount)
        return {};
    std::uint64_t start = d->subrOffsets[index], end = d->subrOffsets[std::size_t(index) + 1];
    if (start >= end || end > d->subrDataLength)
        return {};
    return {d->subrData + start, std::uint32_t(end - start)};
}

// Answers the interpreter's requests for charstring bytes from the request's descriptor, or
// through the caller for a glyph named by its code. Whatever can't be supplied comes back as an
// empty T1Bytes, with no error raised here.
T1Bytes fetch(int kind, std::int32_t index, void* c)
{
    RequestContext* ctx = contextOf(c);
    CharStringDescriptor* d = ctx->request;
    if (!d)
        return {};
    switch (kind) {
    case kT1FetchGlyph:
        return d->charstring ? T1Bytes{d->charstring, d->length} : T1Bytes{};
    case kT1FetchSubr:
        return subroutine(d, index);
    case kT1FetchGlyphOfCode: {
        if (!ctx->procs->fetchGlyphData)
            return {};
        // The descriptor carries the question and part of the answer: the index goes in through it
        // and the length comes back in answerLength, while the bytes are taken from the returned
        // pointer. Clearing the old answer first keeps a length left by an earlier call from being
        // paired with new bytes.
        d->requestedIndex = index;
        d->answer = nullptr;
        d->answerLength = 0;
        void* answer = ctx->procs->fetchGlyphData(kFetchCharStringOfCode, d, ctx->clientData);
        if (!answer)
            return {};
        return {static_cast<const std::uint8_t*>(answer), d->answerLength};
    }
    default:
        return {};
    }
}

// Needs no null check on the caller's procedure, because clientOf installs this function only when
// there is one.
int otherSubr(std::int32_t countPlusOne, Fixed* values, void* c)
{
    RequestContext* ctx = contextOf(c);
    return ctx->procs->runOtherSubr(countPlusOne, values, ctx->clientData);
}

void* allocate(std::uint32_t bytes, void* c)
{
    RequestContext* ctx = contextOf(c);
    return ctx->procs->allocateBlock ? ctx->procs->allocateBlock(bytes, ctx->clientData) : nullptr;
}

// The interpreter's client data is the context, not the caller's pointer; the procedures above
// unwrap it and pass the caller's own on. The context must therefore outlive the client.
T1Client clientOf(RequestContext* ctx)
{
    T1Client client;
    client.fetch = fetch;
    client.runOtherSubr = ctx->procs->runOtherSubr ? otherSubr : nullptr;
    client.allocateBlock = allocate;
    client.clientData = ctx;
    return client;
}

// Takes in the values a caller may have supplied, together with the mode that goes with them. The
// device values are results and aren't read; a null record leaves the T1Metrics defaults.
T1Metrics metricsIn(const ScalerMetrics* m)
{
    T1Metrics t;
    if (m) {
        t.sideBearingX = m->sideBearingX;
        t.sideBearingY = m->sideBearingY;
        t.widthX = m->widthX;
        t.widthY = m->widthY;
        t.supplyMode = m->supplyMode;
    }
    return t;
}

void metricsOut(const T1Metrics& t, ScalerMetrics* m)
{
    if (!m)
        return;
    m->sideBearingX = t.sideBearingX;
    m->sideBearingY = t.sideBearingY;
    m->widthX = t.widthX;
    m->widthY = t.widthY;
    m->deviceSideBearingX = t.deviceSideBearing.x;
    m->deviceSideBearingY = t.deviceSideBearing.y;
    m->deviceWidthX = t.deviceWidth.x;
    m->deviceWidthY = t.deviceWidth.y;
}

// Other codes pass through unchanged, and the callers rely on kT1Done arriving as kScalerOk.
int coreCode(int r)
{
    // Everything the interpreter finds wrong with the font is a bad font.
    return r == kT1InvalidFont ? kScalerBadArgument : r;
}

// A whole glyph: a composite is run as its base, then its accent moved by
// the offset the composite gives, continuing the same path and leaving the
// caller's metrics as the composite and its base set them.
int glyphPasses(RequestContext* ctx, T1PathProcs* paths, const ScalerGlyphRecord* glyph, std::uint32_t hint)
{
    T1Client client = clientOf(ctx);
    T1Metrics metrics = metricsIn(glyph ? glyph->metrics : nullptr);
    T1Seac seac;
    // With kT1StopAtSeac the interpreter returns at a composite and leaves its details in seac, so
    // the base and the accent can be run from here as separate passes.
    T1Request request{kT1StopAtSeac | hint, &seac};
    ctx->offset = {0, 0};
    int r = type1CharstringRun(&ctx->inst->core, &client, &metrics, paths, &request);
    if (r == kT1SeacMet) {
        request.flags = kT1StopAtSeac | kT1BaseComponent | hint;
        r = type1CharstringRun(&ctx->inst->core, &client, &metrics, paths, &request);
        if (r == kT1Done) {
            // Written before the accent runs, so the caller has the composite's metrics even if
            // the accent then fails.
            metricsOut(metrics, glyph ? glyph->metrics : nullptr);
            // The accent's own side bearing and width land in a scratch record and are dropped.
            T1Metrics scratch;
            ctx->offset = seac.accentOffset;
            T1PathProcs accent = *paths;
            // Without a begin procedure the accent continues the base's path. Calling outlineBegin
            // again would reset the box and lose the base's extent.
            accent.begin = nullptr;
            request.flags = kT1StopAtSeac | kT1AccentComponent | hint;
            r = type1CharstringRun(&ctx->inst->core, &client, &scratch, &accent, &request);
            ctx->offset = {0, 0};
            // An accent that is itself a composite stops at its seac again and is refused, which
            // limits nesting to one level.
            return r == kT1SeacMet ? kScalerProgramFailed : coreCode(r);
        }
    }
    if (r == kT1Done)
        metricsOut(metrics, glyph ? glyph->metrics : nullptr);
    // kT1SeacMet can reach this line only from the base's run, so a base that is itself a
    // composite fails here too.
    return r == kT1SeacMet ? kScalerProgramFailed : coreCode(r);
}

// The sum is formed in 64 bits because overflow in a signed 32-bit addition would be undefined.
T1Point shifted(const RequestContext* ctx, const T1Point* p)
{
    return {Fixed(std::int64_t(p->x) + ctx->offset.x), Fixed(std::int64_t(p->y) + ctx->offset.y)};
}

// ---- the rasteriser as the interpreter's path -------------------------------------------

void rasterBegin(void* c) { type1RasterBegin(&contextOf(c)->raster); }
void rasterMove(const T1Point* p, void* c)
{
    T1Point q = shifted(contextOf(c), p);
    type1RasterMoveTo(&q);
}
void rasterLine(const T1Point* p, void* c)
{
    T1Point q = shifted(contextOf(c), p);
    type1RasterLineTo(&q);
}
void rasterCurve(const T1Point* p0, const T1Point* p1, const T1Point* p2, const T1Point* p3, void* c)
{
    RequestContext* ctx = contextOf(c);
    T1Point q[4] = {shifted(ctx, p0), shifted(ctx, p1), shifted(ctx, p2), shifted(ctx, p3)};
    type1RasterCurveTo(&q[0], &q[1], &q[2], &q[3]);
}
void rasterClose(void*) { type1RasterClosePath(); }

// Called when the run list is full. The data pointer is read again after growing because the block
// may have moved, and capacity is in bytes. A glyphRaster request sets no runsBuffer, so a run
// list supplied by the caller can't grow and 0 is returned.
int runsGrow(std::int32_t shortfall, GlyphRuns* runs, std::int32_t, void* c)
{
    RequestContext* ctx = contextOf(c);
    ScalerBuffer* b = ctx->runsBuffer;
    if (!b || shortfall <= 0 || !ctx->procs->growWorkBuffer)
        return 0;
    if (!ctx->procs->growWorkBuffer(b, std::uint32_t(shortfall), 1, ctx->clientData))
        return 0;
    runs->data = static_cast<std::int16_t*>(b->data);
    runs->capacity = b->size;
    return 1;
}

// Lends the caller's GlyphBitmap to its buffer procedure. Buffer and size are copied in first so
// the procedure sees the present storage, and copied back whatever it returns so both records
// agree.
int bitmapGet(std::uint32_t bytes, T1Bitmap* t, void* c)
{
    RequestContext* ctx = contextOf(c);
    GlyphBitmap* g = ctx->bitmap;
    if (!g || !ctx->procs->getBitmapBuffer)
        return 0;
    g->buffer = t->buffer;
    g->size = t->size;
    int ok = ctx->procs->getBitmapBuffer(bytes, g, ctx->clientData);
    t->buffer = g->buffer;
    t->size = g->size;
    return ok;
}

// A component's pass begins: an accent drawn at its own place sees the band
// moved by minus its offset.
void componentBegin(std::int32_t, std::int32_t dy, void* c)
{
    RequestContext* ctx = contextOf(c);
    // An unmoved component, or a glyph without a band, uses the caller's band as it is. Setting
    // the pointer each time also replaces the one an earlier component may have left.
    if (!ctx->band || dy == 0) {
        ctx->raster.band = ctx->band;
        return;
    }
    // An edge at the extreme value means the band is open on that side and must stay so; moving it
    // would turn it into a real limit. Other edges move and are clamped to 16 bits: with dy = 100,
    // a band from 10 to 20 becomes -90 to -80.
    auto moved = [dy](std::int32_t edge, std::int32_t open) {
        return edge == open ? edge : std::int32_t(std::clamp<std::int64_t>(std::int64_t(edge) - dy, -32768, 32767));
    };
    ctx->componentBand = *ctx->band;
    ctx->componentBand.y0 = moved(ctx->band->y0, -32768);
    ctx->componentBand.y1 = moved(ctx->band->y1, 32767);
    // The band lives in the context rather than on this function's stack, because the rasteriser
    // reads it after this returns.
    ctx->raster.band = &ctx->componentBand;
}

// A component is drawn: the first is ended straight into the glyph's run
// list, a later one into a list of its own and united with the earlier
// ones, moved by (dx, dy) pixels.  The rasteriser works through the
// exchanged transform when the instance exchanges its axes.
int componentEnd(std::int32_t dx, std::int32_t dy, void* c)
{
    RequestContext* ctx = contextOf(c);
    Type1ScalerInstance* inst = ctx->inst;
    GlyphRuns* runs = ctx->runs;
    const bool exchanged = (inst->flags & kT1AxisExchange) != 0;
    if (exchanged)
        transformSetFromMatrix(inst->core.matrix, true);
    // A destructor puts the ordinary transform back on each way out, including a T1NodeStoreFull
    // passing through, after which rasterPass runs the glyph again and needs that transform.
    struct Restore {
        const Fixed* matrix;
        bool on;
        ~Restore()
        {
            if (on)
                transformSetFromMatrix(matrix, false);
        }
    } restore{inst->core.matrix, exchanged};
    T1RasterClient client{runsGrow, bitmapGet, ctx};
    Fixed box[4];
    // An empty box means nothing has been drawn so far; rasterPass clears the box before each
    // attempt so that this test holds for the first component.
    if (runs->x0 == runs->x1 || runs->y0 == runs->y1) {
        int r = type1RasterEnd(runs, box, &client);
        return r == kRasterBadBand ? kScalerScanFailure : r;
    }
    // The new component's runs and a copy of the earlier ones, each in
    // storage of its own.
    std::vector<std::int16_t> fresh, earlier(runs->data, runs->data + runs->length);
    // The shortfall is in bytes and is rounded up to whole entries, so 5 bytes add 3 entries.
    // Resizing can move the vector's storage, hence the new data pointer. The lambda captures
    // nothing, as it must to serve as a plain function pointer, and finds its vector through the
    // client data.
    auto grow = [](std::int32_t shortfall, GlyphRuns* r, std::int32_t, void* v) {
        auto* store = static_cast<std::vector<std::int16_t>*>(v);
        if (shortfall <= 0)
            return 0;
        store->resize(store->size() + (std::size_t(shortfall) + 1) / 2);
        r->data = store->data();
        r->capacity = std::uint32_t(store->size() * 2);
        return 1;
    };
    T1RasterClient freshClient{grow, nullptr, &fresh};
    GlyphRuns component{};
    int r = type1RasterEnd(&component, box, &freshClient);
    if (r != kRasterOk)
        return r == kRasterBadBand ? kScalerScanFailure : r == kRasterRunsFull ? kScalerNoMemory : r;
    // Takes over the box and length of the earlier runs but points at the copied entries, leaving
    // runs free to receive the union.
    GlyphRuns before = *runs;
    before.data = earlier.data();
    before.capacity = std::uint32_t(earlier.size() * 2);
    // The result goes through the request's own client, so the glyph's list can still grow when
    // the union needs more room than either part.
    r = glyphRunsMerge(&component, &before, dx, dy, runs, &client);
    return r == kRasterRunsFull ? kScalerNoMemory : r;
}

// Runs the glyph into the rasteriser and writes its run list; the node
// store (work buffer 0) grows and the glyph starts again when it is full.
int rasterPass(RequestContext* ctx, ScalerGlyphRecord* glyph, GlyphRuns* runs, const T1Band* band)
{
    Type1ScalerInstance* inst = ctx->inst;
    Fixed larger = inst->scaleX > inst->scaleY ? inst->scaleX : inst->scaleY;
    // Refused before any work starts: a dx or dy below 1.0, or a larger axis scale at or above the
    // rasteriser's limit.
    if (inst->dx < kFixedOne || inst->dy < kFixedOne || larger >= kType1RasterScaleLimit)
        return kScalerRefused;
    if (!glyph || !glyph->workBuffers || !glyph->workBuffers[0])
        return kScalerNoMemory;
    ScalerBuffer* nodes = glyph->workBuffers[0];
    // The setup is kept in the context because rasterBegin hands it to the rasteriser and
    // componentBegin changes its band between components.
    Type1RasterSetup& s = ctx->raster;
    s = Type1RasterSetup{};
    s.smallSize = (inst->flags & kT1SmallSizeSpacing) != 0;
    s.hinted = (inst->flags & (kT1HintX | kT1HintY)) != 0;
    s.slopeAdjust = (inst->flags & kType1FlagSlopeAdjust) != 0;
    s.glyphScale = larger;
    s.slopeWeight = inst->dominant.mean;
    s.band = band;
    s.flatness = inst->flatness;
    T1PathProcs paths{rasterBegin, rasterMove, rasterLine, rasterCurve, rasterClose, ctx};
    T1Components components{componentBegin, componentEnd, ctx};
    ctx->runs = runs;
    ctx->band = band;
    // Each turn is a complete attempt. The loop ends by returning, and comes round again only
    // after the node store has been enlarged.
    for (int retries = 0;;) {
        // Built anew in each turn, since growing can change both the address and the size of the
        // buffer.
        T1WorkBuffer work{nodes->data, nodes->size};
        type1RasterSetWorkBuffer(&work);
        try {
            // A failed attempt may have left runs behind. With a stale box, componentEnd would
            // take the first component for a later one and merge it with those leftovers.
            runs->x0 = runs->x1 = runs->y0 = runs->y1 = 0;
            runs->length = 0;
            runs->reserved[0] = runs->reserved[1] = 0;
            // The last attempt may have left this pointing at componentBand, moved for an accent.
            s.band = band;
            // Each component of an accented glyph is rasterised on its own
            // and the two merged.
            T1Client client = clientOf(ctx);
            // Read afresh from the caller's record, which is written only after success, so a
            // restarted glyph begins with the same metrics.
            T1Metrics metrics = metricsIn(glyph->metrics);
            T1Seac seac;
            T1Request request{kT1Hint | kT1SeparateComponents, &seac, &components};
            // Stays zero for the whole pass: componentEnd places an accent by whole pixels when
            // merging, so its points are rasterised unmoved.
            ctx->offset = {0, 0};
            int r = coreCode(type1CharstringRun(&ctx->inst->core, &client, &metrics, &paths, &request));
            if (r != kScalerOk)
                return r;
            metricsOut(metrics, glyph->metrics);
            if (glyph->boundingBox) {
                // Turns whole pixels into 16.16. The shift is done unsigned because shifting a
                // negative signed value left was undefined before C++20; -3 becomes 0xFFFD0000,
                // which reads as -3.0.
                glyph->boundingBox[0] = Fixed(std::uint32_t(runs->x0) << 16);
                glyph->boundingBox[1] = Fixed(std::uint32_t(runs->y0) << 16);
                glyph->boundingBox[2] = Fixed(std::uint32_t(runs->x1) << 16);
                glyph->boundingBox[3] = Fixed(std::uint32_t(runs->y1) << 16);
            }
            runs->reserved[0] = runs->reserved[1] = 0;
            return kScalerOk;
        } catch (const T1NodeStoreFull&) {
            // Counts the growths, so at most kType1NodeGrowthRetries of them happen before the
            // glyph is given up.
            if (++retries > kType1NodeGrowthRetries)
                return kScalerNoMemory;
            // Each growth is one step, or less when the maximum is nearer. Signed 64-bit
            // arithmetic makes a buffer already past the maximum give a negative amount, caught
            // below, instead of a huge unsigned one.
            std::int64_t growth = std::int64_t(kType1NodeStoreMax) - std::int64_t(nodes->size);
            if (growth > kType1NodeGrowthStep)
                growth = kType1NodeGrowthStep;
            if (growth <= 0 || !ctx->procs->growWorkBuffer ||
                !ctx->procs->growWorkBuffer(nodes, std::uint32_t(growth), 0, ctx->clientData))
                return kScalerNoMemory;
        }
    }
}

// ---- outlines into the caller's path ----------------------------------------------

void boxTake(RequestContext* ctx, const ScalerPoint& p)
{
    Fixed* b = ctx->box;
    if (!b)
        return;
    b[0] = p.x < b[0] ? p.x : b[0];
    b[1] = p.y < b[1] ? p.y : b[1];
    b[2] = p.x > b[2] ? p.x : b[2];
    b[3] = p.y > b[3] ? p.y : b[3];
}

ScalerPoint outPoint(const RequestContext* ctx, const T1Point* p)
{
    T1Point q = shifted(ctx, p);
    return {q.x, q.y};
}

void outlineBegin(void* c)
{
    RequestContext* ctx = contextOf(c);
    if (ctx->box) {
        // The box starts inside out, so the first point taken sets all four edges.
        ctx->box[0] = ctx->box[1] = kSaturateHigh;
        ctx->box[2] = ctx->box[3] = kSaturateLow;
    }
    if (ctx->path->beginPath)
        ctx->path->beginPath(ctx->clientData, ctx, kSaturateHigh, kSaturateLow);
    ctx->pending = false;
}

// Passes on a held move just before something needs it. Of several moves in a row only the last
// gets through, and one followed by nothing is dropped, so stray moves don't stretch the box:
// after moves to (10,10) and (50,50) and a line to (80,50), the box starts at (50,50).
void outlineFlush(RequestContext* ctx)
{
    if (!ctx->pending)
        return;
    ctx->pending = false;
    ScalerPoint p{ctx->pendingPoint.x, ctx->pendingPoint.y};
    boxTake(ctx, p);
    if (ctx->path->moveTo)
        ctx->path->moveTo(&p, ctx->clientData, ctx);
}

void outlineMove(const T1Point* p, void* c)
{
    RequestContext* ctx = contextOf(c);
    ctx->pendingPoint = shifted(ctx, p);
    ctx->pending = true;
}

void outlineLine(const T1Point* p, void* c)
{
    RequestContext* ctx = contextOf(c);
    outlineFlush(ctx);
    ctx->emitted = true;
    ScalerPoint q = outPoint(ctx, p);
    boxTake(ctx, q);
    if (ctx->path->lineTo)
        ctx->path->lineTo(&q, ctx->clientData, ctx);
}

void outlineCurve(const T1Point* p0, const T1Point* p1, const T1Point* p2, const T1Point* p3, void* c)
{
    RequestContext* ctx = contextOf(c);
    outlineFlush(ctx);
    ctx->emitted = true;
    ScalerPoint q[4] = {outPoint(ctx, p0), outPoint(ctx, p1), outPoint(ctx, p2), outPoint(ctx, p3)};
    // Control points count too, so the box encloses the curve but may be larger. With y values 0,
    // 100, 100, 0 the curve peaks at 75, yet yMax becomes 100.
    for (const ScalerPoint& p : q)
        boxTake(ctx, p);
    if (ctx->path->curveTo)
        ctx->path->curveTo(&q[0], &q[1], &q[2], &q[3], ctx->clientData);
}

void outlineClose(void* c)
{
    RequestContext* ctx = contextOf(c);
    // A move followed directly by a close still reaches the caller as a moveTo, but leaves emitted
    // false.
    outlineFlush(ctx);
    if (ctx->path->closePath)
        ctx->path->closePath(ctx->clientData);
}

// ---- the request frame ---------------------------------------------------------------

Type1ScalerInstance* instanceOf(void* i) { return static_cast<Type1ScalerInstance*>(i); }

// Refused unless idle; busy while the work runs; idle again on a failure
// (an error raised by the work included), done on success.
template <typename Work>
int requestFrame(Type1ScalerInstance* inst, Work work)
{
    if (!inst)
        return kScalerBadArgument;
    if (inst->state != kScalerIdle)
        return kScalerNotIdle;
    // Set before the work starts, so a client procedure that calls back into this instance with
    // another request gets kScalerNotIdle.
    inst->state = kScalerAccepted;
    int code;
    try {
        code = work();
    } catch (...) {
        inst->state = kScalerIdle;
        throw;
    }
    if (code != kScalerOk) {
        inst->state = kScalerIdle;
        return code;
    }
    // The work is already complete here. The caller is told kScalerAccepted and finds the outcome
    // in the state, through the poll and wait procedures; while the state isn't idle, further
    // requests are refused.
    inst->state = kScalerOk;
    return kScalerAccepted;
}

// Value-initialised, so the pointers a request doesn't set stay null and the procedures above can
// test for them.
RequestContext contextFor(Type1ScalerInstance* inst, ScalerClientProcs* procs, void* request, void* clientData)
{
    RequestContext ctx{};
    ctx.inst = inst;
    ctx.procs = procs;
    ctx.request = static_cast<CharStringDescriptor*>(request);
    ctx.clientData = clientData;
    return ctx;
}

// ---- the interface procedures ------------------------------------------------------

int instanceCreate(void* fontData, const Fixed matrix[6], const Fixed* weights, Fixed dx, Fixed dy,
                   ScalerClientProcs* procs, void** out, void* clientData)
{
    // The allocator is required, as the instance lives in a block from it; freeBlock is optional
    // and is tested before use.
    if (!procs || !out || !fontData || !procs->allocateBlock)
        return kScalerBadArgument;
    void* block = procs->allocateBlock(sizeof(Type1ScalerInstance), clientData);
    if (!block)
        return kScalerNoMemory;
    // Built in the caller's block with placement new, so the destructor has to be called by hand
    // before the block is given back, here and in instanceDestroy.
    auto* inst = new (block) Type1ScalerInstance{};
    int code = type1InstanceSetup(static_cast<const Type1EngineData*>(fontData), matrix, weights, dx, dy, procs, inst);
    if (code != 0) {
        inst->~Type1ScalerInstance();
        if (procs->freeBlock)
            procs->freeBlock(block, clientData);
        *out = nullptr;
        return code;
    }
    *out = inst;
    return kScalerOk;
}

int instanceDestroy(void* i, ScalerClientProcs* procs, void* clientData)
{
    Type1ScalerInstance* inst = instanceOf(i);
    if (!inst)
        return kScalerBadArgument;
    // An instance that isn't idle is left untouched, and kScalerAccepted tells the caller it still
    // exists.
    if (inst->state != kScalerIdle)
        return kScalerAccepted;
    if (procs && procs->freeBlock) {
        // The blocks the instance refers to go first, because their addresses are stored inside
        // it.
        if (inst->extraBlock)
            procs->freeBlock(inst->extraBlock, clientData);
        if (inst->core.transient)
            procs->freeBlock(inst->core.transient, clientData);
        inst->~Type1ScalerInstance();
        procs->freeBlock(inst, clientData);
    }
    return kScalerOk;
}

int glyphRaster(void* i, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void* band, void* runs,
                void* clientData)
{
    Type1ScalerInstance* inst = instanceOf(i);
    return requestFrame(inst, [&] {
        // Tested inside the frame, so a bad argument also returns the instance to idle.
        if (!runs)
            return kScalerBadArgument;
        RequestContext ctx = contextFor(inst, procs, request, clientData);
        return rasterPass(&ctx, glyph, static_cast<GlyphRuns*>(runs), static_cast<const T1Band*>(band));
    });
}

// Makes the run list in work buffer 3 and then converts it to a bitmap. The band argument is
// unnamed and unused: rasterPass gets a null band and draws the whole glyph.
int glyphBitmap(void* i, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void*,
                GlyphBitmap* bitmap, void* clientData)
{
    Type1ScalerInstance* inst = instanceOf(i);
    return requestFrame(inst, [&] {
        if (!bitmap || !glyph || !glyph->workBuffers || !glyph->workBuffers[3])
            return kScalerBadArgument;
        RequestContext ctx = contextFor(inst, procs, request, clientData);
        ctx.bitmap = bitmap;
        ctx.runsBuffer = glyph->workBuffers[3];
        GlyphRuns runs{};
        runs.data = static_cast<std::int16_t*>(ctx.runsBuffer->data);
        runs.capacity = ctx.runsBuffer->size;
        int r = rasterPass(&ctx, glyph, &runs, nullptr);
        // This list was allowed to grow through runsGrow, so finding it full means that more
        // memory couldn't be had.
        if (r == kScalerRunsFull)
            return kScalerNoMemory;
        if (r != kScalerOk)
            return r;
        T1Bitmap t{};
        t.buffer = bitmap->buffer;
        t.size = bitmap->size;
        t.bytesPerRow = bitmap->bytesPerRow;
        t.rows = bitmap->rows;
        t.width = bitmap->width;
        t.originX = bitmap->originX;
        t.originY = bitmap->originY;
        t.keepContents = bitmap->keepContents;
        T1RasterClient client{runsGrow, bitmapGet, &ctx};
        r = type1RunsToBitmap(&runs, &t, &client);
        // Copied back even when the conversion failed, so the caller's record keeps track of a
        // buffer obtained on the way.
        bitmap->buffer = t.buffer;
        bitmap->size = t.size;
        bitmap->bytesPerRow = t.bytesPerRow;
        bitmap->reserved[0] = bitmap->reserved[1] = 0;
        bitmap->rows = t.rows;
        bitmap->width = t.width;
        bitmap->originX = t.originX;
        bitmap->originY = t.originY;
        return r;
    });
}

int glyphOutline(void* i, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph,
                 const ScalerPathProcs* path, int hinting, void* clientData)
{
    Type1ScalerInstance* inst = instanceOf(i);
    return requestFrame(inst, [&] {
        if (!path)
            return kScalerBadArgument;
        RequestContext ctx = contextFor(inst, procs, request, clientData);
        ctx.path = path;
        ctx.box = glyph ? glyph->boundingBox : nullptr;
        T1PathProcs paths{outlineBegin, outlineMove, outlineLine, outlineCurve, outlineClose, &ctx};
        int r = glyphPasses(&ctx, &paths, glyph, hinting ? kT1Hint : 0);
        // With nothing drawn the box would still hold the inside-out limits set by outlineBegin,
        // so a blank glyph such as a space reports four zeros.
        if (r == kScalerOk && !ctx.emitted && ctx.box)
            ctx.box[0] = ctx.box[1] = ctx.box[2] = ctx.box[3] = 0;
        return r;
    });
}

int glyphMetrics(void* i, ScalerClientProcs* procs, void* request, ScalerGlyphRecord* glyph, void* clientData)
{
    Type1ScalerInstance* inst = instanceOf(i);
    return requestFrame(inst, [&] {
        RequestContext ctx = contextFor(inst, procs, request, clientData);
        ScalerMetrics* m = glyph ? glyph->metrics : nullptr;
        // Cleared in the caller's own record before metricsIn copies it, so the charstring runs
        // with mode 0 whatever was left there.
        if (m)
            m->supplyMode = 0;
        T1Client client = clientOf(&ctx);
        T1Metrics metrics = metricsIn(m);
        T1Request req{kT1MetricsOnly, nullptr};
        int r = type1CharstringRun(&inst->core, &client, &metrics, nullptr, &req);
        // Meeting a composite counts as success: a Type 1 charstring sets its side bearing and
        // width before seac, so the metrics are already known and no component has to be run.
        if (r != kT1Done && r != kT1SeacMet)
            return coreCode(r);
        metricsOut(metrics, m);
        return kScalerOk;
    });
}

// Gives the caller a size for each work buffer by index. Entry 0 serves rasterPass as the node
// store and entry 3 serves glyphBitmap as the run list; both can grow later through
// growWorkBuffer.
void limits(std::int32_t sizes[kScalerWorkBuffers])
{
    static const std::int32_t kSizes[kScalerWorkBuffers] = {16384, 2048, 3072, 4096, 3072};
    for (int k = 0; k < kScalerWorkBuffers; ++k)
        sizes[k] = kSizes[k];
}

// Without an instance the point comes back unchanged, because p starts as the input.
void transform(void* i, Fixed x, Fixed y, ScalerPoint* out)
{
    Type1ScalerInstance* inst = instanceOf(i);
    T1Point p{x, y};
    if (inst)
        type1ScalerTransform(inst->core.matrix, inst->flags, x, y, &p);
    *out = {p.x, p.y};
}

int releaseShared(ScalerClientProcs*, void*) { return 0; }

// These five pass on the address of the instance's state word, so a null instance has to be turned
// away before that address is formed.
int poll(void* i) { return i ? scalerStatePoll(&instanceOf(i)->state) : kScalerBadArgument; }
int wait(void* i) { return i ? scalerStateWait(&instanceOf(i)->state) : kScalerBadArgument; }
int pollNext(void* i) { return i ? scalerStatePollNext(&instanceOf(i)->state) : kScalerBadArgument; }
int waitNext(void* i) { return i ? scalerStateWaitNext(&instanceOf(i)->state) : kScalerBadArgument; }
int reset(void* i) { return i ? scalerStateReset(&instanceOf(i)->state) : kScalerBadArgument; }

} // namespace

// Fills an instance from the font's data and the requested matrix. The order matters: the matrix
// comes first, the device box and axis lengths rest on it, and the flags need the scale and the
// dominant stem values. The weights argument is ignored; type1ScalerSetWeights supplies them
// separately.
int type1InstanceSetup(const Type1EngineData* data, const Fixed matrix[6], const Fixed*, Fixed dx, Fixed dy,
                       ScalerClientProcs* procs, Type1ScalerInstance* inst)
{
    inst->state = kScalerIdle;
    inst->core.transient = nullptr;
    if (procs)
        procs->substituteScale = kFixedOne;
    inst->core.masters = 0;
    inst->core.subrCount = data->subrCount;
    inst->dx = dx;
    inst->dy = dy;
    inst->core.transientSize = data->privateInts[1];
    inst->core.subrOffset = data->privateInts[0];
    inst->core.seed = std::uint32_t(data->extraPrivate);
    inst->emSize = emSizeFromMatrix(data->matrix);
    bool xAligned = false, yAligned = false, exchanged = false;
    int r = instanceMatrixSetup(matrix, inst->emSize, inst->core.matrix, &xAligned, &yAligned, &exchanged);
    // Two matrix failures get the interface's own codes and others pass through. The instance is
    // then only partly filled, and instanceCreate destroys it.
    if (r == kMatrixEntryTooLarge)
        return kScalerMatrixTooLarge;
    if (r == kMatrixSingular)
        return kScalerSingular;
    if (r != 0)
        return r;
    deviceBoxSetup(data, inst);
    axisLengths(inst->emSize, &inst->scaleX, &inst->scaleY);
    Fixed larger = inst->scaleX > inst->scaleY ? inst->scaleX : inst->scaleY;
    inst->flatness = type1Flatness(larger);
    // Hinting needs at least one aligned axis and a larger scale of 4.0 or more (0x40000).
    inst->hinting = (xAligned || yAligned) && larger >= 0x40000;
    inst->core.outlineMode = data->paintType;
    // Type 1's PaintType 2 is a stroked font, so only then is the stroke width carried to the
    // interpreter.
    inst->core.referenceWidth = data->paintType == 2 ? data->strokeWidth : 0;
    type1HintParametersSetup(hintValuesOf(data), inst->hinting, &inst->hints, &inst->dominant);
    // Points into the instance itself, so an instance can't be copied or moved to another address
    // without setting this again.
    inst->core.hints = &inst->hints;
    inst->counterParameter = data->expansionFactor;
    inst->core.counterParameter = data->expansionFactor;
    inst->uniqueId = data->uniqueId;
    for (int k = 0; k < 4; ++k)
        inst->privateNumbers[k] = data->privateNumbers[k];
    std::uint32_t flags = 0;
    // Each direction is hinted only while its cross term is zero. A matrix with [1] zero and [2]
    // not, as a slant gives, gets kT1HintY alone.
    if (inst->hinting && inst->core.matrix[1] == 0)
        flags |= kT1HintY;
    if (inst->hinting && inst->core.matrix[2] == 0)
        flags |= kT1HintX;
    if (exchanged)
        flags |= kT1AxisExchange;
    if (data->flags & kType1ForceBold)
        flags |= kType1FlagForceBold;
    // Needs a nonzero rounded reference of at most 1.0 and a nonzero mean; rasterPass hands that
    // mean to the rasteriser as slopeWeight.
    if (inst->dominant.roundedReference != 0 && inst->dominant.roundedReference <= kFixedOne &&
        inst->dominant.mean != 0)
        flags |= kType1FlagSlopeAdjust;
    if (inst->hinting && data->languageGroup == 1)
        flags |= kType1FlagTwoPass;
    // Covers scales above 6.5 and below 17.5: 0x68000 is exactly 6.5 and just misses, 12.0 is in,
    // and 0x118000 is 17.5 and out.
    if (inst->hinting && larger >= 0x68001 && larger < 0x118000)
        flags |= kT1SmallSizeSpacing;
    inst->flags = flags;
    // The same flags are kept twice: the procedures here read the instance's copy, and the
    // interpreter is handed the core with its own. A change to one has to be made to both.
    inst->core.flags = flags;
    return 0;
}

int type1ScalerSetWeights(const Fixed* weights, std::int32_t count, void* i)
{
    Type1ScalerInstance* inst = instanceOf(i);
    if (!weights || !inst)
        return kScalerBadArgument;
    inst->core.masters = count;
    if (count < 1 || count > kT1MaxMasters)
        return kScalerBadArgument;
    // The weights are copied, so the caller's array isn't needed after the call. The range check
    // above keeps the loop within kT1MaxMasters entries.
    for (std::int32_t k = 0; k < count; ++k)
        inst->core.weights[k] = weights[k];
    return kScalerOk;
}

// The entries are matched by position with the members of ScalerInterface. Several share a
// signature, such as poll and wait, so swapping two of them would still compile.
void type1ScalerInterfaceFill(ScalerInterface* out)
{
    *out = ScalerInterface{instanceCreate, instanceDestroy, glyphRaster, glyphBitmap, glyphOutline,
                           glyphMetrics,   limits,          type1ScalerSetWeights, transform, releaseShared,
                           poll,           wait,            pollNext,    waitNext,    reset,
                           kScalerEngineType1};
}

int type1ScalerInterfaceInit(ScalerInterface* out)
{
    type1ScalerInterfaceFill(out);
    return 0;
}
