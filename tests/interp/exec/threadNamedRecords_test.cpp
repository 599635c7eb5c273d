// The registry of named records.
#include <cstring>

#include "interp/exec/threadNamedRecords.h"
#include "interp/objects/objectFixture.h"

namespace threadNamedRecordsTest {
namespace {

// Checks a registry that hands back the caller's own records by address. The fixture initialises
// it before each test, and record() builds entries whose words hold a marker, so the test can tell
// an accepted add from a refused one. The test then adds, finds, walks, calls and removes records
// until the walk is empty again.
class NamedRecords : public ObjectStackTest {
protected:
    void SetUp() override
    {
        ObjectStackTest::SetUp();
        namedRecordsInit();
    }

    static NamedRecord record(const char* name, std::int32_t enabled)
    {
        NamedRecord r{};
        // The result shows whether c arrived, and the sum behind a shows which record was passed
        // as self.
        r.procedure = [](NamedRecord* self, void* a, void*, void* c) {
            *static_cast<int*>(a) += self->enabled;
            return c ? 2 : 1;
        };
        r.enabled = enabled;
        r.words[0] = r.words[1] = 77;
        // The record starts zeroed, so copying at most size - 1 characters leaves a terminator.
        std::strncpy(r.name, name, sizeof r.name - 1);
        return r;
    }
};

} // namespace

TEST_F(NamedRecords, FindAddRemoveAndWalk)
{
    NamedRecord a = record("alpha", 0);
    NamedRecord b = record("beta", 1);
    NamedRecord a2 = record("alpha", 1);
    EXPECT_EQ(namedRecordNext(nullptr), nullptr);
    namedRecordAdd(&a);
    namedRecordAdd(&b);
    EXPECT_EQ(a.words[0], 0);
    EXPECT_EQ(a.words[1], 0);

    EXPECT_EQ(namedRecordFind("alpha", false), &a);
    EXPECT_EQ(namedRecordFind("alpha", true), nullptr); // not enabled
    EXPECT_EQ(namedRecordFind("beta", true), &b);
    EXPECT_EQ(namedRecordFind("gamma", false), nullptr);

    // A second record of a name already there, and removing one that is not
    // there, raise.
    EXPECT_NE(raisedBy([&] { namedRecordAdd(&a2); }), 0);
    EXPECT_EQ(a2.words[0], 77); // untouched
    // Removal goes by the record itself: a2 shares the name of a, yet a stays registered.
    EXPECT_NE(raisedBy([&] { namedRecordRemove(&a2); }), 0);

    EXPECT_EQ(namedRecordNext(nullptr), &a);
    EXPECT_EQ(namedRecordNext(&a), &b);
    EXPECT_EQ(namedRecordNext(&b), nullptr);

    int sum = 0;
    EXPECT_EQ(namedRecordCall(&b, &sum, nullptr, nullptr), 1);
    EXPECT_EQ(namedRecordCall(&b, &sum, nullptr, &sum), 2);
    // Two calls each added b.enabled, 1: 0 + 1 + 1 = 2.
    EXPECT_EQ(sum, 2);

    namedRecordRemove(&a);
    EXPECT_EQ(namedRecordFind("alpha", false), nullptr);
    EXPECT_EQ(namedRecordNext(nullptr), &b);
    // The name is free again once a is gone.
    namedRecordAdd(&a2);
    EXPECT_EQ(namedRecordFind("alpha", true), &a2);
    namedRecordRemove(&b);
    namedRecordRemove(&a2);
    EXPECT_EQ(namedRecordNext(nullptr), nullptr);
    expectConsistent();
}

} // namespace threadNamedRecordsTest
