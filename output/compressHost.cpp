/*
 * Joins the compression task to the page record and the frame-buffer allocator through a table of
 * function pointers. One translator copies a band's fields out of the record and the other stores
 * the finished page in it, so the task needs no knowledge of the record's layout. The task reaches
 * the table through compressHost().
 */
#include "output/compressHost.h"

#include "host/interp/frameBuffer.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "output/inkLimit.h"

namespace {

void readPageRecord(const PageRecord* page, CompressBandView* out)
{
    out->compress = compressedEngine(page->engine) ? 1 : 0;
    out->colourModel = page->engine.colorModel;
    out->bytesPerLine = page->engine.byteWidth;
    out->height = page->engine.pixelHeight;
    out->firstLine = page->raster.firstLine;
    out->bandHeight = page->engine.bandHeight;
    out->jobId = page->jobId;
    out->pageNumber = page->pageNumber;
    out->raster = page->raster.buffer;
}

void writePageRecord(PageRecord* page, const CompressPageOut& out)
{
    // The old raster pointer is overwritten, not freed, so that buffer must be given back before
    // this.
    page->raster.buffer = out.buffer;
    page->raster.size = std::int32_t(out.length);
    page->raster.lineCount = out.height;
    page->engine.bitsPerColor = 0;
    page->reserved9 = out.blackOnly;
    page->reserved15 = std::int32_t(out.ticks);
}

const CompressHost* current = &kCompressHost;

} // namespace

const CompressHost kCompressHost = {sizeof(PageRecord), readPageRecord, writePageRecord, S_GetCompBuffer,
                                    S_ReallocFrameBuffer, S_FreeFrameBuffer, S_FBGetMaxCompressionBufferSize,
                                    video_RenderDecompress, video_Cancel};

const CompressHost& compressHost() { return *current; }
// Keeps the pointer, not a copy, so the host must outlive its use.
void compressSetHost(const CompressHost* host) { current = host ? host : &kCompressHost; }
