// The glyph-name table: ids, inline and heap-held names, growth, purges
// with compaction, and a heap that cannot grow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/memory/memoryFixture.h"
#include "interp/fonts/glyphNames.h"

namespace glyphNamesTest {
namespace {

class GlyphNames : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        resetMemory(512);
        glyphNameTableStart(0);
        ASSERT_EQ(glyphNameTableResize(450), 0);
    }
    void TearDown() override
    {
        glyphNameHeapGrowthRefuse(false);
        glyphNameTableReset();
        MemoryTest::TearDown();
    }
    static std::uint16_t intern(const std::string& s, bool create = true)
    {
        return glyphNameIntern(std::uint32_t(s.size()), s.data(), create);
    }
    static std::string text(std::uint16_t id)
    {
        const char* t = nullptr;
        std::uint32_t n = glyphNameText(id, &t);
        return n == kGlyphNameNoText ? "<none>" : std::string(t, n);
    }
};

TEST_F(GlyphNames, IdsAndTexts)
{
    EXPECT_EQ(intern(".notdef"), kGlyphNameNotdef);
    EXPECT_EQ(intern(""), kGlyphNameEmpty);
    EXPECT_EQ(text(kGlyphNameEmpty), "");
    EXPECT_EQ(intern("Aacute", false), kGlyphNameNotFound);
    std::uint16_t a = intern("A"), b = intern("germandbls"), c = intern("Aacute");
    EXPECT_NE(a, b);
    EXPECT_EQ(intern("germandbls"), b);
    EXPECT_EQ(text(a), "A");
    EXPECT_EQ(text(b), "germandbls");
    EXPECT_EQ(text(c), "Aacute");
    EXPECT_EQ(text(449), "<none>");
    EXPECT_EQ(text(5000), "<none>");
    // Seven bytes stay inline; eight go to the heap.
    std::uint32_t fill = glyphNameHeapFill();
    intern("seven77");
    EXPECT_EQ(glyphNameHeapFill(), fill);
    intern("eight888");
    EXPECT_EQ(glyphNameHeapFill(), fill + 9);
}

TEST_F(GlyphNames, AFullTableGrowsBy150UpToItsLimit)
{
    glyphNameMaxSizeSet(700);
    for (int i = 1; i < 450; ++i)
        intern("g" + std::to_string(i));
    EXPECT_EQ(glyphNameCapacity(), 450u);
    std::uint16_t id = intern("onemore");
    EXPECT_EQ(glyphNameCapacity(), 600u);
    EXPECT_EQ(text(id), "onemore");
    // Every earlier name survives the move of the entry array.
    for (int i = 1; i < 450; i += 37)
        EXPECT_EQ(text(intern("g" + std::to_string(i), false)), "g" + std::to_string(i));
    EXPECT_EQ(glyphNameTableResize(800), kCacheBadArguments);
    EXPECT_EQ(glyphNameTableResize(300), 0); // never shrinks
}

// Freed names leave gaps in the heap; the names after them move down and
// read back unchanged.
TEST_F(GlyphNames, LongNamesSurviveCompaction)
{
    glyphNameMaxSizeSet(450);
    std::vector<std::string> names;
    for (int i = 0; i < 449; ++i)
        names.push_back("longglyphname" + std::to_string(i));
    std::vector<std::uint16_t> ids;
    for (const std::string& n : names)
        ids.push_back(intern(n));
    std::uint32_t before = glyphNameHeapFill();
    // The table is full: a new name purges the least recently used ones.
    std::uint16_t fresh = intern("anotherlongname");
    EXPECT_LT(glyphNameHeapFill(), before);
    EXPECT_EQ(text(fresh), "anotherlongname");
    int kept = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (ids[i] == fresh)
            continue; // a freed id is given again
        std::string t = text(ids[i]);
        if (t == names[i])
            ++kept;
        else if (t != "<none>")
            ADD_FAILURE() << "id " << ids[i] << " reads " << t;
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, int(names.size()));
    EXPECT_EQ(text(kGlyphNameNotdef), ".notdef");
}

// A long name whose text finds no room in a heap that cannot grow is
// refused with limitcheck and leaves the table as it was.
TEST_F(GlyphNames, AHeapThatCannotGrowRefusesTheName)
{
    glyphNameHeapGrowthRefuse(true);
    std::uint32_t count = glyphNameCache()->count;
    std::string name(200, 'x');
    int raised = 0;
    for (int i = 0; i < 10 && !raised; ++i) {
        ErrorFrame frame;
        if (frame.protect([&] { intern(name + std::to_string(i)); }))
            raised = frame.code();
        else
            ++count;
    }
    EXPECT_NE(raised, 0);
    EXPECT_EQ(glyphNameCache()->count, count);
    EXPECT_EQ(intern("short"), intern("short"));
}

} // namespace
} // namespace glyphNamesTest
