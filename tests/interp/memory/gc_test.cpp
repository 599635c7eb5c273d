#include <cstring>
#include <string>
#include <vector>

#include "interp/memory/gc.h"
#include "vmFixture.h"

namespace gcTest {
namespace {

class GC : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        gcPackageInit(1);
    }

    // vmstatus of the space: {level, used, maximum}.
    static std::vector<std::int32_t> status(bool global)
    {
        bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
        vmSelectSpace(global);
        vmstatusOp();
        std::int32_t maximum = popInt();
        std::int32_t used = popInt();
        std::int32_t level = popInt();
        vmSelectSpace(wasGlobal);
        return {level, used, maximum};
    }

    static std::int32_t used(bool global) { return status(global)[1]; }

    static CollectorNode* nodeOf(VMSpace* s) { return arenaAt<CollectorNode>(vmAccount(s)->collectorNode); }

    // Whether the storage an object refers to was reached by the last
    // collection of its space (strings and arrays: every byte).
    static bool kept(const PSObject& o, VMSpace* space) { return !gcStorageDead(o, nodeOf(space)); }

    // Whether the first bytes at p were reached (for storage with a colour,
    // whose colour the end of a collection has flipped).
    static bool reached(ArenaOffset p, VMSpace* space)
    {
        VMSegment* s = vmSegmentFind(space, p);
        if (!s || !s->bitmap)
            return false;
        std::uint32_t unit = (p - s->begin) / 8;
        return (arenaAt<std::uint8_t>(s->bitmap)[unit / 8] >> (unit % 8)) & 1;
    }

    // Settles the local recent range as an operator's end does, which
    // counts its bytes toward the threshold.
    static void settleLocal()
    {
        PSObject none = NullObject;
        none.attr &= ~kAttrGlobal;
        vmStoreCheck(&none, nullptr);
    }

    PSObject array(std::uint32_t n)
    {
        PSObject a;
        vmAllocArray(n, &a);
        return a;
    }

    static void put(const PSObject& a, std::uint32_t i, const PSObject& v) { arrayPutChecked(a.attr, a.value, i, v); }

    static PSObject at(const PSObject& a, std::uint32_t i) { return arenaAt<PSObject>(a.value)[i]; }

    // Garbage in the current space: strings and arrays nothing refers to.
    void garbage(int count)
    {
        for (int i = 0; i < count; ++i) {
            PSObject s = string("garbage garbage garbage garbage garbage");
            PSObject a = array(20);
            put(a, 0, s);
        }
        clearRecent();
    }

    void define(const PSObject& dict, const char* key, const PSObject& value) { dictPut(dict, name(key), value); }

    PSObject lookup(const PSObject& dict, const char* key)
    {
        PSObject v;
        dictGet(dict, name(key), &v);
        return v;
    }
};

// ---- Reclaiming --------------------------------------------------------------------------

TEST_F(GC, LocalCollectionFreesGarbageAndKeepsWhatUserdictReaches)
{
    vmSelectSpace(false);
    garbage(50);
    PSObject list = array(3);
    put(list, 0, string("first"));
    put(list, 1, integer(42));
    PSObject inner = array(2);
    put(inner, 0, string("inner text"));
    put(list, 2, inner);
    define(userdict, "list", list);
    garbage(50);
    clearRecent();

    std::vector<std::int32_t> before = status(false);
    gcCollectLocal(localSpace);
    std::vector<std::int32_t> after = status(false);

    EXPECT_LT(after[1], before[1] - 100 * 180) << "about 200 bytes of garbage per round were made";
    EXPECT_EQ(after[0], 0);
    EXPECT_GE(after[2], before[2]);
    PSObject got = lookup(userdict, "list");
    EXPECT_EQ(got.value, list.value);
    EXPECT_EQ(text(at(got, 0)), "first");
    EXPECT_EQ(objectInt(at(got, 1)), 42);
    EXPECT_EQ(text(at(at(got, 2), 0)), "inner text");
    EXPECT_TRUE(kept(list, localSpace));
    EXPECT_TRUE(kept(at(at(got, 2), 0), localSpace));
    EXPECT_EQ(gcCollectionCount(false), 1u);
}

TEST_F(GC, GarbageOnlyAtTheTopLowersTheAllocationPointer)
{
    vmSelectSpace(false);
    PSObject keep = string("keep me");
    define(userdict, "k", keep);
    clearRecent();
    ArenaOffset liveTop = localSpace->allocPtr;
    garbage(20);
    ASSERT_GT(localSpace->allocPtr, liveTop);
    gcCollectLocal(localSpace);
    EXPECT_LE(localSpace->allocPtr, liveTop + 8);
    EXPECT_EQ(text(lookup(userdict, "k")), "keep me");
    // New storage goes on from the lowered top.
    PSObject next = string("next");
    EXPECT_LT(next.value, liveTop + 16);
}

TEST_F(GC, EveryStackIsARoot)
{
    vmSelectSpace(false);
    PSObject onOperand = array(2);
    put(onOperand, 0, string("operand"));
    PSObject onExec = string("exec");
    PSObject onTemp = string("temporaries");
    garbage(10);
    opStackPush(onOperand);
    execStackPush(onExec);
    stackPushObject(temporariesStack, onTemp);
    clearRecent();
    gcCollectLocal(localSpace);
    EXPECT_TRUE(kept(onOperand, localSpace));
    EXPECT_TRUE(kept(at(onOperand, 0), localSpace));
    EXPECT_TRUE(kept(onExec, localSpace));
    EXPECT_TRUE(kept(onTemp, localSpace));
    EXPECT_EQ(text(at(pop(), 0)), "operand");
    PSObject e;
    execStackPop(&e);
    EXPECT_EQ(text(e), "exec");
}

TEST_F(GC, RepeatedCollectionsKeepDataWhateverColourItsSlotsCarry)
{
    vmSelectSpace(false);
    PSObject a = array(4);
    define(userdict, "a", a);
    clearRecent();
    for (int round = 0; round < 4; ++round) {
        // A slot written directly (as a builder of fresh arrays does), with
        // either colour.
        PSObject s = string(("round " + std::to_string(round)).c_str());
        s.attr = round % 2 ? (s.attr | kAttrColour) : (s.attr & ~kAttrColour);
        arenaAt<PSObject>(a.value)[round] = s;
        garbage(5);
        clearRecent();
        if (round == 2)
            gcCollectGlobal();
        else
            gcCollectLocal(localSpace);
        for (int i = 0; i <= round; ++i) {
            EXPECT_TRUE(kept(at(a, i), localSpace)) << "round " << round << " slot " << i;
            EXPECT_EQ(text(at(a, i)), "round " + std::to_string(i));
        }
    }
}

TEST_F(GC, CyclesAndSharedStorageAreTracedOnce)
{
    vmSelectSpace(false);
    PSObject a = array(3);
    put(a, 0, a);
    PSObject b = array(2);
    put(b, 0, a);
    put(b, 1, a);
    put(a, 1, b);
    PSObject d;
    dictCreate(4, &d);
    dictPut(d, name("self"), d);
    dictPut(d, name("a"), a);
    put(a, 2, d);
    define(userdict, "cycle", b);
    garbage(5);
    clearRecent();
    gcCollectLocal(localSpace);
    EXPECT_TRUE(kept(a, localSpace));
    EXPECT_TRUE(kept(b, localSpace));
    EXPECT_TRUE(reached(d.value, localSpace));
    EXPECT_TRUE(reached(dictBodyOf(d)->begin, localSpace));
    EXPECT_EQ(lookup(d, "a").value, a.value);
    EXPECT_EQ(lookup(d, "self").value, d.value);
}

TEST_F(GC, AnUnalignedRootIsTracedThroughACopy)
{
    vmSelectSpace(false);
    static std::uint8_t buffer[17];
    PSObject s = string("held at an odd address");
    std::memcpy(buffer + 3, &s, sizeof s);
    gcRootProcAddLocal([](void* data, CollectorNode* node) {
        gcMarkPointer(node, reinterpret_cast<const PSObject*>(static_cast<std::uint8_t*>(data) + 3));
    }, buffer);
    garbage(5);
    clearRecent();
    gcCollectLocal(localSpace);
    EXPECT_TRUE(kept(s, localSpace));
    EXPECT_EQ(text(s), "held at an odd address");
}

TEST_F(GC, PackedArraysKeepTheirElements)
{
    vmSelectSpace(false);
    PSObject inner = string("packed element");
    PSObject sub = array(1);
    put(sub, 0, string("deeper"));
    push(integer(1), inner, sub, name("pname"));
    PSObject packed;
    packedArrayBuild(4, &packed);
    stackClear(operandStack);
    define(userdict, "p", packed);
    garbage(5);
    clearRecent();
    gcCollectGlobal();
    EXPECT_TRUE(kept(packed, localSpace));
    EXPECT_TRUE(kept(inner, localSpace));
    EXPECT_TRUE(kept(at(sub, 0), localSpace));
    PSObject n;
    EXPECT_TRUE(nameExists("pname", &n));
}

// ---- Save records -------------------------------------------------------------------------

TEST_F(GC, StorageReachedOnlyFromALocalSaveRecordSurvives)
{
    vmSelectSpace(false);
    PSObject a = array(1);
    PSObject old = string("old value");
    put(a, 0, old);
    define(userdict, "a", a);
    clearRecent();
    PSObject save = saveNow();
    put(a, 0, string("new value"));
    garbage(10);
    clearRecent();
    gcCollectLocal(localSpace);
    EXPECT_TRUE(kept(old, localSpace));
    gcCollectGlobal();
    EXPECT_TRUE(kept(old, localSpace));
    EXPECT_TRUE(arenaAt<SaveLevelRecord>(vm.context->localSaves)->flags & kSaveLevelGlobalCollected);
    restoreTo(save);
    EXPECT_EQ(at(a, 0).value, old.value);
    EXPECT_EQ(text(at(a, 0)), "old value");
}

TEST_F(GC, StorageReachedOnlyFromAGlobalSaveRecordSurvivesAndItsSlotStays)
{
    vm.context->flags |= kVMContextJobServer;
    vmSelectSpace(true);
    PSObject g = array(1);
    PSObject old = string("global old");
    put(g, 0, old);
    dictPut(globaldict, name("g"), g);
    // An array nothing reaches, whose slot a save record will write back.
    PSObject orphan = array(1);
    put(orphan, 0, string("orphan old"));
    clearRecent();
    PSObject save = saveNow();
    vmSelectSpace(true);
    put(g, 0, string("global new"));
    put(orphan, 0, string("orphan new"));
    garbage(10);
    clearRecent();
    gcCollectGlobal();
    EXPECT_TRUE(kept(old, vm.globalSpace));
    PSObject orphanSlot = orphan;
    EXPECT_TRUE(kept(orphanSlot, vm.globalSpace));
    EXPECT_TRUE(kept(at(orphan, 0), vm.globalSpace)) << "the slot's present value is kept with it";
    restoreTo(save);
    EXPECT_EQ(text(at(g, 0)), "global old");
    EXPECT_EQ(text(at(orphan, 0)), "orphan old");
}

TEST_F(GC, NewDictionariesFillHolesOfTheCurrentLevelOnly)
{
    vmSelectSpace(false);
    PSObject keep = string("below");
    define(userdict, "k", keep);
    clearRecent();
    garbage(20);
    PSObject top = string("above");
    define(userdict, "t", top);
    clearRecent();
    gcCollectLocal(localSpace);
    ArenaOffset ptr = localSpace->allocPtr;
    PSObject d;
    dictCreate(2, &d);
    EXPECT_LT(d.value, ptr) << "the header went into a hole";
    EXPECT_GT(d.value, keep.value);
    clearRecent();

    // After a save, holes below the save mark are not used.
    define(userdict, "d", d);
    garbage(20);
    define(userdict, "t2", string("above again"));
    clearRecent();
    PSObject save = saveNow();
    ArenaOffset mark = arenaAt<SaveLevelRecord>(vm.context->localSaves)->saveMark;
    gcCollectLocal(localSpace);
    PSObject d2;
    dictCreate(2, &d2);
    EXPECT_GE(d2.value, mark);
    restoreTo(save);
}

// ---- Names and dictionaries -----------------------------------------------------------------

TEST_F(GC, FullCollectionRemovesOnlyUnreachedNames)
{
    vmSelectSpace(false);
    PSObject unused = name("nobodyUsesThis");
    (void)unused;
    PSObject permanent;
    nameFromCStringPermanent("permanentName", &permanent);
    define(userdict, "keyName", name("valueName"));
    PSObject a = array(1);
    put(a, 0, name("inArray", true));
    define(userdict, "arr", a);
    clearRecent();

    PSObject n;
    gcCollectLocal(localSpace);
    EXPECT_TRUE(nameExists("nobodyUsesThis", &n)) << "a local collection leaves names alone";

    gcCollectGlobal();
    EXPECT_FALSE(nameExists("nobodyUsesThis", &n));
    for (const char* live : {"permanentName", "keyName", "valueName", "inArray"})
        EXPECT_TRUE(nameExists(live, &n)) << live;
    EXPECT_EQ(text(lookup(userdict, "arr").value ? at(lookup(userdict, "arr"), 0) : NullObject), "inArray");
    // A name made again after its removal is a fresh record that works.
    PSObject again = name("nobodyUsesThis");
    define(userdict, "again", integer(7));
    EXPECT_EQ(objectInt(lookup(userdict, "again")), 7);
    EXPECT_TRUE(nameExists("nobodyUsesThis", &n));
    EXPECT_EQ(n.value, again.value);
}

TEST_F(GC, DictionariesSurviveWithTheirEntriesAndDeadOnesLeaveTheTypedList)
{
    vmSelectSpace(false);
    PSObject d;
    dictCreate(1, &d);
    for (int i = 0; i < 20; ++i) // grows: old entry blocks become garbage
        dictPut(d, name(("k" + std::to_string(i)).c_str()), integer(i));
    define(userdict, "d", d);
    for (int i = 0; i < 10; ++i) {
        PSObject dead;
        dictCreate(5, &dead);
    }
    clearRecent();

    auto count = [] {
        int n = 0;
        vmForEachRootOfType(
            kTypeDictionary, [](const PSObject& o, void* counter, void*) {
                if (!objectGlobal(o))
                    ++*static_cast<int*>(counter);
            },
            &n, nullptr);
        return n;
    };
    int before = count(); // also runs a full collection afterwards
    int after = count();
    EXPECT_EQ(before - after, 10);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(objectInt(lookup(d, ("k" + std::to_string(i)).c_str())), i);
    EXPECT_EQ(dictLength(d), 20u);
    EXPECT_EQ(dictLength(systemdict), dictLength(systemdict));
    PSObject g;
    EXPECT_TRUE(dictTryGet(userdict, name("d"), &g));
}

TEST_F(GC, GlobalDataReachedFromLocalRootsAndSystemdictSurvives)
{
    vmSelectSpace(true);
    PSObject inSystem = string("in systemdict");
    objectSetAccess(systemdict, kAccessUnlimited);
    dictPut(systemdict, name("s"), inSystem);
    PSObject inGlobal = string("in globaldict");
    dictPut(globaldict, name("g"), inGlobal);
    PSObject onStack = string("global on the stack");
    garbage(30);
    clearRecent();
    opStackPush(onStack);
    std::int32_t before = used(true);
    gcCollectGlobal();
    EXPECT_LT(used(true), before);
    EXPECT_TRUE(kept(inSystem, vm.globalSpace));
    EXPECT_TRUE(kept(inGlobal, vm.globalSpace));
    EXPECT_TRUE(kept(onStack, vm.globalSpace));
    EXPECT_EQ(text(lookup(systemdict, "s")), "in systemdict");
    EXPECT_EQ(text(lookup(globaldict, "g")), "in globaldict");
    EXPECT_EQ(text(pop()), "global on the stack");
    EXPECT_EQ(gcCollectionCount(true), 1u);
}

// ---- When collections run -------------------------------------------------------------------

TEST_F(GC, ThresholdAndVmreclaimRequestCollectionsThatRunOnce)
{
    vmSelectSpace(false);
    EXPECT_FALSE(gcRunRequested());
    for (int i = 0; i < 300; ++i) { // well past the 40000-byte threshold
        array(20);
        settleLocal();
    }
    ASSERT_TRUE(localSpace->flags & kSpaceCollectRequested);
    EXPECT_TRUE(gcRunRequested());
    EXPECT_FALSE(localSpace->flags & kSpaceCollectRequested);
    EXPECT_EQ(gcCollectionCount(false), 1u);
    EXPECT_FALSE(gcRunRequested());

    push(integer(2));
    vmreclaimOp();
    EXPECT_TRUE(gcRunRequested());
    EXPECT_EQ(gcCollectionCount(true), 1u);
    EXPECT_FALSE(vm.globalSpace->flags & kSpaceCollectRequested);
}

// Jobs that each fill global VM with storage of their own, reached while
// the job runs only through what the job's save protects: each job's
// restore asks for a full collection, which gives it all back, so that
// any number of such jobs leaves global VM as it was.  A job that took
// nothing in global VM costs no collection.
TEST_F(GC, WhatAJobAllocatedInGlobalVMIsGivenBackAfterItsRestore)
{
    vm.context->flags |= kVMContextJobServer;
    gcCollectGlobal();
    std::int32_t before = used(true);
    std::uint32_t collections = gcCollectionCount(true);

    PSObject save = saveNow();
    vmSelectSpace(false);
    garbage(5);
    restoreTo(save);
    EXPECT_FALSE(vm.globalSpace->flags & kSpaceCollectRequested) << "the job took nothing in global VM";

    for (int job = 0; job < 4; ++job) {
        save = saveNow();
        vmSelectSpace(true);
        // Larger than a segment each, and more of them than one segment
        // holds: the job makes segments of its own.
        PSObject list = array(40);
        for (std::uint32_t i = 0; i < 40; ++i) {
            PSObject big;
            vmAllocString(20000, &big);
            put(list, i, big);
        }
        dictPut(globaldict, name("list"), list);
        garbage(20);
        clearRecent();
        ASSERT_GT(used(true), before + 800000);
        vmSelectSpace(false);
        restoreTo(save);
        ASSERT_TRUE(vm.globalSpace->flags & kSpaceCollectRequested) << "job " << job;
        EXPECT_TRUE(gcRunRequested());
        EXPECT_LE(used(true), before + 64) << "job " << job;
    }
    EXPECT_EQ(gcCollectionCount(true), collections + 4);
}

TEST_F(GC, AFullCollectionWaitsWhileALocalSpaceHasNoContext)
{
    static bool hasContext;
    hasContext = false;
    GCContextHooks hooks;
    hooks.nextContext = [](VMSpace*, std::uint32_t after) -> std::uint32_t { return hasContext && after == 0 ? 1 : 0; };
    hooks.contextBlock = [](std::uint32_t) { return contextDataCurrent(); };
    gcContextHooksSet(hooks);
    push(integer(2));
    vmreclaimOp();
    EXPECT_FALSE(gcRunRequested());
    EXPECT_EQ(gcCollectionCount(true), 0u);
    EXPECT_TRUE(vm.globalSpace->flags & kSpaceCollectRequested);
    hasContext = true;
    EXPECT_TRUE(gcRunRequested());
    EXPECT_EQ(gcCollectionCount(true), 1u);
}

TEST_F(GC, AfterACollectionAllocationAndSaveRestoreGoOn)
{
    vmSelectSpace(false);
    garbage(30);
    gcCollectGlobal();
    PSObject save = saveNow();
    PSObject s = string("made after");
    define(userdict, "after", s);
    garbage(30);
    gcCollectLocal(localSpace);
    EXPECT_EQ(text(lookup(userdict, "after")), "made after");
    restoreTo(save);
    PSObject v;
    EXPECT_FALSE(dictTryGet(userdict, name("after"), &v));
    std::int32_t before = used(false);
    garbage(30);
    gcCollectLocal(localSpace);
    EXPECT_LE(used(false), before + 64);
}

TEST_F(GC, ACollectionWithTheInterpretersMemoryUsedUpStillTracesEverything)
{
    // A job that has used up memory still gets collected; the mark stack
    // then needs more chunks than the memory can give.
    vmSelectSpace(false);
    constexpr std::uint32_t kCount = 3000;
    PSObject list = array(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        PSObject inner = array(1);
        put(inner, 0, string("kept"));
        put(list, i, inner);
    }
    define(userdict, "list", list);
    garbage(20);
    clearRecent();

    std::vector<void*> hog;
    for (std::uint32_t size : {65536u, 4096u, 256u, 16u})
        while (void* p = memAlloc(size))
            hog.push_back(p);
    gcCollectLocal(localSpace);
    for (void* p : hog)
        memFree(p);

    for (std::uint32_t i = 0; i < kCount; ++i) {
        PSObject inner = at(list, i);
        ASSERT_TRUE(kept(inner, localSpace)) << i;
        ASSERT_TRUE(kept(at(inner, 0), localSpace)) << i;
        ASSERT_EQ(text(at(inner, 0)), "kept") << i;
    }
    // And the next collection, with memory back, is an ordinary one.
    gcCollectLocal(localSpace);
    EXPECT_EQ(text(at(at(lookup(userdict, "list"), kCount - 1), 0)), "kept");
}

// A save whose record had to go into an older segment leaves its mark in a
// segment that holds nothing live below the mark once that segment's older
// storage is garbage.  A collection after allocation moved on to a newer
// segment must neither free the mark's segment nor lower its top below the
// mark: the restore goes back to the mark, and storage of the new level must
// not land below it.
class GCSaveMark : public GC {
protected:
    void run(bool newerKept)
    {
        vmSelectSpace(false);
        clearRecent();
        // Room for a save record stays at the top of the current segment; the
        // allocation after it does not fit and opens a newer segment of the
        // same level, which garbage then fills to its end.
        std::uint32_t room = localSpace->segmentEnd - localSpace->allocPtr;
        ASSERT_GT(room, 256u);
        vmAllocUnaligned(room - 128, false);
        ArenaOffset older = localSpace->currentSegment;
        vmAllocUnaligned(2048, false);
        ASSERT_NE(localSpace->currentSegment, older);
        vmAllocUnaligned(localSpace->segmentEnd - localSpace->allocPtr - 8, false);
        clearRecent();
        ArenaOffset markSegment = localSpace->currentSegment;
        ArenaOffset mark = localSpace->allocPtr;

        PSObject save = saveNow();
        ASSERT_NE(vmSegmentFind(localSpace, vm.context->localSaves), vmSegmentAt(markSegment))
            << "the record went into an older segment";
        ASSERT_EQ(arenaAt<SaveLevelRecord>(vm.context->localSaves)->saveMark, mark);
        PSObject newer = string("made after the save, in a newer segment");
        ASSERT_NE(localSpace->currentSegment, markSegment);
        if (newerKept)
            opStackPush(newer);
        clearRecent();

        gcCollectLocal(localSpace);
        ASSERT_EQ(vmSegmentFind(localSpace, mark), vmSegmentAt(markSegment)) << "the mark's segment was freed";
        ArenaOffset markTop = localSpace->currentSegment == markSegment ? localSpace->allocPtr
                                                                        : vmSegmentAt(markSegment)->top;
        EXPECT_GE(markTop, mark) << "the mark's segment was trimmed below the mark";
        if (newerKept) {
            EXPECT_EQ(text(pop()), "made after the save, in a newer segment");
        } else {
            PSObject again = string("after the collection");
            EXPECT_FALSE(vmSurvivesRestore(again.value, 0)) << "new-level storage below the save mark";
        }
        gcCollectLocal(localSpace);
        ASSERT_NE(vmSegmentFind(localSpace, mark), nullptr);

        restoreTo(save);
        EXPECT_EQ(localSpace->currentSegment, markSegment);
        EXPECT_EQ(localSpace->allocPtr, mark);
        EXPECT_EQ(vm.localLevel, 0);
        EXPECT_EQ(text(string("after the restore")), "after the restore");
    }
};

TEST_F(GCSaveMark, NewerSegmentKeepsData) { run(true); }

TEST_F(GCSaveMark, NewerSegmentEmptied) { run(false); }

} // namespace
} // namespace gcTest
