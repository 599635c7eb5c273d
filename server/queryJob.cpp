/*
 * Scans the blocks of a query job for "%%?" comments and writes the answers to the job's back
 * channel. queryStartFile prepares the shared QueryJobState and must run before queryProcessData,
 * which alternates between the scanner, HandleQueryJob, and the sender, HandleRespBuffer. The
 * scanner moves position through the block and leaves a short text or a list of reply files in the
 * state; the flags tell the sender when to act and hold the scanner back until it has. A font
 * query's names are looked up as they are read, and whole pieces of that answer go out during the
 * scan.
 */
#include "server/queryJob.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/messages.h"
#include "host/service/sysKeys.h"
#include "platform/board.h"
#include "host/service/ppd.h"
#include "server/fontFile.h"
#include "server/spooler.h"
#include "platform/memPart.h"

namespace {

constexpr char kDefaultPPD[] = "/scsi0/q415/q415.ppd";

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool startsWithNoCase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// The state has room for one answer: a later one replaces an earlier one not yet sent, and text
// beyond kQueryAnswerSize is cut. Pending holds back the next HandleQueryJob call, Ready lets
// HandleRespBuffer send, and Answered outlasts the sending so that the section's end comment adds
// no default.
void setAnswer(QueryJobState* s, const std::string& text)
{
    std::size_t n = text.size() < std::size_t(kQueryAnswerSize) ? text.size() : std::size_t(kQueryAnswerSize);
    std::memcpy(s->answer, text.data(), n);
    s->answerLength = int(n);
    s->flags |= kQueryPending | kQueryReady | kQueryAnswered;
}

// The bytes travel in an allocation of their own, which goes to S_TaskMsgWriteData and is not
// freed here. The NUL is not counted in the length, and bytes past kQueryPieceSize are dropped, so
// a caller with longer text must split it first. Without a back channel the answer is discarded.
void sendPiece(QueryJobState* s, const std::string& bytes)
{
    if (!s->backChannel)
        return;
    auto* piece = static_cast<char*>(sysMalloc(kQueryPieceSize + 1));
    if (!piece) {
        say("No More Memory\n");
        kernelFatal("query answering: no memory");
        return;
    }
    std::size_t n = bytes.size() < std::size_t(kQueryPieceSize) ? bytes.size() : std::size_t(kQueryPieceSize);
    std::memcpy(piece, bytes.data(), n);
    piece[n] = '\0';
    S_TaskMsgWriteData(s->backChannel, piece, std::int32_t(n));
}

std::string ramSize() { return "\"" + std::to_string(long(getMemSize())) + "\"\r"; }

// A value read whole, its line end replaced by one carriage return.
std::string valueLine(const char* value, int n)
{
    std::string v(value, std::size_t(n > 0 ? n : 0));
    // The whole run of line ends comes off, so "ab\r\n" and "ab" both become "ab\r"; a length of
    // zero or less gives a lone carriage return.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v + "\r";
}

// ---- Fonts --------------------------------------------------------------------

// A font name from a query names no other folder, and is a name a file
// may have.
bool plainName(const std::string& name)
{
    // The explicit length of 4 keeps the NUL among the refused characters; without it the set
    // would end at the colon. FontLookup appends the name to folder paths, where "a/b" would reach
    // into another folder.
    return !name.empty() && name.size() <= std::size_t(kFontNameMax) && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// The lines of a font list, read whole.
void readFontList(const std::string& path, std::vector<std::string>& names)
{
    std::string text;
    if (S_FileReadWhole(path.c_str(), &text) != 0)
        return;
    // The text "A\nB" yields "A" and "B": a last line without a line feed counts too. Empty lines
    // become empty names, which match no lookup because plainName refuses an empty name.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        names.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
}

// A job finds the font by this name without substitution: a font file of
// that name in the font folder, a Font resource of the interpreter's
// resource folder (the font directory: the shipped fonts under their names
// and the fonts jobs stored), or a font the resource library keeps.  The
// font lists are read once a query.
bool FontLookup(QueryJobState* s, const std::string& name)
{
    if (!plainName(name))
        return false;
    char dir[kDictValueSize];
    const bool fontDir = dictRead(SYSDICT, kSysKeyFontDir, dir) == 0;
    if (fontDir) {
        std::string fonts(dir);
        if (S_FileIdentify((fonts + "/fonts/" + name).c_str()) == 1 ||
            S_FileIdentify((fonts + "/Resource/Font/" + name).c_str()) == 1)
            return true;
    }
    if (!s->fontListsRead) {
        // Set before the files are opened, so a list that cannot be read is not tried again for
        // the query's next name. The library's list is tried even when the font folder is unknown.
        s->fontListsRead = true;
        s->fontLists.clear();
        if (fontDir)
            readFontList(std::string(dir) + "/fontlist.lib", s->fontLists);
        char library[kResPathSize];
        char index[kResPathSize];
        char list[kResPathSize];
        readFontList(RESFontListPath(MakePSIndexFile(RESLibraryDir(library), index), list), s->fontLists);
    }
    return std::find(s->fontLists.begin(), s->fontLists.end(), name) != s->fontLists.end();
}

// Writes one file name per line into a new temporary file; the caller takes over both the stream
// and the file. The path is filled in before the open, so the caller can delete the file even when
// null comes back. "w+" lets the same stream be read back later. A folder that cannot be scanned
// gives an empty list, not a failure.
FileStream* CreateFontList(const std::string& fontDirectory, std::string* path)
{
    char name[64];
    *path = S_UniqueFileName(name, 0);
    FileStream* f = FileStream::open(path->c_str(), "w+");
    if (!f)
        return nullptr;
    DirectoryScan* scan = nullptr;
    if (S_DirectoryWCScanStart((fontDirectory + "/fonts").c_str(), "*", kScanFiles, &scan) == 0) {
        char entry[kScanNameSize];
        long size = 0;
        while (S_DirectoryNextEntry(scan, entry, &size) == 0 && entry[0]) {
            f->write(entry, 1, std::strlen(entry));
            f->write("\n", 1, 1);
        }
        S_DirectoryScanEnd(scan);
    }
    return f;
}

// fontQueryBits picks the source: 1 (only FontDirectory seen) opens the existing fontlist.mem, 2
// (only filenameforall seen) lists the font folder and closes with "*", and 0 or 3 list the folder
// and then append fontlist.mem. Only the built file is marked temporary, because HandleRespBuffer
// deletes what carries that mark.
void PushFontList(QueryJobState* s, const std::string& fontDirectory)
{
    std::string memList = fontDirectory + "/fontlist.mem";
    QueryReplyFile entry;
    if (s->fontQueryBits == 1) {
        entry.file = FileStream::open(memList.c_str(), "r");
        entry.path = memList;
    } else {
        entry.temporary = true;
        entry.file = CreateFontList(fontDirectory, &entry.path);
        if (entry.file && s->fontQueryBits == 2) {
            entry.file->write("*\n", 1, 2);
        } else if (entry.file) {
            if (FileStream* mem = FileStream::open(memList.c_str(), "r")) {
                char piece[101];
                // A line longer than 100 characters arrives in several pieces; they are written
                // back to back, so the line stays whole in the copy.
                while (mem->gets(piece, sizeof piece))
                    entry.file->write(piece, 1, std::strlen(piece));
                FileStream::close(mem);
            }
        }
    }
    if (!entry.file) {
        say("RPQM: PushFontList, can't Push FontList Reply File.\n");
        if (entry.temporary && !entry.path.empty())
            S_FileDelete(entry.path.c_str());
        return;
    }
    // Writing leaves a built list's stream at its end; without the seek fontListPieces would find
    // nothing to read.
    entry.file->seek(0, 0);
    s->replies.push_back(entry);
}

void PostFontlistResp(QueryJobState* s)
{
    char dir[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyFontDir, dir) != 0) {
        say("QUERY: Where is the font directory???????\n");
        return;
    }
    PushFontList(s, dir);
    s->fontScan = 0;
    // Set even if PushFontList added no file; Pending then also keeps PostDefaultResponse from
    // using the end comment's default. When the font folder is unknown, the return above leaves
    // the flags alone and that default can still answer.
    s->flags |= kQueryPending | kQueryReady;
}

// Looks at the rest of the block while a font-list query's code is read.
void which_fontlist_query(QueryJobState* s)
{
    if (s->fontScan != 1 || !s->block)
        return;
    // HandleQueryJob calls this again for each byte it steps over, yet flushes and equals must
    // count a word once. scannedTo remembers how far this block has been searched, and a different
    // block starts again at 0.
    if (s->scannedBlock != s->block) {
        s->scannedBlock = s->block;
        s->scannedTo = 0;
    }
    int i = s->position > s->scannedTo ? s->position : s->scannedTo;
    auto at = [&](const char* word) {
        std::size_t n = std::strlen(word);
        return i + int(n) <= s->count && std::memcmp(s->block + i, word, n) == 0;
    };
    // fontScan is 1 while searching, 2 once the form is settled and 3 when "%%?End" is met. The
    // counters are raised inside the conditions: the first "==" makes equals 1, fails the test for
    // 2 and falls to the next branch, which skips its second character so that "===" does not
    // count twice.
    for (; i < s->count && s->fontScan == 1; ++i) {
        if (at("FontDirectory"))
            s->fontQueryBits |= 1;
        else if (at("filenameforall"))
            s->fontQueryBits |= 2;
        else if (at("flush") && ++s->flushes == 2)
            s->fontScan = 2;
        else if (at("==") && ++s->equals == 2) {
            s->fontQueryBits = 0;
            s->fontScan = 2;
        } else if (at("==")) {
            ++i; // "==" counts once
        } else if (at("BOZO")) {
            s->bozo = true;
            s->fontScan = 2;
        } else if (at("%%?End")) {
            s->fontScan = 3;
        }
    }
    s->scannedTo = i;
    // True once per search, since the test at the top turns away later calls. A single "==" is
    // enough to choose the slash form of the names; BOZO chooses parenthesised strings only when
    // no "==" was seen.
    if (s->fontScan != 1) {
        if (s->equals)
            s->flags |= kQueryNames;
        else if (s->bozo)
            s->flags |= kQueryStrings;
        s->flags &= ~kQueryLines;
    }
}

// ---- Answers ------------------------------------------------------------------

void MakeFeatureReply(QueryJobState* s, const char* comment)
{
    DSCSplitLine split;
    if (!DSCStrSplit(&split, comment) || DSCArgCount(&split) < 1)
        return;
    const char* key = DSCGetArg(&split, 0);
    if (std::strcmp(key, "*TTRasterizer") == 0) {
        setAnswer(s, "Type42\r");
        return;
    }
    if (std::strcmp(key, "*FreeVM") == 0) {
        setAnswer(s, ramSize());
        return;
    }
    // Keys other than the two above need the PPD file. If the file, the entry or the value is
    // missing, no answer is set, which leaves the section to the default in its end comment.
    PPDHandle* ppd = PPDOpen(s->ppdPath.c_str());
    if (!ppd)
        return;
    const char* option = DSCArgCount(&split) >= 2 ? DSCGetArg(&split, 1) : nullptr;
    if (PPDFindFirst(ppd, key, option) >= 0) {
        char value[kQueryAnswerSize];
        int n = PPDvread(ppd, value, int(sizeof value) - 1);
        if (n > 0)
            setAnswer(s, valueLine(value, n));
    }
    PPDClose(ppd);
}

void MakePrinterReply(QueryJobState* s)
{
    // An answer still waiting to be sent is kept, where setAnswer would replace it.
    if (s->flags & kQueryReady)
        return;
    PPDHandle* ppd = PPDOpen(s->ppdPath.c_str());
    if (!ppd)
        return;
    std::string answer;
    if (PPDFindFirst(ppd, "*PSVersion", nullptr) >= 0) {
        char value[33];
        int n = PPDpsread(ppd, value, 32);
        if (n <= 0) {
            PPDClose(ppd);
            return;
        }
        // For the value "(3010.106) 15" the closing parenthesis is at index 9, the rest trims to
        // "15", and the answer begins "15\r(3010.106)\r", revision first. A value that lacks the
        // parentheses ends the whole reply, product line included.
        std::string v(value, std::size_t(n));
        std::size_t close = v.find(')');
        if (v.empty() || v[0] != '(' || close == std::string::npos) {
            PPDClose(ppd);
            return;
        }
        std::string revision = v.substr(close + 1);
        while (!revision.empty() && std::isspace(static_cast<unsigned char>(revision.front())))
            revision.erase(0, 1);
        while (!revision.empty() && std::isspace(static_cast<unsigned char>(revision.back())))
            revision.pop_back();
        answer = revision + "\r" + v.substr(0, close + 1) + "\r";
    }
    if (PPDFindFirst(ppd, "*Product", nullptr) >= 0) {
        char value[kQueryAnswerSize];
        int n = PPDvread(ppd, value, int(sizeof value) - 1);
        if (n > 0)
            answer += valueLine(value, n);
    }
    PPDClose(ppd);
    if (!answer.empty())
        setAnswer(s, answer);
}

// The default of an end comment: the rest of its line after the keyword.
int PostDefaultResponse(QueryJobState* s)
{
    if (s->flags & (kQueryPending | kQueryAnswered))
        return 1;
    // In "%%?EndFeatureQuery: Unknown" the keyword takes 19 characters, the text starts at 20, the
    // answer is "Unknown\r" and the advance is 27. The line end itself is not consumed. A comment
    // with nothing after its keyword sets no answer.
    const char* p = s->block + s->position;
    const char* end = s->block + s->count;
    const char* q = p;
    while (q < end && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r')
        ++q;
    while (q < end && (*q == ' ' || *q == '\t'))
        ++q;
    const char* text = q;
    while (q < end && *q != '\n' && *q != '\r')
        ++q;
    if (q > text)
        setAnswer(s, std::string(text, std::size_t(q - text)) + "\r");
    return int(q - p);
}

void resourceQuery(QueryJobState* s, const DSCSplitLine& split)
{
    // For a category other than procset no answer is set, so the end comment's default stands.
    const char* category = DSCGetArg(&split, 0);
    if (!category || strcasecmp(category, "procset") != 0)
        return;
    const char* name = DSCGetArg(&split, 1);
    const char* version = DSCGetArg(&split, 2);
    const char* revision = DSCGetArg(&split, 3);
    // The folders are tried in order and the first hit wins: it is remembered under the job's
    // number and answered with "1". The "0" is reached only after each named folder has failed.
    for (const std::string& dir : s->libraries) {
        if (dir.empty())
            continue;
        char index[kResPathSize];
        MakePSIndexFile(dir.c_str(), index);
        if (std::optional<std::string> found = RESLookup(index, category, name, version, revision)) {
            if (s->resources)
                RememberResQuery(s->resources, found->c_str(), s->jobNumber);
            setAnswer(s, "1\r");
            return;
        }
    }
    setAnswer(s, "0\r");
}

void readOn(QueryJobState* s);

// Sends what of a font query's answer fills whole pieces.
void sendFontAnswer(QueryJobState* s)
{
    // A remainder shorter than a piece stays in fontAnswer, to be filled by later names or sent
    // off by endFontQuery.
    while (s->fontAnswer.size() >= std::size_t(kQueryPieceSize)) {
        sendPiece(s, s->fontAnswer.substr(0, std::size_t(kQueryPieceSize)));
        s->fontAnswer.erase(0, std::size_t(kQueryPieceSize));
    }
}

// Answers each name of a font query as it is read: "/name: Yes" or
// "/name: No", the name as the query gives it, however long.
class FontNames final : public DSCWordReader::Sink {
public:
    explicit FontNames(QueryJobState* s) : s_(s) {}
    bool begin() override
    {
        s_->fontName.clear();
        s_->fontAnswer += '/';
        return true;
    }
    void put(char c) override
    {
        s_->fontAnswer += c;
        // The kept copy may grow one character past kFontNameMax and no further. That extra
        // character makes plainName refuse an overlong name, which could otherwise match a font
        // called by its first kFontNameMax characters.
        if (s_->fontName.size() <= std::size_t(kFontNameMax))
            s_->fontName += c;
        sendFontAnswer(s_);
    }
    void end() override
    {
        s_->fontAnswer += FontLookup(s_, s_->fontName) ? ": Yes\r\n" : ": No\r\n";
        sendFontAnswer(s_);
    }

private:
    QueryJobState* s_;
};

// A font query begins: its names follow.  An answer not yet sent is
// replaced, as a second answer replaces the first.
void startFontQuery(QueryJobState* s)
{
    s->answerLength = 0;
    s->fontNames = true;
    s->fontLineEnded = false;
    s->fontWords = DSCWordReader(DSCGetMode(), true);
    s->fontAnswer.clear();
    s->fontListsRead = false;
}

// The font query's names end: its answer ends with "*".
void endFontQuery(QueryJobState* s)
{
    FontNames names(s);
    // When the line has ended, readFontNames has already finished its last word. Otherwise the job
    // stopped in mid-line, and the last name still needs its Yes or No.
    if (!s->fontLineEnded)
        s->fontWords.finish(names);
    s->fontNames = false;
    s->fontAnswer += "*\r";
    // setAnswer would cut anything over kQueryAnswerSize, so pieces go out until the rest fits;
    // that rest waits for HandleRespBuffer.
    while (s->fontAnswer.size() > std::size_t(kQueryAnswerSize)) {
        sendPiece(s, s->fontAnswer.substr(0, std::size_t(kQueryPieceSize)));
        s->fontAnswer.erase(0, std::size_t(kQueryPieceSize));
    }
    setAnswer(s, s->fontAnswer);
    s->fontAnswer.clear();
    s->fontLists.clear();
}

// Reads on in a font query's names from the scan position: to its line's
// end, then past the line end to see whether a "%%+" line continues them.
void readFontNames(QueryJobState* s)
{
    // Each call takes one step: it moves position, changes fontLineEnded or ends the query.
    // HandleQueryJob's loop relies on this to get ahead.
    const char* at = s->block + s->position;
    const char* end = s->block + s->count;
    if (!s->fontLineEnded) {
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', std::size_t(end - at)));
        // The carriage return is sought only before the line feed, so "A\r\n" ends at the carriage
        // return and the next call skips both characters. A name cut by the block's end stays open
        // in fontWords, which goes on with it in the next block.
        const char* cr = static_cast<const char*>(std::memchr(at, '\r', std::size_t((lf ? lf : end) - at)));
        const char* lineEnd = cr ? cr : lf ? lf : end;
        FontNames names(s);
        s->fontWords.read(at, std::size_t(lineEnd - at), names);
        s->position = int(lineEnd - s->block);
        if (lineEnd == end)
            return; // the line goes on in the next block
        s->fontWords.finish(names);
        s->fontLineEnded = true;
        return;
    }
    while (at < end && (*at == '\r' || *at == '\n'))
        ++at;
    s->position = int(at - s->block);
    if (at == end)
        return;
    constexpr char kContinued[] = "%%+";
    // Only the bytes present are compared. With "%%" left at the block's end n is 2 and the match
    // holds so far, so more data is needed; "%A" differs already and ends the query at once.
    const std::size_t n = std::min(std::size_t(end - at), sizeof kContinued - 1);
    if (std::memcmp(at, kContinued, n) != 0) {
        endFontQuery(s);
        return;
    }
    if (n < sizeof kContinued - 1) {
        readOn(s); // a "%%+" may be cut between blocks
        // readOn may have replaced the block, which leaves "at" pointing into the old one, so the
        // test goes through s->block. The count is checked again because readOn may have brought
        // nothing.
        if (s->count - s->position < int(sizeof kContinued - 1) ||
            std::memcmp(s->block + s->position, kContinued, sizeof kContinued - 1) != 0) {
            endFontQuery(s);
            return;
        }
    }
    s->position += int(sizeof kContinued - 1);
    s->fontLineEnded = false;
}

// One recognised "%%?Begin" keyword: its answer; the advance.
int beginQuery(QueryJobState* s, const char* keyword, const DSCSplitLine& split)
{
    // Keywords match in either case. The returned number is added to position; for a font query it
    // has to be exactly 18, the length of "%%?BeginFontQuery:", because readFontNames starts
    // reading names there. A return of 1 just steps over the percent sign.
    auto is = [&](const char* k) { return strcasecmp(keyword, k) == 0; };
    auto shown = [&](const char* name) {
        std::printf(" RPQM:%s\n", name);
        std::fflush(stdout);
    };
    if (is("%%?BeginFontListQuery")) {
        shown("%%?BeginFontListQuery");
        s->fontQueryBits = 0;
        s->flushes = s->equals = 0;
        s->bozo = false;
        s->fontScan = 1;
        s->scannedBlock = nullptr;
        return 21;
    }
    if (is("%%?BeginFontQuery:")) {
        shown("%%?BeginFontQuery:");
        startFontQuery(s);
        s->flags |= kQueryAnswered;
        return 18;
    }
    if (is("%%?BeginResourceQuery:")) {
        shown("%%?BeginResourceQuery:");
        resourceQuery(s, split);
        return 21;
    }
    if (is("%%?BeginVMStatus")) {
        shown("%%?BeginVMStatus");
        MakeFeatureReply(s, "%%?BeginFeatureQuery: *VMStatus");
        return 16;
    }
    if (is("%%?BeginPrinterQuery")) {
        shown("%%?BeginPrinterQuery");
        MakePrinterReply(s);
        return 20;
    }
    if (is("%%?BeginFeatureQuery:")) {
        shown("%%?BeginFeatureQuery:");
        std::string comment = std::string(keyword) + " " + DSCGetTextLine(&split);
        MakeFeatureReply(s, comment.c_str());
        return 21;
    }
    if (is("%%?BeginQuery:")) {
        const char* what = DSCGetArg(&split, 0);
        std::string arg = what ? what : "";
        shown("%%?BeginQuery:");
        struct Fixed {
            const char* name;
            const char* answer; // null: the memory size
            int advance;
        } fixed[] = {{"export", "\r", 24},          {"spooler", "1\r", 21},    {"QZOIsBinaryOK?", "True\r", 28},
                     {"QZORamSize", nullptr, 28},   {"rUaSpooler", "true\r", 24}, {"*QZOSpooler", "1\r", 25}};
        // Unlike the keyword, the argument must match in case as well. A name not in the table
        // sets no answer.
        for (const Fixed& f : fixed) {
            if (arg != f.name)
                continue;
            if (arg == "spooler")
                say("  RPQM:spooler\n");
            setAnswer(s, f.answer ? f.answer : ramSize());
            return f.advance;
        }
        return 1;
    }
    return 1;
}

// Joins a comment that the block cuts with the start of the next block.
void readOn(QueryJobState* s)
{
    char* next = nullptr;
    int length = 0;
    if (spoolerReadData(&next, &length) != 0 || !next)
        return; // not data: the spooler's loop takes it; go on with what there is
    // Copied before anything is released, because the block may lie in the pool buffer given back
    // below or in joined, which is overwritten. With position 500 of 512 and 100 new bytes, joined
    // holds 112 bytes and the scan resumes at 0 on the same character. Pointers into the former
    // block are stale afterwards.
    std::string carried(s->block + s->position, std::size_t(s->count - s->position));
    // At most one line is carried: a longer run without a line end is no
    // comment worth joining.
    if (carried.size() > std::size_t(kQueryCarryMax))
        carried.erase(0, carried.size() - std::size_t(kQueryCarryMax));
    // The pool's buffers go back in the order they came.
    if (s->poolBuffer) {
        S_SetBufferEmpty(s->pool, s->poolBuffer);
        s->poolBuffer = nullptr;
    }
    s->joined = carried + std::string(next, std::size_t(length > 0 ? length : 0));
    S_SetBufferEmpty(s->pool, next);
    s->block = s->joined.data();
    s->count = int(s->joined.size());
    s->position = 0;
}

bool lineEndAhead(const QueryJobState* s)
{
    for (int i = s->position; i < s->count; ++i)
        if (s->block[i] == '\n' || s->block[i] == '\r')
            return true;
    return false;
}

bool fontQueryAhead(const QueryJobState* s)
{
    constexpr char kFontQuery[] = "%%?BeginFontQuery:";
    return s->count - s->position >= int(sizeof kFontQuery - 1) &&
           strncasecmp(s->block + s->position, kFontQuery, sizeof kFontQuery - 1) == 0;
}

// Returns 0 when HandleRespBuffer has to run before the scan goes on, and 1 when the block is used
// up. An answer already waiting gives 0 without moving position, so nothing in the block is lost.
int HandleQueryJob(QueryJobState* s)
{
    if (s->flags & kQueryPending)
        return 0;
    while (s->block && s->position < s->count) {
        if (s->fontNames) {
            readFontNames(s);
            continue;
        }
        which_fontlist_query(s);
        if (s->block[s->position] != '%') {
            ++s->position;
            continue;
        }
        // A font query's names are read as they come, however long its line.
        if (!lineEndAhead(s) && !fontQueryAhead(s))
            readOn(s);
        const char* keyword = DSCBufSplit(&s->split, s->block + s->position, s->count - s->position);
        if (!keyword) {
            ++s->position;
            continue;
        }
        std::printf("RPQM: Got keyword: %s\n", keyword);
        std::fflush(stdout);
        // This keyword also passes the general "%%?End" test below. The font list is posted first,
        // and the Pending flag it sets makes PostDefaultResponse add nothing.
        if (startsWithNoCase(keyword, "%%?EndFontListQuery")) {
            say(" RPQM:%%?EndFontListQuery\n");
            PostFontlistResp(s);
        }
        if (startsWithNoCase(keyword, "%%?End")) {
            say(" RPQM:%%?End\n");
            // The names were answered as they were read, so the default on this line is not used.
            if (startsWithNoCase(keyword, "%%?EndFontQuery"))
                ++s->position;
            else
                s->position += PostDefaultResponse(s);
            s->flags &= ~kQueryAnswered; // the section is closed
            return 0;
        }
        // With major at 4 or above, begin comments are stepped over unanswered, so a section gets
        // the default from its end comment. Font-list end comments are handled above and still
        // send the list.
        if (s->major >= 4) {
            ++s->position;
            continue;
        }
        std::string key = keyword;
        if (startsWithNoCase(key.c_str(), "%%?Begin"))
            s->flags &= ~kQueryAnswered; // a new section, not yet answered
        s->position += beginQuery(s, key.c_str(), s->split);
    }
    // A null block with count 0 marks the end of the job. A font query still open is closed first,
    // so its last answer goes out ahead of the empty message that end asks for.
    if (!s->block && s->count == 0) {
        if (s->fontNames)
            endFontQuery(s);
        say("RPQM: Got 0,0 from sender\n");
        s->end = true;
        s->flags |= kQueryReady;
    }
    return 1;
}

// The bytes of a font-list file as they are sent, in pieces.
std::vector<std::string> fontListPieces(QueryJobState* s, FileStream* f)
{
    std::vector<std::string> pieces;
    std::string all;
    char buffer[kQueryPieceSize];
    std::size_t n;
    while ((n = f->read(buffer, 1, sizeof buffer)) > 0)
        all.append(buffer, n);
    // The slash form turns "Arial\nTimes\n*\n" into "/Arial\n/Times\n*\n": lines that start with
    // "*" get no slash. The result is cut every 509 bytes, not at line ends, so a name may span
    // two pieces.
    if (s->flags & kQueryNames) {
        std::string out;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i == 0 && all[0] != '*')
                out += '/';
            out += all[i];
            if (all[i] == '\n' && i + 1 < all.size() && all[i + 1] != '*')
                out += '/';
        }
        for (std::size_t i = 0; i < out.size(); i += 509)
            pieces.push_back(out.substr(i, 509));
    } else if (s->flags & (kQueryStrings | kQueryLines)) {
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t nl = all.find('\n', at);
            std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? all.size() : nl + 1;
            // Each name becomes a piece of its own, "Arial" giving "(Arial)\n", with at most 256
            // characters of the name kept. A line starting with "*" ends the list and is not sent.
            if (s->flags & kQueryStrings) {
                if (!line.empty() && line[0] == '*')
                    break;
                pieces.push_back("(" + line.substr(0, 256) + ")\n");
            } else {
                // The line feed is put back only where the file had one, so the pieces together
                // equal the file.
                pieces.push_back(line + (nl == std::string::npos ? "" : "\n"));
            }
        }
    } else {
        say("Query Response (#1):\n");
        for (std::size_t i = 0; i < all.size(); i += kQueryPieceSize)
            pieces.push_back(all.substr(i, kQueryPieceSize));
    }
    return pieces;
}

// Reply files go out first, then the short answer, then the empty message that ends the job's
// replies; nothing may follow that one. A file is closed before it is deleted.
void HandleRespBuffer(QueryJobState* s)
{
    if (!(s->flags & kQueryReady))
        return;
    say("RPQM: Responding\n");
    for (QueryReplyFile& r : s->replies) {
        for (const std::string& piece : fontListPieces(s, r.file))
            sendPiece(s, piece);
        FileStream::close(r.file);
        if (r.temporary)
            S_FileDelete(r.path.c_str());
    }
    s->replies.clear();
    if (s->answerLength > 0)
        sendPiece(s, std::string(s->answer, std::size_t(s->answerLength)));
    if (s->end) {
        say("RPQM: Sending EOF as query response\n");
        if (s->backChannel)
            S_TaskMsgWriteData(s->backChannel, nullptr, 0);
    }
    s->answerLength = 0;
    s->end = false;
    // Answered stays set on purpose: a section's answer may be sent at the end of one block while
    // its end comment arrives in the next, and that comment must not add a default.
    s->flags &= ~(kQueryPending | kQueryReady);
    say("RPQM: Done responding\n");
}

} // namespace

int queryStartFile(SpoolJob* job, QueryJobState* s)
{
    s->flags = 0;
    s->queue = job->queue;
    s->jobNumber = job->jobNumber;
    s->major = job->document.major;
    s->minor = job->document.minor;
    s->backChannel = job->backChannel;
    s->resources = &job->resources;
    s->replies.clear();
    s->position = 0;
    char value[kResPathSize];
    s->libraries[0].clear();
    s->libraries[1].clear();
    // Assigning to a string copies the path, which frees value for the PPD lookup on the next
    // line.
    s->libraries[2] = RESLibraryDir(value);
    s->ppdPath = dictRead(SYSDICT, kSysKeyPpdFile, value) == 0 ? value : kDefaultPPD;
    // Such a job asks for the font list with bare PostScript instead of a query comment, so its
    // first block is searched here and the list is queued at once. Pending is then set, and the
    // first pass of queryProcessData sends the list before scanning.
    if (s->block && (std::strncmp(s->block, "systemdict/filenameforall", 25) == 0 ||
                     std::strncmp(s->block, "FontDirectory", 13) == 0)) {
        s->flags |= kQueryNames;
        s->fontScan = 1;
        which_fontlist_query(s);
        PostFontlistResp(s);
    }
    return 0;
}

void queryProcessData(QueryJobState* s)
{
    // A block already joined by readOn keeps its position. For another block scannedBlock is
    // cleared as well, since an equal address would make which_fontlist_query skip bytes it has
    // not seen.
    if (s->block != s->joined.data()) {
        // A new block, perhaps in a buffer that held an earlier one.
        s->position = 0;
        s->scannedBlock = nullptr;
    }
    for (;;) {
        // The sender runs after the last pass too, so an answer does not wait for an end comment
        // in a later block. The loop ends because the scanner sets Pending together with Ready,
        // and the sender clears both.
        bool done = HandleQueryJob(s) == 1;
        HandleRespBuffer(s);
        if (done)
            break;
    }
}
