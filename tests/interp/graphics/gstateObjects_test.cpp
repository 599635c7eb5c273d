// gstate objects: states kept in VM, made current again, and the objects
// they hold (which global VM may not take when local).
#include "graphicsFixture.h"

#include <functional>

#include "interp/colour/colour.h"
#include "interp/colour/halftone.h"
#include "interp/exec/execContext.h"
#include "interp/exec/schedulerFixture.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/streams/stream.h"
#include "interp/graphics/pageDevice.h"

namespace gstateObjectsTest {
namespace {

// Checks gstate objects from three sides: PostScript programs that keep states and make them
// current again, native code that reads reference counts and device notifications, and contexts
// that start with states of their own. A kept state shares its clip, path and device with others
// through counts, so several tests compare those counts before and after. The context tests need
// the scheduler started between the fresh memory and the boot and therefore have a fixture of
// their own. The last fixture boots no image and builds a world for language level 1 instead.
class GStateObjectTest : public GraphicsTest {
protected:
    // A local composite made by the program.
    static PSObject localObject(const char* program = "[1 2]")
    {
        // The object is local only while local allocation is in force, so a caller that has
        // switched to global VM must switch back first.
        run(program);
        PSObject o;
        opStackPop(&o);
        return o;
    }
};

TEST_F(GStateObjectTest, GstateKeepsAStateThatSetgstateMakesCurrent)
{
    // Where a state comes back, the program changes it after gstate, so a setgstate that did
    // nothing would show: 7.0 instead of 5.0 in the first row. A read-only gstate can still be
    // read by setgstate but not overwritten by currentgstate.
    expectCases({
        {"5 setlinewidth gstate 7 setlinewidth setgstate currentlinewidth", "5.0", nullptr},
        {"gstate type", "gstatetype", nullptr},
        {"[3 1] 2 setdash 2 2 scale gstate initgraphics setgstate currentdash matrix currentmatrix",
         "[3 1] 2.0 [2.0 0.0 0.0 2.0 0.0 0.0]", nullptr},
        // currentgstate overwrites the object with the current state.
        {"3 setlinewidth gstate 9 setlinewidth currentgstate 1 setlinewidth setgstate currentlinewidth", "9.0",
         nullptr},
        {"gstate dup currentgstate eq", "true", nullptr},
        // A null operand stands for the current state, which neither takes.
        {"null setgstate", nullptr, "typecheck"},
        {"null currentgstate", nullptr, "typecheck"},
        {"1 setgstate", nullptr, "typecheck"},
        {"[] currentgstate", nullptr, "typecheck"},
        {"gstate noaccess setgstate", nullptr, "invalidaccess"},
        {"gstate readonly currentgstate", nullptr, "invalidaccess"},
        {"gstate readonly setgstate currentlinewidth", "1.0", nullptr},
        {"setgstate", nullptr, "stackunderflow"},
    });
}

TEST_F(GStateObjectTest, SetgstateKeepsTheStatesPlaceInTheChain)
{
    std::int32_t depth = graphicsContext->depth;
    // The state of width 3 is taken two gsaves deep and made current one gsave deep. The final
    // grestore still finds width 1, so setgstate replaced the contents of the current state and
    // not its link to the one below.
    EXPECT_EQ(run("1 setlinewidth gsave 2 setlinewidth gsave 3 setlinewidth gstate grestore grestore "
                  "gsave 4 setlinewidth setgstate currentlinewidth grestore currentlinewidth"),
              ok("3.0 1.0"));
    EXPECT_EQ(graphicsContext->depth, depth);
    // The save bit stays with the state save pushed: grestore keeps it.
    EXPECT_EQ(run("save gstate 6 setlinewidth setgstate grestore /s exch def"), ok(""));
    EXPECT_EQ(graphicsContext->depth, depth + 1);
    EXPECT_EQ(run("currentlinewidth s restore"), ok("1.0"));
    EXPECT_EQ(graphicsContext->depth, depth);
}

TEST_F(GStateObjectTest, AStateHoldingALocalObjectCannotBeKeptInGlobalVM)
{
    // Every kind of reference a state holds, made local in turn.
    struct Hold {
        // Names the reference in the failure trace.
        const char* what;
        std::function<std::function<void()>(PSObject)> put; // answers the undo
    };
    // Builds the put step for a plain object slot. The slot is written directly, past the
    // operators, so that it alone brings in the local object; the undo keeps the old value by copy
    // and writes it back to the same address.
    auto field = [](PSObject* slot) {
        return [slot](PSObject o) {
            PSObject old = *slot;
            *slot = o;
            return std::function<void()>([slot, old] { *slot = old; });
        };
    };
    static PageDeviceRecord page{NullObject, NullObject, NullObject, -1};
    // The state refers to this record by arena offset, so it has to lie in the interpreter's
    // memory; the page record is reached by pointer and can be a static.
    auto* rendering = static_cast<ColourRenderingRecord*>(memCalloc(1, sizeof(ColourRenderingRecord)));
    const Hold holds[] = {
        {"fontObject", [&](PSObject o) { return field(&gstate->fontObject)(o); }},
        {"currentFont", [&](PSObject o) { return field(&gstate->currentFont)(o); }},
        {"rootFont", [&](PSObject o) { return field(&gstate->rootFont)(o); }},
        {"dash", [&](PSObject o) { return field(&gstate->dashArray)(o); }},
        {"colour space",
         [&](PSObject o) {
             // The object sits two records away from the state: its colour record leads to the
             // colour space, which holds it.
             return field(&colourSpaceAt(colourRecordAt(gstate->colour)->space)->spaceObject)(o);
         }},
        {"pattern", [&](PSObject o) { return field(&colourRecordAt(gstate->colour)->pattern)(o); }},
        {"colour rendering",
         [&](PSObject o) {
             // The offset is written without a retain, so the count is set by hand to the one use
             // of the current state.
             rendering->refCount = 1;
             rendering->body.dictionary = o;
             ArenaOffset old = gstate->colourRendering;
             gstate->colourRendering = arenaOff(rendering);
             return std::function<void()>([old] { gstate->colourRendering = old; });
         }},
        {"page device dictionary",
         [&](PSObject o) {
             page.dictionary = o;
             gsDevice()->pageState = &page;
             return std::function<void()>([] { gsDevice()->pageState = nullptr; });
         }},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.what);
        // Each round goes through creation first and currentgstate second. The reference is put
        // in, refused by a global gstate and accepted by a local one, then taken out so that the
        // global g can be made at all, and put in again to be refused as an overwrite of g.
        std::function<void()> undo = h.put(localObject());
        EXPECT_EQ(run("true setglobal gstate").error, "invalidaccess");
        // The program before this one stopped at gstate with global allocation switched on, so the
        // programs here set the mode themselves.
        EXPECT_EQ(run("false setglobal true setglobal gstate false setglobal pop").error, "invalidaccess");
        // A local gstate may hold it.
        EXPECT_EQ(run("false setglobal gstate type"), ok("gstatetype"));
        // A global gstate object may not take it through currentgstate.
        undo();
        EXPECT_EQ(run("true setglobal gstate /g exch def false setglobal"), ok(""));
        undo = h.put(localObject());
        EXPECT_EQ(run("g currentgstate").error, "invalidaccess");
        undo();
        run("false setglobal");
    }
    // Transfer procedures and halftone spot functions through their operators.
    expectCases({
        {"{0.5 mul} settransfer true setglobal gstate", nullptr, "invalidaccess"},
        {"60 45 {pop} setscreen true setglobal gstate", nullptr, "invalidaccess"},
        {"false setglobal {0.5 mul} settransfer gstate type", "gstatetype", nullptr},
    });
    run("false setglobal");
}

TEST_F(GStateObjectTest, ObjectsAGstateHoldsSurviveACollection)
{
    // After initgraphics and the empty transfer procedure only g still holds the array [7 3] and
    // the old procedure. The forty arrays made between the two collections would take over their
    // storage if the first had freed it, and the text read back would differ.
    EXPECT_EQ(run("[7 3] 1 setdash {1 exch sub} settransfer gstate /g exch def initgraphics {} settransfer "
                  "1 vmreclaim 40 { 100 array pop } repeat 1 vmreclaim g setgstate currentdash currenttransfer"),
              ok("[7 3] 1.0 {1 exch sub}"));
}

TEST_F(GStateObjectTest, ManyGstateObjectsGiveTheirReferencesBackOnRestore)
{
    // The moveto gives the path a point, so there is path storage to share and count.
    run("[1 2] 0 setdash 0 0 moveto");
    // The count is the first 32-bit word of the holder.
    auto count = [](ArenaOffset holder) { return *arenaAt<std::uint32_t>(holder); };
    std::uint32_t clipUses = count(gstate->clip.holder);
    std::uint32_t pathUses = count(gstate->path.holder);
    std::int32_t deviceUses = gsDevice()->useCount;
    // 70000 in all, a batch a save level.
    EXPECT_EQ(run("10 { save 7000 { gstate pop } repeat restore } repeat"), ok(""));
    EXPECT_EQ(count(gstate->clip.holder), clipUses);
    EXPECT_EQ(count(gstate->path.holder), pathUses);
    EXPECT_EQ(gsDevice()->useCount, deviceUses);
    // currentgstate over a kept state, inside and across save levels.
    EXPECT_EQ(run("gstate /g exch def save g currentgstate pop 3 setlinewidth g currentgstate pop restore"), ok(""));
    EXPECT_EQ(run("g setgstate initgraphics"), ok(""));
    EXPECT_EQ(gsDevice()->useCount, deviceUses + 1); // the one g holds
}

struct DeviceCalls {
    int installs = 0;
    int releases = 0;
};
DeviceCalls calls;

TEST_F(GStateObjectTest, SetgstateToAnotherDeviceTellsBothDevices)
{
    static DeviceProcs procs;
    procs = *nullDevice->procs;
    procs.installNotify = [](Device*) { ++calls.installs; };
    procs.releaseNotify = [](Device*) { ++calls.releases; };
    // The test frees d itself, so dropping a use must not destroy it.
    procs.destroy = nullptr;
    auto* d = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    d->procs = &procs;
    deviceRetain(d); // the test's own use
    run("gstate /onNull exch def");
    Device* old = gsDevice();
    // The device is put in by hand, so the counts are kept by hand too: the new one is retained
    // before the old one is released. No notification is sent for this change.
    deviceRetain(d);
    gstate->device = arenaOff(d);
    deviceRelease(old);
    run("gstate /onTest exch def");
    calls = DeviceCalls{};
    EXPECT_EQ(run("onNull setgstate"), ok(""));
    EXPECT_EQ(calls.releases, 1);
    EXPECT_EQ(gsDevice(), nullDevice);
    // The second setgstate stays on the same device and tells nobody, so installs remains 1.
    EXPECT_EQ(run("onTest setgstate onTest setgstate"), ok(""));
    EXPECT_EQ(calls.installs, 1);
    EXPECT_EQ(d->useCount, 3); // the test, onTest and the current state
    // The current state has to be off d before its memory is freed.
    run("onNull setgstate /onTest null def");
    memFree(d);
}

// The image booted with the scheduler, and a context of a group over the
// boot's local space driven by the test's own thread.
class GraphicsContextTest : public GraphicsTest {
protected:
    VMGroup* group = nullptr;
    ExecContext* boot = nullptr;

    void SetUp() override
    {
        // The scheduler comes before the boot (GraphicsTest's own start,
        // in this order).
        KernelTest::SetUp();
        regionModuleReset();
        polyModuleReset();
        vmCoreFresh(std::int64_t(16) << 20, 0);
        // Streams an earlier test left live belong to its released memory.
        streamListInit();
        coThreadsFresh();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        SchedulerStreamOps s;
        // Contexts get no input or output stream here: both come back null and the call still
        // reports success.
        s.streamsCreate = [](StreamRecord** in, StreamRecord** out, HostBufferRelease, int) {
            *in = *out = nullptr;
            return 1;
        };
        schedulerStreamOpsSet(s);
        ASSERT_EQ(interpreterBootImageFile(VZT_VM_IMAGE_FILE), 1);
        // The group takes over the local space the boot filled, and the running context then joins
        // it; the order cannot be turned round, since the context is adopted into the group.
        group = groupAdopt(vm.localSpace, 0);
        ASSERT_NE(group, nullptr);
        boot = contextAdoptCurrent(group);
        ASSERT_NE(boot, nullptr);
    }
    void TearDown() override
    {
        // The test's own thread must be back on boot before the rest is ended. The other contexts
        // get their turn while the scheduler still exists, the resets follow, and the base class
        // releases the interpreter memory last.
        if (contextCurrent() != boot)
            contextMakeCurrent(boot);
        groupTerminateAll(group);
        contextRunOthers(boot);
        boot->pending = 0;
        engineHooksSet(EngineHooks{});
        schedulerReset();
        coThreadsReset();
        contextsReset();
        GraphicsTest::TearDown();
    }
};

TEST_F(GraphicsContextTest, AForkedContextStartsWithCopiesOfItsParentsStates)
{
    // The child pops a gsave it inherited; the parent's own states are
    // untouched.
    EXPECT_EQ(run("gsave 5 setlinewidth 2 2 scale gsave 7 setlinewidth "
                  "mark { currentlinewidth grestore currentlinewidth matrix currentmatrix } fork join "
                  "currentlinewidth grestore grestore"),
              ok("-mark- 7.0 5.0 [2.0 0.0 0.0 2.0 0.0 0.0] 7.0"));
}

TEST_F(GraphicsContextTest, AContextMadeForADeviceStartsOnIt)
{
    static DeviceProcs procs;
    procs = *nullDevice->procs;
    procs.destroy = nullptr;
    // A scale of 3 marks this device: the 3.0 read back below shows that the new context took its
    // matrix from d, while the null device would give 1.0.
    procs.getDefaultMatrix = [](Device*, Matrix* m) { *m = Matrix{3, 0, 0, 3, 0, 0}; };
    auto* d = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    d->procs = &procs;
    deviceRetain(d);
    ExecContext* c = contextCreateWithString(group, nullptr, nullptr, "matrix currentmatrix 0 get", d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(contextCurrent(), boot);
    EXPECT_NE(gsDevice(), d);
    // Making the context did not switch to it; join lets it run to its end and brings its result
    // over above a mark.
    EXPECT_EQ(run((std::to_string(contextHandle(c)) + " join").c_str()), ok("-mark- 3.0"));
}

TEST_F(GStateObjectTest, EqualStatesMayDifferInTranslationOnly)
{
    // b differs from a by a translation alone, c by a scale as well.
    run("gstate /a exch def 100 200 translate gstate /b exch def 2 1 scale gstate /c exch def");
    PSObject a, b, c;
    run("a b c");
    opStackPop(&c);
    opStackPop(&b);
    opStackPop(&a);
    // The value of a gstate object is the arena offset of the state it keeps.
    auto at = [](const PSObject& o) { return arenaAt<GraphicsState>(o.value); };
    EXPECT_TRUE(gstateEqual(at(a), at(b), {true, true}));
    EXPECT_FALSE(gstateEqual(at(a), at(c), {true, true}));
    // Going back to a first drops the translation and scale, so d differs from a in line width
    // only, 3 against 1. The second flag decides whether that difference counts.
    run("a setgstate 3 setlinewidth gstate");
    PSObject d;
    opStackPop(&d);
    EXPECT_TRUE(gstateEqual(at(a), at(d), {true, false}));
    EXPECT_FALSE(gstateEqual(at(a), at(d), {true, true}));
}

TEST_F(GStateObjectTest, TheGraphicsOperatorGroupsHaveTheirSizes)
{
    // Adding an operator to one of these groups, or taking one out, means changing its number
    // here.
    const std::pair<std::uint16_t, int> groups[] = {{0x201, 73}, {0x202, 51}, {0x203, 9}, {0x204, 1}};
    for (auto [key, count] : groups) {
        const OperatorSetDef* s = builtinOperatorSet(key);
        ASSERT_NE(s, nullptr) << key;
        EXPECT_EQ(s->count, count) << std::hex << key;
    }
    EXPECT_EQ(builtinOperatorSet(0x202)->level, 2);
    EXPECT_EQ(builtinOperatorSet(0x203)->level, 3);
    EXPECT_EQ(builtinOperatorSet(0x204)->level, 1);
}

} // namespace

namespace {

// A world built for language level 1 has the level-1 graphics groups only.
class LevelOneWorldTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        vmCoreFresh(std::int64_t(16) << 20, 0);
    }
    void TearDown() override
    {
        vmCoreRelease();
        KernelTest::TearDown();
    }
};

TEST_F(LevelOneWorldTest, RegistersOnlyTheLevelOneGraphicsGroups)
{
    std::string why;
    // The world is built here for level 1, so the groups of level 2 and 3, 0x202 and 0x203, must
    // be unknown to it.
    ASSERT_TRUE(vmWorldBuild("", 1, &why)) << why;
    std::uint32_t base = 0;
    EXPECT_GE(operatorSetFind(0x201, false, &base), 0);
    EXPECT_GE(operatorSetFind(0x204, false, &base), 0);
    EXPECT_EQ(operatorSetFind(0x202, false, &base), -1);
    EXPECT_EQ(operatorSetFind(0x203, false, &base), -1);
    // Looks the name up in systemdict as a literal, so only the presence of an entry is tested and
    // nothing is executed.
    auto known = [](const char* text) {
        PSObject n, op;
        nameFromCString(text, &n);
        n.attr &= ~kAttrExecutable;
        return dictGetNoCheck(vm.sharedRoot->systemdict, n, &op);
    };
    EXPECT_TRUE(known("showpage"));
    EXPECT_FALSE(known("gstate"));
    EXPECT_FALSE(known("deviceinfo"));
}

} // namespace
} // namespace gstateObjectsTest
