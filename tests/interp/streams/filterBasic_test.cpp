// Tests of the filter framework and the ASCII, run-length, null and subfile
// filters: decoding and encoding tables, every truncation of valid data,
// bad data after the good bytes, the procedure source and target, closing,
// the end of file seen after the last byte, and the operand checks.
#include <random>
#include <string>

#include "filterFixture.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/polymorphic.h"
#include "interp/streams/cryptStream.h"

namespace filterBasicTest {
namespace {

using namespace std::string_literals;

// Runs short PostScript programs that build filters over strings, files and procedures, then
// compares the operand stack printed as text, the error name, the decoded or encoded bytes, or the
// disk file left behind. The fixture adds the few operators those programs need beyond the
// harness's own; << only pushes a mark, and >> gathers what lies above it into a dictionary. Names
// defined by one run and operands it leaves are still there for the next, so tests pass objects in
// with def and clear the stack between programs.
class FilterTest : public FilterHarness {
protected:
    void SetUp() override
    {
        FilterHarness::SetUp();
        defineOperator("length", lengthOp);
        defineOperator("get", getOp);
        defineOperator("<<", opStackPushMark);
        defineOperator(">>", dictMarkToDictOp);
    }
};

struct DecodeCase {
    const char* program;
    std::string input;
    std::string output;
    // True when the data ends in a read failure rather than a normal end; output still lists the
    // bytes delivered before it.
    bool error;
};

TEST_F(FilterTest, DecodersGiveTheGoodBytesThenTheirEnd)
{
    // Worked rows: a lone hex digit is padded with 0, so "4>" gives 0x40. In base 85, 87cUR is
    // "Hell" and the two digits DZ give one more byte, but a single left-over digit encodes
    // nothing and is bad data. s8W-! is exactly 2^32 - 1, and raising its last digit by one to
    // s8W-" overflows. A run-length byte of 254 means 257 - 254 = 3 copies, and 2 means three
    // literal bytes. Missing end marks are accepted; a piece cut short is not.
    const DecodeCase cases[] = {
        {"/ASCIIHexDecode filter", "48656c6c6f>", "Hello", false},
        {"/ASCIIHexDecode filter", "4>", "\x40", false},
        {"/ASCIIHexDecode filter", "4 8\t6\n5\r\f6C\0006C>"s, "Hell", false},
        {"/ASCIIHexDecode filter", "4865", "He", false},
        {"/ASCIIHexDecode filter", "4865x66", "He", true},
        {"/ASCIIHexDecode filter", "48\b65>", "H", true},
        {"/ASCIIHexDecode filter", "", "", false},
        {"/ASCII85Decode filter", "87cURDZ~>", "Hello", false},
        {"/ASCII85Decode filter", "z~>", std::string(4, '\0'), false},
        {"/ASCII85Decode filter", "87c\bU\vRDZ~>", "Hello", false},
        {"/ASCII85Decode filter", "87cURDZ", "Hello", false},
        {"/ASCII85Decode filter", "87cURDZz~>", "Hello", true},
        {"/ASCII85Decode filter", "87cURD~>", "Hell", true},
        {"/ASCII85Decode filter", "87cUR\0D~>"s, "Hell", true},
        {"/ASCII85Decode filter", "87cUR~x", "Hell", true},
        // Five digits above 2^32 - 1: bad data, not a wrapped group.
        {"/ASCII85Decode filter", "uuuuu~>", "", true},
        {"/ASCII85Decode filter", "87cURs8W-\"~>", "Hell", true},
        {"/ASCII85Decode filter", "s8W-!~>", "\xFF\xFF\xFF\xFF", false},
        {"/RunLengthDecode filter", bytes({254, 65}), "AAA", false},
        {"/RunLengthDecode filter", bytes({254, 65, 128, 1, 66, 66}), "AAA", false},
        {"/RunLengthDecode filter", bytes({2, 'a', 'b', 'c', 255, 'd', 128}), "abcdd", false},
        {"/RunLengthDecode filter", bytes({5, 'a', 'b'}), "ab", true},
        {"/RunLengthDecode filter", bytes({1, 'a', 'b', 200}), "ab", true},
        {"/SubFileDecode filter", "abc", "abc", false},
    };
    for (const DecodeCase& c : cases) {
        std::string program = std::string(c.program);
        // SubFileDecode needs a count and a string under its name; 0 with an empty string passes
        // everything through.
        if (program.find("SubFile") != std::string::npos)
            program = "0 () " + program;
        Decoded d = decode(c.input, program);
        // Bad data must not make the filter operator itself fail: raised stays empty even in the
        // rows whose error is true.
        EXPECT_EQ(d.raised, "") << c.program << " " << c.input;
        EXPECT_EQ(d.bytes, c.output) << c.program << " " << c.input;
        EXPECT_EQ(d.error, c.error) << c.program << " " << c.input;
    }
}

TEST_F(FilterTest, EncodersWriteTheirFormat)
{
    std::string hex;
    // A line holds 64 digits, which is 32 bytes, so the break comes before the byte with index 32
    // and not after the last one of a full line.
    for (int i = 0; i < 40; ++i)
        hex += i == 32 ? "\n5A" : "5A";
    EXPECT_EQ(encode(std::string(40, '\x5A'), "/ASCIIHexEncode filter"), hex + ">");
    EXPECT_EQ(encode(std::string(4, '\0'), "/ASCII85Encode filter"), "z~>");
    // One byte is padded to FF000000 and written as two digits: 81 and 81, each plus 33, give
    // "rr".
    EXPECT_EQ(encode("\xFF", "/ASCII85Encode filter"), "rr~>");
    // The short form z stands only for a whole group of four zero bytes; three zero bytes are
    // written out as four digits.
    EXPECT_EQ(encode(std::string(3, '\0'), "/ASCII85Encode filter"), "!!!!~>");
    EXPECT_EQ(encode("Hello", "/ASCII85Encode filter"), "87cURDZ~>");
    // The operand is a record length that no run may cross: six equal bytes in records of 3 become
    // two runs of 3 (257 - 3 = 254). With 0 there are no records, and one run of 6 (257 - 6 = 251)
    // covers them.
    EXPECT_EQ(encode(std::string(6, 'x'), "3 /RunLengthEncode filter"), bytes({254, 'x', 254, 'x', 128}));
    EXPECT_EQ(encode(std::string(6, 'x'), "0 /RunLengthEncode filter"), bytes({251, 'x', 128}));
    EXPECT_EQ(encode("abc", "0 /RunLengthEncode filter"), bytes({2, 'a', 'b', 'c', 128}));
    // Closing writes the end mark even when no data came before it.
    EXPECT_EQ(encode("", "/ASCIIHexEncode filter"), ">");
    EXPECT_EQ(encode("any bytes", "/NullEncode filter"), "any bytes");
    // 17 groups: the line breaks before the group that would start at 65.
    std::string lines = encode(std::string(68, '\x01'), "/ASCII85Encode filter");
    // Thirteen groups of five digits fill positions 0 to 64. The bytes are not zero, so no group
    // shrinks to z and shifts the count.
    EXPECT_EQ(lines.find('\n'), 65u);
}

// Data with runs, repeats and literals of every length.
std::string mixedData(std::size_t n, unsigned seed)
{
    // The generator is used directly with a given seed, so a failing size gives the same bytes on
    // the next run.
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        int kind = int(gen() % 4);
        std::size_t len = 1 + gen() % 300;
        char b = char(gen());
        // Kind 0 gives random bytes, 1 a run of one byte, 2 alternating a and b, and 3 the values
        // 0 to 2, which brings short runs and zeros. The second loop condition cuts the last
        // block, so the result has exactly n bytes.
        for (std::size_t i = 0; i < len && s.size() < n; ++i)
            s += kind == 0 ? char(gen()) : kind == 1 ? b : kind == 2 ? char('a' + (i & 1)) : char(gen() % 3);
    }
    return s;
}

// Round trips must give back the data exactly. Truncated input is held to less: decoding must not
// raise when the filter is made, give more bytes than went in, or differ from the data before its
// last few bytes.
TEST_F(FilterTest, EncodedDataDecodesBackAndEveryTruncationGivesAPrefix)
{
    struct Pair {
        const char* encoder;
        const char* decoder;
    };
    // NullEncode has no decoder of its own, so a subfile filter that passes everything reads its
    // output back.
    const Pair pairs[] = {
        {"/ASCIIHexEncode filter", "/ASCIIHexDecode filter"},
        {"/ASCII85Encode filter", "/ASCII85Decode filter"},
        {"0 /RunLengthEncode filter", "/RunLengthDecode filter"},
        {"7 /RunLengthEncode filter", "/RunLengthDecode filter"},
        {"/NullEncode filter", "0 () /SubFileDecode filter"},
    };
    for (const Pair& p : pairs) {
        // The sizes lie around the four-byte base 85 group and around 128, the longest piece one
        // run-length byte can describe, and twice that.
        for (std::size_t n : {0, 1, 3, 4, 5, 127, 128, 129, 255, 256, 257, 3000}) {
            std::string data = mixedData(n, unsigned(n));
            std::string encoded = encode(data, p.encoder);
            Decoded d = decode(encoded, p.decoder);
            EXPECT_FALSE(d.error) << p.encoder << " " << n;
            EXPECT_EQ(d.bytes, data) << p.encoder << " " << n;
        }
        std::string data = mixedData(700, 7);
        std::string encoded = encode(data, p.encoder);
        // The error flag is not checked here, since a cut may fall at a point where the data ends
        // properly or in the middle of a piece.
        for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
            Decoded d = decode(encoded.substr(0, cut), p.decoder);
            ASSERT_EQ(d.raised, "");
            // A cut inside a digit group may leave its last bytes rough.
            ASSERT_LE(d.bytes.size(), data.size()) << p.encoder << " cut " << cut;
            // The last four bytes are left out of the comparison: of 10 decoded bytes the first 6
            // must match. Below four the subtraction would wrap around, hence the test.
            std::size_t sure = d.bytes.size() < 4 ? 0 : d.bytes.size() - 4;
            ASSERT_EQ(d.bytes.substr(0, sure), data.substr(0, sure)) << p.encoder << " cut " << cut;
        }
    }
}

// The data before the n-th occurrence, as the subfile filter passes it.
std::string naiveSubFile(const std::string& data, const std::string& eod, int count, std::size_t* consumed)
{
    // Counts 0 and 1 both look for the first occurrence; they differ only in whether the string
    // itself is passed on.
    int wanted = count == 0 ? 1 : count;
    std::size_t at = 0;
    for (int found = 0; found < wanted; ++found) {
        std::size_t hit = data.find(eod, at);
        // With too few occurrences the whole data passes and the source is used up.
        if (hit == std::string::npos) {
            *consumed = data.size();
            return data;
        }
        // The search goes on after the whole match, so occurrences do not overlap: aaa is found
        // twice in aaaaaa, at 0 and at 3.
        at = hit + eod.size();
    }
    *consumed = at;
    // For x%%EOFy with count 0, at is 6 and the result is "x"; with count 1 it is "x%%EOF". Both
    // consume 6 bytes.
    return data.substr(0, count == 0 ? at - eod.size() : at);
}

// Compares the filter with the plain search above on random data, 20 rounds for each end string.
TEST_F(FilterTest, SubFileStopsAtTheOccurrenceAndLeavesTheSourceJustPastIt)
{
    std::mt19937 gen(3);
    // Most of these strings begin again inside themselves, so a failed match must fall back to a
    // shorter one rather than start over: in aaab, the string aab begins at the second byte.
    const std::string eods[] = {"%%EOF", "abab", "aab", "aaa", "a", "abcabd"};
    for (int round = 0; round < 120; ++round) {
        const std::string& eod = eods[round % 6];
        std::string data;
        std::size_t n = gen() % 700;
        // Letters come from a very small set, so that full and partial matches are frequent.
        for (std::size_t i = 0; i < n; ++i)
            data += eod == "%%EOF" ? "%EOFx"[gen() % 5] : char('a' + gen() % 4);
        int count = int(gen() % 3);
        std::size_t consumed = 0;
        std::string want = naiveSubFile(data, eod, count, &consumed);
        StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
        PSObject file;
        fileObjectFromStream(text, false, &file);
        def("srcfile", file);
        def("eod", bytesObject(eod));
        // Reading srcfile after the filter has ended shows that the filter took nothing beyond the
        // occurrence from its source.
        PSRun r = run(("srcfile " + std::to_string(count) + " eod /SubFileDecode filter readall srcfile readall").c_str());
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.stack, "(" + want + ") (" + data.substr(consumed) + ")") << eod << " " << count << " " << data;
        stackClear(operandStack);
    }
}

TEST_F(FilterTest, SubFileMatchesStringsLongerThan32767Bytes)
{
    // The length exceeds what a signed 16-bit match position could hold.
    std::string eod(33000, 'a');
    std::string data = "x" + eod + "y";
    StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
    PSObject file;
    fileObjectFromStream(text, false, &file);
    def("srcfile", file);
    def("eod", bytesObject(eod));
    // The count 0 drops the end string, so one byte comes through the filter and the y stays in
    // the source.
    PSRun r = run("srcfile 0 eod /SubFileDecode filter readall length srcfile readall");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "1 (y)");
    stackClear(operandStack);
    // A match that fails on its last byte: the 32999 bytes matched so far are data after all and
    // must all be delivered.
    std::string miss = std::string(32999, 'a') + "b";
    Decoded d = decode(miss, "0 eod /SubFileDecode filter");
    EXPECT_EQ(d.bytes, miss);
}

TEST_F(FilterTest, SubFileWithACountPassesExactlyThatManyBytes)
{
    // With an empty end string the count is a number of bytes; a source that is shorter simply
    // ends sooner, as the next check shows.
    EXPECT_EQ(decode("abcdefgh", "3 () /SubFileDecode filter").bytes, "abc");
    EXPECT_EQ(decode("ab", "5 () /SubFileDecode filter").bytes, "ab");
    EXPECT_EQ(decode("x%%EOFy%%EOFz", "0 (%%EOF) /SubFileDecode filter").bytes, "x");
    EXPECT_EQ(decode("x%%EOFy%%EOFz", "1 (%%EOF) /SubFileDecode filter").bytes, "x%%EOF");
    EXPECT_EQ(decode("x%%EOFy%%EOFz", "2 (%%EOF) /SubFileDecode filter").bytes, "x%%EOFy%%EOF");
    // Bad operands are refused by the filter operator itself, so the name appears in raised and
    // not as a read error.
    EXPECT_EQ(decode("x", "-1 () /SubFileDecode filter").raised, "rangecheck");
    EXPECT_EQ(decode("x", "(1) () /SubFileDecode filter").raised, "typecheck");
}

TEST_F(FilterTest, ProcedureSourceEndsAtAnEmptyStringAndFailsOnANonString)
{
    // The procedure counts its calls in n: calls 1 to 3 return 4142, which is "AB", and the fourth
    // returns the empty string. That alone ends the data, with no > in it.
    PSRun r = run("/n 0 def {n 1 add /n exch def n 3 gt {()} {(4142)} ifelse} /ASCIIHexDecode filter readall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(ABABAB)");
    stackClear(operandStack);
    // The pop discards the source that decode supplies, and the procedure takes its place. It
    // returns an integer, which shows up as an error when the filter is read.
    Decoded d = decode("", "pop {42} /ASCIIHexDecode filter");
    EXPECT_EQ(d.bytes, "");
    EXPECT_TRUE(d.error);
}

TEST_F(FilterTest, ProcedureTargetGetsAnEmptyStringFirstAndTheBytesWithFalseAtClose)
{
    collected().clear();
    calls().clear();
    // The flush forces out abc while more may follow, so its flag is true; de is still buffered at
    // the close and goes out with false.
    PSRun r = run("{collect} /NullEncode filter dup (abc) writestring dup flushfile dup (de) writestring closefile");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0], "|true");
    EXPECT_EQ(calls()[1], "abc|true");
    EXPECT_EQ(calls()[2], "de|false");
}

TEST_F(FilterTest, ClosingAFilterClosesItsInternalStreamAndNothingElse)
{
    auto streams = [] {
        int n = 0;
        // The list is circular with streamList as its head, so the walk ends on coming back to it.
        for (ListNode* p = streamList.next; p != &streamList; p = p->next)
            ++n;
        return n;
    };
    // A filter over a string has an internal stream beneath it that no program can reach; unless
    // closing the filter closed it too, the count would stay higher.
    int before = streams();
    PSRun r = run("(41>) /ASCIIHexDecode filter closefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(streams(), before);

    std::string data = "4142>rest";
    StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
    PSObject file;
    fileObjectFromStream(text, false, &file);
    def("srcfile", file);
    // Only the A is read, yet the source then gives 114, the r after the >. By the time the filter
    // is closed, its encoded data has been consumed up to and including the end mark.
    r = run("srcfile /ASCIIHexDecode filter dup read pop exch closefile srcfile status srcfile read pop");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "65 true 114");
}

// CloseSource (a decoder) and CloseTarget (an encoder) true: closing the
// filter closes the file below it too, an encoder's end of data written
// into the file first.  False, missing, or the other direction's key: the
// file stays open.
TEST_F(FilterTest, CloseSourceAndCloseTargetCloseTheFileWithTheFilter)
{
    put("hex", "4142>");
    struct Case {
        // The text between the file and the word filter. The dictionary comes before a count or
        // string operand, as in the SubFileDecode row.
        const char* filter;
        bool reading;
        bool closes;
    };
    const Case cases[] = {
        {"<< /CloseSource true >> /ASCIIHexDecode", true, true},
        {"<< /CloseSource true >> /ASCII85Decode", true, true},
        {"<< /CloseSource true >> /RunLengthDecode", true, true},
        {"<< /CloseSource true >> 0 () /SubFileDecode", true, true},
        {"<< /CloseSource false >> /ASCIIHexDecode", true, false},
        {"<< >> /ASCIIHexDecode", true, false},
        {"/ASCIIHexDecode", true, false},
        {"<< /CloseTarget true >> /ASCIIHexDecode", true, false},
        {"<< /CloseTarget true >> /ASCIIHexEncode", false, true},
        {"<< /CloseTarget true >> /NullEncode", false, true},
        {"<< /CloseTarget true >> 0 /RunLengthEncode", false, true},
        {"<< /CloseTarget false >> /ASCIIHexEncode", false, false},
        {"<< /CloseSource true >> /ASCIIHexEncode", false, false},
    };
    for (const Case& c : cases) {
        const std::string file = c.reading ? "(hex) (r) file" : "(out) (w) file";
        const std::string use = c.reading ? " dup read pop pop" : " dup (AB) writestring";
        // The first dup keeps a copy of the file under the filter, and status asks that copy
        // whether the file is still open.
        PSRun r = run((file + " dup " + c.filter + " filter" + use + " closefile status").c_str());
        EXPECT_EQ(r.error, "") << c.filter;
        EXPECT_EQ(r.stack, c.closes ? "false" : "true") << c.filter;
        // Opening for writing empties the file, so bytes found here come from this case and not
        // from an earlier one.
        if (!c.reading && c.closes) {
            EXPECT_FALSE(hostText("out").empty()) << c.filter << ": nothing reached the file";
        }
        run("{ closefile } forall");
        stackClear(operandStack);
    }
}

// Each filter closes its own source: a chain of filters that all ask for it
// closes down to the file, and a file already closed is no error.
TEST_F(FilterTest, CloseSourceClosesAChainDownToTheFileAndAClosedSourceIsNoError)
{
    // Hexadecimal twice over: the first filter gives 4142, the second AB, so the first byte read
    // is 65.
    put("hex", "34313432>");
    PSRun r = run("(hex) (r) file dup << /CloseSource true >> /ASCIIHexDecode filter "
                  "<< /CloseSource true >> /ASCIIHexDecode filter dup read pop exch closefile exch status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "65 false");
    stackClear(operandStack);
    // The exch puts the file on top, so it is closed first and the filter then finds its source
    // closed already.
    r = run("(hex) (r) file dup << /CloseSource true >> /ASCIIHexDecode filter exch closefile closefile");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "");
    EXPECT_EQ(run("(hex) (r) file << /CloseSource 1 >> /ASCIIHexDecode filter").error, "typecheck");
    stackClear(operandStack);
}

// A job that makes many filters over files it opens, each closed with its
// file, never runs out of its share of open files.
TEST_F(FilterTest, FiltersClosedWithTheirFilesLeaveTheJobsShareOfOpenFiles)
{
    put("f", "41>");
    const int before = os_jobFilesHeld();
    // Three times the share: keeping even one file open per round would run out long before the
    // end. The number at the bottom of the stack counts the completed rounds.
    std::string program = "0 " + std::to_string(3 * kOsJobFileShare) +
                          " { (f) (r) file << /CloseSource true >> /ASCIIHexDecode filter closefile 1 add } repeat";
    PSRun r = run(program.c_str());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, std::to_string(3 * kOsJobFileShare));
    EXPECT_EQ(os_jobFilesHeld(), before);
}

TEST_F(FilterTest, ClosingEveryStreamEndsEachFilterBeforeItsTarget)
{
    // Filters left open when every stream is closed: each encoder's end of
    // data reaches its target (a disk file, a procedure through its internal
    // stream) before the target is closed.
    collected().clear();
    calls().clear();
    // Three encoders are left open: e over a disk file, p over a procedure, and q on top of p, so
    // that p must outlast q.
    PSRun r = run("/e (enc) (w) file /ASCIIHexEncode filter def e (ab) writestring "
                  "/p {collect} /ASCIIHexEncode filter def p (cd) writestring "
                  "/q p 0 /RunLengthEncode filter def q (x) writestring");
    EXPECT_EQ(r.error, "");
    streamsCloseAll();
    EXPECT_TRUE(listEmpty(&streamList));
    EXPECT_EQ(hostText("enc"), "6162>");
    // 6364 is cd from p. Closing q then sends 00 78 80 through p: a literal of one byte, the x,
    // and the run-length end mark. The > of p comes last; had p been closed before q, those three
    // bytes would be missing.
    EXPECT_EQ(collected(), "6364" "007880" ">");
}

TEST_F(FilterTest, AfterTheLastByteBytesAvailableAndStatusSeeTheEnd)
{
    // No third read is made: taking the B must already have found the end, so that -1 and false
    // are answered at once.
    PSRun r = run("(4142>) /ASCIIHexDecode filter dup read pop exch dup read pop exch dup bytesavailable exch status");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "65 66 -1 false");
}

TEST_F(FilterTest, OneByteCanBeGivenBackAtTheEnd)
{
    def("src", bytesObject("41>"));
    PSRun r = run("src /ASCIIHexDecode filter");
    ASSERT_EQ(r.error, "");
    PSObject f;
    opStackPop(&f);
    StreamRecord* s = fileObjectStream(f);
    EXPECT_EQ(streamGetc(s), 0x41);
    // The end is already flagged with the first byte, because the filter has looked ahead to the
    // >. Giving a byte back must still work in that state.
    EXPECT_TRUE(s->flags & kStreamAtEof);
    // The byte given back need not be the one that was read, and there is room for one only, so
    // the second is refused with -1.
    EXPECT_EQ(s->streamClass->ungetc('z', s), 'z');
    EXPECT_EQ(s->streamClass->ungetc('y', s), -1);
    EXPECT_EQ(streamGetc(s), 'z');
    // Taking back the z leads to the end again and not to another read of the data.
    EXPECT_EQ(streamGetc(s), -1);
    fileObjectClose(f, false);
}

TEST_F(FilterTest, BadDataReachesTheReaderAfterEveryGoodByte)
{
    PSRun r = run("/f (4142x) /ASCIIHexDecode filter def f read f read {f read} stopped");
    EXPECT_EQ(r.error, "ioerror");
    // The first 15 characters are the two good bytes with their flags; what the failed read and
    // stopped leave behind them is not compared. The error name is reported although stopped
    // caught it.
    EXPECT_EQ(r.stack.substr(0, 15), "65 true 66 true");
}

TEST_F(FilterTest, OperandsAreChecked)
{
    struct Case {
        const char* program;
        const char* error;
    };
    // Only one dictionary is taken as parameters, so the second one in the first row stands where
    // the source should be. An array made literal by cvlit is no procedure and so no source
    // either.
    const Case cases[] = {
        {"(41) 1 dict 1 dict /ASCIIHexDecode filter", "typecheck"},
        {"42 /ASCIIHexDecode filter", "typecheck"},
        {"(abc) readonly /ASCIIHexEncode filter", "invalidaccess"},
        {"(abc) /NoSuchFilter filter", "undefined"},
        {"{42} cvlit /ASCIIHexDecode filter", "typecheck"},
        {"(abc) 70000 /RunLengthEncode filter", "rangecheck"},
    };
    defineOperator("readonly", [] {
        PSObject o;
        opStackPop(&o);
        objectSetAccess(o, kAccessReadOnly);
        opStackPush(o);
    });
    defineOperator("cvlit", [] {
        PSObject o;
        opStackPop(&o);
        // Clears only the executable bit, so the value stays the same array.
        o.attr &= ~kAttrExecutable;
        opStackPush(o);
    });
    for (const Case& c : cases) {
        PSRun r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        stackClear(operandStack);
    }
    // The accepted form beside the refused ones: a single dictionary, even an empty one, is
    // allowed.
    EXPECT_EQ(run("(41) 1 dict /ASCIIHexDecode filter readall").stack, "(A)");
}

TEST_F(FilterTest, AProcedureInFilterDictRunsInPlaceOfAConstructor)
{
    // Puts the executable name pop42 into FilterDict under Mine. The filter operator then runs it
    // with the (x) still on the stack; the procedure pops that and leaves 42.
    std::string program = std::to_string(kInternalDictPassword) +
                          " internaldict /FilterDict get /Mine /pop42 cvx put (x) /Mine filter";
    def("pop42", proc({"pop", 42}));
    defineOperator("put", putOp);
    PSRun r = run(program.c_str());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "42");
}

TEST_F(FilterTest, WritingPastTheEndOfAStringTargetFails)
{
    // The string has room for three bytes, so the fourth cannot be stored.
    PSRun r = run("/t 3 string def t /NullEncode filter dup (abcd) {writestring} stopped");
    EXPECT_EQ(r.error, "ioerror");
    stackClear(operandStack);
    // An exact fit succeeds, since NullEncode adds no end mark that would need room. The bytes
    // land in t itself.
    r = run("/t 3 string def t /NullEncode filter dup (abc) writestring closefile t");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(abc)");
}

// Builds `program` over the file or string "src" again and again, each time
// over the last: the number of filters made before one was refused (-1 when
// none was), with "src" the top of the chain.
int chainBuilt(PSHarness& h, const char* program, int most)
{
    // The index equals the number of filters accepted so far, which is what a refusal returns.
    for (int i = 0; i < most; ++i) {
        PSRun r = h.run((std::string("src ") + program).c_str());
        if (r.error == "limitcheck") {
            stackClear(operandStack);
            return i;
        }
        EXPECT_EQ(r.error, "") << i;
        PSObject top;
        opStackPop(&top);
        // Only an accepted filter becomes src. After a refusal src is still the last good one, and
        // the callers go on to read or write through it.
        h.def("src", top);
    }
    return -1;
}

TEST_F(FilterTest, ChainsOfFiltersStopAtTheirLimitAndTheDeepestStillPassesItsData)
{
    // Reading, writing and flushing go down a chain one filter at a time on
    // the interpreter's stack: a chain deeper than the limit is refused
    // before it can be used, over a string as over a file.
    def("src", bytesObject("chain"));
    // Ten tries beyond the limit leave room to notice a chain that is never refused. The string at
    // the bottom does not count as a link.
    EXPECT_EQ(chainBuilt(*this, "0 () /SubFileDecode filter", kStreamChainMost + 10), kStreamChainMost);
    EXPECT_EQ(run("src readall").stack, "(chain)");
    stackClear(operandStack);

    std::string data = "4142>";
    StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
    PSObject file;
    fileObjectFromStream(text, false, &file);
    def("src", file);
    // One try that is not refused gives -1. This filter uses one place, so the next call can add
    // only kStreamChainMost - 1 more; the file itself takes none.
    EXPECT_EQ(chainBuilt(*this, "/ASCIIHexDecode filter", 1), -1);
    EXPECT_EQ(chainBuilt(*this, "0 () /SubFileDecode filter", kStreamChainMost + 10), kStreamChainMost - 1);
    EXPECT_EQ(run("src readall").stack, "(AB)");
    stackClear(operandStack);

    // An encoder chain flushes through every level into its string.
    PSRun r = run("/target 8 string def target");
    PSObject target;
    opStackPop(&target);
    def("src", target);
    // (The first NullEncode over a string is the string's own stream.)
    EXPECT_EQ(chainBuilt(*this, "/NullEncode filter", kStreamChainMost + 10), kStreamChainMost + 1);
    // The chain is flushed and not closed, so the bytes can reach the string only by passing
    // through every level.
    r = run("src (flush) writestring src flushfile target");
    EXPECT_EQ(r.error, "");
    // The string has 8 bytes and flush fills 5, so the rest is not compared.
    EXPECT_EQ(r.stack.substr(0, 6), "(flush");
    stackClear(operandStack);

    // A decryption stream is a link of the chain too.
    defineOperator("eexec", eexecOp);
    def("src", bytesObject("chain"));
    // The chain must be exactly full here, so that the one link eexec would add is refused.
    ASSERT_EQ(chainBuilt(*this, "0 () /SubFileDecode filter", kStreamChainMost + 10), kStreamChainMost);
    r = run("src eexec");
    EXPECT_EQ(r.error, "limitcheck");
    stackClear(operandStack);
}

} // namespace

namespace {

// The procedure of f, its string and the source string of g are held by the streams alone once the
// filters are made. A collection that missed them would spoil the later writes and reads.
TEST_F(FilterTest, AttachedObjectsLiveThroughACollection)
{
    collected().clear();
    calls().clear();
    defineOperator("collectgarbage", [] { gcCollectLocal(vm.localSpace); });
    // One collection falls between the flush and the second write, the other after the A was read
    // and before the B, so both filters are caught in the middle of their work.
    PSRun r = run("/f {collect} /NullEncode filter def f (abc) writestring f flushfile collectgarbage "
                  "f (de) writestring f closefile "
                  "/g (4142>) /ASCIIHexDecode filter def g read pop collectgarbage g readall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "65 (B)");
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[2], "de|false");
}

} // namespace
} // namespace filterBasicTest
