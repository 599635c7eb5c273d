// The DSC job check and the comment-line splitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "server/dsc.h"
#include "support/kernelFixture.h"

namespace dscTest {
namespace {

// Checks how the server classifies a job by its first line and how it splits DSC comment lines
// into a keyword and arguments. Tables of cases run through two helpers: `split` drives the
// one-shot splitter and `readWords` the incremental reader, and both check the result's own
// bookkeeping before they hand the words back. The two paths are then compared with each other,
// since they must follow the same rules. The later tests cover state that outlives one call: the
// last keyword kept in a split line, the shared prefixes, and the splitting mode that belongs to
// each task.
struct CheckCase {
    std::string first;
    std::int32_t kind;
    // Both are -1 when the line carries no readable version; one bad half, as in "3.-2", voids the
    // other too.
    int major, minor;
    // A null here means the check must leave the pointer null. Otherwise the text runs to the end
    // of the input, so a line that ends in a newline has it here as well.
    const char* keyword;
    const char* resourceType;
};

TEST(DSCCheckJob, KindsOfJobs)
{
    // The first lines are std::string so that the one with a zero byte inside can give its length;
    // made from a bare literal it would stop at that byte.
    const CheckCase cases[] = {
        {"%!PS-Adobe-3.0 Resource-ProcSet\n", 0x304, 3, 0, "Resource-ProcSet\n", "ProcSet\n"},
        {"%!PS-Adobe-3.0 Resource-Font", 0x303, 3, 0, "Resource-Font", "Font"},
        {"%!PS-Adobe-3.0 Resource-Form", 0x307, 3, 0, "Resource-Form", "Form"},
        {"%!PS-Adobe-3.0 Resource-CMap", 0x300, 3, 0, "Resource-CMap", "CMap"},
        {"%!PS-Adobe-3.0\n%%Title: x\n", 0x100, 3, 0, nullptr, nullptr},
        {"%!PS-Adobe-3.0", 0x100, 3, 0, nullptr, nullptr},
        {"%!PS-Adobe-3.0 EPSF-3.0\n", 0x509, 3, 0, "EPSF-3.0\n", nullptr},
        {"%!PS-Adobe-2.0 Something\n", 0x101, 2, 0, "Something\n", nullptr},
        {"%!PS-Adobe-3.0 Query\n", 0x402, 3, 0, "Query\n", nullptr},
        {"%!ps-adobe-3.0 exitserver\n", 0x200, 3, 0, "exitserver\n", nullptr},
        {"%!PS-Adobe-3.0 VAZ-RPQM-1\n", 0xB00, 3, 0, "VAZ-RPQM-1\n", nullptr},
        {"%!PS-Adobe-3.0 OstelFont-1.0\n", 0x903, 3, 0, "OstelFont-1.0\n", nullptr},
        {"%!PS-Adobe-x\n", 0x100, -1, -1, nullptr, nullptr},
        // A signed version is no version (-1 means none).
        {"%!PS-Adobe--1.0 Query\n", 0x100, -1, -1, nullptr, nullptr},
        {"%!PS-Adobe-3.-2 Query\n", 0x100, -1, -1, nullptr, nullptr},
        {"\x04%!\n", 0x100, -1, -1, nullptr, nullptr},
        {"%!PS-AdobeFont-1.0: Body 001\n", 0x803, 1, 0, nullptr, nullptr},
        {"%!FontType1-1.1 Body\n", 0x803, 1, 1, nullptr, nullptr},
        {"%![MORVOSCAN_VERSION 2]\n", 0xC00, -1, -1, nullptr, nullptr},
        {"%%Morvo diskstatus query\n", 0xC00, -1, -1, nullptr, nullptr},
        {"*% A PPD file\n", 0xA0A, -1, -1, nullptr, nullptr},
        {std::string("\x80\x01\x10\x00", 4), 0x703, -1, -1, nullptr, nullptr},
        {"\xC5\xD0\xD3\xC6 ", 0x609, -1, -1, nullptr, nullptr},
        {"\xc5\xd0\xd3\xe6 ", 0, -1, -1, nullptr, nullptr},
        {"hello", 0, -1, -1, nullptr, nullptr},
    };
    for (const CheckCase& c : cases) {
        DSCJobInfo info;
        // A value no case expects: a check that left the kind unset would otherwise pass by luck,
        // above all where 0 is wanted.
        info.kind = 12345;
        DSCCheckJob(c.first.data(), int(c.first.size()), &info);
        EXPECT_EQ(info.kind, c.kind) << c.first;
        EXPECT_EQ(info.major, c.major) << c.first;
        EXPECT_EQ(info.minor, c.minor) << c.first;
        if (c.keyword) {
            // The assertion leaves the test before a string is built from a null pointer below.
            ASSERT_NE(info.keyword, nullptr) << c.first;
            // The keyword points into the caller's text and is no copy, so the text must outlive
            // the info. In "%!PS-Adobe-3.0 Query\n" it points at offset 15, and the six characters
            // from there to the end are compared.
            EXPECT_EQ(std::string(info.keyword, c.first.data() + c.first.size()), c.keyword) << c.first;
            EXPECT_GE(info.keyword, c.first.data());
        } else {
            EXPECT_EQ(info.keyword, nullptr) << c.first;
        }
        // The resource type also points into the text, nine characters after the keyword, behind
        // "Resource-".
        if (c.resourceType)
            EXPECT_EQ(std::string(info.resourceType, c.first.data() + c.first.size()), c.resourceType) << c.first;
        else
            EXPECT_EQ(info.resourceType, nullptr) << c.first;
    }
}

TEST(DSCCheckJob, NamesOfKinds)
{
    EXPECT_STREQ(JobTypeString(0x304), "Resource-ProcSet");
    EXPECT_STREQ(JobTypeString(0x509), "ASCII-EPSF");
    // A kind with neither half known still gives printable text.
    EXPECT_STREQ(JobTypeString(0x2A33), "Unknown-Unknown");
    EXPECT_STREQ(fmtDirString(0x803), "-----f1");
    // The unknown kind fills the same seven columns as a known one.
    EXPECT_STREQ(fmtDirString(0xC00), "???????");
}

using Words = std::vector<std::string>;

// Gives the keyword followed by the arguments, or no words when the splitter refuses the line. The
// words are copies, so they outlive the local split line; a caller that wants to look at the split
// itself passes `keep`.
Words split(const std::string& line, int mode = kDSCModeDefault, DSCSplitLine* keep = nullptr)
{
    DSCSplitLine local;
    DSCSplitLine& r = keep ? *keep : local;
    const char* key = DSCBufSplitMode(&r, line.data(), int(line.size()), mode);
    if (!key)
        return {};
    Words w{key};
    // Two char pointers are compared as addresses here: the accessor must return the very keyword
    // the split returned.
    EXPECT_EQ(DSCGetKeyword(&r), key);
    for (int i = 0; i < DSCArgCount(&r); ++i)
        w.emplace_back(DSCGetArg(&r, i));
    // One past the last argument must read as null, and the word array itself is closed by a null,
    // so a reader may walk it without the count.
    EXPECT_EQ(DSCGetArg(&r, DSCArgCount(&r)), nullptr);
    EXPECT_EQ(r.words[r.count], nullptr);
    return w;
}

TEST(DSCBufSplit, LinesIntoKeywordAndArguments)
{
    struct Case {
        std::string line;
        // As the cases show, 8 turns the font and procset comments into resource comments, 1
        // strips the outer parentheses, and 4 resolves backslash escapes: "(c\101\n)" under 1|4
        // gives "cA" and a newline. With 1 alone the backslash stays, yet an escaped parenthesis
        // still does not close the string. With 0 a parenthesised or quoted argument is still one
        // word but keeps its marks.
        int mode;
        // Empty when the line must be refused, which differs from a bare "%%", a keyword without
        // arguments.
        Words want;
    } cases[] = {
        {"%%IncludeFont: Body\n", kDSCModeDefault, {"%%IncludeResource:", "font", "Body"}},
        {"%%IncludeFont: Body", 0, {"%%IncludeFont:", "Body"}},
        {"%%IncludeProcSet: Lib 1.0 2", 8, {"%%IncludeResource:", "procset", "Lib", "1.0", "2"}},
        {"%%BeginFont: Body", 8, {"%%BeginResource:", "font", "Body"}},
        {"%%EndFont", 8, {"%%EndResource"}},
        {"%%?EndProcSetQuery: x", 8, {"%%?EndResourceQuery:", "x"}},
        {"%%Title: (My Doc) x\r\n", kDSCModeDefault, {"%%Title:", "(My Doc) x"}},
        {"%%BoundingBox: 0 0 612 792", kDSCModeDefault, {"%%BoundingBox:", "0", "0", "612", "792"}},
        {"%%DocumentNeededResources: font (Body Text)", kDSCModeDefault,
         {"%%DocumentNeededResources:", "font", "Body Text"}},
        {"%%DocumentNeededResources: font (Body Text)", 0, {"%%DocumentNeededResources:", "font", "(Body Text)"}},
        {"%%X: (a(b)c)", 1, {"%%X:", "a(b)c"}},
        {"%%X: (a\\)b) (c\\101\\n)", 1 | 4, {"%%X:", "a)b", "cA\n"}},
        {"%%X: (a\\)b)", 1, {"%%X:", "a\\)b"}},
        {"%%X: (a\\qb)", 1 | 4, {"%%X:", "aqb"}},
        {"%%X: \"quoted word\" next", 0, {"%%X:", "\"quoted word\"", "next"}},
        {"%%X: \"word", kDSCModeDefault, {"%%X:", "word"}},
        {"%%X: (s)\"x", kDSCModeDefault, {"%%X:", "s", "x"}},
        {"   %%Pages: 3", kDSCModeDefault, {"%%Pages:", "3"}},
        {"%%", kDSCModeDefault, {"%%"}},
        {"%%+ more", kDSCModeDefault, {"%%+", "more"}},
        {"%!PS-Adobe-3.0", kDSCModeDefault, {"%!PS-Adobe-3.0"}},
        {"%VAZJob: 1", kDSCModeDefault, {"%VAZJob:", "1"}},
        {"% comment", kDSCModeDefault, {}},
        {"*PPD: x", kDSCModeDefault, {}},
        {"%%a\nb c", kDSCModeDefault, {"%%a"}},
        {"", kDSCModeDefault, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.line, c.mode), c.want) << c.line;
}

TEST(DSCBufSplit, AtMostFourteenArgumentsAndBoundedWords)
{
    std::string line = "%%X:";
    for (int i = 0; i < 20; ++i)
        line += " a" + std::to_string(i);
    Words w = split(line);
    // The keyword and 14 arguments, a0 to a13; a14 to a19 are dropped without an error.
    ASSERT_EQ(w.size(), 15u);
    EXPECT_EQ(w[14], "a13");
    // A full line with an inserted word keeps the list closed.
    std::string font = "%%IncludeFont:";
    for (int i = 0; i < 20; ++i)
        font += " f" + std::to_string(i);
    w = split(font);
    // The inserted "font" uses up one of the 14 places, so only f0 to f12 remain of the line's own
    // arguments.
    ASSERT_EQ(w.size(), 15u);
    EXPECT_EQ(w[1], "font");
    EXPECT_EQ(w[14], "f12");
    // Long arguments fill the word buffer and stop there.
    std::string big = "%%X: " + std::string(200, 'a') + " " + std::string(200, 'b') + " c";
    DSCSplitLine r;
    w = split(big, kDSCModeDefault, &r);
    std::size_t total = 0;
    // Each word is charged its closing NUL. Uncut, these four would need 5 + 201 + 201 + 2 = 409
    // bytes.
    for (const std::string& s : w)
        total += s.size() + 1;
    EXPECT_LE(total, std::size_t(kDSCWordBufferUsed));
    // A keyword of 256 characters or more gives nothing.
    EXPECT_EQ(split("%%" + std::string(254, 'k')), Words{});
    // Two percent signs and 253 letters make 255 characters, the longest keyword accepted; the
    // line above has one more.
    EXPECT_EQ(split("%%" + std::string(253, 'k')).size(), 1u);
}

// The words of a text as the word reader gives them, the text fed in
// pieces of the given size.
Words readWords(const std::string& text, int mode, std::size_t piece, bool nulInWord = true)
{
    // One reader and one list serve all the pieces, so a word, a quote or an escape cut at the end
    // of a piece goes on in the next.
    DSCWordReader reader(mode, nulInWord);
    DSCWordList c;
    for (std::size_t at = 0; at < text.size(); at += piece)
        EXPECT_TRUE(reader.read(text.data() + at, std::min(piece, text.size() - at), c));
    // The end of the text ends a word only through this call, as nothing need follow the last
    // word; without it the count below would be one short.
    reader.finish(c);
    EXPECT_EQ(c.ended, c.words.size()) << "every word begun ends";
    return c.words;
}

// The word reader gives every word of a text, however many, however long
// and however the text comes, by the splitter's rules: the splitter's 14
// arguments are the reader's first 14, and a NUL stays in its word.
TEST(DSCWordReader, EveryWordWhateverPiecesTheTextComesIn)
{
    std::string many;
    Words manyWords;
    for (int i = 0; i < 41; ++i) {
        // Word i has i extra letters, and every third separator is a tab and a blank, so a piece's
        // end falls at ever different places and a run of separators must count as one.
        manyWords.push_back("Font" + std::to_string(i) + std::string(std::size_t(i), 'x'));
        many += manyWords.back() + (i % 3 ? " " : "\t ");
    }
    struct Case {
        std::string text;
        int mode;
        Words want;
    } cases[] = {
        {many, kDSCModeDefault, manyWords},
        {"font (Body Text) \"q w\" (a(b)c)\"tail", kDSCModeDefault, {"font", "Body Text", "q", "w\"", "a(b)c", "tail"}},
        {"font (Body Text) \"q w\" (a(b)c)\"tail", kDSCModeTranslate, {"font", "(Body Text)", "\"q w\"", "(a(b)c)", "\"tail"}},
        {"(a\\)b) (c\\101\\n) (d\\7) (e\\", 1 | 4, {"a)b", "cA\n", "d\7", "e\\"}},
        {"(a\\)b) (c\\101)", 1, {"a\\)b", "c\\101"}},
        {"\" x \"", kDSCModeDefault, {"", "x"}},
        {std::string("Nul\0Name Other", 14), kDSCModeDefault, {std::string("Nul\0Name", 8), "Other"}},
        {std::string(600, 'L') + " short", kDSCModeTranslate, {std::string(600, 'L'), "short"}},
        {"", kDSCModeDefault, {}},
    };
    for (const Case& c : cases) {
        // Pieces of 1 cut between every two characters, while 4096 is longer than any text here
        // and gives it in one call.
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096)}) {
            SCOPED_TRACE(c.text.substr(0, 40) + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(readWords(c.text, c.mode, piece), c.want);
        }
        // The splitter's arguments are the first of these, for a line its
        // word buffer holds.
        if (c.text.size() < 200 && c.text.find('\0') == std::string::npos) {
            // The splitter needs a keyword, so one is put before the text and taken off again
            // below. Texts with a NUL are left out because `split` copies its words as C strings,
            // which would end there.
            Words split14 = split("%%X: " + c.text, c.mode);
            split14.erase(split14.begin());
            // The signed size matches the type std::min is given; a list of fewer than 14 words is
            // taken whole.
            Words first(c.want.begin(), c.want.begin() + std::min<std::ptrdiff_t>(14, std::ssize(c.want)));
            EXPECT_EQ(split14, first) << c.text;
        }
    }
    // Without `nulInWord` a NUL separates words as a blank does.
    EXPECT_EQ(readWords(std::string("a\0b", 3), kDSCModeDefault, 1, false), (Words{"a", "b"}));
    // A sink that stops the reading hears nothing more.
    DSCWordReader reader(kDSCModeDefault, true);
    struct Two final : DSCWordReader::Sink {
        // Refuses the third word: the reading stops at "c", with three words begun but only two
        // ended, since a refused word gets no end.
        bool begin() override { return ++begun <= 2; }
        void put(char) override {}
        void end() override { ++ended; }
        int begun = 0, ended = 0;
    } two;
    EXPECT_FALSE(reader.read("a b c d", 7, two));
    EXPECT_EQ(two.ended, 2);
    // Two blanks and the 14 characters of the keyword give 16, the offset just behind the colon,
    // where the blank before "Body" still stands.
    EXPECT_EQ(DSCTextOffset("  %%IncludeFont: Body", 21), 16);
    EXPECT_EQ(DSCTextOffset("   ", 3), -1);
    const char* inserted = nullptr;
    EXPECT_STREQ(DSCTranslatedKeyword("%%IncludeProcSet:", &inserted), "%%IncludeResource:");
    EXPECT_STREQ(inserted, "procset");
    EXPECT_STREQ(DSCTranslatedKeyword("%%Other:", &inserted), "%%Other:");
    // `inserted` still held "procset" from the call before: a keyword that is not translated must
    // clear it.
    EXPECT_EQ(inserted, nullptr);
}

TEST(DSCBufSplit, TextLineLastKeyAndShift)
{
    // One split line serves the whole test, and the order of the calls matters: the last keyword
    // is carried from one split to the next.
    DSCSplitLine r;
    ASSERT_NE(DSCStrSplit(&r, "%%For: (Ann Smith)  "), nullptr);
    // The text of this comment comes back as written, with parentheses and trailing blanks; the
    // bounding box below loses its trailing blanks.
    EXPECT_STREQ(DSCGetTextLine(&r), "(Ann Smith)  ");
    ASSERT_NE(DSCStrSplit(&r, "%%BoundingBox: 1 2 3 4   "), nullptr);
    EXPECT_STREQ(DSCGetTextLine(&r), "1 2 3 4");
    EXPECT_STREQ(DSCGetLastKey(&r), "%%BoundingBox:");
    ASSERT_NE(DSCStrSplit(&r, "%%+ 5 6"), nullptr);
    EXPECT_STREQ(DSCGetLastKey(&r), "%%BoundingBox:") << "a continuation keeps the last keyword";
    EXPECT_EQ(DSCArgShift(&r, 1), 1);
    EXPECT_STREQ(DSCGetArg(&r, 0), "6");
    EXPECT_EQ(DSCGetArg(&r, 1), nullptr);
    // The shift counts from the first argument and not from the shift before, so 0 brings "5"
    // back.
    EXPECT_EQ(DSCArgShift(&r, 0), 0);
    EXPECT_STREQ(DSCGetArg(&r, 0), "5");
    EXPECT_EQ(DSCStrSplit(&r, nullptr), nullptr);
    EXPECT_EQ(DSCStrSplit(&r, "x"), nullptr);
    // A refused line also clears the keyword that the split before it had left.
    EXPECT_EQ(DSCGetKeyword(&r), nullptr);
}

TEST(DSCBufSplit, PrefixesAreBoundedAndShared)
{
    // A lone percent sign, a second percent sign, none at all, and eight characters are each
    // refused.
    for (const char* bad : {"%", "%%X", "X1", "%1234567"})
        EXPECT_EQ(DSCAddPrefix(bad), -1) << bad;
    EXPECT_EQ(DSCAddPrefix("%MYP"), 0);
    // Adding a prefix again succeeds without taking another place, which the count at the end
    // relies on.
    EXPECT_EQ(DSCAddPrefix("%MYP"), 0);
    EXPECT_EQ(split("%MYPkey: v"), (Words{"%MYPkey:", "v"}));
    int added = 0;
    for (int i = 0; i < 20; ++i)
        added += DSCAddPrefix(("%P" + std::to_string(i)).c_str()) == 0 ? 1 : 0;
    // The six tries beyond the free places return -1. Nothing here takes the prefixes out again.
    EXPECT_EQ(added, 14) << "16 places, two taken";
}

TEST(DSCBufSplit, OneTasksModeLeavesAnothersSplitAlone)
{
    EXPECT_EQ(DSCGetMode(), kDSCModeDefault);
    std::string other;
    int previous = DSCSetMode(kDSCModeTranslate); // as the resource library does while it indexes
    std::thread t([&] {
        DSCSplitLine r;
        DSCStrSplit(&r, "%%DocumentNeededResources: font (Body Text)");
        other = DSCGetArg(&r, 1);
    });
    // The join must come before `other` is read, since the thread writes it.
    t.join();
    DSCSplitLine r;
    DSCStrSplit(&r, "%%DocumentNeededResources: font (Body Text)");
    EXPECT_STREQ(DSCGetArg(&r, 1), "(Body Text)");
    EXPECT_EQ(other, "Body Text");
    // Setting a mode returns the one it replaces, so this both restores the default that other
    // tests expect and shows that the thread left this mode alone.
    EXPECT_EQ(DSCSetMode(previous), kDSCModeTranslate);
}

// Tasks share a host thread: a task that translates and waits meanwhile
// (as the resource library does while it reads an indexed file) leaves the
// other tasks' splitting alone, and finds its own mode when it goes on.
using DSCTasks = KernelTest;

TEST_F(DSCTasks, ATasksModeStaysItsOwnWhileItWaits)
{
    // Created empty, so the first task stops at its take with its mode already set.
    SemId goOn = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const char* line = "%%DocumentNeededResources: font (Body Text)";
    std::string translating, other;
    int otherMode = -1, modeAfter = -1;
    taskSpawn("tIndex", 90, 0, 0, [&] {
        int previous = DSCSetMode(kDSCModeTranslate);
        semTake(goOn, WAIT_FOREVER);
        DSCSplitLine r;
        DSCStrSplit(&r, line);
        translating = DSCGetArg(&r, 1);
        // The mode replaced here is the one the task finds after its wait.
        modeAfter = DSCSetMode(previous);
    });
    taskSpawn("tOther", 90, 0, 0, [&] {
        otherMode = DSCGetMode();
        DSCSplitLine r;
        DSCStrSplit(&r, line);
        other = DSCGetArg(&r, 1);
        // Given only after the other task has split its line, so that split happens while the
        // first task's mode is in force.
        semGive(goOn);
    });
    // Nothing waits for the tasks here: the checks need both to have run to their end by now, and
    // both write into this function's locals.
    EXPECT_EQ(otherMode, kDSCModeDefault) << "the waiting task's mode is not the other's";
    EXPECT_EQ(other, "Body Text");
    EXPECT_EQ(translating, "(Body Text)");
    EXPECT_EQ(modeAfter, kDSCModeTranslate);
    EXPECT_EQ(DSCGetMode(), kDSCModeDefault);
}

} // namespace
} // namespace dscTest
