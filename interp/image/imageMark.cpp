/*
 * Paints an image piece by calling a renderer directly or, when the source setup yields a fetch
 * procedure, through the banded path. On a separating device the records are first saved, then
 * narrowed to the current colorant by swapping its transfer, installing a blank one, or putting
 * one plane in front. This writes into the caller's records, so the save must come first and is
 * undone only after rendering. The lookup cache and the blank transfer are shared between calls.
 */
#include "interp/image/imageMark.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/image/imageFetch.h"

namespace {

RendererLookupCache lookupCache{};

// All 256 entries hold one value, so the sample's own value makes no difference; the next
// blankFill changes it for every holder of blankTransfer.
std::uint8_t blankBuffer[256];
ImageTransfer blankTransfer{blankBuffer, {nullptr, nullptr, nullptr}};

void blankFill(std::uint8_t value)
{
    std::memset(blankBuffer, value, sizeof blankBuffer);
}

// What ImageMark changes for one colorant, put back by the destructor so
// that an error leaves the item as it found it.
struct SeparationSave {
    ImageOpRecord* op = nullptr;
    ImageTransfer* transfer = nullptr;
    const std::uint8_t* gray = nullptr;
    std::int32_t components = 0;
    std::uint32_t sourceId = 0;
    std::uint8_t* row0 = nullptr;
    const float* decode = nullptr;
    float pair[2] = {0, 0};

    void take(ImageOpRecord* o)
    {
        op = o;
        transfer = o->transfer;
        if (transfer)
            gray = transfer->gray;
        ImageSampleRecord* src = o->source;
        components = src->components;
        sourceId = src->sourceId;
        row0 = src->rows[0];
        decode = src->decode;
        if (decode)
            pair[0] = decode[0], pair[1] = decode[1];
    }
    ~SeparationSave()
    {
        if (!op)
            return;
        op->transfer = transfer;
        // The gray table goes back through the saved pointer, because op->transfer may have been
        // the shared blank one.
        if (transfer)
            transfer->gray = gray;
        ImageSampleRecord* src = op->source;
        src->components = components;
        src->sourceId = sourceId;
        src->rows[0] = row0;
        src->decode = decode;
        if (decode) {
            auto* d = const_cast<float*>(decode);
            d[0] = pair[0], d[1] = pair[1];
        }
    }
};

} // namespace

RendererLookupCache& rendererLookupCache() { return lookupCache; }

ImageTransfer* imageBlankTransfer() { return &blankTransfer; }

void imageSeparationSelect(ImageRenderContext* ctx)
{
    ImageOpRecord* op = ctx->op;
    ImageSampleRecord* src = op->source;
    std::int32_t m = ctx->model, s = ctx->separation, cs = src->space;
    if (m == 4 && cs == kSpaceGray && s < 5) {
        if (s == 4) {
            lookupCache.sourceId = 0;
        } else {
            blankFill(255);
            op->transfer = &blankTransfer;
        }
    } else if (cs > 0 || s >= 5) {
        std::int32_t asRead = s;
        // Separations from 5 up are rendered as the fourth; asRead keeps the original number for
        // the comparison with the source's space.
        if (s >= 5)
            ctx->separation = 4;
        if (asRead == cs || cs == kSpaceAllColorants) {
            if (op->transfer)
                op->transfer->gray = ctx->separationTable;
            else
                lookupCache.sourceId = 0;
        } else {
            blankFill(ctx->separationTable ? ctx->separationTable[255] : 255);
            op->transfer = &blankTransfer;
        }
    } else if (m != 0 && op->transfer) {
        if (s < 1 || s > 4)
            CantHappenForExport(kFatalSeparation);
        if (s <= 3)
            op->transfer->gray = op->transfer->colorant[s - 1];
    }
    // Each of these can change a lookup table while the image's serial stays the same, so the
    // cached serial is dropped.
    if (op->transfer || op->lookup || src->decode || cs == kSpaceCieA)
        lookupCache.sourceId = 0;
    bool planar = !(src->flags & kSrcInterleaved);
    bool process = (m == 4 && cs == kSpaceCmyk) || (m == 3 && cs == kSpaceRgb) || (m == 1 && cs == kSpaceRgb);
    s = ctx->separation;
    // One plane can stand for the whole source. For separation 3, rows[2] becomes rows[0] and
    // decode[4] and decode[5] become the first pair; separation 0 then records that nothing is
    // left to select.
    if (planar && !op->lookup && !op->mask && process && s >= 1 && s <= src->components) {
        ctx->separation = 0;
        src->components = 1;
        src->rows[0] = src->rows[s - 1];
        if (src->decode) {
            // The decode pairs are the item's own copy: pair 0 stands for
            // the plane's pair while the colorant is rendered.
            auto* d = const_cast<float*>(src->decode);
            d[0] = src->decode[2 * (s - 1)];
            d[1] = src->decode[2 * (s - 1) + 1];
        }
    }
}

std::int32_t ImageMark(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx)
{
    ImageOpRecord* op = ctx->op;
    ImageFetchProc fetch = nullptr;
    ImageFetchState state{};
    // Runs before the selection, so fetch and state are settled while the source still lists all
    // its planes.
    imageSourceSetup(op, ctx->device, &fetch, &state, 1);
    SeparationSave saved;
    if (ctx->separating == 0) {
        ctx->separation = 0;
    } else {
        saved.take(op);
        imageSeparationSelect(ctx);
    }
    if (fetch) {
        imageRenderBanded(count, traps, runs, ctx, fetch, &state);
        return 0;
    }
    RendererChoice choice;
    imageRendererChoose(op, 1, ctx->device, &choice, 1);
    return choice.renderer(count, traps, runs, ctx);
}
