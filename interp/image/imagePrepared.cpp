// Images whose samples the device prepares when they are marked: the frame
// devices (and the band, cell and cache devices built on them) plan the
// sample prepass in mode 0 by their image record; when it asks for one, the
// painter reads each strip into planes sized by the plan and calls the
// fetch procedure below, which runs the prepass on the strip and leaves the
// item describing the prepared samples.  The device then records or paints
// those, and rendering finds nothing more to prepare.
#include <cstring>

#include "interp/error/error.h"
#include "interp/device/displayListItems.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageMarkEntry.h"
#include "interp/image/imagePlan.h"

namespace {

// The strip's prepared samples into the item the device is given.
void itemFromRecords(ImageFetchRecord* r)
{
    ImageMarkItem* item = r->item;
    auto* s = const_cast<ImageSampleSource*>(item->source);
    const ImageItemRecords& rec = r->records;
    const ImageSampleRecord& src = rec.src;
    const ImageOpRecord& op = rec.op;
    s->bitsPerSample = std::uint8_t(src.bits);
    s->components = std::uint16_t(src.components);
    s->rowBytes = src.rowBytes;
    s->rows = src.rowCount;
    s->width = src.width;
    std::int32_t planes = (src.flags & kSrcInterleaved) || src.components <= 1 ? 1 : src.components;
    for (std::int32_t i = 0; i < 4; ++i)
        s->planes[i] = i < planes ? src.rows[i] : nullptr;
    s->decode = src.decode;
    std::uint16_t flags = std::uint16_t(s->flags & ~(kImageSourceInterleaved | kImageSourceInterpolate |
                                                     kImageSourceColorantAmounts));
    if (src.flags & kSrcInterleaved)
        flags |= kImageSourceInterleaved;
    if (src.flags & kSrcInterpolate)
        flags |= kImageSourceInterpolate;
    if (src.flags & kSrcInverted)
        flags |= kImageSourceColorantAmounts;
    s->flags = std::uint16_t(flags | kImageSourcePrepared);
    s->converterWord = src.space;
    if (!op.lookup)
        s->colours = nullptr;
    if (!op.transfer)
        item->transfer = nullptr;
    auto* m = static_cast<Matrix*>(const_cast<void*>(item->matrix));
    *m = Matrix{op.matrix[0], op.matrix[1], op.matrix[2], op.matrix[3], op.matrix[4], op.matrix[5]};
    item->columnOrigin = op.firstColumn;
    item->rowOrigin = op.firstRow;
}

// The device's fetch procedure: the strip in the planes is prepared in
// place.  The lookup and unpack tables are built at the first strip and
// kept for the rest of the image.
void preparedFetch(ImageFetchRecord* r)
{
    ImageMarkItem* item = r->item;
    ImageItemRecords& rec = r->records;
    imageItemRecordsBuild(item, deviceImageParam(&r->device, kParamColourModel), r->selector, &rec);
    rec.src.flags |= std::uint16_t(item->source->flags & (kSrcRowsPrecede | kSrcMoreRows));
    rec.src.overlap = r->overlap;
    r->args.op = &rec.op;
    r->args.device = &r->device;
    ImageFetchSamples(&r->args);
    itemFromRecords(r);
}

} // namespace

void imageSourcePrepare(ImageMarkItem* item, const DeviceImageRecord* imageRecord, const PaintDescriptor* raster,
                        ImageFetchRecord* record)
{
    record->fetch = nullptr;
    if (!item || !item->source || !item->matrix)
        return;
    record->device = *imageRecord;
    if (deviceImageParam(&record->device, kParamBitsPerPixel) == 0) {
        // A device whose set-up chose no image words plans by its raster;
        // without one (a band device before its page has rasters) there is
        // nothing to plan by, and the samples go as they are.
        if (!raster)
            return;
        imageDeviceRecordFromDescriptor(raster, &record->device);
    }
    record->item = item;
    ImageItemRecords& rec = record->records;
    imageItemRecordsBuild(item, deviceImageParam(&record->device, kParamColourModel), record->selector, &rec);
    rec.src.overlap = 1;
    ImageFetchProc fetch = nullptr;
    ImageFetchState state{};
    imageSourceSetup(&rec.op, &record->device, &fetch, &state, 0);
    if (!fetch)
        return;
    record->args = state;
    record->overlap = rec.src.overlap > 0 ? rec.src.overlap : 0;
    record->fetch = preparedFetch;
}
