// Page-device requests matched against the q415 as its authored PPD and EPD
// files describe it, and the engine adjustment that follows an applied
// request.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <regex>
#include <sstream>

#include "configFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/printer.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"

namespace pageDeviceTest {
namespace {

class PageDevice : public ConfigTest {
protected:
    void prepareDisk() override
    {
        layAuthoredDisk();
        ConfigTest::prepareDisk();
        // A device "t": the q415 with a letter page 567 points wide.
        std::ifstream in(host("q415/q415.ppd"));
        std::stringstream ppd;
        ppd << in.rdbuf();
        std::string text = std::regex_replace(ppd.str(), std::regex("Letter/US Letter: \"12 10 603 770\""),
                                              "Letter/US Letter: \"12 10 579 770\"");
        put("t/t.ppd", text);
        // Its map forbids 600 dpi for large 8-bit CMYK pages (index 15).
        std::ifstream epdIn(host("q415/q415128.epd"));
        std::stringstream epd;
        epd << epdIn.rdbuf();
        put("t/t.epd", std::regex_replace(epd.str(), std::regex("ResolutionsMap 128: \"(1 ){15}1"),
                                          "ResolutionsMap 128: \"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 0"));
    }
    void SetUp() override
    {
        ConfigTest::SetUp();
        Printer_Reset();
        S_FrameBuffersReset();
        ACSFrameModeReset();
        BaseDictReset();
        startCapture();
        MorvoDevConfig_Init("t");
        console();
        RODADeviceRecord record{};
        MorvoDevConfig_FillRecord(&record);
        engine_ = record.description;
        Printer_SaveOriginalEngine(&engine_);
    }
    void TearDown() override
    {
        Printer_Reset();
        S_FrameBuffersReset();
        ConfigTest::TearDown();
    }

    // Request records, kept until the test ends.
    RODAKeyValueList* record(const char* key, std::int16_t kind)
    {
        records_.emplace_back();
        RODAKeyValueList* r = &records_.back();
        r->name = key;
        r->kind = kind;
        r->flags = -1;
        return r;
    }
    RODAKeyValueList* integer(const char* key, std::int32_t v)
    {
        RODAKeyValueList* r = record(key, kRequestInteger);
        r->value.integer = v;
        return r;
    }
    RODAKeyValueList* name(const char* key, const char* v)
    {
        RODAKeyValueList* r = record(key, kRequestText);
        r->value.text = v;
        return r;
    }
    // A pair as the interpreter sends it: both reals in the value.
    RODAKeyValueList* pair(const char* key, float a, float b)
    {
        RODAKeyValueList* r = record(key, kRequestPair);
        float v[2] = {a, b};
        std::memcpy(&r->value, v, sizeof v);
        return r;
    }
    // The same as an array of two reals.
    RODAKeyValueList* arrayPair(const char* key, float a, float b)
    {
        RODAKeyValueList* r = record(key, kRequestArray);
        RODAKeyValueList* x = record(nullptr, kRequestReal);
        RODAKeyValueList* y = record(nullptr, kRequestReal);
        x->value.real = a;
        y->value.real = b;
        x->next = y;
        r->value.pointer = x;
        return r;
    }
    RODAKeyValueList* dict(const char* key, std::initializer_list<RODAKeyValueList*> entries)
    {
        RODAKeyValueList* r = record(key, kRequestDictionary);
        RODAKeyValueList* prev = nullptr;
        for (RODAKeyValueList* e : entries) {
            if (prev)
                prev->next = e;
            else
                r->value.pointer = e;
            prev = e;
        }
        return r;
    }
    // Chains the requests and asks.
    void ask(std::initializer_list<RODAKeyValueList*> requests, int mode)
    {
        RODAKeyValueList* prev = nullptr;
        for (RODAKeyValueList* r : requests) {
            if (prev)
                prev->next = r;
            prev = r;
        }
        startCapture();
        RODA_SetPageDevice(&engine_, *requests.begin(), mode);
        console_ = console();
    }

    std::list<RODAKeyValueList> records_;
    RODADeviceDescription engine_{};
    std::string console_;
};

TEST_F(PageDevice, PaperSizesMatchWithinFivePoints)
{
    ASSERT_EQ(engine_.colorModel, 3);
    struct Case {
        float w, h;
        bool accepted;
    } cases[] = {{612, 792, true}, {792, 612, true}, {595, 842, true}, {610, 790, true}, {600, 780, false}};
    for (const Case& c : cases) {
        RODAKeyValueList* size = pair("PageSize", c.w, c.h);
        ask({size}, 0);
        EXPECT_EQ(size->flags, c.accepted ? kRequestAccepted : kRequestRejected) << c.w << " " << c.h;
    }
    // An array of two numbers is read as the pair.
    for (const Case& c : cases) {
        RODAKeyValueList* size = arrayPair("PageSize", c.w, c.h);
        ask({size}, 0);
        EXPECT_EQ(size->flags, c.accepted ? kRequestAccepted : kRequestRejected) << "array " << c.w << " " << c.h;
    }
    float letter[2] = {610, 790};
    int index = MatchPaperSize(letter, 0);
    float size[2];
    ASSERT_EQ(GetMediaSize(index, size), 1);
    EXPECT_EQ(size[0] + size[1], 612 + 792.0f);
    EXPECT_EQ(GetMediaSize(99, size), 0);
    EXPECT_NE(console_.find("SetPageDev: PageSize rejected\n"), std::string::npos);
}

TEST_F(PageDevice, ColourModelsAndDepthsTheEngineCanDo)
{
    RODAKeyValueList* cmy = name("ProcessColorModel", "/DeviceCMY");
    ask({cmy}, 0);
    EXPECT_EQ(cmy->flags, kRequestRejected);
    RODAKeyValueList* cmyk = name("ProcessColorModel", "/DeviceCMYK");
    RODAKeyValueList* gray = name("ProcessColorModel", "/DeviceGray");
    ask({cmyk}, 0);
    ask({gray}, 0);
    EXPECT_EQ(cmyk->flags, kRequestAccepted);
    EXPECT_EQ(gray->flags, kRequestAccepted);

    RODAKeyValueList* three = dict("DeviceRenderingInfo", {integer("ValuesPerColorComponent", 3)});
    ask({three}, 0);
    EXPECT_EQ(three->flags, kRequestRejected);
    RODAKeyValueList* other = dict("DeviceRenderingInfo", {integer("Type", 2)});
    ask({other}, 0);
    EXPECT_EQ(other->flags, kRequestRejected);

    // Applied with a page size: 4 bits per colour.
    RODAKeyValueList* sixteen =
        dict("DeviceRenderingInfo", {integer("Type", 4), integer("ValuesPerColorComponent", 16)});
    ask({pair("PageSize", 612, 792), sixteen}, 1);
    EXPECT_EQ(sixteen->flags, kRequestAccepted);
    EXPECT_EQ(engine_.bitsPerColor, 4);
}

TEST_F(PageDevice, AResolutionTheMapForbidsRejectsWhatChanged)
{
    ASSERT_EQ(MorvoDevConfig_ResolutionsMap()[15] & 1, 0);
    ASSERT_EQ(MorvoDevConfig_ResolutionsMap()[11] & 1, 1);
    // Legal is a large page: at 600 dpi the paper is what gives way.
    RODAKeyValueList* legal = pair("PageSize", 612, 1008);
    RODAKeyValueList* res = pair("HWResolution", 600, 600);
    ask({legal, res}, 0);
    EXPECT_EQ(legal->flags, kRequestRejected);
    EXPECT_EQ(res->flags, kRequestAccepted);
    RODAKeyValueList* letter = pair("PageSize", 612, 792);
    RODAKeyValueList* res2 = pair("HWResolution", 600, 600);
    ask({letter, res2}, 0);
    EXPECT_EQ(letter->flags, kRequestAccepted);
    EXPECT_EQ(res2->flags, kRequestAccepted);
    // A resolution the engine does not have.
    RODAKeyValueList* other = pair("HWResolution", 300, 300);
    ask({other}, 0);
    EXPECT_EQ(other->flags, kRequestRejected);
    // RGB only where the device offers it.
    RODAKeyValueList* rgb = name("ProcessColorModel", "/DeviceRGB");
    ask({rgb}, 0);
    EXPECT_EQ(rgb->flags, kRequestRejected);
}

TEST_F(PageDevice, ModeZeroChangesNothing)
{
    RODADeviceDescription before = engine_;
    ask({pair("PageSize", 595, 842), name("ProcessColorModel", "/DeviceGray"),
         dict("DeviceRenderingInfo", {integer("ValuesPerColorComponent", 2)})},
        0);
    EXPECT_EQ(std::memcmp(&before, &engine_, sizeof before), 0);
}

TEST_F(PageDevice, ApplyingALetterPageSizesItsLines)
{
    // Letter with 12 and 33 points of side margins: 567 points at 600 dpi.
    ask({pair("PageSize", 612, 792)}, 1);
    EXPECT_EQ(engine_.pixelWidth, 4725);
    EXPECT_EQ(engine_.byteWidth, 18912) << "8 bits, CMYK interleaved";
    EXPECT_EQ(engine_.mediaWidth, 612.0f);
    EXPECT_EQ(engine_.mediaHeight, 792.0f);
    EXPECT_EQ(engine_.marginLeft, 100);
}

// A size within 5 points of a paper is taken as that paper: its raster,
// and its size as the engine's medium, which is the paper the copier is
// asked for (a page a few points longer than A4 is no Legal page).
TEST_F(PageDevice, ASizeNearAPaperIsPrintedOnThatPaper)
{
    struct Case {
        float width, height;
        float mediaWidth, mediaHeight;
    };
    for (const Case& c : {Case{600, 847, 595, 842}, Case{590, 837, 595, 842}, Case{847, 600, 595, 842},
                          Case{617, 797, 612, 792}, Case{612, 1008, 612, 1008}}) {
        RODAKeyValueList* size = pair("PageSize", c.width, c.height);
        ask({size}, 1);
        EXPECT_EQ(size->flags, kRequestAccepted) << c.width << " x " << c.height;
        EXPECT_EQ(engine_.mediaWidth, c.mediaWidth) << c.width << " x " << c.height;
        EXPECT_EQ(engine_.mediaHeight, c.mediaHeight) << c.width << " x " << c.height;
    }
    // Just past the tolerance: no paper, and the engine keeps its medium.
    RODAKeyValueList* past = pair("PageSize", 601, 842);
    ask({past}, 0);
    EXPECT_EQ(past->flags, kRequestRejected);
}

TEST_F(PageDevice, TraysBinsCopiesAndPageOutput)
{
    ASSERT_EQ(engine_.inputTrays, 3);
    RODAKeyValueList* trays = dict("InputAttributes", {integer("Priority", 0), integer("2", 0)});
    RODAKeyValueList* tooFar = dict("InputAttributes", {integer("3", 0)});
    RODAKeyValueList* copies = integer("NumCopies", -1);
    RODAKeyValueList* slot = integer("_inSlot", 2);
    RODAKeyValueList* collate = record("Collate", kRequestBoolean);
    collate->value.integer = 1;
    ask({trays, copies, slot, collate}, 0);
    ask({tooFar}, 0);
    EXPECT_EQ(trays->flags, kRequestAccepted);
    EXPECT_EQ(tooFar->flags, kRequestRejected);
    EXPECT_EQ(copies->flags, kRequestRejected);
    EXPECT_EQ(slot->flags, kRequestAccepted);
    EXPECT_EQ(BaseDictGetPtr()->feature15, 1);

    RODAKeyValueList* off = record("OutputPage", kRequestBoolean);
    off->value.integer = 0;
    ask({off}, 0);
    EXPECT_EQ(printOutPageB, 0);
    EXPECT_EQ(off->flags, kRequestAccepted);
}

TEST_F(PageDevice, AResizedPageGetsNewRasterBuffersOrKeepsItsOld)
{
    // A band buffer of 128 lines of the default letter page fits; the
    // adjusted page asks for another size, which the ring gets.
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0300000u, 2621440), 0);
    RODA_AllocBufTable(1);
    RasterBufferNode node{};
    node.next = &node;
    node.size = engine_.bandHeight * engine_.byteWidth;
    engine_.rasterBuffers = &node;
    engine_.allocBuffers = RODA_AllocBuffers;
    engine_.freeBuffers = RODA_FreeBuffers;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    ask({pair("PageSize", 612, 792)}, 1);
    EXPECT_EQ(node.size, 128 * 18912);
    EXPECT_NE(node.buffer, nullptr);

    // Legal in 16 lines of A4 width would still fit; a band taller than
    // the band area does not: the request is refused and the old buffers
    // stay.
    engine_.bandHeight = 256;
    RODADeviceDescription before = engine_;
    RODAKeyValueList* legal = pair("PageSize", 612, 1008);
    ask({legal}, 1);
    EXPECT_EQ(legal->flags, kRequestRejected);
    EXPECT_EQ(std::memcmp(&before, &engine_, sizeof before), 0);
    EXPECT_EQ(node.size, 128 * 18912);
    EXPECT_NE(node.buffer, nullptr);
    RODA_FreeBuffers(&node);
    RODA_FreeBufTable();
}

TEST_F(PageDevice, TheKeysPassedOnToTheHost)
{
    const char* const* keys = Printer_SetPageDeviceKeys();
    std::vector<std::string> names;
    for (; *keys; ++keys)
        names.emplace_back(*keys);
    EXPECT_EQ(names, (std::vector<std::string>{"Collate", "DeviceRenderingInfo", "ExitJamRecovery", "ManualFeed",
                                               "ManualFeedTimeout", "Margins", "MatchAll", "OutputPage",
                                               "Priority", "Separations", "_inSlot", "_outSlot"}));
    EXPECT_EQ(PageDeviceKey("PageSize", 0, 22), 17);
    EXPECT_EQ(PageDeviceKey("Pagesize", 0, 22), -1);
}

} // namespace
} // namespace pageDeviceTest
