/*
 * Drives the mathematical operators with operands on the stack and compares the object or error
 * they leave, then follows the random generator's state and the tracing of packed arrays. Operator
 * tests go through checkCases, or through run, whose outcome holds the stack and an error that is
 * -1 when nothing was raised. The random generator's state outlives a single run, so the order of
 * srand, rand and rrand calls matters. The trace tests install two marker functions that append to
 * the shared record marked, which is emptied before each of them.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "arithFixture.h"
#include "interp/arith/mathOps.h"

namespace mathOpsTest {
namespace {

using MathOps = OperatorTest;

TEST_F(MathOps, RootsLogarithmsAndPowers)
{
    // Each row gives a label, the operator, its operands, the expected result and, where one is
    // raised, the error. 10^50 fits a double but not a real, and 10^400 fits neither, yet both
    // must end as undefinedresult. For -8 to the power 0.5 the operator answers undefinedresult
    // although os_pow itself raises rangecheck. The "ln e" row takes its logarithm from e already
    // narrowed to float, since that is the operand the operator sees.
    checkCases({
        {"sqrt int", sqrtOp, {I(4)}, R(2.0f)},
        {"sqrt real", sqrtOp, {R(2.25f)}, R(1.5f)},
        {"sqrt zero", sqrtOp, {I(0)}, R(0.0f)},
        {"sqrt negative", sqrtOp, {I(-1)}, {}, kRangeCheck},
        {"sqrt bool", sqrtOp, {B(true)}, {}, kTypeCheck},
        // No result that is not finite reaches the stack.
        {"sqrt infinite", sqrtOp, {R(std::numeric_limits<float>::infinity())}, {}, kUndefinedResult},
        {"log infinite", logOp, {R(std::numeric_limits<float>::infinity())}, {}, kUndefinedResult},
        {"log", logOp, {I(100)}, R(2.0f)},
        {"log zero", logOp, {I(0)}, {}, kRangeCheck},
        {"log negative", logOp, {R(-1.0f)}, {}, kRangeCheck},
        {"ln one", lnOp, {I(1)}, R(0.0f)},
        {"ln e", lnOp, {R(float(M_E))}, R(float(std::log(double(float(M_E)))))},
        {"ln zero", lnOp, {R(0.0f)}, {}, kRangeCheck},
        {"ln negative", lnOp, {I(-1)}, {}, kRangeCheck},

        {"exp", expOp, {I(2), I(10)}, R(1024.0f)},
        {"exp root", expOp, {I(2), R(0.5f)}, R(float(std::sqrt(2.0)))},
        {"exp zero base", expOp, {I(0), I(3)}, R(0.0f)},
        {"exp negative base, fraction", expOp, {I(-8), R(0.5f)}, {}, kUndefinedResult},
        {"exp zero to negative", expOp, {I(0), I(-1)}, {}, kUndefinedResult},
        {"exp past a real", expOp, {I(10), I(50)}, {}, kUndefinedResult},
        {"exp past a double", expOp, {I(10), I(400)}, {}, kUndefinedResult},
        {"exp negative base, integer", expOp, {I(-2), I(3)}, R(-8.0f)},
        {"exp name", expOp, {I(2), ObjectTemplates[kTemplateLiteralName]}, {}, kTypeCheck},
    });
}

TEST_F(MathOps, AnglesAreInDegrees)
{
    // atan takes the numerator first and answers from 0 up to 360, so -1 over 0 is 270 and not
    // -90. The last row needs care because the C library's atan2(0.0, -0.0) is pi, not an error; a
    // negative zero has to count as zero.
    checkCases({
        {"sin 90", sinOp, {I(90)}, R(1.0f)},
        {"sin 30", sinOp, {I(30)}, R(0.5f)},
        {"sin 0", sinOp, {R(0.0f)}, R(0.0f)},
        {"cos 0", cosOp, {I(0)}, R(1.0f)},
        {"cos 180", cosOp, {I(180)}, R(-1.0f)},
        {"sin bool", sinOp, {B(false)}, {}, kTypeCheck},
        {"sin infinite", sinOp, {R(std::numeric_limits<float>::infinity())}, {}, kRangeCheck},

        {"atan 1 0", atanOp, {I(1), I(0)}, R(90.0f)},
        {"atan 0 -1", atanOp, {I(0), I(-1)}, R(180.0f)},
        {"atan -1 0", atanOp, {I(-1), I(0)}, R(270.0f)},
        {"atan 1 1", atanOp, {I(1), I(1)}, R(45.0f)},
        {"atan 0 1", atanOp, {I(0), R(1.0f)}, R(0.0f)},
        {"atan -1 1", atanOp, {R(-1.0f), I(1)}, R(315.0f)},
        {"atan 0 0", atanOp, {I(0), I(0)}, {}, kUndefinedResult},
        {"atan 0.0 -0.0", atanOp, {R(0.0f), R(-0.0f)}, {}, kUndefinedResult},
    });
}

TEST_F(MathOps, RandomNumbersFollowTheMinimalStandard)
{
    // Seeds, steps once and answers the number drawn. at(0) throws if rand left nothing on the
    // stack.
    auto srandThenRand = [&](std::int32_t seed) {
        run(srandOp, {I(seed)});
        auto out = run(randOp, {});
        return objectInt(out.stack.at(0));
    };
    EXPECT_EQ(srandThenRand(1), 16807);
    // 16807 squared is 282475249, still below the modulus 2^31 - 1, so the second step needs no
    // reduction and the product fits an int.
    EXPECT_EQ(objectInt(run(randOp, {}).stack.at(0)), 16807 * 16807);

    run(srandOp, {I(1)});
    std::int32_t last = 0;
    for (int i = 0; i < 10000; ++i) {
        last = objectInt(run(randOp, {}).stack.at(0));
        // The state may never be 0: a step only multiplies and reduces, so it would stay at 0 for
        // good.
        ASSERT_GE(last, 1);
        ASSERT_LE(last, 2147483646);
    }
    EXPECT_EQ(last, 1043618065);
    // rrand answers the state without stepping it, and the last number drawn is that state.
    EXPECT_EQ(objectInt(run(rrandOp, {}).stack.at(0)), 1043618065);

    // Positive seeds are kept, except that the largest is lowered by one. The others fit 1 - seed
    // % 2147483646, with the remainder keeping the seed's sign: -2^31 leaves -2 and gives 3. Each
    // resulting state lies between 1 and 2147483646.
    struct {
        std::int32_t seed;
        std::int32_t state;
    } seeds[] = {
        {5, 5}, {0, 1}, {-1, 2}, {kMax, kMax - 1}, {kMax - 1, kMax - 1},
        {-2147483646, 1}, {-2147483645, 2147483646}, {kMin, 3},
    };
    for (auto s : seeds) {
        auto out = run(srandOp, {I(s.seed)});
        EXPECT_EQ(out.error, -1);
        EXPECT_TRUE(out.stack.empty());
        EXPECT_EQ(objectInt(run(rrandOp, {}).stack.at(0)), s.state) << s.seed;
    }
    EXPECT_EQ(run(srandOp, {R(1.0f)}).error, kTypeCheck);

    // The highest state steps without overflow.
    EXPECT_EQ(randomNext(2147483646), std::int32_t((16807LL * 2147483646LL) % 2147483647LL));
}

TEST_F(MathOps, RandomStateLivesWhereTheJobKeepsIt)
{
    // Static, because the lambda below captures nothing and can only name a variable with static
    // storage.
    static std::int32_t jobWord = 1;
    randomStateCellSet([] { return &jobWord; });
    run(srandOp, {I(42)});
    EXPECT_EQ(jobWord, 42);
    run(randOp, {});
    EXPECT_EQ(jobWord, 16807 * 42);
    // Null sends the state back to the default cell. Without this, later tests would go on writing
    // to this function's word; the unchanged jobWord below shows that the switch worked.
    randomStateCellSet(nullptr);
    run(srandOp, {I(7)});
    EXPECT_EQ(jobWord, 16807 * 42);
    EXPECT_EQ(objectInt(run(rrandOp, {}).stack.at(0)), 7);
}

// ---- Packed-array trace ---------------------------------------------------------------

struct Marked {
    std::vector<PSObject> objects;
    // In these tests kind 0 goes with names and 1 with operators.
    std::vector<std::pair<int, int>> names; // kind, id or index
};
// Global because the marker functions receive no pointer through which a test could hand them its
// own record.
Marked marked;

void markObject(CollectorNode*, const void* address)
{
    PSObject o;
    // Copied bytewise because an object inside a packed body may start at any address, and reading
    // it through a PSObject pointer would need alignment.
    std::memcpy(&o, address, sizeof o);
    marked.objects.push_back(o);
}

void markName(CollectorNode*, int kind, std::uint16_t id) { marked.names.emplace_back(kind, id); }

// Copies the bytes into interpreter memory and builds an array object over them. count is the
// number of elements, not bytes, and must match what the bytes encode, since nothing here checks
// it.
PSObject packedOf(const std::vector<std::uint8_t>& bytes, std::uint32_t count)
{
    void* body = memAlloc(std::uint32_t(bytes.size()));
    std::memcpy(body, bytes.data(), bytes.size());
    PSObject p = ObjectTemplates[kTemplateLiteralPackedArray];
    // The object refers to its body by arena offset, not by pointer.
    p.value = arenaOff(body);
    objectSetLength(p, count);
    return p;
}

class PackedTrace : public OperatorTest {
protected:
    void SetUp() override
    {
        OperatorTest::SetUp();
        marked = Marked{};
        packedTraceMarkersSet(PackedTraceMarkers{markObject, markName});
    }
    void TearDown() override
    {
        // The markers are taken out before the base fixture is torn down, so no later test reports
        // into marked.
        packedTraceMarkersSet(PackedTraceMarkers{});
        OperatorTest::TearDown();
    }
};

// Merely a non-null value that asks for marking; both markers ignore it, and nothing may read
// through it.
CollectorNode* const kNode = reinterpret_cast<CollectorNode*>(std::uintptr_t(0x1000));

TEST_F(PackedTrace, MarksWhatElementsReferToAndMeasuresThem)
{
    PSObject full = makeString("xy");
    std::vector<std::uint8_t> bytes = {137}; // integer -1
    bytes.push_back(1);                      // a full object, unaligned
    bytes.resize(bytes.size() + 8);
    // The eight object bytes start at offset 2, after the integer and the prefix byte.
    std::memcpy(bytes.data() + 2, &full, 8);
    // For names and operators the first byte is a base plus the upper bits of the id, and the
    // second holds the lower eight: 2 + 1 and 0x05 give 1 * 256 + 5, or 0x105.
    std::vector<std::uint8_t> rest = {
        2 + 1,   0x05, // literal name 0x105
        66 + 63, 0xff, // executable name 0x3fff
        130 + 2, 0x07, // operator 0x207
        134, 136,      // reals -1.0, 1.0
        156, 157, 158, // integer 18, false, true
    };
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    PSObject p = packedOf(bytes, 10);

    // A null node only measures. The ten elements take 1 + 9 + 6 + 2 + 3 = 21 bytes, and the
    // length has to be found by walking them, as the object stores only the count.
    EXPECT_EQ(packedArrayTrace(&p, nullptr), bytes.size());
    EXPECT_TRUE(marked.objects.empty());
    EXPECT_TRUE(marked.names.empty());

    EXPECT_EQ(packedArrayTrace(&p, kNode), bytes.size());
    // Only the full object reaches markObject; the packed numbers and booleans refer to nothing
    // and leave no mark.
    ASSERT_EQ(marked.objects.size(), 1u);
    EXPECT_EQ(marked.objects[0].attr, full.attr);
    EXPECT_EQ(marked.objects[0].value, full.value);
    std::vector<std::pair<int, int>> names = {{0, 0x105}, {0, 0x3fff}, {1, 0x207}};
    EXPECT_EQ(marked.names, names);

    PSObject empty = packedOf({0}, 0);
    EXPECT_EQ(packedArrayTrace(&empty, kNode), 0u);
}

TEST_F(PackedTrace, BackReferencesAndBadBytesAreImpossible)
{
    for (std::uint8_t bad : {std::uint8_t(159), std::uint8_t(160), std::uint8_t(0), std::uint8_t(200)}) {
        // The bad byte comes second, behind a valid small integer, so the walk must have advanced
        // correctly to meet it. The zeros keep the bytes that follow it inside the body.
        PSObject p = packedOf({140, bad, 0, 0}, 2);
        auto reasons = fatalsOf([p] { packedArrayTrace(&p, nullptr); });
        EXPECT_EQ(reasons.size(), 1u) << int(bad);
    }
}

} // namespace
} // namespace mathOpsTest
