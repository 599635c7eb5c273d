/*
 * Classifies the head of a print job from its first bytes and splits PostScript structuring
 * comments into a keyword and its arguments. The job check tries a fixed order of signatures and
 * packs format and type into one number, which the string functions at the end turn back into
 * text. The splitter finds the keyword itself, then feeds the rest of the line byte by byte to a
 * state machine that reports words to a sink; one sink fills a split record, another a word list.
 * The split mode belongs to the task or host thread, while the extra line prefixes are shared
 * under a mutex.
 */
#include "server/dsc.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>

#include "host/service/strings.h"
#include "platform/kernel.h"
#include "platform/textField.h"

namespace {

// ---- The job check -----------------------------------------------------------

struct Cursor {
    // The bytes are the caller's and need not end in a NUL, so each reader checks more() or the
    // remaining length before it looks at p.
    const char* p;
    const char* end;
    bool more() const { return p < end; }
};

bool startsNoCase(const Cursor& c, const char* text)
{
    // The length test comes first, so the comparison cannot run past the end of a short buffer.
    auto n = static_cast<std::size_t>(std::strlen(text));
    return static_cast<std::size_t>(c.end - c.p) >= n && S_StrncmpNoCase(c.p, text, static_cast<int>(n)) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isScanBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "%d" inside the cursor's bytes: blanks, an optional sign, digits.
bool scanInt(Cursor& c, std::int32_t* out)
{
    while (c.more() && isScanBlank(*c.p))
        ++c.p;
    bool negative = false;
    if (c.more() && (*c.p == '-' || *c.p == '+'))
        negative = *c.p++ == '-';
    if (!c.more() || !isDigit(*c.p))
        return false;
    // Sixty-four bits hold one step beyond the limit: v stops growing once it reaches 0x7FFFFFFF,
    // but the loop still passes over the remaining digits, so the cursor ends behind the whole
    // number. 99999999999 is thus read as 2147483647.
    std::int64_t v = 0;
    while (c.more() && isDigit(*c.p)) {
        if (v < 0x7FFFFFFF)
            v = v * 10 + (*c.p - '0');
        ++c.p;
    }
    if (v > 0x7FFFFFFF)
        v = 0x7FFFFFFF;
    *out = static_cast<std::int32_t>(negative ? -v : v);
    return true;
}

// "%d.%d" after a header into the versions; false (both -1) when it fails.
// A negative number is no version: -1 stands for none.
bool scanVersion(Cursor c, DSCJobInfo* info)
{
    // The cursor is a copy, so the caller's position stays in front of the version and checkAdobe
    // has to step over it again.
    std::int32_t major = 0, minor = 0;
    if (scanInt(c, &major) && c.more() && *c.p == '.' && (++c.p, scanInt(c, &minor)) && major >= 0 &&
        minor >= 0) {
        info->major = major;
        info->minor = minor;
        return true;
    }
    info->major = info->minor = -1;
    return false;
}

// A prefix to look for and the number it stands for: a low byte alone in resourceKind, a whole
// kind in checkAdobe.
struct Word {
    const char* text;
    std::int32_t kind;
};

std::int32_t resourceKind(const Cursor& c)
{
    static const Word types[] = {{"Font", 3}, {"ProcSet", 4}, {"Pattern", 6}, {"Form", 7}, {"Encoding", 8}};
    for (const Word& w : types)
        if (startsNoCase(c, w.text))
            return 0x300 | w.kind;
    return 0x300;
}

void checkAdobe(Cursor c, DSCJobInfo* info)
{
    // Stays the answer when the version cannot be read or nothing follows it on the line; a line
    // with some other word after the version ends as 0x101 instead.
    info->kind = 0x100;
    if (!scanVersion(c, info))
        return;
    // The version's digits, one character, the digits, then blanks of the
    // header line.
    while (c.more() && isDigit(*c.p))
        ++c.p;
    if (c.more())
        ++c.p;
    while (c.more() && isDigit(*c.p))
        ++c.p;
    while (c.more() && (*c.p == ' ' || *c.p == '\t' || *c.p == '\0' || *c.p == '\f'))
        ++c.p;
    if (!c.more() || *c.p == '\r' || *c.p == '\n')
        return;
    // Points into the caller's buffer, without a NUL at its end, so it is good only as long as
    // that buffer is.
    info->keyword = c.p;
    static const Word words[] = {{"Query", 0x402}, {"ExitServer", 0x200}, {"VAZ-RPQM-", 0xB00}, {"EPSF-", 0x509}};
    for (const Word& w : words) {
        if (startsNoCase(c, w.text)) {
            info->kind = w.kind;
            return;
        }
    }
    if (startsNoCase(c, "Resource-")) {
        // Nine is the length of "Resource-". For "Resource-Font" the type starts at "Font", and
        // resourceKind makes 0x300 | 3 = 0x303 of it; an unlisted type leaves 0x300.
        Cursor type{c.p + 9, c.end};
        info->resourceType = type.p;
        info->kind = resourceKind(type);
        return;
    }
    info->kind = startsNoCase(c, "OstelFont-") ? 0x903 : 0x101;
}

// ---- The splitter --------------------------------------------------------------

constexpr int kPrefixes = 16;
constexpr int kPrefixMax = 6;
std::mutex prefixMutex;
// An empty string marks a free place. Entries are only ever added, and both the search and the
// adding hold prefixMutex.
char prefixList[kPrefixes][kPrefixMax + 1] = {"%VAZ"};

// How lines split: each task's own once it sets it (a task variable: tasks
// share the processor's host thread), each host thread's own otherwise.
std::intptr_t taskSplitMode = kDSCModeDefault;
thread_local int threadSplitMode = kDSCModeDefault;

// Code outside any task has no task variables, so it gets the mode of its host thread.
int splitMode() { return taskIdSelf() ? int(taskSplitMode) : threadSplitMode; }

// Compared with the colon included. For these the rest of the line is one argument, copied as it
// stands, with its blanks, quotes and parentheses.
const char* const wholeLineKeys[] = {"%%Creator:", "%%CreationDate:", "%%For:", "%%Routing:", "%%Title:",
                                     "%%OperatorIntervention:", "%%OperatorMessage:"};

// An old keyword, its replacement and the word that becomes the new first argument; a null there
// means that only the keyword changes.
struct Translation {
    const char* from;
    const char* to;
    const char* inserted;
};
const Translation translations[] = {
    {"%%IncludeProcSet:", "%%IncludeResource:", "procset"},
    {"%%IncludeFont:", "%%IncludeResource:", "font"},
    {"%%IncludeFile:", "%%IncludeResource:", "file"},
    {"%%BeginProcSet:", "%%BeginResource:", "procset"},
    {"%%BeginFont:", "%%BeginResource:", "font"},
    {"%%?BeginProcSetQuery:", "%%?BeginResourceQuery:", "procset"},
    {"%%EndProcSet", "%%EndResource", nullptr},
    {"%%EndFont", "%%EndResource", nullptr},
    {"%%?EndProcSetQuery:", "%%?EndResourceQuery:", nullptr},
};

// Takes an unsigned char because bytes from 0x80 up would be negative as a signed char and would
// pass for control characters.
bool isBlankOrControl(unsigned char c) { return c <= ' ' || c == 0x7F; }

bool acceptedStart(const char* p, const char* end)
{
    auto n = static_cast<std::size_t>(end - p);
    if (n >= 2 && p[0] == '%' && (p[1] == '%' || p[1] == '!'))
        return true;
    std::lock_guard<std::mutex> lk(prefixMutex);
    for (const auto& prefix : prefixList) {
        std::size_t len = std::strlen(prefix);
        if (len && n >= len && std::memcmp(p, prefix, len) == 0)
            return true;
    }
    return false;
}

// Writes the words into the record's word buffer.
class WordWriter {
public:
    explicit WordWriter(DSCSplitLine* r) : r_(r) {}
    // Asked before a word begins. One free byte is enough, since end() needs room for the
    // terminator even when put() has dropped every character.
    bool room() const { return used_ < kDSCWordBufferUsed - 1; }
    char* begin() { return r_->wordBuffer + used_; }
    void put(char c)
    {
        // Keeps the last usable byte back for the terminator, which end() writes without a check
        // of its own. A word that does not fit is cut, not refused.
        if (used_ < kDSCWordBufferUsed - 1)
            r_->wordBuffer[used_++] = c;
    }
    void end() { r_->wordBuffer[used_++] = '\0'; }

private:
    DSCSplitLine* r_;
    int used_ = 0;
};

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// The keyword of a line from its first byte: up to a blank or a control
// character, or through a ':' or a '+'.
const char* keywordEnd(const char* p, const char* end)
{
    // The ':' or '+' belongs to the keyword, so "%%Title:(x)" gives "%%Title:" with the text
    // starting at "(x)", although no blank lies between them.
    while (p < end && !isBlankOrControl(static_cast<unsigned char>(*p))) {
        char c = *p++;
        if (c == ':' || c == '+')
            break;
    }
    return p;
}

// Where a line's text ends: at its first CR, or at an LF before that.
const char* lineEnd(const char* line, int length)
{
    const char* end = line + length;
    if (const void* cr = std::memchr(line, '\r', static_cast<std::size_t>(length)))
        end = static_cast<const char*>(cr);
    if (const void* lf = std::memchr(line, '\n', static_cast<std::size_t>(end - line)))
        end = static_cast<const char*>(lf);
    return end;
}

const char* skipBlanks(const char* p, const char* end)
{
    while (p < end && isBlankOrControl(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Puts a split line's arguments into its record: at most kDSCMaxArgs, as
// many as the word buffer holds (the last one cut there); the first one
// gives the text line, which is the one argument of a whole-line keyword.
class RecordWords final : public DSCWordReader::Sink {
public:
    RecordWords(DSCSplitLine* r, WordWriter& w, const char* text, const char* end, bool wholeLine)
        : r_(r), w_(w), text_(text), end_(end), wholeLine_(wholeLine)
    {
    }
    // Counts the keyword too: it starts at 1, so a line without arguments gives 1.
    int count() const { return count_; }
    bool begin() override
    {
        if (count_ >= kDSCMaxArgs + 1 || !w_.room())
            return false;
        ++count_;
        // A count of 2 means the first argument is beginning. The text line is copied here, so it
        // stays empty for a line without arguments.
        if (count_ == 2) {
            auto n = std::min<std::ptrdiff_t>(end_ - text_, kDSCLineSize - 1);
            std::memcpy(r_->textLine, text_, static_cast<std::size_t>(n));
            r_->textLine[n] = '\0';
            // The argument is finished right here, and returning false stops the reader, so no
            // put() or end() follows for it.
            if (wholeLine_) {
                r_->words[1] = w_.begin();
                for (const char* t = r_->textLine; *t; ++t)
                    w_.put(*t);
                w_.end();
                return false;
            }
            // Other keywords lose trailing blanks from their text line: "3" followed by two blanks
            // becomes "3". A whole-line argument has kept them.
            while (n > 0 && isBlankOrControl(static_cast<unsigned char>(r_->textLine[n - 1])))
                r_->textLine[--n] = '\0';
        }
        r_->words[count_ - 1] = w_.begin();
        return true;
    }
    void put(char c) override { w_.put(c); }
    void end() override { w_.end(); }

private:
    DSCSplitLine* r_;
    WordWriter& w_;
    const char* text_;
    const char* end_;
    bool wholeLine_;
    int count_ = 1;
};

} // namespace

void DSCCheckJob(const char* buffer, int length, DSCJobInfo* info)
{
    *info = DSCJobInfo{};
    if (!buffer || length <= 0)
        return;
    Cursor c{buffer, buffer + length};
    // At most one such byte is passed over. The cursor may then stand at the end, which the length
    // checks below allow for.
    if (*c.p == 4 || *c.p == 10 || *c.p == 13)
        ++c.p;
    if (startsNoCase(c, "%!PS-Adobe-")) {
        checkAdobe(Cursor{c.p + 11, c.end}, info);
        return;
    }
    // These, like the requests below, must be tried before the bare "%!", which would match most
    // of them too. The kind is set even when no version follows; the versions are then -1.
    for (const char* font : {"%!PS-AdobeFont-", "%!FontType1-"}) {
        if (startsNoCase(c, font)) {
            info->kind = 0x803;
            scanVersion(Cursor{c.p + std::strlen(font), c.end}, info);
            return;
        }
    }
    for (const char* request : {"%![MORVOSCAN_VERSION", "%![DOWNLOADER_VERSION", "%%Morvo diskstatus query"}) {
        if (startsNoCase(c, request)) {
            info->kind = 0xC00;
            return;
        }
    }
    if (startsNoCase(c, "%!")) {
        info->kind = 0x100;
        return;
    }
    if (startsNoCase(c, "*%")) {
        info->kind = 0xA0A;
        return;
    }
    // The binary signatures are compared as unsigned bytes, since 0x80 and above would not match
    // as signed characters, and only after n shows that enough bytes are there.
    auto n = c.end - c.p;
    auto b = reinterpret_cast<const unsigned char*>(c.p);
    if (n >= 2 && b[0] == 0x80 && b[1] >= 1 && b[1] <= 3) {
        info->kind = 0x703;
        return;
    }
    if (n >= 4 && b[0] == 0xC5 && b[1] == 0xD0 && b[2] == 0xD3 && b[3] == 0xC6)
        info->kind = 0x609;
}

int DSCSetMode(int mode)
{
    int previous = splitMode();
    if (taskIdSelf()) {
        // Added as a task variable before the assignment, so that the new mode lands in this
        // task's copy and not in the value other tasks see.
        taskVarAdd(0, &taskSplitMode);
        taskSplitMode = mode;
    } else {
        threadSplitMode = mode;
    }
    // Handed back so that a caller can set a mode for a while and then restore the one before.
    return previous;
}

int DSCGetMode() { return splitMode(); }

int DSCAddPrefix(const char* prefix)
{
    if (!prefix)
        return -1;
    std::size_t n = std::strlen(prefix);
    // Two to six characters with a single '%' in front; a prefix starting with "%%" is refused, as
    // acceptedStart takes those lines anyway.
    if (n < 2 || n > std::size_t(kPrefixMax) || prefix[0] != '%' || prefix[1] == '%')
        return -1;
    std::lock_guard<std::mutex> lk(prefixMutex);
    // Adding a known prefix again succeeds without using another place. The lock covers this
    // search and the storing, so two callers cannot take the same free place.
    for (auto& p : prefixList)
        if (std::strcmp(p, prefix) == 0)
            return 0;
    for (auto& p : prefixList) {
        if (!p[0]) {
            std::memcpy(p, prefix, n + 1);
            return 0;
        }
    }
    return -1;
}

const char* DSCBufSplit(DSCSplitLine* record, const char* line, int length)
{
    return DSCBufSplitMode(record, line, length, splitMode());
}

const char* DSCStrSplit(DSCSplitLine* record, const char* text)
{
    // Returns with the record untouched, whereas DSCBufSplitMode empties the record before it
    // looks at the line.
    if (!text)
        return nullptr;
    return DSCBufSplitMode(record, text, static_cast<int>(std::strlen(text)), splitMode());
}

const char* DSCBufSplitMode(DSCSplitLine* record, const char* line, int length, int mode)
{
    if (!record)
        return nullptr;
    // Emptied first, so that a rejected line leaves no words of the line before. lastKey is left
    // alone on purpose: a "%%+" line continues the keyword held there.
    record->count = 0;
    record->shift = 0;
    record->words[0] = nullptr;
    record->textLine[0] = '\0';
    if (!line || length <= 0)
        return nullptr;
    const char* end = lineEnd(line, length);
    const char* p = skipBlanks(line, end);
    if (!acceptedStart(p, end))
        return nullptr;

    WordWriter w(record);
    const char* keyStart = p;
    p = keywordEnd(p, end);
    auto keyLength = p - keyStart;
    // The count is still 0 here, so an overlong keyword reads as no split at all: DSCGetKeyword
    // gives null and DSCArgCount -1.
    if (keyLength == 0 || keyLength >= kDSCLineSize)
        return nullptr;
    record->words[0] = w.begin();
    for (const char* k = keyStart; k < p; ++k)
        w.put(*k);
    w.end();
    const char* keyword = record->words[0];
    bool wholeLine = false;
    for (const char* k : wholeLineKeys)
        wholeLine = wholeLine || std::strcmp(keyword, k) == 0;

    const char* text = skipBlanks(p, end);
    RecordWords words(record, w, text, end, wholeLine);
    DSCWordReader reader(mode, false);
    // A false read means that the sink refused a word, so none is open and there is nothing to
    // finish. Otherwise the last word may still lack its end, as no blank follows it.
    if (reader.read(text, static_cast<std::size_t>(end - text), words))
        reader.finish(words);
    int count = words.count();

    // Done after the arguments are read, so whole-line handling goes by the keyword as written.
    // "%%BeginFont: Foo" becomes "%%BeginResource:", "font", "Foo" with a count of 3, while the
    // text line stays "Foo".
    if (mode & kDSCModeTranslate) {
        for (const Translation& t : translations) {
            if (std::strcmp(keyword, t.from) != 0)
                continue;
            record->words[0] = t.to;
            if (t.inserted) {
                // The inserted word pushes the others one place on (the
                // last one falls off a full line).
                int last = count < kDSCMaxArgs + 1 ? count : kDSCMaxArgs;
                // Runs from the back so that each pointer is moved on before its place is
                // overwritten.
                for (int i = last; i > 1; --i)
                    record->words[i] = record->words[i - 1];
                record->words[1] = t.inserted;
                count = last + 1;
            }
            break;
        }
    }
    record->count = count;
    // The list ends in a null, so on a full line the array needs kDSCMaxArgs + 2 places: the
    // keyword, the arguments and this one.
    record->words[count] = nullptr;
    // A continuation line keeps the key it continues. What is stored is the keyword after
    // translation.
    if (std::strncmp(record->words[0], "%%+", 3) != 0)
        setTextField(record->lastKey, record->words[0]);
    return record->words[0];
}

int DSCTextOffset(const char* line, int length)
{
    if (!line || length <= 0)
        return -1;
    const char* end = lineEnd(line, length);
    const char* start = skipBlanks(line, end);
    const char* p = keywordEnd(start, end);
    // The offset just behind the keyword, with following blanks not skipped: two blanks and
    // "%%Title: x" give 10. Unlike the splitter, this does not ask for an accepted prefix; a blank
    // line gives -1.
    return p > start ? static_cast<int>(p - line) : -1;
}

const char* DSCTranslatedKeyword(const char* keyword, const char** inserted)
{
    *inserted = nullptr;
    for (const Translation& t : translations) {
        if (std::strcmp(keyword, t.from) == 0) {
            *inserted = t.inserted;
            return t.to;
        }
    }
    // An unknown keyword comes back as the caller's own pointer. A null in inserted does not show
    // this, because the translated End keywords have none either.
    return keyword;
}

bool DSCWordReader::separates(unsigned char c) const { return isBlankOrControl(c) && !(c == 0 && nulInWord_); }

bool DSCWordReader::read(const char* text, std::size_t n, Sink& sink)
{
    // All progress is kept in members, so a text may come in several pieces and a word may run
    // from one into the next; finish() closes the last one.
    for (std::size_t i = 0; i < n; ++i)
        if (!step(text[i], sink))
            return false;
    return state_ != State::Stopped;
}

bool DSCWordReader::step(char c, Sink& sink)
{
    switch (state_) {
    case State::Stopped:
        return false;
    case State::AfterString:
        // A double quote right after a string goes with it.
        state_ = State::Between;
        if ((mode_ & kDSCModeDropQuotes) && c == '"')
            return true;
        // The byte is not part of the string, so it is taken again as one between words: "(a)(b)"
        // gives two words without a blank. The state is already changed, so this goes only one
        // call deep.
        return step(c, sink);
    case State::Between:
        if (separates(static_cast<unsigned char>(c)))
            return true;
        if ((mode_ & kDSCModeDropQuotes) && c == '"') {
            // The quote in front of a word is dropped; the word begins with
            // the byte after it, whatever that is.
            state_ = State::AfterQuote;
            return true;
        }
        // The first byte that is neither blank nor a dropped quote starts a word, just as the byte
        // after a dropped quote does.
        [[fallthrough]];
    case State::AfterQuote:
        if (!sink.begin()) {
            // A refusal lasts: later bytes are not looked at until finish() resets the reader.
            state_ = State::Stopped;
            return false;
        }
        first(c, sink);
        return true;
    case State::Plain:
        // Only a separator ends a plain word; quotes and parentheses inside it are ordinary
        // characters.
        if (separates(static_cast<unsigned char>(c))) {
            sink.end();
            state_ = State::Between;
        } else {
            sink.put(c);
        }
        return true;
    case State::Quoted:
        // The closing quote is put before the word ends, so a quoted word keeps both its quotes
        // and any blanks between them.
        sink.put(c);
        if (c == '"') {
            sink.end();
            state_ = State::Between;
        }
        return true;
    case State::String:
        stringByte(c, sink);
        return true;
    }
    return true;
}

void DSCWordReader::first(char c, Sink& sink)
{
    // The sink has already begun the word, so each branch must either end it or enter a state that
    // will.
    if (c == '"') {
        sink.put(c);
        state_ = State::Quoted;
    } else if (c == '(') {
        depth_ = 0;
        escape_ = false;
        octalDigits_ = 0;
        state_ = State::String;
        // The opening parenthesis goes through stringByte as well, which raises the depth to 1 and
        // decides whether it is kept.
        stringByte(c, sink);
    } else if (separates(static_cast<unsigned char>(c))) {
        // Only after a dropped quote: an empty word.
        sink.end();
        state_ = State::Between;
    } else {
        sink.put(c);
        state_ = State::Plain;
    }
}

void DSCWordReader::stringByte(char c, Sink& sink)
{
    const bool dropParens = (mode_ & kDSCModeDropParens) != 0;
    // An octal escape has one to three digits and is known to be over only at the byte after them
    // or after the third. "\101" gives 1 * 64 + 0 * 8 + 1 = 65, an "A". That next byte is then
    // handled below like any other.
    if (octalDigits_ > 0) {
        if (octal(c) >= 0 && octalDigits_ < 3) {
            octalValue_ = octalValue_ * 8 + octal(c);
            ++octalDigits_;
            return;
        }
        sink.put(static_cast<char>(octalValue_ & 0xFF));
        octalDigits_ = 0;
    }
    if (escape_) {
        escape_ = false;
        // Without escape handling both characters are kept, but the second is still passed over
        // here, so an escaped parenthesis does not change the depth.
        if (!(mode_ & kDSCModeEscapes)) {
            sink.put('\\');
            sink.put(c);
        } else if (octal(c) >= 0) {
            octalValue_ = octal(c);
            octalDigits_ = 1;
        } else {
            // "\\", "\\(", "\\)", and any other character without its backslash
            static const char from[] = "nrtbf";
            static const char to[] = "\n\r\t\b\f";
            const char* e = std::strchr(from, c);
            // strchr also finds the terminator of from, so a NUL byte is tested for separately and
            // stays a NUL.
            sink.put(e && c ? to[e - from] : c);
        }
        return;
    }
    if (c == '\\') {
        escape_ = true;
        return;
    }
    if (c == '(') {
        // Only the outermost pair is dropped: with kDSCModeDropParens "(a(b)c)" gives "a(b)c".
        if (depth_++ > 0 || !dropParens)
            sink.put(c);
        return;
    }
    if (c == ')') {
        if (--depth_ > 0 || !dropParens)
            sink.put(c);
        if (depth_ == 0) {
            sink.end();
            state_ = State::AfterString;
        }
        return;
    }
    sink.put(c);
}

void DSCWordReader::finish(Sink& sink)
{
    switch (state_) {
    case State::String:
        // The text ended inside the string, so what was held back is still written: an octal value
        // waiting for another digit or a lone backslash.
        if (octalDigits_ > 0)
            sink.put(static_cast<char>(octalValue_ & 0xFF));
        if (escape_)
            sink.put('\\'); // a backslash that ends the text is a character
        sink.end();
        break;
    case State::Plain:
    case State::Quoted:
        sink.end();
        break;
    default:
        break;
    }
    // Reset from every state, Stopped included, so the reader can take a new text.
    state_ = State::Between;
    depth_ = 0;
    escape_ = false;
    octalDigits_ = 0;
}

bool DSCWordList::begin()
{
    // Returning false at the limit makes the reader stop, so max_ bounds the list however long the
    // text is.
    if (words.size() >= max_)
        return false;
    words.emplace_back();
    return true;
}

void DSCWordList::put(char c)
{
    // A word grows to at most cut_ + 1 characters and later bytes are dropped. A word must have
    // been begun, as back() needs one.
    if (words.back().size() <= cut_)
        words.back().push_back(c);
}

const char* DSCGetKeyword(const DSCSplitLine* record) { return record && record->count ? record->words[0] : nullptr; }

int DSCArgCount(const DSCSplitLine* record) { return record ? record->count - 1 : -1; }

const char* DSCGetArg(const DSCSplitLine* record, int i)
{
    if (!record)
        return nullptr;
    // Arguments count from 0 and the keyword sits in front of them: with a shift of 1, argument 0
    // is words[2]. An index below 1 is refused, so a negative one never returns the keyword.
    long index = 1L + i + record->shift;
    if (index < 1 || index >= record->count)
        return nullptr;
    return record->words[index];
}

int DSCArgShift(DSCSplitLine* record, int n)
{
    // Zero goes back to the first argument; other values add up, and negative ones step back.
    // Nothing is checked here, since DSCGetArg refuses what lies outside the line. DSCArgCount
    // does not take the shift into account.
    record->shift = n == 0 ? 0 : record->shift + n;
    return record->shift;
}

const char* DSCGetTextLine(const DSCSplitLine* record) { return record->textLine; }

// Null until a first keyword has been stored; rejected and continuation lines leave it as it was.
const char* DSCGetLastKey(const DSCSplitLine* record) { return record->lastKey[0] ? record->lastKey : nullptr; }

namespace {
// Indexed by the second byte of a kind, as is fmtDirStrng, so the two must keep the same order;
// jtString is indexed by the low byte.
const char* const fmtString[] = {"Unknown", "Conforming", "ExitServer", "Resource", "Query", "ASCII", "Binary",
                                 "Binary", "Type 1", "Ostrel", "PPD", "RPQM"};
const char* const fmtDirStrng[] = {"???????", "d------", "-x-----", "--r----", "---q---", "----e-a",
                                   "----e-b", "-----fb", "-----f1", "-----fa", "PPD----", "RPQM---"};
const char* const jtString[] = {"Unknown", "Document", "Query", "Font",  "ProcSet", "File",
                                "Pattern", "Form",     "Encoding", "EPSF", "PPD"};
} // namespace

const char* JobTypeString(std::int32_t kind)
{
    // One buffer for each host thread: the next call there overwrites the text, so two results
    // cannot be used in the same print. 0x509 splits into format 5 and type 9 and gives
    // "ASCII-EPSF".
    thread_local char buffer[64];
    unsigned format = (static_cast<std::uint32_t>(kind) >> 8) & 0xFF;
    unsigned type = static_cast<std::uint32_t>(kind) & 0xFF;
    const char* f = format < std::size(fmtString) ? fmtString[format] : "Unknown";
    const char* t = type < std::size(jtString) ? jtString[type] : "Unknown";
    std::snprintf(buffer, sizeof buffer, "%s-%s", f, t);
    return buffer;
}

const char* fmtDirString(std::int32_t kind)
{
    unsigned format = (static_cast<std::uint32_t>(kind) >> 8) & 0xFF;
    return format < std::size(fmtDirStrng) ? fmtDirStrng[format] : "???????";
}
