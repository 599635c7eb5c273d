// Query jobs sent to a spool queue: answered on the back channel from the
// PPD, the font directory and the resource library, never stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/netmisc.h"
#include "server/queryJob.h"
#include "server/despooler.h"
#include "server/spooler.h"
#include "pumpScript.h"
#include "spoolDisk.h"

namespace queryJobTest {
namespace {

class QueryJobTest : public SpoolDiskTest {
protected:
    void prepareDisk() override
    {
        SpoolDiskTest::prepareDisk();
        put("q415/q415.ppd", "*PPD-Adobe: \"4.3\"\n*Resolution: 600dpi\n*PSVersion: \"(2017.102) 3010\"\n"
                             "*Product: \"(Vzt5)\"\n");
        put("fontdir/fonts/Foo", "%!FontType1\n");
        put("fontdir/fontlist.mem", "Courier\nTimes-Roman\n");
        put("fontdir/fontlist.lib", "Baz\n");
    }
    void SetUp() override
    {
        SpoolDiskTest::SetUp();
        taskPrioritySet(0, 150);
        netmiscSetLending(ConsumerSpooler, {spoolerGetResource, spoolerFreeResource});
        back_ = msgQCreate(100, kTaskMsgLength, MSG_Q_FIFO);
    }
    void TearDown() override
    {
        spoolerReset();
        despoolerReset();
        SpoolDiskTest::TearDown();
    }

    // The answers of a one-document query job given in the blocks, then
    // what follows them (the answers' end and the job's end).
    std::vector<std::string> answers(std::vector<std::string> blocks)
    {
        std::vector<ScriptRead> script;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            script.push_back({blocks[i], i + 1 == blocks.size()});
        EXPECT_EQ(ScriptedJob().run(script, 1, back_), 0);
        drainUntil([] { return taskNameToId("spool0") == ERROR && taskNameToId("spool1") == ERROR; });
        return backChannelTexts(back_);
    }

    MsgQId back_ = 0;
};

using Texts = std::vector<std::string>;

TEST_F(QueryJobTest, QueriesAreAnsweredOrGetTheirDefault)
{
    struct Case {
        const char* name;
        std::string job;
        Texts answers; // before the two ends
    } cases[] = {
        {"a PPD feature",
         "%!PS-Adobe-3.0 Query\n%%?BeginFeatureQuery: *Resolution\ncode\n%%?EndFeatureQuery: Unknown\n",
         {"600dpi\r"}},
        {"a feature the PPD lacks",
         "%!PS-Adobe-3.0 Query\n%%?BeginFeatureQuery: *Duplex\ncode\n%%?EndFeatureQuery: Unknown\n",
         {"Unknown\r"}},
        {"the spooler, default not sent", "%!PS-Adobe-3.0 Query\n%%?BeginQuery: spooler\n%%?EndQuery: 0\n", {"1\r"}},
        {"fonts Foo and Bar",
         "%!PS-Adobe-3.0 Query\n%%?BeginFontQuery: Foo Bar Baz ../q415/q415.ppd\n%%?EndFontQuery: *\n",
         {"/Foo: Yes\r\n/Bar: No\r\n/Baz: Yes\r\n/../q415/q415.ppd: No\r\n*\r"}},
        {"a font resource: no answer from the library",
         "%!PS-Adobe-3.0 Query\n%%?BeginResourceQuery: font Foo\n%%?EndResourceQuery: 0\n",
         {"0\r"}},
        {"version 4.0: defaults only",
         "%!PS-Adobe-4.0 Query\n%%?BeginQuery: spooler\n%%?EndQuery: 0\n%%?BeginFeatureQuery: *Resolution\n"
         "%%?EndFeatureQuery: Unknown\n",
         {"0\r", "Unknown\r"}},
        {"the printer", "%!PS-Adobe-3.0 Query\n%%?BeginPrinterQuery\ncode\n%%?EndPrinterQuery: Unknown\n",
         {"3010\r(2017.102)\r\"(Vzt5)\"\r"}},
        {"two queries", "%!PS-Adobe-3.0 Query\n%%?BeginQuery: rUaSpooler\n%%?EndQuery: false\n%%?BeginQuery: other\n"
                        "%%?EndQuery: nothing\n",
         {"true\r", "nothing\r"}},
    };
    for (const Case& c : cases) {
        Texts got = answers({c.job});
        Texts want = c.answers;
        want.push_back("<end>"); // the answers' end at the document's end
        want.push_back("<end>"); // the job's end
        EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_TRUE(queueJobs(1).empty()) << "query jobs are never stored";
    int wakes = 0;
    while (semTake(dqJobSemaphore(), NO_WAIT) == OK)
        ++wakes;
    EXPECT_EQ(wakes, 0);
}

TEST_F(QueryJobTest, ACommentCutBetweenBlocksIsJoined)
{
    Texts got = answers({"%!PS-Adobe-3.0 Query\n%%?BeginQuery: spo", "oler\n%%?EndQuery: 0\n"});
    EXPECT_EQ(got, (Texts{"1\r", "<end>", "<end>"}));
    // A run without line end longer than a line is not carried whole.
    std::string noise = "%" + std::string(10000, 'x');
    got = answers({"%!PS-Adobe-3.0 Query\n" + noise, "\n%%?BeginQuery: spooler\n%%?EndQuery: 0\n"});
    EXPECT_EQ(got, (Texts{"1\r", "<end>", "<end>"}));
}

TEST_F(QueryJobTest, AnAnswerStaysTheOnlyOneWhereverTheBlocksCutItsSection)
{
    // Three sections: one answered, one the printer cannot answer (its
    // default goes), one answered again.
    const std::string job = "%!PS-Adobe-3.0 Query\n%%?BeginQuery: spooler\ncode of the first query\n%%?EndQuery: DEF1\n"
                            "%%?BeginQuery: other\nmore code\n%%?EndQuery: DEF2\n"
                            "%%?BeginFeatureQuery: *Resolution\ncode\n%%?EndFeatureQuery: DEF3\n";
    const Texts want{"1\r", "DEF2\r", "600dpi\r", "<end>", "<end>"};
    for (std::size_t cut = job.find('\n') + 1; cut < job.size(); ++cut) {
        EXPECT_EQ(answers({job.substr(0, cut), job.substr(cut)}), want) << "cut after: " << job.substr(0, cut);
    }
    // A query's code longer than the blocks: the answer goes with the first
    // block, the end comment comes blocks later.
    std::string code(3000, 'x');
    Texts got = answers({"%!PS-Adobe-3.0 Query\n%%?BeginQuery: spooler\n" + code + "\n", code + "\n",
                         code + "\n%%?EndQuery: DEF\n"});
    EXPECT_EQ(got, (Texts{"1\r", "<end>", "<end>"}));
}

TEST_F(QueryJobTest, AFontIsThereWhenAJobFindsItByName)
{
    // The fonts the interpreter finds by name in its resource folder, and
    // one a client stored in the resource library.
    put("fontdir/Resource/Font/Helvetica", "%!FontType1\n");
    put("spool/pslib/lib00000.ps", "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font LibT3\n%%EndResource\n");
    put("spool/pslib/pslib.map", "%%BeginResource: font LibT3\n\t%%VAZResourceFile: /scsi0/spool/pslib/lib00000.ps\n");
    put("spool/pslib/fontlist.lib", "LibT3\n");
    Texts got = answers({"%!PS-Adobe-3.0 Query\n%%?BeginFontQuery: Helvetica LibT3 Lib Missing\n%%?EndFontQuery: *\n"});
    EXPECT_EQ(got, (Texts{"/Helvetica: Yes\r\n/LibT3: Yes\r\n/Lib: No\r\n/Missing: No\r\n*\r", "<end>", "<end>"}));
}

// A font query is answered name by name, in order, every name of its
// line and of the "%%+" lines after it, however many there are and however
// the blocks cut them: one answer line per name (a name holding a NUL or
// longer than a font name is one name), then "*".
TEST_F(QueryJobTest, AFontQueryAnswersEveryNameInOrderWhereverItsBlocksEnd)
{
    struct Case {
        const char* what;
        std::string job;
        std::string want;
    };
    std::string names41, want41;
    for (int i = 0; i < 41; ++i) {
        const std::string name = i == 20 ? "Foo" : i == 40 ? "Baz" : "Name" + std::to_string(i);
        names41 += " " + name;
        want41 += "/" + name + (i == 20 || i == 40 ? ": Yes\r\n" : ": No\r\n");
    }
    const std::string head = "%!PS-Adobe-3.0 Query\n";
    const Case cases[] = {
        {"41 names on one line", head + "%%?BeginFontQuery:" + names41 + "\n%%?EndFontQuery: *\n", want41 + "*\r"},
        {"names on continued lines",
         head + "%%?BeginFontQuery: Foo\r\n%%+ Bar Baz\n%%+ (Paren Name)\n%%?EndFontQuery: *\n%%?BeginQuery: spooler\n"
                "%%?EndQuery: 0\n",
         "/Foo: Yes\r\n/Bar: No\r\n/Baz: Yes\r\n/Paren Name: No\r\n*\r1\r"},
        {"a name holding a NUL, a long name",
         head + "%%?BeginFontQuery: " + std::string("Foo\0Bar", 7) + " " + std::string(600, 'L') + " Foo\n",
         "/" + std::string("Foo\0Bar", 7) + ": No\r\n/" + std::string(600, 'L') + ": No\r\n/Foo: Yes\r\n*\r"},
        {"the names end the job", head + "%%?BeginFontQuery: Baz\n%%+ Foo", "/Baz: Yes\r\n/Foo: Yes\r\n*\r"},
    };
    for (const Case& c : cases) {
        // Whole, and cut in two at each byte from the query's keyword on.
        const std::size_t from = c.job.find("%%?BeginFontQuery:");
        for (std::size_t cut = from; cut <= c.job.size(); cut += cut < from + 40 || cut + 40 > c.job.size() ? 1 : 17) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            std::vector<std::string> blocks{c.job.substr(0, cut)};
            if (cut < c.job.size())
                blocks.push_back(c.job.substr(cut));
            Texts got = answers(blocks);
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(got[got.size() - 2], "<end>");
            EXPECT_EQ(got.back(), "<end>");
            std::string all;
            for (std::size_t i = 0; i + 2 < got.size(); ++i) {
                EXPECT_LE(got[i].size(), std::size_t(kQueryPieceSize));
                all += got[i];
            }
            EXPECT_EQ(all, c.want);
        }
    }
}

TEST_F(QueryJobTest, FontListsGoOutAsNames)
{
    Texts got = answers({"%!PS-Adobe-3.0 Query\n%%?BeginFontListQuery\nFontDirectory { pop == } forall flush\n"
                         "%%?EndFontListQuery: *\n"});
    ASSERT_GE(got.size(), 2u);
    std::string list;
    for (std::size_t i = 0; i + 2 < got.size(); ++i)
        list += got[i];
    EXPECT_EQ(list, "/Courier\n/Times-Roman\n");
    // Disk fonts and the resident ones, closed by "*".
    got = answers({"%!PS-Adobe-3.0 Query\n%%?BeginFontListQuery\nsomething\n%%?EndFontListQuery: *\n"});
    list.clear();
    for (std::size_t i = 0; i + 2 < got.size(); ++i)
        list += got[i];
    EXPECT_EQ(list, "Foo\nCourier\nTimes-Roman\n");
}

TEST_F(QueryJobTest, AFontListQuerysCodeIsReadAcrossBlocks)
{
    // The code names the disk fonts only in its last block, after the pool's
    // buffers have all been used once.
    std::vector<std::string> blocks{"%!PS-Adobe-3.0 Query\n%%?BeginFontListQuery\n"};
    for (int i = 0; i < 6; ++i)
        blocks.push_back(std::string(300, ' ') + "\n");
    blocks.push_back("(*) { } 100 string filenameforall\n%%?EndFontListQuery: *\n");
    Texts got = answers(blocks);
    std::string list;
    for (std::size_t i = 0; i + 2 < got.size(); ++i)
        list += got[i];
    EXPECT_EQ(list, "Foo\n*\n") << "the disk fonts alone";
}

} // namespace
} // namespace queryJobTest
