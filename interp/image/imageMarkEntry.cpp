// The mark tables' image slot: a display-list image item and the mark's
// parameters become the op record, sample record and render context of one
// ImageMark call over the raster's band memory.
#include "interp/image/imageMarkEntry.h"

#include <cstring>

#include "interp/colour/colour.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/displayListItems.h"
#include "interp/device/fillCore.h"
#include "interp/device/renderRunBands.h"
#include "interp/image/colour/imageRenderingCopy.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"

namespace {

struct RasterBand {
    std::uint8_t* plane;
    std::int32_t stride;
};

std::uint32_t* rasterScanline(void* band, std::int32_t y, std::int32_t, std::int32_t)
{
    auto* b = static_cast<RasterBand*>(band);
    return reinterpret_cast<std::uint32_t*>(b->plane + std::int64_t(y) * b->stride);
}
void rasterBegin(void*) {}
std::int32_t rasterEnd(void*) { return 0; }

const ImageBandProcs rasterBandProcs = {rasterScanline, rasterScanline, rasterBegin, rasterEnd};
// A run-array band takes the image's pixels as scanline segments.
const ImageBandProcs runBandProcs = {bandSegmentOpaque, bandSegmentTransparent, bandSegmentBegin, bandSegmentEnd};

// The recorded sample colours are the lookup: four device bytes a sample,
// then (eight-byte records) the colour's own four bytes, which smoothing
// asks for with `convert` clear.
void recordedColours(std::uint32_t sample, std::uint8_t out[4], ImageOpRecord* op, int convert)
{
    const auto* table = static_cast<const ImageColourTable*>(op->lookupArg);
    // The table holds a colour for each value of the samples as the image
    // gave them; samples unpacked to more bits since (by the prepass) are
    // taken back to the value they were unpacked from.
    const std::uint32_t bits = op->source ? std::uint32_t(op->source->bits) : 0;
    if (table && table->entries > 1 && bits > 0 && bits < 16 && std::uint32_t(table->entries) != (1u << bits)) {
        const std::uint32_t most = (1u << bits) - 1, last = std::uint32_t(table->entries) - 1;
        sample = (sample * last + most / 2) / most;
    }
    if (!table || std::int32_t(sample) >= table->entries || table->entryBytes < 4) {
        out[0] = out[1] = out[2] = out[3] = 255;
        return;
    }
    std::int32_t form = !convert && table->entryBytes >= 8 ? 4 : 0;
    std::memcpy(out, table->data + std::int64_t(sample) * table->entryBytes + form, 4);
}

// The family of a recorded colour's own form, when it is one the renderers
// take.
bool plainFamily(std::int32_t family)
{
    return (family >= kSpaceCieA && family <= kSpaceGray) || family > 0;
}

// The space and colour rendering of a CIEBasedABC image, from the records
// the list holds for it (the colour and the image's own rendering copy).
struct CieSource {
    const ColourSpaceDescriptor* space = nullptr;
    const ColourRenderingBody* rendering = nullptr;
};

CieSource cieSourceOf(const ImageSampleSource* s)
{
    CieSource cie;
    const ColourRecord* colour = s->colourRecord ? colourRecordAt(s->colourRecord) : nullptr;
    const ColourSpaceRecord* space = colour ? colourSpaceAt(colour->space) : nullptr;
    const ColourRenderingRecord* rendering = s->renderingRecord ? colourRenderingAt(s->renderingRecord) : nullptr;
    if (s->colours || !space || !rendering)
        return cie;
    if (space->d.family != kSpaceCIEBasedABC || s->components != 3)
        return cie;
    cie.space = &space->d;
    cie.rendering = &rendering->body;
    return cie;
}

void cieRecordsHold(std::uint32_t colour, std::uint32_t rendering)
{
    colourRecordRetain(colour);
    imageRenderingHold(rendering);
}

void cieRecordsRelease(std::uint32_t colour, std::uint32_t rendering)
{
    colourRecordRelease(colour, 1);
    imageRenderingRelease(rendering);
}

const DlImageColourHooks cieRecordHooks = {cieRecordsHold, cieRecordsRelease};

std::int32_t modelOfLayout(std::int32_t layout)
{
    return layout == 4 ? 4 : layout >= 1 && layout <= 3 ? 1 : 0;
}

} // namespace

void imageDeviceRecordFromDescriptor(const PaintDescriptor* d, DeviceImageRecord* record)
{
    PageDeviceImageWords page{};
    page.params[kParamBitsPerPixel - 1] = 1 << d->log2Depth;
    page.params[kParamColourModel - 1] = modelOfLayout(d->deviceModel);
    page.params[kParamPolarity - 1] = 1;
    // A raster of several planes is painted one colorant at a time.
    page.params[kParamSeparating - 1] = d->multiPlane && d->planeCount > 1 ? 1 : 0;
    // A run-array band: CMYK runs for four-component pixels, gray runs
    // (one plane at a time when planar) for the rest.
    if (bandMarkerIs(d)) {
        page.runOutput = modelOfLayout(d->deviceModel) == 4 && d->log2Depth == 5 ? 2 : 1;
        page.planar = d->multiPlane && d->planeCount > 1 ? 2 : 0;
    }
    if (d->conversion && d->model) {
        ColourPaintModel* m = colourPaintModel(d->model);
        if (std::int32_t(m->encodings[3].multiplier) < 0)
            page.params[kParamPolarity - 1] = -1;
    }
    imageDeviceTableChoose(page, record);
}

void imageItemRecordsBuild(const ImageMarkItem* item, std::int32_t model, std::int32_t selector,
                           ImageItemRecords* out)
{
    const ImageSampleSource* s = item->source;
    *out = ImageItemRecords{};
    ImageSampleRecord& src = out->src;
    std::int32_t planes = (s->flags & kImageSourceInterleaved) || s->components <= 1 ? 1 : s->components;
    for (std::int32_t i = 0; i < planes && i < 4; ++i)
        src.rows[i] = const_cast<std::uint8_t*>(s->planes[i]);
    if (s->decode) {
        std::int32_t n = s->components < 4 ? s->components : 4;
        std::memcpy(out->decode, s->decode, sizeof(float) * std::size_t(2 * n));
        src.decode = out->decode;
    }
    src.components = s->components;
    src.sourceId = std::uint32_t(s->renderWord);
    src.rowBytes = s->rowBytes;
    src.rowCount = s->rows;
    src.width = s->width;
    src.bits = s->bitsPerSample;
    if (s->flags & kImageSourceInterleaved)
        src.flags |= kSrcInterleaved;
    const bool prepared = (s->flags & kImageSourcePrepared) != 0;
    CieSource cie = cieSourceOf(s);
    const bool plainColours = !prepared && s->colours && (s->flags & kImageSourceInterpolate) &&
                              s->colours->entryBytes >= 8 && plainFamily(s->converterWord);
    if (prepared) {
        // Prepared when marked: the space the prepass left them in.
        src.space = s->converterWord;
        if (src.space != kSpaceCieAbc)
            cie = CieSource{};
    } else if (plainColours)
        // Smoothed first in the colour's own space, then rendered from it.
        src.space = s->converterWord;
    else if (s->colours)
        // Recorded sample colours are device bytes: the image is in the
        // device's process space, each colorant its byte of the colour.
        src.space = model == 4 ? kSpaceCmyk : model == 1 || model == 3 ? kSpaceRgb : kSpaceGray;
    else if (cie.space)
        src.space = kSpaceCieAbc;
    else if (s->components == 1 && (selector > 0 && selector != kColorantNone))
        src.space = selector;
    else
        src.space = s->components == 4 ? kSpaceCmyk : s->components == 3 ? kSpaceRgb : kSpaceGray;
    // CMYK and single-colorant samples are amounts of colorant (so are the
    // own bytes of a recorded CMYK colour; a colorant's are 255 - tint).
    if (prepared) {
        if (s->flags & kImageSourceColorantAmounts)
            src.flags |= kSrcInverted;
    } else if ((!s->colours && ((s->flags & kImageSourceColorantAmounts) || src.space == kSpaceCmyk ||
                                src.space > 0)) ||
               (plainColours && src.space == kSpaceCmyk)) {
        src.flags |= kSrcInverted;
    }
    if (s->flags & kImageSourceInterpolate)
        src.flags |= kSrcInterpolate;
    src.totalBytes = std::int64_t(s->rowBytes) * s->rows;
    src.colourSpace = cie.space;

    const Matrix& matrix = *static_cast<const Matrix*>(item->matrix);
    float* m = out->matrix;
    m[0] = matrix.a, m[1] = matrix.b, m[2] = matrix.c, m[3] = matrix.d, m[4] = matrix.tx, m[5] = matrix.ty;
    ImageOpRecord& op = out->op;
    op.matrix = m;
    op.xMin = item->columnOrigin;
    op.xMax = item->columnOrigin + s->width;
    op.yMin = item->rowOrigin;
    op.yMax = item->rowOrigin + s->rows;
    op.firstColumn = item->columnOrigin;
    op.firstRow = item->rowOrigin;
    op.mask = item->maskFlag;
    op.polarity = item->polarity;
    if (const auto* t = static_cast<const SampledTransfer*>(item->transfer)) {
        out->transfer = ImageTransfer{t->gray, {t->red, t->green, t->blue}};
        op.transfer = &out->transfer;
        op.transferRecord = t;
    }
    op.source = &src;
    op.rendering = cie.rendering;
    if (s->colours) {
        op.lookup = recordedColours;
        op.lookupArg = const_cast<ImageColourTable*>(s->colours);
    }
}

void imageMarkFromList(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count,
                       const RunTable* clipRuns, MarkParams* params, const std::int32_t origin[2])
{
    const ImageSampleSource* s = item->source;
    const PaintDescriptor* d = params->descriptor;
    if (!s || !d || !item->matrix || s->width <= 0 || s->rows <= 0 || (!traps && !clipRuns))
        return;
    // A device whose set-up chose no table gets one by the table rule.
    DeviceImageRecord device = params->imageRecord;
    if (deviceImageParam(&device, kParamBitsPerPixel) == 0)
        imageDeviceRecordFromDescriptor(d, &device);
    std::int32_t imageParams[kImageDeviceParamCount];
    for (int i = 0; i < kImageDeviceParamCount; ++i)
        imageParams[i] = deviceImageParam(&device, i + 1);
    if (!imageScratchAlloc(imageParams, 0))
        raiseVMError();

    ImageItemRecords rec;
    imageItemRecordsBuild(item, deviceImageParam(&device, kParamColourModel), markColourSelector(params->colour),
                          &rec);
    ImageSampleRecord& src = rec.src;
    ImageOpRecord& op = rec.op;
    const bool cieSpace = src.colourSpace != nullptr;
    std::int32_t model = deviceImageParam(&device, kParamColourModel);

    RasterBand band{reinterpret_cast<std::uint8_t*>(markPlane(params)), d->stride};
    RunSegmentSlot segments{params, nullptr};
    const bool runBand = bandMarkerIs(d);
    ImageRenderContext ctx{};
    ctx.op = &op;
    ctx.band = runBand ? &runBandProcs : &rasterBandProcs;
    ctx.bandHandle = runBand ? static_cast<void*>(&segments) : static_cast<void*>(&band);
    std::int32_t depth = 1 << d->log2Depth;
    for (auto& l : ctx.levels)
        l = ImageLevels{0, depth >= 31 ? 256 : 1 << depth, 1};
    if (d->conversion && d->model) {
        ColourPaintModel* cm = colourPaintModel(d->model);
        for (int i = 0; i < 4; ++i)
            ctx.levels[i] = ImageLevels{std::int32_t(cm->encodings[i].base), std::int32_t(cm->encodings[i].levels),
                                        std::int32_t(cm->encodings[i].multiplier)};
        ctx.pixelOffset = std::int32_t(cm->base);
        ctx.colourProc = reinterpret_cast<ImageDeviceColourProc>(d->conversion);
    }
    ctx.bitsPerPixel = depth;
    ctx.screens = params->colour ? params->colour->screens : nullptr;
    ctx.phaseX = params->colour ? params->colour->phaseX : 0;
    ctx.phaseY = params->colour ? params->colour->phaseY : 0;
    ctx.deviceOriginX = origin ? origin[0] : 0;
    ctx.deviceOriginY = origin ? origin[1] : 0;
    ctx.bandOriginX = params->originX;
    ctx.bandOriginY = params->originY;
    if (cieSpace)
        ctx.colourSpace = src.colourSpace;
    else if (params->colour)
        ctx.colourSpace = params->colour->space;
    ctx.model = model;
    ctx.separating = deviceImageParam(&device, kParamSeparating);
    ctx.separation = std::uint8_t(ctx.separating ? params->separation : 0);
    ctx.device = &device;
    ctx.colour = params->colour;
    ctx.paint = &params->paint;
    ctx.paintModel = d->model;
    ctx.paintContext = params->context;
    // An image without a serial shares no table with another.
    if (src.sourceId == 0)
        rendererLookupCache().kind = 0;
    ImageMark(clipRuns ? 1 : count, clipRuns ? nullptr : traps, clipRuns, &ctx);
}

void imageRenderingInit()
{
    imageScratchReset();
    rendererLookupCache() = RendererLookupCache{};
    imagePieceAllocSet(nullptr, nullptr);
    imageMarkEntrySet(imageMarkFromList);
    imageSourceSetupEntrySet(imageSourcePrepare);
    deviceImageRecordFillSet(imageDeviceRecordFromDescriptor);
    dlImageColourHooksSet(&cieRecordHooks);
}
