// The gsave stack and its interplay with save and restore, and the
// contents initgraphics resets.
#include "graphicsFixture.h"

#include "interp/exec/contextData.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/device/device.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/transfer.h"

namespace gstateTest {
namespace {

class GStateTest : public GraphicsTest {};

TEST_F(GStateTest, AFreshContextAllowsThirtyGsaves)
{
    ASSERT_EQ(graphicsContext->depth, 2);
    EXPECT_EQ(run("30 { gsave } repeat"), ok(""));
    EXPECT_EQ(graphicsContext->depth, 32);
    EXPECT_EQ(run("gsave").error, "limitcheck");
    EXPECT_EQ(graphicsContext->depth, 32);
    // save needs a state of its own too: refused before the VM saves.
    int level = vm.localLevel;
    EXPECT_EQ(run("save").error, "limitcheck");
    EXPECT_EQ(vm.localLevel, level);
    EXPECT_EQ(run("30 { grestore } repeat"), ok(""));
    EXPECT_EQ(graphicsContext->depth, 2);
}

TEST_F(GStateTest, GrestoreAtTheFloorDoesNothing)
{
    EXPECT_EQ(run("3 setlinewidth grestore grestoreall grestore currentlinewidth"), ok("3.0"));
    EXPECT_EQ(graphicsContext->depth, 2);
}

TEST_F(GStateTest, RestoreUndoesTheSaveAndEveryGsaveSinceIt)
{
    EXPECT_EQ(run("5 setlinewidth save 7 setlinewidth gsave 8 setlinewidth gsave 9 setlinewidth "
                  "/s exch def s restore currentlinewidth"),
              ok("5.0"));
    EXPECT_EQ(graphicsContext->depth, 2);
    EXPECT_EQ(graphicsContext->saveCount, 0u);
}

TEST_F(GStateTest, NestedSavesRestoreToTheirOwnLevel)
{
    EXPECT_EQ(run("1 setlinewidth save 2 setlinewidth save 3 setlinewidth gsave 4 setlinewidth "
                  "restore currentlinewidth exch restore currentlinewidth"),
              ok("2.0 1.0"));
    EXPECT_EQ(graphicsContext->depth, 2);
}

TEST_F(GStateTest, GrestoreKeepsTheStateThatSavePushed)
{
    EXPECT_EQ(run("2 setlinewidth save 5 setlinewidth grestore currentlinewidth exch"), ok("2.0 -other-"));
    EXPECT_EQ(graphicsContext->depth, 3);
    run("clear");
}

TEST_F(GStateTest, GrestoreallStopsAtTheSaveState)
{
    // It restores the state as it was when save ran, and keeps the save's
    // own state in the chain.
    EXPECT_EQ(run("1 setlinewidth save 2 setlinewidth gsave 3 setlinewidth gsave 4 setlinewidth grestoreall "
                  "currentlinewidth exch pop"),
              ok("1.0"));
    EXPECT_EQ(graphicsContext->depth, 3);
}

TEST_F(GStateTest, InitgraphicsResetsTheLineGroupButKeepsFlatnessAndStrokeAdjust)
{
    EXPECT_EQ(run("2 2 scale 5 setlinewidth 1 setlinecap 2 setlinejoin 3 setmiterlimit [1 2] 1 setdash "
                  "7 setflat false setstrokeadjust 0 0 moveto initgraphics "
                  "matrix currentmatrix currentlinewidth currentlinecap currentlinejoin currentmiterlimit "
                  "currentdash currentflat currentstrokeadjust"),
              ok("[1.0 0.0 0.0 1.0 0.0 0.0] 1.0 0 0 10.0 [] 0.0 7.0 false"));
    EXPECT_EQ(run("currentpoint").error, "nocurrentpoint");
}

TEST_F(GStateTest, TheFirstStateHasTheNullDeviceAndDeviceGray)
{
    EXPECT_NE(gstate->device, 0u);
    EXPECT_NE(gstate->colour, 0u);
    EXPECT_EQ(gstate->flags & (kGsCircleAdjust | kGsStrokeAdjust), kGsCircleAdjust | kGsStrokeAdjust);
    EXPECT_EQ(run("currentflat"), ok("1.0"));
    EXPECT_NE(gstate->clipSerial, 0u);
}

TEST_F(GStateTest, CountsDoNotWrapAt65536Copies)
{
    run("{0.5 mul} settransfer 0 0 moveto");
    TransferRecord* t = transferAt(gstate->transferSet);
    PathRecord* path = &gstate->path;
    for (int i = 0; i < 70000; ++i) {
        transferRecordRetain(t);
        pathRetain(path);
    }
    for (int i = 0; i < 70000; ++i) {
        transferRecordRelease(t);
        PathRecord copy = *path;
        pathRelease(&copy);
    }
    EXPECT_EQ(t->refCount, 1u);
    EXPECT_EQ(*arenaAt<std::uint32_t>(path->holder), 1u);
    EXPECT_EQ(run("currenttransfer currentpoint"), ok("{0.5 mul} 0.0 0.0"));
}

TEST_F(GStateTest, SharedRecordsAreCountedOncePerState)
{
    // Counts are 32 bits: a record shared by many copies stays alive.
    run("[1 2] 0 setdash {} settransfer");
    auto* holderCount = [] { return arenaAt<std::uint32_t>(gstate->clip.holder); }();
    std::uint32_t before = *holderCount;
    run("29 { gsave } repeat");
    EXPECT_EQ(*holderCount, before + 29);
    run("29 { grestore } repeat");
    EXPECT_EQ(*holderCount, before);
}

// A procedure the interpreter runs for the job runs in a frame: it changes
// the frame's own state as it likes, but grestore and grestoreall stop
// there, and the frame's end gives the state below back as it was, also
// when the procedure left states of its own.
TEST_F(GStateTest, AFrameKeepsTheStatesBelowItOutOfReach)
{
    run("2 setlinewidth gsave 3 setlinewidth");
    GraphicsState* below = gstate;
    std::int32_t depth = graphicsContext->depth;
    GsFrame frame;
    gsFrameBegin(&frame, kGsFrameSave);
    EXPECT_EQ(graphicsContext->depth, depth + 1);
    EXPECT_EQ(run("7 setlinewidth grestore grestoreall 40 { grestore } repeat currentlinewidth"), ok("7.0"));
    EXPECT_EQ(graphicsContext->depth, depth + 1);
    EXPECT_EQ(run("5 { gsave } repeat 9 setlinewidth"), ok(""));
    gsFrameEnd(frame);
    EXPECT_EQ(gstate, below);
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(run("currentlinewidth grestore currentlinewidth"), ok("3.0 2.0"));

    // Without a gsave of its own the frame's state is the caller's: changes
    // stay, pops do not happen.
    run("gsave 4 setlinewidth");
    depth = graphicsContext->depth;
    gsFrameBegin(&frame, 0);
    EXPECT_EQ(run("6 setlinewidth grestore grestoreall gsave gsave currentlinewidth"), ok("6.0"));
    gsFrameEnd(frame);
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(run("currentlinewidth grestore currentlinewidth"), ok("6.0 2.0"));
}

// A restore of a save older than the frame is refused inside it; a save the
// procedure leaves open goes with the frame's states, can never be restored
// later, and saves made after the frame restore to their own states.
TEST_F(GStateTest, AFrameOwnsTheSavesMadeInsideIt)
{
    run("1 setlinewidth");
    int level = vm.localLevel;
    run("/outer save def 2 setlinewidth");
    std::int32_t depth = graphicsContext->depth;
    std::uint32_t saves = graphicsContext->saveCount;
    GsFrame frame;
    gsFrameBegin(&frame, kGsFrameSave);
    EXPECT_EQ(run("outer restore").error, "invalidrestore");
    EXPECT_EQ(run("3 setlinewidth /left save def 4 setlinewidth gsave save pop"), ok(""));
    gsFrameEnd(frame);
    EXPECT_EQ(graphicsContext->depth, depth);
    EXPECT_EQ(graphicsContext->saveCount, saves);
    EXPECT_EQ(run("currentlinewidth"), ok("2.0"));
    EXPECT_EQ(run("left restore").error, "invalidrestore");
    EXPECT_EQ(run("5 setlinewidth save 6 setlinewidth gsave 7 setlinewidth restore currentlinewidth"),
              ok("5.0"));
    EXPECT_EQ(graphicsContext->depth, depth);
    // (Restored from here: the text of each run is newer than the save.)
    vmRestore(level);
    EXPECT_EQ(run("currentlinewidth"), ok("1.0"));
    EXPECT_EQ(graphicsContext->depth, depth - 1);
    EXPECT_EQ(graphicsContext->saveCount, saves - 1);
}

// Inside a frame that paints for the interpreter the page operators are
// invalidaccess; the frame's end lets them work again.
TEST_F(GStateTest, APaintingFrameRefusesThePageOperators)
{
    GsFrame frame;
    gsFrameBegin(&frame, kGsFrameSave | kGsFrameNoPage);
    EXPECT_EQ(run("showpage").error, "invalidaccess");
    EXPECT_EQ(run("copypage").error, "invalidaccess");
    EXPECT_EQ(run("erasepage").error, "invalidaccess");
    EXPECT_EQ(run("<< >> setpagedevice").error, "invalidaccess");
    GsFrame inner;
    gsFrameBegin(&inner, kGsFrameSave);
    EXPECT_EQ(run("erasepage").error, "invalidaccess");
    gsFrameEnd(inner);
    gsFrameEnd(frame);
    EXPECT_EQ(run("erasepage"), ok(""));
}

} // namespace

namespace {

// (The object stacks belong to the contexts machinery, which this test
// leaves out: it switches the per-context blocks alone.)
TEST_F(GStateTest, EachContextHasAChainOfItsOwn)
{
    run("gsave 5 setlinewidth");
    void* first = contextDataCurrent();
    GraphicsState* firstState = gstate;
    std::int32_t deviceUses = nullDevice->useCount;
    void* second = contextDataBlockCreate();
    ASSERT_NE(second, first);
    EXPECT_NE(gstate, firstState);
    EXPECT_EQ(graphicsContext->depth, 2);
    EXPECT_EQ(gstate->lineWidth, 1.0f);
    EXPECT_EQ(nullDevice->useCount, deviceUses + 2);
    gstate->lineWidth = 9.0f;
    contextDataBlockSelect(first);
    EXPECT_EQ(gstate, firstState);
    EXPECT_EQ(graphicsContext->depth, 3);
    EXPECT_EQ(gstate->lineWidth, 5.0f);
    contextDataBlockSelect(second);
    EXPECT_EQ(gstate->lineWidth, 9.0f);
    // A context that ends gives its states back (what freeing its block
    // does for the graphics state).
    gsPopAll();
    EXPECT_EQ(gstate, nullptr);
    EXPECT_EQ(nullDevice->useCount, deviceUses);
    contextDataBlockSelect(first);
    EXPECT_EQ(gstate, firstState);
    EXPECT_EQ(run("grestore currentlinewidth"), ok("1.0"));
}

} // namespace

namespace {

struct DeviceCalls {
    int installs = 0;
    int releases = 0;
    int destroys = 0;
    bool failInstall = false;
};
DeviceCalls calls;

void countInstall(Device*)
{
    ++calls.installs;
    if (calls.failInstall)
        raisePSError(kErrCodeLimitCheck);
}
void countRelease(Device*) { ++calls.releases; }
void countDestroy(Device*, int) { ++calls.destroys; }

// Puts the device into the current state as device installation would.
void holdDevice(Device* d)
{
    Device* old = gsDevice();
    deviceRetain(d);
    gstate->device = arenaOff(d);
    deviceRelease(old);
}

TEST_F(GStateTest, APopThatChangesTheDeviceTellsBothDevices)
{
    static DeviceProcs procs;
    procs = *nullDevice->procs;
    procs.installNotify = countInstall;
    procs.releaseNotify = countRelease;
    procs.destroy = countDestroy;
    auto* d = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    d->procs = &procs;
    calls = DeviceCalls{};

    run("gsave");
    holdDevice(d);
    EXPECT_EQ(d->useCount, 1);
    run("gsave grestore");
    EXPECT_EQ(calls.releases, 0);
    EXPECT_EQ(d->useCount, 1);
    run("grestore");
    EXPECT_EQ(calls.releases, 1);
    EXPECT_EQ(calls.destroys, 1);

    // An error of the install slot does not undo the pop: it is the error
    // the operator ends with.
    calls = DeviceCalls{};
    d->useCount = 0;
    holdDevice(d);
    run("gsave");
    holdDevice(nullDevice);
    calls.failInstall = true;
    std::int32_t depth = graphicsContext->depth;
    EXPECT_EQ(run("grestore").error, "limitcheck");
    EXPECT_EQ(graphicsContext->depth, depth - 1);
    EXPECT_EQ(gsDevice(), d);
    EXPECT_EQ(calls.installs, 1);
    calls.failInstall = false;
    holdDevice(nullDevice);
    EXPECT_EQ(calls.destroys, 1);
    memFree(d);
}

} // namespace
} // namespace gstateTest
