// The document structuring conventions outside the interpreter: what kind of
// job a job's first line announces, and one comment line taken apart into
// its keyword and arguments (PostScript string syntax undone, the resource
// comments of DSC 2 rewritten in the DSC 3 forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Kind: the format in bits 8 to 15, the document type in bits 0 to 7.
enum DSCFormat : std::int32_t {
    kDSCFmtUnknown = 0,
    kDSCFmtConforming = 1,
    kDSCFmtExitServer = 2,
    kDSCFmtResource = 3,
    kDSCFmtQuery = 4,
    kDSCFmtEPSAscii = 5,
    kDSCFmtEPSBinary = 6,
    kDSCFmtFontBinary = 7,
    kDSCFmtType1 = 8,
    kDSCFmtOstrel = 9,
    kDSCFmtPPD = 10,
    kDSCFmtRPQM = 11,
    kDSCFmtRequest = 12, // scanner, downloader and disk-status requests
};

enum DSCJobType : std::int32_t {
    kDSCJobUnknown = 0,
    kDSCJobDocument = 1,
    kDSCJobQuery = 2,
    kDSCJobFont = 3,
    kDSCJobProcSet = 4,
    kDSCJobFile = 5,
    kDSCJobPattern = 6,
    kDSCJobForm = 7,
    kDSCJobEncoding = 8,
    kDSCJobEPSF = 9,
    kDSCJobPPD = 10,
};

struct DSCJobInfo {
    std::int32_t kind = 0;
    std::int32_t major = -1;
    std::int32_t minor = -1;
    const char* keyword = nullptr;      // the first word after the version, in the caller's buffer
    const char* resourceType = nullptr; // the text after "Resource-"
};

// Classifies the first bytes of a job.
void DSCCheckJob(const char* buffer, int length, DSCJobInfo* info);
// Whether a job so classified is a query (answered, not printed).
inline bool DSCIsQuery(const DSCJobInfo& info)
{
    const std::int32_t format = (info.kind >> 8) & 0xFF;
    return format == kDSCFmtQuery || format == kDSCFmtRPQM;
}

// Whether a job so classified is a resource or ExitServer document (a
// spooled one goes into the resource library).
inline bool DSCIsResource(const DSCJobInfo& info)
{
    const std::int32_t format = (info.kind >> 8) & 0xFF;
    return format == kDSCFmtExitServer || format == kDSCFmtResource;
}

constexpr int kDSCMaxWords = 16;
constexpr int kDSCMaxArgs = 14;
constexpr int kDSCWordBufferSize = 288;
constexpr int kDSCWordBufferUsed = 256;
constexpr int kDSCLineSize = 256;

struct DSCSplitLine {
    std::int32_t count = 0; // 1 + the arguments; 0 when the line was refused
    std::int32_t shift = 0; // added to argument indexes by DSCGetArg
    const char* words[kDSCMaxWords] = {};
    char wordBuffer[kDSCWordBufferSize] = {};
    char textLine[kDSCLineSize] = {};  // the text after the keyword
    char lastKey[kDSCLineSize] = {};   // the keyword of the last line that was not "%%+"
};

// Mode bits of the splitter.
constexpr int kDSCModeDropParens = 1;
constexpr int kDSCModeDropQuotes = 2;
constexpr int kDSCModeEscapes = 4;
constexpr int kDSCModeTranslate = 8;
constexpr int kDSCModeDefault = 11;

// The splitter's mode is the calling task's own: a task that changes it
// (the resource library indexes a file in mode 8) changes nobody else's
// split.  Each task starts with the default.  DSCSetMode returns the
// previous mode.
int DSCSetMode(int mode);
int DSCGetMode();

// Adds a comment prefix accepted besides "%%" and "%!" (it begins with '%',
// not "%%", and has 2 to 6 characters): 0 when added or already there, -1
// when invalid or all 16 places are taken.  "%VAZ" is there from the start.
int DSCAddPrefix(const char* prefix);

// Splits one line (ended by its first CR, or by an LF before that); the
// keyword, or null when the line is no comment of interest or has none.
const char* DSCBufSplit(DSCSplitLine* record, const char* line, int length);
const char* DSCStrSplit(DSCSplitLine* record, const char* text);
// The same with the mode given by the caller.
const char* DSCBufSplitMode(DSCSplitLine* record, const char* line, int length, int mode);

// Where the text after a comment line's keyword begins (the blanks before
// the keyword and the keyword itself passed, as the splitter takes them), or
// -1 when the line holds no keyword.
int DSCTextOffset(const char* line, int length);
// The keyword a DSC 2 comment stands for when the splitter translates it
// ("%%IncludeFont:" is "%%IncludeResource:"), and the word it puts in front
// of the comment's own ("font"), null when it puts none; a keyword with no
// translation is given back as it is, with no word.
const char* DSCTranslatedKeyword(const char* keyword, const char** inserted);

// The words of a comment's text read as the text comes, in pieces of any
// size: every word, however many and however long, by the splitter's rules
// for the mode (blanks and control characters part words; a word in double
// quotes runs to the next one; a PostScript string keeps its nested
// parentheses).  With nulInWord a NUL is a byte of its word, so that a name
// holding one stays one name (that a caller may refuse).
class DSCWordReader {
public:
    // Hears the words: begin() as one begins (false stops the reading: the
    // word is not begun and nothing more is heard), then its bytes, then
    // end().
    class Sink {
    public:
        virtual bool begin() = 0;
        virtual void put(char c) = 0;
        virtual void end() = 0;

    protected:
        ~Sink() = default;
    };

    DSCWordReader(int mode, bool nulInWord) : mode_(mode), nulInWord_(nulInWord) {}
    // Reads the next n bytes of the text; false once the sink stopped it.
    bool read(const char* text, std::size_t n, Sink& sink);
    // The text ends here: a word still open ends.  The reader is then ready
    // for the next text.
    void finish(Sink& sink);

private:
    enum class State { Between, AfterQuote, Plain, Quoted, String, AfterString, Stopped };
    bool step(char c, Sink& sink);
    void first(char c, Sink& sink);
    void stringByte(char c, Sink& sink);
    bool separates(unsigned char c) const;

    int mode_;
    bool nulInWord_;
    State state_ = State::Between;
    int depth_ = 0;          // parentheses open in a string
    bool escape_ = false;    // a backslash waits for its character
    int octalDigits_ = 0;    // digits of an octal escape read so far
    int octalValue_ = 0;
};

// Collects the words a reader gives: at most max of them (the reader then
// stops), each kept to its first cut bytes and one more, so that a longer
// word is seen as longer than cut.
class DSCWordList final : public DSCWordReader::Sink {
public:
    explicit DSCWordList(std::size_t max = std::size_t(-1), std::size_t cut = std::size_t(-1) - 1)
        : max_(max), cut_(cut)
    {
    }
    bool begin() override;
    void put(char c) override;
    void end() override { ++ended; }

    std::vector<std::string> words;
    std::size_t ended = 0; // words that ended

private:
    std::size_t max_;
    std::size_t cut_;
};

const char* DSCGetKeyword(const DSCSplitLine* record);
int DSCArgCount(const DSCSplitLine* record);
const char* DSCGetArg(const DSCSplitLine* record, int i);
int DSCArgShift(DSCSplitLine* record, int n);
const char* DSCGetTextLine(const DSCSplitLine* record);
const char* DSCGetLastKey(const DSCSplitLine* record);

// "format-type" of a kind, in a buffer of the calling task; the flag
// string of its format.
const char* JobTypeString(std::int32_t kind);
const char* fmtDirString(std::int32_t kind);
