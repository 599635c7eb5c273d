// File objects, the standard files and the file operators, run as PostScript.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "fileFixture.h"
#include "interp/streams/openFiles.h"
#include "interp/top/package.h"

namespace fileOpsTest {
namespace {

using FileOpsTest = FileHarness;

TEST_F(FileOpsTest, WritesReadsBackListsRenamesAndDeletesAFile)
{
    PSRun r = run("(notes.txt) (w) file dup (hello) writestring closefile "
                  "(notes.txt) (r) file 10 string readstring");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(hello) false");
    EXPECT_EQ(hostText("notes.txt"), "hello");

    run("clear");
    r = run("(*.txt) {note} 100 string filenameforall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(notes(), std::vector<std::string>{"notes.txt"});

    r = run("(notes.txt) (kept.txt) renamefile (kept.txt) status (notes.txt) status");
    EXPECT_EQ(r.error, "");
    // pages bytes referenced created true, then false for the old name.
    ASSERT_EQ(std::count(r.stack.begin(), r.stack.end(), ' '), 5);
    EXPECT_EQ(r.stack.substr(0, 4), "1 5 ");
    EXPECT_EQ(r.stack.substr(r.stack.size() - 10), "true false");
    EXPECT_FALSE(std::filesystem::exists(host("notes.txt")));
    EXPECT_EQ(hostText("kept.txt"), "hello");

    r = run("clear (kept.txt) deletefile (kept.txt) status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "false");
    EXPECT_FALSE(std::filesystem::exists(host("kept.txt")));

    r = run("clear (kept.txt) deletefile");
    EXPECT_EQ(r.error, "undefinedfilename");
    r = run("clear (nothing.txt) (r) file");
    EXPECT_EQ(r.error, "undefinedfilename");
}

TEST_F(FileOpsTest, NamesThatLeaveTheDiskAreRefused)
{
    put("inside.txt", "x");
    struct Case {
        const char* program;
        const char* error;
    };
    const Case cases[] = {
        {"(../escape.txt) (w) file", "invalidfileaccess"},
        {"(sub/../../escape.txt) (w) file", "invalidfileaccess"},
        {"(/etc/passwd) (r) file", "invalidfileaccess"},
        {"(%disk0%/etc/passwd) (r) file", "invalidfileaccess"},
        {"(%os%../escape.txt) (w) file", "invalidfileaccess"},
        {"(%os%/etc/passwd) (r) file", "invalidfileaccess"},
        {"(C:escape.txt) (w) file", "invalidfileaccess"},
        {"(..\\\\escape.txt) (w) file", "invalidfileaccess"},
        {"(../inside.txt) deletefile", "invalidfileaccess"},
        {"(inside.txt) (../moved.txt) renamefile", "invalidfileaccess"},
        {"(../*) {note} 100 string filenameforall", "invalidfileaccess"},
    };
    for (const Case& c : cases) {
        PSRun r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        run("clear");
    }
    EXPECT_TRUE(notes().empty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "disk" / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "disk" / "moved.txt"));
    EXPECT_EQ(hostText("inside.txt"), "x");
    // status answers false rather than raising.
    EXPECT_EQ(run("(../inside.txt) status").stack, "false");
}

TEST_F(FileOpsTest, ClosingOneCopyMakesEveryCopyStale)
{
    put("data", "abc");
    PSRun r = run("(data) (r) file dup dup closefile dup status exch read");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "-file- false false");
    r = run("clear (out) (w) file dup closefile 65 write");
    EXPECT_EQ(r.error, "ioerror");
    // A closed node is reused, and the old objects stay stale.
    r = run("clear (data) (r) file dup closefile (data) (r) file status exch status");
    EXPECT_EQ(r.stack, "true false");
}

TEST_F(FileOpsTest, ReadAtEndOfDataClosesTheFile)
{
    put("one", "Z");
    PSRun r = run("(one) (r) file /f exch def f read f read f status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "90 true false false");
}

TEST_F(FileOpsTest, AccessStringsAndStandardNames)
{
    put("data", "abc");
    PSRun r = run("(data) (rxxxxxxxxxxxxxxxxxxxxxxxx) file status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "true");
    r = run("clear (data) (rxxxxxxxxxxxxxxxxxxxxxxxxx) file");
    EXPECT_EQ(r.error, "invalidfileaccess");
    r = run("clear (data) (q) file");
    EXPECT_EQ(r.error, "invalidfileaccess");
    r = run("clear (%stdin) (w) file");
    EXPECT_EQ(r.error, "invalidfileaccess");
    r = run("clear (%stdout) (r) file");
    EXPECT_EQ(r.error, "invalidfileaccess");

    run("clear (%stdout) (w) file (%stdout) (w) file");
    PSObject a = *stackIndex(operandStack, 0), b = *stackIndex(operandStack, 1);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(objectLength(a), objectLength(b));
    EXPECT_EQ(jobState->stdoutFile.value, a.value);
}

TEST_F(FileOpsTest, ClosingASharedStandardInputOnlyDetachesIt)
{
    const char text[] = "xyz";
    stdinStream = stringStreamOpen(3, reinterpret_cast<const std::uint8_t*>(text));
    stdinStream->flags |= kStreamShared;
    PSRun r = run("(%stdin) (r) file dup read pop exch dup closefile status "
                  "(%stdin) (r) file dup status exch read");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "120 false true 121 true");
}

TEST_F(FileOpsTest, ReadlineLineEnds)
{
    put("lines", "ab\r\ncd");
    PSRun r = run("(lines) (r) file /f exch def f 10 string readline f 10 string readline");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(ab) true (cd) false");

    put("long", "abc\n");
    r = run("clear (long) (r) file /f exch def f 1 string readline");
    EXPECT_EQ(r.error, "rangecheck");
    r = run("clear f read");
    EXPECT_EQ(r.stack, "98 true");

    r = run("clear f 0 string readline");
    EXPECT_EQ(r.error, "rangecheck");
}

// A stream that hands out its data in chunks, one per fill; between chunks
// nothing is waiting.
struct ChunkStream {
    static std::deque<std::string>& chunks()
    {
        static std::deque<std::string> q;
        return q;
    }
    static std::string& current()
    {
        static std::string s;
        return s;
    }
    static int fill(StreamRecord* s)
    {
        if (chunks().empty()) {
            s->count = 0;
            s->flags |= kStreamAtEof;
            return -1;
        }
        current() = chunks().front();
        chunks().pop_front();
        s->base = reinterpret_cast<std::uint8_t*>(current().data());
        s->ptr = s->base + 1;
        s->count = std::int32_t(current().size()) - 1;
        return s->base[0];
    }
    static int available(StreamRecord* s)
    {
        if (s->count > 0)
            return s->count;
        return chunks().empty() ? -1 : 0;
    }
    static int closeNothing(StreamRecord* s)
    {
        streamFree(s);
        return 0;
    }
};

const StreamClass chunkClass = {
    ChunkStream::fill, streamProcUnsupported, streamReadItems, streamProcNothing, streamUngetc,
    streamProcUnsupported, ChunkStream::closeNothing, ChunkStream::available, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcNothing, "Chunks",
};

TEST_F(FileOpsTest, ReadlineDropsAnLFThatArrivesLater)
{
    ChunkStream::chunks() = {"ab\r", "\ncd"};
    StreamRecord* s = streamAlloc(&chunkClass, 0);
    s->flags = kStreamReadable;
    PSObject f;
    fileObjectFromStream(s, false, &f);
    def("f", f);
    PSRun r = run("f 10 string readline f bytesavailable f read");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(ab) true 0 99 true");
    EXPECT_EQ(s->streamClass, &chunkClass);
}

TEST_F(FileOpsTest, HexadecimalReadingAndWriting)
{
    put("hex", "4a 4B zz 6");
    PSRun r = run("(hex) (r) file 4 string readhexstring exch");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.stack, "false (JK`)");

    r = run("clear (out) (w) file dup <AB01> writehexstring dup 256 write dup -1 write closefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("out"), std::string("ab01") + '\0' + '\xFF');

    // The strict form stops at the first byte that is neither a digit nor
    // white space, and gives it back.
    const char text[] = "4 1\n42x43";
    StreamRecord* s = stringStreamOpen(9, reinterpret_cast<const std::uint8_t*>(text));
    std::uint8_t out[8] = {};
    EXPECT_EQ(streamReadHex(s, out, 8, true), 2);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0x42);
    EXPECT_EQ(streamGetc(s), 'x');
    s->streamClass->close(s);
}

TEST_F(FileOpsTest, StringOperandsNeedTheirAccess)
{
    put("data", "abc");
    PSRun r = run("(data) (r) file (xyz) (w) file");
    EXPECT_EQ(r.error, "");
    r = run("clear (data) (r) file 65 write");
    EXPECT_EQ(r.error, "invalidaccess");
    r = run("clear (out2) (w) file read");
    EXPECT_EQ(r.error, "invalidaccess");
    r = run("clear (out2) (w) file bytesavailable");
    EXPECT_EQ(r.error, "invalidaccess");
    r = run("clear 5 status");
    EXPECT_EQ(r.error, "typecheck");
}

TEST_F(FileOpsTest, PrintAndFlushGoToStandardOutput)
{
    PSRun r = run("(one ) print (%stdout) (w) file (two) writestring flush");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(hostText("stdout.log"), "one two");
}

TEST_F(FileOpsTest, CurrentfileReadsTheRestOfTheJob)
{
    const char job[] = "currentfile 40 string readline\nthe rest of the job\npop 7";
    stdinStream = stringStreamOpen(std::uint32_t(std::strlen(job)), reinterpret_cast<const std::uint8_t*>(job));
    stdinStream->flags |= kStreamShared;
    PSRun r = run("(%stdin) (r) file cvx exec");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(the rest of the job) 7");

    // Outside any file, currentfile gives a file that is already stale.
    r = run("clear currentfile status");
    EXPECT_EQ(r.stack, "false");
}

TEST_F(FileOpsTest, ExecutableDiskFileRunsAndIsClosedAtItsEnd)
{
    put("prog.ps", "1 2 add currentfile");
    PSRun r = run("(prog.ps) (r) file cvx exec status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "3 false");
}

TEST_F(FileOpsTest, RestoreClosesFilesOpenedAfterTheSave)
{
    // The file's only reference goes with the save level; restore closes
    // its stream, which writes out what was buffered.
    PSRun r = run("save (late) (w) file (x) writestring restore");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "");
    EXPECT_EQ(hostText("late"), "x");
    // A file opened before the save survives it.
    r = run("(early) (w) file save restore status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "true");
}

// A job that opens files until one fails stops at its share of the
// board's open files with ioerror: the files the kept-open table holds
// parked for the fonts give way to it, and what the job opened beside its
// standard files (the harness's two logs) is all it holds.  Once they are
// dropped and collected, the share is whole again.
TEST_F(FileOpsTest, AJobOpeningFilesUntilOneFailsStopsAtItsShareWithIoerror)
{
    for (const char* font : {"font1", "font2", "font3"}) {
        put(font, "%!FontType1");
        StreamRecord* s = openFileCacheGet(font, "r", unixStreamOpen);
        ASSERT_NE(s, nullptr);
        s->streamClass->close(s); // parked, its file still open
    }
    EXPECT_EQ(openFilesHeld(), 3u);
    const int logs = os_jobFilesHeld();
    EXPECT_EQ(logs, 2 + 3);

    std::string program;
    for (int i = 0; i < 2 * kOsJobFileShare; ++i)
        program += "(f" + std::to_string(i) + ") (w) file ";
    PSRun r = run(program.c_str());
    EXPECT_EQ(r.error, "ioerror");
    // The files opened, then the failed operator's operands and name.
    std::size_t files = 0;
    for (std::size_t at = r.stack.find("-file- "); at != std::string::npos; at = r.stack.find("-file- ", at + 1))
        ++files;
    EXPECT_NE(r.stack.find(") (w) --file--"), std::string::npos) << r.stack;
    EXPECT_EQ(files, static_cast<std::size_t>(kOsJobFileShare - 2)) << r.stack;
    EXPECT_EQ(openFilesHeld(), 0u) << "the parked font files gave way";
    EXPECT_EQ(os_jobFilesHeld(), kOsJobFileShare);

    run("clear");
    gcCollectGlobal();
    EXPECT_EQ(os_jobFilesHeld(), 2);
    r = run("(again) (w) file status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "true");
}

TEST_F(FileOpsTest, CollectionClosesUnreachedFilesAndKeepsTheStandardOnes)
{
    PSRun r = run("(gone) (w) file (y) writestring (kept) (w) file /k exch def");
    EXPECT_EQ(r.error, "");
    gcCollectGlobal();
    EXPECT_EQ(hostText("gone"), "y");
    EXPECT_TRUE(fileObjectValid(stderrFileObject));
    r = run("k status");
    EXPECT_EQ(r.stack, "true");
}

TEST_F(FileOpsTest, ANewInterpreterAfterEveryStreamWasClosedKeepsItsStandardStreams)
{
    // A host ends the interpreter: every stream is closed, the standard
    // ones with the rest, and its memory goes.
    streamsCloseAll();
    EXPECT_EQ(stdinStream, nullptr);
    EXPECT_EQ(stdoutStream, nullptr);
    EXPECT_EQ(stderrStream, nullptr);
    PSHarness::TearDown();
    PSHarness::SetUp();
    gcPackageInit(1);
    // The next interpreter's boot starts the file package before the host
    // has made its new streams; then the host makes them and starts it.
    filePackageStart(0);
    filePackageStart(1);
    stdoutStream = unixStreamOpen("stdout.log", "w");
    stderrStream = unixStreamOpen("stderr.log", "w");
    ASSERT_NE(stdoutStream, nullptr);
    ASSERT_NE(stderrStream, nullptr);
    const StreamClass* outClass = stdoutStream->streamClass;
    const StreamClass* errClass = stderrStream->streamClass;
    filePackageStart(1);
    // No file object the boot made may hold the new streams: collecting it
    // would close them under the standard files.
    gcCollectGlobal();
    gcCollectGlobal();
    EXPECT_EQ(stdoutStream->streamClass, outClass);
    EXPECT_EQ(stderrStream->streamClass, errClass);
    EXPECT_EQ(fileObjectStream(stderrFileObject), stderrStream);
    PSRun r = run("(out) print flush (%stderr) (w) file dup (err) writestring flushfile");
    EXPECT_EQ(r.error, "");
}

TEST_F(FileOpsTest, SetstdioSwitchesTheJobsStandardFiles)
{
    put("in", "q");
    PSRun r = run("(in) (r) file (sw) (w) file @stdioswitch (printed) print flush (%stdin) (r) file read");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "113 true");
    EXPECT_EQ(hostText("sw"), "printed");
}

TEST_F(FileOpsTest, FilePositions)
{
    put("pos", "0123456789");
    PSRun r = run("(pos) (r) file /f exch def f 3 string readstring pop pop f fileposition "
                  "f 7 setfileposition f read pop f fileposition");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "3 55 8");
}

TEST_F(FileOpsTest, UpdateModeReadsAndWritesAtOnePosition)
{
    // Each program works on the file "u" holding 0123456789 (or on a new
    // one for w+) and closes it; the file then holds `file`.
    struct Case {
        const char* program;
        const char* stack;
        const char* file;
    };
    const Case cases[] = {
        // A write after a read lands where the reading stopped, with a
        // flushfile between or without.
        {"(u) (r+) file dup read pop pop dup (Y) writestring closefile", "", "0Y23456789"},
        {"(u) (r+) file dup read pop pop dup flushfile dup (Y) writestring closefile", "",
         "0Y23456789"},
        {"(u) (r+) file dup 3 string readstring pop pop dup 89 write closefile", "", "012Y456789"},
        {"(u) (r+) file dup 10 string readstring pop pop dup (Y) writestring closefile", "",
         "0123456789Y"},
        {"(u) (w+) file dup (abcdef) writestring dup 0 setfileposition dup read pop exch "
         "dup (Y) writestring dup fileposition exch closefile",
         "97 2", "aYcdef"},
        // Appending, a write lands at the end wherever the position stood.
        {"(u) (a+) file dup 0 setfileposition dup read pop exch dup (Y) writestring closefile",
         "48", "0123456789Y"},
        {"(u) (a+) file dup 3 setfileposition dup (Y) writestring dup 0 setfileposition "
         "dup 11 string readstring pop exch closefile",
         "(0123456789Y)", "0123456789Y"},
        {"(u) (a) file dup 0 setfileposition dup (Y) writestring closefile", "", "0123456789Y"},
        {"(n) (a+) file dup (AB) writestring dup 0 setfileposition dup read pop exch "
         "dup (C) writestring closefile (n) (r) file dup 3 string readstring pop exch closefile",
         "65 (ABC)", "0123456789"},
        // A read after a write sees the file after what was written.
        {"(u) (r+) file dup (AB) writestring dup read pop exch dup fileposition exch "
         "dup bytesavailable exch dup 3 string readstring pop exch closefile",
         "50 3 7 (345)", "AB23456789"},
        {"(u) (r+) file dup (AB) writestring dup 0 setfileposition dup 4 string readstring pop "
         "exch closefile",
         "(AB23)", "AB23456789"},
        // A line ended by CR alone: the byte after it, looked at and given
        // back, is where the write lands.
        {"(u) (w) file dup (ab\\rcd) writestring closefile "
         "(u) (r+) file dup 9 string readline pop pop dup (Y) writestring dup 0 setfileposition "
         "dup 9 string readstring pop exch closefile",
         "(ab\rYd)", "ab\rYd"},
    };
    for (const Case& c : cases) {
        put("u", "0123456789");
        PSRun r = run(c.program);
        EXPECT_EQ(r.error, "") << c.program;
        EXPECT_EQ(r.stack, c.stack) << c.program;
        EXPECT_EQ(hostText("u"), c.file) << c.program;
        run("clear");
    }
}

TEST_F(FileOpsTest, PositionAndBytesAvailableAfterAWriteAgreeWithTheFile)
{
    // Each program works on the file "u" holding 0123456789, ends with a
    // write still in the stream's buffer and leaves the file object on the
    // stack.  The position and the bytes available are asked before and
    // after a flushfile that does not move: both times they must name the
    // byte after the one just written, as it lies in the file.
    struct Case {
        const char* program;
        int position;
        int available;
        const char* file;
    };
    const Case cases[] = {
        // Writing over the middle of a file.
        {"(u) (r+) file dup (AB) writestring", 2, 8, "AB23456789"},
        {"(u) (r+) file dup 2 setfileposition dup (AB) writestring", 4, 6, "01AB456789"},
        {"(u) (r+) file dup read pop pop dup (AB) writestring", 3, 7, "0AB3456789"},
        {"(u) (r+) file dup (AB) writestring dup read pop pop dup (C) writestring", 4, 6,
         "AB2C456789"},
        {"(u) (r+) file dup (AB) writestring dup 5 setfileposition dup (C) writestring", 6, 4,
         "AB234C6789"},
        {"(u) (w+) file dup (abcdef) writestring dup 2 setfileposition dup (X) writestring", 3, 3,
         "abXdef"},
        {"(u) (r+) file dup 8 setfileposition dup (ABCD) writestring", 12, 0, "01234567ABCD"},
        // Appending: the bytes go to the end wherever the position stood.
        {"(u) (a+) file dup 2 setfileposition dup read pop pop dup (A) writestring", 11, 0,
         "0123456789A"},
        {"(u) (a+) file dup 2 setfileposition dup (AB) writestring", 12, 0, "0123456789AB"},
        {"(u) (a+) file dup (A) writestring dup 0 setfileposition dup read pop pop "
         "dup (B) writestring",
         12, 0, "0123456789AB"},
    };
    for (const Case& c : cases) {
        put("u", "0123456789");
        const std::string program = std::string(c.program) +
                                    " dup fileposition exch dup bytesavailable exch dup flushfile "
                                    "dup fileposition exch dup bytesavailable exch closefile";
        PSRun r = run(program.c_str());
        EXPECT_EQ(r.error, "") << c.program;
        const std::string both = std::to_string(c.position) + " " + std::to_string(c.available);
        EXPECT_EQ(r.stack, both + " " + both) << c.program;
        EXPECT_EQ(hostText("u"), c.file) << c.program;
        run("clear");
    }
    // The plain append stream (no reading, so no bytesavailable).
    put("u", "0123456789");
    PSRun r = run("(u) (a) file dup 2 setfileposition dup (AB) writestring dup fileposition exch "
                  "dup flushfile dup fileposition exch closefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "12 12");
    EXPECT_EQ(hostText("u"), "0123456789AB");
}

}  // namespace

namespace {

TEST_F(FileOpsTest, RegistrationDefinesTheOperatorsInTheCurrentDictionary)
{
    fileOperatorsRegister();
    PSRun r = run("/readline load /devstatus load (reg) (w) file status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "--readline-- --devstatus-- true");
}

}  // namespace
} // namespace fileOpsTest
