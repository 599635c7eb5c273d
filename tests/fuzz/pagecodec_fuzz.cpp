// Compressed pages: the first four bytes give the page (width 1 to 512 from
// bytes 0 and 1, height 1 to 64 from byte 2, black-only when byte 3 is
// odd), the rest is the stream as the engine would receive it.  The page
// is expanded; every read must stay inside the stream and every write
// inside the page.  What it expands to is compressed again, and that
// stream must expand to the same page; squeezed into less room than that
// it must either fail or still give every line back.
//
// The same bytes also name a raster of the table the codec's tests use
// (kind from byte 4, width 1 to 700 from bytes 5 and 6, height 1 to 64
// from byte 7, black-only when byte 8 is odd, squeezed to byte 9's share
// of its stream; the bytes after them its pixels or their seed).  Whatever
// decodes from a page reported lossless equals the raster, with room to
// spare (where it must be lossless) and squeezed alike.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzSupport.h"
#include "output/codec/codecParse.h"
#include "output/codec/pageCodec.h"
#include "tests/support/rasterTable.h"

namespace {

struct Result {
    int status = kAcsOk;
    CodecPageResult page;
};

Result compress(const std::vector<std::uint8_t>& raster, std::uint32_t width, std::uint32_t height, bool mono,
                std::vector<std::uint8_t>& buffer)
{
    Result r;
    CodecPageParams p;
    p.pixelsPerLine = width;
    p.lines = height;
    p.colourKind = mono ? kColourKindMono : kColourKindColour;
    p.buffer = buffer.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(buffer.size() / 4);
    int h = 0;
    r.status = acs_CompPageInit(&p, &h);
    fuzz::check(r.status == kAcsOk, "a page of a valid size refused");
    r.status = acs_CompPageBand(h, raster.data(), height);
    if (r.status == kAcsOk)
        r.status = acs_CompPageDone(h, &r.page);
    fuzz::check(acs_CompPageDelete(h) == kAcsOk, "the page could not be released");
    return r;
}

int colourModelOf(bool mono) { return mono ? kColourModelMono : kColourModelColour; }

// A raster of the table through the codec: reported lossless, it comes
// back byte for byte.
void rasterRoundTrip(const std::uint8_t* data, std::size_t size)
{
    if (size < 10)
        return;
    RasterKind kind = RasterKind(data[4] % kRasterKinds);
    std::uint32_t width = 1 + ((data[5] | data[6] << 8) % 700);
    std::uint32_t height = 1 + data[7] % 64;
    bool mono = data[8] & 1;
    std::uint32_t seed = 0;
    for (std::size_t i = 10; i < size && i < 14; ++i)
        seed = seed << 8 | data[i];
    RasterPage raster = rasterPage(kind, width, height, mono, seed, data + 10, size - 10);

    std::vector<std::uint8_t> buffer(raster.bytes.size() * 2 + 200000);
    Result roomy = compress(raster.bytes, width, height, mono, buffer);
    fuzz::check(roomy.status == kAcsOk && roomy.page.highestLevel == -1, "a raster with room to spare went lossy");
    std::vector<std::uint8_t> back(raster.bytes.size(), 0x55);
    std::uint32_t lines = expandPage(roomy.page.buffer, std::uint64_t(roomy.page.usedWords) * 4, width, height,
                                     colourModelOf(mono), back.data());
    fuzz::check(lines == height && back == raster.bytes, "a page reported lossless did not come back");

    std::vector<std::uint8_t> tight(kFitReserve + std::size_t(roomy.page.usedWords) * 4 * (data[9] % 101) / 100 + 64);
    Result squeezed = compress(raster.bytes, width, height, mono, tight);
    if (squeezed.status != kAcsOk) {
        fuzz::check(squeezed.status == kAcsCannotFit, "an unexpected failure of a squeezed raster");
        return;
    }
    fuzz::check(squeezed.page.usedWords * 4 <= tight.size(), "a page longer than its buffer");
    std::fill(back.begin(), back.end(), 0x55);
    lines = expandPage(squeezed.page.buffer, std::uint64_t(squeezed.page.usedWords) * 4, width, height,
                       colourModelOf(mono), back.data());
    fuzz::check(lines == height, "a squeezed raster lost lines");
    fuzz::check(squeezed.page.highestLevel >= 0 || back == raster.bytes,
                "a squeezed page reported lossless did not come back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || size > 65536)
        return 0;
    std::uint32_t width = 1 + ((data[0] | data[1] << 8) % 512);
    std::uint32_t height = 1 + data[2] % 64;
    bool mono = data[3] & 1;
    std::size_t stride = mono ? width : std::size_t(width) * 4;

    // The stream in a buffer of exactly its size: the sanitizer sees any
    // read beyond it.
    std::vector<std::uint8_t> stream(data + 4, data + size);
    std::vector<std::uint8_t> page(stride * height + 8, 0x77);
    std::uint32_t lines = expandPage(stream.data(), stream.size(), width, height,
                                     mono ? kColourModelMono : kColourModelColour, page.data());
    fuzz::check(lines <= height, "more lines than the page has");
    for (std::size_t i = stride * height; i < page.size(); ++i)
        fuzz::check(page[i] == 0x77, "written beyond the page");
    page.resize(stride * height);

    std::vector<std::uint8_t> buffer(page.size() * 2 + 200000);
    Result first = compress(page, width, height, mono, buffer);
    fuzz::check(first.status == kAcsOk && first.page.highestLevel == -1, "a page with room to spare did not compress");
    std::vector<std::uint8_t> again(page.size(), 0x55);
    std::uint32_t back = expandPage(first.page.buffer, std::uint64_t(first.page.usedWords) * 4, width, height,
                                    mono ? kColourModelMono : kColourModelColour, again.data());
    fuzz::check(back == height && again == page, "compress then expand changed the page");

    // Squeezed: the budget leaves room for half the lossless stream.
    std::vector<std::uint8_t> tight(kFitReserve + first.page.usedWords * 2 + 64);
    Result squeezed = compress(page, width, height, mono, tight);
    if (squeezed.status == kAcsOk) {
        fuzz::check(squeezed.page.usedWords * 4 <= tight.size(), "a page longer than its buffer");
        back = expandPage(squeezed.page.buffer, std::uint64_t(squeezed.page.usedWords) * 4, width, height,
                          mono ? kColourModelMono : kColourModelColour, again.data());
        fuzz::check(back == height, "a lossy page lost lines");
        fuzz::check(squeezed.page.highestLevel >= 0 || again == page,
                    "a squeezed page reported lossless did not come back");
    } else {
        fuzz::check(squeezed.status == kAcsCannotFit, "an unexpected failure of a squeezed page");
    }
    rasterRoundTrip(data, size);
    return 0;
}
