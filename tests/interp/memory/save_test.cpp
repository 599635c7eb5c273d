/*
 * Checks what a restore undoes, what it leaves alone, which operands it refuses and which notices
 * it sends. The usual path is to build an object at level 0, take a save with saveNow, change the
 * object, hand the save to restoreTo and then read the arena directly. Values inside an array, a
 * dictionary or a typed record come back because the first change under a save records the old
 * contents. The callbacks are lambdas without captures, so they report through statics or
 * namespace variables, which the test using them resets before it starts.
 */
#include <vector>

#include "vmFixture.h"

namespace saveTest {
namespace {

using Save = VMTest;

// Follows the context's newest save level record to the head of its element chain. localSaves is 0
// when no save is in force, so this is for use inside a save.
ElementSaveRecord* elementRecords()
{
    auto* rec = arenaAt<SaveLevelRecord>(vm.context->localSaves);
    return arenaAt<ElementSaveRecord>(rec->elements);
}

// Walks the chain by its next offsets; the loop ends because arenaAt turns the closing offset 0
// into a null pointer.
int countElementRecords()
{
    int n = 0;
    for (ElementSaveRecord* e = elementRecords(); e; e = arenaAt<ElementSaveRecord>(e->next))
        ++n;
    return n;
}

TEST_F(Save, FifteenLevelsThenLimitcheck)
{
    // A save object carries its own level as an attribute and the level below it as its value: the
    // first has level 1 and value 0, the fifteenth level 15 and value 14.
    for (int i = 1; i <= 15; ++i) {
        PSObject s = saveNow();
        EXPECT_EQ(objectFullType(s), kSubtypeSave);
        EXPECT_EQ(objectSaveLevel(s), i);
        EXPECT_EQ(std::int32_t(s.value), i - 1);
    }
    // The sixteenth save is refused before the level changes, so the fifteen open levels stay
    // usable.
    EXPECT_EQ(raised([] { saveOp(); }), kErrNameLimitCheck);
    EXPECT_EQ(vm.localLevel, 15);
    // vmRestore takes the level to return to, not a save object, so one call drops all fifteen
    // levels.
    vmRestore(0);
    EXPECT_EQ(vm.localLevel, 0);
    EXPECT_EQ(vm.context->localSaves, 0u);
}

TEST_F(Save, ElementIsSavedOncePerLevelAndRestored)
{
    PSObject a;
    vmAllocArray(3, &a);
    arrayPutChecked(a.attr, a.value, 1, integer(10));
    PSObject s = saveNow();
    // The first store under the save records the old 10. The second adds no record: the restore
    // needs the value from before the save, and an extra record of 20 would have no use.
    arrayPutChecked(a.attr, a.value, 1, integer(20));
    arrayPutChecked(a.attr, a.value, 1, integer(30));
    EXPECT_EQ(countElementRecords(), 1);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(a.value)[1]), 30);
    restoreTo(s);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(a.value)[1]), 10);
    // The element's own save level must go back too. If it stayed at 1, a store under the next
    // level 1 save could pass for one already recorded.
    EXPECT_EQ(objectSaveLevel(arenaAt<PSObject>(a.value)[1]), 0);
}

TEST_F(Save, NestedLevelsEachKeepTheirOwnRecord)
{
    PSObject a;
    vmAllocArray(1, &a);
    arrayPutChecked(a.attr, a.value, 0, integer(1));
    PSObject s1 = saveNow();
    arrayPutChecked(a.attr, a.value, 0, integer(2));
    PSObject s2 = saveNow();
    // The values are 1, 2 and 3 at levels 0, 1 and 2. Restoring s2 brings back the 2 recorded at
    // level 2, and restoring s1 the 1 recorded at level 1.
    arrayPutChecked(a.attr, a.value, 0, integer(3));
    restoreTo(s2);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(a.value)[0]), 2);
    restoreTo(s1);
    EXPECT_EQ(objectInt(arenaAt<PSObject>(a.value)[0]), 1);
}

TEST_F(Save, StorageMadeAfterSaveIsFreedByRestore)
{
    PSObject s = saveNow();
    // The mark is copied out now because the level record holding it goes away with the restore.
    ArenaOffset mark = arenaAt<SaveLevelRecord>(vm.context->localSaves)->saveMark;
    PSObject a;
    vmAllocArray(100, &a);
    // 30 blocks of 4000 bytes are 120000 bytes, so the restore has to go back across segments and
    // not just lower a pointer within one.
    for (int i = 0; i < 30; ++i)
        vmAllocBytes(4000); // into further segments
    restoreTo(s);
    EXPECT_EQ(localSpace->allocPtr, mark);
    EXPECT_EQ(vmSegmentFind(localSpace, mark)->saveLevel, 0);
    // Storage is reused at the mark.
    PSObject b;
    vmAllocString(8, &b);
    EXPECT_LE(b.value, mark + vm.alignment);
}

TEST_F(Save, StringBytesAreNotSaveTracked)
{
    PSObject str = string("abc");
    PSObject s = saveNow();
    // Writing a byte leaves no record of the old one, so the 'x' outlives the restore and "abc"
    // reads "xbc".
    stringPutByte(str, 0, 'x');
    restoreTo(s);
    EXPECT_EQ(text(str), "xbc");
}

TEST_F(Save, GlobalChangesInANormalContextSurviveRestore)
{
    PSObject s = saveNow();
    // This context lacks the job server flag, so its save guards local VM only and the global
    // definition stays. The next test sets the flag and expects the opposite.
    dictPut(globaldict, name("k"), integer(5));
    restoreTo(s);
    PSObject v;
    dictGet(globaldict, name("k"), &v);
    EXPECT_EQ(objectInt(v), 5);
}

TEST_F(Save, JobServerOutermostSaveProtectsGlobalVM)
{
    // The flag has to be set before the save, which then raises the global level along with the
    // local one.
    vm.context->flags |= kVMContextJobServer;
    PSObject s = saveNow();
    EXPECT_EQ(vm.globalLevel, 1);
    dictPut(globaldict, name("k"), integer(5));
    // The array is made while the global space is current, so it carries the global level 1 that
    // this save opened.
    vmSelectSpace(true);
    PSObject g;
    vmAllocArray(1, &g);
    vmSelectSpace(false);
    EXPECT_EQ(objectSaveLevel(g), 1);
    restoreTo(s);
    EXPECT_EQ(vm.globalLevel, 0);
    EXPECT_FALSE(dictKnown(globaldict, name("k")));
}

TEST_F(Save, RestoreOperandChecks)
{
    push(integer(1));
    EXPECT_EQ(raised([] { restoreOp(); }), kErrNameTypeCheck);
    PSObject s = saveNow();
    PSObject a;
    vmAllocArray(2, &a);
    // The save ends up on top as the operand, with the array beneath it. The array is newer than
    // the save, so restoring would free storage the stack still refers to; the operator refuses
    // and the level stays 1.
    push(a, s);
    EXPECT_EQ(raised([] { restoreOp(); }), kErrNameInvalidRestore);
    EXPECT_EQ(vm.localLevel, 1);
    // The stack must be emptied first, or the array would make this restore fail as well.
    clearOp();
    restoreTo(s);
    // The level of that save no longer exists: a second restore of an
    // older level than the current one is refused.
    PSObject s1 = saveNow();
    PSObject s2 = saveNow();
    // Goes from level 2 straight to 0, so s2 now names a level above the current one.
    restoreTo(s1);
    push(s2);
    EXPECT_EQ(raised([] { restoreOp(); }), kErrNameInvalidRestore);
}

// Pairs of phase and level, in the order in which the callback below was called.
std::vector<std::pair<int, int>> notices;

TEST_F(Save, NotificationsInOrderAndRestoreToCurrentLevelOnlyNotifies)
{
    notices.clear();
    // The mask has one bit for each phase the callback wants to hear of.
    restoreNotifyRegister([](int phase, const RestoreNotice* n) { notices.push_back({phase, n->level}); },
                          (1u << kPhaseSave) | (1u << kPhaseRestoreBegins) | (1u << kPhaseRestore) |
                              (1u << kPhaseRestoreEnds));
    // The save reports the level it opens, 1; the restore reports the level it returns to, 0.
    PSObject s = saveNow();
    restoreTo(s);
    EXPECT_EQ(notices, (std::vector<std::pair<int, int>>{{kPhaseSave, 1},
                                                           {kPhaseRestoreBegins, 0},
                                                           {kPhaseRestore, 0},
                                                           {kPhaseRestoreEnds, 0}}));
    notices.clear();
    ArenaOffset p = localSpace->allocPtr;
    // Level 0 is already current, so there is nothing to undo: the begin and end notices go out
    // without kPhaseRestore between them, and no storage is released.
    vmRestore(0);
    EXPECT_EQ(notices, (std::vector<std::pair<int, int>>{{kPhaseRestoreBegins, 0}, {kPhaseRestoreEnds, 0}}));
    EXPECT_EQ(localSpace->allocPtr, p);
}

TEST_F(Save, ErrorInANotificationBecomesPendingAndRestoreCompletes)
{
    static std::int32_t pending = 0;
    pending = 0;
    VMHooks h;
    h.pendingError = [](std::int32_t code) { pending = code; };
    vmHooksSet(h);
    // Raises an error in the middle of the restore. It must not escape from restoreTo, which would
    // leave the restore half done; its code goes to the pendingError hook instead.
    restoreNotifyRegister([](int, const RestoreNotice*) { raiseRangeCheck(); }, 1u << kPhaseRestore);
    PSObject s = saveNow();
    restoreTo(s);
    EXPECT_NE(pending, 0);
    EXPECT_EQ(vm.localLevel, 0);
    vmHooksSet(VMHooks{});
}

std::int32_t logged = 0;
int restoredCalls = 0;

TEST_F(Save, ChangeLogPutsVariablesBackOncePerLevel)
{
    logged = 1;
    restoredCalls = 0;
    std::int32_t two = 2;
    std::int32_t three = 3;
    // The call itself copies the new value into the variable. Nothing can be restored below level
    // 0, so 2 becomes the base value without a record.
    saveLevelChangeLog(&logged, &two, 4, nullptr); // level 0: not logged
    PSObject s1 = saveNow();
    // First change at level 1: the old 2 is recorded together with the callback. The next call
    // changes the variable again at the same level and adds no second record, which is why the
    // callback runs once.
    saveLevelChangeLog(&logged, &three, 4, [](void*, std::uint32_t) { ++restoredCalls; });
    saveLevelChangeLog(&logged, &two, 4, nullptr);
    PSObject s2 = saveNow();
    std::int32_t nine = 9;
    // Level 2 needs its own record of the 2 in force when s2 was made. Restoring s2 turns 9 back
    // into 2, and restoring s1 then writes the 2 recorded before the 3.
    saveLevelChangeLog(&logged, &nine, 4, nullptr);
    restoreTo(s2);
    EXPECT_EQ(logged, 2);
    restoreTo(s1);
    EXPECT_EQ(logged, 2);
    EXPECT_EQ(restoredCalls, 1);
}

TEST_F(Save, DictionaryGrowthAndDefinitionsAreUndone)
{
    PSObject d;
    dictCreate(0, &d);
    dictPut(d, name("a"), integer(1));
    // A copy by value, since the body is changed in place and a pointer would show the later
    // state.
    DictBody before = *dictBodyOf(d);
    PSObject s = saveNow();
    for (int i = 0; i < 30; ++i)
        dictPut(d, integer(i), integer(i));
    // Redefined after the growth, so the restore has to bring back both the smaller body and the
    // old value of the key.
    dictPut(d, name("a"), integer(2));
    EXPECT_GT(dictBodyOf(d)->maxlength, before.maxlength);
    restoreTo(s);
    DictBody* after = dictBodyOf(d);
    EXPECT_EQ(after->maxlength, before.maxlength);
    // The same begin offset shows that the original entries are in use again, not a copy of them.
    EXPECT_EQ(after->begin, before.begin);
    EXPECT_EQ(after->count, 1);
    PSObject v;
    dictGet(d, name("a"), &v);
    EXPECT_EQ(objectInt(v), 1);
}

TEST_F(Save, TypedRecordUpdateIsUndone)
{
    PSObject r;
    vmAllocRecord(kSubtypeLock, 16, &r);
    std::uint8_t* bytes = arenaAt<std::uint8_t>(r.value);
    bytes[8] = 1;
    PSObject s = saveNow();
    // These 12 bytes replace what follows the first four of the 16 byte record, so contents[4]
    // lands in bytes[8].
    std::uint8_t contents[12] = {};
    contents[4] = 7;
    vmRecordUpdate(r.attr, r.value, contents);
    EXPECT_EQ(bytes[8], 7);
    // The upper half of the record's second byte holds the save level of its last update: 1 under
    // the save, 0 again after the restore.
    EXPECT_EQ(bytes[1] >> 4, 1);
    restoreTo(s);
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[1] >> 4, 0);
    // Without write access the update is refused.
    objectSetAccess(r, kAccessReadOnly);
    EXPECT_EQ(raised([&] { vmRecordUpdate(r.attr, r.value, contents); }), kErrNameInvalidAccess);
}

TEST_F(Save, LocalValueIntoGlobalStorageIsRefused)
{
    PSObject a;
    vmAllocArray(1, &a);
    vmSelectSpace(true);
    PSObject g;
    vmAllocArray(1, &g);
    vmSelectSpace(false);
    // Global storage can outlive a restore that frees the local array, which would leave a
    // dangling reference, so both kinds of store refuse it.
    EXPECT_EQ(raised([&] { arrayPutChecked(g.attr, g.value, 0, a); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { dictPut(globaldict, name("x"), a); }), kErrNameInvalidAccess);
    // Simple values and global composites go in.
    arrayPutChecked(g.attr, g.value, 0, integer(3));
    arrayPutChecked(g.attr, g.value, 0, g);
}

TEST_F(Save, SurvivalTest)
{
    PSObject old;
    vmAllocArray(1, &old);
    PSObject s = saveNow();
    PSObject fresh;
    vmAllocArray(1, &fresh);
    EXPECT_TRUE(vmSurvivesRestore(old.value, 0));
    EXPECT_FALSE(vmSurvivesRestore(fresh.value, 0));
    // Offset 0 is the value of an empty composite, which owns no storage that a restore could
    // free.
    EXPECT_TRUE(vmSurvivesRestore(0, 0));
    RestoreNotice visit{kPhaseRestore, 0, 0};
    // compositeVisit answers 1 for an object whose storage this restore would free and 0 for one
    // that stays.
    EXPECT_EQ(compositeVisit(&fresh, &visit), 1);
    EXPECT_EQ(compositeVisit(&old, &visit), 0);
    restoreTo(s);
}

TEST_F(Save, RecordHooksSeeRestoreOfNewerRecords)
{
    static std::vector<int> phases;
    phases.clear();
    vmRecordTypeRegister(kSubtypeCondition, [](std::uint32_t, ArenaOffset, int phase) { phases.push_back(phase); },
                         1u << kPhaseRestore);
    PSObject before;
    vmAllocRecord(kSubtypeCondition, 8, &before);
    PSObject s = saveNow();
    PSObject inside;
    vmAllocRecord(kSubtypeCondition, 8, &inside);
    // Of the two records, only the one made inside the save is reported. The third 32-bit word of
    // a list node is the offset of its record, which is how the check below tells which node is
    // left.
    restoreTo(s);
    EXPECT_EQ(phases, std::vector<int>{kPhaseRestore});
    // Only the older node stays on the list.
    EXPECT_EQ(arenaAt<std::uint32_t>(vm.context->typedRecords)[2], before.value);
}

TEST_F(Save, RecordCopyChecksAndNotifies)
{
    static std::vector<int> phases;
    phases.clear();
    vmRecordTypeRegister(kSubtypeLock, [](std::uint32_t, ArenaOffset, int phase) { phases.push_back(phase); },
                         (1u << kPhaseOverwrite) | (1u << kPhaseCopiedInto));
    PSObject a;
    PSObject b;
    PSObject c;
    vmAllocRecord(kSubtypeLock, 16, &a);
    vmAllocRecord(kSubtypeLock, 16, &b);
    vmAllocRecord(kSubtypeCondition, 8, &c);
    arenaAt<std::uint8_t>(a.value)[12] = 42;
    vmRecordCopy(a, b);
    EXPECT_EQ(arenaAt<std::uint8_t>(b.value)[12], 42);
    // Same level: overwritten in place (phase 4), then copied into (phase 5).
    EXPECT_EQ(phases, (std::vector<int>{kPhaseOverwrite, kPhaseCopiedInto}));
    EXPECT_EQ(raised([&] { vmRecordCopy(a, c); }), kErrNameTypeCheck);
    // Access belongs to the reference, not to the record: ro names the same storage as b, and b
    // stays writable.
    PSObject ro = b;
    objectSetAccess(ro, kAccessReadOnly);
    EXPECT_EQ(raised([&] { vmRecordCopy(a, ro); }), kErrNameInvalidAccess);
}

TEST_F(Save, IndexedLocalDictionaryMayBeStoredIntoAnIndexedGlobalBody)
{
    // globaldict's body sits in the global root array (index 1); userdict is
    // a table-indexed local dictionary object.
    PSObject* entry = nullptr;
    DictBody* body = dictBodyOf(globaldict);
    PSObject key = name("ud");
    // Finds the slot for a key the dictionary does not hold yet. A slot is two objects, the key in
    // entry[0] and its value in entry[1].
    dictFindSlot(body, key, &entry);
    ASSERT_NE(entry, nullptr);
    // userdict is accepted although it is local, because its value is an index into a root array
    // and not an arena address.
    dictEntryStore(body, entry, key, userdict);
    EXPECT_EQ(entry[1].value, userdict.value);
    PSObject local;
    vmAllocArray(1, &local);
    // The exception belongs to dictEntryStore: the same object is refused when stored through
    // dictValueStore, and an ordinary local array is refused by dictEntryStore too.
    EXPECT_EQ(raised([&] { dictValueStore(body, entry, userdict); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { dictEntryStore(body, entry, key, local); }), kErrNameInvalidAccess);
}

TEST_F(Save, GroupEndDropsEveryTypedRecordNode)
{
    static int calls = 0;
    calls = 0;
    vmRecordTypeRegister(kSubtypeCondition, [](std::uint32_t, ArenaOffset, int) { ++calls; },
                         1u << kPhaseGroupEnds);
    PSObject r;
    vmAllocRecord(kSubtypeCondition, 8, &r);
    // Overwrites r, so the first record is now reachable only through the typed record list; the
    // count of 2 shows that the list is what gets walked.
    vmAllocRecord(kSubtypeCondition, 8, &r);
    restoreNotify(vm.context, kPhaseGroupEnds, 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(vm.context->typedRecords, 0u);
    RestoreNotice end{kPhaseGroupEnds, 0, -1};
    PSObject a;
    vmAllocArray(1, &a);
    // When the group ends nothing local survives, so even an array made at the current level
    // counts as lost.
    EXPECT_EQ(compositeVisit(&a, &end), 1);
}

TEST_F(Save, ForEachRootOfTypeWalksSharedThenLocal)
{
    static std::vector<bool> seen;
    seen.clear();
    vmRecordTypeRegister(kTypeDictionary, dictRecordHook, 0x8f);
    PSObject local;
    dictCreate(1, &local);
    vmSelectSpace(true);
    PSObject global;
    dictCreate(1, &global);
    vmSelectSpace(false);
    static int collections = 0;
    collections = 0;
    // The present hooks are copied so that collectGlobal alone changes and the rest can be put
    // back afterwards.
    VMHooks saved = vmHooks();
    VMHooks h = saved;
    h.collectGlobal = [] { ++collections; };
    vmHooksSet(h);
    vmForEachRootOfType(
        kTypeDictionary, [](const PSObject& o, void*, void*) { seen.push_back(objectGlobal(o)); }, nullptr,
        nullptr);
    vmHooksSet(saved);
    EXPECT_EQ(collections, 1);
    // The fixture's own dictionaries may be visited as well, so the count is a lower bound and
    // just the two ends of the order are checked.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen.front());
    EXPECT_FALSE(seen.back());
}

} // namespace
} // namespace saveTest
