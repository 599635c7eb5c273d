/*
 * Picks title, user and custom values out of the header comments while a job's blocks pass by.
 * FilterTitleDSC cuts each block into lines, looks for the file header in state 0, reads the
 * comments in state 1 and ignores everything in state 2. Only the state, depth and counts last
 * from block to block, not the text of a line, so a line broken off at a block's end finishes the
 * search. Values are cleaned up and handed to the callbacks given at creation.
 */
#include "host/interp/titleFilter.h"

#include <cstring>
#include <new>
#include <string>

#include "host/interp/rodadict.h"
#include "host/service/jobis.h"
#include "host/service/misc.h"
#include "host/service/strings.h"
#include "platform/textField.h"

namespace {

constexpr int kCustomMax = 79;

bool startsWith(const char* text, const char* prefix, std::size_t n)
{
    return std::strncmp(text, prefix, n) == 0;
}

bool startsWith(const char* text, const char* prefix) { return startsWith(text, prefix, std::strlen(prefix)); }

const char* skipLineEnds(const char* p)
{
    while (*p == '\r' || *p == '\n')
        ++p;
    return p;
}

const char* skipBlanks(const char* p)
{
    // The cast keeps bytes above 127 from counting as negative, and so as blanks, where char is
    // signed.
    while (*p && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    return p;
}

// "%!PS-Adobe-3.0 ExitServer" or "... Query": an embedded file's header.
bool is_extra_file_header(const char* line)
{
    if (!startsWith(line, "%!PS-Adobe"))
        return false;
    const char* p = line + 10;
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    return startsWith(p, "Query") || startsWith(p, "ExitServer");
}

} // namespace

TitleDSCFilter* CreateTitleDSCFilter(TitleProc title, TitleProc user, int jobRecord)
{
    // The braces zero every field, so the filter starts in state 0 at depth 0. When memory runs
    // out the result is null, which FilterTitleDSC accepts.
    auto* f = new (std::nothrow) TitleDSCFilter{};
    if (!f)
        return nullptr;
    f->titleProc = title;
    f->userProc = user;
    f->jobRecord = jobRecord;
    return f;
}

void DestroyTitleDSCFilter(TitleDSCFilter* filter) { delete filter; }

// Keeps what lies before the first closing parenthesis: "(a) (b)" gives "a", and "(a(b))" gives
// "a(b". A text with a blank after the last parenthesis is left alone and gives 0.
int StripParenthesesAndTruncate(char* text)
{
    std::size_t n = std::strlen(text);
    if (n < 2 || text[0] != '(' || text[n - 1] != ')')
        return 0;
    const char* close = std::strchr(text + 1, ')');
    std::size_t keep = std::size_t(close - (text + 1));
    std::memmove(text, text + 1, keep);
    text[keep] = '\0';
    return 1;
}

// With n of zero or less nothing is written, not even the terminator.
void strncpy_to_crlf(char* destination, const char* source, int n)
{
    if (n <= 0)
        return;
    int i = 0;
    for (; i < n - 1 && source[i] && source[i] != '\r' && source[i] != '\n'; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
}

int FilterTitleDSC(TitleDSCFilter* f, const char* block, std::int32_t length)
{
    if (!f || f->state == 2 || !block || length <= 0)
        return 0;
    NonSpoolJobInfo info;
    bool haveInfo = false;
    // The job's description is read first and stored again at the end, so fields the filter does
    // not set keep their values.
    if (f->jobRecord) {
        haveInfo = getNonSpoolJobIsInfo(rodaGetJobId(), &info) != nullptr;
        if (!haveInfo) {
            info = NonSpoolJobInfo{};
            info.job = rodaGetJobId();
        }
    }
    bool alreadyMac = false;
    bool headerOver = false;
    bool noHeader = false;
    bool cut = false;
    std::int32_t pos = 0;
    char line[kTitleLineMax + 1];

    auto report = [&](const char* text, bool title) {
        char value[kTitleLineMax + 1];
        std::strncpy(value, skipBlanks(text), sizeof value - 1);
        value[sizeof value - 1] = '\0';
        StripParenthesesAndTruncate(value);
        S_ConvertTo8BitInPlace(value);
        // The flag lasts for one block and works only on values after it, so the ORVAlreadyMac
        // comment has to come before them.
        if (!alreadyMac)
            pc2mac(value);
        if (title) {
            f->titleSeen = 1;
            if (f->titleProc)
                f->titleProc(value);
        } else {
            f->userSeen = 1;
            if (f->userProc)
                f->userProc(value);
        }
        if (f->jobRecord) {
            if (title)
                setTextField(info.title, value);
            else
                setTextField(info.user, value);
        }
    };
    auto custom = [&](const char* text, int which) {
        char value[kCustomMax + 1];
        strncpy_to_crlf(value, skipBlanks(text), sizeof value);
        StripParenthesesAndTruncate(value);
        S_ConvertTo8BitInPlace(value);
        if (!alreadyMac)
            pc2mac(value);
        BaseDictWriteORVCustom(which, value);
        ++f->customCount;
    };

    while (pos < length && !headerOver) {
        int n = 0;
        bool ended = false;
        std::int32_t at = pos;
        while (at < length && n < kTitleLineMax) {
            char c = block[at];
            // A line end counts only after at least one character. With CR LF the CR closes the
            // line and the LF becomes the first character of the next, where skipLineEnds drops
            // it.
            if ((c == '\r' || c == '\n') && n > 0) {
                ++at; // the line end is used
                ended = true;
                break;
            }
            line[n++] = c;
            ++at;
        }
        if (n >= kTitleLineMax)
            ended = true; // a long line: the rest starts a new line
        line[n] = '\0';
        pos = at;
        if (!ended)
            cut = true;
        if (cut && f->state != 0)
            break;

        if (f->state == 0) {
            const char* l = skipLineEnds(line);
            if (startsWith(l, "%!PS-Adobe")) {
                // Headers of embedded files raise the depth and each %%EOF lowers it, so the
                // search goes on behind them until the job's own header comes.
                if (is_extra_file_header(l)) {
                    ++f->depth;
                } else {
                    f->depth = 0;
                    f->state = 1;
                }
            } else if (f->depth == 0) {
                // Without a header the rest of this block is still read for comments, so "%!"
                // followed by a "%%Title:" line gives a title; noHeader then ends the search with
                // the block.
                noHeader = true;
                f->state = 1;
            } else if (startsWith(l, "%%EOF") && f->depth > 0) {
                --f->depth;
            }
            if (cut)
                break;
            continue;
        }

        const char* l = skipLineEnds(line);
        if (startsWith(l, "%%")) {
            const char* k = l + 2;
            if (startsWith(k, "For:")) {
                report(k + 4, false);
            } else if (startsWith(k, "Title:")) {
                report(k + 6, true);
            } else if (startsWith(k, "ORVAlreadyMac", 13)) {
                alreadyMac = true;
            } else if (startsWith(k, "?Begin")) {
                ++f->depth;
            } else if (startsWith(k, "?End")) {
                if (f->depth > 0)
                    --f->depth;
            } else if (startsWith(k, "Begin") || startsWith(k, "End")) {
                // Inside a query the depth is above 0, and its Begin and End comments do not end
                // the header.
                if (f->depth == 0)
                    headerOver = true;
            } else if (startsWith(k, "ORVCustom1:", 10)) {
                // The comparison covers 10 characters and leaves out the colon, so a line may stop
                // right after the name; the value is then empty instead of starting beyond the
                // terminator.
                custom(std::strlen(k) >= 11 ? k + 11 : k + std::strlen(k), 1);
            } else if (startsWith(k, "ORVCustom2:", 10)) {
                custom(std::strlen(k) >= 11 ? k + 11 : k + std::strlen(k), 2);
            }
        } else if (!startsWith(l, "%!PS-Adobe") && !(l[0] && startsWith(l + 1, "%!PS-Adobe"))) {
            if (f->depth == 0)
                headerOver = true;
        }
        // Once title, user and two custom values have been found there is nothing left to look
        // for.
        if (f->titleSeen && f->userSeen && f->customCount >= 2)
            headerOver = true;
    }
    if (headerOver || cut || noHeader)
        f->state = 2;
    if (f->jobRecord)
        assignNonSpoolJobIsInfo(info.job, &info);
    return 0;
}
