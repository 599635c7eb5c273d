/*
 * Makes and shares a reference-counted copy of a rendering record. The body is copied flat, cut
 * loose from what the source owns, and then given its own strings and tables under an error frame.
 * The returned offset is what holding and releasing work on, and each hold needs one release.
 */
#include "interp/image/colour/imageRenderingCopy.h"

#include <cstring>

#include "interp/colour/cie.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/image/colour/colourRendering.h"

namespace {

// The RenderTable's strings and their pointer array in one block, as
// colourRenderingBodyFree frees it.
void renderTableCopy(const ColourRenderingBody* from, ColourRenderingBody* to)
{
    const std::uint8_t* const* strings = renderTableStrings(from);
    std::uint32_t count = std::uint32_t(from->na);
    // With na = 2, nb = nc = 2 and 3 outputs, each string has 12 bytes, and the block is two
    // pointers followed by 24 bytes. The sums are 64-bit so that the limit test sees the true
    // size.
    std::uint64_t bytes = std::uint64_t(from->nb) * std::uint64_t(from->nc) * from->outputs;
    std::uint64_t total = count * sizeof(std::uint8_t*) + count * bytes;
    if (total > 0x7FFFFFFFu)
        raiseLimitCheck();
    void* block = memAlloc(std::uint32_t(total));
    if (!block)
        raiseLimitCheck();
    auto** pointers = static_cast<const std::uint8_t**>(block);
    auto* data = static_cast<std::uint8_t*>(block) + count * sizeof(std::uint8_t*);
    for (std::uint32_t i = 0; i < count; ++i, data += bytes) {
        std::memcpy(data, strings[i], bytes);
        pointers[i] = data;
    }
    to->renderTable = arenaOff(block);
}

} // namespace

std::uint32_t imageRenderingCopy(const ColourRenderingBody* rendering, ColourSpaceDescriptor* space,
                                 const SampledTransfer* transfer, const float* decode, std::int32_t destination)
{
    auto* r = static_cast<ColourRenderingRecord*>(memAlloc(sizeof(ColourRenderingRecord)));
    if (!r)
        raiseLimitCheck();
    r->refCount = 1;
    r->body = *rendering;
    // These still refer to the source's blocks. Without clearing them, the release after an error
    // would free what the source owns.
    r->body.tables = 0;
    r->body.renderTable = 0;
    r->body.dictionary = NullObject;
    ErrorFrame frame;
    if (frame.protect([&] {
            if (rendering->renderTable)
                renderTableCopy(rendering, &r->body);
            colourTablesBuildOrExact(space, &r->body, transfer, decode, destination);
        })) {
        colourRenderingRelease(&r->body);
        memFree(r);
        frame.reraise();
    }
    return arenaOff(r);
}

void imageRenderingHold(std::uint32_t record)
{
    if (ColourRenderingRecord* r = colourRenderingAt(record))
        r->refCount += 1;
}

void imageRenderingRelease(std::uint32_t record)
{
    ColourRenderingRecord* r = colourRenderingAt(record);
    // An absent record or a count already at 0 is ignored, so the count cannot wrap.
    if (!r || r->refCount == 0 || --r->refCount != 0)
        return;
    colourRenderingRelease(&r->body);
    memFree(r);
}
