/*
 * Finds entries by scanning the file a line at a time, then streams the found entry's value from
 * the file in pieces. PPDSearch reads each line into the handle, parseLine splits a likely one
 * into keywords and notes the value's file offset, and readValue goes back to that offset on its
 * first call. The handle carries all the state between calls, so a search must succeed before a
 * value can be read. Searching and value reading share one file position: a search continues from
 * wherever the last read stopped.
 */
#include "host/service/ppd.h"

#include <cstring>
#include <new>
#include <string>

#include "host/service/fileStream.h"
#include "host/service/psReader.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// Appends one character to a keyword buffer; characters past the 63rd are
// dropped.
void keyAppend(char* key, int& length, char c)
{
    // Room is kept for the NUL, which is rewritten after each character so the buffer is a proper
    // string at every step.
    if (length < kPPDKeySize - 1) {
        key[length++] = c;
        key[length] = '\0';
    }
}

// Takes the current line apart into its keywords and notes where its value
// begins.
void parseLine(PPDHandle* h)
{
    h->mainKey[0] = h->optionKey[0] = h->translation[0] = '\0';
    h->flags = 0;
    h->colon = nullptr;
    h->prevChar = 0;
    h->openQuotes = 0;
    h->parenDepth = 0;
    h->valueStart = 0;

    // For a line starting *PageSize Letter/US Letter: the main keyword is *PageSize, the option
    // Letter and the translation US Letter, whose blank is kept.
    enum class In { Main, MainSkip, Option, OptionDone, Translation };
    In state = In::Main;
    int mainLength = 0, optionLength = 0, translationLength = 0;
    const char* line = h->line;
    int i = 0;
    for (; i < h->lineLength && !isLineEnd(line[i]); ++i) {
        char c = line[i];
        // The first colon ends the keywords in whatever state the scan is, so none of them can
        // contain one.
        if (c == ':')
            break;
        switch (state) {
        case In::Main:
            if (isBlank(c)) {
                // Stops on the last blank; the loop's own step then lands on the option's first
                // character.
                while (i + 1 < h->lineLength && isBlank(line[i + 1]))
                    ++i;
                state = In::Option;
            } else if (c == '/') {
                state = In::MainSkip;
            } else {
                keyAppend(h->mainKey, mainLength, c);
            }
            break;
        case In::MainSkip:
            // A '/' in the main keyword: the rest of the word is dropped and
            // the option keyword follows the blank.
            if (isBlank(c)) {
                while (i + 1 < h->lineLength && isBlank(line[i + 1]))
                    ++i;
                state = In::Option;
            }
            break;
        case In::Option:
            if (c == '/')
                state = In::Translation;
            else if (isBlank(c))
                state = In::OptionDone;
            else
                keyAppend(h->optionKey, optionLength, c);
            break;
        case In::OptionDone:
            if (c == '/')
                state = In::Translation;
            break;
        case In::Translation:
            keyAppend(h->translation, translationLength, c);
            break;
        }
    }
    // Without a colon the keywords stand, but kPPDHasValue stays clear and the value readers give
    // -1.
    if (i >= h->lineLength || line[i] != ':')
        return;
    h->colon = h->line + i;
    ++i;
    while (i < h->lineLength && isBlank(line[i]))
        ++i;
    if (i < h->lineLength && !isLineEnd(line[i])) {
        h->flags |= kPPDHasValue;
        if (line[i] == '"')
            h->flags |= kPPDQuoted;
        // A file offset rather than a place in the line buffer, because the value may run on past
        // this line. For a quoted value it points at the opening quote.
        h->valueStart = h->lineStart + i;
    }
}

bool keyMatches(const char* have, const char* want, bool prefix)
{
    return prefix ? std::strncmp(have, want, std::strlen(want)) == 0 : std::strcmp(have, want) == 0;
}

// Later calls go on from the current file position, so nothing else may move the file between
// pieces. A result of 0 is possible before the final -1: an unquoted value abc read with size 3
// gives 3, then 0 on meeting the line end, then -1.
int readValue(PPDHandle* h, char* buffer, int size, bool keepQuotes)
{
    if (!h || !buffer || size < 0)
        return -1;
    if (!(h->flags & kPPDHasValue) || (h->flags & kPPDValueDone))
        return -1;
    int n = 0;
    FileStream* s = h->stream;
    if (!(h->flags & kPPDValueBegun)) {
        // Returns before the value is marked as begun, so a later call with room still starts at
        // its first character.
        if (size == 0)
            return 0;
        h->flags |= kPPDValueBegun;
        h->prevChar = 0;
        h->parenDepth = 0;
        h->openQuotes = 0;
        if (s->seek(h->valueStart, 0) != 0) {
            h->flags |= kPPDValueDone;
            return -1;
        }
        if (h->flags & kPPDQuoted) {
            s->getc();  // the opening quote
            h->openQuotes = 1;
            if (keepQuotes)
                buffer[n++] = '"';
            else
                h->flags |= kPPDStripQuotes;
        }
    }
    const bool quoted = (h->flags & kPPDQuoted) != 0;
    while (n < size) {
        int c = s->getc();
        if (c < 0) {
            // A value cut off by the end of the file ends there.
            h->flags |= kPPDValueDone;
            break;
        }
        if (!quoted && (c == '\r' || c == '\n')) {
            // In bounds, since n is still below size here.
            buffer[n] = static_cast<char>(c);  // stored, not counted
            h->flags |= kPPDValueDone;
            break;
        }
        // A quote inside parentheses is part of a PostScript string and is kept as text; only one
        // at depth 0 closes the value.
        if (quoted && c == '"' && h->parenDepth == 0) {
            if (--h->openQuotes <= 0) {
                h->flags |= kPPDValueDone;
                if (keepQuotes)
                    buffer[n++] = '"';
                break;
            }
        }
        // prevChar and parenDepth live in the handle, so a backslash ending one piece still
        // escapes a parenthesis that begins the next.
        bool escaped = h->prevChar == '\\';
        if (!escaped && c == '(')
            ++h->parenDepth;
        else if (!escaped && c == ')' && h->parenDepth > 0)
            --h->parenDepth;
        // A backslash escaped by another escapes nothing itself.
        h->prevChar = escaped && c == '\\' ? 0 : c;
        buffer[n++] = static_cast<char>(c);
    }
    return n;
}

} // namespace

PPDHandle* PPDOpen(const char* path)
{
    if (!path)
        return nullptr;
    // The reader never writes: the file is opened for reading only.
    FileStream* stream = FileStream::open(path, "r");
    if (!stream)
        return nullptr;
    // Zeroed flags make the value readers return -1 until a search has found an entry. The handle
    // owns the stream, and PPDClose closes it.
    auto* h = new (std::nothrow) PPDHandle{};
    if (!h) {
        FileStream::close(stream);
        return nullptr;
    }
    h->stream = stream;
    return h;
}

void PPDClose(PPDHandle* handle)
{
    if (!handle)
        return;
    FileStream::close(handle->stream);
    delete handle;
}

int PPDRead(PPDHandle* h, char* buffer, int size)
{
    if (!h)
        return -1;
    h->lineStart = static_cast<std::int32_t>(h->stream->tell());
    int n = dscPSRead(h->stream, buffer, size);
    h->lineEnd = static_cast<std::int32_t>(h->stream->tell());
    // A failed read leaves length 0, not -1, so parseLine's bounds hold.
    h->lineLength = n > 0 ? n : 0;
    return n;
}

// The current entry's flags and value offset are left alone, so a value not yet begun can still be
// read after a seek.
int PPDSeek(PPDHandle* h, long offset, int whence)
{
    if (!h || h->stream->seek(offset, whence) != 0)
        return -1;
    h->lineStart = h->lineEnd = static_cast<std::int32_t>(h->stream->tell());
    return 0;
}

int PPDRewind(PPDHandle* h)
{
    return PPDSeek(h, 0, 0);
}

long PPDTell(PPDHandle* h)
{
    return h ? h->stream->tell() : -1;
}

long PPDSize(PPDHandle* h)
{
    if (!h)
        return -1;
    // The position is saved and put back, so asking for the size does not disturb a search or a
    // value being read.
    long here = h->stream->tell();
    if (here < 0 || h->stream->seek(0, 2) != 0)
        return -1;
    long size = h->stream->tell();
    h->stream->seek(here, 0);
    return size;
}

int PPDSearch(PPDHandle* h, const char* key, const char* option, int prefix)
{
    if (!h || !key)
        return -2;
    std::string wanted = key;
    // *?PageSize becomes *DefaultPageSize.
    if (wanted.compare(0, 2, "*?") == 0)
        wanted = "*Default" + wanted.substr(2);
    const bool withStar = !wanted.empty() && wanted[0] == '*';
    for (;;) {
        // Asks for at most 256 bytes, which leaves room in the 260-byte buffer for the NUL stored
        // at line[n].
        int n = PPDRead(h, h->line, kPPDLineMax + 1);
        if (n < 0) {
            // No entry is current: its value can't be read.
            h->flags = 0;
            return -2;
        }
        h->line[n] = '\0';
        if (h->line[0] != '*' || h->line[1] == '%')
            continue;
        const char* text = withStar ? h->line : h->line + 1;
        // A cheap test before parsing: a main keyword is the start of its line, so a line failing
        // here could not match in either mode. It lets *PageSizeX through for *PageSize, which the
        // exact comparison below then rejects.
        if (std::strncmp(text, wanted.c_str(), wanted.size()) != 0)
            continue;
        parseLine(h);
        const char* mainKey = withStar ? h->mainKey : h->mainKey + 1;
        if (!keyMatches(mainKey, wanted.c_str(), prefix != 0))
            continue;
        // A null option accepts any entry. An empty one, in an exact search, accepts only entries
        // without an option keyword.
        if (option && !keyMatches(h->optionKey, option, prefix != 0))
            continue;
        return n;
    }
}

int PPDFindFirst(PPDHandle* h, const char* key, const char* option)
{
    if (PPDRewind(h) != 0)
        return -2;
    return PPDSearch(h, key, option, 0);
}

int PPDFindNext(PPDHandle* h, const char* key, const char* option)
{
    return PPDSearch(h, key, option, 0);
}

// The pointer leads into the handle, so the text changes when a later search parses another line;
// copy it to keep it.
const char* PPDGetMainKey(PPDHandle* h)
{
    return h ? h->mainKey : "";
}

const char* PPDGetOptionKey(PPDHandle* h)
{
    return h ? h->optionKey : "";
}

const char* PPDGetOptionKey1(PPDHandle* h)
{
    return h ? h->translation : "";
}

// A value can be read through only once; to read it again, find the entry again.
int PPDpsread(PPDHandle* h, char* buffer, int size)
{
    return readValue(h, buffer, size, false);
}

int PPDvread(PPDHandle* h, char* buffer, int size)
{
    return readValue(h, buffer, size, true);
}
