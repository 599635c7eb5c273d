/*
 * Checks how texts become shared name records and how those records are found, cached and removed.
 * A text is hashed to a bucket, its record joins that bucket's chain, and the record's id can be
 * turned back into the name. Tests compare record offsets to prove identity, and write cache
 * fields directly to see when they are invalidated. The user name table, which maps small integers
 * to names, is covered as well.
 */
#include <string>

#include "interp/memory/vmFixture.h"

namespace nameTest {
namespace {

using Names = VMTest;

std::uint32_t hashOf(const std::string& s)
{
    return nameHash(reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size()));
}

// From two characters on, each step multiplies by 31 and adds the next byte: "ab" gives 97 * 31 +
// 98 = 3105. A single character does not follow that rule, as 'a' gives 777 and not 97.
TEST_F(Names, HashFigures)
{
    EXPECT_EQ(hashOf(""), 0u);
    EXPECT_EQ(hashOf("a"), 777u);
    EXPECT_EQ(hashOf("ab"), 3105u);
    EXPECT_EQ(hashOf("abc"), (97u * 31 + 98) * 31 + 99);
}

// Identity is the offset of the record, so names can be compared without reading their text. A
// failed nameExists leaves its result null.
TEST_F(Names, InterningGivesOneRecordPerText)
{
    PSObject a = name("moveto");
    PSObject b = name("moveto", true);
    EXPECT_EQ(a.value, b.value);
    EXPECT_TRUE(objectGlobal(a));
    EXPECT_NE(name("lineto").value, a.value);
    PSObject missing;
    EXPECT_FALSE(nameExists("neverMade", &missing));
    EXPECT_TRUE(objectIsNull(missing));
    EXPECT_TRUE(nameExists("moveto", &missing));
}

// The empty text hashes to 0, hence bucket 0. Its record has no text block, so a reader must go by
// the length and not follow the offset.
TEST_F(Names, EmptyNameLivesInBucketZeroWithoutText)
{
    push(string(""));
    cvnOp();
    PSObject n = pop();
    ASSERT_EQ(objectType(n), kTypeName);
    NameRecord* r = nameRecordOf(n);
    EXPECT_EQ(r->length, 0);
    EXPECT_EQ(r->text, 0u);
    EXPECT_EQ(r->id & (kNameBuckets - 1), 0u);
}

// 127 bytes is the longest name and one more is a limitcheck. The executable bit of the string
// carries over to the name, though both forms share a text.
TEST_F(Names, CvnLengthLimitAndExecutableBit)
{
    std::string t127(127, 'x');
    std::string t128(128, 'x');
    push(string(t127.c_str()));
    cvnOp();
    EXPECT_EQ(nameRecordOf(pop())->length, 127);
    push(string(t128.c_str()));
    EXPECT_EQ(raised([] { cvnOp(); }), kErrNameLimitCheck);
    PSObject s = string("abc");
    s.attr |= kAttrExecutable;
    push(s);
    cvnOp();
    EXPECT_TRUE(objectExecutable(pop()));
    push(string("abc"));
    cvnOp();
    EXPECT_FALSE(objectExecutable(pop()));
}

TEST_F(Names, SameBucketIdsDifferByBucketCountAndResolve)
{
    std::string first = "q0";
    std::uint32_t bucket = hashOf(first) & (kNameBuckets - 1);
    std::vector<std::string> same{first};
    // Texts are tried until three fall into one bucket, with a bound so that a poor hash ends in a
    // failed assertion instead of an endless loop.
    for (int i = 1; same.size() < 3 && i < 200000; ++i) {
        std::string s = "q" + std::to_string(i);
        if ((hashOf(s) & (kNameBuckets - 1)) == bucket)
            same.push_back(s);
    }
    ASSERT_EQ(same.size(), 3u);
    std::vector<PSObject> objs;
    for (auto& s : same)
        objs.push_back(name(s.c_str()));
    for (std::size_t i = 0; i < objs.size(); ++i) {
        std::uint16_t id = nameRecordOf(objs[i])->id;
        EXPECT_EQ(id & (kNameBuckets - 1), bucket);
        // The low bits of an id hold the bucket and the bits from 10 up hold the order of creation
        // within it. The third name in bucket 5 would get 2 * 1024 + 5 = 2053.
        EXPECT_EQ(id >> 10, i);
        PSObject back;
        nameFromId(id, &back);
        EXPECT_EQ(back.value, objs[i].value);
        EXPECT_FALSE(objectExecutable(back));
    }
    // Chains stay ordered by length.
    std::string longer;
    for (int i = 0; longer.empty() && i < 2000000; ++i) {
        std::string s = "long" + std::to_string(i);
        if ((hashOf(s) & (kNameBuckets - 1)) == bucket)
            longer = s;
    }
    ASSERT_FALSE(longer.empty());
    name(longer.c_str());
    std::uint8_t previous = 0;
    // The array of chain heads begins 8 bytes into the bucket block, and an offset of 0 ends a
    // chain.
    ArenaOffset head = reinterpret_cast<ArenaOffset*>(arenaAt<std::uint8_t>(vm.sharedRoot->nameBuckets) + 8)[bucket];
    for (ArenaOffset o = head; o; o = arenaAt<NameRecord>(o)->next) {
        EXPECT_GE(arenaAt<NameRecord>(o)->length, previous);
        previous = arenaAt<NameRecord>(o)->length;
    }
}

// The string shares the bytes of the name record instead of copying them. It is read-only because
// a write would change the text under an interned name.
TEST_F(Names, NameToStringIsReadOnlyOverTheText)
{
    PSObject n = name("hello", true);
    PSObject s;
    nameToString(n, &s);
    EXPECT_EQ(text(s), "hello");
    EXPECT_EQ(objectAccess(s), kAccessReadOnly);
    EXPECT_TRUE(objectExecutable(s));
    EXPECT_EQ(s.value, nameRecordOf(n)->text);
}

// A string is converted to the interned name of its text. Strings keep their own checks: the
// length limit of 127 applies, and one without read access is refused.
TEST_F(Names, PopNameOrString)
{
    PSObject n;
    push(name("x"));
    popNameOrString(&n);
    EXPECT_EQ(n.value, name("x").value);
    push(string("y"));
    popNameOrString(&n);
    EXPECT_EQ(n.value, name("y").value);
    push(integer(1));
    EXPECT_EQ(raised([&] { popNameOrString(&n); }), kErrNameTypeCheck);
    std::string t128(128, 'z');
    push(string(t128.c_str()));
    EXPECT_EQ(raised([&] { popNameOrString(&n); }), kErrNameLimitCheck);
    PSObject unreadable = string("w");
    objectSetAccess(unreadable, kAccessNone);
    push(unreadable);
    EXPECT_EQ(raised([&] { popNameOrString(&n); }), kErrNameInvalidAccess);
}

// The slot count is the third 16-bit word of the table, so a table must exist before this is
// called.
std::uint32_t slotCount()
{
    PSObject* t = userNameTableObject();
    return arenaAt<std::uint16_t>(t->value)[2];
}

// The table grows on demand and stops at 1024 slots. Starting from 64, index 100 leads to 128 and
// index 1023 to the full size. Index 1024 is a limitcheck, and 65536 is a rangecheck.
TEST_F(Names, DefineusernameGrowsTheTable)
{
    push(integer(0), name("u0"));
    defineusernameOp();
    EXPECT_EQ(slotCount(), 64u);
    push(integer(100), name("u100"));
    defineusernameOp();
    EXPECT_EQ(slotCount(), 128u);
    push(integer(1023), string("u1023"));
    defineusernameOp();
    EXPECT_EQ(slotCount(), 1024u);
    EXPECT_EQ(userNameAt(*userNameTableObject(), 1023), nameRecordOf(name("u1023")));
    push(integer(1024), name("x"));
    EXPECT_EQ(raised([] { defineusernameOp(); }), kErrNameLimitCheck);
    push(integer(65536), name("x"));
    EXPECT_EQ(raised([] { defineusernameOp(); }), kErrNameRangeCheck);
    push(integer(5), name("five"));
    defineusernameOp();
    // Repeating a definition with the same name is accepted, but giving the index another name is
    // an invalidaccess.
    push(integer(5), name("five"));
    defineusernameOp();
    push(integer(5), name("other"));
    EXPECT_EQ(raised([] { defineusernameOp(); }), kErrNameInvalidAccess);
    push(integer(5), integer(3));
    EXPECT_EQ(raised([] { defineusernameOp(); }), kErrNameTypeCheck);
    userNameTableReset();
    EXPECT_TRUE(objectIsNull(*userNameTableObject()));
}

// The size also depends on what came before: with no table yet, index 100 makes 200 slots, whereas
// the same index made 128 in a table of 64.
TEST_F(Names, FirstDefinitionAtIndex100Makes200Slots)
{
    push(integer(100), name("u100"));
    defineusernameOp();
    EXPECT_EQ(slotCount(), 200u);
}

// The upper 10 bits hold the context and the lower 22 a counter, so context 3 starts at 3 *
// 4194304 + 1. When the counter wraps, old values would come up again and make stale caches look
// valid, so they are cleared. Counting restarts at 1 because 0 means invalid.
TEST_F(Names, GenerationCounterWrapsAndInvalidatesCaches)
{
    dictStackGenerationSetContext(3);
    EXPECT_EQ(dictStackGenerationGet(), (3u << 22) | 1u);
    NameRecord* n = nameRecordOf(name("cached"));
    // A cache written at counter value 1 of this context.
    n->generation = dictStackGenerationGet();
    n->cachedEntry = 8;
    dictStackGeneration = (3u << 22) | 0x3fffffu;
    dictStackGenerationBump();
    EXPECT_EQ(dictStackGenerationGet(), (3u << 22) | 1u);
    EXPECT_EQ(n->generation, 0u);
    // Context 1024 needs an eleventh bit and is treated as fatal.
    auto reasons = fatalsOf([] { dictStackGenerationSetContext(1024); });
    EXPECT_FALSE(reasons.empty());
}

// Higher modes forget more: 0 clears just the generation, 1 also drops the cached locations, and 2
// resets the signature.
TEST_F(Names, CacheResetModes)
{
    NameRecord* n = nameRecordOf(name("m"));
    n->generation = 5;
    n->cachedEntry = 16;
    n->cachedDict = 32;
    n->signature = 4;
    nameCacheReset(0);
    EXPECT_EQ(n->generation, 0u);
    EXPECT_EQ(n->cachedEntry, 16u);
    nameCacheReset(1);
    EXPECT_EQ(n->cachedEntry, 0u);
    EXPECT_EQ(n->cachedDict, 0u);
    nameCacheReset(2);
    EXPECT_EQ(n->signature, 0u);
}

TEST_F(Names, PermanentNamesAreMarked)
{
    for (int i = 0; i < 45; ++i) {
        PSObject n;
        nameFromCStringPermanent(("perm" + std::to_string(i)).c_str(), &n);
    }
    static int marked = 0;
    // The callback cannot capture, so it counts in a static, which is reset in case the test runs
    // more than once in a process.
    marked = 0;
    namePermanentMark([](PSObject*) { ++marked; });
    EXPECT_EQ(marked, 45);
}

TEST_F(Names, SweepUnlinksDeadRecords)
{
    PSObject gone = name("gone");
    PSObject kept = name("kept");
    static ArenaOffset dead = 0;
    dead = gone.value;
    // With 1 as the first argument the dead record stays in its chain, and with 2 it is unlinked.
    // The checks use nameExists because name() would create the text again.
    nameTableSweep(1, [](NameRecord* r) { return arenaOff(r) == dead; });
    PSObject probe;
    EXPECT_TRUE(nameExists("gone", &probe));
    nameTableSweep(2, [](NameRecord* r) { return arenaOff(r) == dead; });
    EXPECT_FALSE(nameExists("gone", &probe));
    EXPECT_TRUE(nameExists("kept", &probe));
    EXPECT_EQ(probe.value, kept.value);
}

} // namespace
} // namespace nameTest
