// The page operators over a test page device: EndPage and BeginPage, the
// copy count and the page the device is asked to emit.
#include "graphicsFixture.h"

#include "interp/colour/colour.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/rasterDevices.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pageDevice.h"

namespace pageDeviceTest {
namespace {

struct PageCalls {
    int emits = 0;
    int erases = 0;
    int lastCopies = -1;
    int lastFinished = -1;
    int installs = 0;
    int releases = 0;
};
PageCalls calls;

class PageDeviceTest : public GraphicsTest {
protected:
    Device* device = nullptr;
    static DeviceProcs procs;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        procs = *nullDevice->procs;
        procs.emitPage = [](Device*, int finished, std::int32_t, std::int32_t copies, std::int32_t, std::int32_t,
                            std::int32_t, std::int32_t) {
            ++calls.emits;
            calls.lastCopies = copies;
            calls.lastFinished = finished;
            return 0;
        };
        procs.erasePage = [](Device*, const std::uint8_t value[4]) {
            (void)value;
            ++calls.erases;
        };
        procs.installNotify = [](Device*) { ++calls.installs; };
        procs.releaseNotify = [](Device*) { ++calls.releases; };
        procs.destroy = nullptr;
        device = static_cast<Device*>(memCalloc(1, sizeof(Device)));
        device->procs = &procs;
        deviceRetain(device); // the test's own use
        pageHookSet([](Device*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*) { return 0; });
        calls = PageCalls{};
    }

    void TearDown() override
    {
        gsSetDevice(nullDevice);
        pageHookSet(nullptr);
        GraphicsTest::TearDown();
    }

    // Installs the test device as a page device whose dictionary the
    // program leaves on the stack.
    void pageDevice(const char* dictionary, Device* on = nullptr)
    {
        gsSetDevice(on ? on : device);
        ASSERT_EQ(run(dictionary).error, "");
        PSObject d;
        opStackPop(&d);
        pageDeviceRecordCreate(d);
        pageDeviceSync();
    }
};
DeviceProcs PageDeviceTest::procs;

TEST_F(PageDeviceTest, ShowpageEmitsErasesCountsAndBeginsThePage)
{
    pageDevice("<< /BeginPage { /begun exch def } /EndPage { exch /ended exch def 0 eq } >>");
    EXPECT_EQ(run("begun"), ok("0"));
    EXPECT_EQ(run("2 setlinewidth showpage begun ended currentlinewidth"), ok("1 0 1.0"));
    EXPECT_EQ(calls.emits, 1);
    EXPECT_EQ(calls.lastCopies, 1);
    EXPECT_EQ(calls.erases, 1);
    // copypage: EndPage with reason 1, no erase, no count.
    calls = PageCalls{};
    EXPECT_EQ(run("2 setlinewidth copypage begun currentlinewidth"), ok("1 2.0"));
    EXPECT_EQ(calls.emits, 0); // EndPage answered false for reason 1
    EXPECT_EQ(calls.erases, 0);
}

TEST_F(PageDeviceTest, EndPageFalseSkipsOutputAndEraseButCountsThePage)
{
    pageDevice("<< /BeginPage { /begun exch def } /EndPage { pop pop false } >>");
    EXPECT_EQ(run("showpage showpage begun"), ok("2"));
    EXPECT_EQ(calls.emits, 0);
    EXPECT_EQ(calls.erases, 0);
}

// An EndPage procedure that fails makes its error the page operator's,
// under stopped too; the page goes out as EndPage's default has it, and
// BeginPage runs for the next page before the error ends the operator.
TEST_F(PageDeviceTest, AnEndPageErrorIsThePageOperatorsError)
{
    pageDevice("<< /BeginPage { /begun exch def } /EndPage { pop pop nosuchname } >>");
    EXPECT_EQ(run("showpage").error, "undefined");
    EXPECT_EQ(calls.emits, 1);
    EXPECT_EQ(calls.erases, 1);
    EXPECT_EQ(run("begun"), ok("1"));
    EXPECT_EQ(run("{ showpage } stopped $error /errorname get"), ok("true /undefined"));
    EXPECT_EQ(run("{ copypage } stopped $error /errorname get"), ok("true /undefined"));
    EXPECT_EQ(calls.emits, 3);
    EXPECT_EQ(run("begun"), ok("2"));
}

TEST_F(PageDeviceTest, TheCopyCountComesFromNumCopiesElseHashCopies)
{
    struct Case {
        const char* numCopies;
        const char* before;
        int emits;
        int copies;
    } cases[] = {
        {"/NumCopies null", "/#copies 3 def", 1, 3},
        {"/NumCopies 2", "/#copies 3 def", 1, 2},
        {"", "/#copies -1 def", 1, 1},
        {"", "/#copies 2.0 def", 1, 1},
        {"", "/#copies 0 def", 0, -1},
    };
    for (const Case& c : cases) {
        std::string dict = std::string("<< /BeginPage {pop} /EndPage {pop pop true} ") + c.numCopies + " >>";
        pageDevice(dict.c_str());
        run(c.before);
        calls = PageCalls{};
        EXPECT_EQ(run("showpage"), ok("")) << c.numCopies << c.before;
        EXPECT_EQ(calls.emits, c.emits) << c.numCopies << c.before;
        EXPECT_EQ(calls.lastCopies, c.copies) << c.numCopies << c.before;
        run("userdict /#copies undef");
    }
}

TEST_F(PageDeviceTest, PageProceduresMayNotNest)
{
    pageDevice("<< /BeginPage {pop} /EndPage { pop pop showpage true } >>");
    EXPECT_EQ(run("showpage").error, "undefined");
    EXPECT_EQ(graphicsContext->pageProcBusy, 0);
    pageDevice("<< /BeginPage {pop} /EndPage { pop pop copypage true } >>");
    EXPECT_EQ(run("showpage").error, "undefined");
    EXPECT_EQ(graphicsContext->pageProcBusy, 0);
}

TEST_F(PageDeviceTest, MissingPageProceduresAreUndefined)
{
    gsSetDevice(device);
    run("<< /BeginPage {pop} >>");
    PSObject d;
    opStackPop(&d);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { pageDeviceRecordCreate(d); }));
    EXPECT_EQ(device->pageState, nullptr);
}

TEST_F(PageDeviceTest, ErasepageLeavesTheStateAlone)
{
    gsSetDevice(device);
    gstate->flags |= kGsOverprint;
    std::int32_t depth = graphicsContext->depth;
    EXPECT_EQ(run("0.5 setgray erasepage currentgray"), ok("0.5"));
    EXPECT_NE(gstate->flags & kGsOverprint, 0u);
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(calls.erases, 1);
}

TEST_F(PageDeviceTest, CurrentpagedeviceAnswersThePageDeviceDictionary)
{
    EXPECT_EQ(run("currentpagedevice length"), ok("0"));
    pageDevice("<< /BeginPage {pop} /EndPage {pop pop true} /Tag 7 >>");
    EXPECT_EQ(run("currentpagedevice /Tag get"), ok("7"));
    EXPECT_EQ(run("wtranslation"), ok("0 0"));
}

TEST_F(PageDeviceTest, DeviceinfoAnswersWhatTheDeviceDescribes)
{
    procs.describe = [](Device*, void* d) {
        auto* dd = static_cast<DeviceDescriber*>(d);
        dd->kind = 3;
        dd->add("GrayValues", 2, dd);
        dd->add("Colors", 1, dd);
    };
    procs.windowTranslation = [](Device*, std::int32_t out[2]) {
        out[0] = -7;
        out[1] = 12;
    };
    gsSetDevice(device);
    EXPECT_EQ(run("deviceinfo dup /GrayValues get exch dup /Colors get exch wcheck"), ok("2 1 false"));
    EXPECT_EQ(run("wtranslation"), ok("-7 12"));
    procs.describe = nullptr;
    EXPECT_EQ(run("deviceinfo length"), ok("0"));
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("deviceinfo").error, "undefined");
    gstate->flags &= ~kGsCacheDevice;
}

TEST_F(PageDeviceTest, SetgstateToAnotherPageDeviceBeginsItsPage)
{
    auto* other = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    other->procs = &procs;
    deviceRetain(other);
    pageDevice("<< /BeginPage { /a exch def } /EndPage {pop pop true} >>");
    run("showpage gstate /onA exch def");
    pageDevice("<< /BeginPage { /b exch def } /EndPage {pop pop true} >>", other);
    EXPECT_EQ(run("showpage a b"), ok("1 1"));
    calls = PageCalls{};
    // The page of the device left is emitted, then the new one begins.
    EXPECT_EQ(run("onA setgstate a"), ok("0"));
    EXPECT_EQ(calls.releases, 1);
    EXPECT_EQ(calls.installs, 1);
    EXPECT_EQ(calls.emits, 1);
    EXPECT_EQ(graphicsContext->lastPageDevice, arenaOff(device));
    // Back to the same page device: no new page.
    EXPECT_EQ(run("gsave grestore showpage a"), ok("1"));
    run("/onA null def");
}

TEST_F(PageDeviceTest, InstallingADeviceOverTheBottomStateInstallsItThere)
{
    // The state above the bottom one: the bottom state still holds the
    // first device.
    ASSERT_EQ(graphicsContext->depth, 2);
    auto* bottom = arenaAt<GraphicsState>(gstate->below);
    ASSERT_EQ(arenaAt<Device>(bottom->device), initialDevice);
    gsSetDevice(device);
    EXPECT_EQ(arenaAt<Device>(bottom->device), device);
    EXPECT_EQ(device->useCount, 3);
    EXPECT_EQ(calls.installs, 2); // once for each state
    // Higher up the bottom state keeps its device.
    run("gsave");
    gsSetDevice(nullDevice);
    EXPECT_EQ(arenaAt<Device>(bottom->device), device);
    run("grestore");
}

} // namespace

// nulldevice installs the current device's null variant: marks go nowhere,
// the matrix is the variant's, and the page device lives on while the
// variant holds it, even when no saved state does.
TEST_F(PageDeviceTest, NulldeviceInstallsANullVariantThatHoldsItsTarget)
{
    procs.nullVariant = forwardingDeviceProcs()->nullVariant;
    gsSetDevice(device);
    const std::int32_t uses = device->useCount; // the test's and the states'
    EXPECT_EQ(run("gsave nulldevice 0 0 10 10 rectfill matrix currentmatrix grestore"),
              ok("[1.0 0.0 0.0 1.0 0.0 0.0]"));
    EXPECT_EQ(gsDevice(), device);
    EXPECT_EQ(device->useCount, uses);
    // At the top level the state gives the page device up; the variant
    // keeps it.
    EXPECT_EQ(run("nulldevice"), ok(""));
    ASSERT_NE(gsDevice(), device);
    EXPECT_EQ(gsDevice()->target, device);
    EXPECT_EQ(device->useCount, uses);
    gsSetDevice(nullDevice);
    EXPECT_EQ(device->useCount, uses - 1);
    // Over the null device nulldevice keeps the null device.
    EXPECT_EQ(run("nulldevice"), ok(""));
    EXPECT_EQ(gsDevice(), nullDevice);
}

// Installing a device keeps the current colour and its space, rendered
// again for the new device: nulldevice as any other.
TEST_F(PageDeviceTest, InstallingADeviceKeepsTheColourAndRendersItForTheDevice)
{
    const char* const settings[] = {
        "0.25 setgray",
        "1 0 0 setrgbcolor",
        "0.1 0.2 0.3 0.4 setcmykcolor",
        "0.3 0.5 0.7 sethsbcolor",
        "[/Indexed /DeviceRGB 1 <ff000000ff00>] setcolorspace 1 setcolor",
        "[/Separation /Spot /DeviceRGB { dup 0 exch }] setcolorspace 0.5 setcolor",
    };
    for (const char* setting : settings) {
        const std::string set = std::string("gsave ") + setting;
        const GraphicsRun want = run((set + " currentcolorspace currentcolor grestore").c_str());
        ASSERT_EQ(want.error, "") << setting;
        EXPECT_EQ(run((set + " nulldevice currentcolorspace currentcolor grestore").c_str()), want) << setting;
    }
    EXPECT_EQ(run("gsave 1 0 0 setrgbcolor nulldevice currentrgbcolor grestore"), ok("1.0 0.0 0.0"));

    procs.colourToDeviceValue = [](Device*, const void*, const float* components, const void*, const void*,
                                   std::uint32_t*, std::uint8_t out[4]) {
        out[0] = std::uint8_t(components[0] * 255 + 0.5f);
        out[1] = out[2] = out[3] = 0;
    };
    gsSetDevice(nullDevice);
    ASSERT_EQ(run("0.25 setgray"), ok(""));
    EXPECT_EQ(colourRecordAt(gstate->colour)->deviceValue[0], 0) << "the null device renders nothing";
    gsSetDevice(device);
    EXPECT_EQ(colourRecordAt(gstate->colour)->deviceValue[0], 64);
    EXPECT_EQ(run("currentgray"), ok("0.25"));
    ASSERT_EQ(run("initgraphics"), ok(""));
}

namespace {

class NullPageTest : public GraphicsTest {};

TEST_F(NullPageTest, PageOperatorsOnTheNullDeviceDoNothingVisible)
{
    // No page device and no page hook: a job's pages go nowhere, quietly.
    pageHookSet(nullptr);
    EXPECT_EQ(run("2 setlinewidth showpage currentlinewidth copypage erasepage"), ok("1.0"));
    EXPECT_EQ(graphicsContext->pageCount, 1);
}

} // namespace
} // namespace pageDeviceTest
