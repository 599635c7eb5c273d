// The DSC title filter over the blocks of a job's data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/interp/rodadict.h"
#include "host/interp/titleFilter.h"
#include "host/service/jobis.h"
#include "support/kernelFixture.h"

namespace titleFilterTest {
namespace {

// Feeds blocks of job data to the DSC title filter and checks what reaches its two callbacks and
// when it stops reading. The callbacks take only the text, so they collect into these shared
// lists, which SetUp empties for each test. A filter keeps its state from block to block: 0 while
// it looks for a header, 2 once it is finished.
std::vector<std::string> titles;
std::vector<std::string> users;

void onTitle(const char* text) { titles.emplace_back(text); }
void onUser(const char* text) { users.emplace_back(text); }

class TitleFilter : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        titles.clear();
        users.clear();
        filter_ = CreateTitleDSCFilter(onTitle, onUser, 0);
    }
    void TearDown() override
    {
        DestroyTitleDSCFilter(filter_);
        KernelTest::TearDown();
    }
    void feed(const std::string& block)
    {
        ::testing::internal::CaptureStdout();
        // The filter prints custom values to stdout; the output of successive blocks adds up in
        // console_.
        FilterTitleDSC(filter_, block.data(), std::int32_t(block.size()));
        console_ += ::testing::internal::GetCapturedStdout();
    }

    TitleDSCFilter* filter_ = nullptr;
    std::string console_;
};

TEST_F(TitleFilter, TheHeaderGivesTitleAndUserAndEndsAtEndComments)
{
    for (const char* eol : {"\n", "\r\n", "\r"}) {
        titles.clear();
        users.clear();
        // A finished filter stays in state 2, so each line ending needs a new one; kept in
        // filter_, the last is destroyed by TearDown.
        DestroyTitleDSCFilter(filter_);
        filter_ = CreateTitleDSCFilter(onTitle, onUser, 0);
        std::string e = eol;
        feed("%!PS-Adobe-3.0" + e + "%%Title: (Report)" + e + "%%For: (ann)" + e + "%%EndComments" + e +
             "%%Title: (Later)" + e);
        EXPECT_EQ(titles, std::vector<std::string>{"Report"}) << "line ends " << int(eol[0]) << int(e.size());
        EXPECT_EQ(users, std::vector<std::string>{"ann"});
        EXPECT_EQ(filter_->state, 2);
    }
}

TEST_F(TitleFilter, AnExitServerFileIsPassedOverToTheSecondHeader)
{
    // The title of an ExitServer header is not reported, and %%EOF puts the filter back to state
    // 0, ready for the real header in the next block.
    feed("%!PS-Adobe-3.0 ExitServer\n%%Title: (server)\n%%EndComments\nserverdict begin\n%%EOF\n");
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(filter_->state, 0);
    feed("%!PS-Adobe-3.0\n%%Title: (Second)\n%%EndComments\n");
    EXPECT_EQ(titles, std::vector<std::string>{"Second"});
}

TEST_F(TitleFilter, AJobWithoutHeaderIsReadToTheEndOfItsFirstBlock)
{
    feed("1 2 add pop\n%%Title: (first)\n");
    feed("%%Title: (later)\n");
    EXPECT_EQ(titles, std::vector<std::string>{"first"});
    EXPECT_EQ(filter_->state, 2);
}

TEST_F(TitleFilter, QueriesNestAndCustomValuesAreSaid)
{
    // %%BeginProlog inside the query does not end the header, so the title after %%?EndQuery is
    // still read. The last title is ignored although no %%EndComments came.
    feed("%!PS-Adobe-3.0\n%%?BeginQuery: x\n%%BeginProlog\n%%?EndQuery\n%%Title: (a) (b)\n"
         "%%ORVCustom1: (one)\n%%ORVCustom2: two\n%%For: me\n%%Title: (not read)\n");
    EXPECT_EQ(titles, std::vector<std::string>{"a"});
    EXPECT_EQ(users, std::vector<std::string>{"me"});
    EXPECT_EQ(console_, "ORVCustom value 1 is one\nORVCustom value 2 is two\n");
    EXPECT_EQ(filter_->state, 2) << "title, user and two custom values: the header is over";
}

TEST_F(TitleFilter, ABlockEndingInsideALineFinishesTheFilter)
{
    // The word Query on the header line opens one query level, which is where depth 1 comes from.
    feed("%!PS-Adobe-3.0 Query");
    EXPECT_EQ(filter_->state, 2);
    EXPECT_EQ(filter_->depth, 1) << "the cut first line is still examined";
    TitleDSCFilter* other = CreateTitleDSCFilter(onTitle, onUser, 0);
    // A title cut off by the end of the block is dropped, not reported in part.
    std::string block = "%!PS-Adobe-3.0\n%%Title: (cut";
    FilterTitleDSC(other, block.data(), std::int32_t(block.size()));
    EXPECT_TRUE(titles.empty());
    EXPECT_EQ(other->state, 2);
    DestroyTitleDSCFilter(other);
    // A line longer than 510 characters is read in pieces.
    TitleDSCFilter* longLines = CreateTitleDSCFilter(onTitle, onUser, 0);
    // The line has 607 characters: the first piece of 510 holds the 7 of "%%For: " and 503 of the
    // name. The remaining 97 do not start with a keyword, so the user is reported once.
    std::string text = "%!PS-Adobe-3.0\n%%For: " + std::string(600, 'u') + "\n";
    FilterTitleDSC(longLines, text.data(), std::int32_t(text.size()));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].size(), 510u - 7u);
    DestroyTitleDSCFilter(longLines);
}

TEST_F(TitleFilter, TheJobRecordKeepsThirtyOneCharacters)
{
    initJobIsList();
    // The title is filed under the current job, so the id must be set before the filter runs.
    BaseDictWriteJobId(12);
    // With 1 as the last argument the title also goes into the job record, cut to 31 characters,
    // while the callback still gets all 40.
    TitleDSCFilter* f = CreateTitleDSCFilter(onTitle, onUser, 1);
    std::string title(40, 't');
    std::string block = "%!PS-Adobe-3.0\n%%Title: " + title + "\n%%EndComments\n";
    FilterTitleDSC(f, block.data(), std::int32_t(block.size()));
    NonSpoolJobInfo info;
    ASSERT_NE(getNonSpoolJobIsInfo(12, &info), nullptr);
    EXPECT_EQ(std::string(info.title), std::string(31, 't'));
    EXPECT_EQ(titles, std::vector<std::string>{title});
    DestroyTitleDSCFilter(f);
    BaseDictWriteJobId(-1);
}

TEST(TitleText, ParenthesesAndLineEnds)
{
    char a[] = "(a) (b)";
    // The text ends at the first closing parenthesis; without one the result is 0 and the text
    // stays as it was.
    EXPECT_EQ(StripParenthesesAndTruncate(a), 1);
    EXPECT_STREQ(a, "a");
    char b[] = "(open";
    EXPECT_EQ(StripParenthesesAndTruncate(b), 0);
    EXPECT_STREQ(b, "(open");
    char out[4];
    // The size counts the terminator, so 4 leaves room for three characters.
    strncpy_to_crlf(out, "abcdef", 4);
    EXPECT_STREQ(out, "abc");
    strncpy_to_crlf(out, "a\rb", 4);
    EXPECT_STREQ(out, "a");
}

} // namespace
} // namespace titleFilterTest
