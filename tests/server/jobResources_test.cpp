// A spooled job's library resources: remembered in its record, given back
// as files of the configured library directory; and resource jobs written
// without their exit-server section.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "server/pqm.h"
#include "server/resLib.h"

namespace jobResourcesTest {
namespace {

const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nQUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n"
    "PSLIBDIR=/scsi0/mylib\n";

class JobResourcesTest : public SystemDictTest {
protected:
    void prepareDisk() override
    {
        put("initdict", kDictionary);
        put("spool/passwd", "");
    }
    void SetUp() override
    {
        PQMReset();
        SystemDictTest::SetUp();
        ASSERT_EQ(PQMInitialize(), 0);
    }
    void TearDown() override
    {
        PQMReset();
        RESLibraryReset();
        SystemDictTest::TearDown();
    }
};

TEST_F(JobResourcesTest, AJobsResourcesLeadBackToTheirOwnFiles)
{
    int job = PQMCreateJob(1, 2);
    ASSERT_GE(job, 0);
    JobResourceList list;
    char path[kResPathSize];
    char dir[kResPathSize];
    EXPECT_STREQ(RESLibraryDir(dir), "/scsi0/mylib");
    std::vector<std::string> added;
    for (long n : {9L, 10L, 0xabcL}) {
        added.push_back(ResourceFilePath(dir, n, path));
        RememberResQuery(&list, path, job);
    }
    EXPECT_EQ(list.count, 3);
    std::vector<std::string> back;
    int cursor = 0;
    while (GetNextResourceFile(job, path, &cursor) == 1)
        back.push_back(path);
    EXPECT_EQ(back, added);
    EXPECT_EQ(back[1], "/scsi0/mylib/lib0000a.ps");
    EXPECT_EQ(cursor, 0) << "the end puts the cursor back";
    EXPECT_EQ(GetNextResourceFile(-1, path, &cursor), 0);
    EXPECT_LT(GetNextResourceFile(9000, path, &cursor), 0) << "no such job";
}

TEST_F(JobResourcesTest, ASeventeenthResourceIsRefused)
{
    int job = PQMCreateJob(1, 2);
    ASSERT_GE(job, 0);
    JobResourceList list;
    char path[kResPathSize];
    for (long n = 0; n < 16; ++n)
        RememberResQuery(&list, ResourceFilePath("/scsi0/mylib", n, path), job);
    testing::internal::CaptureStdout();
    RememberResQuery(&list, ResourceFilePath("/scsi0/mylib", 16, path), job);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RememberResQuery: Too many resources\n");
    EXPECT_EQ(list.count, 16);
    JOBINFO r;
    ASSERT_EQ(PQMReadJobRecord(job, &r), NoError);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r.resources[i], i);
}

// What HandleResource writes of a job given as the blocks.
std::string written(const std::vector<std::string>& blocks)
{
    FileStream* f = FileStream::open("/scsi0/out.ps", "w");
    EXPECT_NE(f, nullptr);
    ExitServerSkip state;
    for (const std::string& b : blocks)
        EXPECT_EQ(HandleResource(&state, b.data(), int(b.size()), f), 0);
    FileStream::close(f);
    FileStream* in = FileStream::open("/scsi0/out.ps", "r");
    std::string text;
    for (int c; (c = in->getc()) >= 0;)
        text.push_back(char(c));
    FileStream::close(in);
    return text;
}

TEST_F(JobResourcesTest, ExitServerSectionsAreLeftOutAcrossBlocks)
{
    const std::string head = "%!PS-Adobe-3.0 ExitServer\n";
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::string out;
    };
    const Case cases[] = {
        {"a resource job is written whole", {"%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginExitServer: 0\n", "x"},
         "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginExitServer: 0\nx"},
        {"the section within one block", {head + "A%%BeginExitServer: 0\nserverdict begin 0 exitserver\n%%EndExitServer\nB"},
         head + "A\nB"},
        {"the section ends in the next block",
         {head + "A%%BeginExitServer: 0\nsecret", "more\n%%EndExitServer\nB", "C"}, head + "A\nBC"},
        {"the end marker split between blocks", {head + "%%BeginExitServer: 0\n..%%EndExit", "Server\nrest"},
         head + "\nrest"},
        {"three percent signs: found at the second",
         {head + "%%BeginExitServer: 0\n", "x%%%EndExitServer tail"}, head + " tail"},
        {"short blocks inside the section", {head + "%%BeginExitServer: 0\n", "ab", "%%End", "Exit", "Server!", "z"},
         head + "!z"},
        {"no end: the rest is left out", {head + "keep%%BeginExitServer: 0\n", "gone", "gone too"}, head + "keep"},
        {"empty blocks change nothing", {"", head + "x", ""}, head + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(written(c.blocks), c.out);
    }
}

// The library resources a print document names, read from the document's
// file wherever its reads cut it: LF, CR and CR LF line ends, a naming line
// across the boundary of two reads, a line too long for a comment and a
// naming keyword that does not begin its line name nothing.
TEST_F(JobResourcesTest, ADocumentsNamedResourcesAreFoundWhereverItsLinesEnd)
{
    char dir[kResPathSize], index[kResPathSize], path[kResPathSize];
    MakePSIndexFile(RESLibraryDir(dir), index);
    const char* const names[] = {"Across", "ByCR", "ByCRLF", "Last"};
    for (long n = 0; n < 4; ++n) {
        put("mylib/" + std::string(ResourceFilePath("", n, path) + 1),
            "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font " + std::string(names[n]) + "\n%%EndResource\n");
        ASSERT_EQ(RESAddResourceFile(ResourceFilePath(dir, n, path), index), 1);
    }
    // The first naming line begins 20 bytes before the second 64 KB read.
    std::string document = "%!PS-Adobe-3.0\n";
    while (document.size() < 65536 - 20)
        document += std::string(std::min<std::size_t>(99, 65536 - 20 - document.size() - 1), 'x') + "\n";
    document += "%%IncludeResource: font Across\n";
    document += "%%" + std::string(300, ' ') + "IncludeResource: font Last\n"; // no comment of interest
    document += "  %%IncludeResource: font Last\n";
    document += "%%IncludeFont: ByCR\r%%?BeginFontQuery: ByCRLF NotThere\r\n%%?EndFontQuery: *\r\n";
    document += "%%IncludeResource: font Last"; // no line end at all
    put("doc.ps", document);
    int job = PQMCreateJob(1, 2);
    ASSERT_GE(job, 0);
    JobResourceList list;
    FileStream* f = FileStream::open("/scsi0/doc.ps", "r");
    ASSERT_NE(f, nullptr);
    RESRememberNamedResources(f, &list, job);
    FileStream::close(f);
    std::vector<std::string> sent;
    int cursor = 0;
    while (GetNextResourceFile(job, path, &cursor) == 1)
        sent.push_back(path);
    EXPECT_EQ(sent, (std::vector<std::string>{"/scsi0/mylib/lib00000.ps", "/scsi0/mylib/lib00001.ps",
                                              "/scsi0/mylib/lib00002.ps", "/scsi0/mylib/lib00003.ps"}));
}

// The files a document sends before it, as the despooler asks for them.
std::vector<std::string> namedFiles(const std::string& document)
{
    int job = PQMCreateJob(1, 2);
    EXPECT_GE(job, 0);
    JobResourceList list;
    FileStream* f = FileStream::open("/scsi0/doc.ps", "w");
    f->write(document.data(), 1, document.size());
    FileStream::close(f);
    f = FileStream::open("/scsi0/doc.ps", "r");
    RESRememberNamedResources(f, &list, job);
    FileStream::close(f);
    std::vector<std::string> sent;
    char path[kResPathSize];
    int cursor = 0;
    while (GetNextResourceFile(job, path, &cursor) == 1)
        sent.push_back(std::string(path).substr(std::string("/scsi0/mylib/").size()));
    PQMDestroyJob(job);
    return sent;
}

// Every comment that names resources a document needs serves them as
// "%%IncludeResource:" does, every name of its line and of the "%%+" lines
// that continue it, however many and however long the line: the
// document's lists of needed resources and fonts (a ProcSet's name with
// its version and revision), a font query, and a library resource after
// hundreds of other names.  A "%%+" line after any other line continues
// nothing, and a font a document only finds by name is not served.
TEST_F(JobResourcesTest, EveryNameADocumentGivesIsServed)
{
    char dir[kResPathSize], index[kResPathSize], path[kResPathSize];
    MakePSIndexFile(RESLibraryDir(dir), index);
    const char* const fonts[] = {"NeedF", "OldF", "DocF", "QueryF", "LastF", "LongF"};
    long n = 0;
    for (const char* font : fonts) {
        put("mylib/" + std::string(ResourceFilePath("", n, path) + 1),
            "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font " + std::string(font) + "\n%%EndResource\n");
        ASSERT_EQ(RESAddResourceFile(ResourceFilePath(dir, n++, path), index), 1);
    }
    for (const char* version : {"1 0", "2 0"}) {
        put("mylib/" + std::string(ResourceFilePath("", n, path) + 1),
            "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset NeedP " + std::string(version) +
                "\n%%EndResource\n");
        ASSERT_EQ(RESAddResourceFile(ResourceFilePath(dir, n++, path), index), 1);
    }
    std::string unknown300;
    for (int i = 0; i < 300; ++i)
        unknown300 += "%%IncludeResource: font Unknown" + std::to_string(i) + "\n";
    std::string longLine = "%%DocumentNeededFonts:";
    while (longLine.size() < 70000)
        longLine += " Unknown" + std::to_string(longLine.size());
    std::string query41 = "%%?BeginFontQuery:";
    for (int i = 0; i < 40; ++i)
        query41 += " Q" + std::to_string(i);
    struct Case {
        std::string document;
        std::vector<std::string> sent;
    } cases[] = {
        {"%!PS-Adobe-3.0\n%%DocumentNeededResources: font Times-Roman NeedF\n%%+ procset NeedP 2 0\n%%+ font QueryF\n"
         "%%EndComments\n",
         {"lib00000.ps", "lib00007.ps", "lib00003.ps"}},
        {"%!PS-Adobe-3.0\n%%DocumentNeededResources: procset Missing 1 0 NeedP 1 0 font OldF\n",
         {"lib00006.ps", "lib00001.ps"}},
        {"%!PS-Adobe-3.0\n%%DocumentNeededResources: procset NeedP\n%%+ Missing 3 font\n%%+ DocF\n",
         {"lib00006.ps", "lib00002.ps"}},
        {"%!PS-Adobe-3.0\n%%DocumentNeededFonts: Courier\n%%+ OldF DocF\n", {"lib00001.ps", "lib00002.ps"}},
        {"%!PS-Adobe-2.0\r\n%%DocumentFonts: DocF\r\n%%+ NeedF\r\n", {"lib00002.ps", "lib00000.ps"}},
        {"%!PS-Adobe-3.0\n%%?BeginFontQuery: Courier\n%%+ QueryF\n%%?EndFontQuery: *\n", {"lib00003.ps"}},
        {"%!PS-Adobe-3.0\n" + query41 + " LastF\n%%?EndFontQuery: *\n", {"lib00004.ps"}},
        {"%!PS-Adobe-3.0\n%%Title: x\n%%+ NeedF\n%%DocumentFonts: OldF\nshowpage\n%%+ DocF\n", {"lib00001.ps"}},
        {"%!PS-Adobe-3.0\n" + unknown300 + "%%IncludeResource: font LastF\n", {"lib00004.ps"}},
        {"%!PS-Adobe-3.0\n" + longLine + " LongF\n%%+ " + std::string(300, 'x') + " NeedF\n",
         {"lib00005.ps", "lib00000.ps"}},
        {"%!PS\n/NeedF findfont 12 scalefont setfont\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(namedFiles(c.document), c.sent) << c.document.substr(0, 200);
}

} // namespace
} // namespace jobResourcesTest
