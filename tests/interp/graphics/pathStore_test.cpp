// The segment store: appending, the fixed and float forms, blocks, copies,
// translation, splicing, reversal and the rectangle test.
#include "graphicsFixture.h"
#include "pathText.h"

#include "interp/graphics/pathStore.h"

namespace pathStoreTest {
namespace {

// Drives the segment store directly, without PostScript. Tests add segments through an appender,
// then compare the counts, the box, the fixed flag or the text that storeText makes of the
// segments. The appender shared by the tests is cleared before each one and its store freed
// afterwards, so a test frees only the further stores it makes, such as copies and those of local
// appenders. A splice that consumes its source leaves that source nothing to free.
class PathStoreTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        segmentAppenderClear(&a);
    }
    void TearDown() override
    {
        // The store goes before the base class takes down the surroundings it was made in.
        pathSegmentsFree(a.store);
        GraphicsTest::TearDown();
    }

    // Takes the failing call as a function, so that it runs inside the harness, which hands back
    // the name of the error raised.
    template <typename F>
    static std::string raised(F&& body)
    {
        return PSHarness::raisedName(body);
    }

    SegmentAppender a;
};

TEST_F(PathStoreTest, AMovetoAfterAMovetoTakesItsPlace)
{
    pathMoveTo(1, 2, &a);
    pathMoveTo(5, 6, &a);
    EXPECT_EQ(a.store->segmentCount, 1);
    EXPECT_EQ(a.store->pointCount, 1);
    EXPECT_EQ(storeText(a.store), "m 5 6");
    // The box starts again at the second point.
    EXPECT_EQ(a.store->box.xmin, 5.0f);
    EXPECT_EQ(a.store->box.ymax, 6.0f);
}

TEST_F(PathStoreTest, ClosepathTwiceAddsOneClosepathAndOneImplicitMoveto)
{
    pathMoveTo(1, 1, &a);
    pathLineTo(9, 1, &a);
    pathClosePath(&a);
    pathClosePath(&a);
    // The four are the moveto, the lineto, one closepath and the implicit moveto; the second close
    // finds the subpath closed and adds nothing.
    EXPECT_EQ(a.store->segmentCount, 4);
    FloatPoint p;
    pathCurrentPoint(&a, &p);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 1.0f);
    // The trailing implicit moveto is not reported by the walk.
    EXPECT_EQ(storeText(a.store), "m 1 1 l 9 1 h");
}

TEST_F(PathStoreTest, SegmentsNeedAMovetoFirst)
{
    // At this level the error is undefinedresult; the lineto operator reports nocurrentpoint for
    // the same case.
    EXPECT_EQ(raised([&] { pathLineTo(1, 1, &a); }), "undefinedresult");
    EXPECT_EQ(raised([&] { pathClosePath(&a); }), "undefinedresult");
    pathMoveTo(0, 0, &a);
    EXPECT_EQ(raised([&] { pathLineTo(std::numeric_limits<float>::infinity(), 1, &a); }), "undefinedresult");
    EXPECT_EQ(raised([&] { pathCurveTo(1, 1, std::numeric_limits<float>::quiet_NaN(), 1, 2, 2, &a); }),
              "undefinedresult");
    // The refused segments left nothing behind, so the coordinates have to be checked before
    // anything is stored.
    EXPECT_EQ(storeText(a.store), "m 0 0");
}

TEST_F(PathStoreTest, The16000BoundTurnsTheStoreIntoFloats)
{
    struct Case {
        float x;
        bool fixed;
    };
    // The bound goes by magnitude and excludes 16000 itself, on either side of zero.
    for (const Case c : {Case{15999.99f, true}, Case{16000.0f, false}, Case{-15999.99f, true}, Case{-16000.0f, false}}) {
        SegmentAppender s;
        segmentAppenderClear(&s);
        // Both numbers are exact in 16.16 and in float, so the text can be compared exactly after
        // a conversion.
        pathMoveTo(0.5f, 0.25f, &s);
        pathLineTo(c.x, 3.0f, &s);
        EXPECT_EQ(s.store->fixed != 0, c.fixed) << c.x;
        // Earlier points come through the conversion unchanged.
        EXPECT_EQ(storeText(s.store), "m 0.5 0.25 l " + pathNumber(c.x) + " 3") << c.x;
        pathSegmentsFree(s.store);
    }
    // A moveto beyond the bound converts as well, and the subpath start
    // follows into the float form.
    pathMoveTo(1, 1, &a);
    pathLineTo(2, 2, &a);
    pathMoveTo(20000, 5, &a);
    pathLineTo(20001, 6, &a);
    pathClosePath(&a);
    EXPECT_EQ(a.store->fixed, 0);
    EXPECT_EQ(storeText(a.store), "m 1 1 l 2 2 m 20000 5 l 20001 6 h");
    FloatPoint p;
    pathCurrentPoint(&a, &p);
    EXPECT_EQ(p.x, 20000.0f);
}

TEST_F(PathStoreTest, ACurveNeverSpansTwoPointBlocks)
{
    pathMoveTo(0, 0, &a);
    // The moveto and 38 linetos make 39 points, leaving too little room in the first block for the
    // three points of a curve.
    for (int i = 1; i < 39; ++i)
        pathLineTo(float(i), 0, &a);
    ASSERT_EQ(a.lastPoints->count, 39);
    pathCurveTo(100, 1, 101, 2, 102, 3, &a);
    // The first block stays at 39 with its remaining room unused, so a reader must go by each
    // block's count and not assume full blocks.
    EXPECT_EQ(a.store->firstPoints->count, 39);
    ASSERT_NE(a.store->firstPoints->next, nullptr);
    EXPECT_EQ(a.store->firstPoints->next->count, 3);
    EXPECT_EQ(a.store->pointCount, 42);
    EXPECT_EQ(storeText(a.store).substr(storeText(a.store).rfind('c')), "c 100 1 101 2 102 3");
    // Tags fill whole blocks of 40.
    for (int i = 0; i < 60; ++i)
        pathLineTo(float(i), 1, &a);
    EXPECT_EQ(a.store->firstTags->count, 40);
    // 1 moveto, 38 linetos, 1 curve and 60 linetos make 100 segments.
    EXPECT_EQ(a.store->segmentCount, 100);
}

TEST_F(PathStoreTest, TranslationKeepsTheFixedFormOnlyInsideTheBound)
{
    pathMoveTo(15980, 0, &a);
    pathLineTo(15990, 10.5f, &a);
    ASSERT_EQ(a.store->fixed, 1);
    // Copied before the first move, so that both translations start from the same points.
    SegmentStore* copy = segmentStoreCopy(a.store);
    pathTranslate(a.store, FloatPoint{5, 0.25f});
    EXPECT_EQ(a.store->fixed, 1);
    // Compares the raw 16.16 bits, which shows that the points were moved in the fixed form: 15990
    // + 5 = 15995.
    EXPECT_EQ(a.lastPoints->points[1].x, fixedBits(pflttofix(15995)));
    EXPECT_EQ(storeText(a.store), "m 15985 0.25 l 15995 10.75");
    EXPECT_EQ(a.store->box.xmax, 15995.0f);
    // 15980 + 20 reaches 16000, so this store has to change to floats before it can hold the
    // result.
    pathTranslate(copy, FloatPoint{20, 0});
    EXPECT_EQ(copy->fixed, 0);
    EXPECT_EQ(storeText(copy), "m 16000 0 l 16010 10.5");
    pathSegmentsFree(copy);
}

TEST_F(PathStoreTest, CopiesAreDeepAndIndependent)
{
    EXPECT_EQ(segmentStoreCopy(nullptr), nullptr);
    pathMoveTo(0, 0, &a);
    // With the moveto this gives 51 segments, more than one tag block of 40, so the copy has to
    // follow the chain of blocks.
    for (int i = 0; i < 50; ++i)
        pathLineTo(float(i), float(i), &a);
    SegmentStore* copy = segmentStoreCopy(a.store);
    SegmentAppender b;
    // Finds the end of the existing store, so that the next lineto continues the copy.
    segmentAppenderAttach(&b, copy);
    pathLineTo(-1, -1, &b);
    EXPECT_EQ(a.store->segmentCount, 51);
    EXPECT_EQ(copy->segmentCount, 52);
    EXPECT_EQ(storeText(copy).substr(0, storeText(a.store).size()), storeText(a.store));
    // The appender b works on this same store, so it is freed once.
    pathSegmentsFree(copy);
}

TEST_F(PathStoreTest, SplicingConsumesTheSourceAndDropsATrailingMoveto)
{
    pathMoveTo(0, 0, &a);
    pathLineTo(1, 1, &a);
    pathMoveTo(7, 7, &a);
    SegmentAppender b;
    segmentAppenderClear(&b);
    pathMoveTo(20000, 0, &b);
    pathLineTo(20001, 1, &b);
    // The source comes first and the destination second. With 0 as the last argument the segments
    // themselves move over, and b is left without a store.
    EXPECT_EQ(pathAppend(&b, &a, 0), 1);
    EXPECT_EQ(b.store, nullptr);
    // One store has one form: the fixed segments of a became floats to join those of b.
    EXPECT_EQ(a.store->fixed, 0);
    EXPECT_EQ(storeText(a.store), "m 0 0 l 1 1 m 20000 0 l 20001 1");
    EXPECT_EQ(a.store->box.xmax, 20001.0f);
    // Shows that a now appends after the spliced segments and not at its own old end.
    pathLineTo(5, 5, &a);
    EXPECT_EQ(storeText(a.store), "m 0 0 l 1 1 m 20000 0 l 20001 1 l 5 5");
    // Appending by segments copies (and closes open subpaths).
    SegmentAppender c;
    segmentAppenderClear(&c);
    // Here the empty c is the source: nothing is added, the result is 0 and a stays as it was.
    EXPECT_EQ(pathAppend(&c, &a, 1), 0);
    EXPECT_EQ(pathAppend(&a, &c, 1), 1);
    EXPECT_EQ(storeText(c.store), "m 0 0 l 1 1 h m 20000 0 l 20001 1 l 5 5 h");
    pathSegmentsFree(c.store);
}

TEST_F(PathStoreTest, ReversalTable)
{
    struct Case {
        const char* name;
        void (*build)(SegmentAppender*);
        const char* reversed;
    };
    // Subpaths come out last first, each run backwards and still open or closed as before. For the
    // curve row the points 0 0, 1 0, 2 1, 2 2 are read from the end, so the two control points
    // change places. A trailing moveto is dropped unless it is the whole path.
    const Case cases[] = {
        {"open", [](SegmentAppender* s) { pathMoveTo(0, 0, s); pathLineTo(1, 0, s); pathLineTo(1, 1, s); },
         "m 1 1 l 1 0 l 0 0"},
        {"closed triangle",
         [](SegmentAppender* s) { pathMoveTo(0, 0, s); pathLineTo(1, 0, s); pathLineTo(1, 1, s); pathClosePath(s); },
         "m 1 1 l 1 0 l 0 0 h"},
        {"curve", [](SegmentAppender* s) { pathMoveTo(0, 0, s); pathCurveTo(1, 0, 2, 1, 2, 2, s); pathLineTo(5, 5, s); },
         "m 5 5 l 2 2 c 2 1 1 0 0 0"},
        {"open then closed",
         [](SegmentAppender* s) {
             pathMoveTo(0, 0, s);
             pathLineTo(1, 0, s);
             pathMoveTo(5, 5, s);
             pathLineTo(6, 5, s);
             pathLineTo(6, 6, s);
             pathClosePath(s);
         },
         "m 6 6 l 6 5 l 5 5 h m 1 0 l 0 0"},
        {"trailing moveto", [](SegmentAppender* s) { pathMoveTo(0, 0, s); pathLineTo(3, 0, s); pathMoveTo(9, 9, s); },
         "m 3 0 l 0 0"},
        {"single moveto", [](SegmentAppender* s) { pathMoveTo(4, 4, s); }, "m 4 4"},
    };
    for (const Case& c : cases) {
        // Each shape is reversed in both forms of the store, which must give the same text.
        for (bool floats : {false, true}) {
            SegmentAppender s;
            segmentAppenderClear(&s);
            c.build(&s);
            if (floats)
                segmentsToFloat(&s);
            pathReverse(&s);
            EXPECT_EQ(storeText(s.store), c.reversed) << c.name << (floats ? " (floats)" : "");
            // The reversed path takes further segments where it ends.
            pathLineTo(100, 100, &s);
            std::string after = storeText(s.store);
            EXPECT_EQ(after.substr(after.size() - 9), "l 100 100") << c.name;
            pathSegmentsFree(s.store);
        }
    }
    // A closed reversed path ends at its new start, with the implicit moveto.
    pathMoveTo(0, 0, &a);
    pathLineTo(1, 0, &a);
    pathLineTo(1, 1, &a);
    pathClosePath(&a);
    pathReverse(&a);
    FloatPoint p;
    pathCurrentPoint(&a, &p);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 1.0f);
}

TEST_F(PathStoreTest, ReversalAcrossManyBlocks)
{
    pathMoveTo(0, 0, &a);
    std::string expected;
    for (int i = 1; i <= 90; ++i)
        pathLineTo(float(i), 0, &a);
    // Builds "m 90 0 l 89 0" and so on down to "l 0 0", the 91 points in reverse.
    for (int i = 90; i >= 0; --i)
        expected += std::string(i == 90 ? "m " : " l ") + std::to_string(i) + " 0";
    pathReverse(&a);
    EXPECT_EQ(storeText(a.store), expected);
}

TEST_F(PathStoreTest, TheRectangleTest)
{
    // Builds a polygon in a store of its own and frees it before returning the answer, so the
    // shapes do not affect each other.
    auto shape = [](std::initializer_list<FloatPoint> points, bool close) {
        SegmentAppender s;
        segmentAppenderClear(&s);
        bool first = true;
        for (FloatPoint p : points) {
            if (first)
                pathMoveTo(p.x, p.y, &s);
            else
                pathLineTo(p.x, p.y, &s);
            first = false;
        }
        if (close)
            pathClosePath(&s);
        int r = pathIsRectangle(s.store);
        pathSegmentsFree(s.store);
        return r;
    };
    // Either direction round the rectangle counts.
    EXPECT_EQ(shape({{0, 0}, {10, 0}, {10, 5}, {0, 5}}, true), 1);
    EXPECT_EQ(shape({{0, 0}, {0, 5}, {10, 5}, {10, 0}}, true), 1);
    // Four explicit linetos and a closepath: six segments.
    EXPECT_EQ(shape({{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, true), 0);
    EXPECT_EQ(shape({{0, 0}, {10, 0}, {10, 5}, {0, 5}}, false), 0);
    // One end raised by 1 makes the first side slant, which is enough to refuse the shape.
    EXPECT_EQ(shape({{0, 0}, {10, 1}, {10, 5}, {0, 5}}, true), 0);
    EXPECT_EQ(shape({{0, 0}, {10, 0}, {20, 0}, {0, 5}}, true), 0);
}

TEST_F(PathStoreTest, ABoundedPathRefusesPointsOutsideItsBox)
{
    pathMoveTo(0, 0, &a);
    a.bounded = 1;
    // In a bounded path the box is a limit and no longer grows with the points; here it is 0 to 10
    // with a margin of 1.
    a.store->box = FloatBox{-1, -1, 11, 11};
    pathLineTo(10.5f, 3, &a);
    EXPECT_EQ(a.store->box.xmax, 11.0f);
    EXPECT_EQ(raised([&] { pathLineTo(12, 3, &a); }), "rangecheck");
    // The end point 3 3 is inside, but the control point at y = -2 is not: control points are held
    // to the box too.
    EXPECT_EQ(raised([&] { pathCurveTo(1, 1, 2, -2, 3, 3, &a); }), "rangecheck");
    EXPECT_EQ(raised([&] { pathMoveTo(0, 20, &a); }), "rangecheck");
    EXPECT_EQ(a.store->box.xmax, 11.0f);
}

TEST_F(PathStoreTest, TheBoxWithoutATrailingMoveto)
{
    pathMoveTo(0, 0, &a);
    pathLineTo(10, 10, &a);
    // 0 says that there is no trailing moveto; the box argument may be null when only that is
    // asked.
    EXPECT_EQ(pathBBoxWithoutTrailingMove(&a, nullptr), 0);
    pathMoveTo(100, 100, &a);
    EXPECT_EQ(pathBBoxWithoutTrailingMove(&a, nullptr), 1);
    FloatBox box;
    EXPECT_EQ(pathBBoxWithoutTrailingMove(&a, &box), 1);
    EXPECT_EQ(box.xmax, 10.0f);
    EXPECT_EQ(box.ymin, 0.0f);
    // The shorter box went only to the caller's variable; the store's own still covers the moveto
    // at 100.
    EXPECT_EQ(a.store->box.xmax, 100.0f);
}

} // namespace
} // namespace pathStoreTest
