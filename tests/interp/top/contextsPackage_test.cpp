// The contexts package over the built VM image: its operator sets at each
// language level, its internal array and the forked contexts' start
// object, the operators reached by name from PostScript, and the boot's
// error procedure.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "interp/exec/contextOps.h"
#include "interp/exec/execContext.h"
#include "interp/exec/opRegister.h"
#include "interp/exec/scheduler.h"
#include "interp/memory/gc.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/top/contextsPackage.h"
#include "interp/top/package.h"
#include "interp/streams/stream.h"
#include "interp/exec/psHarness.h"
#include "interp/exec/schedulerFixture.h"
#include "support/kernelFixture.h"
#include "tools/vmimage/vmWorld.h"

namespace contextsPackageTest {
namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;

PSObject literal(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

PSObject systemdict() { return vm.sharedRoot->systemdict; }
PSObject internalOps() { return indexedDictObject(false, kLocalRootInternalOps); }

bool lookup(const PSObject& dict, const char* key, PSObject* out)
{
    return dictGetNoCheck(dict, literal(key), out);
}

// A fresh interpreter booted from an image file.
void bootImage(const char* path)
{
    vmCoreFresh(kMemoryBytes, 0);
    ASSERT_EQ(interpreterBootImageFile(path), 1) << "no image at " << path;
}

// An image of the language level built from the image's own source, in a
// temporary file (removed by the caller).
std::string imageOfLevel(int level)
{
    std::ifstream in(VZT_VM_IMAGE_SOURCE, std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string path = ::testing::TempDir() + "contextsLevel" + std::to_string(level) + ".VM";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return "";
    std::string why;
    bool built = !source.empty() && vmImageBuild(source, level, out, &why);
    std::fclose(out);
    EXPECT_TRUE(built) << why;
    return built ? path : "";
}

class ContextsPackageLevels : public KernelTest {
protected:
    void TearDown() override
    {
        vmCoreRelease();
        KernelTest::TearDown();
    }
};

TEST_F(ContextsPackageLevels, EachLevelHasItsSetsWithTheirProcedures)
{
    struct Op {
        const char* name;
        OperatorProc proc;
        int level; // least language level that has it
    };
    const Op ops[] = {
        {"quit", quitOp, 1},
        {"realtime", realtimeOp, 1},
        {"usertime", usertimeOp, 1},
        {"@interruptsdiscard", interruptsDiscardOp, 1},
        {"@interruptsdisable", interruptsDisableOp, 1},
        {"@interruptsenable", interruptsEnableOp, 1},
        {"@interruptsnextjob", interruptsNextJobOp, 1},
        {"currentglobal", currentglobalOp, 2},
        {"currentshared", currentglobalOp, 2},
        {"setglobal", setglobalOp, 2},
        {"setshared", setglobalOp, 2},
        {"condition", conditionOp, 3},
        {"currentcontext", currentcontextOp, 3},
        {"detach", detachOp, 3},
        {"fork", forkOp, 3},
        {"join", joinOp, 3},
        {"lock", lockOp, 3},
        {"monitor", monitorOp, 3},
        {"notify", notifyOp, 3},
        {"wait", waitOp, 3},
        {"yield", yieldOp, 3},
    };
    const struct {
        std::uint16_t key;
        int level;
    } sets[] = {{0x401, 1}, {0x404, 1}, {0x402, 2}, {0x403, 3}};

    for (int level = 1; level <= 3; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::string path = level == 3 ? std::string(VZT_VM_IMAGE_FILE) : imageOfLevel(level);
        ASSERT_FALSE(path.empty());
        bootImage(path.c_str());
        if (level != 3)
            std::remove(path.c_str());
        ASSERT_EQ(vm.languageLevel, level);

        for (const Op& op : ops) {
            PSObject found;
            bool internal = op.name[0] == '@';
            bool present = lookup(internal ? internalOps() : systemdict(), op.name, &found);
            EXPECT_EQ(present, level >= op.level) << op.name;
            if (!present)
                continue;
            ASSERT_EQ(objectType(found), kTypeOperator) << op.name;
            EXPECT_EQ(operatorTable.procs[objectLength(found)], op.proc) << op.name;
            // The internal names are not in systemdict.
            if (internal) {
                EXPECT_FALSE(lookup(systemdict(), op.name, &found)) << op.name;
            }
        }
        std::uint32_t base = 0;
        for (const auto& s : sets)
            EXPECT_EQ(operatorSetFind(s.key, false, &base) >= 0, level >= s.level) << std::hex << s.key;
        // The monitor's mark exists only where monitor does.
        PSObject mark;
        EXPECT_EQ(lookup(internalOps(), "@monitormark", &mark), level >= 3);
        EXPECT_EQ(objectIsNull(contextMonitorMark()), level < 3);
        vmCoreRelease();
    }
}

// ---- Over the built image, with a context ----------------------------------------------

class ContextsOverImage : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        vmCoreFresh(kMemoryBytes, 0);
        // Streams an earlier test left live belong to its released memory.
        streamListInit();
        coThreadsFresh();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        SchedulerStreamOps s;
        s.streamsCreate = [](StreamRecord** in, StreamRecord** out, HostBufferRelease, int) {
            *in = *out = nullptr; // the contexts here have no job streams
            return 1;
        };
        schedulerStreamOpsSet(s);
        ASSERT_EQ(interpreterBootImageFile(VZT_VM_IMAGE_FILE), 1);
    }

    void TearDown() override
    {
        if (group) {
            if (contextCurrent() != boot)
                contextMakeCurrent(boot);
            groupTerminateAll(group);
            contextRunOthers(boot);
            boot->pending = 0;
            EXPECT_EQ(group->contexts, boot);
        }
        engineHooksSet(EngineHooks{});
        schedulerReset();
        coThreadsReset();
        contextsReset();
        vmCoreRelease();
        KernelTest::TearDown();
    }

    // The boot's own thread drives a context of a group over the boot's
    // local space.
    void adoptContext(int jobServer)
    {
        group = groupAdopt(vm.localSpace, jobServer);
        ASSERT_NE(group, nullptr);
        boot = contextAdoptCurrent(group);
        ASSERT_NE(boot, nullptr);
    }

    struct Run {
        std::string stack;
        std::string error; // the error name $error recorded, "" when none
    };

    // Runs text with a clean operand stack and $error.
    static Run run(const char* text)
    {
        PSObject error;
        EXPECT_TRUE(lookup(systemdict(), "$error", &error));
        dictPutNoCheck(error, literal("newerror"), makeBoolean(false));
        PSObject s;
        stringFromCString(0, text, &s);
        s.attr |= kAttrExecutable;
        if (interpExecute(s) != 0)
            interpSetError(0);
        Run r;
        r.stack = PSHarness::stackText();
        PSObject flag, name;
        if (lookup(error, "newerror", &flag) && objectBool(flag) && lookup(error, "errorname", &name))
            r.error = PSHarness::textOf(name);
        stackClear(operandStack);
        return r;
    }

    VMGroup* group = nullptr;
    ExecContext* boot = nullptr;
};

TEST_F(ContextsOverImage, TheInternalArrayNamesTheForkStartAndHoldsTheErrorProcedure)
{
    const PSObject* entries = internalArrayGet(kInternalContexts, kInternalContextsLength);
    EXPECT_EQ(PSHarness::textOf(entries[kContextsFontDirectoryName]), "FontDirectory");
    ASSERT_EQ(objectType(entries[kContextsForkStartName]), kTypeName);
    PSObject start;
    ASSERT_TRUE(dictGetNoCheck(internalOps(), entries[kContextsForkStartName], &start));
    EXPECT_EQ(objectType(start), kTypeArray);
    EXPECT_TRUE(objectExecutable(start));
    const PSObject& report = entries[kContextsErrorProcedure];
    EXPECT_EQ(objectType(report), kTypeArray);
    EXPECT_TRUE(objectExecutable(report));
    EXPECT_EQ(contextsErrorProcedure().value, report.value);
}

TEST_F(ContextsOverImage, OperatorsThatNeedAContextRefuseWithoutOne)
{
    // The boot made no context: an error, not the end of the interpreter.
    ASSERT_EQ(contextCurrent(), nullptr);
    for (const char* program : {"currentcontext", "quit", "yield", "mark {1} fork"})
        EXPECT_EQ(run(program).error, "invalidcontext") << program;
    // The clocks need none; nor does the interrupt mask of the server loop
    // (without contexts no request comes).
    EXPECT_EQ(run("realtime type usertime type").stack, "integertype integertype");
    ErrorFrame frame;
    EXPECT_FALSE(frame.protect([] {
        interruptsDisableOp();
        interruptsEnableOp();
        interruptsDiscardOp();
    }));
    EXPECT_EQ(run("true setglobal currentglobal currentshared false setshared currentglobal").stack,
              "true true false");
}

TEST_F(ContextsOverImage, CurrentContextAnswersTheContextsId)
{
    adoptContext(0);
    Run r = run("currentcontext");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, std::to_string(contextHandle(boot)));
}

TEST_F(ContextsOverImage, QuitInAJobServerGroupUnderSaveIsRefused)
{
    adoptContext(1);
    EXPECT_EQ(run("save quit").error, "invalidaccess");
    while (vm.localLevel > 0)
        vmRestore(0);
    // Without a save it ends the context.
    PSObject s;
    stringFromCString(0, "quit", &s);
    s.attr |= kAttrExecutable;
    EXPECT_EQ(interpExecute(s), 1);
    EXPECT_EQ(interpGetError(), kStopCodeTerminate);
    boot->pending = 0;
    interpSetError(0);
}

TEST_F(ContextsOverImage, AForkedProcedureNeedsExecuteAccess)
{
    adoptContext(0);
    EXPECT_EQ(run("mark {1} noaccess fork").error, "invalidaccess");
    EXPECT_EQ(run("mark 1 {2} executeonly fork join").stack, "-mark- 1 2");
}

TEST_F(ContextsOverImage, AForkedContextRunsItsProcedureThroughTheImagesStartObject)
{
    adoptContext(0);
    // The start object is bound: a job's own exec does not reach it.
    Run r = run("userdict /exec {/hijacked} put mark 2 3 {add 1} fork join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 5 1");
    run("yield"); // the joined context ends and gives its co-thread back
    r = run("/l lock def mark {l {9} monitor} fork join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 9");
}

TEST_F(ContextsOverImage, AForkedContextStartsFromTheUserParametersInitialValues)
{
    adoptContext(0);
    ASSERT_EQ(run("<< /WaitTimeout 7 /JobName (parent) >> setuserparams").error, "");
    Run r = run("mark {currentuserparams dup /WaitTimeout get exch /JobName get} fork join");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-mark- 40 ()");
    // The creator keeps its own values.
    EXPECT_EQ(run("currentuserparams dup /WaitTimeout get exch /JobName get").stack, "7 (parent)");
}

TEST_F(ContextsOverImage, AnErrorInAForkedContextIsReportedAndLeavesNoResults)
{
    adoptContext(0);
    run("errordict /handleerror {$error /newerror get {userdict /reported $error /errorname get put "
        "$error /newerror false put} if} put");
    Run r = run("mark {1 (x) add} fork yield join");
    EXPECT_EQ(r.error, "invalidcontext");
    EXPECT_EQ(run("reported").stack, "/typecheck");
    // A context that stops by itself is not reported as an error.
    run("yield userdict /reported null put");
    EXPECT_EQ(run("mark {stop} fork yield join").error, "invalidcontext");
    EXPECT_EQ(run("reported").stack, "null");
}

TEST_F(ContextsOverImage, AFailedBootProcedureRunsTheErrorProcedureThenQuits)
{
    run("errordict /handleerror {userdict /handled true put} put");
    std::string messages;
    static std::string* sink = nullptr;
    sink = &messages;
    vmImageMessageSinkSet([](const char* text) { *sink += text; });
    ErrorFrame raised;
    raised.protect([] { raiseErrorIndex(kErrNameRangeCheck); });
    ErrorFrame frame;
    ASSERT_TRUE(frame.protect([] { bootFailureReport(kErrCodeRecorded, "initialization"); }));
    vmImageMessageSinkSet(nullptr);
    EXPECT_EQ(frame.code(), kStopCodeTerminate);
    EXPECT_EQ(messages, "Unhandled PostScript error \"rangecheck\" during initialization procedure\n");
    EXPECT_EQ(run("handled").stack, "true");
}

TEST_F(ContextsOverImage, AGlobalCollectionKeepsWhatTheBootsLocalSpaceHolds)
{
    // With no group at all the collector still sees the selected local
    // space; with a group, the group's.
    for (bool withGroup : {false, true}) {
        SCOPED_TRACE(withGroup ? "with a group" : "without groups");
        if (withGroup)
            adoptContext(0);
        run("true setglobal userdict /g [1 2 3] put false setglobal");
        gcCollectGlobal();
        run("true setglobal 200 {[7 7 7] pop} repeat false setglobal");
        Run r = run("g aload pop");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.stack, "1 2 3");
    }
}

} // namespace
} // namespace contextsPackageTest
