// The counting circular lists the PAP library keeps its records on.
#include <gtest/gtest.h>

#include <string>

#include "net/appletalk/llist.h"

namespace llistTest {
namespace {

// Builds a list of four named items and compares its order, written out as a string, after each
// operation; a fifth item is kept aside for the insertions.
struct Item {
    // Must stay the first member: order() and the ll_forall callback cast an LLElem pointer
    // straight back to Item.
    LLElem link;
    char name;
};

class LListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ll_init(&list);
        for (int i = 0; i < 4; ++i) {
            items[i].name = static_cast<char>('A' + i);
            ll_append(&list, &items[i].link);
        }
    }
    std::string order()
    {
        std::string s;
        // The list is circular, yet ll_getnext gives null after the last element, which ends the
        // walk.
        for (LLElem* e = ll_get(&list, 0); e; e = ll_getnext(&list, e))
            s += reinterpret_cast<Item*>(e)->name;
        return s;
    }
    LList list;
    Item items[5];
};

TEST_F(LListTest, RollRotatesTheFirstElementsEitherWay)
{
    struct Case {
        // The first a elements turn left by n, or right if n is negative: 3 and 1 make ABCD into
        // BCAD. More elements than the list holds gives -1 and no change.
        int a, n, rc;
        const char* after;
    } cases[] = {
        {3, 1, 0, "BCAD"}, {3, -1, 0, "CABD"}, {3, 2, 0, "CABD"}, {4, 1, 0, "BCDA"}, {5, 1, -1, "ABCD"}, {1, 3, 0, "ABCD"},
    };
    for (const Case& c : cases) {
        // Each case starts again from ABCD.
        SetUp();
        EXPECT_EQ(ll_roll(&list, c.a, c.n), c.rc) << c.a << "," << c.n;
        EXPECT_EQ(order(), c.after) << c.a << "," << c.n;
        EXPECT_EQ(ll_size(&list), 4);
    }
}

TEST_F(LListTest, PositionsCountFromTheFirst)
{
    EXPECT_EQ(ll_get(&list, 4), nullptr);
    EXPECT_EQ(ll_get(&list, 3), &items[3].link);
    items[4].name = 'E';
    ll_put(&list, &items[4].link, 1);
    EXPECT_EQ(order(), "AEBCD");
    EXPECT_EQ(ll_unlink(&list, &items[4].link), &items[4].link);
    EXPECT_EQ(items[4].link.next, nullptr);
    EXPECT_EQ(items[4].link.prev, nullptr);
    EXPECT_EQ(ll_size(&list), 4);
    // A position past the end appends.
    ll_put(&list, &items[4].link, 99);
    EXPECT_EQ(order(), "ABCDE");
    EXPECT_EQ(ll_remove(&list, 4), &items[4].link);
    // Pushing null changes nothing.
    ll_push(&list, nullptr);
    EXPECT_EQ(ll_size(&list), 4);
    EXPECT_EQ(ll_pop(&list), &items[0].link);
    EXPECT_EQ(order(), "BCD");
    int visited = ll_forall(
        &list, [](LLElem* e, void* arg) { return reinterpret_cast<Item*>(e)->name == *static_cast<char*>(arg) ? 1 : 0; },
        const_cast<char*>("C"));
    // The walk stops at the first non-zero return and counts that element: B, then C.
    EXPECT_EQ(visited, 2);
    while (ll_pop(&list)) {
    }
    EXPECT_EQ(ll_pop(&list), nullptr);
    EXPECT_EQ(ll_getnext(&list, &items[1].link), nullptr);
}

} // namespace
} // namespace llistTest
