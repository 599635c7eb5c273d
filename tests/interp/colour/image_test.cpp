// The image operators: their operands in both forms, the data sources
// (strings read again, procedures, files), the strips they are painted in,
// and the sample colours computed when the image is marked.  A test device
// records every image mark it gets: the strip's rows and bytes and the
// item's fields, and paints the item's outline into the test raster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/colour/colour.h"
#include "interp/colour/imagePaint.h"
#include "interp/colour/imageSamples.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/device/blockStore.h"
#include "interp/device/deviceFixture.h"
#include "interp/device/displayListItems.h"
#include "interp/graphics/rasterDevice.h"

namespace imageTest {
namespace {

struct Strip {
    std::int32_t firstRow = 0, rows = 0, rowOrigin = 0;
    std::int32_t width = 0, rowBytes = 0, components = 0, planeCount = 0;
    int mask = 0, polarity = 0;
    std::uint16_t flags = 0;
    std::vector<std::string> planes;
    std::vector<std::uint8_t> colours;
};

std::vector<Strip>& strips()
{
    static std::vector<Strip> s;
    return s;
}

int recordMark(Device* d, regionRecord* m, regionRecord* clip, MarkColour* colour)
{
    if (m->kind != kRegionImages)
        return rasterdevice::mark(d, m, clip, colour);
    const ImageMarkItem& im = regionItems<ImageMarkItem>(m)[0];
    const ImageStripSource* src = imageStripCurrent();
    EXPECT_NE(src, nullptr);
    if (!src)
        return 1;
    Strip s;
    s.firstRow = src->firstRow;
    s.rows = src->rows;
    s.rowOrigin = im.rowOrigin;
    s.width = src->width;
    s.rowBytes = src->rowBytes;
    s.components = src->components;
    s.planeCount = src->planeCount;
    s.mask = im.maskFlag;
    s.polarity = im.polarity;
    s.flags = src->flags;
    for (std::int32_t j = 0; j < src->planeCount; ++j)
        s.planes.emplace_back(reinterpret_cast<const char*>(src->planes[j]), std::size_t(src->stripBytes));
    if (src->colours)
        s.colours.assign(src->colours, src->colours + 4 * src->colourEntries);
    strips().push_back(s);
    // The outline, painted as trapezoids through the clip.
    regionRecord outline = *m;
    outline.kind = kRegionTraps;
    outline.count = std::int16_t(im.trapCount);
    outline.capacity = outline.count;
    outline.items = im.traps;
    return rasterdevice::mark(d, &outline, clip, colour);
}

// The raster device of the painting tests with an identity matrix and the
// window as the clip; the mark tables the screen code set up are left as
// they are.
class ImageTest : public GraphicsTest {
protected:
    DeviceProcs procs{};
    rasterdevice::Raster r;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        regionModuleReset();
        polyModuleReset();
        ASSERT_TRUE(blockPoolReserve(2));
        rasterdevice::install(&procs);
        procs.mark = recordMark;
        rasterdevice::current() = &r;
        ASSERT_EQ(run("[1 0 0 1 0 0] setmatrix initclip newpath"), ok(""));
        budget = pagedBufferBudget();
        strips().clear();
    }

    void TearDown() override
    {
        pagedBufferBudgetSet(budget);
        strips().clear();
        rasterdevice::current() = nullptr;
        rasterdevice::reset();
        GraphicsTest::TearDown();
    }

    std::int32_t budget = 0;

    // The rows the image delivered, in order, each strip's overlap row
    // taken once.
    static std::string rowsOf(int plane = 0)
    {
        std::string out;
        std::int32_t next = 0;
        for (const Strip& s : strips()) {
            std::int32_t skip = next - s.firstRow;
            out += s.planes[std::size_t(plane)].substr(std::size_t(skip * s.rowBytes));
            next = s.firstRow + s.rows;
        }
        return out;
    }

    static int painted(const rasterdevice::Raster& raster)
    {
        int n = 0;
        for (auto p : raster.px)
            n += p;
        return n;
    }

    // A failing program leaves the execution stack and the gsave depth as
    // they were.
    void expectCleanError(const char* program, const char* error)
    {
        run("initgraphics [1 0 0 1 0 0] setmatrix");
        std::int32_t execDepth = stackDepth(executionStack);
        std::int32_t gsDepth = graphicsContext->depth;
        EXPECT_EQ(run(program).error, error) << program;
        EXPECT_EQ(stackDepth(executionStack), execDepth) << program;
        EXPECT_EQ(graphicsContext->depth, gsDepth) << program;
    }
};

TEST_F(ImageTest, OperandForms)
{
    ASSERT_EQ(run("0.5 setgray 1 1 8 [1 0 0 1 0 0] (a) image currentgray"), ok("0.5"));
    ASSERT_EQ(strips().size(), 1u);
    EXPECT_EQ(strips()[0].planes[0], "a");
    EXPECT_EQ(strips()[0].rows, 1);
    EXPECT_EQ(painted(r), 1);

    // colorimage with three sources: the last is the one just below multi.
    strips().clear();
    ASSERT_EQ(run("/DeviceCMYK setcolorspace 2 1 8 [1 0 0 1 0 0] (ab) (cd) (ef) true 3 colorimage "
                  "currentcolorspace 0 get"),
              ok("/DeviceCMYK"));
    ASSERT_EQ(strips().size(), 1u);
    ASSERT_EQ(strips()[0].planeCount, 3);
    EXPECT_EQ(strips()[0].planes[0], "ab");
    EXPECT_EQ(strips()[0].planes[2], "ef");
    EXPECT_EQ(strips()[0].flags & kStripInterleaved, 0);
    // One interleaved source of RGB.
    strips().clear();
    ASSERT_EQ(run("2 1 8 [1 0 0 1 0 0] (abcdef) false 3 colorimage"), ok(""));
    ASSERT_EQ(strips().size(), 1u);
    EXPECT_EQ(strips()[0].rowBytes, 6);
    EXPECT_NE(strips()[0].flags & kStripInterleaved, 0);

    // imagemask: polarity from the operand or from Decode [1 0].
    strips().clear();
    ASSERT_EQ(run("8 1 true [1 0 0 1 0 0] <F0> imagemask"), ok(""));
    ASSERT_EQ(run("<< /ImageType 1 /Width 8 /Height 1 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
                  "/DataSource <F0> /Decode [1 0] >> imagemask"),
              ok(""));
    ASSERT_EQ(run("<< /ImageType 1 /Width 8 /Height 1 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
                  "/DataSource <F0> /Decode [0 1] >> imagemask"),
              ok(""));
    ASSERT_EQ(strips().size(), 3u);
    EXPECT_EQ(strips()[0].mask, 1);
    EXPECT_EQ(strips()[0].polarity, 1);
    EXPECT_EQ(strips()[1].polarity, 1);
    EXPECT_EQ(strips()[2].polarity, 0);
}

TEST_F(ImageTest, OperandErrors)
{
    const char* dict = "<< /ImageType 1 /Width 1 /Height 1 /ImageMatrix [1 0 0 1 0 0] /DataSource (a) ";
    auto d = [&](const char* rest) { return std::string(dict) + rest + " >> "; };
    const std::string cases[][2] = {
        {"1 1 8 [1 0 0 1 0 0] (a) false 2 colorimage", "rangecheck"},
        {"1 1 8 [1 0 0 1 0 0] (a) 1 3 colorimage", "typecheck"},
        {"1 1 8 [1 0 0 1 0 0] 5 image", "typecheck"},
        {"1 1 8 [1 0 0 1 0] (a) image", "rangecheck"},
        {"1 1 8 [1 0 0 1 0 (x)] (a) image", "typecheck"},
        {"1 1 (8) [1 0 0 1 0 0] (a) image", "typecheck"},
        {"1 1 1 [1 0 0 1 0 0] (a) imagemask", "typecheck"},
        {"-1 1 8 [1 0 0 1 0 0] (a) image", "rangecheck"},
        {"1 1 8 [0 0 0 0 0 0] (a) image", "undefinedresult"},
        {"1 1 8 [1 0 0 1 0 0] { (a) } noaccess image", "invalidaccess"},
        {"1 1 8 [1 0 0 1 0 0] [(a)] image", "typecheck"},
        {"1 1 8 [1 0 0 1 0 0] (a) (b) { (c) } true 3 colorimage", "typecheck"},
        {d("/BitsPerComponent 3 /Decode [0 1]") + "image", "rangecheck"},
        {d("/BitsPerComponent 13 /Decode [0 1]") + "image", "rangecheck"},
        {d("/BitsPerComponent 8 /Decode [0 1]") + "imagemask", "rangecheck"},
        {d("/BitsPerComponent 1 /Decode [0 1] /MultipleDataSources true") + "imagemask", "rangecheck"},
        {d("/BitsPerComponent 8 /Decode [0 1 0 1]") + "image", "rangecheck"},
        {"/DeviceCMYK setcolorspace " + d("/BitsPerComponent 8 /Decode [0 1]") + "image", "rangecheck"},
        {"/DeviceRGB setcolorspace " + d("/BitsPerComponent 8 /Decode [0 1 0 1 0 1] /MultipleDataSources true") +
             "image",
         "typecheck"},
        {d("/BitsPerComponent 8") + "image", "undefined"},
        {d("/Decode [0 1]") + "image", "undefined"},
        {"<< /ImageType 2 >> image", "typecheck"},
        {"<< /ImageType 3 >> image", "rangecheck"},
        {"<< >> image", "undefined"},
        {"<< /ImageType 1 /Width -1 >> image", "rangecheck"},
    };
    for (const auto& c : cases)
        expectCleanError(c[0].c_str(), c[1].c_str());
    // Strings and a file: the file is closed afterwards, as a job's end would.
    expectCleanError("/f (a) /ASCIIHexDecode filter def 1 1 8 [1 0 0 1 0 0] (a) (b) f true 3 colorimage",
                     "typecheck");
    run("f closefile");
    EXPECT_TRUE(strips().empty());
    // An RGB dictionary image with three sources and six decode numbers.
    EXPECT_EQ(run("/DeviceRGB setcolorspace << /ImageType 1 /Width 1 /Height 1 /ImageMatrix [1 0 0 1 0 0] "
                  "/BitsPerComponent 8 /Decode [0 1 0 1 0 1] /MultipleDataSources true /DataSource [(a) (b) (c)] "
                  ">> image"),
              ok(""));
    ASSERT_EQ(strips().size(), 1u);
    EXPECT_EQ(strips()[0].planeCount, 3);
}

TEST_F(ImageTest, BitsAndRowSizes)
{
    struct {
        const char* program;
        const char* error;
    } cases[] = {
        {"1 1 3 [1 0 0 1 0 0] (a) image", "rangecheck"},
        {"1 1 5 [1 0 0 1 0 0] (a) image", "rangecheck"},
        {"1 1 7 [1 0 0 1 0 0] (a) image", "rangecheck"},
        {"1 1 11 [1 0 0 1 0 0] (a) image", "rangecheck"},
        {"1 1 12 [1 0 0 1 0 0] (ab) image", ""},
        {"32000 1 8 [1 0 0 1 0 0] (a) image", ""},
        {"32001 1 8 [1 0 0 1 0 0] (a) image", "limitcheck"},
        {"10666 1 8 [1 0 0 1 0 0] (a) false 3 colorimage", ""},
        {"10667 1 8 [1 0 0 1 0 0] (a) false 3 colorimage", "limitcheck"},
        {"32000 1 8 [1 0 0 1 0 0] (a) (b) (c) true 3 colorimage", ""},
        // 1-bit rows of up to 256000 samples pass the row-bytes limit.
        {"40000 1 1 [1 0 0 1 0 0] (a) image", ""},
    };
    for (const auto& c : cases)
        expectCleanError(c.program, c.error);
    ASSERT_FALSE(strips().empty());
    EXPECT_EQ(strips().back().width, 40000);
    EXPECT_EQ(strips().back().rowBytes, 5000);
}

TEST_F(ImageTest, NothingToPaint)
{
    // Zero size reads no data; charpath mode paints nothing.
    EXPECT_EQ(run("/n 0 def 0 5 8 [1 0 0 1 0 0] { /n n 1 add def (a) } image n"), ok("0"));
    EXPECT_EQ(run("5 0 8 [1 0 0 1 0 0] { /n n 1 add def (a) } image n"), ok("0"));
    gstate->flags |= kGsPathAccumulate;
    EXPECT_EQ(run("1 1 8 [1 0 0 1 0 0] (a) image 1 1 true [1 0 0 1 0 0] (a) imagemask"), ok(""));
    gstate->flags &= ~kGsPathAccumulate;
    EXPECT_TRUE(strips().empty());
    // In a glyph description imagemask paints; image is refused once its
    // sources, matrix and bits are popped.
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("1 1 true [1 0 0 1 0 0] <80> imagemask"), ok(""));
    EXPECT_EQ(run("/w /h 8 [1 0 0 1 0 0] (a) image").error, "undefined");
    EXPECT_EQ(run("1 1 8 [1 0 0 1 0 0] (a) (b) (c) (d) true 4 colorimage").error, "undefined");
    EXPECT_EQ(run("1 1 8 [1 0 0 1 0 0] (abc) false 3 colorimage").error, "undefined");
    gstate->flags &= ~kGsCacheDevice;
    EXPECT_EQ(strips().size(), 1u);
    // imagemask in a pattern space with a null pattern takes its operands
    // and paints nothing.
    strips().clear();
    EXPECT_EQ(run("/Pattern setcolorspace 1 1 true [1 0 0 1 0 0] <80> imagemask count"), ok("0"));
    EXPECT_EQ(run("<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
                  "/DataSource <80> /Decode [0 1] >> imagemask count"),
              ok("0"));
    EXPECT_TRUE(strips().empty());
}

TEST_F(ImageTest, DataSources)
{
    // A string of three rows is read again until the image has its ten.
    ASSERT_EQ(run("1 10 8 [1 0 0 1 0 0] (abc) image"), ok(""));
    EXPECT_EQ(rowsOf(), "abcabcabca");
    // A procedure giving one and a half rows, then an empty string.
    strips().clear();
    ASSERT_EQ(run("/k 0 def 2 5 8 [1 0 0 1 0 0] { /k k 1 add def k 1 eq { (abc) } { () } ifelse } image k"),
              ok("2"));
    EXPECT_EQ(rowsOf(), "ab");
    // An empty string at the first call paints nothing.
    strips().clear();
    ASSERT_EQ(run("2 5 8 [1 0 0 1 0 0] { () } image"), ok(""));
    EXPECT_TRUE(strips().empty());
    // A procedure that fails on a later call ends the image with its error.
    ASSERT_EQ(run("/k 0 def 1 4 8 [1 0 0 1 0 0] { /k k 1 add def k 2 eq { 1 0 div } if (z) } image k").error,
              "undefinedresult");
    EXPECT_EQ(run("k"), ok("2"));
    // A failing first source ends the image before the others run.
    strips().clear();
    EXPECT_EQ(run("/k 0 def 1 2 8 [1 0 0 1 0 0] { 1 0 div } { /k 1 def (ab) } { (cd) } true 3 colorimage").error,
              "undefinedresult");
    EXPECT_EQ(run("k"), ok("0"));
    EXPECT_TRUE(strips().empty());
    // A file at its end after two and a half rows paints two.
    strips().clear();
    ASSERT_EQ(run("2 5 8 [1 0 0 1 0 0] (6162636465>) /ASCIIHexDecode filter image"), ok(""));
    EXPECT_EQ(rowsOf(), "abcd");
    // Multiple procedure sources, each called once a pass.
    strips().clear();
    ASSERT_EQ(run("1 2 8 [1 0 0 1 0 0] { (ab) } { (cd) } { (ef) } true 3 colorimage"), ok(""));
    EXPECT_EQ(rowsOf(0), "ab");
    EXPECT_EQ(rowsOf(2), "ef");
}

TEST_F(ImageTest, SourceErrorsReleaseWhatTheyHold)
{
    expectCleanError("1 2 8 [1 0 0 1 0 0] { (0123456789) } { (0123456789ab) } false 2 colorimage", "rangecheck");
    expectCleanError("1 2 8 [1 0 0 1 0 0] { (ab) } { (cd) } { (e) } true 3 colorimage", "rangecheck");
    expectCleanError("1 2 8 [1 0 0 1 0 0] (ab) (cd) (e) true 3 colorimage", "rangecheck");
    expectCleanError("1 2 8 [1 0 0 1 0 0] { 5 } image", "typecheck");
    expectCleanError("1 2 8 [1 0 0 1 0 0] { (ab) noaccess } image", "invalidaccess");
    // Errors raised inside the procedures, on the first pass or a later
    // one, and a stop, which reaches the enclosing stopped.
    expectCleanError("1 2 8 [1 0 0 1 0 0] { 1 0 div } image", "undefinedresult");
    expectCleanError("1 2 8 [1 0 0 1 0 0] { nosuchname } image", "undefined");
    expectCleanError("/k 0 def 1 4 8 [1 0 0 1 0 0] { /k k 1 add def k 3 eq { nosuchname } if (a) } image",
                     "undefined");
    expectCleanError("1 2 8 [1 0 0 1 0 0] { (ab) } { (cd) } { 1 0 div } true 3 colorimage", "undefinedresult");
    expectCleanError("1 2 true [1 0 0 1 0 0] { 1 0 div } imagemask", "undefinedresult");
    EXPECT_EQ(run("{ 1 2 8 [1 0 0 1 0 0] { stop } image } stopped"), ok("true"));
    // A procedure that leaves an operand behind at every call fills the
    // operand stack: the image ends with stackoverflow.
    run("clear");
    expectCleanError("1000 1000 8 [1 0 0 1 0 0] { 1 (a) } image", "stackoverflow");
    run("clear");
    // The strips painted before a failing pass stay painted: rows of 4096
    // bytes, two a strip; the third call fails.  (The images above may have
    // painted strips before their errors too, as many as the buffer budget
    // the test found let them: only this image's are looked at.)
    strips().clear();
    pagedBufferBudgetSet(2 * 4096);
    std::string ps = "/k 0 def 4096 4 8 [40.96 0 0 1 0 0] { /k k 1 add def k 3 eq { 5 } { (" +
                     std::string(4096, 'a') + ") } ifelse } image";
    expectCleanError(ps.c_str(), "typecheck");
    EXPECT_EQ(rowsOf(), std::string(2 * 4096, 'a'));
}

TEST_F(ImageTest, StripsShareOneRow)
{
    // Rows of 2048 bytes and a buffer of 100 of them: strips 0-99, 99-198
    // and 198 to the end.
    pagedBufferBudgetSet(2048 * 100);
    std::string ps = "2048 250 8 [20.48 0 0 2.5 0 0] { (" + std::string(2048, 'x') + ") } image";
    ASSERT_EQ(run(ps.c_str()), ok(""));
    ASSERT_EQ(strips().size(), 3u);
    const std::int32_t first[] = {0, 99, 198}, rows[] = {100, 100, 52};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(strips()[std::size_t(i)].firstRow, first[i]);
        EXPECT_EQ(strips()[std::size_t(i)].rowOrigin, first[i]);
        EXPECT_EQ(strips()[std::size_t(i)].rows, rows[i]);
    }
    EXPECT_EQ(strips()[0].flags & (kStripNotFirst | kStripMoreFollow), kStripMoreFollow);
    EXPECT_EQ(strips()[2].flags & (kStripNotFirst | kStripMoreFollow), kStripNotFirst);
}

TEST_F(ImageTest, TallImagesKeepEveryRow)
{
    // 40000 rows, beyond what a 16-bit row field holds.
    ASSERT_EQ(run("1 40000 8 [1 0 0 200 0 0] (abcde) image"), ok(""));
    ASSERT_GE(strips().size(), 2u);
    const Strip& last = strips().back();
    EXPECT_EQ(last.firstRow + last.rows, 40000);
    std::string all = rowsOf();
    ASSERT_EQ(all.size(), 40000u);
    EXPECT_EQ(all.substr(39995), "abcde");
    // The outline of the whole image lies in the raster's columns 0.
    EXPECT_EQ(painted(r), rasterdevice::H);
}

TEST_F(ImageTest, SampleColoursAreComputedWhenMarked)
{
    // Indexed over RGB with a lookup string, 1 bit, Decode [0 1]: the raw
    // form of sample 0 is FF 00 00 00, of sample 1 00 FF 00 00.
    const char* image = "<< /ImageType 1 /Width 8 /Height 1 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
                        "/DataSource <5A> /Decode [0 %s] >> image";
    char ps[400];
    std::snprintf(ps, sizeof ps, "[/Indexed /DeviceRGB 1 <FF0000 00FF00>] setcolorspace %s", image);
    std::string program = ps;
    program.replace(program.find("%s"), 2, "1");
    ASSERT_EQ(run(program.c_str()), ok(""));
    ASSERT_EQ(strips().size(), 1u);
    // The test device has no conversion: the raw form.
    const std::vector<std::uint8_t> rgb = {0xFF, 0, 0, 0, 0, 0xFF, 0, 0};
    EXPECT_EQ(strips()[0].colours, rgb);
    // Decode [0 3]: sample 1 is index 3, clamped to hival.
    strips().clear();
    program = ps;
    program.replace(program.find("%s"), 2, "3");
    ASSERT_EQ(run(program.c_str()), ok(""));
    EXPECT_EQ(strips()[0].colours, rgb);
    // A lookup procedure gets the truncated value, not clamped to hival.
    strips().clear();
    std::snprintf(ps, sizeof ps,
                  "[/Indexed /DeviceGray 1 { dup /last exch def 10 div }] setcolorspace %s last",
                  image);
    program = ps;
    program.replace(program.find("%s"), 2, "1.5");
    ASSERT_EQ(run(program.c_str()), ok("1"));
    program = ps;
    program.replace(program.find("%s"), 2, "2");
    ASSERT_EQ(run(program.c_str()), ok("2"));
    // The table is made once, in the image's own state, while the image is
    // marked: what the device keeps outlives grestore and the procedure
    // runs no more.
    strips().clear();
    ASSERT_EQ(run("/calls 0 def gsave [/Indexed /DeviceGray 1 { /calls calls 1 add def 0 eq { 0.25 } { 1 } ifelse "
                  "}] setcolorspace << /ImageType 1 /Width 8 /Height 3 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 "
                  "0] /DataSource <5A> /Decode [0 1] >> image grestore calls"),
              ok("2"));
    ASSERT_EQ(strips().size(), 1u);
    const std::vector<std::uint8_t> gray = {0, 0, 0, 0x40, 0, 0, 0, 0xFF};
    EXPECT_EQ(strips()[0].colours, gray);
    // A Separation through its alternative: the tint transform gets reals.
    strips().clear();
    ASSERT_EQ(run("/seen 0 def [/Separation /Ink /DeviceGray { /seen seen 1 add def }] setcolorspace "
                  "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8 /ImageMatrix [1 0 0 1 0 0] "
                  "/DataSource <00> /Decode [0 1] >> image seen"),
              ok("256"));
    ASSERT_EQ(strips().size(), 1u);
    ASSERT_EQ(strips()[0].colours.size(), 256u * 4);
    EXPECT_EQ(strips()[0].colours[4 * 255 + 3], 0xFF);
    EXPECT_EQ(strips()[0].colours[4 * 128 + 3], 0x80);
    // An error in the transform is the image's error, before any data.
    expectCleanError("[/Separation /Ink /DeviceGray { 1 0 div }] setcolorspace "
                     "<< /ImageType 1 /Width 1 /Height 1 /BitsPerComponent 1 /ImageMatrix [1 0 0 1 0 0] "
                     "/DataSource { /read true def <00> } /Decode [0 1] >> image",
                     "undefinedresult");
}

// The lookups and tint transforms an image runs for its sample values run
// while it paints, in a frame of their own: the page operators are
// invalidaccess there, a restore of a save older than the image is
// invalidrestore, and grestore, grestoreall and setgstate stop at the
// frame, so that the image ends in its error or paints and the job's
// states and saves are as they were.  The lookup setcolor runs for the
// job itself still changes the job's state.
TEST_F(ImageTest, SampleProceduresRunInAFrameOfTheirOwn)
{
    struct Space {
        const char* name;
        const char* before;  // the space with BODY where the procedure's own part goes
    };
    const Space spaces[] = {
        {"lookup", "[/Indexed /DeviceGray 255 { BODY 255 div }]"},
        {"tint transform", "[/Separation /Ink /DeviceGray { BODY }]"},
    };
    struct Body {
        const char* body;
        const char* error;  // empty: the image paints
    };
    const Body bodies[] = {
        {"showpage", "invalidaccess"},
        {"copypage", "invalidaccess"},
        {"erasepage", "invalidaccess"},
        {"<< /PageSize [400 400] >> setpagedevice", "invalidaccess"},
        {"outer restore", "invalidrestore"},
        {"grestoreall", ""},
        {"40 { grestore } repeat", ""},
        {"saved setgstate", ""},
        {"dup 0 eq { initgraphics 9 setlinewidth gsave gsave } if", ""},
        // The procedures of all the sample values share one frame: one
        // that leaves a state at every value runs out of them.
        {"gsave", "limitcheck"},
        {"dup 0 eq { /left save def } if", ""},
    };
    const std::string image = " setcolorspace << /ImageType 1 /Width 2 /Height 1 /BitsPerComponent 8 "
                              "/ImageMatrix [2 0 0 1 0 0] /DataSource <00ff> /Decode [0 BODYDECODE] >> image";
    ASSERT_EQ(run("/outer save def 2 setlinewidth gsave /saved gstate def 3 setlinewidth gsave 5 setlinewidth"),
              ok(""));
    std::int32_t depth = graphicsContext->depth;
    std::uint32_t saves = graphicsContext->saveCount;
    for (const Space& space : spaces) {
        for (const Body& body : bodies) {
            std::string program = std::string(space.before) + image;
            program.replace(program.find("BODY"), 4, body.body);
            program.replace(program.find("BODYDECODE"), 10, std::string(space.name) == "tint transform" ? "1" : "255");
            SCOPED_TRACE(program);
            strips().clear();
            if (*body.error) {
                expectCleanError(program.c_str(), body.error);
                // (expectCleanError began with initgraphics: the width is set again.)
                ASSERT_EQ(run("5 setlinewidth"), ok(""));
            } else {
                EXPECT_EQ(run(program.c_str()), ok(""));
                EXPECT_EQ(strips().size(), 1u);
            }
            EXPECT_EQ(graphicsContext->depth, depth);
            EXPECT_EQ(graphicsContext->saveCount, saves);
            EXPECT_EQ(run("currentlinewidth"), ok("5.0"));
            // A save the procedure left open went with its frame.
            EXPECT_EQ(run("userdict /left known { left restore } if").error,
                      std::string(body.body) == "dup 0 eq { /left save def } if" ? "invalidrestore" : "");
            run("userdict /left undef");
        }
    }
    EXPECT_EQ(run("grestore currentlinewidth grestore currentlinewidth"), ok("3.0 2.0"));
    // setcolor runs the lookup for the job itself: its grestore pops the
    // job's state.
    ASSERT_EQ(run("gsave 4 setlinewidth gsave 6 setlinewidth "
                  "[/Indexed /DeviceGray 1 { grestore 10 div }] setcolorspace 1 setcolor currentlinewidth"),
              ok("4.0"));
}

// A display list the device records image marks into, its bulk data in a
// buffer of the test's own.
struct ListSource {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(1 << 16);
    std::int32_t used = 0;
};
ListSource* listSource = nullptr;
DisplayList* recording = nullptr;

int listMark(Device* d, regionRecord* m, regionRecord* clip, MarkColour* colour)
{
    if (m->kind == kRegionImages && recording) {
        EXPECT_TRUE(dlWriteMark(recording, m, m->originY, clip, colour));
    }
    return recordMark(d, m, clip, colour);
}

struct PlayedImage {
    int calls = 0;
    std::string samples;
    std::vector<std::uint8_t> colours;
};
PlayedImage* played = nullptr;

void playedEntry(const ImageMarkItem* item, const Trapezoid*, std::int32_t, const RunTable*, MarkParams*,
                 const std::int32_t*)
{
    const ImageSampleSource* src = item->source;
    played->calls += 1;
    played->samples.assign(reinterpret_cast<const char*>(src->planes[0]), std::size_t(src->rows * src->rowBytes));
    if (src->colours)
        played->colours.assign(src->colours->data,
                               src->colours->data + src->colours->entries * src->colours->entryBytes);
}

// An Indexed image with a lookup procedure, recorded in a display list in
// a saved state that is gone before playback: the list holds the samples
// and their colours, and playback runs no PostScript.
TEST_F(ImageTest, RecordedImagesPlayWithoutTheirGraphicsState)
{
    markingModuleInit();
    blockStoreModuleReset();
    ListSource bulk;
    listSource = &bulk;
    BlockStoreProcs storeProcs = *blockStoreHeapProcs();
    storeProcs.sourceReserve = [](BlockStore*, std::int32_t words, std::int32_t) -> std::int32_t {
        std::int32_t at = (listSource->used + 1) & ~1;
        if (at + words > std::int32_t(listSource->words.size() * 2))
            return -1;
        listSource->used = at + words;
        return at;
    };
    storeProcs.sourcePointer = [](BlockStore*, std::int32_t offset, std::int32_t, int) -> void* {
        return reinterpret_cast<std::uint16_t*>(listSource->words.data()) + offset;
    };
    storeProcs.sourceRelease = [](BlockStore*) {};
    recording = displayListCreate(&storeProcs, 0, rasterdevice::W, 0, rasterdevice::H, 32, true);
    ASSERT_NE(recording, nullptr);
    procs.mark = listMark;
    ASSERT_EQ(run("/calls 0 def gsave [/Indexed /DeviceGray 1 { /calls calls 1 add def 0 eq { 0.25 } { 1 } "
                  "ifelse }] setcolorspace << /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 1 /ImageMatrix "
                  "[0.1 0 0 0.1 0 0] /DataSource <5AA5> /Decode [0 1] >> image grestore calls"),
              ok("2"));
    procs.mark = recordMark;
    DisplayList* list = recording;
    recording = nullptr;
    ASSERT_EQ(run("/calls 0 def"), ok(""));

    PlayedImage seen;
    played = &seen;
    imageMarkEntrySet(playedEntry);
    for (std::int32_t i = 0; i < list->bandCount; ++i) {
        BandStream* b = displayListBand(list, i);
        TestRaster raster(rasterdevice::W, b->y1 - b->y0, 8);
        DlPlayback how{};
        how.raster = &raster.d;
        how.offset[0] = -b->x0;
        how.offset[1] = -b->y0;
        how.paint = 1;
        how.release = 1;
        bandPlayback(list, i, &how);
    }
    imageMarkEntrySet(nullptr);
    played = nullptr;
    displayListDestroy(list);
    listSource = nullptr;
    EXPECT_GT(seen.calls, 0);
    EXPECT_EQ(seen.samples, "\x5A\xA5");
    const std::vector<std::uint8_t> gray = {0, 0, 0, 0x40, 0, 0, 0, 0xFF};
    EXPECT_EQ(seen.colours, gray);
    EXPECT_EQ(run("calls"), ok("0"));
}

TEST_F(ImageTest, RawSampleBytes)
{
    struct {
        std::int32_t family;
        float c[4];
        std::uint8_t out[4];
    } cases[] = {
        {kSpaceDeviceGray, {0.5f, 0, 0, 0}, {0, 0, 0, 0x80}},
        {kSpaceCIEBasedA, {1.0f, 0, 0, 0}, {0, 0, 0, 0xFF}},
        {kSpaceDeviceRGB, {1.0f, 0.0f, 0.5f, 0}, {0xFF, 0, 0x80, 0}},
        {kSpaceDeviceCMYK, {0.0f, 0.25f, 0.5f, 1.0f}, {0, 0x40, 0x80, 0xFF}},
        {3, {1.0f, 0, 0, 0}, {0, 0, 0, 0}},
        {3, {0.0f, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        std::uint8_t out[4];
        componentsToBytes(c.family, c.c, out);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(out[k], c.out[k]) << "family " << c.family << " byte " << k;
    }
    // CIEBasedA without decode pairs: sample s gives s / (2^bits - 1).
    ColourSpaceRecord space{};
    space.d.family = kSpaceCIEBasedA;
    SampleColourContext cx{&space, nullptr, 4, nullptr, nullptr, nullptr, nullptr, 0};
    std::uint8_t out[4];
    imageSampleCieA(15, out, &cx);
    EXPECT_EQ(out[3], 0xFF);
    imageSampleCieA(5, out, &cx);
    EXPECT_EQ(out[3], std::uint8_t(5.0f / 15.0f * 255.0f + 0.5f));
}

} // namespace
} // namespace imageTest
