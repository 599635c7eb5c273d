// Pages through the programming interface onto a host printer: the host
// page device made at start, pages rendered band by band (or as a frame)
// into the raster ring and handed to the host's render procedure, copypage
// and copies, the PageCRC line, page overlap, an interrupt while a page
// renders, and the default matrix the page set-up gives.  Each test starts
// an interpreter of its own (one a process).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/memory/arena.h"
#include "interp/device/renderRunBands.h"
#include "interp/roda.h"
#include "support/ownProcess.h"
#include "support/rodaPrinter.h"

namespace pageOutputTest {
namespace {

struct Band {
    std::int32_t firstLine, lineCount, copies, keep;
};

// What the host saw: the bands handed over and the pages they make.
struct Host {
    std::int32_t width = 0, height = 0, bytesPerLine = 0;
    std::vector<Band> bands;
    std::vector<std::vector<std::uint8_t>> pages;  // width x 4 bytes a row
    std::string errors, printed;
    int interruptAtBand = -1;
};
Host host;

void errorProc(std::int32_t, const char* text, std::int32_t length, std::intptr_t)
{
    host.errors.append(text, std::size_t(length));
}

void outputProc(const char* data, std::int32_t length, std::intptr_t)
{
    host.printed.append(data, std::size_t(length));
}

int render(RODADeviceDescription* d, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*, std::intptr_t)
{
    if (node) {
        host.bands.push_back({node->firstLine, node->lineCount, node->pageCountIncrement, node->keep});
        if (node->firstLine == 0)
            host.pages.emplace_back(std::size_t(d->pixelWidth) * 4 * std::size_t(d->pixelHeight), 0xEE);
        auto& page = host.pages.back();
        const auto* bytes = static_cast<const std::uint8_t*>(node->buffer);
        std::int32_t lines = std::min(node->lineCount, d->pixelHeight - node->firstLine);
        for (std::int32_t y = 0; y < lines; ++y)
            std::memcpy(&page[std::size_t(node->firstLine + y) * std::size_t(d->pixelWidth) * 4],
                        bytes + std::size_t(y) * std::size_t(d->byteWidth), std::size_t(d->pixelWidth) * 4);
        node->bandState = kRasterBandTaken;
        if (int(host.bands.size()) == host.interruptAtBand)
            RODAInterrupt();
    }
    if (next && next->bandState == kRasterBandHanded)
        next->bandState = kRasterBandTaken;
    return 0;
}

// The host's trays: the page's medium in each, or, when a test tells its
// own, those (a tray it leaves out does not answer).
const std::vector<RODATrayDetails>* toldTrays = nullptr;

int trayDetails(RODADeviceDescription* d, std::int32_t tray, RODATrayDetails* details)
{
    if (toldTrays) {
        if (tray < 0 || std::size_t(tray) >= toldTrays->size())
            return 0;
        *details = (*toldTrays)[std::size_t(tray)];
        return 1;
    }
    details->width = d->mediaWidth;
    details->height = d->mediaHeight;
    return 1;
}

// The printer: CMYK, 8 bits, 72 dpi (a point is a pixel), a page of
// 64 x 100 pixels in bands of 32 lines, two buffers.
RODADeviceDescription cmykPrinter(std::int32_t type)
{
    RODADeviceDescription d{};
    d.type = type;
    d.colorModel = 3;
    d.bitsPerColor = 8;
    d.resolutionX = d.resolutionY = 72;
    d.pixelWidth = 64;
    d.pixelHeight = 100;
    d.byteWidth = 64 * 4;
    d.mediaWidth = 64;
    d.mediaHeight = 100;
    d.bandHeight = type == 1 ? 32 : 100;
    d.numberOfBuffers = 2;
    d.inputTrays = 1;
    d.outputBins = 1;
    return d;
}

constexpr std::uint32_t kBlack = 0x000000FFu;
constexpr std::uint32_t kCyan = 0xFF000000u;
const char kMarkA[] = " 0 0 0 1 setcmykcolor 8 10 20 30 rectfill ";
const char kMarkB[] = " 1 0 0 0 setcmykcolor 36 50 20 30 rectfill ";

// Run-array output: each band buffer holds, for every line, runs of gray
// values that the host expands.  A page whose runs do not fit its band
// buffer fails alone: the job goes on and its next page prints.
std::vector<std::vector<std::uint8_t>> grayPages;

int renderRuns(RODADeviceDescription* d, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*, std::intptr_t)
{
    if (node) {
        host.bands.push_back({node->firstLine, node->lineCount, node->pageCountIncrement, node->keep});
        if (node->firstLine == 0)
            grayPages.emplace_back(std::size_t(d->pixelWidth) * std::size_t(d->pixelHeight), 0xEE);
        auto* bytes = static_cast<std::uint8_t*>(node->buffer);
        std::uint32_t storeAt;
        std::memcpy(&storeAt, bytes, 4);
        const auto* store = reinterpret_cast<const RunStore*>(bytes + storeAt);
        const auto* rows = reinterpret_cast<const RunRow*>(bytes + 8);
        std::int32_t lines = std::min(node->lineCount, d->pixelHeight - node->firstLine);
        for (std::int32_t y = 0; y < lines; ++y) {
            std::uint8_t* out = &grayPages.back()[std::size_t(node->firstLine + y) * std::size_t(d->pixelWidth)];
            std::uint32_t x = 0;
            runRowForEach(store, &rows[y], [&](std::uint32_t length, std::uint32_t value) {
                for (std::uint32_t k = 0; k < length && x < std::uint32_t(d->pixelWidth); ++k)
                    out[x++] = std::uint8_t(value);
            });
            EXPECT_EQ(x, std::uint32_t(d->pixelWidth)) << "a line's runs cover its width";
        }
        node->bandState = kRasterBandTaken;
    }
    if (next && next->bandState == kRasterBandHanded)
        next->bandState = kRasterBandTaken;
    return 0;
}

class PageOutputTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The interface initialises once a process.
        RUN_ALONE_UNLESS_ONLY();
        host = Host{};
        root = rodaDiskWithImage("vzt-pageout-");
    }

    void TearDown() override
    {
        toldTrays = nullptr;
        if (!root.empty())
            std::filesystem::remove_all(root);
        KernelTest::TearDown();
    }

    // A gray printer of 64 x 100 pixels whose bands are run arrays, each
    // page expanded into grayPages.
    void startGrayRunPrinter()
    {
        RODADeviceDescription d = cmykPrinter(1);
        d.colorModel = 0;
        d.byteWidth = 64;
        d.encoding = 1;
        grayPages.clear();
        start(d, false, renderRuns);
    }

    void start(const RODADeviceDescription& description, bool overlap = false,
               int (*renderProc)(RODADeviceDescription*, RasterBufferNode*, RasterBufferNode*, std::int32_t*,
                                 std::intptr_t) = render)
    {
        printer.start(description, overlap ? kRODAOptionPageOverlap : 0, errorProc, outputProc, renderProc,
                      trayDetails, host.errors);
        if (HasFatalFailure())
            return;
        host.width = description.pixelWidth;
        host.height = description.pixelHeight;
        host.bands.clear();
        host.pages.clear();
    }

    std::int32_t job(const std::string& text) { return RodaPrinter::job(text); }

    // The pixel of a page as C, M, Y, K in one word.
    static std::uint32_t pixel(const std::vector<std::uint8_t>& page, int x, int y)
    {
        const std::uint8_t* p = &page[(std::size_t(y) * std::size_t(host.width) + std::size_t(x)) * 4];
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }

    struct Square {
        int x0, y0, x1, y1;  // page points (= pixels), y up
        std::uint32_t ink;
    };

    // Inside every square its ink (the squares do not overlap), zeros away
    // from them; a pixel on a square's edge may go either way.
    static void expectSquares(const std::vector<std::uint8_t>& page, const std::vector<Square>& squares,
                              const std::string& what)
    {
        int wrong = 0;
        for (int y = 0; y < host.height; ++y)
            for (int x = 0; x < host.width; ++x) {
                int up = host.height - 1 - y;  // the pixel's row counted from the bottom
                std::uint32_t want = 0;
                bool edge = false;
                for (const Square& s : squares) {
                    bool inside = x > s.x0 && x < s.x1 - 1 && up > s.y0 && up < s.y1 - 1;
                    bool near = x >= s.x0 - 1 && x <= s.x1 && up >= s.y0 - 1 && up <= s.y1;
                    if (inside)
                        want = s.ink;
                    else if (near)
                        edge = true;
                }
                if (edge && want == 0)
                    continue;
                if (pixel(page, x, y) != want && ++wrong < 5)
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex << pixel(page, x, y)
                                  << ", wanted " << want;
            }
    }

    // copypage shows the page and keeps its marks for the next; NumCopies
    // renders a band page that many times, a frame once for the host to
    // copy.
    void copypageAndCopies(bool frame)
    {
        ASSERT_EQ(job(std::string(kMarkA) + "copypage" + kMarkB + "showpage"), kRODAOk) << host.errors;
        ASSERT_EQ(host.pages.size(), 2u);
        expectSquares(host.pages[0], {{8, 10, 28, 40, kBlack}}, "copypage");
        expectSquares(host.pages[1], {{8, 10, 28, 40, kBlack}, {36, 50, 56, 80, kCyan}}, "showpage after it");
        EXPECT_EQ(host.bands.front().keep, 1);
        EXPECT_EQ(host.bands.back().keep, 0);

        host.pages.clear();
        ASSERT_EQ(job(std::string("<< /NumCopies 3 >> setpagedevice") + kMarkB + "showpage"), kRODAOk) << host.errors;
        ASSERT_EQ(host.pages.size(), frame ? 1u : 3u);
        for (const auto& page : host.pages)
            expectSquares(page, {{36, 50, 56, 80, kCyan}}, "copy");
        EXPECT_EQ(host.bands.back().copies, frame ? 3 : 1);
    }

    // The interrupt comes as the page's first band reaches the host: the
    // second band, drawn with the top of the page's square, is dropped, and
    // the next job's page holds its own square alone, whoever clears the
    // buffers.
    void interruptedPageThenNext()
    {
        host.interruptAtBand = 1;
        job(std::string(kMarkA) + "showpage");
        // The band handed when the interrupt came is the page's last.
        EXPECT_EQ(host.bands.size(), 1u);
        host.interruptAtBand = -1;
        host.bands.clear();
        host.pages.clear();
        host.errors.clear();
        ASSERT_EQ(job(std::string(kMarkB) + "showpage"), kRODAOk) << host.errors;
        ASSERT_EQ(host.bands.size(), 4u);
        EXPECT_EQ(host.bands[0].firstLine, 0);
        expectSquares(host.pages.back(), {{36, 50, 56, 80, kCyan}}, "the next job's page");
    }

    std::filesystem::path root;
    RodaPrinter printer;
};


TEST_F(PageOutputTest, APageReachesTheHostBandByBandWithItsMarks)
{
    start(cmykPrinter(1));
    ASSERT_EQ(job(std::string(kMarkA) + kMarkB + "showpage"), kRODAOk) << host.errors;
    // A page of 100 lines in bands of 32: 32, 32, 32 and 4 lines.
    ASSERT_EQ(host.bands.size(), 4u);
    const std::int32_t first[] = {0, 32, 64, 96}, lines[] = {32, 32, 32, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(host.bands[std::size_t(i)].firstLine, first[i]);
        EXPECT_EQ(host.bands[std::size_t(i)].lineCount, lines[i]);
        EXPECT_EQ(host.bands[std::size_t(i)].keep, 0);
    }
    ASSERT_EQ(host.pages.size(), 1u);
    expectSquares(host.pages[0], {{8, 10, 28, 40, kBlack}, {36, 50, 56, 80, kCyan}}, "page");
    EXPECT_EQ(host.errors, "");
}

TEST_F(PageOutputTest, BandPagesCarryCopypageMarksOnAndRenderEachCopy)
{
    start(cmykPrinter(1));
    copypageAndCopies(false);
}

// A frame printer: marks go straight into the current buffer, copypage
// carries the picture on into the next one.
TEST_F(PageOutputTest, FramePagesCarryCopypageMarksOnAndRenderEachCopy)
{
    start(cmykPrinter(0));
    copypageAndCopies(true);
}

// The sum of a page as the PageCRC line gives it: each big-endian word of
// each row added, the sum rotated right by one.
std::uint32_t pageChecksum(const std::vector<std::uint8_t>& page)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 <= page.size(); i += 4) {
        sum += std::uint32_t(page[i]) << 24 | std::uint32_t(page[i + 1]) << 16 | std::uint32_t(page[i + 2]) << 8 |
               page[i + 3];
        sum = (sum >> 1) | (sum << 31);
    }
    return sum;
}

TEST_F(PageOutputTest, PageReportsGiveTheChecksumOfEachImagedPage)
{
    start(cmykPrinter(1));
    ASSERT_EQ(job(std::string(kMarkA) + "showpage"), kRODAOk);
    EXPECT_EQ(host.errors, "") << "no report unless asked";
    ASSERT_EQ(job("1183615869 internaldict begin true reportpageinfo end << >> setpagedevice" + std::string(kMarkA) +
                  "showpage" + kMarkB + "showpage"),
              kRODAOk)
        << host.errors;
    ASSERT_EQ(host.pages.size(), 3u);
    char want[160];
    std::snprintf(want, sizeof want,
                  "%%%%[ PageImaged: 1; PageCRC:  %8.8X ]%%%%\r\n%%%%[ PageImaged: 2; PageCRC:  %8.8X ]%%%%\r\n",
                  unsigned(pageChecksum(host.pages[1])), unsigned(pageChecksum(host.pages[2])));
    EXPECT_EQ(host.errors, want);
    EXPECT_NE(pageChecksum(host.pages[1]), pageChecksum(host.pages[2]));
}

TEST_F(PageOutputTest, WithPageOverlapPagesRenderOnTheirThreadAlike)
{
    start(cmykPrinter(1), true);
    // Twenty pages, each with its mark one point further right.
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "0 0 0 1 setcmykcolor " + std::to_string(2 + i) + " 10 20 30 rectfill showpage\n";
    ASSERT_EQ(job(text), kRODAOk) << host.errors;
    EXPECT_EQ(RODAAwaitRenderingComplete(), kRODAOk);
    ASSERT_EQ(host.pages.size(), 20u);
    for (int i = 0; i < 20; ++i)
        expectSquares(host.pages[std::size_t(i)], {{2 + i, 10, 22 + i, 40, kBlack}}, "page " + std::to_string(i));
    EXPECT_EQ(host.bands.size(), 80u);
    EXPECT_EQ(RODAStopInterpreter(), kRODAOk);
}

// A host that clears its raster buffers itself, as the controller does: a
// buffer it has not seen yet, and one the interpreter asks it to clear.
std::vector<void*> clearedBuffers;

int initRasterAsAsked(RODADeviceDescription*, RasterBufferNode* node, std::intptr_t)
{
    bool seen = std::find(clearedBuffers.begin(), clearedBuffers.end(), node->buffer) != clearedBuffers.end();
    if (node->buffer && (node->clearNeeded || !seen)) {
        std::memset(node->buffer, 0, std::size_t(node->size));
        if (!seen)
            clearedBuffers.push_back(node->buffer);
    }
    return 0;
}

TEST_F(PageOutputTest, AnInterruptWhileAPageRendersDropsTheRestOfIt)
{
    start(cmykPrinter(1));
    interruptedPageThenNext();
}

// The controller's arrangement: one band buffer, which the host clears.
TEST_F(PageOutputTest, AnInterruptedPageLeavesNothingInTheOneBufferTheHostClears)
{
    RODADeviceDescription d = cmykPrinter(1);
    d.numberOfBuffers = 1;
    clearedBuffers.clear();
    printer.device.initRaster = initRasterAsAsked;
    start(d);
    interruptedPageThenNext();
}

// Letter at 300 dpi on a raster of its size: portrait is the plain case,
// landscape exchanges the axes.
TEST_F(PageOutputTest, ThePageSetUpGivesTheDefaultMatrixOfTheOrientation)
{
    RODADeviceDescription d{};
    d.type = 1;
    d.colorModel = 0;
    d.bitsPerColor = 1;
    d.resolutionX = d.resolutionY = 300;
    d.pixelWidth = 2550;
    d.pixelHeight = 3300;
    d.byteWidth = 320;
    d.mediaWidth = 612;
    d.mediaHeight = 792;
    d.bandHeight = 64;
    d.numberOfBuffers = 1;
    d.inputTrays = 1;
    d.outputBins = 1;
    start(d);
    ASSERT_EQ(job("matrix defaultmatrix =="), kRODAOk) << host.errors;
    ASSERT_EQ(job("<< /PageSize [792 612] >> setpagedevice matrix defaultmatrix =="), kRODAOk) << host.errors;
    EXPECT_EQ(host.printed, "[4.16667 0.0 0.0 -4.16667 -1275.0 1650.5]\n[0.0 -4.16667 -4.16667 0.0 1275.0 1650.5]\n");
}


// The host tells each tray's medium: size, type, colour, weight and the two
// flags.  A request for a tray must ask for what the host says the tray
// holds; what the host leaves unknown asks nothing.  getpdpparams's mode 2
// reads the trays back as the host tells them now.
TEST_F(PageOutputTest, TraysAreCheckedAgainstTheMediaTheHostTellsOf)
{
    const std::vector<RODATrayDetails> trays = {
        {64, 100, "Plain", "white", 75, kRODATrayUnknown, kRODATrayUnknown},
        {64, 100, "Glossy", nullptr, -1, 1, 1},
    };
    toldTrays = &trays;
    RODADeviceDescription d = cmykPrinter(1);
    d.inputTrays = 2;
    start(d);
    struct Case {
        const char* media;  // the medium asked for
        const char* tray;   // one entry of InputAttributes
        bool accepted;
    };
    const char* plain = "/MediaType (Plain)";
    const char* glossy = "/MediaType (Glossy)";
    const Case cases[] = {
        {plain, "0 << /PageSize [64 100] /MediaType (Plain) /MediaColor (white) /MediaWeight 75 >>", true},
        {plain, "0 << /PageSize [64 100] /MediaType (Plain) /MediaColor (white) /MediaWeight 90 >>", false},
        {plain, "0 << /PageSize [64 100] /MediaType (Plain) /MediaColor (blue) /MediaWeight 75 >>", false},
        {plain, "0 << /PageSize [64 100] /MediaColor (white) /MediaWeight 75 >>", false},
        {glossy, "1 << /PageSize [64 100] /MediaType (Glossy) /InsertSheet true /MatchAll true >>", true},
        {"/MediaType (Glossy) /MediaColor (red)",
         "1 << /PageSize [64 100] /MediaType (Glossy) /MediaColor (red) /InsertSheet true /MatchAll true >>", true},
        {glossy, "1 << /PageSize [64 100] /MediaType (Glossy) /InsertSheet false /MatchAll true >>", false},
        {glossy, "1 << /PageSize [64 100] /MediaType (Glossy) /InsertSheet true /MatchAll false >>", false},
    };
    for (const Case& c : cases) {
        host.printed.clear();
        std::string request = std::string("{ << /Policies << /InputAttributes 0 >> ") + c.media +
                              " /InputAttributes << " + c.tray + " >> >> setpagedevice } stopped = ";
        ASSERT_EQ(job(request), kRODAOk) << host.errors;
        EXPECT_EQ(host.printed, c.accepted ? "false\n" : "true\n") << c.tray;
    }
    host.printed.clear();
    ASSERT_EQ(job("1183615869 internaldict /$pgdevicedict get begin 2 getpdpparams "
                  "{ counttomark 0 eq { null exit } if 30 eq { exit } if pop } loop "
                  "userdict /trays 3 -1 roll put cleartomark cleartomark end "
                  "trays 0 get { exch 64 string cvs print ( ) print == } forall (;) = "
                  "trays 1 get /MediaColor known = trays 1 get /InsertSheet get ="),
              kRODAOk)
        << host.errors;
    ASSERT_NE(host.printed.find(";"), std::string::npos) << host.printed << host.errors;
    std::string first = host.printed.substr(0, host.printed.find(";"));
    for (const char* field : {"MediaType (Plain)", "MediaColor (white)", "MediaWeight 75.0", "PageSize [64 100]"})
        EXPECT_NE(first.find(field), std::string::npos) << field << " in " << first;
    EXPECT_EQ(first.find("MatchAll"), std::string::npos) << first;
    EXPECT_EQ(host.printed.substr(host.printed.find(";")), ";\nfalse\ntrue\n");
}

// A page size is taken from the tray whose medium is within 5 points of it
// on each side, either way round; past that no tray holds it, and the
// default PageSize policy refuses it.
TEST_F(PageOutputTest, APageSizeIsMatchedToATrayWithinFivePoints)
{
    const std::vector<RODATrayDetails> trays = {
        {64, 100, nullptr, nullptr, -1, kRODATrayUnknown, kRODATrayUnknown},
        {80, 120, nullptr, nullptr, -1, kRODATrayUnknown, kRODATrayUnknown},
    };
    toldTrays = &trays;
    RODADeviceDescription d = cmykPrinter(1);
    d.inputTrays = 2;
    start(d);
    struct Case {
        const char* size;
        const char* answer; // the default matrix of the medium taken, or the error
    };
    const char* first = "[1.0 0.0 0.0 -1.0 -32.0 50.5]";
    const char* firstTurned = "[0.0 -1.0 -1.0 0.0 32.0 50.5]";
    const char* second = "[1.0 0.0 0.0 -1.0 -32.0 70.5]";
    const Case cases[] = {
        {"[64 100]", first},  {"[68 104]", first},
        {"[69 95]", first},   {"[59 105]", first},
        {"[104 68]", firstTurned}, {"[83 117]", second},
        {"[70 100]", "/configurationerror"}, {"[64 105.5]", "/configurationerror"},
        {"[40 30]", "/configurationerror"},
    };
    for (const Case& c : cases) {
        host.printed.clear();
        ASSERT_EQ(job(std::string("{ << /InputAttributes << 0 << /PageSize [64 100] >> 1 << /PageSize [80 120] >> ") +
                      ">> /PageSize " + c.size + " >> setpagedevice } stopped "
                      "{ $error /errorname get } { matrix defaultmatrix } ifelse =="),
                  kRODAOk)
            << host.errors;
        EXPECT_EQ(host.printed, std::string(c.answer) + "\n") << c.size;
    }
}

// A host none of whose trays answers is told so.
TEST_F(PageOutputTest, AHostWhoseTraysNeverAnswerIsTold)
{
    const std::vector<RODATrayDetails> none;
    toldTrays = &none;
    start(cmykPrinter(1));
    ASSERT_EQ(job("currentpagedevice pop"), kRODAOk) << host.errors;
    EXPECT_NE(host.errors.find("Tray Details must be true for some slot.\n"), std::string::npos) << host.errors;
}

TEST_F(PageOutputTest, ARunArrayPageThatOutgrowsItsBandsFailsAloneAndTheNextPagePrints)
{
    // 8-bit gray, 64 x 100 pixels in bands of 32 lines: a band buffer of
    // three times 2048 bytes holds some 700 runs.
    startGrayRunPrinter();
    // Stripes a pixel wide on every other column: 64 runs on each line.
    const char stripes[] = "0 setgray 0 2 62 { 0 1 100 rectfill } for ";
    const char square[] = "0 setgray 8 10 20 30 rectfill ";
    ASSERT_EQ(job(std::string("{ ") + stripes + "showpage } stopped pop " + square + "showpage " + square +
                  "showpage"),
              kRODAOk)
        << host.errors;
    EXPECT_NE(host.errors.find("Page rendering aborted."), std::string::npos) << host.errors;
    // The failed page reached the host in no band; the two pages after it
    // hold the square alone: its ink inside, the background elsewhere (no
    // stripe left over from the failed page).
    ASSERT_EQ(grayPages.size(), 2u);
    for (std::size_t p = 0; p < grayPages.size(); ++p) {
        const auto& page = grayPages[p];
        std::uint8_t ink = page[std::size_t(99 - 25) * 64 + 18], background = page[std::size_t(99 - 80) * 64 + 50];
        EXPECT_NE(ink, background);
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 64; ++x) {
                int up = 99 - y;
                bool inside = x > 8 && x < 27 && up > 10 && up < 39;
                bool near = x >= 7 && x <= 28 && up >= 9 && up <= 40;
                std::uint8_t v = page[std::size_t(y) * 64 + std::size_t(x)];
                if ((inside && v != ink) || (!near && v != background))
                    if (++wrong < 5)
                        ADD_FAILURE() << "page " << p << " pixel " << x << "," << y << " is " << int(v);
            }
    }
}


TEST_F(PageOutputTest, ImagesOnARunArrayPageBecomeRunsOfTheirSamples)
{
    // The same gray run-array printer: a page with a black square gives the
    // ink; then a 2 x 1 image of samples 0 and 255 over the square's place,
    // and the same image drawn as a mask of its left sample.
    startGrayRunPrinter();
    const char square[] = "0 setgray 8 10 20 30 rectfill showpage ";
    const char image[] = "gsave 8 10 translate 20 30 scale 2 1 8 [2 0 0 1 0 0] <00FF> image grestore showpage ";
    const char mask[] = "gsave 0 setgray 8 10 translate 20 30 scale 2 1 false [2 0 0 1 0 0] <40> imagemask grestore "
                        "showpage ";
    ASSERT_EQ(job(std::string(square) + image + mask), kRODAOk) << host.errors;
    ASSERT_EQ(grayPages.size(), 3u) << host.errors;
    const auto& first = grayPages[0];
    std::uint8_t ink = first[std::size_t(99 - 25) * 64 + 18], background = first[std::size_t(99 - 80) * 64 + 50];
    ASSERT_NE(ink, background);
    for (std::size_t p = 1; p < 3; ++p) {
        int wrong = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 64; ++x) {
                int up = 99 - y;
                bool rows = up > 10 && up < 39;
                bool left = rows && x > 8 && x < 17, right = rows && x > 18 && x < 27;
                bool near = x >= 7 && x <= 28 && up >= 9 && up <= 40;
                std::uint8_t v = grayPages[p][std::size_t(y) * 64 + std::size_t(x)];
                // The image's left sample is black; its right one white;
                // the mask paints only where its bit is 0 (the left half).
                if ((left && v != ink) || (right && v != background) || (!near && v != background))
                    if (++wrong < 5)
                        ADD_FAILURE() << "page " << p << " pixel " << x << "," << y << " is " << int(v);
            }
    }
}

} // namespace
} // namespace pageOutputTest
