// The VM's bookkeeping beside its segments: the page index that finds a
// pointer's segment, the bounds that spare the allocation walks, and the
// pace of collections in a space that keeps much.
#include <cstdint>
#include <cstring>
#include <vector>

#include "interp/memory/gc.h"
#include "interp/memory/segmentIndex.h"
#include "vmFixture.h"

namespace segmentIndexTest {
namespace {

class VMSegments : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        gcPackageInit(1);
    }

    // A fresh interpreter memory and VM, as for a new test.
    void restart()
    {
        TearDown();
        SetUp();
    }

    // The segment of the space whose [begin, end] holds p, by the list.
    static VMSegment* holderByList(VMSpace* space, ArenaOffset p)
    {
        for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
            VMSegment* s = vmSegmentAt(o);
            if (p >= s->begin && p <= s->end)
                return s;
        }
        return nullptr;
    }

    static std::uint32_t segmentCount(VMSpace* space)
    {
        std::uint32_t n = 0;
        for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next)
            ++n;
        return n;
    }

    // Every probe answers in both spaces what the list says.
    static void expectLookupsAgree(const std::vector<ArenaOffset>& probes, const char* when)
    {
        for (ArenaOffset p : probes)
            for (VMSpace* space : {vm.globalSpace, vm.localSpace}) {
                // Away from the segment the last lookup found.
                vmAccount(space)->segmentCache = space->firstSegment;
                EXPECT_EQ(vmSegmentFind(space, p), holderByList(space, p))
                    << when << ": " << p << " in the " << (vmSpaceIsGlobal(space) ? "global" : "local") << " space";
            }
    }

    // Each segment's edges and middle, and the bytes just outside it.
    static void addEdges(VMSpace* space, std::vector<ArenaOffset>* probes)
    {
        for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
            VMSegment* s = vmSegmentAt(o);
            for (ArenaOffset p : {s->begin - 1, s->begin, s->begin + (s->end - s->begin) / 2, s->end, s->end + 1})
                probes->push_back(p);
        }
    }

    static PSObject keeper(std::uint32_t n)
    {
        PSObject k;
        vmAllocArray(n, &k);
        clearRecent();
        return k;
    }

    static void keep(const PSObject& k, std::uint32_t slot, const PSObject& o) { arrayPutChecked(k.attr, k.value, slot, o); }
};

// A small deterministic sequence of numbers.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next(std::uint32_t below)
    {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    }
};

TEST_F(VMSegments, EveryPointerFindsTheSegmentTheListHolds)
{
    vmSelectSpace(false);
    PSObject k = keeper(400);
    dictPut(userdict, name("k"), k);
    // Segments of one page and of several, so that some share none of
    // their stretches and some are larger than one.
    for (std::uint32_t i = 0; i < 400; ++i) {
        PSObject a;
        vmAllocArray(i % 7 == 0 ? 2500 : 100 + (i * 37) % 600, &a);
        clearRecent();
        keep(k, i, a);
    }
    ASSERT_GT(segmentCount(localSpace), 100u);
    std::vector<ArenaOffset> probes;
    addEdges(localSpace, &probes);
    addEdges(vm.globalSpace, &probes);
    probes.push_back(1);
    probes.push_back(0x3FFFFFF0u);
    expectLookupsAgree(probes, "grown");

    // A save, more segments after it, and the restore that gives them up.
    PSObject save = saveNow();
    for (std::uint32_t i = 0; i < 60; ++i) {
        PSObject a;
        vmAllocArray(900, &a);
        clearRecent();
    }
    std::vector<ArenaOffset> afterSave = probes;
    addEdges(localSpace, &afterSave);
    expectLookupsAgree(afterSave, "after the save");
    restoreTo(save);
    expectLookupsAgree(afterSave, "after the restore");

    // A collection that frees the segments only dropped arrays filled.
    for (std::uint32_t i = 0; i < 400; ++i)
        if (i % 3 != 0)
            keep(k, i, NullObject);
    std::uint32_t before = segmentCount(localSpace);
    gcCollectLocal(localSpace);
    EXPECT_LT(segmentCount(localSpace), before) << "emptied segments were freed";
    expectLookupsAgree(afterSave, "after the collection");
    for (std::uint32_t i = 0; i < 400; i += 3)
        EXPECT_EQ(vmSegmentFind(localSpace, arenaAt<PSObject>(k.value)[i].value),
                  holderByList(localSpace, arenaAt<PSObject>(k.value)[i].value));

    // A second local space: its pointers are none of the first's, and none
    // of anyone's once it is gone.
    VMSpace* other = vmSpaceCreate(false, true);
    ArenaOffset ctx = vmAllocIn(other, sizeof(VMContext), 8);
    std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
    vmAllocIn(other, 30000, 8);
    std::vector<ArenaOffset> otherProbes;
    addEdges(other, &otherProbes);
    for (ArenaOffset p : otherProbes) {
        EXPECT_EQ(vmSegmentFind(other, p), holderByList(other, p)) << p;
        EXPECT_EQ(vmSegmentFind(localSpace, p), holderByList(localSpace, p)) << p;
    }
    vmSpaceDestroy(other);
    expectLookupsAgree(otherProbes, "after the other space went");
}

// The walks over segments are skipped only where they would find nothing:
// the same job, once with the bounds and once with them forgotten before
// every step (each walk made in full), places every object at the same
// address, through collections, saves and restores, and recent storage
// moved into holes.
TEST_F(VMSegments, BoundsNeverChangeWhereStorageLands)
{
    auto run = [this](bool forgetEachStep) {
        std::vector<ArenaOffset> placed;
        Lcg rnd{12345};
        vmSelectSpace(false);
        PSObject k = keeper(700);
        dictPut(userdict, name("k"), k);
        std::vector<PSObject> saves;
        for (int step = 0; step < 6000; ++step) {
            if (forgetEachStep) {
                vmSegmentWalksForget(localSpace);
                vmSegmentWalksForget(vm.globalSpace);
            }
            PSObject o = NullObject;
            std::uint32_t kind = rnd.next(100);
            if (kind < 35) {
                vmAllocDictBody(rnd.next(3) == 0 ? 4 + rnd.next(60) : rnd.next(4), &o);
            } else if (kind < 60) {
                vmAllocArray(1 + (rnd.next(10) == 0 ? rnd.next(2000) : rnd.next(40)), &o);
            } else if (kind < 75) {
                vmAllocString(1 + rnd.next(300), &o);
            } else if (kind < 85) {
                placed.push_back(vmHoleAlloc(8 + rnd.next(200)));
            } else if (kind < 90) {
                placed.push_back(vmAllocForSave(localSpace, 8 + rnd.next(120)));
            } else if (kind < 93) {
                gcCollectLocal(localSpace);
            } else if (kind < 96 && saves.size() < 3) {
                saves.push_back(saveNow());
            } else if (kind < 98 && !saves.empty()) {
                restoreTo(saves.back());
                saves.pop_back();
            }
            if (objectType(o) != kTypeNull && o.value) {
                // Half of them leave the operator as a store would move them.
                if (rnd.next(2) == 0)
                    vmStoreCheck(&o, nullptr);
                else
                    clearRecent();
                placed.push_back(o.value);
                keep(k, rnd.next(700), o);
            }
            placed.push_back(localSpace->allocPtr);
        }
        return placed;
    };
    std::vector<ArenaOffset> bounded = run(false);
    restart();
    std::vector<ArenaOffset> walked = run(true);
    ASSERT_EQ(bounded.size(), walked.size());
    for (std::size_t i = 0; i < bounded.size(); ++i)
        ASSERT_EQ(bounded[i], walked[i]) << "entry " << i;
}

// A space that keeps much is collected after a share of what it keeps, not
// after every threshold's worth: the work of each collection is paid for
// by new storage in proportion.  The wait shrinks when memory is short, when
// the space nears its maximum, and when a restore gives the storage back.
TEST_F(VMSegments, CollectionsWaitForAShareOfWhatTheSpaceKeeps)
{
    vmSelectSpace(false);
    PSObject save = saveNow();
    PSObject k = keeper(400);
    dictPut(userdict, name("k"), k);
    for (std::uint32_t i = 0; i < 400; ++i) {
        PSObject a;
        vmAllocArray(1000, &a); // 8000 bytes
        clearRecent();
        keep(k, i, a);
    }
    VMSpaceAccount* acc = vmAccount(localSpace);
    ASSERT_EQ(acc->threshold, kVMThresholdDefault);
    // Counted bytes from nothing on: the first request after which wait.
    auto requestedAfter = [&]() {
        localSpace->flags &= ~kSpaceCollectRequested;
        acc->sinceCollection = 0;
        std::uint32_t n = 0;
        while (!(localSpace->flags & kSpaceCollectRequested) && n < 0x1000000u) {
            vmCountAllocation(localSpace, 1000);
            n += 1000;
        }
        return n;
    };

    gcCollectLocal(localSpace);
    std::uint32_t pace = spaceWalkBounds(localSpace)->pace;
    EXPECT_GE(pace, 400u * 8000u / kCollectionPace);
    EXPECT_EQ(requestedAfter(), (pace / 1000 + 1) * 1000) << "a quarter of what is kept, not the threshold";

    // Memory short when the collection ended: half of what is free.
    std::int32_t freePages = pagesAvailable(0);
    int other = memClientRegister([](int, std::int32_t, void*, void*, void*) { return 0; }, nullptr, 0, 50, -1);
    void* taken = pagesAlloc(freePages - 20, other);
    ASSERT_NE(taken, nullptr);
    gcCollectLocal(localSpace);
    // About 20 pages were free (the collection's spare segments aside).
    EXPECT_LE(spaceWalkBounds(localSpace)->pace, 24u * kPageSize / 2);
    EXPECT_LE(requestedAfter(), 24u * kPageSize / 2 + 1000);
    pagesFree(taken, freePages - 20);
    gcCollectLocal(localSpace);
    EXPECT_EQ(spaceWalkBounds(localSpace)->pace, pace);

    // Near the maximum: half the room left.
    acc->maximum = acc->bytesInUse + 200000;
    EXPECT_EQ(requestedAfter(), 101000u);
    acc->maximum = 0x7fffffff;

    // Given back by a restore: the threshold alone.
    restoreTo(save);
    EXPECT_EQ(requestedAfter(), std::uint32_t(kVMThresholdDefault) + 1000);
}

// Marking a range sets exactly the units it touches, whatever its place in
// the bitmap's bytes.
TEST_F(VMSegments, MarkingARangeSetsTheUnitsItTouches)
{
    vmSelectSpace(false);
    ArenaOffset p = vmAllocBytes(4096);
    VMSegment* s = vmSegmentFind(localSpace, p);
    ArenaOffset area = s->begin + ((p - s->begin + 63) / 64) * 64;
    std::uint8_t* map = arenaAt<std::uint8_t>(s->bitmap) + (area - s->begin) / 64;
    struct Case {
        std::uint32_t offset, bytes;
    } cases[] = {{0, 1}, {8, 8}, {9, 8}, {16, 48}, {56, 16}, {60, 5}, {24, 64}, {0, 64},
                 {0, 65}, {8, 200}, {64, 1024}, {7, 1}, {63, 2}, {120, 1000}};
    for (const Case& c : cases) {
        std::memset(map, 0, 40);
        vmSegmentMarkRange(s, area + c.offset, c.bytes);
        for (std::uint32_t unit = 0; unit < 40 * 8; ++unit) {
            bool touched = unit * 8 + 7 >= c.offset && unit * 8 < c.offset + c.bytes;
            ASSERT_EQ((map[unit / 8] >> (unit % 8)) & 1, touched ? 1 : 0)
                << "offset " << c.offset << ", " << c.bytes << " bytes: unit " << unit;
        }
    }
}

} // namespace
} // namespace segmentIndexTest
