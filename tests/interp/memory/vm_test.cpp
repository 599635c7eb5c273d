/*
 * Checks how the VM hands out storage, limits it and takes it back. The first group covers plain
 * allocation, segments, the user parameters and operators that steer collection, and the recent
 * range of temporaries; most of it is judged by how far allocPtr moves. The second group covers
 * the reuse of holes: collectedArea makes part of a segment look freshly collected, the test
 * clears bits in its bitmap, and the allocator has to find the gaps. In that bitmap a set bit
 * means eight bytes in use.
 */
#include "vmFixture.h"

namespace vmTest {
namespace {

using VM = VMTest;

std::int32_t userParam(const char* n)
{
    ParamValue v{};
    // An unknown name marks the test as failed but does not stop it, so the function still returns
    // a value.
    EXPECT_EQ(paramGet("user", n, &v), 1) << n;
    return v.integer;
}

void setUserParam(const char* n, std::int32_t value)
{
    ParamItem item{n, {}};
    item.value.integer = value;
    paramSetOne("user", &item, 1, 0);
}

TEST_F(VM, ZeroLengthStringAndArrayAllocateNothing)
{
    ArenaOffset before = vm.currentSpace->allocPtr;
    PSObject s;
    PSObject a;
    vmAllocString(0, &s);
    vmAllocArray(0, &a);
    // Empty composites share the offset 0 and own no storage, so code that follows a value has to
    // look at the length first.
    EXPECT_EQ(s.value, 0u);
    EXPECT_EQ(a.value, 0u);
    EXPECT_EQ(objectLength(s), 0u);
    EXPECT_EQ(vm.currentSpace->allocPtr, before);
}

TEST_F(VM, NewCompositesCarrySpaceLevelAndRecentBit)
{
    PSObject a;
    vmAllocArray(3, &a);
    EXPECT_FALSE(objectGlobal(a));
    EXPECT_TRUE(a.attr & kAttrRecent);
    // No save is in force in a new fixture, so objects made here belong to level 0.
    EXPECT_EQ(objectSaveLevel(a), 0);
    const PSObject* e = arenaAt<PSObject>(a.value);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(objectIsNull(e[i]));
        // The local space's colour flag is set at creation: slots carry 0.
        EXPECT_EQ(e[i].attr & kAttrColour, 0u);
    }
    vmSelectSpace(true);
    PSObject g;
    vmAllocString(20, &g);
    EXPECT_TRUE(objectGlobal(g));
    EXPECT_TRUE(vmContainsPointer(vm.globalSpace, g.value));
    EXPECT_FALSE(vmContainsPointer(localSpace, g.value));
}

TEST_F(VM, AllocationGrowsIntoNewSegmentsAndFindsThem)
{
    std::vector<ArenaOffset> blocks;
    // 40 blocks of 4000 bytes come to 160000 bytes, more than the first segment has left.
    for (int i = 0; i < 40; ++i)
        blocks.push_back(vmAllocBytes(4000));
    EXPECT_NE(localSpace->firstSegment, localSpace->lastSegment);
    for (ArenaOffset p : blocks) {
        VMSegment* s = vmSegmentFind(localSpace, p);
        ASSERT_NE(s, nullptr);
        EXPECT_GE(p, s->begin);
        // A block has to lie wholly within one segment; none may run over the end into the next.
        EXPECT_LE(p + 4000, s->end);
    }
    // Allocation is aligned to the VM alignment.
    EXPECT_EQ(vmAllocBytes(3) % vm.alignment, 0u);
}

// Requests near 4 GB (a damaged VM image's segment sizes) are a VMerror:
// their sizes with the bitmap and alignment must not wrap into a small
// segment that the allocation then overruns.
TEST_F(VM, RequestsBeyondWhatASegmentCanHoldAreAVMError)
{
    ArenaOffset before = vm.currentSpace->allocPtr;
    // Adding just 16 to 0xFFFFFFF0 wraps to 0 in 32 bits. The last value, 0x20000000, does not
    // wrap so easily but is still too large to be granted.
    for (std::uint32_t n : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFE000000u, 0x80000000u, 0x20000000u}) {
        EXPECT_EQ(raised([n] { vmAllocIn(vm.currentSpace, n, 1); }), kErrNameVMError) << n;
        EXPECT_EQ(raised([n] { vmAllocIn(vm.currentSpace, n, 8); }), kErrNameVMError) << n;
    }
    // A refused request leaves the pointer where it was, and ordinary allocation goes on working.
    EXPECT_EQ(vm.currentSpace->allocPtr, before);
    EXPECT_NE(vmAllocBytes(4000), 0u);
}

TEST_F(VM, ReserveThenExtendTakesExactlyWhatWasWritten)
{
    // Reserving makes sure of room for 100 bytes but does not move the pointer; extending then
    // takes the 7 that were used, and the next unaligned byte follows directly at p + 7.
    ArenaOffset p = vmAllocReserve(100);
    EXPECT_EQ(vm.currentSpace->allocPtr, p);
    vmAllocExtend(p, 7);
    EXPECT_EQ(vm.currentSpace->allocPtr, p + 7);
    EXPECT_EQ(vmAllocUnaligned(1, true), p + 7);
}

TEST_F(VM, SetglobalAndCurrentglobal)
{
    opStackPushBool(1);
    setglobalOp();
    currentglobalOp();
    EXPECT_TRUE(opStackPopBool());
    PSObject s;
    vmAllocString(4, &s);
    EXPECT_TRUE(objectGlobal(s));
    opStackPushBool(0);
    setglobalOp();
    currentglobalOp();
    EXPECT_FALSE(opStackPopBool());
}

TEST_F(VM, GlobalModeTurnedOnInsideASaveIsUndoneByRestore)
{
    saveOp();
    PSObject save = pop();
    opStackPushBool(1);
    setglobalOp();
    EXPECT_TRUE(vmSpaceIsGlobal(vm.currentSpace));
    push(save);
    // The save was made in local mode, and the restore brings that mode back along with the level.
    restoreOp();
    EXPECT_FALSE(vmSpaceIsGlobal(vm.currentSpace));
}

TEST_F(VM, VMThresholdIsClamped)
{
    struct {
        // Low values rise to 8192 and high ones drop to 500000; -1 selects 40000, and a value in
        // between is kept as it is.
        std::int32_t set, read;
    } cases[] = {{100, 8192}, {10000000, 500000}, {-1, 40000}, {20000, 20000}};
    for (auto c : cases) {
        setUserParam("VMThreshold", c.set);
        EXPECT_EQ(userParam("VMThreshold"), c.read) << c.set;
    }
}

TEST_F(VM, SetvmthresholdIgnoredInGlobalModeAndChecked)
{
    setUserParam("VMThreshold", 20000);
    vmSelectSpace(true);
    // In global mode the operator runs without an error but leaves the local threshold at 20000.
    push(integer(9000));
    setvmthresholdOp();
    EXPECT_EQ(userParam("VMThreshold"), 20000);
    vmSelectSpace(false);
    // The operator is stricter than the parameter: -2 raises an error here instead of being
    // clamped.
    push(integer(-2));
    EXPECT_EQ(raised([] { setvmthresholdOp(); }), kErrNameRangeCheck);
    push(integer(9000));
    setvmthresholdOp();
    EXPECT_EQ(userParam("VMThreshold"), 9000);
}

TEST_F(VM, MaxLocalVMNotBelowBytesInUseAndLimitsLocalGrowthOnly)
{
    VMHooks h;
    h.contextCurrent = [] { return true; };
    vmHooksSet(h);
    // 10 is less than the space already uses, so the limit becomes the bytes in use and leaves no
    // room to grow.
    setUserParam("MaxLocalVM", 10);
    std::uint32_t inUse = vmAccount(localSpace)->bytesInUse;
    EXPECT_EQ(std::uint32_t(userParam("MaxLocalVM")), inUse);
    int code = raised([] {
        // The loop asks for up to 400000 bytes, so the error has to come even if the first
        // requests still succeed.
        for (int i = 0; i < 100; ++i)
            vmAllocBytes(4000);
    });
    EXPECT_EQ(code, kErrNameVMError);
    // The global space keeps growing.
    vmSelectSpace(true);
    for (int i = 0; i < 10; ++i)
        vmAllocBytes(4000);
    vmHooksSet(VMHooks{});
}

TEST_F(VM, VmreclaimModes)
{
    push(integer(3));
    EXPECT_EQ(raised([] { vmreclaimOp(); }), kErrNameRangeCheck);
    // -2 is accepted and kept in VMReclaim, and from then on a request for a collection is dropped
    // without an error. The 0 further down lets requests through again.
    push(integer(-2));
    vmreclaimOp();
    EXPECT_EQ(userParam("VMReclaim"), -2);
    // With -2 no automatic collection is requested.
    VMHooks h;
    h.contextCurrent = [] { return true; };
    vmHooksSet(h);
    vmCollectRequest(localSpace);
    EXPECT_EQ(localSpace->flags & kSpaceCollectRequested, 0u);
    push(integer(0));
    vmreclaimOp();
    vmCollectRequest(localSpace);
    EXPECT_NE(localSpace->flags & kSpaceCollectRequested, 0u);
    vmHooksSet(VMHooks{});
}

TEST_F(VM, VmstatusPushesLevelUsedAndMaximum)
{
    vmstatusOp();
    // The operator pushes level, used and maximum, so they come off in the opposite order.
    std::int32_t max = popInt();
    std::int32_t used = popInt();
    std::int32_t level = popInt();
    EXPECT_EQ(level, 0);
    EXPECT_GT(used, 0);
    EXPECT_GE(max, used);
    vmAllocBytes(1000);
    vmstatusOp();
    pop();
    std::int32_t later = popInt();
    // The count may include alignment padding, which is less than one alignment unit: with an
    // alignment of 8, a request for 1000 bytes adds 1000 to 1007.
    EXPECT_GE(later, used + 1000);
    EXPECT_LT(later, used + 1000 + std::int32_t(vm.alignment));
    pop();
}

TEST_F(VM, RecentRangeReclaimGivesBackUnreferencedTemporaries)
{
    // Starts the recent range at the present top, so that a reclaim can return exactly to this
    // point.
    clearRecent();
    ArenaOffset before = vm.currentSpace->allocPtr;
    PSObject a;
    vmAllocArray(4, &a);
    EXPECT_GT(vm.currentSpace->allocPtr, before);
    // The C++ variable a does not count as a reference. Only what the VM can see, such as the
    // operand stack below, keeps the array.
    recentRangeReclaim();
    EXPECT_EQ(vm.currentSpace->allocPtr, before);
    // A reference on the operand stack keeps it.
    vmAllocArray(4, &a);
    push(a);
    ArenaOffset after = vm.currentSpace->allocPtr;
    recentRangeReclaim();
    EXPECT_EQ(vm.currentSpace->allocPtr, after);
}

TEST_F(VM, StoringARecentObjectIntoOlderStorageAbandonsTheRange)
{
    PSObject holder;
    vmAllocArray(1, &holder);
    clearRecent();
    PSObject fresh;
    vmAllocArray(2, &fresh);
    ASSERT_TRUE(fresh.attr & kAttrRecent);
    // The holder is older than the range, so fresh now outlives the operator that made it.
    // Emptying the range is what keeps the next reclaim from freeing an array still in use.
    arrayPutChecked(holder.attr, holder.value, 0, fresh);
    RecentAllocRange* r = vmRangeOf(localSpace);
    EXPECT_EQ(r->begin, r->end);
    ArenaOffset top = vm.currentSpace->allocPtr;
    recentRangeReclaim();
    EXPECT_EQ(vm.currentSpace->allocPtr, top);
}

TEST_F(VM, NameRecordsAreGlobalAndNeverMove)
{
    PSObject n;
    vmAllocNameRecord(5, &n);
    EXPECT_TRUE(vmContainsPointer(vm.globalSpace, n.value));
    EXPECT_FALSE(vmSpaceIsGlobal(vm.currentSpace));
    RecentAllocRange* r = vmRangeOf(vm.globalSpace);
    // The record lies outside any recent range although it was just made, so neither a reclaim nor
    // a move into a hole can touch it; names are referred to by this offset.
    EXPECT_EQ(r->begin, r->end);
    EXPECT_EQ(arenaAt<NameRecord>(n.value)->length, 5);
}

TEST_F(VM, CompositeHelpers)
{
    PSObject a;
    vmAllocArray(2, &a);
    arrayPutChecked(a.attr, a.value, 0, integer(7));
    arrayPutChecked(a.attr, a.value, 1, integer(8));
    PSObject e;
    // Hands out the first element and shortens the array by it. The answer is 1 while elements
    // remain and 0 with the last one, after which the value is 0 as for any empty array.
    EXPECT_EQ(compositeNextElement(&a, &e), 1);
    EXPECT_EQ(objectInt(e), 7);
    EXPECT_EQ(compositeNextElement(&a, &e), 0);
    EXPECT_EQ(objectInt(e), 8);
    EXPECT_EQ(a.value, 0u);

    PSObject s = string("abcdef");
    // Writes into the string's own storage and cuts its length from 6 to 2. The seven characters
    // of "toolong" fit neither length, so they are refused.
    stringMakeFromCString(&s, "xy");
    EXPECT_EQ(text(s), "xy");
    EXPECT_EQ(raised([&] { stringMakeFromCString(&s, "toolong"); }), kErrNameRangeCheck);
    char buffer[16];
    stringToCString(s, buffer);
    EXPECT_STREQ(buffer, "xy");
}

TEST_F(VM, DestroyingALocalSpaceSendsGroupEndAndFallsBackToGlobal)
{
    static int events = 0;
    events = 0;
    // A second local space with a zeroed context of its own. It is not the selected one, so
    // destroying it sends one group end notice and leaves vm.localSpace alone.
    VMSpace* other = vmSpaceCreate(false, true);
    ArenaOffset ctx = vmAllocIn(other, sizeof(VMContext), 8);
    std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
    restoreNotifyRegister([](int, const RestoreNotice*) { ++events; }, 1u << kPhaseGroupEnds);
    vmSpaceDestroy(other);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(vm.localSpace, localSpace);
}

} // namespace

namespace {

using VMHoles = VMTest;

// Makes 4096 bytes of the current segment look as after a collection: all
// in use, searched from bitmap byte *first on.  Answers the bitmap bytes of
// that area and its address.  Like the collector, whoever rewrites a
// segment's hole fields tells the VM, whose searches skip what cannot hold
// a hole.
std::uint8_t* collectedArea(VMSpace* space, ArenaOffset* area)
{
    // The storage comes from the current space, so space must be that one. The 64 extra bytes
    // allow the start to be rounded up.
    ArenaOffset p = vmAllocBytes(4096 + 64);
    VMSegment* s = vmSegmentFind(space, p);
    // One bitmap byte covers 64 bytes, so the area has to begin on a multiple of 64 from the
    // segment's start: a distance of 100 gives (100 + 63) / 64 = 2, hence 128.
    std::uint32_t first = (p - s->begin + 63) / 64;
    *area = s->begin + first * 64;
    s->lowWater = space->allocPtr;
    s->searchStart = s->bitmap + first;
    // Clears the size of the smallest request known to fail; an old value could turn a request
    // away before the search starts.
    s->smallestFailed = 0;
    std::uint8_t* map = arenaAt<std::uint8_t>(s->bitmap) + first;
    // 64 bitmap bytes of 64 bytes each cover exactly the 4096 bytes of the area.
    std::memset(map, 0xff, 64);
    vmSegmentWalksForget(space);
    return map;
}

TEST_F(VMHoles, SmallAndLargeRequestsFillClearRunsOfTheBitmap)
{
    ArenaOffset base;
    std::uint8_t* map = collectedArea(localSpace, &base);
    VMSegment* s = vmSegmentFind(localSpace, base);
    // 0xc3 has bits 2 to 5 clear, and byte 1 starts at unit 8, which gives units 10 to 13. The
    // request for 24 bytes takes three of them, from 10 * 8 = 80 on, and leaves unit 13.
    map[1] = 0xc3; // units 10..13 clear
    map[20] = 0;
    map[21] = 0;
    EXPECT_EQ(vmHoleAlloc(24), base + 80);
    EXPECT_EQ(map[1], 0xdf); // units 10..12 now in use
    // 100 bytes round up to 13 units. The hole at units 10 to 13 is too small by now, so the 16
    // clear units of bytes 20 and 21 serve, with three left over.
    EXPECT_EQ(vmHoleAlloc(100), base + 20 * 64);
    // The single unit left in byte 1 is used before the later remainder.
    EXPECT_EQ(vmHoleAlloc(8), base + 13 * 8);
    // No hole fits: the top of an older segment of the level, or nothing.
    ArenaOffset elsewhere = vmHoleAlloc(200);
    EXPECT_TRUE(elsewhere == 0 || elsewhere >= base + 4096 || elsewhere + 200 <= base);
    // The failure is noted in units: 200 / 8 = 25.
    EXPECT_EQ(s->smallestFailed, 25u);
    // A run that reaches into the next byte from the top of one byte.
    map[30] = 0x3f; // units 246, 247 clear
    map[31] = 0xfc; // units 248, 249 clear
    // Bits changed by hand are news to the allocator, so both its note of failures and its walk
    // bounds must be dropped before it searches again.
    s->smallestFailed = 0;
    vmSegmentWalksForget(localSpace);
    // Four units are needed, and neither byte has more than two clear; the run is found only if
    // the search joins units 246 to 249 across the byte boundary.
    EXPECT_EQ(vmHoleAlloc(32), base + 246 * 8);
}

TEST_F(VMHoles, SaveRestrictsHoleSearchesAboveTheMark)
{
    ArenaOffset base;
    std::uint8_t* map = collectedArea(localSpace, &base);
    map[2] = 0; // a hole below the save mark
    saveOp();
    pop();
    // The hole lies below the save mark. Storage handed out there would not be freed by the
    // restore, so the search has to ignore it.
    EXPECT_EQ(vmHoleAlloc(16), 0u);
    vmRestore(0);
    VMSegment* s = vmSegmentFind(localSpace, base);
    // Points the search back at the first bitmap byte of the area; the clear byte 2 then gives
    // base + 2 * 64.
    s->searchStart = s->bitmap + (base - s->begin) / 64;
    vmSegmentWalksForget(localSpace);
    EXPECT_EQ(vmHoleAlloc(16), base + 128);
}

TEST_F(VMHoles, SettlingMovesRecentStorageIntoAHoleAndFixesStackReferences)
{
    ArenaOffset base;
    std::uint8_t* map = collectedArea(localSpace, &base);
    map[3] = 0; // 64 free bytes at base + 192
    clearRecent();
    ArenaOffset top = localSpace->allocPtr;
    PSObject inner;
    // One element here and two in outer make 24 bytes, so both arrays fit into the 64 byte hole.
    vmAllocArray(1, &inner);
    arrayPutChecked(inner.attr, inner.value, 0, integer(5));
    PSObject outer;
    vmAllocArray(2, &outer);
    arrayPutChecked(outer.attr, outer.value, 0, integer(7));
    arenaAt<PSObject>(outer.value)[1] = inner; // as the operator built it
    push(outer);
    // A separate copy: the one on the stack changes only if settling also looks for references
    // there.
    PSObject escaping = outer;
    // Rewrites the object it is given, both its value and its recent bit, which is why it takes a
    // pointer.
    vmStoreCheck(&escaping, nullptr);
    EXPECT_GE(escaping.value, base + 192);
    EXPECT_LT(escaping.value, base + 256);
    EXPECT_EQ(escaping.attr & kAttrRecent, 0u);
    // The operand stack's copy moved with it, and so did the nested array.
    PSObject onStack = pop();
    EXPECT_EQ(onStack.value, escaping.value);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(escaping.value)[0]), 7);
    // The nested array is followed as well. Had it stayed behind, outer would refer to storage
    // that is given back at the top.
    PSObject nested = arenaAt<PSObject>(escaping.value)[1];
    EXPECT_GE(nested.value, base + 192);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(nested.value)[0]), 5);
    // The range's storage is free again at the top.
    EXPECT_EQ(localSpace->allocPtr, top);
}

TEST_F(VMHoles, WithoutAHoleTheRangeIsAbandoned)
{
    clearRecent();
    PSObject a;
    vmAllocArray(2, &a);
    ArenaOffset top = localSpace->allocPtr;
    // No hole has been prepared here, so the array stays where it is and the range is emptied
    // around it, while the pointer keeps its place above the array.
    vmStoreCheck(&a, nullptr);
    RecentAllocRange* r = vmRangeOf(localSpace);
    EXPECT_EQ(r->begin, r->end);
    EXPECT_EQ(localSpace->allocPtr, top);
}

} // namespace
} // namespace vmTest
