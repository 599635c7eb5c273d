/*
 * Pins down how the chunked object stacks grow, shrink, count and report errors. A stack is a
 * chain of chunks: the first holds 40 objects, and each later one repeats the top five of the
 * chunk before it and so adds 35, giving capacities of 40, 75, 110 and so on. The tests push known
 * integers, cross those edges with the stack operators, and compare the result with plain vectors
 * or fixed numbers. Others cover the depth parameters, the counting of recent references, the
 * check before a restore and the marking of collector roots.
 */
#include <algorithm>
#include <numeric>

#include "objectFixture.h"

namespace objectStackTest {
namespace {

using Stacks = ObjectStackTest;

PSObject* chunkOf(const ObjectStack* s) { return s->chunk; }
// Slot 0 of a chunk holds links, not an object: its attr is the arena offset of the next chunk and
// its value that of the previous one.
PSObject* spareOf(const ObjectStack* s) { return arenaAt<PSObject>(s->chunk[0].attr); }
PSObject* previousOf(const PSObject* chunk) { return arenaAt<PSObject>(chunk[0].value); }

void setDepth(const char* name, std::int32_t v)
{
    ParamItem item{name, {}};
    item.value.integer = v;
    paramSetOne("user", &item, 1, 0);
}

std::int32_t depthParam(const char* name)
{
    ParamValue v{};
    EXPECT_EQ(paramGet("user", name, &v), 1) << name;
    return v.integer;
}

TEST_F(Stacks, ChunksCarryFiveObjectsAndAShadowAndKeepASpare)
{
    ObjectStack* s = operandStack;
    PSObject* first = chunkOf(s);
    pushInts(1, 40);
    EXPECT_EQ(chunkOf(s), first);
    EXPECT_EQ(s->capacity, 40);

    opStackPushInt(41);
    PSObject* second = chunkOf(s);
    ASSERT_NE(second, first);
    EXPECT_EQ(previousOf(second), first);
    EXPECT_EQ(s->capacity, 75);
    // The new chunk starts with copies of 36 to 40, and its shadow slot holds 35, the object just
    // below them.
    EXPECT_EQ(objectInt(second[kStackShadowSlot]), 35);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(objectInt(second[kStackFirstSlot + i]), 36 + i);
    EXPECT_EQ(objectInt(second[kStackFirstSlot + 5]), 41);
    // Top points one past the last object. The 41 sits at kStackFirstSlot + 5, so top at slot 8
    // means that the first object slot is 2.
    EXPECT_EQ(s->top, second + 8);
    EXPECT_EQ(stackDepth(s), 41);

    // Six objects in the new chunk, then one more steps back.
    for (int v = 41; v >= 36; --v)
        EXPECT_EQ(opStackPopInt(), v);
    EXPECT_EQ(chunkOf(s), second);
    // Six pops emptied the second chunk without leaving it; the seventh returns 35 and moves to
    // the first chunk. Capacity stays at 75 because the spare still counts.
    EXPECT_EQ(opStackPopInt(), 35);
    EXPECT_EQ(chunkOf(s), first);
    EXPECT_EQ(spareOf(s), second) << "the chunk left is kept as the spare";
    EXPECT_EQ(s->capacity, 75);
    EXPECT_EQ(stackDepth(s), 34);

    // Filling the first chunk again and pushing once more reuses the spare.
    pushInts(35, 6);
    EXPECT_EQ(chunkOf(s), first);
    opStackPushInt(41);
    EXPECT_EQ(chunkOf(s), second);
    EXPECT_EQ(s->capacity, 75);
    std::vector<std::int32_t> expect(41);
    std::iota(expect.begin(), expect.end(), 1);
    EXPECT_EQ(operandInts(), expect);
}

TEST_F(Stacks, DefaultMaximaHoldExactlyTheirEffectiveDepth)
{
    // Each depth is 40 plus a multiple of 35, for example 10015 = 40 + 285 * 35 and 530 = 40 + 14
    // * 35, so the last chunk is exactly full when the maximum is reached.
    struct Case {
        const char* name;
        ObjectStack* stack;
        std::int32_t holds;
    } cases[] = {
        {"MaxOpStack", operandStack, 100000},
        {"MaxExecStack", executionStack, 10015},
        {"MaxDictStack", dictionaryStack, 530},
    };
    // A new context's user parameters take their defaults.
    userParamsDefaults();
    for (const auto& c : cases) {
        EXPECT_EQ(depthParam(c.name), c.holds);
        PSObject o = makeInteger(7);
        for (std::int32_t i = 0; i < c.holds; ++i)
            stackPushObject(c.stack, o);
        EXPECT_EQ(stackDepth(c.stack), c.holds);
        // A full stack raises by code rather than by name, hence kOverflow, and the refused push
        // leaves the depth as it was.
        EXPECT_EQ(raised([&] { stackPushObject(c.stack, o); }), kOverflow) << c.holds;
        EXPECT_EQ(stackOverflowLast(), c.stack);
        EXPECT_EQ(stackDepth(c.stack), c.holds);
        // Lifting the maximum for one push works and puts the maximum back.
        EXPECT_EQ(stackPushGuarded(c.stack, o), 1);
        EXPECT_EQ(c.stack->maximum, c.holds);
        EXPECT_EQ(stackDepth(c.stack), c.holds + 1);
        // Lifted by a reserve only: pushes that keep coming (the offending
        // objects of errors a job keeps making) stop short of it.
        std::int32_t pushed = 1;
        // The count starts at 1 for the guarded push already made above. The bound of twice the
        // reserve keeps the loop finite even if no push were refused.
        while (pushed < 2 * kStackGuardedReserve && stackPushGuarded(c.stack, o))
            ++pushed;
        EXPECT_GE(pushed, kStackGuardedReserve) << c.name;
        EXPECT_LE(pushed, kStackGuardedReserve + kStackChunkKept) << c.name;
        EXPECT_EQ(c.stack->maximum, c.holds);
        stackClear(c.stack);
        EXPECT_EQ(stackDepth(c.stack), 0);
        EXPECT_EQ(previousOf(c.stack->chunk), nullptr) << "clear ends in the first chunk";
    }
}

TEST_F(Stacks, DepthParameterRounding)
{
    // The larger of request and capacity is raised to the next 40 + 35 * k: 41 gives 75, and 100
    // with capacity 320 gives 320. In the long formula 0x7FFFFFD6 leaves a remainder of 10, so the
    // result is 24 above the request. One higher, the request comes back unchanged.
    struct Case {
        std::int32_t requested, capacity, expect;
    } cases[] = {
        {500, 40, 530},     {10000, 40, 10015},   {100000, 40, 100000}, {1, 40, 40},
        {40, 40, 40},       {41, 40, 75},         {-5, 40, 40},         {75, 40, 75},
        {100, 320, 320},    {0x7FFFFFD6, 40, 0x7FFFFFD6 - ((0x7FFFFFD6 - 6) % 35) + 34},
        {0x7FFFFFD7, 40, 0x7FFFFFD7}, {0x7FFFFFFF, 40, 0x7FFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stackDepthRound(c.requested, c.capacity), c.expect) << c.requested;

    // On a fresh stack, 1 gives one chunk's worth.
    setDepth("MaxExecStack", 1);
    EXPECT_EQ(executionStack->maximum, 40);
    for (int i = 0; i < 40; ++i)
        execStackPushInt(i);
    EXPECT_EQ(raised([] { execStackPushInt(40); }), kOverflow);

    // Below the current capacity, the capacity becomes the maximum.
    pushInts(0, 200);
    // 200 objects need 40 + 5 * 35 = 215 slots, so a request of 1 yields 215 here.
    setDepth("MaxOpStack", 1);
    EXPECT_EQ(depthParam("MaxOpStack"), operandStack->capacity);
    EXPECT_EQ(operandStack->capacity, 215);
    clearOp();
    // The spare chunk still counts in the capacity.
    setDepth("MaxOpStack", 1);
    // 40 for the first chunk plus 35 for the one spare that clearOp keeps.
    EXPECT_EQ(depthParam("MaxOpStack"), 75);

    // The store goes through the save-aware variable store when there is one.
    static std::vector<std::int32_t> logged;
    logged.clear();
    ObjectHooks h;
    // The hook performs the store itself. The log shows that it is reached once, with the rounded
    // 530 and not the 500 asked for.
    h.saveLevelChangeLog = [](std::int32_t* var, std::int32_t value) {
        logged.push_back(value);
        *var = value;
    };
    objectHooksSet(h);
    setDepth("MaxDictStack", 500);
    EXPECT_EQ(logged, (std::vector<std::int32_t>{530}));
}

TEST_F(Stacks, IndexCountAndWalkAcrossChunks)
{
    pushInts(0, 200);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 199);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 199)), 0);
    // Index 0 is the top, so index 77 gives 199 - 77 = 122. An index below zero is a range error;
    // one at or past the depth is an underflow.
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 77)), 122);
    EXPECT_EQ(raised([] { stackIndex(operandStack, -1); }), kErrNameRangeCheck);
    EXPECT_EQ(raised([] { stackIndex(operandStack, 200); }), kErrNameStackUnderflow);

    // Walking up from the cursor visits every object once, in order.
    std::vector<std::int32_t> up;
    // Five objects exist twice at each chunk edge, so the walk has to step over the carried
    // copies. A repeat would show as a mismatch with 0 to 199.
    for (PSObject* p = stackIndex(operandStack, 199); p; p = stackIndexNext(operandStack, p))
        up.push_back(objectInt(*p));
    std::vector<std::int32_t> expect(200);
    std::iota(expect.begin(), expect.end(), 0);
    EXPECT_EQ(up, expect);

    EXPECT_EQ(stackCountUpTo(operandStack, -1), 200);
    EXPECT_EQ(stackCountUpTo(operandStack, 50), 50);
    EXPECT_EQ(stackCountUpTo(operandStack, 0), 0);

    std::vector<std::int32_t> down;
    stackWalk(operandStack,
              [](PSObject* o, void* ctx) {
                  static_cast<std::vector<std::int32_t>*>(ctx)->push_back(objectInt(*o));
                  // Returning 0 ends the walk after the current object, so 199 down to 100 makes
                  // 100 entries.
                  return objectInt(*o) == 100 ? 0 : 1;
              },
              &down);
    EXPECT_EQ(down.size(), 100u);
    EXPECT_EQ(down.front(), 199);
    EXPECT_EQ(down.back(), 100);
}

TEST_F(Stacks, UnderflowOnEveryStack)
{
    ObjectStack* all[] = {operandStack, executionStack, dictionaryStack, temporariesStack};
    for (ObjectStack* s : all) {
        PSObject o;
        EXPECT_EQ(raised([&] { stackPopObject(s, &o); }), kErrNameStackUnderflow);
        EXPECT_EQ(raised([&] { stackTopObject(s, &o); }), kErrNameStackUnderflow);
    }
    // Emptying a grown stack pop by pop ends in a clean underflow too.
    pushInts(0, 120);
    for (int i = 0; i < 120; ++i)
        opStackPopInt();
    EXPECT_EQ(raised([] { opStackPopInt(); }), kErrNameStackUnderflow);
    EXPECT_EQ(operandStack->capacity, 40) << "the spare went back";
    pushInts(0, 3);
    EXPECT_EQ(operandInts(), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(Stacks, MarksAcrossManyChunks)
{
    pushInts(-5, 3);
    opStackPushMark();
    // 70000 is more than 16 bits can hold, so the count must come back as a full integer.
    pushInts(0, 70000);
    counttomarkOp();
    EXPECT_EQ(opStackPopInt(), 70000);
    opStackClearToMark();
    EXPECT_EQ(operandInts(), (std::vector<std::int32_t>{-5, -4, -3}));
    EXPECT_EQ(raised([] { counttomarkOp(); }), kErrNameUnmatchedMark);
    EXPECT_EQ(raised([] { opStackClearToMark(); }), kErrNameUnmatchedMark);
    opStackPushMark();
    counttomarkOp();
    EXPECT_EQ(opStackPopInt(), 0);
}

TEST_F(Stacks, RollMatchesARotationAcrossChunks)
{
    struct Case {
        std::int32_t depth, n, j;
    } cases[] = {
        {3, 3, 1},    {3, 3, -1},   {3, 3, 0},   {200, 150, 37}, {200, 150, -37},
        {200, 200, 1}, {41, 41, 40}, {41, 6, 2},  {100, 1, 5},    {100, 0, 9},
        {1000, 999, 998}, {5, 3, 7},  {5, 3, -7},
    };
    for (const auto& c : cases) {
        clearOp();
        pushInts(0, c.depth);
        std::vector<std::int32_t> model(c.depth);
        std::iota(model.begin(), model.end(), 0);
        if (c.n > 0) {
            // Brings j into 0 to n - 1: for n = 3, 7 becomes 1 and -7 becomes 2. The top j of the
            // n objects then move below the others, so 0 1 2 3 4 rolled with n = 3 and j = 7 gives
            // 0 1 4 2 3. The test for n > 0 keeps the modulo from dividing by zero.
            std::int32_t j = ((c.j % c.n) + c.n) % c.n;
            std::rotate(model.end() - c.n, model.end() - j, model.end());
        }
        opStackPushInt(c.n);
        opStackPushInt(c.j);
        rollOp();
        EXPECT_EQ(operandInts(), model) << c.depth << " " << c.n << " " << c.j;
        // Popping everything back down keeps the shadow slots in step.
        for (std::int32_t i = c.depth - 1; i >= 0; --i)
            ASSERT_EQ(opStackPopInt(), model[i]) << c.depth << " " << c.n << " " << c.j << " at " << i;
    }
    clearOp();
    pushInts(0, 3);
    opStackPushInt(-1);
    opStackPushInt(1);
    EXPECT_EQ(raised([] { rollOp(); }), kErrNameRangeCheck);
    opStackPushInt(4);
    opStackPushInt(1);
    EXPECT_EQ(raised([] { rollOp(); }), kErrNameStackUnderflow);
    // Both failed rolls used up their n and j but left the objects alone.
    EXPECT_EQ(operandInts(), (std::vector<std::int32_t>{0, 1, 2}));
    opStackPushInt(3);
    opStackPushMark();
    EXPECT_EQ(raised([] { rollOp(); }), kErrNameTypeCheck);
}

TEST_F(Stacks, CopyIndexExchAndDupAtChunkEdges)
{
    // copy of objects that straddle a chunk boundary, onto the same stack.
    pushInts(0, 38);
    opStackPushInt(10);
    // The count is popped first, so the top ten are 28 to 37. Their copies fill the last two slots
    // of the first chunk and run on into the next.
    copyOp();
    std::vector<std::int32_t> expect(38);
    std::iota(expect.begin(), expect.end(), 0);
    for (int i = 28; i < 38; ++i)
        expect.push_back(i);
    EXPECT_EQ(operandInts(), expect);
    opStackPushInt(0);
    copyOp();
    EXPECT_EQ(stackDepth(operandStack), 48);
    opStackPushInt(49);
    EXPECT_EQ(raised([] { copyOp(); }), kErrNameStackUnderflow);
    opStackPushInt(-1);
    EXPECT_EQ(raised([] { copyOp(); }), kErrNameRangeCheck);
    // This is a range error although 49 gave an underflow: an oversize count is refused as such,
    // even when the stack is too shallow for it as well.
    opStackPushInt(70000);
    EXPECT_EQ(raised([] { copyOp(); }), kErrNameRangeCheck);
    opStackPushReal(1.0f);
    EXPECT_EQ(raised([] { copyOp(); }), kErrNameTypeCheck);

    // Depth is still 48 after the failed copies, since each consumed just its operand. Index 47 is
    // therefore the bottom object.
    opStackPushInt(47);
    indexOp();
    EXPECT_EQ(opStackPopInt(), 0);
    opStackPushInt(48);
    EXPECT_EQ(raised([] { indexOp(); }), kErrNameStackUnderflow);

    // exch and dup right after a chunk change.
    clearOp();
    pushInts(0, 41); // the new chunk holds 35..40
    for (int i = 0; i < 5; ++i)
        opStackPopInt(); // the new chunk holds 35 alone
    // The pair straddles the chunk edge, so the swap has to hold on both sides of it. Popping 33
    // after the pair shows that nothing lower moved.
    exchOp();
    EXPECT_EQ(opStackPopInt(), 34);
    EXPECT_EQ(opStackPopInt(), 35);
    EXPECT_EQ(opStackPopInt(), 33);
    clearOp();
    pushInts(0, 40);
    dupOp(); // grows
    EXPECT_EQ(opStackPopInt(), 39);
    EXPECT_EQ(opStackPopInt(), 39);
    clearOp();
    EXPECT_EQ(raised([] { dupOp(); }), kErrNameStackUnderflow);
    opStackPushInt(1);
    EXPECT_EQ(raised([] { exchOp(); }), kErrNameStackUnderflow);
    EXPECT_EQ(operandInts(), (std::vector<std::int32_t>{1}));
}

TEST_F(Stacks, SetTopMovesBackAndForthAcrossChunks)
{
    pushInts(0, 30);
    PSObject* mark = operandStack->top;
    pushInts(30, 100);
    stackSetTop(operandStack, mark);
    EXPECT_EQ(stackDepth(operandStack), 30);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 29);

    // Forward again into the spare: the objects left there come back.
    pushInts(30, 15); // 45 deep: one chunk change, the spare is current now
    PSObject* later = operandStack->top;
    for (int i = 0; i < 10; ++i)
        opStackPopInt(); // steps back, the chunk holding `later` is the spare
    // Nothing was pushed after the pops, so 35 to 44 still lie in their slots and moving top
    // forward makes them live again.
    stackSetTop(operandStack, later);
    EXPECT_EQ(stackDepth(operandStack), 45);
    std::vector<std::int32_t> expect(45);
    std::iota(expect.begin(), expect.end(), 0);
    EXPECT_EQ(operandInts(), expect);

    // A position remembered at the very top of a full chunk is the same
    // place as the next chunk's slot after the five carried objects.
    clearOp();
    pushInts(0, 40);
    PSObject* full = operandStack->top;
    pushInts(40, 30);
    stackSetTop(operandStack, full);
    EXPECT_EQ(stackDepth(operandStack), 40);
    EXPECT_EQ(opStackPopInt(), 39);
    pushInts(39, 10);
    PSObject* middle = stackIndex(operandStack, 2); // the object 46
    // Top is set to the slot of 46, which makes that the next free slot: 0 to 45 remain, 46
    // objects in all.
    stackSetTop(operandStack, middle);
    EXPECT_EQ(stackDepth(operandStack), 46);
    EXPECT_EQ(objectInt(*stackIndex(operandStack, 0)), 45);

    // On the temporaries stack a position in the current chunk is set directly.
    PSObject o = makeInteger(1);
    PSObject* tempMark = temporariesStack->top;
    for (int i = 0; i < 5; ++i)
        stackPushObject(temporariesStack, o);
    stackSetTop(temporariesStack, tempMark);
    EXPECT_EQ(stackDepth(temporariesStack), 0);
    // A position in no chunk of the stack changes nothing.
    stackSetTop(temporariesStack, operandStack->top);
    EXPECT_EQ(stackDepth(temporariesStack), 0);
}

TEST_F(Stacks, RecentReferencesAreCountedOnOperandAndExecutionStacks)
{
    // An object counts here when it has kAttrRecent set and its value lies in the range: 150 falls
    // between 100 and 200, 300 does not.
    recentAllocRanges[0] = RecentAllocRange{100, 200, 0, 0, 0, 0};
    recentAllocOwner = 11;
    PSObject inside = ObjectTemplates[kTemplateLiteralArray];
    inside.attr |= kAttrRecent;
    inside.value = 150;
    PSObject outside = inside;
    outside.value = 300;

    opStackPush(inside);
    EXPECT_EQ(recentAllocRanges[0].count, 1);
    EXPECT_EQ(recentAllocRanges[0].owner, 11u);
    EXPECT_NE(inside.attr & kAttrRecent, 0u);
    opStackPush(outside);
    EXPECT_EQ(outside.attr & kAttrRecent, 0u) << "cleared in the source";
    EXPECT_NE(operandStack->top[-1].attr & kAttrRecent, 0u) << "the stack copy keeps it";
    EXPECT_EQ(recentAllocRanges[0].count, 1);

    recentAllocOwner = 12;
    execStackPush(inside);
    EXPECT_EQ(recentAllocRanges[0].count, 2);
    EXPECT_EQ(recentAllocRanges[0].shared, 1);

    // The dictionary and temporaries stacks keep no books.
    stackPushObject(temporariesStack, inside);
    dictStackPush(inside);
    EXPECT_EQ(recentAllocRanges[0].count, 2);

    // Found from the top down, then from below the last answer.
    pushInts(0, 50);
    opStackPush(inside);
    PSObject* a = stackFindRecentRef(&recentAllocRanges[0], operandStack, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, operandStack->top - 1);
    // The outside object at index 51 keeps its flag but is passed over, since 300 is not in the
    // range. The next hit is the first object pushed, at index 52.
    PSObject* b = stackFindRecentRef(&recentAllocRanges[0], operandStack, a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, stackIndex(operandStack, 52));
    EXPECT_EQ(stackFindRecentRef(&recentAllocRanges[0], operandStack, b), nullptr);

    PSObject popped;
    // Three references are counted by now, two on the operand stack and one on the execution
    // stack. The pop, the clear and the execution pop below take off one each.
    opStackPop(&popped); // kept on the temporaries stack, which keeps no books
    EXPECT_EQ(recentAllocRanges[0].count, 2);
    clearOp();
    EXPECT_EQ(recentAllocRanges[0].count, 1);
    execStackPop(&popped);
    EXPECT_EQ(recentAllocRanges[0].count, 0);

    // A global object counts in the global range.
    recentAllocRanges[1] = RecentAllocRange{100, 200, 0, 0, 0, 0};
    PSObject global = inside;
    global.attr |= kAttrGlobal;
    opStackPush(global);
    EXPECT_EQ(recentAllocRanges[1].count, 1);
    EXPECT_EQ(recentAllocRanges[0].count, 0);
    // Moving top back by position pops with bookkeeping.
    PSObject* base = stackIndex(operandStack, 0);
    // Setting top to the object's own slot drops it, and one slot further on takes it back in. The
    // count follows both moves.
    stackSetTop(operandStack, base);
    EXPECT_EQ(recentAllocRanges[1].count, 0);
    stackSetTop(operandStack, base + 1);
    EXPECT_EQ(recentAllocRanges[1].count, 1);
}

TEST_F(Stacks, RestoreCheck)
{
    ObjectHooks h;
    // In this test the value 666 marks an object that would not survive the restore, and a save
    // object's value doubles as its level.
    h.vmSurvivesRestore = [](const PSObject& o, int) { return o.value != 666; };
    h.saveObjectLevel = [](const PSObject& o) { return objectInt(o); };
    static int resets = 0;
    resets = 0;
    h.errorInfoReset = [] { ++resets; };
    objectHooksSet(h);

    auto at = [](int templ, int level, std::uint32_t value) {
        PSObject o = ObjectTemplates[templ];
        o.attr &= ~kAttrGlobal;
        objectSetSaveLevel(o, level);
        o.value = value;
        return o;
    };
    // Survivors are restamped with the target level; old and global objects are skipped.
    opStackPush(at(kTemplateLiteralArray, 3, 10));
    opStackPush(at(kTemplateLiteralString, 1, 666));
    PSObject global = at(kTemplateLiteralArray, 3, 666);
    global.attr |= kAttrGlobal;
    opStackPush(global);
    PSObject indexed = at(kTemplateDictionary, 3, 666);
    objectSetLength(indexed, 1);
    opStackPush(indexed);
    opStackPush(at(kTemplateSave, 3, 1)); // a save below the target
    // Sixty integers bury the five objects in the first chunk, below the current one, so the check
    // has to restamp there as well. Their indexes run from 64 for the first pushed to 60 for the
    // last.
    pushInts(0, 60);
    EXPECT_FALSE(restoreCheckStacks(2));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(objectSaveLevel(*stackIndex(operandStack, 64)), 2);
    EXPECT_EQ(objectSaveLevel(*stackIndex(operandStack, 63)), 1);
    EXPECT_EQ(objectSaveLevel(*stackIndex(operandStack, 62)), 3);
    // The indexed dictionary passes and is restamped in spite of its 666; the length of 1 sets it
    // apart from the dictionary flagged below.
    EXPECT_EQ(objectSaveLevel(*stackIndex(operandStack, 61)), 2);
    EXPECT_EQ(objectSaveLevel(*stackIndex(operandStack, 60)), 2);

    // A file that does not survive becomes an executable null on the execution stack.
    execStackPush(at(kTemplateFile, 3, 666));
    EXPECT_FALSE(restoreCheckStacks(2));
    PSObject e;
    execStackTop(&e);
    EXPECT_TRUE(objectIsNull(e));
    EXPECT_TRUE(objectExecutable(e));

    // On the operand stack the same file blocks the restore, unlike on the execution stack. Each
    // case is dropped again so that the next verdict rests on its own object.
    struct Case {
        int templ;
        int level;
        std::uint32_t value;
    } flagged[] = {
        {kTemplateFile, 3, 666},
        {kTemplateLiteralArray, 3, 666},
        {kTemplateDictionary, 3, 666},
        {kTemplateSave, 3, 2}, // the save being restored itself
        {kTemplateSave, 3, 5},
    };
    for (const auto& c : flagged) {
        opStackPush(at(c.templ, c.level, c.value));
        EXPECT_TRUE(restoreCheckStacks(2)) << c.templ;
        opStackDrop();
    }
    dictStackPush(at(kTemplateDictionary, 4, 666));
    EXPECT_TRUE(restoreCheckStacks(3));
}

TEST_F(Stacks, CollectorRootsInOrder)
{
    ObjectHooks h;
    static std::vector<std::int32_t> marked;
    marked.clear();
    h.gcMarkPointer = [](PSObject* o) { marked.push_back(objectInt(*o)); };
    objectHooksSet(h);
    opStackPushInt(1);
    opStackPushInt(2);
    execStackPushInt(3);
    stackPushObject(temporariesStack, makeInteger(4));
    dictStackPush(makeInteger(5));
    stacksMarkRoots();
    // Operand objects are marked from the top down, followed by the execution, temporaries and
    // dictionary stacks.
    EXPECT_EQ(marked, (std::vector<std::int32_t>{2, 1, 3, 4, 5}));
}

TEST_F(Stacks, StacksIntoArraysAndBack)
{
    for (int i = 0; i < 3; ++i)
        dictStackPush(makeInteger(i));
    PSObject array = makeArray(5);
    opStackPush(array);
    // The operator fills the array from the bottom of the stack up and returns it shortened to the
    // 3 entries used, over the same body.
    dictstackOp();
    PSObject result;
    opStackPop(&result);
    EXPECT_EQ(objectLength(result), 3u);
    EXPECT_EQ(result.value, array.value);
    auto* body = arenaAt<PSObject>(array.value);
    EXPECT_EQ(objectInt(body[0]), 0);
    EXPECT_EQ(objectInt(body[2]), 2);

    opStackPush(makeArray(2));
    EXPECT_EQ(raised([] { dictstackOp(); }), kErrNameRangeCheck);

    for (int i = 0; i < 100; ++i)
        execStackPushInt(i);
    PSObject big = makeArray(150);
    opStackPush(big);
    execstackOp();
    opStackPop(&result);
    EXPECT_EQ(objectLength(result), 100u);
    body = arenaAt<PSObject>(big.value);
    EXPECT_EQ(objectInt(body[0]), 0);
    EXPECT_EQ(objectInt(body[99]), 99);

    clearOp();
    // Element 0 is pushed first, so the old stack order is rebuilt with 99 on top.
    arrayToStack(result, operandStack);
    EXPECT_EQ(stackDepth(operandStack), 100);
    EXPECT_EQ(opStackPopInt(), 99);

    opStackPushInt(1);
    EXPECT_EQ(raised([] { dictstackOp(); }), kErrNameTypeCheck);
}

TEST_F(Stacks, DestroyGivesEveryChunkBack)
{
    HeapStats before;
    heapStats(&before);
    ObjectStack* s = objectStackCreate(kStackOperand);
    PSObject o = makeInteger(3);
    for (int i = 0; i < 1000; ++i)
        stackPushObject(s, o);
    for (int i = 0; i < 500; ++i)
        stackDropObject(s);
    stackDestroy(s);
    ObjectStack* again = objectStackCreate(kStackOperand);
    for (int i = 0; i < 1000; ++i)
        stackPushObject(again, o);
    // 1000 objects need 40 + 28 * 35 = 1020 places, which is 29 chunks of 42 eight-byte slots or
    // 9744 bytes. Two stacks' worth would exceed the limit checked below.
    HeapStats after;
    heapStats(&after);
    // The second stack was built from the chunks the first gave back: the
    // heap grew by one stack's chunks (about 10 KB), not two.
    EXPECT_LT(after.usedBytes - before.usedBytes, 15 * 1024u);
    stackDestroy(again);
}

} // namespace
} // namespace objectStackTest
