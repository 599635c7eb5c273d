// The page codec: the codes of its stream byte for byte, the page framing,
// compress-then-expand on real pages, the expander's handling of damaged
// streams, and the lossy stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "output/codec/codecEncode.h"
#include "output/codec/codecParse.h"
#include "output/codec/nibble.h"
#include "output/codec/pageCodec.h"
#include "console.h"
#include "support/rasterTable.h"
#include "testPages.h"

namespace pageCodecTest {
namespace {

// Bit-exact expectations need the nibble order of the stream: an even index takes the high half of
// its byte, an odd one the low half, so the byte 0xB7 reads "B7". from and to count nibbles, not
// bytes, and to is excluded; from == to gives an empty string.
std::string hexNibbles(const std::uint8_t* buf, std::uint64_t from, std::uint64_t to)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint64_t i = from; i < to; ++i)
        s += digits[(buf[i / 2] >> (i % 2 ? 0 : 4)) & 0xF];
    return s;
}

// Each pair is a colour and a repeat count. Neighbouring pairs of one colour simply join into a
// longer run.
std::vector<std::uint32_t> runs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> list)
{
    std::vector<std::uint32_t> px;
    // insert takes the count before the value, the reverse of the order in the pair.
    for (auto [colour, n] : list)
        px.insert(px.end(), n, colour);
    return px;
}

// The codes of two lines written one after the other: the first line's and
// the second's, each with its EOS and pad nibble.
struct TwoLines {
    std::string first, second;
};
// One encoder codes both lines after a single startPage, so the second line is coded against the
// first. Tests that look only at the first line pass an empty second one.
TwoLines encodeTwo(const std::vector<std::uint32_t>& l0, const std::vector<std::uint32_t>& l1, bool mono = false)
{
    std::vector<std::uint8_t> buf(1 << 16);
    NibWriter w;
    // The writer is given its room in 4-byte words, hence the division of the byte count.
    nibWriterStart(w, buf.data(), std::uint32_t(buf.size() / 4));
    LineEncoder e;
    e.w = &w;
    e.mono = mono;
    e.startPage();
    e.encodeLine(l0.data(), std::uint32_t(l0.size()));
    // A line's codes end on a whole byte: B7F8 is 4 nibbles and needs no pad, BA0F8 is 5 and gets
    // a 0. The second line's text therefore starts at a fresh byte.
    std::uint64_t mid = w.at.nibbles();
    e.encodeLine(l1.data(), std::uint32_t(l1.size()));
    std::uint64_t end = w.at.nibbles();
    // Both positions are taken before the flush, so anything it adds to complete the word stays
    // out of the returned text. It has to come before the buffer is read back.
    nibFlushWord(w);
    return {hexNibbles(buf.data(), 0, mid), hexNibbles(buf.data(), mid, end)};
}

// Four different bytes in each colour, so a swapped or dropped byte shows in the expected hex.
constexpr std::uint32_t A = 0x11223344, B = 0x55667788, C = 0x99AABBCC;

// The expected codes give the run forms: lengths 1 to 8 are the nibble n - 1; 9 to 24 are A and
// the nibble n - 9; up to 264 FA and the byte n - 9; above that FB and 16 bits of n - 9. For width
// 7000 the run is 6999, 6990 is 0x1B4E, so the line reads B, FB, 1B4E, then F8 for the line's end
// and a pad 0. The widths sit on both sides of each step.
TEST(PageCodecCodes, RunLengthsTakeTheShortestForm)
{
    // A line equal to the line above is Diff and RL(width - 1).
    struct Case {
        std::uint32_t width;
        const char* second;
    } cases[] = {
        {9, "B7F8"},           // RL(8): one nibble
        {10, "BA0F80"},        // RL(9)
        {25, "BAFF80"},        // RL(24)
        {26, "BFA10F80"},      // RL(25)
        {265, "BFAFFF80"},     // RL(264)
        {266, "BFB0100F80"},   // RL(265)
        {7000, "BFB1B4EF80"},  // RL(6999)
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> line(c.width, A);
        TwoLines t = encodeTwo(line, line);
        EXPECT_EQ(t.second, c.second) << "width " << c.width;
    }
}

// With no line above to refer to, each run must state its colour: E and the colour, then a run
// length for the remaining pixels. 30 white pixels give RL(29), and 29 - 9 = 20 is 0x14, hence
// FA14.
TEST(PageCodecCodes, FirstLineHasNoCodesOfTheLineAbove)
{
    // A white first line is CSet 0 and RL(W - 1); one pixel is a bare CSet;
    // a run of 8 is CSet and the nibble 6.
    EXPECT_EQ(encodeTwo(std::vector<std::uint32_t>(30, 0), {}).first, "E00000000FA14F80");
    EXPECT_EQ(encodeTwo(runs({{A, 1}, {B, 1}, {A, 1}}), {}).first, "E11223344E55667788E11223344F80");
    EXPECT_EQ(encodeTwo(runs({{B, 8}}), {}).first, "E556677886F8");
    // Even where the first line matches the colour-0 line above.
    EXPECT_EQ(encodeTwo(runs({{0, 4}, {A, 12}}), {}).first, "E000000002E11223344A2F80");
    // A black-only page carries 8-bit colours.
    EXPECT_EQ(encodeTwo(std::vector<std::uint32_t>(10, 0x80), {}, true).first, "E80A0F80");
}

// B, C and D take their colour from the line above: B from the pixel above, C from above the run's
// first pixel, D from above its last. C and D carry a nibble of length - 2, so they reach from 2
// to 17 pixels: CA is 12 and CF is 17, which is why the run of 30 needs a further RL(13), A4. In
// the third case the pixel above the fifth position is already A, so D3 codes all 5 pixels though
// the first 3 lie under B.
TEST(PageCodecCodes, RunsAgainstTheLineAbove)
{
    struct Case {
        const char* what;
        std::vector<std::uint32_t> above, line;
        const char* codes;
    } cases[] = {
        {"12 pixels over a run of 4 of their colour: DiffLeft 12", runs({{A, 4}, {B, 26}}), runs({{A, 12}, {B, 18}}),
         "CABA8F80"},
        {"30 pixels over a run of 4: DiffLeft 17 and RL(13)", runs({{A, 4}, {B, 36}}), runs({{A, 30}, {B, 10}}),
         "CFA4BA0F80"},
        {"5 pixels whose last 2 lie over their colour: DiffR 5", runs({{B, 3}, {A, 17}}), runs({{A, 5}, {C, 15}}),
         "D3E99AABBCCA5F80"},
        {"10 pixels, 4 to 6 over their colour: DiffR 6 and RL(4)", runs({{B, 3}, {A, 3}, {C, 24}}),
         runs({{A, 10}, {C, 20}}), "D43BAAF8"},
        {"a run of 1 pixel is a bare CSet", runs({{A, 4}, {B, 4}}), runs({{A, 4}, {C, 1}, {B, 3}}),
         "B2E99AABBCCB1F80"},
        {"18 and more pixels of a new colour: CSet and RL", runs({{A, 20}}), runs({{B, 20}}), "E55667788AAF80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeTwo(c.above, c.line).second, c.codes) << c.what;
}

// The limits are checked from both sides: 7000 by 10800 is accepted, one pixel or one line more is
// refused, and so is a width of 0. The small buffer is no obstacle at this point, as opening a
// page does not ask for room for all its lines.
TEST(PageCodecPages, PageSizesAndPageRecords)
{
    std::vector<std::uint8_t> buf(1 << 16);
    struct Case {
        std::uint32_t width, height;
        int result;
    } cases[] = {{7000, 10800, kAcsOk}, {7001, 10, kAcsBadParams}, {10, 10801, kAcsBadParams}, {0, 10, kAcsBadParams}};
    for (const Case& c : cases) {
        CodecPageParams p;
        p.pixelsPerLine = c.width;
        p.lines = c.height;
        p.buffer = buf.data();
        p.sizeWords = p.maxSizeWords = std::uint32_t(buf.size() / 4);
        // Stays 0 when the page is refused, which is how the code below knows whether there is a
        // page to delete.
        int h = 0;
        EXPECT_EQ(acs_CompPageInit(&p, &h), c.result) << c.width << " x " << c.height;
        if (h) {
            EXPECT_EQ(acs_CompPageDelete(h), kAcsOk);
        }
    }
    EXPECT_EQ(acs_CompPageInit(nullptr, nullptr), kAcsNoHandle);

    CodecPageParams p;
    p.pixelsPerLine = 8;
    p.lines = 1;
    p.buffer = buf.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(buf.size() / 4);
    std::vector<int> handles;
    // Sixteen pages can be open at once and the seventeenth is refused. The records are shared by
    // all callers, so a test that leaves a page open takes one from the tests after it.
    for (int i = 0; i < 16; ++i) {
        int h = 0;
        ASSERT_EQ(acs_CompPageInit(&p, &h), kAcsOk);
        handles.push_back(h);
    }
    int h17 = 0;
    EXPECT_EQ(acs_CompPageInit(&p, &h17), kAcsNoPage);
    // A deleted handle is dead at once, and its record is the one the next page gets, since it is
    // the only free one.
    EXPECT_EQ(acs_CompPageDelete(handles[3]), kAcsOk);
    EXPECT_EQ(acs_CompPageDelete(handles[3]), kAcsNoHandle);
    EXPECT_EQ(acs_CompPageInit(&p, &h17), kAcsOk);
    EXPECT_EQ(h17, handles[3]);
    // The reopened page has the same handle as handles[3], so this loop closes it too.
    for (int h : handles)
        acs_CompPageDelete(h);
    // Handles just outside the range 1 to 16 must be refused before they are used to find a
    // record.
    EXPECT_EQ(acs_CompPageBand(0, buf.data(), 1), kAcsNoHandle);
    EXPECT_EQ(acs_CompPageDone(17, nullptr), kAcsNoHandle);
}

// The padding is never less than 4 bytes, so a length already on the boundary still grows: 12
// becomes 16, but 16 becomes 32. In the page streams F9 marks the page's end, and the 1-bits after
// it fill the last word: the colour page has 22 nibbles up to there and gets FF, the black-only
// one has 12 and gets FFFF.
TEST(PageCodecPages, PageEndsWithEopFillAndTrailingNops)
{
    // Trailing NOPs: 4 to 19 bytes up to a 16-byte boundary.
    for (std::uint32_t length = 4; length <= 64; length += 4) {
        // 128 bytes leave room for the longest length tried, 64, and its padding.
        std::vector<std::uint8_t> b(128, 0);
        std::uint32_t padded = fillTrailingNops(b.data(), length);
        EXPECT_EQ(padded % 16, 0u) << length;
        EXPECT_GE(padded - length, 4u) << length;
        EXPECT_LE(padded - length, 19u) << length;
        EXPECT_TRUE(std::all_of(b.begin() + length, b.begin() + padded, [](std::uint8_t v) { return v == 0xFF; }));
    }
    // A page of two lines: the codes, EOP, then 1-bits to the word's end.
    struct Case {
        std::uint32_t width;
        const char* stream;
    } cases[] = {
        {10, "E11223344A0F80BA0F80F9FF"}, // EOP lands mid-word
        {9, "E117F8B7F8F9FFFF"},            // black-only: 8-bit colours
    };
    for (const Case& c : cases) {
        // The width doubles as the selector of the case's kind; changing a width in the table can
        // change the pixel size as well.
        bool mono = c.width == 9;
        std::vector<std::uint8_t> band(std::size_t(c.width) * (mono ? 1 : 4) * 2);
        for (std::size_t i = 0; i < band.size(); i += mono ? 1 : 4) {
            if (mono)
                band[i] = 0x11;
            else
                storeWordBE(band.data() + i, A);
        }
        std::vector<std::uint8_t> buf(256, 0);
        CodecPageParams p;
        p.pixelsPerLine = c.width;
        p.lines = 2;
        p.colourKind = mono ? kColourKindMono : kColourKindColour;
        p.buffer = buf.data();
        p.sizeWords = 64;
        p.maxSizeWords = 1 << 20;
        int h = 0;
        ASSERT_EQ(acs_CompPageInit(&p, &h), kAcsOk);
        ASSERT_EQ(acs_CompPageBand(h, band.data(), 1), kAcsOk);
        EXPECT_EQ(acs_CompPageDone(h, nullptr), kAcsFailed) << "a page end before all lines";
        // The refused page end has not closed the page: its second line is still accepted, and the
        // end then succeeds.
        ASSERT_EQ(acs_CompPageBand(h, band.data() + band.size() / 2, 1), kAcsOk);
        CodecPageResult r;
        ASSERT_EQ(acs_CompPageDone(h, &r), kAcsOk);
        EXPECT_EQ(r.highestLevel, -1);
        // usedWords counts 4-byte words, 8 nibbles each, so the comparison covers the fill after
        // the page's end too.
        EXPECT_EQ(hexNibbles(buf.data(), 0, std::uint64_t(r.usedWords) * 8), c.stream);
        acs_CompPageDelete(h);
    }
}

// ---- Compress, then expand -------------------------------------------------

struct Compressed {
    std::vector<std::uint8_t> buffer;
    CodecPageResult result;
    int status = kAcsOk; // the first result other than 1
};

// Runs a whole page through init, bands, done and delete, and stops at the first call that fails.
// The stream lies in the returned buffer and not in the page record, so it can be expanded after
// the delete. A maxBytes of 0 means room to spare; any other value is the exact budget that forces
// the lossy stage.
Compressed compressPage(const RasterPage& page, std::uint32_t bandHeight, std::uint32_t maxBytes = 0)
{
    Compressed c;
    std::size_t raw = page.bytes.size() + 4096;
    // Room for a stream longer than the raw page, so that incompressible pages do not turn lossy
    // for want of space. A colour page of 1600 by 1000 has 6,400,000 bytes and gets 8,105,120.
    c.buffer.assign(maxBytes ? maxBytes : raw + raw / 4 + 100000, 0);
    CodecPageParams p;
    p.pixelsPerLine = page.width;
    p.lines = page.height;
    p.colourKind = page.mono ? kColourKindMono : kColourKindColour;
    p.buffer = c.buffer.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(c.buffer.size() / 4);
    int h = 0;
    c.status = acs_CompPageInit(&p, &h);
    // No page was opened, so there is none to delete.
    if (c.status != kAcsOk)
        return c;
    for (std::uint32_t y = 0; y < page.height && c.status == kAcsOk; y += bandHeight) {
        std::uint32_t lines = std::min(bandHeight, page.height - y);
        // The band buffer holds bandHeight lines; only the page's are used.
        std::vector<std::uint8_t> band(page.stride() * bandHeight, 0xA5);
        std::memcpy(band.data(), page.bytes.data() + page.stride() * y, page.stride() * lines);
        c.status = acs_CompPageBand(h, band.data(), lines);
    }
    if (c.status == kAcsOk)
        c.status = acs_CompPageDone(h, &c.result);
    // Done after a failure too, to give the record back. Its result is not stored, so that status
    // keeps the first failure.
    acs_CompPageDelete(h);
    return c;
}

// Expands straight from the stream, without a page handle. The output starts as 0x5A, so lines the
// expander leaves out do not pass for zeros; the count of complete lines goes to lines if the
// caller wants it.
std::vector<std::uint8_t> expand(const Compressed& c, const RasterPage& page, std::uint32_t* lines = nullptr)
{
    std::vector<std::uint8_t> out(page.bytes.size(), 0x5A);
    std::uint32_t n = expandPage(c.buffer.data(), std::uint64_t(c.result.usedWords) * 4, page.width, page.height,
                                 page.mono ? kColourModelMono : kColourModelColour, out.data());
    if (lines)
        *lines = n;
    return out;
}

struct PageCase {
    PageKind kind;
    bool mono;
    const char* name;
};
const PageCase kPages[] = {
    {PageKind::Text, false, "text, colour"},       {PageKind::Text, true, "text, black-only"},
    {PageKind::LineArt, false, "line art, colour"}, {PageKind::LineArt, true, "line art, black-only"},
    {PageKind::Photo, false, "photo, colour"},      {PageKind::Photo, true, "photo, black-only"},
    {PageKind::Ramp, false, "ramp, colour"},        {PageKind::Ramp, true, "ramp, black-only"},
};

// The same page must come back whatever the band height, as the coder has to carry the line above
// from one band into the next. Both heights leave a short last band of 1000 lines: 104 and 232.
TEST(PageCodecRoundTrip, RealPagesComeBackByteForByte)
{
    // 1000 lines: 7 bands of 128 and a short one, 3 of 256 and a short one.
    for (const PageCase& pc : kPages) {
        RasterPage page = testPage(pc.kind, 1600, 1000, pc.mono);
        ASSERT_EQ(page.height, 1000u) << pc.name;
        for (std::uint32_t band : {128u, 256u}) {
            Compressed c = compressPage(page, band);
            ASSERT_EQ(c.status, kAcsOk) << pc.name << ", bands of " << band;
            EXPECT_EQ(c.result.highestLevel, -1) << pc.name;
            EXPECT_LT(std::size_t(c.result.usedWords) * 4, page.bytes.size()) << pc.name << " did not compress";
            std::uint32_t lines = 0;
            std::vector<std::uint8_t> back = expand(c, page, &lines);
            EXPECT_EQ(lines, page.height) << pc.name;
            EXPECT_TRUE(back == page.bytes) << pc.name << ", bands of " << band;
        }
    }
}

TEST(PageCodecRoundTrip, RasterTableComesBackWheneverReportedLossless)
{
    // Each raster with room to spare comes back byte for byte at no lossy
    // level; squeezed into its buffer's reserve and 40% of that stream it is
    // re-coded at a lossy level, which the result reports (or fails).
    const std::uint8_t material[] = {0x17, 0x9F, 0x4A, 0x23, 0xC5, 0x60, 0x3E, 0x81, 0x52, 0x0B, 0xEF, 0x76};
    for (int k = 0; k < kRasterKinds; ++k) {
        for (bool mono : {false, true}) {
            RasterKind kind = RasterKind(k);
            // A small fixed page and a fixed seed and material keep each run the same, so a
            // failure can be repeated.
            RasterPage page = rasterPage(kind, 700, 240, mono, 7, material, sizeof material);
            std::string what = std::string(rasterKindName(kind)) + (mono ? ", black-only" : ", colour");
            Compressed lossless = compressPage(page, 64);
            ASSERT_EQ(lossless.status, kAcsOk) << what;
            EXPECT_EQ(lossless.result.highestLevel, -1) << what;
            EXPECT_TRUE(expand(lossless, page) == page.bytes) << what;

            // The stream is cut to whole hundreds of bytes before the 40% is taken: 12,345 bytes
            // give 123 * 40 = 4920 beyond the reserve.
            std::uint32_t room = kFitReserve + lossless.result.usedWords * 4 / 100 * 40;
            Compressed squeezed;
            {
                // The lossy stage prints. The capture ends with this block, so the messages of the
                // checks below reach the console.
                CaptureStdout out;
                squeezed = compressPage(page, 64, room);
            }
            // Some rasters cannot be brought under the budget at all. That is accepted, but only
            // with this one result.
            if (squeezed.status != kAcsOk) {
                EXPECT_EQ(squeezed.status, kAcsCannotFit) << what;
                continue;
            }
            EXPECT_GE(squeezed.result.highestLevel, 0) << what << ": the budget forces a lossy level";
            EXPECT_LE(std::size_t(squeezed.result.usedWords) * 4, room) << what;
            std::uint32_t lines = 0;
            std::vector<std::uint8_t> back = expand(squeezed, page, &lines);
            EXPECT_EQ(lines, page.height) << what;
            // The check of the level above does not stop the test, so a page reported lossless
            // still gets here and is then held to its exact bytes.
            if (squeezed.result.highestLevel < 0) {
                EXPECT_TRUE(back == page.bytes) << what << ": reported lossless";
            }
        }
    }
}

// Here the page record itself is read back, so the order matters: all lines in, page end, then the
// expander's init on the same handle, and the delete only after the last band. 300 lines come back
// as 128, 128 and 44, written one after another into a single buffer.
TEST(PageCodecRoundTrip, OpenPageExpandsBandByBand)
{
    RasterPage page = testPage(PageKind::Text, 1200, 300, false);
    std::vector<std::uint8_t> buf(page.bytes.size());
    CodecPageParams p;
    p.pixelsPerLine = page.width;
    p.lines = page.height;
    p.buffer = buf.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(buf.size() / 4);
    int h = 0;
    ASSERT_EQ(acs_CompPageInit(&p, &h), kAcsOk);
    ASSERT_EQ(acs_CompPageBand(h, page.bytes.data(), page.height), kAcsOk);
    ASSERT_EQ(acs_CompPageDone(h, nullptr), kAcsOk);
    ASSERT_EQ(acs_DecompPageInit(h), kAcsOk);
    std::vector<std::uint8_t> back(page.bytes.size());
    for (std::uint32_t y = 0; y < page.height; y += 128)
        ASSERT_EQ(acs_DecompPageBand(h, back.data() + page.stride() * y, std::min(128u, page.height - y)), kAcsOk);
    EXPECT_EQ(acs_DecompPageRT(h), kAcsOk);
    EXPECT_EQ(acs_DecompPageDone(h), kAcsOk);
    EXPECT_TRUE(back == page.bytes);
    {
        CaptureStdout out;
        EXPECT_EQ(acs_DecompPageBand(h, back.data(), 1), kAcsFailed) << "past the page's end";
    }
    acs_CompPageDelete(h);
    EXPECT_EQ(acs_DecompPageInit(h), kAcsNoHandle);
}

// ---- The expander on damaged streams ----------------------------------------

// A stream given as hex nibbles, expanded to lines of width pixels.
struct Expanded {
    std::uint32_t lines;
    std::vector<std::uint32_t> pixels;
    std::string console;
};
// Expands a hand-written stream and checks the edges of both buffers. Only the padded stream's own
// length is handed over, not the 0xEE bytes after it, and 16 guard bytes of 0x77 follow the
// pixels.
Expanded expandHex(const std::string& hex, std::uint32_t width, std::uint32_t height, bool mono = false)
{
    std::string h = hex;
    // Fills up the last word with F, as a real page's end does.
    while (h.size() % 8)
        h += 'F';
    std::vector<std::uint8_t> data(h.size() / 2 + 64, 0xEE); // bytes beyond the stream must not be read
    for (std::size_t i = 0; i < h.size(); i += 2)
        data[i / 2] = std::uint8_t(std::stoul(h.substr(i, 2), nullptr, 16));
    std::size_t bpp = mono ? 1 : 4;
    std::vector<std::uint8_t> out(std::size_t(width) * height * bpp + 16, 0x77);
    Expanded e;
    {
        CaptureStdout cap;
        e.lines = expandPage(data.data(), h.size() / 2, width, height, mono ? kColourModelMono : kColourModelColour,
                             out.data());
        e.console = cap.text();
    }
    // Black-only pixels are single bytes, colour ones are 4 bytes with the highest first; both
    // become one 32-bit value, so the cases can share the type of their expected pixels.
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        e.pixels.push_back(mono ? out[i] : loadWordBE(out.data() + 4 * i));
    EXPECT_TRUE(std::all_of(out.end() - 16, out.end(), [](std::uint8_t v) { return v == 0x77; }))
        << "written beyond the page";
    return e;
}

// Damage must stay within its line. In the second case FA20 is RL(0x20 + 9) = RL(41), so the run
// would cover 42 pixels of a line of 4: four are written, and the next line starts cleanly after
// F8 and its pad. In the copy case B, D1 and C0 stand for 1, 3 and 2 pixels, with D1 taking its
// colour from above its last pixel, hence one A and five B.
TEST(PageExpander, DamagedAndUnusualStreams)
{
    struct Case {
        const char* what;
        const char* stream;
        std::uint32_t width, height;
        std::vector<std::uint32_t> pixels;
        const char* console;
    } cases[] = {
        {"a line that ends early is completed with colour 0", "E112233441F80", 6, 1, runs({{A, 3}, {0, 3}}), ""},
        {"a run past the line's end writes nothing beyond it; the next line is unaffected",
         "E11223344FA20F80" "E556677881F80", 4, 2, runs({{A, 4}, {B, 3}, {0, 1}}), ""},
        {"0x9 is skipped, 0xFF is skipped", "E112233449FF1F80", 3, 1, runs({{A, 3}}), ""},
        {"0xFC ends the line after a report", "E112233440FC4F8", 3, 1, runs({{A, 2}, {0, 1}}),
         "exp_PA: Unsupported opcode: fc\n"},
        {"SetX is reported and skipped", "E11223344800F0000" "0F8", 3, 1, runs({{A, 2}, {0, 1}}),
         "exp_PA: SetX unsupported for SDSO\nexp_PA: SetX unsupported for SDSO\n"},
        {"Diff, DiffLeft, DiffR copy the line above", "E112233441E556677881F8" "BD1C0F80", 6, 2,
         runs({{A, 3}, {B, 3}, {A, 1}, {B, 5}}), ""},
        {"a DiffR reaching past the line's end writes nothing: the pixels above stay", "E112233440F8" "DFF8", 2, 2,
         runs({{A, 4}}), ""},
        {"a black-only page is read byte by byte", "E7F1F8" "B2F8", 3, 2, runs({{0x7F, 3}, {0x7F, 3}}), ""},
    };
    for (const Case& c : cases) {
        // The description also selects the mode: a case with "black-only" in its text is read with
        // 8-bit colours, so rewording it can change the test.
        bool mono = std::string(c.what).find("black-only") != std::string::npos;
        Expanded e = expandHex(c.stream, c.width, c.height, mono);
        EXPECT_EQ(e.lines, c.height) << c.what;
        EXPECT_EQ(e.pixels, c.pixels) << c.what;
        EXPECT_EQ(e.console, c.console) << c.what;
    }
}

TEST(PageExpander, ShortStreamEndsWithTheReport)
{
    // Two lines asked for, one given: the second line runs out of data.
    Expanded e = expandHex("E112233442F80", 3, 2);
    // Only lines that were completed count; the second one had begun but reached no end code.
    EXPECT_EQ(e.lines, 1u);
    EXPECT_EQ(e.console, "nib_FillProcStub: Unexpected stream end\n");
    // A colour cut in the middle of its argument.
    e = expandHex("E1122", 3, 1);
    // The five nibbles are filled up to eight, which leaves 7 digits after the E where a colour
    // needs 8, so the data ends inside the colour.
    EXPECT_EQ(e.lines, 0u);
    EXPECT_EQ(e.console, "nib_FillProcStub: Unexpected stream end\n");
}

// The buffer holds two words and reading starts at offset 1, so one word, 8 nibbles, is left
// whatever length is asked for. Offset plus length is 3 for the first length, just past the end;
// for the others the sum wraps to 0 in 32 or 64 bits and would pass a plain comparison.
TEST(PageExpander, MemoryReaderStaysInsideItsBuffer)
{
    // A length that would wrap around is cut at the buffer's end.
    std::uint8_t data[8] = {0xE1, 0x12, 0x23, 0x34, 0x4F, 0xFF, 0xFF, 0xFF};
    for (std::uint64_t length : {std::uint64_t(2), std::uint64_t(0xFFFFFFFF), ~std::uint64_t(0)}) {
        NibReader r;
        nibReaderOnMemory(r, data, 2, 1, length);
        std::uint32_t n, count = 0;
        CaptureStdout cap;
        // Ends only because the reader reports the end of its data; the count then shows how far
        // it went.
        while (nibGet(r, n))
            ++count;
        EXPECT_EQ(count, 8u) << length;
        EXPECT_EQ(r.flags & kNibEnded, kNibEnded);
        EXPECT_EQ(cap.text(), "nib_FillProcStub: Unexpected stream end\n");
    }
}

// ---- The lossy stage --------------------------------------------------------

std::string mergedLine(const std::vector<std::uint32_t>& line, int row)
{
    std::vector<std::uint8_t> buf(4096);
    NibWriter w;
    nibWriterStart(w, buf.data(), 1024);
    LineEncoder e;
    e.w = &w;
    e.startPage();
    e.encodeMergedLine(line.data(), std::uint32_t(line.size()), mc_CompDesc(row));
    std::uint64_t end = w.at.nibbles();
    nibFlushWord(w);
    return hexNibbles(buf.data(), 0, end);
}

// The threshold is exclusive, 15 merges and 16 does not, while the length limit is inclusive and
// applies to the joined run. The merged colour is the average weighted by run lengths, and a
// merged run of 7 is coded as its colour and RL(6), the nibble 5.
TEST(PageCodecLossy, RowSixMergesNearRunsUpToEightPixels)
{
    const std::uint32_t X = 0x10203040;
    // Adds d to each of the four bytes. The values used here stay below 256, so no carry spills
    // into the next byte.
    auto plus = [](std::uint32_t c, std::uint32_t d) { return c + d * 0x01010101u; };
    auto avg = [&](std::uint32_t a, int na, std::uint32_t b, int nb) {
        std::uint32_t v = 0;
        for (int s = 0; s < 32; s += 8) {
            std::uint32_t ca = (a >> s) & 0xFF, cb = (b >> s) & 0xFF, n = std::uint32_t(na + nb);
            // Adding n / 2 rounds to the nearest value: 3 pixels of 0x10 and 4 of 0x1F give (48 +
            // 124 + 3) / 7 = 25, 0x19, where plain division would give 24.
            v |= ((ca * na + cb * nb + n / 2) / n) << s;
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", v);
        return std::string(hex);
    };
    // 3 and 4 pixels differing by 15: one run of 7 of their average.
    EXPECT_EQ(mergedLine(runs({{X, 3}, {plus(X, 15), 4}}), 6), "E" + avg(X, 3, plus(X, 15), 4) + "5F8");
    // By 16: two runs.
    EXPECT_EQ(mergedLine(runs({{X, 3}, {plus(X, 16), 4}}), 6), "E102030401E203040502F8");
    // 5 and 4 pixels: 9 is over the length limit of 8.
    EXPECT_EQ(mergedLine(runs({{X, 5}, {plus(X, 1), 4}}), 6), "E102030403E112131412F8");
    // Row 1's threshold is 8: a difference of 8 does not merge, 7 does.
    EXPECT_EQ(mergedLine(runs({{X, 2}, {plus(X, 8), 2}}), 1), "E102030400E182838480F8");
    // (2 * 0x10 + 2 * 0x17 + 2) / 4 = 20, so the first byte of the average is 0x14; the 4 pixels
    // are the colour and RL(3), the nibble 2.
    EXPECT_EQ(mergedLine(runs({{X, 2}, {plus(X, 7), 2}}), 1), "E" + avg(X, 2, plus(X, 7), 2) + "2F8");
    // Only one byte differs: it alone decides.
    EXPECT_EQ(mergedLine(runs({{X, 3}, {X + 15, 4}}), 6), "E" + avg(X, 3, X + 15, 4) + "5F8");
}

// The merge tests above and below rely on these limits, rows 1 and 6 in particular. Row 255
// expects the values of row 10, so a high row number must still give usable limits.
TEST(PageCodecLossy, LevelTableRows)
{
    struct Case {
        int row;
        std::int32_t threshold;
        std::uint16_t age, length;
    } cases[] = {{0, 32, 8, 8}, {1, 8, 8, 8}, {2, 32, 4, 4}, {4, 32, 4, 4}, {5, 16, 8, 8},
                 {6, 16, 8, 8}, {7, 16, 4, 4}, {9, 16, 4, 4}, {10, 32, 4, 4}, {255, 32, 4, 4}};
    for (const Case& c : cases) {
        MergeLevel l = mc_CompDesc(c.row);
        EXPECT_EQ(l.threshold, c.threshold) << c.row;
        EXPECT_EQ(l.ageLimit, c.age) << c.row;
        EXPECT_EQ(l.lengthLimit, c.length) << c.row;
    }
}

// The level is expected exactly, so it depends on the test page, the percentage and the coder
// together: a change in how well the coder compresses can move it.
TEST(PageCodecLossy, SqueezedPageFitsAndExpandsToItsFullSize)
{
    struct Case {
        bool mono;
        int percent; // of the lossless stream, beyond the reserve
        int level;
    } cases[] = {{false, 60, 0}, {true, 60, 0}, {true, 15, 1}};
    for (const Case& k : cases) {
        RasterPage page = testPage(PageKind::Photo, 1400, 900, k.mono);
        Compressed lossless = compressPage(page, 128);
        ASSERT_EQ(lossless.status, kAcsOk);
        std::uint32_t room = kFitReserve + lossless.result.usedWords * 4 / 100 * k.percent;
        Compressed c;
        {
            CaptureStdout out;
            c = compressPage(page, 128, room);
        }
        std::string what = std::string(k.mono ? "black-only" : "colour") + " in " + std::to_string(k.percent) + "%";
        ASSERT_EQ(c.status, kAcsOk) << what;
        EXPECT_EQ(c.result.highestLevel, k.level) << what;
        EXPECT_LE(std::size_t(c.result.usedWords) * 4, room) << what;
        std::uint32_t lines = 0;
        std::vector<std::uint8_t> back = expand(c, page, &lines);
        EXPECT_EQ(lines, page.height) << what;
        // Lossy, but still the page: nearly every byte within a few levels.
        std::size_t close = 0;
        // A comparison counts as 1 or 0. For a colour page of 1400 by 900, 5,040,000 bytes, more
        // than 4,788,000 must lie within 48 of the original.
        for (std::size_t i = 0; i < back.size(); ++i)
            close += std::abs(int(back[i]) - int(page.bytes[i])) <= 48;
        EXPECT_GT(close, back.size() * 95 / 100) << what;
    }
}

// The raw page has 3,360,000 bytes and gets 20,000 beyond the reserve, under one percent, so even
// the lossy stage has to give up. It must say so in the result and on the console.
TEST(PageCodecLossy, PageThatCannotFitFails)
{
    RasterPage page = testPage(PageKind::Photo, 1400, 600, false);
    Compressed c;
    std::string console;
    {
        CaptureStdout out;
        c = compressPage(page, 128, kFitReserve + 20000);
        // Read while the object is alive; this ends the capture, and the text outlives it for the
        // check below.
        console = out.text();
    }
    EXPECT_EQ(c.status, kAcsCannotFit);
    EXPECT_NE(console.find("fit_CompressLossy"), std::string::npos) << console;
}

} // namespace

namespace {

// Works as mergedLine does, but with the row fixed at 6, a threshold of 16, and with the options
// set before the line is coded. quantised, if given, receives the encoder's count of quantised
// runs.
std::string mergedWithOptions(const std::vector<std::uint32_t>& line, int options, long* quantised = nullptr)
{
    std::vector<std::uint8_t> buf(4096);
    NibWriter w;
    nibWriterStart(w, buf.data(), 1024);
    LineEncoder e;
    e.w = &w;
    e.options = options;
    e.startPage();
    e.encodeMergedLine(line.data(), std::uint32_t(line.size()), mc_CompDesc(6));
    std::uint64_t end = w.at.nibbles();
    nibFlushWord(w);
    if (quantised)
        *quantised = e.quantised;
    return hexNibbles(buf.data(), 0, end);
}

// 0x12 + 8 = 0x1A is cut to 0x10, and in the same way 0x34, 0x56 and 0x78 become 0x30, 0x50 and
// 0x80. The second run starts with 0xF8, which is no multiple of 16, so it would show if that run
// were quantised as well.
TEST(PageCodecLossy, QuantisingAndYiqOptions)
{
    // Quantising: a short exact run has each component raised by 8 (below
    // 240) and cut to a multiple of 16; a run of 3 or more is left alone.
    long n = 0;
    EXPECT_EQ(mergedWithOptions(runs({{0x12345678, 2}, {0xF8F0E0D0, 5}}), kOptionQuantise, &n),
              "E103050800EF8F0E0D03F8");
    // Only the run of 2 counts, not the run of 5.
    EXPECT_EQ(n, 1);
    // YIQ: black alone may differ by the threshold itself (16), not by 17.
    EXPECT_EQ(mergedWithOptions(runs({{0x80808000, 3}, {0x80808010, 4}}), kOptionYiq), "E808080095F8");
    // Black is the low byte. At a difference of 16 the runs join to (0 * 3 + 16 * 4 + 3) / 7 = 9,
    // the 09 above; at 17 both keep their colours.
    EXPECT_EQ(mergedWithOptions(runs({{0x80808000, 3}, {0x80808011, 4}}), kOptionYiq), "E808080001E808080112F8");
}

// 7000 is 1166 cells of 6 pixels and 4 left over, so the last cell must be averaged over the
// pixels it has.
TEST(PageCodecLossy, WidestPageAveragesItsShortLastCell)
{
    // 7000 pixels: the last cell of a line at cell size 6 has 4 pixels.  A
    // busy black-only page squeezed until it needs pixel averaging; the
    // sanitizer sees any pixel touched beyond a line.
    RasterPage page;
    page.width = 7000;
    page.height = 48;
    page.mono = true;
    page.bytes.resize(page.stride() * page.height);
    // A fixed seed gives the same noise in each run, which the exact level expected below needs.
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < page.bytes.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // A ramp across the line, one step each 30 pixels, plus noise of 0 to 63. Neighbouring
        // pixels seldom match, so runs are short and merging them alone saves little. Sums above
        // 255 wrap, which only adds to the unrest at the right edge.
        page.bytes[i] = std::uint8_t((i % 7000) / 30 + ((seed >> 16) % 64));
    }
    Compressed lossless = compressPage(page, 16);
    ASSERT_EQ(lossless.status, kAcsOk);
    Compressed c;
    {
        CaptureStdout out;
        c = compressPage(page, 16, kFitReserve + lossless.result.usedWords * 4 / 100 * 30);
    }
    ASSERT_EQ(c.status, kAcsOk);
    EXPECT_EQ(c.result.highestLevel, 1);
    std::uint32_t lines = 0;
    // The pixels are not compared, as the page is lossy; what counts is that all lines expand
    // within a buffer of exactly the page's size.
    expand(c, page, &lines);
    EXPECT_EQ(lines, page.height);
}

} // namespace
} // namespace pageCodecTest
