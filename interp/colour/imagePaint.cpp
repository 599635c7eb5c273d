#include "interp/colour/imagePaint.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "interp/colour/colourSpace.h"
#include "interp/colour/imageSamples.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/displayListItems.h"
#include "interp/device/region.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/clippers.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/rectOps.h"
#include "interp/graphics/transfer.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/colour/imageRenderingCopy.h"
#include "interp/image/imagePlan.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/stream.h"

namespace {

constexpr std::int32_t kRowBytesMax = 32000;
// Without painting hooks consecutive strips share one row.
constexpr std::int32_t kOverlap = 1;

enum SourceKind { kSourceProcs = 0, kSourceStrings = 1, kSourceFiles = 2 };

std::uint32_t imageCounter = 0;
const ImageStripSource* stripCurrent = nullptr;

struct SourceState {
    int exhausted = 0;
    std::int32_t rowsLeft = 0;
    std::int32_t sourceCount = 0;
    std::int32_t available = 0;    // bytes not yet taken from the current strings
    int kind = kSourceStrings;
    PSObject sources[4];
    const std::uint8_t* read[4] = {};
    std::int32_t held = 0;         // procedure results held on the execution stack
    std::int32_t rowBytes = 0;
    std::int32_t previousRows = 0; // rows of the strip last answered
    std::int32_t overlap = kOverlap;
    // Device-prepared images: each source's carry buffer, holding the
    // overlap rows of the strip before the prepass rewrote the planes.
    std::int64_t carryBytes = 0;
    std::uint8_t* carry[4] = {};
};

void heldRelease(SourceState& st)
{
    PSObject discard;
    for (; st.held > 0; --st.held)
        execStackPop(&discard);
}

// A new pass over string sources: each is read again from its start.
void stringSourcesRefill(SourceState& st)
{
    std::uint32_t length = objectLength(st.sources[0]);
    for (std::int32_t i = 1; i < st.sourceCount; ++i)
        if (objectLength(st.sources[i]) != length)
            raiseRangeCheck();
    if (length == 0) {
        st.exhausted = 1;
        st.available = 0;
        return;
    }
    for (std::int32_t i = 0; i < st.sourceCount; ++i)
        st.read[i] = arenaAt<std::uint8_t>(st.sources[i].value);
    st.available = std::int32_t(length);
}

// A new pass over procedure sources: each runs once.  An error or a stop
// inside one ends the image operator with it, once the strings held in this
// pass are given back.
void procSourcesRefill(SourceState& st)
{
    heldRelease(st);
    std::int32_t passLength = -1;
    for (std::int32_t i = 0; i < st.sourceCount; ++i) {
        ErrorFrame frame;
        if (frame.protect([&] { runFramedProcedureOrRaise(st.sources[i]); })) {
            heldRelease(st);
            frame.reraise();
        }
        PSObject s;
        opStackPopReadableString(&s);
        if (st.exhausted)
            continue; // the data has ended in this pass: the rest is not used
        std::int32_t length = std::int32_t(objectLength(s));
        if (passLength < 0)
            passLength = length;
        if (length != passLength) {
            heldRelease(st);
            raiseRangeCheck();
        }
        if (length == 0) {
            st.exhausted = 1;
            continue;
        }
        execStackPush(s);
        st.held += 1;
        st.read[i] = arenaAt<std::uint8_t>(s.value);
    }
    st.available = passLength < 0 ? 0 : passLength;
    if (st.exhausted) {
        heldRelease(st);
        st.available = 0;
    }
}

// Reads bytes from each file source into its plane; the smallest count.
std::int32_t fileSourcesRead(std::uint8_t* const* planes, std::int32_t bytes, SourceState& st)
{
    std::int32_t least = bytes;
    for (std::int32_t i = 0; i < st.sourceCount; ++i) {
        StreamRecord* s = fileObjectStream(st.sources[i]);
        std::int32_t got = 0;
        if (bytes > 0) {
            int n = s->streamClass->readItems(planes[i], 1, bytes, s);
            got = n > 0 ? n : 0;
        }
        fileStreamCheck(st.sources[i]);
        if (got < bytes)
            st.exhausted = 1;
        least = std::min(least, got);
    }
    st.available = least;
    return least;
}

// Fills the planes with the next strip's rows; the strip's rows, 0 when
// nothing new came.
std::int32_t rowsFetch(std::uint8_t* const* planes, int carry, std::int32_t granted, SourceState& st)
{
    std::int32_t wanted = carry ? granted - st.overlap : granted;
    wanted = std::min(wanted, st.rowsLeft);
    if (wanted <= 0 || (st.exhausted && st.kind != kSourceFiles && st.available == 0))
        return 0;
    st.rowsLeft -= wanted;
    std::int32_t carried = 0;
    std::uint8_t* write[4];
    for (std::int32_t i = 0; i < st.sourceCount; ++i)
        write[i] = planes[i];
    if (carry) {
        carried = st.overlap;
        std::int64_t bytes = std::int64_t(st.overlap) * st.rowBytes;
        std::int64_t from = std::int64_t(st.previousRows - st.overlap) * st.rowBytes;
        for (std::int32_t i = 0; i < st.sourceCount; ++i) {
            const std::uint8_t* rows = st.carryBytes > 0 ? st.carry[i] : planes[i] + from;
            std::memmove(planes[i], rows, std::size_t(bytes));
            write[i] += bytes;
        }
    }
    std::int32_t bytes = wanted * st.rowBytes;
    std::int32_t received;
    if (st.kind == kSourceFiles) {
        if (st.exhausted)
            return 0;
        received = fileSourcesRead(write, bytes, st);
    } else {
        std::int32_t remaining = bytes;
        while (remaining > 0) {
            if (st.available == 0 && !st.exhausted) {
                if (st.kind == kSourceStrings)
                    stringSourcesRefill(st);
                else
                    procSourcesRefill(st);
            }
            if (st.exhausted && st.available == 0)
                break;
            std::int32_t k = std::min(remaining, st.available);
            for (std::int32_t i = 0; i < st.sourceCount; ++i) {
                std::memcpy(write[i], st.read[i], std::size_t(k));
                write[i] += k;
                st.read[i] += k;
            }
            st.available -= k;
            remaining -= k;
            if (st.kind == kSourceProcs && st.available == 0)
                heldRelease(st);
        }
        received = bytes - remaining;
    }
    std::int32_t rows = received / st.rowBytes;
    if (rows == 0)
        return 0;
    return carried + rows;
}

// What the sample colours read of the graphics state, held while the
// colour space's procedures run (they may change or restore the state).
struct StateHold {
    ArenaOffset colour = gstate->colour;
    ArenaOffset rendering = gstate->colourRendering;
    Device* device = gsDevice();
    StateHold()
    {
        colourRecordRetain(colour);
        colourRenderingRecordRetain(rendering);
        if (device)
            deviceRetain(device);
    }
    ~StateHold()
    {
        colourRecordRelease(colour, 1);
        colourRenderingRecordRelease(rendering, 1);
        if (device)
            deviceRelease(device);
    }
    StateHold(const StateHold&) = delete;
    StateHold& operator=(const StateHold&) = delete;
};

// The image's own reference to its copy of the colour rendering.
struct RenderingCopyHold {
    std::uint32_t record = 0;
    RenderingCopyHold() = default;
    RenderingCopyHold(const RenderingCopyHold&) = delete;
    RenderingCopyHold& operator=(const RenderingCopyHold&) = delete;
    ~RenderingCopyHold()
    {
        if (record)
            imageRenderingRelease(record);
    }
};

struct TransferHold {
    TransferRecord* record;
    explicit TransferHold(TransferRecord* r) : record(r)
    {
        if (record)
            transferRecordRetain(record);
    }
    ~TransferHold()
    {
        if (!record)
            return;
        // Giving back a hold is no sign that the tables fell out of use.
        bool stays = record->refCount > 1;
        std::uint32_t inUse = record->flags & kTransferInUse;
        transferRecordRelease(record);
        if (stays)
            record->flags |= inUse;
    }
    TransferHold(const TransferHold&) = delete;
    TransferHold& operator=(const TransferHold&) = delete;
};

// The item's box is the device box of the outline it carries: what the
// clip is tested against.
void itemBoxSet(ImageMarkItem* item, const Box16& box)
{
    item->x0 = box.x0;
    item->x1 = box.x1;
    item->y0 = box.y0;
    item->y1 = box.y1;
}

// Paints the strip's rectangle (image space) through M with the item.
void stripPaint(ImageMarkItem* item, const Matrix& m, float x, float y, float w, float h)
{
    Trapezoid traps[8];
    regionRecord scratch;
    regionInit(&scratch, nullptr);
    scratch.kind = kRegionTraps;
    scratch.capacity = 8;
    scratch.items = traps;
    FloatBox box;
    FloatPoint corners[4];
    bool made = false;
    rectTransformToDevice(m, x, y, w, h, &box, corners, nullptr, &made, &scratch);
    if (made) {
        if (scratch.count == 0)
            return;
        if (scratch.originX || scratch.originY)
            regionSetOrigin(&scratch, 0, 0);
        item->traps = traps;
        item->trapCount = scratch.count;
        itemBoxSet(item, scratch.box);
        fillImageItemThroughClip(item);
        return;
    }
    // An outline far beyond the clip is cut to the clip's box first: an
    // image scaled far past the page costs what its part on the page costs.
    FloatBox cut{};
    bool cutting = false;
    if (regionRecord* clip = clipResultCurrent(); clip && !regionChainEmpty(clip)) {
        Box32 b;
        regionBounds(clip, &b);
        cut = FloatBox{float(double(b.x0) - kGuardMargin), float(double(b.y0) - kGuardMargin),
                       float(double(b.x1) + kGuardMargin), float(double(b.y1) + kGuardMargin)};
        cutting = true;
    }
    SegmentStore* store = rectPathBuild(x, y, w, h, &m);
    regionRecord* chain = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            chain = pathToRegion(store, &gstate->flatness, 0, 1, cutting ? &cut : nullptr);
            for (regionRecord* r = chain; r; r = r->next) {
                if (r->kind != kRegionTraps || r->count == 0)
                    continue;
                if (r->originX || r->originY)
                    regionSetOrigin(r, 0, 0);
                item->traps = regionItems<Trapezoid>(r);
                item->trapCount = r->count;
                itemBoxSet(item, r->box);
                fillImageItemThroughClip(item);
            }
        })) {
        pathSegmentsFree(store);
        regionFreeChain(chain);
        frame.reraise();
    }
    pathSegmentsFree(store);
    regionFreeChain(chain);
}

} // namespace

const ImageStripSource* imageStripCurrent() { return stripCurrent; }

void imagePaint(const ImagePaintArgs& a)
{
    if (a.width < 0 || a.height < 0)
        raiseRangeCheck();
    if (a.width == 0 || a.height == 0 || (gstate->flags & kGsPathAccumulate))
        return;
    Matrix inverseImage, m, itemMatrix;
    matrixInvert(a.imageMatrix, &inverseImage);
    matrixConcat(inverseImage, gstate->ctm, &m);
    matrixInvert(m, &itemMatrix);
    std::int64_t samplesPerRow = a.sourceCount == 1 ? std::int64_t(a.width) * a.components : a.width;
    if (a.mask && a.bits != 1)
        raiseRangeCheck();
    if (a.bits != 1 && a.bits != 2 && a.bits != 4 && a.bits != 8 && a.bits != 12)
        raiseRangeCheck();
    std::int64_t rowBytes64 = (samplesPerRow * a.bits + 7) / 8;
    if (rowBytes64 > kRowBytesMax)
        raiseLimitCheck();
    std::int32_t rowBytes = std::int32_t(rowBytes64);

    SourceState st;
    st.rowsLeft = a.height;
    st.sourceCount = a.sourceCount;
    st.rowBytes = rowBytes;
    for (std::int32_t i = 0; i < a.sourceCount; ++i)
        st.sources[i] = a.sources[i];

    const ColourRecord* colour = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* space = colour ? colourSpaceAt(colour->space) : nullptr;
    TransferRecord* transfer = transferAt(gstate->transferActive);
    if (transfer)
        transferTablesPrepare(transfer);
    // Held for the image: a data procedure may change the graphics state.
    TransferHold transferHold(transfer);
    ColourRenderingRecord* rendering = colourRenderingAt(gstate->colourRendering);

    ImageStripSource src{};
    src.planeCount = a.sourceCount;
    src.decode = a.decode;
    src.components = a.components;
    src.rowBytes = rowBytes;
    src.width = a.width;
    src.height = a.height;
    src.overlap = kOverlap;
    src.bits = a.bits;
    if (space)
        src.space = space->d;
    if (a.sourceCount == 1 && a.components != 1)
        src.flags |= kStripInterleaved;
    if (a.interpolate)
        src.flags |= kStripInterpolate;
    if (space && !a.mask && (space->d.family == kSpaceDeviceCMYK || space->d.family > 0))
        src.flags |= kStripDeviceColorants;
    if (++imageCounter == 0)
        imageCounter = 1;
    src.serial = std::uint16_t(imageCounter);

    // What the device and the display list read of each strip.
    ImageSampleSource sample{};
    ImageColourTable colourTable{};
    sample.components = std::uint16_t(a.components);
    sample.bitsPerSample = std::uint8_t(a.bits);
    sample.rowBytes = rowBytes;
    sample.width = a.width;
    sample.sourceId = -1;
    // The image's serial: renderers key the lookup tables they build on it.
    sample.renderWord = std::int32_t(imageCounter);
    sample.decode = a.decode;
    if (src.flags & kStripInterleaved)
        sample.flags |= kImageSourceInterleaved;
    if (src.flags & kStripDeviceColorants)
        sample.flags |= kImageSourceColorantAmounts;
    if (src.flags & kStripInterpolate)
        sample.flags |= kImageSourceInterpolate;

    ImageMarkItem item{};
    item.matrix = &itemMatrix;
    item.source = &sample;
    item.maskFlag = std::uint8_t(a.mask ? 1 : 0);
    item.polarity = std::uint8_t(a.polarity);
    item.transfer = transfer ? transfer->tables : nullptr;

    // Sample colours that need the colour space's procedures or lookup are
    // computed now, here, and travel as a table.
    std::uint8_t* colours = nullptr;
    std::uint8_t* both = nullptr;
    std::optional<StateHold> cieHold;
    RenderingCopyHold cieRendering;
    if (!a.mask) {
        if (SampleColourProc proc = imageSampleProcChoose(space, a.decode != nullptr)) {
            // The procedures run here may change the graphics state: what
            // the table reads is held or copied first.
            std::uint32_t extension = gstate->extension;
            StateHold hold;
            SampleColourContext cx{space, a.decode, a.bits, hold.device, item.transfer,
                                   rendering ? &rendering->body : nullptr, &extension, 1};
            colours = imageSampleTableBuild(proc, &cx, &src.colourEntries);
            src.colours = colours;
            colourTable = ImageColourTable{src.colourEntries, 4, colours};
            if (a.interpolate) {
                // Smoothing works on the colours before the device takes
                // them: both forms travel, eight bytes a sample (the
                // device's four, then the colour's own), with the family
                // the second form is in.
                SampleColourContext plain = cx;
                plain.throughDevice = 0;
                std::int32_t n = 0;
                std::uint8_t* raw = nullptr;
                ErrorFrame rawFrame;
                if (rawFrame.protect([&] { raw = imageSampleTableBuild(proc, &plain, &n); })) {
                    memFree(colours);
                    rawFrame.reraise();
                }
                both = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(n) * 8));
                if (!both) {
                    memFree(raw);
                    memFree(colours);
                    raiseLimitCheck();
                }
                for (std::int32_t i = 0; i < n; ++i) {
                    std::memcpy(both + 8 * i, colours + 4 * i, 4);
                    std::memcpy(both + 8 * i + 4, raw + 4 * i, 4);
                }
                memFree(raw);
                colourTable = ImageColourTable{n, 8, both};
                sample.converterWord = space->d.family;
            }
            sample.colours = &colourTable;
        } else if (space && rendering && !space->indexed && !space->tintTransform &&
                   space->d.family == kSpaceCIEBasedABC) {
            // CIEBasedABC samples render through the image's own copy of the
            // colour rendering, its tables built now for the device; the
            // list holds it and the colour (the space) for the page.  The
            // colour is held here too: a data procedure may change the state.
            cieHold.emplace();
            Device* device = gsDevice();
            std::int32_t layout = device ? std::int32_t(device->conversionWord) : 0;
            std::int32_t destination = layout == 4 ? kDestCmyk : layout >= 1 && layout <= 3 ? kDestRgb : kDestGray;
            cieRendering.record = imageRenderingCopy(&rendering->body, const_cast<ColourSpaceDescriptor*>(&space->d),
                                                     static_cast<const SampledTransfer*>(item.transfer), a.decode,
                                                     destination);
            sample.colourRecord = cieHold->colour;
            sample.renderingRecord = cieRendering.record;
        }
    }

    std::uint8_t* buffer = nullptr;
    std::int32_t pages = 0;
    ImageFetchRecord prepared{};
    ErrorFrame frame;
    if (frame.protect([&] {
            int t = objectType(a.sources[0]);
            if (t == kTypeString) {
                st.kind = kSourceStrings;
                stringSourcesRefill(st);
            } else if (t == kTypeFile) {
                st.kind = kSourceFiles;
            } else {
                st.kind = kSourceProcs;
                procSourcesRefill(st);
            }
            // The device is asked whether it prepares the samples itself;
            // it sees the item with the whole image's rows.
            MarkColour paint;
            markColourBuild(&paint);
            prepared.selector = markColourSelector(&paint);
            sample.rows = a.height;
            item.columnOrigin = 0;
            item.rowOrigin = 0;
            if (Device* device = gsDevice(); device && device->procs->prepareImageSource)
                device->procs->prepareImageSource(device, &item, paint.screens, &prepared);
            const bool devicePrepared = prepared.fetch != nullptr;
            ImageFetchState& args = prepared.args;
            const std::int32_t overlap = devicePrepared ? prepared.overlap : kOverlap;
            st.overlap = overlap;
            src.overlap = overlap;
            // A buffer row: a row of every source, enlarged by the row scale
            // when the device prepares more bytes than it reads; behind the
            // rows the device's scratch buffers and the carry buffers.
            std::int64_t bufferRow = std::int64_t(rowBytes) * a.sourceCount;
            std::int64_t scratchBytes = 0, extra = 0;
            if (devicePrepared) {
                if (args.sizeFactor > 1.0f)
                    bufferRow = std::int64_t(double(bufferRow) * double(args.sizeFactor) + 0.5);
                scratchBytes = args.tableCount > 0 ? std::int64_t(args.tableSize) * args.tableCount + 3 : 0;
                st.carryBytes = std::int64_t(overlap) * rowBytes;
                extra = st.carryBytes * a.sourceCount + scratchBytes;
                if (bufferRow > 0x7FFFFFFF || extra > 0x7FFFFFFF)
                    raiseLimitCheck();
            }
            std::int32_t granted = std::min(a.height, kImageStripRowsMax);
            std::int32_t least = std::min(a.height, overlap + 1);
            buffer = static_cast<std::uint8_t*>(
                pagedBufferAlloc(least, &granted, &pages, std::int32_t(bufferRow), std::int32_t(extra)));
            granted = std::min(granted, kImageStripRowsMax);
            std::int32_t planeCount = a.sourceCount;
            if (devicePrepared && args.bufferCount > planeCount)
                planeCount = std::min(args.bufferCount, 4);
            const std::int64_t rowsBytes = bufferRow * granted;
            std::uint8_t* planes[4] = {};
            for (std::int32_t j = 0; j < planeCount; ++j)
                planes[j] = buffer + (std::int64_t(j) * rowsBytes) / planeCount;
            if (devicePrepared) {
                std::uint8_t* scratch = buffer + ((rowsBytes + 3) & ~std::int64_t(3));
                for (std::int32_t i = 0; i < 4; ++i)
                    args.tables[i] = i < args.tableCount ? scratch + std::int64_t(i) * args.tableSize : nullptr;
                for (std::int32_t i = 0; i < a.sourceCount; ++i)
                    st.carry[i] = buffer + rowsBytes + scratchBytes + std::int64_t(i) * st.carryBytes;
                args.bufferBytes = rowsBytes / planeCount;
                args.bufferEnd = buffer + rowsBytes;
            }
            std::int32_t rows = rowsFetch(planes, 0, granted, st);
            std::int32_t done = 0;
            while (rows > 0) {
                ImageMarkItem kept = item;
                ImageSampleSource keptSample = sample;
                Matrix keptMatrix = itemMatrix;
                src.flags = std::uint16_t(src.flags & ~(kStripNotFirst | kStripMoreFollow));
                if (done)
                    src.flags |= kStripNotFirst;
                if (st.rowsLeft)
                    src.flags |= kStripMoreFollow;
                item.rowOrigin = done;
                src.firstRow = done;
                src.rows = rows;
                src.stripBytes = rowBytes * rows;
                for (std::int32_t j = 0; j < a.sourceCount; ++j)
                    src.planes[j] = sample.planes[j] = planes[j];
                sample.rows = rows;
                sample.flags = std::uint16_t((sample.flags & ~(kStripNotFirst | kStripMoreFollow)) |
                                             (src.flags & (kStripNotFirst | kStripMoreFollow)));
                // The strip's rectangle in image space, through M.
                Matrix stripM = m;
                float x = 0.0f, y = float(done), w = float(a.width), h = float(rows);
                if (devicePrepared) {
                    if (st.carryBytes > 0 && rows >= overlap)
                        for (std::int32_t i = 0; i < a.sourceCount; ++i)
                            std::memcpy(st.carry[i], planes[i] + std::int64_t(rows - overlap) * rowBytes,
                                        std::size_t(st.carryBytes));
                    for (std::int32_t j = 0; j < 4; ++j)
                        args.out[j] = planes[j];
                    prepared.fetch(&prepared);
                    // The prepass may have changed the item's matrix.
                    matrixInvert(itemMatrix, &stripM);
                    const ImageOpRecord& op = prepared.records.op;
                    x = float(op.xMin);
                    y = float(op.yMin);
                    w = float(op.xMax - op.xMin);
                    h = float(op.yMax - op.yMin);
                }
                stripCurrent = &src;
                if (w > 0.0f && h > 0.0f)
                    stripPaint(&item, stripM, x, y, w, h);
                stripCurrent = nullptr;
                if (!st.rowsLeft)
                    break;
                item = kept;
                sample = keptSample;
                itemMatrix = keptMatrix;
                done += rows - overlap;
                st.previousRows = rows;
                rows = rowsFetch(planes, 1, granted, st);
            }
        })) {
        stripCurrent = nullptr;
        if (buffer)
            pagedBufferFree(buffer, pages);
        heldRelease(st);
        if (colours)
            memFree(colours);
        if (both)
            memFree(both);
        frame.reraise();
    }
    if (buffer)
        pagedBufferFree(buffer, pages);
    heldRelease(st);
    if (colours)
        memFree(colours);
    if (both)
        memFree(both);
}
