// The host's device description: its checks, the raster format it implies
// and the ring of raster buffers.
#include <gtest/gtest.h>

#include <string>

#include "interp/exec/monitor.h"
#include "interp/device/deviceDescription.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

namespace deviceDescriptionTest {
namespace {

// The copier: CMYK, 8 bits, 600 dpi, 4925 x 6333, 19700 bytes a line, 128
// lines a band.
RODADeviceDescription copier()
{
    // Zeroing leaves packing, encoding and invert at 0 and the buffer callbacks null, so a test
    // states only the fields it changes.
    RODADeviceDescription d{};
    d.type = 1;
    d.colorModel = 3;
    d.bitsPerColor = 8;
    d.resolutionX = d.resolutionY = 600.0f;
    d.mediaWidth = 591.0f;
    d.mediaHeight = 760.0f;
    d.pixelWidth = 4925;
    d.pixelHeight = 6333;
    // Exactly 4925 pixels of 4 bytes, with no slack. The refusal cases rely on this: 19696 is one
    // pixel short, and 19702 is long enough but not a multiple of 4.
    d.byteWidth = 19700;
    d.bandHeight = 128;
    d.numberOfBuffers = 3;
    d.inputTrays = 2;
    d.outputBins = 1;
    return d;
}

// A one-bit frame whose 800 pixels fill 100 bytes exactly, so each of its two buffers takes 16 *
// 100 = 1600 bytes. bandHeight stays 0, which passes for type 0 but is refused for the copier's
// type 1.
RODADeviceDescription grayFrame()
{
    RODADeviceDescription d{};
    d.type = 0;
    d.bitsPerColor = 1;
    d.resolutionX = d.resolutionY = 300.0f;
    d.mediaWidth = d.mediaHeight = 100.0f;
    d.pixelWidth = 800;
    d.pixelHeight = 16;
    d.byteWidth = 100;
    d.numberOfBuffers = 2;
    return d;
}

// Starts each test with fresh memory and no accepted description. The description state outlives a
// single call, and an accepted description fixes the tray and bin counts for later ones, so
// without the reset one test could make the next one's description fail.
class DescriptionTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(std::int64_t(4096) * kPageSize)), nullptr);
        pagesNoteInitContext();
        monitorReset();
        deviceDescriptionReset();
    }

    // The message of a refused description, or "" when it passed.
    static std::string verdict(RODADeviceDescription d)
    {
        DeviceDescriptionState& s = deviceDescriptionState();
        // The message is cleared first so that one left by an earlier case cannot be taken for
        // this one's.
        s.refusal = nullptr;
        // Forgets the tray and bin counts of the last accepted description. Otherwise grayFrame
        // with 0 trays would be refused after a copier with 2, whatever else the case was meant to
        // show.
        s.haveTrays = s.haveBins = false;
        std::int32_t r = deviceDescriptionValidate(&d);
        // Result and message must agree: a message is set exactly when the result is not 0.
        EXPECT_EQ(r == 0, s.refusal == nullptr);
        return r ? s.refusal : "";
    }
};

TEST_F(DescriptionTest, TheCopierPassesAndBuildsItsRing)
{
    RODADeviceDescription d = copier();
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    DeviceDescriptionState& s = deviceDescriptionState();
    // Four colours of 8 bits interleaved in one pixel make 32 bits, hence a single plane.
    EXPECT_EQ(s.format.bits, 32u);
    EXPECT_EQ(s.format.layout, 4u);
    EXPECT_TRUE(s.format.direct);
    EXPECT_FALSE(s.format.planar);
    EXPECT_EQ(s.planeCount, 1);
    EXPECT_EQ(s.fillValue, 0);
    EXPECT_EQ(s.trays[1], 1);
    ASSERT_EQ(rasterBufferRingCreate(&d), 0);
    ASSERT_NE(d.rasterBuffers, nullptr);
    RasterBufferNode* n = d.rasterBuffers;
    // Walks one full turn of the ring. Each buffer holds a whole band, 128 * 19700 = 2521600
    // bytes, and only the first node starts in band state 2.
    for (int i = 0; i < 3; ++i, n = n->next) {
        EXPECT_EQ(n->size, 128 * 19700);
        EXPECT_NE(n->buffer, nullptr);
        EXPECT_EQ(n->bandState, i == 0 ? 2 : 1);
        // The cast relies on the node standing at the start of its RasterRingEntry. A cleared
        // length equal to the size says the whole new buffer is already zero.
        EXPECT_EQ(reinterpret_cast<RasterRingEntry*>(n)->clearedLength, 128 * 19700);
    }
    EXPECT_EQ(n, d.rasterBuffers);  // circular
    rasterBufferRingFree(&d);
    EXPECT_EQ(d.rasterBuffers, nullptr);
}

// A band is cleared before marking unless it is known to be clear.
TEST_F(DescriptionTest, BandResetClearsOnlyWhatMayHoldMarks)
{
    RODADeviceDescription d = copier();
    d.numberOfBuffers = 2;
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    ASSERT_EQ(rasterBufferRingCreate(&d), 0);
    DeviceDescriptionState& s = deviceDescriptionState();
    // Works on the buffer the state calls current, the one bandBufferReset acts on.
    auto* bytes = static_cast<std::uint8_t*>(s.current->node.buffer);
    const std::int32_t n = 128 * 19700;
    // The first and last bytes together show that the initial clearing reached both ends of the
    // buffer.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[n - 1], 0);
    bytes[5] = 0x77;  // marks the renderer left, the buffer still counted clear
    bandBufferReset(&d);
    // The reset goes by clearedLength and not by the bytes, so the stray mark survives. Code that
    // marks a band must therefore lower clearedLength, or old marks stay in the next band.
    EXPECT_EQ(bytes[5], 0x77);
    s.current->clearedLength = 0;  // the renderer's claim: it holds marks
    bandBufferReset(&d);
    EXPECT_EQ(bytes[5], 0);
    // Clearing also restores the full length, so another reset without marking in between has
    // nothing to do.
    EXPECT_EQ(s.current->clearedLength, n);
    rasterBufferRingFree(&d);
}

TEST_F(DescriptionTest, RefusalsNameTheirFault)
{
    // Each change is a lambda without captures, which lets it convert to a plain function pointer.
    // An empty message means the description must pass.
    struct Case {
        const char* what;
        void (*change)(RODADeviceDescription&);
        const char* message;
    };
    // Cases sit on both sides of a limit where they can. For bands, 48 is 32 + 16 and fails while
    // 64 passes; 0 has its own case because it would slip through the usual x & (x - 1) test. At
    // the width limit, 0x800000 pixels of 4 bytes fill the 0x2000000-byte line exactly. Type 2
    // passes even with 48 lines, since the band rule does not apply to it.
    const Case cases[] = {
        {"48 lines", [](RODADeviceDescription& d) { d.bandHeight = 48; },
         "Number of scan lines per band must be a power of 2.\n"},
        {"0 lines", [](RODADeviceDescription& d) { d.bandHeight = 0; },
         "Number of scan lines per band must be a power of 2.\n"},
        {"-64 lines", [](RODADeviceDescription& d) { d.bandHeight = -64; },
         "Number of scan lines per band must be a power of 2.\n"},
        {"64 lines", [](RODADeviceDescription& d) { d.bandHeight = 64; }, ""},
        {"resolution", [](RODADeviceDescription& d) { d.resolutionY = 0; }, "Invalid resolution.\n"},
        {"trays", [](RODADeviceDescription& d) { d.inputTrays = -1; }, "Invalid inputTrays or outputBins.\n"},
        {"no free", [](RODADeviceDescription& d) { d.allocBuffers = [](RasterBufferNode*) { return 1; }; },
         "Buffer deallocation callback procedure missing.\n"},
        {"inverted CMYK", [](RODADeviceDescription& d) { d.invert = 1; },
         "Inverted pixels not implemented for rodaCMYK.\n"},
        {"plus CMYK", [](RODADeviceDescription& d) { d.packing = 1; },
         "rodaInterleavedPlus not supported for rodaCMYK.\n"},
        {"bits", [](RODADeviceDescription& d) { d.bitsPerColor = 3; }, "Invalid bitsPerColor.\n"},
        {"type", [](RODADeviceDescription& d) { d.type = 4; }, "Invalid device type.\n"},
        {"no raster", [](RODADeviceDescription& d) { d.type = 2; d.bandHeight = 48; }, ""},
        {"width max", [](RODADeviceDescription& d) { d.pixelWidth = 0x800000; d.byteWidth = 0x400000 * 8; }, ""},
        {"width over", [](RODADeviceDescription& d) { d.pixelWidth = 0x800001; d.byteWidth = 0x400000 * 8; },
         "Invalid raster dimension.\n"},
        {"line short", [](RODADeviceDescription& d) { d.byteWidth = 19696; }, "Invalid raster dimension.\n"},
        {"line odd", [](RODADeviceDescription& d) { d.byteWidth = 19702; }, "Invalid raster dimension.\n"},
        {"runs too wide", [](RODADeviceDescription& d) { d.encoding = 1; },
         "Pixels wider than run encoding can accomodate.\n"},
        {"runs 4 bits", [](RODADeviceDescription& d) { d.encoding = 1; d.bitsPerColor = 4; },
         "Run array output requires at least an 8-bit gray device.\n"},
        {"planar map", [](RODADeviceDescription& d) { d.packing = 2; d.colorModel = 1; },
         "Cannot use rodaPlanar with rodaRGBColorMap model.\n"},
        {"model", [](RODADeviceDescription& d) { d.colorModel = 7; }, "Invalid color model.\n"},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copier, so changes do not add up and the message can come
        // only from the field or fields altered here.
        RODADeviceDescription d = copier();
        c.change(d);
        EXPECT_EQ(verdict(d), c.message) << c.what;
    }
    RODADeviceDescription g = grayFrame();
    EXPECT_EQ(verdict(g), "");
    g.pixelWidth = 801;  // 100 bytes hold 800 one-bit pixels
    EXPECT_EQ(verdict(g), "Invalid raster dimension.\n");
}

TEST_F(DescriptionTest, TrayAndBinCountsNeverChangeAndARefusalKeepsTheOldDescription)
{
    RODADeviceDescription d = copier();
    // Three trays, unlike the copier's usual two, so that the unchanged copier below conflicts
    // with the accepted count.
    d.inputTrays = 3;
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    RODADeviceDescription e = copier();
    // A valid height that differs from 128, so the stored description shows whether the refused
    // one replaced it.
    e.bandHeight = 64;
    EXPECT_EQ(deviceDescriptionValidate(&e), kRODARange);
    EXPECT_STREQ(deviceDescriptionState().refusal, "Cannot change number of inputTrays or outputBins.\n");
    EXPECT_EQ(deviceDescriptionState().description.bandHeight, 128);
    // The tray count now agrees, which leaves the band height as the only fault. This second kind
    // of refusal must also leave the stored 128 in place.
    e.inputTrays = 3;
    e.bandHeight = 48;
    EXPECT_EQ(deviceDescriptionValidate(&e), kRODARange);
    EXPECT_EQ(deviceDescriptionState().description.bandHeight, 128);
}

// A new interpreter starts afresh: the trays of an earlier instance do not
// bind it, and the small band description of tools and tests passes.
TEST_F(DescriptionTest, AStartingInterpreterIsNotBoundByTheLastOnesTrays)
{
    RODADeviceDescription d = copier();
    d.inputTrays = 3;
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    RODADeviceDescription e{};
    deviceDescriptionMinimalBand(&e);
    // The same description is refused here and accepted on the next line. Validation compares its
    // 0 trays with the 3 already fixed, while deviceDescriptionStart drops the earlier counts
    // first.
    EXPECT_EQ(deviceDescriptionValidate(&e), kRODARange) << "within one instance the tray count holds";
    EXPECT_EQ(deviceDescriptionStart(&e), 0);
    EXPECT_EQ(deviceDescriptionState().trayCount, 0);
    // Starting afresh skips only the comparison with the last instance; the ordinary checks still
    // run.
    e.bandHeight = 48;
    EXPECT_EQ(deviceDescriptionStart(&e), kRODARange);
    EXPECT_STREQ(deviceDescriptionState().refusal, "Number of scan lines per band must be a power of 2.\n");
}

TEST_F(DescriptionTest, FormatsFollowModelAndOrganisation)
{
    struct Case {
        std::int32_t model, bits, packing, invert;
        std::uint32_t wantBits, wantLayout;
        bool reversed, planar;
        std::int32_t planes, fill;
    };
    // Interleaved pixels hold all colours: four of 2 bits make 8, but the three 8-bit colours of
    // model 2 take 32 bits, not 24. Packing 1 adds one component, so 2-bit gray takes 4 bits.
    // Packing 2 gives each colour its own plane, so the bits are those of one colour and the plane
    // count is 3 or 4. The fill is 255 exactly where the format is reversed.
    for (Case c : {Case{0, 1, 0, 0, 1, 0, false, false, 1, 0}, Case{0, 1, 0, 1, 1, 0, true, false, 1, 255},
                   Case{2, 8, 0, 0, 32, 1, true, false, 1, 255}, Case{2, 8, 2, 0, 8, 1, true, true, 3, 255},
                   Case{3, 1, 2, 0, 1, 4, false, true, 4, 0}, Case{4, 2, 0, 0, 8, 3, false, false, 1, 0},
                   Case{0, 2, 1, 0, 4, 0, false, false, 1, 0}}) {
        deviceDescriptionReset();
        RODADeviceDescription d = grayFrame();
        d.colorModel = c.model;
        d.bitsPerColor = c.bits;
        d.packing = c.packing;
        d.invert = c.invert;
        // 3200 bytes hold 800 pixels at 32 bits, the widest case, so one line length serves the
        // whole table.
        d.byteWidth = 32 * 800 / 8;
        ASSERT_EQ(deviceDescriptionValidate(&d), 0) << c.model << "/" << c.packing;
        const DeviceDescriptionState& s = deviceDescriptionState();
        EXPECT_EQ(s.format.bits, c.wantBits) << c.model << "/" << c.packing;
        EXPECT_EQ(s.format.layout, c.wantLayout) << c.model;
        EXPECT_EQ(s.format.reversed, c.reversed) << c.model << "/" << c.invert;
        EXPECT_EQ(s.format.planar, c.planar) << c.model;
        EXPECT_EQ(s.planeCount, c.planes) << c.model;
        // The count worked out from the description alone must match the one stored in the state.
        EXPECT_EQ(descriptionPlaneCount(&d), c.planes) << c.model;
        EXPECT_EQ(s.fillValue, c.fill) << c.model;
    }
}

TEST_F(DescriptionTest, RingsComeFromTheHostOrTheHeapAndNoneWithoutRaster)
{
    // Static, because the callbacks are plain function pointers: their lambdas cannot capture, but
    // they can use static locals.
    static int allocated = 0, freed = 0;
    RODADeviceDescription d = grayFrame();
    // The ring arrives already linked, and the host only fills in each node's buffer. The memory
    // matches grayFrame: two buffers of 16 lines by 100 bytes. Returning 1 reports success; the
    // callback further down returns 0 to refuse.
    d.allocBuffers = [](RasterBufferNode* ring) {
        ++allocated;
        static std::uint8_t mem[2][1600];
        RasterBufferNode* n = ring;
        for (auto& m : mem) {
            n->buffer = m;
            n = n->next;
        }
        return 1;
    };
    d.freeBuffers = [](RasterBufferNode*) { ++freed; };
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    ASSERT_EQ(rasterBufferRingCreate(&d), 0);
    EXPECT_EQ(allocated, 1);
    // Host buffers of a frame are not cleared.
    EXPECT_EQ(reinterpret_cast<RasterRingEntry*>(d.rasterBuffers)->clearedLength, 0);
    rasterBufferRingFree(&d);
    EXPECT_EQ(freed, 1);

    // Run output: one and a half times the size, always from the heap.
    d.bitsPerColor = 8;
    // 800 pixels of 8 bits now need 800 bytes a line, so the plain size is 800 * 16 = 12800 bytes
    // and the run buffer 19200. The host's 1600-byte buffers could not hold that.
    d.byteWidth = 800;
    d.encoding = 2;
    deviceDescriptionReset();
    ASSERT_EQ(deviceDescriptionValidate(&d), 0);
    ASSERT_EQ(rasterBufferRingCreate(&d), 0);
    // Still 1: the host callback is set but not asked. For the same reason freed stays at 1 below,
    // as a heap ring does not go back to the host.
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(d.rasterBuffers->size, 800 * 16 * 3 / 2);
    rasterBufferRingFree(&d);
    EXPECT_EQ(freed, 1);

    // The host refusing its buffers.
    d.encoding = 0;
    d.allocBuffers = [](RasterBufferNode*) { return 0; };
    // No validation runs after encoding went back to 0, so ring creation goes by the description
    // it is handed. A refusal by the host must leave no partly built ring behind.
    ASSERT_EQ(rasterBufferRingCreate(&d), kRODARange);
    EXPECT_STREQ(deviceDescriptionState().refusal, "Product failed to allocate raster buffers.\n");
    EXPECT_EQ(d.rasterBuffers, nullptr);

    RODADeviceDescription none = grayFrame();
    none.type = 2;
    // Type 2 has no raster, so success without a ring is the right answer even though two buffers
    // are asked for. Freeing must then accept a null ring.
    EXPECT_EQ(rasterBufferRingCreate(&none), 0);
    EXPECT_EQ(none.rasterBuffers, nullptr);
    rasterBufferRingFree(&none);
}

}  // namespace
} // namespace deviceDescriptionTest
