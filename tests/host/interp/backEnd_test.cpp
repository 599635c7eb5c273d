// The back end as the interpreter drives it: raster buffers from the
// frame-buffer allocator, bands handed over with the page record, raster
// clearing, output and error texts, and the extension commands.  The test
// plays the interpreter with a ring of its own; a receiver in place of the
// compression task records each page record and frees the band buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/printer.h"
#include "host/interp/rodaClient.h"
#include "host/service/messages.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "interp/os/osLayer.h"
#include "platform/memPart.h"

namespace backEndTest {
namespace {

// The band area starts 3 MB into raster memory, at 0xC0300000, and is 2.5 MB long. One full band
// of the test engine, 128 * 18912 = 2420736 bytes, fits and a second does not, so a page of many
// bands needs each buffer back before the next. kBandArea + 1 is the size the tests use for a
// request that must fail.
constexpr std::uint32_t kBandStart = 0xC0000000u + (3u << 20);
constexpr std::int32_t kBandArea = 2621440;

// Copies of the page records in the order they arrived. The raster.buffer pointers in them have
// already been given back by receiveBand, so the tests look at the other fields.
std::vector<PageRecord> handed;

// Runs inside the render call as the video sink. It has to free the buffer: the next band's
// allocation finds no room in the band area otherwise.
void receiveBand(const PageRecord* page)
{
    handed.push_back(*page);
    S_FreeFrameBuffer(page->raster.buffer);
}

// Sets up the pool, the page and job state and the sink for each test. A test makes a ring with
// ringOf, links it, obtains its buffer with RODA_AllocBuffers and hands bands over with render;
// what came out is then read from handed, from the node and from the captured console.
class BackEnd : public ConfigTest {
protected:
    // The base comes first, since it lays out the disk and the dictionary. The resets then drop
    // what an earlier test left in frame mode, printer, cancel flag and base dictionary, and the
    // pool is configured last, after its own reset.
    void SetUp() override
    {
        ConfigTest::SetUp();
        S_FrameBuffersReset();
        ACSFrameModeReset();
        Printer_Reset();
        rodaResetCancelFlag();
        BaseDictReset();
        handed.clear();
        videoRenderSinkSet(receiveBand);
        RODA_AllocBufTable(1);
        ASSERT_EQ(S_Config16MFrameBuffers(kBandStart, kBandArea), 0);
    }
    // The sink goes first, so that no late band reaches the receiver while the pool is being taken
    // down. The base goes last because the disk and the dictionary belong to it.
    void TearDown() override
    {
        videoRenderSinkSet(nullptr);
        RODA_FreeBufTable();
        S_FrameBuffersReset();
        ConfigTest::TearDown();
    }
    // One plain key that the dictionary command may answer, and two password keys that it must
    // refuse.
    std::string initdict() const override { return "SERVERNAME=ZTE\nPASSWORD=secret\n0NOVPASSWD0=hidden\n"; }

    // A CMYK band device of 8 bits per colour.
    static RODADeviceDescription bandEngine(std::int32_t pixelHeight, std::int32_t packing)
    {
        // Four colours of 8 bits need 4725 * 4 = 18900 bytes a line, so a byteWidth of 18912
        // leaves 12 spare bytes at the end. With 128 lines to a band, 6600 lines make 52 bands,
        // the last one partly filled.
        RODADeviceDescription e{};
        e.type = 1;
        e.colorModel = 3;
        e.bitsPerColor = 8;
        e.packing = packing;
        e.pixelWidth = 4725;
        e.pixelHeight = pixelHeight;
        e.byteWidth = 18912;
        e.bandHeight = 128;
        e.numberOfBuffers = 1;
        e.allocBuffers = RODA_AllocBuffers;
        e.freeBuffers = RODA_FreeBuffers;
        return e;
    }

    // One node in a ring of its own.
    static RasterBufferNode ringOf(std::int32_t size)
    {
        // The next pointer stays null here. The caller links the node to itself once it has its
        // final address, which this function cannot know as it returns by value.
        RasterBufferNode n{};
        n.size = size;
        return n;
    }

    // Hands one band over the way the interpreter does and expects the node to come back marked as
    // taken. The console text is captured and dropped, so a caller must not have a capture open:
    // GoogleTest allows one at a time. pageCountIncrement is set for each band, yet the count
    // rises by page, as the page test shows.
    int render(RODADeviceDescription& e, RasterBufferNode& node)
    {
        node.bandState = kRasterBandHanded;
        node.pageCountIncrement = 1;
        startCapture();
        int r = RODA_Render(&e, &node);
        console();
        EXPECT_EQ(node.bandState, kRasterBandTaken);
        return r;
    }

    // Sends one extension command and returns its answer. The length goes in as the room and comes
    // back as the bytes written, which must equal the return value. Eight '#' bytes behind the
    // room show an overrun: with a room of 2 the buffer has 10 bytes, and bytes 2 to 9 must stay
    // '#'.
    std::string command(const std::string& text, std::int32_t room = 128, std::int32_t* length = nullptr)
    {
        std::vector<char> result(std::size_t(room) + 8, '#');
        std::int32_t len = room;
        int n = RODA_ExternalCommand(&engine_, text.data(), std::int32_t(text.size()), result.data(), &len, nullptr);
        EXPECT_EQ(n, len);
        for (std::size_t i = std::size_t(room); i < result.size(); ++i)
            EXPECT_EQ(result[i], '#') << "written past the result buffer";
        if (length)
            *length = len;
        return std::string(result.data(), std::size_t(n));
    }

    RODADeviceDescription engine_ = bandEngine(6600, 0);
};

TEST_F(BackEnd, APageOfBandsGoesOverWithItsPageRecord)
{
    // 2420736 bytes, a whole band with its spare bytes.
    RasterBufferNode node = ringOf(128 * 18912);
    node.next = &node;
    engine_.rasterBuffers = &node;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    ASSERT_NE(node.buffer, nullptr);
    BaseDictWriteJobId(7);
    JobTimerReset();
    JobTimerStart();
    // 52 bands complete the page and the 53rd opens the next. The clock moves one tick before each
    // band, so the job timer stands at 52 when the 52nd band is rendered.
    for (int band = 0; band < 53; ++band) {
        kernelClockStep(1);
        ASSERT_EQ(render(engine_, node), 0) << band;
    }
    ASSERT_EQ(handed.size(), 53u);
    // Bands 1 to 51 of the page carry no time; a value here would mean that the page end was found
    // too early.
    for (int band = 0; band < 51; ++band)
        EXPECT_EQ(handed[std::size_t(band)].ripTicks, 0u) << band;
    const PageRecord& last = handed[51];
    EXPECT_EQ(last.ripTicks, 52u) << "the page's last band carries the rip ticks";
    EXPECT_EQ(last.pageNumber, 1);
    EXPECT_EQ(last.jobId, 7);
    EXPECT_EQ(last.engine.type, 1);
    EXPECT_EQ(last.engine.byteWidth, 18912);
    EXPECT_EQ(last.raster.size, 128 * 18912);
    EXPECT_EQ(handed[52].pageNumber, 2) << "the next band starts page 2";
    EXPECT_EQ(handed[52].pageCount, 2);
    // The count starts again with each page: of 53 bands, one belongs to page 2.
    EXPECT_EQ(Printer_BandCount(), 1);
    RODA_FreeBuffers(&node);
    EXPECT_EQ(node.buffer, nullptr);
}

// 256 lines are two bands of 128, and each colour plane comes as bands of its own, so a page takes
// 2 * 4 = 8. Index 7 is therefore the last band of page 1 and index 8 the first of page 2. A plane
// has one byte per pixel, hence the line of 4736 bytes for 4725 pixels.
TEST_F(BackEnd, PlanarBandsMakeFourTimesAsManyPerPage)
{
    RODADeviceDescription e = bandEngine(256, kMorvoPlanar);
    e.byteWidth = 4736;
    RasterBufferNode node = ringOf(128 * 4736);
    node.next = &node;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    for (int band = 0; band < 9; ++band)
        ASSERT_EQ(render(e, node), 0);
    ASSERT_EQ(handed.size(), 9u);
    EXPECT_EQ(handed[7].pageNumber, 1);
    EXPECT_EQ(handed[8].pageNumber, 2);
}

// The render still succeeds and marks the band as taken, but the page number does not move. As the
// receiver is not called, the buffer stays with the node and the test gives it back.
TEST_F(BackEnd, WithOutputPageOffNothingIsHandedOver)
{
    RasterBufferNode node = ringOf(100);
    node.next = &node;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    printOutPageB = 0;
    EXPECT_EQ(render(engine_, node), 0);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(BaseDictReadPageNumber(), 0);
    RODA_FreeBuffers(&node);
}

TEST_F(BackEnd, BuffersThatCannotBeHadAreAllGivenBack)
{
    // The second node asks for more than the band area: nothing is held,
    // and the interpreter hears 0.
    RasterBufferNode second = ringOf(kBandArea + 1);
    // The first node's 100 bytes can be had, the second's 2621441 cannot. The failure therefore
    // comes after one buffer is already held, which is the case where something has to be undone.
    RasterBufferNode first = ringOf(100);
    first.next = &second;
    second.next = &first;
    startCapture();
    EXPECT_EQ(RODA_AllocBuffers(&first), 0);
    EXPECT_EQ(console(), "RODA: AllocBuf FAILED for 2621441\n");
    EXPECT_EQ(first.buffer, nullptr);
    EXPECT_EQ(second.buffer, nullptr);
    // The band buffer is free again.
    void* band = S_GetFrameBuffer(100);
    // Asking the pool itself shows that the buffer really went back, beyond the node's pointer
    // being null.
    EXPECT_NE(band, nullptr);
    S_FreeFrameBuffer(band);
}

// A return of 2 tells the interpreter to stop. The flag is set before the render, and still the
// finished band is handed over first: handed has one entry.
TEST_F(BackEnd, ACancelSeenAfterABandStopsTheJob)
{
    RasterBufferNode node = ringOf(100);
    node.next = &node;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    rodaSetCancelFlag();
    node.bandState = kRasterBandHanded;
    startCapture();
    EXPECT_EQ(Printer_Render(&engine_, &node), 2);
    EXPECT_NE(console().find("RODA: RODA is cancelled\n"), std::string::npos);
    EXPECT_EQ(handed.size(), 1u);
    RODA_FreeBuffers(&node);

    // No raster buffer for the next band stops the job too.
    rodaResetCancelFlag();
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    // Changed after the allocation, so the present band goes out from its 100-byte buffer and it
    // is the request for the following one that fails.
    node.size = kBandArea + 1;
    startCapture();
    EXPECT_EQ(Printer_Render(&engine_, &node), 2);
    EXPECT_NE(console().find("RODA: AllocBuf FAILED for 2621441\n"), std::string::npos);
    EXPECT_EQ(node.buffer, nullptr);
    EXPECT_EQ(handed.size(), 2u);
}

TEST_F(BackEnd, TheUnusedEndOfEveryLineIsWhitened)
{
    // A 1-bit gray band: 4099 pixels use 513 bytes of 516; the last used
    // byte keeps its top 3 bits.
    struct Case {
        int invert;
        unsigned char before, lastUsed, spare;
    } cases[] = {{0, 0xFF, 0xE0, 0x00}, {1, 0x00, 0x1F, 0xFF}};
    for (const Case& c : cases) {
        RODADeviceDescription e{};
        e.type = 1;
        e.colorModel = 0;
        e.bitsPerColor = 1;
        e.invert = c.invert;
        e.pixelWidth = 4099;
        e.byteWidth = 516;
        e.bandHeight = 4;
        e.pixelHeight = 400;
        RasterBufferNode node = ringOf(4 * 516);
        node.next = &node;
        ASSERT_EQ(RODA_AllocBuffers(&node), 1);
        // Kept before the render, because the render frees this buffer and then obtains one for
        // the next band, after which node.buffer no longer speaks for the band handed over.
        auto* bytes = static_cast<unsigned char*>(node.buffer);
        std::memset(bytes, c.before, 4 * 516);
        node.bandState = kRasterBandHanded;
        startCapture();
        ASSERT_EQ(Printer_Render(&e, &node), 0);
        console();
        // The receiver freed the band; the bytes are those handed over.
        for (int line = 0; line < 4; ++line) {
            const unsigned char* row = bytes + line * 516;
            // Byte 511 is the last one full of pixels and must be untouched; byte 512 is shared
            // between pixels and padding.
            EXPECT_EQ(row[511], c.before);
            EXPECT_EQ(row[512], c.lastUsed) << line;
            for (int i = 513; i < 516; ++i)
                EXPECT_EQ(row[i], c.spare) << line << " " << i;
        }
        RODA_FreeBuffers(&node);
    }
    // 8 bits per colour with no spare bytes: nothing changes.
    RasterBufferNode node = ringOf(128 * 18900);
    node.next = &node;
    RODADeviceDescription e = bandEngine(6600, 0);
    // 4725 * 4 is exactly 18900, so neither the end of the first line nor the end of the band may
    // be written.
    e.byteWidth = 18900;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    std::memset(node.buffer, 0x33, std::size_t(node.size));
    auto* bytes = static_cast<unsigned char*>(node.buffer);
    ASSERT_EQ(render(e, node), 0);
    EXPECT_EQ(bytes[18899], 0x33);
    EXPECT_EQ(bytes[128 * 18900 - 1], 0x33);
    RODA_FreeBuffers(&node);
}

// Clearing happens once per obtained buffer, not once per call. The pattern 0x11 is neither clear
// value, so it tells a cleared buffer from one left alone. White is 255 in RGB and 0 in CMYK.
TEST_F(BackEnd, EachNewBufferIsClearedOnceBeforeItIsDrawnInto)
{
    RasterBufferNode node = ringOf(64);
    node.next = &node;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    // This pointer is also read after the buffer has been released and obtained again; that works
    // because the pool hands the same buffer out a second time.
    auto* bytes = static_cast<unsigned char*>(node.buffer);
    std::memset(bytes, 0x11, 64);
    RODADeviceDescription rgb = engine_;
    rgb.colorModel = 2;
    RODA_InitRaster(&rgb, &node);
    EXPECT_EQ(bytes[63], 255) << "RGB clears to white";
    std::memset(bytes, 0x11, 64);
    RODA_InitRaster(&rgb, &node);
    EXPECT_EQ(bytes[0], 0x11) << "cleared once";
    // Released and obtained again: cleared again.
    RODA_FreeBuffers(&node);
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    RODA_InitRaster(&engine_, &node);
    EXPECT_EQ(bytes[0], 0);
    // A buffer drawn into and never handed over (its page was dropped) is
    // cleared when the interpreter asks, though the table has it clean.
    std::memset(bytes, 0x11, 64);
    node.clearNeeded = 1;
    RODA_InitRaster(&engine_, &node);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[63], 0);
    RODA_FreeBuffers(&node);
}

TEST_F(BackEnd, OutputAndErrorTexts)
{
    startCapture();
    // Text in the %%[ Error: ... ]%% form is echoed and also kept in the base dictionary as the
    // job's error.
    std::string text = "before %%[ Error: undefined; OffendingCommand: x ]%%\n";
    RODA_Output(text.data(), std::int32_t(text.size()));
    // Error 1 prints just its text, while error 4 gets a line with its number first. Neither
    // replaces the error text stored by the output above.
    RODA_Error(1, "hello", 5);
    RODA_Error(4, "bad", 3);
    EXPECT_EQ(console(), "RODAOutput:" + text + "RODAOutput:helloRODA: Error # 4\nRODAOutput:bad");
    char error[kPageTextSize];
    BaseDictReadError(error);
    EXPECT_EQ(std::string(error), text);
    // A long text is echoed whole, a zero byte and what follows it too.
    std::string longText(300, 'x');
    longText[100] = '\0';
    startCapture();
    RODA_Output(longText.data(), std::int32_t(longText.size()));
    EXPECT_EQ(console(), "RODAOutput:" + longText);

    // With a back channel the whole text goes there as a copy of its own.
    RODA_Output_msgQ = msgQCreate(4, kTaskMsgLength, MSG_Q_FIFO);
    startCapture();
    RODA_Output(longText.data(), std::int32_t(longText.size()));
    // Null data with length 0 goes into the queue as the end mark, behind the text; it is the
    // second message read below.
    rodaWriteData(nullptr, 0);
    console();
    TaskMsg m;
    ASSERT_EQ(msgQReceive(RODA_Output_msgQ, &m, sizeof m, NO_WAIT), int(sizeof m));
    EXPECT_EQ(m.type, WriteData);
    EXPECT_EQ(m.c, 300);
    // The message carries the address of the copy in b and its length in c. Whoever receives it
    // owns the copy and releases it with sysFree.
    auto* copy = reinterpret_cast<char*>(m.b);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, longText.data());
    EXPECT_EQ(std::string(copy, 300), longText);
    sysFree(copy);
    ASSERT_EQ(msgQReceive(RODA_Output_msgQ, &m, sizeof m, NO_WAIT), int(sizeof m));
    EXPECT_EQ(m.b, 0u) << "the end of the document's back-channel data";
    msgQDelete(RODA_Output_msgQ);
    // Output goes to the queue while this is set, so it must not keep the id of a deleted one.
    RODA_Output_msgQ = 0;
}

TEST_F(BackEnd, ExtensionCommands)
{
    startCapture();
    // An unknown command is echoed up to 127 characters and answers with an empty text.
    EXPECT_EQ(command(std::string(200, 'a')), "");
    EXPECT_EQ(console(), "UNKNOWN EXTERN COMMAND " + std::string(127, 'a') + "\n");

    startCapture();
    // The name must match exactly: one blank at its end makes it unknown.
    EXPECT_EQ(command("dumpengine "), "");
    EXPECT_EQ(console(), "UNKNOWN EXTERN COMMAND dumpengine \n");
    startCapture();
    EXPECT_EQ(command("dumpengine"), "OK");
    std::string dump = console();
    EXPECT_NE(dump.find("pixelWidth: 4725, pixelHeight: 6600, byteWidth: 18912"), std::string::npos) << dump;

    // Here the start of the word is enough, and the answer has a blank on both sides.
    EXPECT_EQ(command("defaulttrayXYZ"), " letter ");
    EXPECT_EQ(command("getsysdictname"), "DA_Zuraru");
    EXPECT_EQ(command("JobPageSizeY"), "0");
    RODA_CassetteIsPresent(3);
    EXPECT_EQ(command("cassettePresent?"), "3");

    EXPECT_EQ(command("getmorvodict DA_Zuraru SERVERNAME"), "ZTE");
    std::int32_t length = 0;
    EXPECT_EQ(command("getmorvodict DA_Zuraru SERVERNAME", 2, &length), "ZT") << "within the result length";
    EXPECT_EQ(length, 2);
    EXPECT_EQ(command("getmorvodict DA_Zuraru"), "");
    EXPECT_EQ(command("getmorvodict DA_Zuraru MISSING"), "");
    // Only dictionaries of the disk's top folder, and no secrets.
    put("sub/leak", "");
    // Paths in the dictionary name are refused, and so are password keys, in small letters too.
    // The answer is the same empty text as for a missing key.
    for (const char* refused : {"getmorvodict ../DA_Zuraru SERVERNAME", "getmorvodict /scsi0/DA_Zuraru SERVERNAME",
                                "getmorvodict DA_Zuraru PASSWORD", "getmorvodict DA_Zuraru 0NOVPASSWD0",
                                "getmorvodict DA_Zuraru 0novpasswd0"})
        EXPECT_EQ(command(refused), "") << refused;

    BaseDictPageCountIncrement(1);
    BaseDictPageCountIncrement(1);
    EXPECT_EQ(command("getmorvobasedict PageCount"), "2");
    BaseDictWriteUser("ann");
    EXPECT_EQ(command("getmorvobasedict User"), "ann");
    EXPECT_EQ(command("getmorvobasedict Other"), "");
}

TEST_F(BackEnd, TraysDatesAndTheProgressWord)
{
    // During the interpreter's start the media size is told, smaller first;
    // afterwards nothing is.
    RODA_ok_to_report_trays = 0;
    RODADeviceDescription e = engine_;
    // The fractions are dropped and the sides swapped: 792.7 by 612.2 is told as 612 by 792.
    e.mediaWidth = 792.7f;
    e.mediaHeight = 612.2f;
    RODATrayDetails d{0, 0, nullptr, nullptr, -1, kRODATrayUnknown, kRODATrayUnknown};
    EXPECT_EQ(RODA_GetTrayDetails(&e, 0, &d), 1);
    EXPECT_EQ(d.width, 612.0f);
    EXPECT_EQ(d.height, 792.0f);
    RODA_ok_to_report_trays = 1;
    // Values no tray could have, so that a size written after the start would show.
    d.width = d.height = -1;
    EXPECT_EQ(RODA_GetTrayDetails(&e, 0, &d), 1);
    EXPECT_EQ(d.width, -1.0f);
    EXPECT_EQ(d.mediaType, nullptr) << "the copier's trays tell no media type";

    int now = 0;
    // The time is read before the command runs and a second may pass in between, so just the
    // length and the first eight characters, weekday and month, are compared.
    os_time(&now);
    std::string expected = os_ctime(&now);
    std::string date = command("date");
    EXPECT_EQ(date.size(), expected.size());
    EXPECT_EQ(date.substr(0, 8), expected.substr(0, 8)) << "the date of the OS layer's form";
    EXPECT_EQ(command("getpagesize"), "") << "no paper used yet";

    RODA_theProgressFlag = 1;
    RODA_Progress(&e);
    EXPECT_EQ(RODA_theProgressFlag, 0u);
}

class FrameModeBackEnd : public BackEnd {
protected:
    // Replaces the base's dictionary text, and with it its keys; these two settings select frame
    // mode, which the test asserts before anything else.
    std::string initdict() const override { return "BAND_SIZE=0\nFRAME_MODE=AREND\n"; }
};

// The band is as high as the page, 100 lines of 64 bytes making 6400, so each render completes a
// page. The node keeps the same buffer from page to page, unlike in band mode.
TEST_F(FrameModeBackEnd, EachPageIsTheWholeFrameAndStaysWithTheInterpreter)
{
    ASSERT_EQ(ACSFrameMode(), 1);
    RODADeviceDescription e{};
    e.type = 0;
    e.colorModel = 0;
    e.bitsPerColor = 8;
    e.pixelWidth = 60;
    e.byteWidth = 64;
    e.pixelHeight = 100;
    e.bandHeight = 100;
    RasterBufferNode node = ringOf(6400);
    node.next = &node;
    std::int32_t frameWords[5] = {1, 2, 3, 4, 5};
    // Five words of the interpreter's that must travel in the page record; the last is checked so
    // that a short copy would show.
    node.frameData = frameWords;
    ASSERT_EQ(RODA_AllocBuffers(&node), 1);
    ASSERT_NE(node.buffer, nullptr);
    // This lies well beyond the band area, which ends at 0xC0580000.
    EXPECT_EQ(boardMemoryAddress(node.buffer), 0xC2000000u) << "the frame is raster memory";
    void* frame = node.buffer;
    std::memset(frame, 0x77, 6400);
    for (int page = 1; page <= 2; ++page)
        ASSERT_EQ(render(e, node), 0);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].pageNumber, 2);
    EXPECT_EQ(handed[1].frameMode, 1);
    EXPECT_EQ(handed[1].frameData[4], 5);
    EXPECT_EQ(handed[1].engine.type, 0);
    EXPECT_EQ(node.buffer, frame) << "the frame stays";
    // Pixels fill 60 of the 64 bytes, so byte 63 is spare and in band mode would have been
    // whitened.
    EXPECT_EQ(static_cast<unsigned char*>(frame)[63], 0x77) << "nothing is whitened in frame mode";
    RODA_FreeBuffers(&node);
}

// Leading and repeated blanks make no empty words. The array's room limits the count: of three
// words two are returned, and the second ends before "three".
TEST(BackEndWords, StringSetArgsSplitsAtBlanks)
{
    char text[] = "  one two   three";
    char* words[2] = {};
    EXPECT_EQ(string_set_args(text, words, 2), 2);
    EXPECT_STREQ(words[0], "one");
    EXPECT_STREQ(words[1], "two");
}

} // namespace
} // namespace backEndTest
