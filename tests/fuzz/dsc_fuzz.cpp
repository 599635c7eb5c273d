// PostScript and DSC text read outside the interpreter: the job check of the
// first bytes, every line split in every mode of the splitter, the words of
// its text read whole and a byte at a time (the same words, the splitter's
// arguments the first of them), the lines of the line reader (which must
// give the file back whole), and the tokens of the tokenizer with a large
// and a small buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "host/service/fileStream.h"
#include "platform/ios.h"
#include "server/dsc.h"
#include "host/service/psReader.h"

namespace {

std::string disk;

void checkJob(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> copy(data, data + size);
    DSCJobInfo info;
    DSCCheckJob(copy.data(), static_cast<int>(size), &info);
    const char* end = copy.data() + size;
    for (const char* p : {info.keyword, info.resourceType})
        fuzz::check(!p || (p >= copy.data() && p <= end), "a pointer outside the job's bytes");
    fuzz::check((info.major == -1) == (info.minor == -1), "half a version");
    std::string name = JobTypeString(info.kind);
    fuzz::check(!name.empty() && std::strlen(fmtDirString(info.kind)) == 7, "a kind without its names");
}

// The words of a split line's text, read whole and a byte at a time.
void checkWords(const char* line, int length, int mode, const DSCSplitLine& r)
{
    const int offset = DSCTextOffset(line, length);
    fuzz::check(offset > 0 && offset <= length, "a split line's text outside it");
    int end = offset;
    while (end < length && line[end] != '\r' && line[end] != '\n')
        ++end;
    for (bool nulInWord : {false, true}) {
        DSCWordReader whole(mode, nulInWord), bytes(mode, nulInWord);
        DSCWordList a, b;
        fuzz::check(whole.read(line + offset, std::size_t(end - offset), a), "a reader that stops by itself");
        whole.finish(a);
        for (int i = offset; i < end; ++i)
            bytes.read(line + i, 1, b);
        bytes.finish(b);
        fuzz::check(a.words == b.words, "other words when the text comes a byte at a time");
        fuzz::check(a.ended == a.words.size(), "a word begun that never ends");
        std::size_t total = 0;
        for (const std::string& w : a.words)
            total += w.size();
        fuzz::check(total <= std::size_t(end - offset), "words longer than their text");
        // The splitter's arguments, where its buffer held them all and it
        // put no word in front, are the reader's first; its words are C
        // strings, so a text holding a NUL (which a parenthesised word
        // keeps) is left out.
        if (nulInWord || (mode & kDSCModeTranslate) || DSCArgCount(&r) < 1 ||
            std::memchr(line + offset, 0, std::size_t(end - offset)) != nullptr ||
            std::string(DSCGetTextLine(&r)) == DSCGetArg(&r, 0))
            continue;
        std::size_t used = std::strlen(r.words[0]) + 1;
        for (int i = 0; i < DSCArgCount(&r); ++i)
            used += std::strlen(DSCGetArg(&r, i)) + 1;
        if (used + 1 >= std::size_t(kDSCWordBufferUsed))
            continue;
        fuzz::check(a.words.size() >= std::size_t(DSCArgCount(&r)), "fewer words than the splitter's");
        for (int i = 0; i < DSCArgCount(&r); ++i)
            fuzz::check(a.words[std::size_t(i)] == DSCGetArg(&r, i), "a word other than the splitter's");
    }
}

void checkSplit(const char* line, int length)
{
    for (int mode = 0; mode < 16; ++mode) {
        DSCSplitLine r;
        const char* key = DSCBufSplitMode(&r, line, length, mode);
        if (!key) {
            fuzz::check(DSCGetKeyword(&r) == nullptr, "a refused line with a keyword");
            continue;
        }
        fuzz::check(r.count >= 1 && r.count <= kDSCMaxArgs + 1, "a word count outside 1 to 15");
        fuzz::check(r.words[r.count] == nullptr, "the word list is not closed");
        std::size_t total = 0;
        for (int i = 0; i < r.count; ++i) {
            fuzz::check(r.words[i] != nullptr, "a missing word");
            std::size_t n = std::strlen(r.words[i]);
            fuzz::check(n < std::size_t(kDSCLineSize), "a word longer than a line");
            bool inBuffer = r.words[i] >= r.wordBuffer && r.words[i] < r.wordBuffer + kDSCWordBufferSize;
            if (inBuffer)
                total += n + 1;
        }
        fuzz::check(total <= std::size_t(kDSCWordBufferUsed), "the words overran their buffer");
        fuzz::check(std::strlen(r.textLine) < std::size_t(kDSCLineSize), "a text line without its end");
        fuzz::check(std::strlen(r.lastKey) < std::size_t(kDSCLineSize), "a last keyword without its end");
        fuzz::check(DSCArgShift(&r, 1) == 1 && DSCArgShift(&r, 0) == 0, "the shift");
        checkWords(line, length, mode, r);
    }
}

void checkLines(std::size_t size)
{
    FileStream* s = FileStream::open("/scsi0/f.ps", "r");
    fuzz::check(s != nullptr, "the file does not open");
    std::string all;
    char buffer[kDSCLineSize + 1];
    int lines = 0;
    for (int n; (n = dscPSRead(s, buffer, kDSCLineSize)) >= 0; ++lines) {
        fuzz::check(n <= kDSCLineSize, "a line longer than the buffer");
        fuzz::check(n > 0 || all.size() == size, "an empty line before the end");
        all.append(buffer, std::size_t(n));
        checkSplit(buffer, n);
        fuzz::check(std::size_t(lines) <= size + 1, "lines that never end");
    }
    FileStream::close(s);
    fuzz::check(all.size() == size, "the lines do not give the file back");
}

void checkTokens(std::size_t size, int bufferSize)
{
    FileStream* s = FileStream::open("/scsi0/f.ps", "r");
    fuzz::check(s != nullptr, "the file does not open");
    std::vector<char> buffer(std::size_t(bufferSize) + 1, '\x7f');
    std::size_t tokens = 0;
    for (int n; (n = PSGetToken(s, buffer.data(), bufferSize)) >= 0; ++tokens) {
        fuzz::check(n < bufferSize && buffer[std::size_t(n)] == '\0', "a token without its end");
        fuzz::check(buffer[std::size_t(bufferSize)] == '\x7f', "a token written past its buffer");
        fuzz::check(tokens <= size, "tokens that never end");
        int type = PSTokenType(buffer.data(), n);
        fuzz::check(type >= 0 && type <= 131, "a token type outside the table");
    }
    FileStream::close(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("dsc");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 14))
        return 0;
    checkJob(data, size);
    fuzz::writeFile(disk + "/f.ps", data, size);
    checkLines(size);
    checkTokens(size, 256);
    checkTokens(size, 3);
    return 0;
}
