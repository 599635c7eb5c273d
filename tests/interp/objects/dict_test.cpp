/*
 * Checks dictionaries from their slot arithmetic up to the operators that run on the interpreter's
 * stacks. Small helpers build a dictionary or read one value back, and raised() turns an expected
 * error into a name that can be compared. Operator tests push operands, call the operator and pop
 * the results in reverse order of pushing, so a result left behind would shift what the next step
 * reads. The tests also reach into shared state such as the dictionary stack, the caches in name
 * records and the execution stack. Enumeration is driven by a small loop here that stands in for
 * the engine.
 */
#include <cmath>
#include <limits>

#include "interp/memory/vmFixture.h"
#include "interp/objects/nameConstants.h"

namespace dictTest {
namespace {

using Dicts = VMTest;

PSObject newDict(std::uint32_t n)
{
    PSObject d;
    dictCreate(n, &d);
    return d;
}

// A missing key makes dictGet raise, so callers that expect failure wrap this call in raised() and
// v is never returned unset.
PSObject getOf(const PSObject& d, const PSObject& k)
{
    PSObject v;
    dictGet(d, k, &v);
    return v;
}

// Integer keys whose hash slots in a body of `slots` slots are equal.
std::vector<std::int32_t> collidingInts(std::uint32_t slots, std::uint32_t slot, int count)
{
    // The search starts at 0 and gives up after 100000 candidates, so the result may be shorter
    // than count. Callers assert the size first, because the tests index the keys directly.
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; int(out.size()) < count && i < 100000; ++i)
        if (keyHash(makeInteger(i), slots) == slot)
            out.push_back(i);
    return out;
}

// A capacity of zero still has one slot, so a probe has somewhere to look. The first put then
// jumps to a capacity of 10, and the slots follow as 5 * 10 / 4 = 12 in whole numbers, which
// leaves free slots even when the dictionary is full.
TEST_F(Dicts, ZeroDictGrowsToTenWithTwelveSlots)
{
    PSObject d = newDict(0);
    EXPECT_EQ(dictBodyOf(d)->maxlength, 0);
    EXPECT_EQ(dictBodyOf(d)->slots, 1u);
    dictPut(d, name("a"), integer(1));
    EXPECT_EQ(dictBodyOf(d)->maxlength, 10);
    EXPECT_EQ(dictBodyOf(d)->slots, 12u);
    EXPECT_EQ(objectInt(getOf(d, name("a"))), 1);
}

// Capacity doubles while it is small and then grows by half: 160 becomes 320, 320 becomes 480 and
// 480 becomes 720. The last step is cut to 65535, and asking for more there raises limitcheck
// rather than wrapping.
TEST_F(Dicts, GrowthSequenceEndsAt65535)
{
    PSObject d = newDict(10);
    // The body pointer stays usable across growth, as the loop reads maxlength through it after
    // each call.
    DictBody* b = dictBodyOf(d);
    std::vector<std::uint32_t> seen;
    while (b->maxlength < 65535) {
        dictBodyGrow(d.attr, b);
        seen.push_back(b->maxlength);
    }
    std::vector<std::uint32_t> start(seen.begin(), seen.begin() + 7);
    EXPECT_EQ(start, (std::vector<std::uint32_t>{20, 40, 80, 160, 320, 480, 720}));
    // 5 * 65535 is 327675, and dividing by 4 gives 81918 slots.
    EXPECT_EQ(b->slots, 5u * 65535 / 4);
    EXPECT_EQ(raised([&] { dictBodyGrow(d.attr, b); }), kErrNameLimitCheck);
}

// Keys that compare equal must hash alike, or a lookup would start in the wrong slot. That matters
// for 5 and 5.0, which address the same entry.
TEST_F(Dicts, KeyHashes)
{
    const std::uint32_t slots = 1000;
    EXPECT_EQ(keyHash(integer(5), slots), keyHash(makeReal(5.0f), slots));
    // The agreement between integers and reals holds for 5 but not for -5, so a negative real does
    // not reach the slot of the equal integer.
    EXPECT_NE(keyHash(integer(-5), slots), keyHash(makeReal(-5.0f), slots));
    // A real this large and a NaN both land in slot 0, which gives them a defined place without
    // relying on an out-of-range conversion.
    EXPECT_EQ(keyHash(makeReal(70000.0f), slots), 0u);
    EXPECT_EQ(keyHash(makeReal(std::numeric_limits<float>::quiet_NaN()), slots), 0u);
    EXPECT_EQ(keyHash(makeBoolean(true), slots), keyHash(integer(1), slots));
    PSObject n = name("key");
    std::uint32_t h = nameRecordOf(n)->id;
    // The id is scrambled, cut to 15 bits and scaled, so the slot is below the slot count. With id
    // 1 and 1000 slots, 20077 * 1000 >> 15 gives slot 612.
    EXPECT_EQ(keyHash(n, slots), ((h * 20077u) & 0x7fff) * slots >> 15);
    EXPECT_EQ(raised([&] { keyHash(NullObject, slots); }), kErrNameTypeCheck);
}

// A string key is stored under the name with the same text, so string "s" and name "s" meet in one
// entry. Likewise the real 7.0 finds the integer key 7, while 7.5 remains a key of its own, which
// makes the length 3.
TEST_F(Dicts, PutGetKnownUndefAndStringKeys)
{
    PSObject d = newDict(5);
    dictPut(d, string("s"), integer(1));
    dictPut(d, integer(7), integer(2));
    dictPut(d, makeReal(7.5f), integer(3));
    EXPECT_EQ(objectInt(getOf(d, name("s"))), 1);
    EXPECT_EQ(objectInt(getOf(d, makeReal(7.0f))), 2);
    EXPECT_EQ(dictLength(d), 3u);
    EXPECT_TRUE(dictKnown(d, string("s")));
    // Asking for a string that is no key answers false instead of raising.
    EXPECT_FALSE(dictKnown(d, string("notAName")));
    EXPECT_EQ(raised([&] { getOf(d, name("missing")); }), kErrNameUndefined);
    dictUndef(d, name("s"));
    // Removing an absent key is not an error and must not lower the count again, which the length
    // of 2 below confirms.
    dictUndef(d, name("s"));
    EXPECT_FALSE(dictKnown(d, name("s")));
    EXPECT_EQ(dictLength(d), 2u);
    EXPECT_EQ(raised([&] { dictPut(d, NullObject, integer(1)); }), kErrNameTypeCheck);
}

// Open addressing stops a search at an empty slot, so deleting one key of a chain could hide those
// behind it. Outside an enumeration the later entries are moved back to close the gap, and no
// tombstone is left.
TEST_F(Dicts, DeletionByBackwardShiftKeepsProbeChains)
{
    PSObject d = newDict(20);
    std::uint32_t slots = dictBodyOf(d)->slots;
    // Four keys that start at slot 3 force a probe chain. Removing the first one is the hardest
    // case, since the other three were placed by probing past it.
    auto keys = collidingInts(slots, 3, 4);
    ASSERT_EQ(keys.size(), 4u);
    for (auto k : keys)
        dictPut(d, integer(k), integer(k * 10));
    dictUndef(d, integer(keys[0]));
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(objectInt(getOf(d, integer(keys[i]))), keys[i] * 10);
    EXPECT_EQ(dictBodyOf(d)->flagsC & kDictTombstones, 0);
}

// Access belongs to the dictionary and is checked on each kind of use. Read access still permits
// lookups but rejects put and undef, and no access at all also rejects lookups and pushing onto
// the dictionary stack.
TEST_F(Dicts, AccessChecks)
{
    PSObject d = newDict(3);
    dictPut(d, name("a"), integer(1));
    dictSetAccess(d, kDictAccessRead);
    EXPECT_EQ(raised([&] { dictPut(d, name("b"), integer(1)); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { dictUndef(d, name("a")); }), kErrNameInvalidAccess);
    EXPECT_EQ(objectInt(getOf(d, name("a"))), 1);
    PSObject e = newDict(3);
    dictSetAccess(e, 0);
    EXPECT_EQ(raised([&] { getOf(e, name("a")); }), kErrNameInvalidAccess);
    EXPECT_EQ(raised([&] { dictStackBegin(e); }), kErrNameInvalidAccess);
    // Access can only shrink; a read-only dictionary cannot change it.
    EXPECT_EQ(raised([&] { dictSetAccess(d, 0); }), kErrNameInvalidAccess);
}

// An ordinary dictionary grows when it is full, but systemdict raises dictfull instead.
TEST_F(Dicts, SystemdictNeverGrows)
{
    DictBody* b = dictBodyOf(systemdict);
    // The write bit is set directly in the body so that the dictionary accepts entries here.
    b->flagsB |= kDictAccessWrite;
    for (std::uint32_t i = 0; i < b->maxlength; ++i)
        dictPutNoCheck(systemdict, integer(std::int32_t(i)), integer(0));
    // The loop used the keys 0 to maxlength - 1, so -1 is certain to be a new key and needs a slot
    // of its own rather than overwriting an existing value.
    EXPECT_EQ(raised([&] { dictPutNoCheck(systemdict, integer(-1), integer(0)); }), kErrNameDictFull);
}

// A successful load may leave the entry's location in the name record. Once the dictionary is
// popped that location must no longer count, or the second load would still return 42.
TEST_F(Dicts, CachedNameDoesNotOutliveEnd)
{
    PSObject d = newDict(5);
    dictPut(d, name("x"), integer(42));
    push(d);
    beginOp();
    push(name("x"));
    loadOp();
    EXPECT_EQ(popInt(), 42);
    endOp();
    push(name("x"));
    EXPECT_EQ(raised([] { loadOp(); }), kErrNameUndefined);
}

// The operators differ in which dictionary they pick. def writes to the current one, store writes
// to the one that already holds the key and falls back to the current one, and load and where
// search down the stack.
TEST_F(Dicts, DefLoadStoreWhere)
{
    push(name("v"), integer(1));
    defOp();
    PSObject inner = newDict(5);
    push(inner);
    beginOp();
    push(name("v"), integer(2));
    storeOp(); // goes to userdict, which holds v
    EXPECT_FALSE(dictKnown(inner, name("v")));
    EXPECT_EQ(objectInt(getOf(userdict, name("v"))), 2);
    push(name("w"), integer(3));
    storeOp(); // unknown: the current dictionary
    EXPECT_TRUE(dictKnown(inner, name("w")));
    push(name("v"));
    whereOp();
    // On success where leaves the dictionary below the boolean, so the boolean is popped first. On
    // failure there is only the boolean.
    EXPECT_TRUE(opStackPopBool());
    PSObject where = pop();
    EXPECT_EQ(dictBodyOf(where), dictBodyOf(userdict));
    push(name("nowhere"));
    whereOp();
    EXPECT_FALSE(opStackPopBool());
    // load takes a string as well and finds the value stored under the name v.
    push(string("v"));
    loadOp();
    EXPECT_EQ(popInt(), 2);
    currentdictOp();
    EXPECT_EQ(pop().value, inner.value);
    endOp();
}

// Three dictionaries at the bottom of the stack are permanent: end refuses to remove them and
// cleardictstack stops at them. The same dictionary is begun twice here, so the depth falls from 5
// to 3.
TEST_F(Dicts, EndAndCleardictstackKeepThePermanentDictionaries)
{
    EXPECT_EQ(raised([] { endOp(); }), kErrNameDictStackUnderflow);
    PSObject d = newDict(3);
    dictPut(d, name("y"), integer(1));
    push(d);
    beginOp();
    push(d);
    beginOp();
    // Loading y while d is on the stack gives its name record a chance to cache the entry, so the
    // final load proves that cleardictstack drops such caches too.
    push(name("y"));
    loadOp();
    pop();
    cleardictstackOp();
    EXPECT_EQ(stackDepth(dictionaryStack), 3);
    push(name("y"));
    EXPECT_EQ(raised([] { loadOp(); }), kErrNameUndefined);
}

// The objects above the mark are taken as key and value pairs. An odd count is a rangecheck, no
// pairs at all give a dictionary of capacity 0, and a missing mark is an unmatchedmark.
TEST_F(Dicts, MarkToDict)
{
    opStackPushMark();
    push(name("a"), integer(1), name("b"));
    EXPECT_EQ(raised([] { dictMarkToDictOp(); }), kErrNameRangeCheck);
    // Whatever the failed call left on the operand stack is dropped, so the next mark starts from
    // a known state.
    clearOp();
    opStackPushMark();
    dictMarkToDictOp();
    PSObject empty = pop();
    EXPECT_EQ(dictMaxLength(empty), 0u);
    opStackPushMark();
    push(name("a"), integer(1), name("a"), integer(2));
    dictMarkToDictOp();
    PSObject d = pop();
    // The topmost pair is stored first, so the lower one wins.
    EXPECT_EQ(objectInt(getOf(d, name("a"))), 1);
    // The capacity counts pairs, not distinct keys: two pairs with the same key give 2 although
    // just one entry is stored.
    EXPECT_EQ(dictMaxLength(d), 2u);
    EXPECT_EQ(stackDepth(operandStack), 0);
    EXPECT_EQ(raised([] { dictMarkToDictOp(); }), kErrNameUnmatchedMark);
}

// Two different errors guard the size: a negative one is a rangecheck, while 65536, one above the
// largest capacity, is a limitcheck.
TEST_F(Dicts, DictOperatorLimits)
{
    push(integer(-1));
    EXPECT_EQ(raised([] { dictOp(); }), kErrNameRangeCheck);
    push(integer(65536));
    EXPECT_EQ(raised([] { dictOp(); }), kErrNameLimitCheck);
    push(integer(7));
    dictOp();
    push(pop());
    maxlengthOp();
    EXPECT_EQ(popInt(), 7);
}

TEST_F(Dicts, InternaldictPassword)
{
    PSObject internal = newDict(4);
    internalDictSet(internal);
    push(integer(kInternalDictPassword));
    internaldictOp();
    EXPECT_EQ(pop().value, internal.value);
    // The same constant as a real is refused just like a wrong integer, so the operand's type
    // matters too.
    push(makeReal(float(kInternalDictPassword)));
    EXPECT_EQ(raised([] { internaldictOp(); }), kErrNameInvalidAccess);
    push(integer(1));
    EXPECT_EQ(raised([] { internaldictOp(); }), kErrNameInvalidAccess);
}

// Defining the outermost save object under this name acts as a restore. The array element written
// after the save goes back to null, the save level returns to 0, and the definition itself leaves
// no entry in userdict.
TEST_F(Dicts, DefOfOutermostSaveUnderMsorigstateRestoresIt)
{
    // The name is interned before the save, so its record does not depend on the state that the
    // restore undoes.
    name("msorigstate");
    PSObject a;
    vmAllocArray(1, &a);
    saveOp();
    PSObject s = pop();
    arrayPutChecked(a.attr, a.value, 0, integer(9));
    push(name("msorigstate"), s);
    defOp();
    EXPECT_EQ(vm.localLevel, 0);
    EXPECT_TRUE(objectIsNull(arenaAt<PSObject>(a.value)[0]));
    EXPECT_FALSE(dictKnown(userdict, name("msorigstate")));
}

// Runs the enumeration like the engine would: each time the procedure is on
// top of the execution stack, take it off (as if it ran) and collect what it
// was given; then run the step operator that lies below.
std::vector<std::pair<PSObject, PSObject>> runForall(const PSObject& d, const PSObject& stepOp,
                                                      const std::function<void(const PSObject&)>& body)
{
    std::vector<std::pair<PSObject, PSObject>> out;
    PSObject proc = ObjectTemplates[kTemplateExecutableArray];
    // The loop ends when the stack is back at this depth, so entries that were there beforehand
    // are left untouched.
    std::int32_t base = stackDepth(executionStack);
    dictForall(d, proc);
    while (stackDepth(executionStack) > base) {
        PSObject top;
        execStackPop(&top);
        // An array on top can only be the procedure here. The block reference is also an array,
        // but it lies below the step operator, and the step call deals with it before the loop
        // looks again.
        if (objectType(top) == kTypeArray) {
            PSObject v;
            PSObject k;
            // The key was pushed before the value, so the value comes off first.
            opStackPop(&v);
            opStackPop(&k);
            out.push_back({k, v});
            // The body runs before the next step, just as a real procedure would, so it can change
            // the dictionary in the middle of the enumeration.
            body(k);
            continue;
        }
        EXPECT_EQ(top.attr, stepOp.attr);
        dictForallStep();
    }
    return out;
}

TEST_F(Dicts, ForallPushesTheStepStateAndVisitsEveryEntry)
{
    // The step operator must be registered before dictForall, which places it on the execution
    // stack between the rounds.
    PSObject step = op(300, kNameDictForall);
    dictInternalOperatorSet(step);
    PSObject d = newDict(10);
    for (int i = 0; i < 6; ++i)
        dictPut(d, integer(i), integer(i * i));
    PSObject proc = ObjectTemplates[kTemplateExecutableArray];
    dictForall(d, proc);
    // procedure, block reference, position, step operator, procedure again
    EXPECT_EQ(objectType(*stackIndex(executionStack, 0)), kTypeArray);
    EXPECT_EQ(stackIndex(executionStack, 1)->attr, step.attr);
    EXPECT_EQ(objectType(*stackIndex(executionStack, 2)), kTypeInteger);
    EXPECT_EQ(objectType(*stackIndex(executionStack, 3)), kTypeArray);
    EXPECT_EQ(stackIndex(executionStack, 3)->value, dictBodyOf(d)->begin);
    // Index 4 is the second copy of the procedure, and the dictionary itself lies beneath it at
    // index 5.
    EXPECT_EQ(objectType(*stackIndex(executionStack, 5)), kTypeDictionary);
    EXPECT_EQ(dictForallDepth, 1);
    // This enumeration is abandoned halfway, so its stack entries, the pair already pushed as
    // operands and the nesting depth are undone by hand. Otherwise the full run below would start
    // from a wrong state.
    stackClear(executionStack);
    clearOp();
    dictForallDepth = 0;
    auto seen = runForall(d, step, [](const PSObject&) {});
    EXPECT_EQ(seen.size(), 6u);
    for (auto& [k, v] : seen)
        EXPECT_EQ(objectInt(v), objectInt(k) * objectInt(k));
    EXPECT_EQ(dictForallDepth, 0);
    EXPECT_EQ(stackDepth(executionStack), 0);
}

// With no entry to visit, the procedure never reaches the top of the execution stack and no key or
// value is pushed.
TEST_F(Dicts, ForallOverAnEmptyDictionaryLeavesNothing)
{
    PSObject step = op(300, kNameDictForall);
    dictInternalOperatorSet(step);
    auto seen = runForall(newDict(3), step, [](const PSObject&) {});
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(stackDepth(operandStack), 0);
}

// Moving entries back during an enumeration could carry an unvisited key to a position already
// passed. The deleted slot is therefore marked, which keeps both the positions and the probe chain
// intact, and the marks go away when the enumeration ends.
TEST_F(Dicts, DeletionDuringForallLeavesTombstonesUntilTheEnd)
{
    PSObject step = op(300, kNameDictForall);
    dictInternalOperatorSet(step);
    PSObject d = newDict(20);
    std::uint32_t slots = dictBodyOf(d)->slots;
    auto keys = collidingInts(slots, 5, 3);
    ASSERT_EQ(keys.size(), 3u);
    for (auto k : keys)
        dictPut(d, integer(k), integer(k));
    bool sawTombstone = false;
    int deleted = keys[1];
    auto seen = runForall(d, step, [&](const PSObject& k) {
        // The middle key of the chain is removed while the first is being visited, so it is never
        // reported, and keys[2] must still be found beyond the gap.
        if (objectInt(k) == keys[0]) {
            dictUndef(d, integer(deleted));
            sawTombstone = (dictBodyOf(d)->flagsC & kDictTombstones) != 0;
        }
    });
    EXPECT_TRUE(sawTombstone);
    std::vector<std::int32_t> visited;
    for (auto& [k, v] : seen)
        visited.push_back(objectInt(k));
    EXPECT_EQ(visited, (std::vector<std::int32_t>{keys[0], keys[2]}));
    EXPECT_EQ(dictBodyOf(d)->flagsC & kDictTombstones, 0);
    EXPECT_EQ(objectInt(getOf(d, integer(keys[2]))), keys[2]);
    EXPECT_EQ(dictLength(d), 2u);
}

// The enumeration holds a reference to the entry block it started on. Growth gives the dictionary
// another block, so the ten keys added in the first round are not visited and the three original
// ones are seen once each.
TEST_F(Dicts, ForallOverADictionaryThatGrows)
{
    PSObject step = op(300, kNameDictForall);
    dictInternalOperatorSet(step);
    PSObject d = newDict(3);
    for (int i = 0; i < 3; ++i)
        dictPut(d, integer(i), integer(i + 100));
    bool grown = false;
    auto seen = runForall(d, step, [&](const PSObject&) {
        if (!grown) {
            for (int i = 10; i < 20; ++i)
                dictPut(d, integer(i), integer(i));
            grown = true;
        }
    });
    std::vector<std::int32_t> keys;
    for (auto& [k, v] : seen) {
        keys.push_back(objectInt(k));
        EXPECT_EQ(objectInt(v), objectInt(k) + 100);
    }
    // Entries arrive in slot order, which depends on the hash, so the keys are sorted before they
    // are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(Dicts, CopyAndDuplicate)
{
    PSObject a = newDict(5);
    dictPut(a, name("p"), integer(1));
    dictPut(a, name("q"), integer(2));
    PSObject b = newDict(5);
    dictCopyChecked(a, &b);
    EXPECT_EQ(dictLength(b), 2u);
    PSObject c;
    dictDuplicate(a, 3, &c);
    // The capacity is 5, as in the source, although 3 is passed.
    EXPECT_EQ(dictMaxLength(c), 5u);
    EXPECT_EQ(objectInt(getOf(c, name("q"))), 2);
    // The check concerns the target: a can still be read, but b no longer accepts entries.
    dictSetAccess(b, kDictAccessRead);
    EXPECT_EQ(raised([&] { dictCopyChecked(a, &b); }), kErrNameInvalidAccess);
}

// Clearing has to reach the name records as well, because a cached location would still point at
// an entry that is gone.
TEST_F(Dicts, ClearEmptiesAndForgetsCaches)
{
    PSObject d = newDict(5);
    dictPut(d, name("z"), integer(1));
    dictClear(dictBodyOf(d));
    EXPECT_EQ(dictLength(d), 0u);
    EXPECT_FALSE(dictKnown(d, name("z")));
    EXPECT_EQ(nameRecordOf(name("z"))->cachedDict, 0u);
}

// The procedures capture nothing, so the value travels from put to get through static storage. It
// outlives a test, and each test writes it before relying on it.
struct Backing {
    static inline std::int32_t stored = 0;
    static inline int gets = 0;
};

// An entry can be backed by procedures instead of a stored value. The registered number 1000 is
// handed to get, so storing 5 and reading back yields 1005.
TEST_F(Dicts, ComputedValuesAnswerThroughTheirProcedures)
{
    ComputedValueProcs p;
    p.get = [](const PSObject&, const PSObject&, PSObject* r, std::uint32_t data) {
        ++Backing::gets;
        *r = makeInteger(Backing::stored + std::int32_t(data));
    };
    p.put = [](const PSObject&, const PSObject&, const PSObject& v, std::uint32_t) { Backing::stored = objectInt(v); };
    std::uint32_t procs = computedProcsRegister(p);
    PSObject d = newDict(4);
    dictDefineComputed(d, name("c"), 1000, procs);
    EXPECT_TRUE(dictBodyOf(d)->flagsA & kDictComputed);
    dictPut(d, name("c"), integer(5));
    EXPECT_EQ(objectInt(getOf(d, name("c"))), 1005);
    // On the dictionary stack a computed value is never cached as valid.
    push(d);
    beginOp();
    push(name("c"));
    loadOp();
    EXPECT_EQ(popInt(), 1005);
    // Generation 0 marks a cache as invalid, so the next load has to ask the get procedure again
    // and cannot return an outdated value.
    EXPECT_EQ(nameRecordOf(name("c"))->generation, 0u);
    endOp();
    // Computed entries are not deleted.
    dictUndef(d, name("c"));
    EXPECT_TRUE(dictKnown(d, name("c")));
}

// Defining the special callback key turns the whole dictionary over to the procedures. Its
// capacity of 1 and its own entries no longer matter: length, lookup, put and undef are all
// answered by them.
TEST_F(Dicts, CallbackDictionaryForwardsEveryOperation)
{
    ComputedValueProcs p;
    p.get = [](const PSObject&, const PSObject& k, PSObject* r, std::uint32_t) {
        *r = makeInteger(std::int32_t(nameRecordOf(k)->length));
    };
    p.put = [](const PSObject&, const PSObject&, const PSObject& v, std::uint32_t) { Backing::stored = objectInt(v); };
    p.known = [](const PSObject&, const PSObject& k, std::uint32_t) {
        return objectType(k) == kTypeName && nameRecordOf(k)->length > 3 ? 1 : 0;
    };
    // One procedure serves two questions: which is 0 for the current length and nonzero for the
    // maximum.
    p.length = [](const PSObject&, int which, std::uint32_t) { return std::uint32_t(which ? 99 : 42); };
    p.undef = [](const PSObject&, const PSObject&, std::uint32_t) { Backing::stored = -1; };
    std::uint32_t procs = computedProcsRegister(p);
    PSObject d = newDict(1);
    dictDefineComputed(d, name(kSysNameCallbackKeyText), 0, procs);
    EXPECT_EQ(dictBodyOf(d)->signature, 0xffffffffu);
    EXPECT_EQ(dictLength(d), 42u);
    EXPECT_EQ(dictMaxLength(d), 99u);
    EXPECT_TRUE(dictKnown(d, name("long")));
    EXPECT_FALSE(dictKnown(d, name("no")));
    EXPECT_EQ(objectInt(getOf(d, name("longer"))), 6);
    dictPut(d, name("any"), integer(77));
    EXPECT_EQ(Backing::stored, 77);
    dictUndef(d, name("any"));
    EXPECT_EQ(Backing::stored, -1);
    push(d);
    beginOp();
    push(name("abcdefg"));
    loadOp();
    EXPECT_EQ(popInt(), 7);
    // A string key names something only through the callback.
    push(string("zzzzz"));
    loadOp();
    EXPECT_EQ(popInt(), 5);
    endOp();
}

// Writing to a shared dictionary in this mode first gives the object a private body, so the
// template keeps its value for others.
TEST_F(Dicts, PrivateCopyOfASharedTemplate)
{
    dictPrivateCopyMode = 1;
    PSObject shared = indexedDict(false, 3, 5);
    // This put comes before the shared flag is set, so the value 1 goes into the template itself.
    dictPut(shared, name("t"), integer(1));
    DictBody* templateBody = dictBodyOf(shared);
    templateBody->flagsA |= kDictShared;
    dictPut(shared, name("t"), integer(2));
    // The body has to be looked up again, since the same object now leads to another one.
    DictBody* now = dictBodyOf(shared);
    EXPECT_NE(now, templateBody);
    EXPECT_EQ(now->flagsA & kDictShared, 0);
    EXPECT_EQ(objectInt(getOf(shared, name("t"))), 2);
    PSObject direct = ObjectTemplates[kTemplateDictionary];
    // An object aimed straight at the old body bypasses the private copy and shows that the
    // template still holds 1.
    direct.value = arenaOff(templateBody);
    EXPECT_EQ(objectInt(getOf(direct, name("t"))), 1);
}

// The entries grown inside the save disappear with the restore, while the name late may still
// remember a place in them. The last load must search afresh and fail.
TEST_F(Dicts, RestoreForgetsCachesIntoReplacedEntryBlocks)
{
    PSObject d = newDict(1);
    push(d);
    beginOp();
    saveOp();
    PSObject s = pop();
    // Twelve entries exceed the capacity of 1, so the dictionary gets new entry blocks after the
    // save.
    for (int i = 0; i < 12; ++i)
        dictPut(d, integer(i), integer(i)); // grows inside the save
    push(name("late"), integer(1));
    defOp();
    push(name("late"));
    loadOp();
    pop();
    endOp();
    push(s);
    restoreOp();
    push(d);
    beginOp();
    push(name("late"));
    EXPECT_EQ(raised([] { loadOp(); }), kErrNameUndefined);
    endOp();
}

} // namespace

namespace {

using DictWhere = VMTest;

// For one particular key, where looks only in the current dictionary while a given procedure is
// running. The key is in userdict, so an ordinary search would find it, and false proves the
// limit.
TEST_F(DictWhere, LimitedToTheCurrentDictionaryInsideNdf)
{
    PSObject key = name(kSysNameWhereLimitedText);
    dictPut(userdict, key, integer(1)); // found on the stack normally
    PSObject fh = newDict(5);
    PSObject ndf;
    vmAllocArray(3, &ndf);
    ndf.attr |= kAttrExecutable;
    dictPut(fh, name(kNameWhereProc), ndf);
    dictPut(userdict, name(kNameWhereDict), fh);
    push(fh);
    beginOp();
    PSObject inside = ndf;
    // This is the procedure as it looks after one element has run: the start moves 8 bytes, one
    // object, and the length drops from 3 to 2. The check must therefore recognise a position
    // inside the array and not just its beginning.
    inside.value += 8;
    objectSetLength(inside, 2);
    execStackPush(inside);
    push(key);
    whereOp();
    EXPECT_FALSE(opStackPopBool());
    dictPut(fh, key, integer(2));
    push(key);
    whereOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(dictBodyOf(pop()), dictBodyOf(fh));
    // Outside ndf the normal search applies.
    dictUndef(fh, key);
    PSObject elsewhere;
    vmAllocArray(1, &elsewhere);
    elsewhere.attr |= kAttrExecutable;
    // The other array now lies on top of the execution stack, which is enough to bring the full
    // search back although ndf is still below it.
    execStackPush(elsewhere);
    push(key);
    whereOp();
    EXPECT_TRUE(opStackPopBool());
    EXPECT_EQ(dictBodyOf(pop()), dictBodyOf(userdict));
    stackClear(executionStack);
    endOp();
}

} // namespace
} // namespace dictTest
