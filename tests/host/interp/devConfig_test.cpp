// The device description files: the device configuration from the PPD and
// EPD files, the media table and its default medium, the page geometry,
// the resolution tables, and what missing files and keywords leave.
#include <string>
#include <vector>

#include "configFixture.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaFront.h"
#include "host/service/ppd.h"

namespace devConfigTest {
namespace {

// An EPD of the test device; the keywords a test changes come first, so
// that its own value is the one found.
std::string epd(const std::string& first = "")
{
    // A keyword that is read as a list is not replaced by the one in first: the entry here is
    // simply added after it. A test that puts twelve *ResolutionXY lines in front leaves this "600
    // 600" as the thirteenth.
    return first +
           "*DeviceType: band\n"
           "*PixelPacking: Interleaved\n"
           "*Invert: False\n"
           "*InitialResolutionXY 128: \"600 600\"\n"
           "*ResolutionXY: \"600 600\"\n"
           "*ResolutionsMap 128: \"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\"\n"
           "*BandHeight: 128\n"
           "*NumberOfBuffers: 1\n"
           "*InputTrays: 3\n"
           "*LeadingEdge: False\n"
           "*DefaultMirrorPrint: False\n"
           "*PersistentParamFileName: \"PSparams\"\n"
           "*StartupFileName: \"startup.ps\"\n";
}

// Each test writes a PPD and an EPD through configure(), which also runs the initialisation, and
// then looks at the console text, the configuration and the media table. These hold the result of
// the latest initialisation, so a test may configure several times in a row.
class DevConfig : public ConfigTest {
protected:
    // Writes the device's files and reads them; the console's text.
    std::string configure(const std::string& ppd, const std::string& epdText, const char* name = "dev")
    {
        // Both files go into a directory with the device's own name, so "dev" gives dev/dev.ppd,
        // which the console shows as /scsi0/dev/dev.ppd. They must be there before the
        // initialisation runs.
        put(std::string(name) + "/" + name + ".ppd", ppd);
        put(std::string(name) + "/" + name + ".epd", epdText);
        startCapture();
        MorvoDevConfig_Init(name);
        return console();
    }

    // This is a reference to the one global configuration, not a snapshot: after another
    // configure() it shows the new values.
    static const MorvoDeviceConfig& c() { return MorvoDevConfig_config; }

    // The entries are copied into a vector, so a test has to call this again after each
    // configure(). Without a configuration the array is null and the count 0, which makes an empty
    // vector.
    std::vector<MorvoMediaEntry> media()
    {
        int n = 0;
        const MorvoMediaEntry* m = MorvoDevConfig_MediaArray(&n);
        return std::vector<MorvoMediaEntry>(m, m + n);
    }
};

TEST_F(DevConfig, WithoutPaperDimensionsTheDeviceIsLetter)
{
    std::string text = configure("*Product: \"(Test Engine)\"\n", epd());
    // The text is matched up to "line " and no further, so that moving code in the configuration
    // source does not break the test.
    EXPECT_NE(text.find("Check failed: len > 0, file src/config, line "), std::string::npos) << text;
    EXPECT_NE(text.find("RODA-Config: Can not read PaperDimensions. Using Letter size\n"), std::string::npos);
    // A PPD without paper is named, not reported as a failed allocation.
    EXPECT_NE(text.find("RODA-Config: the device's PPD file /scsi0/dev/dev.ppd names no paper: it is damaged\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("malloc failed"), std::string::npos) << text;
    EXPECT_NE(text.find("Device type is band, len 4\n"), std::string::npos);
    // The quotes and the parentheses around the PPD's product string are not part of the name.
    EXPECT_STREQ(c().deviceName, "Test Engine");
    EXPECT_STREQ(c().interfaceLabel, "LN-000-009");
    auto m = media();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].width, 612);
    EXPECT_EQ(m[0].height, 792);
    EXPECT_EQ(c().longEdgeScan, 0);
    EXPECT_EQ(c().mediaWidth, 612);
    EXPECT_EQ(c().mediaHeight, 792);
    // At 600 dpi a point is 600/72 pixels. A left margin of 12 points gives 100 pixels, and a top
    // margin of 22 points gives 183.33, kept as 183.
    EXPECT_EQ(c().marginLeft, 100);
    EXPECT_EQ(c().marginTop, 183);
    // The raster is the medium less its margins: 612 - 12 - 9 = 591 points give 4925 pixels
    // across, and 792 - 22 - 10 = 760 points give 6333.33, kept as 6333.
    EXPECT_EQ(c().pixelWidth, 4925);
    EXPECT_EQ(c().pixelHeight, 6333);
    // Interleaved packing takes four bytes a pixel: 4925 * 4 = 19700.
    EXPECT_EQ(c().byteWidth, 19700);

    // Planar: a byte per pixel, in whole words.
    configure("*Product: \"(Test Engine)\"\n", epd("*PixelPacking: Planar\n"));
    EXPECT_EQ(c().packing, kMorvoPlanar);
    // 4925 bytes are rounded up to the next multiple of 4, which is 4928.
    EXPECT_EQ(c().byteWidth, 4928);
    // The value is written in lower case here and is still recognised.
    configure("*Product: \"(Test Engine)\"\n", epd("*PixelPacking: interleavedplus\n"));
    EXPECT_EQ(c().packing, kMorvoInterleavedPlus);
    EXPECT_EQ(c().byteWidth, 19700);
}

// The numbers of the imageable area are left, bottom, right and top, measured from the lower left
// corner. On 595 by 842 points, "10 20 585 832" leaves margins of 10 at the left, 20 at the
// bottom, 595 - 585 = 10 at the right and 842 - 832 = 10 at the top.
const char kTransverse[] =
    "*Product: \"(T)\"\n"
    "*PaperDimension A4.Transverse/A4 Transverse: \"595 842\"\n"
    "*ImageableArea A4.Transverse/A4 Transverse: \"10 20 585 832\"\n";

TEST_F(DevConfig, ATransverseMediumTurnsAndScansAlongItsLongEdge)
{
    configure(kTransverse, epd());
    auto m = media();
    ASSERT_EQ(m.size(), 1u);
    // Width and height change places and the margins turn with them. The bottom margin of 20 is
    // the one that differs from the others, so finding it at the right shows the direction of the
    // turn.
    EXPECT_EQ(m[0].width, 842);
    EXPECT_EQ(m[0].height, 595);
    EXPECT_EQ(m[0].left, 10);
    EXPECT_EQ(m[0].top, 10);
    EXPECT_EQ(m[0].right, 20);
    EXPECT_EQ(m[0].bottom, 10);
    EXPECT_STREQ(m[0].name, "A4 Transverse");
    // The medium stays wider than it is high, unlike a landscape medium without the transverse
    // name, which is turned to portrait and leaves this flag 0.
    EXPECT_EQ(c().longEdgeScan, 1);
    EXPECT_EQ(c().mediaWidth, 842);
    EXPECT_EQ(c().pixelWidth, MorvoPointsToPixels(842 - 20 - 10, 600));

    // With the origin at the leading edge the margins change ends.
    configure(kTransverse, epd("*LeadingEdge: True\n"));
    EXPECT_EQ(c().originLeadingEdge, 1);
    m = media();
    ASSERT_EQ(m.size(), 1u);
    // The 20 moves from the right end to the left one, while top and bottom are both 10 and cannot
    // show a change.
    EXPECT_EQ(m[0].left, 20);
    EXPECT_EQ(m[0].top, 10);
    EXPECT_EQ(m[0].right, 10);
    EXPECT_EQ(m[0].bottom, 10);
}

TEST_F(DevConfig, TheLargestImageableAreaIsTheDefaultAndLandscapeTurnsToPortrait)
{
    std::string text = configure(
        "*Product: \"(T)\"\n"
        "*PaperDimension Small/Small: \"300 400\"\n"
        "*PaperDimension Wide/Wide: \"792 612\"\n"
        "*PaperDimension Tall/Tall: \"612 792\"\n"
        "*PaperDimension Bare/Bare: \"700 900\"\n"
        "*ImageableArea Small/Small: \"0 0 300 400\"\n"
        "*ImageableArea Tall/Tall: \"12 10 603 770\"\n"
        "*ImageableArea Wide/Wide: \"10 12 770 603\"\n",
        epd());
    // A medium without an imageable area is left out; the later ones stay.
    EXPECT_NE(text.find("RODA-Config: no ImageableArea for Bare, medium left out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RODA-Config:Read ImageableArea for Tall \n"), std::string::npos);
    auto m = media();
    ASSERT_EQ(m.size(), 3u);
    // The table follows the order of the PaperDimension lines. Wide comes second although its
    // ImageableArea line stands after Tall's.
    EXPECT_STREQ(m[1].name, "Wide");
    EXPECT_EQ(m[1].width, 612);
    EXPECT_EQ(m[1].height, 792);
    // Before the turn Wide has margins of 10 at the left, 12 at the bottom, 792 - 770 = 22 at the
    // right and 612 - 603 = 9 at the top. Turned, the old top becomes the left, the left the top,
    // the bottom the right and the right the bottom.
    EXPECT_EQ(m[1].left, 9);   // the right margin across, now at the left
    EXPECT_EQ(m[1].top, 10);
    EXPECT_EQ(m[1].right, 12);
    EXPECT_EQ(m[1].bottom, 22);
    // Wide and Tall have equal areas: the earlier one is the default.
    EXPECT_EQ(c().marginLeft, MorvoPointsToPixels(9, 600));
    EXPECT_EQ(c().marginTop, MorvoPointsToPixels(10, 600));
    EXPECT_EQ(c().longEdgeScan, 0);
}

// The engine's raster is sized for the largest medium, but the tray the
// interpreter starts on holds the PPD's default medium: a job that asks for
// no page size gets it, not the largest.
TEST_F(DevConfig, TheTrayAtStartHoldsThePPDsDefaultMediumNotTheLargest)
{
    const std::string media =
        "*PaperDimension Letter/Letter: \"612 792\"\n"
        "*PaperDimension Legal/Legal: \"612 1008\"\n"
        "*ImageableArea Letter/Letter: \"12 12 600 780\"\n"
        "*ImageableArea Legal/Legal: \"12 12 600 996\"\n";
    struct Case {
        const char* defaults;
        float tray[2]; // what the tray reports at start
    } cases[] = {
        {"*DefaultPageSize: Letter\n", {612, 792}},
        {"*DefaultPaperDimension: Letter\n", {612, 792}},
        {"*DefaultPageSize: Legal\n", {612, 1008}},
        {"*DefaultPageSize: Tabloid\n", {612, 1008}}, // not a medium: the engine's
        {"", {612, 1008}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.defaults);
        configure(std::string("*Product: \"(T)\"\n") + k.defaults + media, epd());
        EXPECT_EQ(c().mediaHeight, 1008); // the raster still fits the largest
        // The engine's description carries the size of the largest medium, which the tray falls
        // back on when the PPD names no default or one that is not in the media table.
        RODADeviceDescription e{};
        e.mediaWidth = c().mediaWidth;
        e.mediaHeight = c().mediaHeight;
        // This flag is global, so it is set back to 1 at the end of each round. The checks in
        // between are EXPECTs, which do not leave the loop early and skip that.
        RODA_ok_to_report_trays = 0;
        // The fields start at -1 so that a size left unset by the call cannot pass for a reported
        // one.
        RODATrayDetails d{-1, -1, nullptr, nullptr, -1, kRODATrayUnknown, kRODATrayUnknown};
        EXPECT_EQ(RODA_GetTrayDetails(&e, 0, &d), 1);
        EXPECT_EQ(d.width, k.tray[0]);
        EXPECT_EQ(d.height, k.tray[1]);
        RODA_ok_to_report_trays = 1;
    }
}

TEST_F(DevConfig, DeviceTypesBandHeightAndReadErrors)
{
    configure("*Product: \"(T)\"\n", epd("*DeviceType: Band\n*BandHeight: 64\n"));
    EXPECT_EQ(c().type, kMorvoBandDevice);
    EXPECT_EQ(c().bandHeight, 64);
    configure("*Product: \"(T)\"\n", epd("*DeviceType: frame\n"));
    EXPECT_EQ(c().type, kMorvoFrameDevice);
    // A frame device has no bands: the 128 from the EPD is not taken over.
    EXPECT_EQ(c().bandHeight, 0);
    configure("*Product: \"(T)\"\n", epd("*DeviceType: 0\n"));
    EXPECT_EQ(c().type, kMorvoNoRaster);

    // Unknown values and missing keywords: a check line each, the field
    // left alone.
    std::string text = configure("*Product: \"(T)\"\n", "*DeviceType: ribbon\n*Invert: maybe\n*InputTrays: 2\n");
    EXPECT_EQ(c().type, 0);
    EXPECT_EQ(c().invert, 0);
    EXPECT_EQ(c().inputTrays, 2);
    // The resolution falls back to 600 by 600 although the EPD gives none.
    EXPECT_EQ(c().resolutionX, 600);
    EXPECT_EQ(c().resolutionY, 600);
    EXPECT_NE(text.find("RODA-Config: Could not find *InitialResolutionXY.\n"), std::string::npos);
    EXPECT_NE(text.find("RODA-Config: Could not find *ResolutionXY.\n"), std::string::npos);
    EXPECT_NE(text.find("RODA-Config: Could not find *ResolutionsMap.\n"), std::string::npos);
    std::size_t checks = 0;
    // The step by one after a match makes the next search start behind it; without it the same
    // line would be found forever.
    for (std::size_t at = 0; (at = text.find("Check failed: !err, file src/config, line ", at)) != std::string::npos; ++at)
        ++checks;
    // type, packing, invert, resolution, leading edge, mirror, buffers,
    // parameter file, start-up file.
    EXPECT_EQ(checks, 9u) << text;
    EXPECT_EQ(text.find("err==OK"), std::string::npos);
    // The EPD is cut off just before *InputTrays. That keyword's absence is reported by a check
    // with different wording, which is why the text above, where the keyword is present, must not
    // contain it.
    text = configure("*Product: \"(T)\"\n", epd().substr(0, epd().find("*InputTrays")));
    EXPECT_NE(text.find("Check failed: err==OK, file src/config, line "), std::string::npos) << text;
}

TEST_F(DevConfig, ResolutionTablesFilesAndSearchPaths)
{
    std::string many;
    for (int i = 1; i <= 12; ++i)
        many += "*ResolutionXY: \"" + std::to_string(100 * i) + " " + std::to_string(50 * i) + "\"\n";
    configure("*Product: \"(T)\"\n",
              epd(many + "*ResolutionsMap 128: \"3 1 257\"\n*InitialResolutionXY 128: \"300 150\"\n"
                  "*StartupFilePath: \"/scsi0/extra\"\n*StartupFilePath: \"/scsi0/dev/dev/\"\n"));
    const float(*pairs)[2] = nullptr;
    ASSERT_EQ(MorvoDevConfig_Resolutions(&pairs), 10) << "past ten the rest are ignored";
    EXPECT_EQ(pairs[0][0], 100);
    // The tenth pair is 1000 by 500; the two after it and the "600 600" from epd() find no room.
    EXPECT_EQ(pairs[9][1], 500);
    const unsigned char* map = MorvoDevConfig_ResolutionsMap();
    EXPECT_EQ(map[0], 3);
    EXPECT_EQ(map[1], 1);
    // 257 does not fit in a byte and is kept as 257 - 256 = 1.
    EXPECT_EQ(map[2], 1) << "a byte each";
    // Entries beyond the end of a short map are 0, whereas a map that is missing altogether gives
    // 1 throughout.
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(c().resolutionX, 300);
    EXPECT_EQ(c().resolutionY, 150);

    EXPECT_STREQ(c().paramsFileName, "PSparams");
    EXPECT_STREQ(c().startupFileName, "startup.ps");
    ASSERT_NE(c().paramsDirectories, nullptr);
    EXPECT_STREQ(c().paramsDirectories->path, "/scsi0/dev/dev/");
    EXPECT_EQ(c().paramsDirectories->next, nullptr);
    ASSERT_NE(c().startupSearch, nullptr);
    // The device's own directory leads although the EPD names /scsi0/extra first, and it appears
    // once although the EPD names it too. A path without a final slash is given one.
    EXPECT_STREQ(c().startupSearch->path, "/scsi0/dev/dev/");
    ASSERT_NE(c().startupSearch->next, nullptr);
    EXPECT_STREQ(c().startupSearch->next->path, "/scsi0/extra/");
    EXPECT_EQ(c().startupSearch->next->next, nullptr);
    // The test itself puts nothing below dev/dev.
    EXPECT_TRUE(std::filesystem::is_directory(host("dev/dev")));

    // Without a map every resolution is allowed everywhere.
    configure("*Product: \"(T)\"\n", "*DeviceType: band\n");
    map = MorvoDevConfig_ResolutionsMap();
    for (int i = 0; i < kMorvoResolutionsMapSize; ++i)
        EXPECT_EQ(map[i], 1) << i;
}

TEST_F(DevConfig, RGBIsOfferedOnlyByAColourModelAfterTheProduct)
{
    // The RGB model stands before the product line and does not count; the one after it is CMYK,
    // so the answer is no.
    configure("*ColorModel RGB/RGB: \"x\"\n*Product: \"(T)\"\n*ColorModel CMYK/CMYK: \"y\"\n", epd());
    EXPECT_EQ(MorvoDevConfig_IsRGBSupported(), 0);
    configure("*Product: \"(T)\"\n*ColorModel RGB/RGB: \"x\"\n", epd());
    EXPECT_EQ(MorvoDevConfig_IsRGBSupported(), 1);
}

TEST_F(DevConfig, MissingFilesAndRefusedNamesLeaveTheConfigurationEmpty)
{
    put("lone/lone.ppd", "*Product: \"(T)\"\n");
    startCapture();
    MorvoDevConfig_Init("lone");
    std::string text = console();
    EXPECT_NE(text.find("RODA-Config: epd file - /scsi0/lone/lone.epd\n"), std::string::npos);
    EXPECT_NE(text.find("RODA-Config: the device's EPD file /scsi0/lone/lone.epd is missing\n"), std::string::npos);
    // The PPD was there and names a product, but without the EPD nothing of it is taken over. The
    // name reported below is the one passed to the initialisation.
    EXPECT_EQ(c().deviceName, nullptr);
    EXPECT_STREQ(MorvoDevConfig_GetDeviceName(), "lone");

    startCapture();
    MorvoDevConfig_Init("none");
    EXPECT_NE(console().find("RODA-Config: the device's PPD file /scsi0/none/none.ppd is missing\n"), std::string::npos);
    EXPECT_EQ(c().numberOfBuffers, 0);

    startCapture();
    MorvoDevConfig_Init("../pesko");
    // The whole console text is compared: the name is refused before any file is reported as
    // missing.
    EXPECT_EQ(console(), "RODA-Config: device name \"../pesko\" refused\n");
    EXPECT_STREQ(MorvoDevConfig_GetDeviceName(), "");
    // The count starts at 5 so that the 0 below must have been written by the call.
    int n = 5;
    EXPECT_EQ(MorvoDevConfig_MediaArray(&n), nullptr);
    EXPECT_EQ(n, 0);
}

// Converting a float that is out of range, or not a number, to an integer is undefined in C++, so
// the values have to be limited before the conversion.
TEST_F(DevConfig, GarbageNumbersStayInRange)
{
    configure("*Product: \"(T)\"\n*PaperDimension Big/Big: \"1e300 -1e300\"\n"
              "*ImageableArea Big/Big: \"nan inf 3e38 -3e38\"\n",
              epd("*InitialResolutionXY 128: \"3e38 3e38\"\n"));
    EXPECT_GE(c().byteWidth % 4, 0);
    EXPECT_EQ(c().byteWidth % 4, 0);
    // The limit is the largest multiple of 4 that an int holds, 2147483647 - 3, so that even a
    // limited line width consists of whole words.
    EXPECT_EQ(MorvoByteWidth(8, 3, 0, 2147483647), 2147483644);
    EXPECT_EQ(MorvoPointsToPixels(3e38f, 3e38f), 2147483647);
}

} // namespace
} // namespace devConfigTest
