/*
 * Walks the length-prefixed segments of a binary Type 1 font and finds the font's name in either
 * the segmented or the plain text form. Opening a font classifies its first line through
 * DSCCheckJob, and the resulting kind decides which way the name is sought. The segment calls
 * share their place through FontFileInfo, not the stream: each seeks to nextSegStart, so the
 * stream may be moved between calls. FirstFontSeg must come before NextFontSeg on a reused record.
 */
#include "server/fontFile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/service/fileStream.h"
#include "host/service/misc.h"
#include "server/dsc.h"
#include "host/service/psReader.h"
#include "server/tar.h"

namespace {

constexpr int kLineMax = 256;
constexpr char kAdobeFont[] = "%!PS-AdobeFont-";
constexpr char kFontType1[] = "%!FontType1-";

// Compares the format byte with kDSCFmtFontBinary and ignores the document type: 0x703 & 0xFF00 is
// 0x700.
bool isSegmented(std::int32_t kind) { return (kind & 0xFF00) == 0x700; }

bool startsWith(const char* text, std::size_t length, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// The characters after the first '/' following "/FontName", up to white
// space; empty when there are none.
std::string fontNameOf(const char* line, std::size_t length)
{
    std::size_t i = std::strlen("/FontName");
    while (i < length && line[i] != '/')
        ++i;
    // In "/FontName /Helvetica def" the second slash is at 10, so the name starts at 11. With no
    // second slash, start becomes length + 1, and the clamps below turn that into an empty string.
    std::size_t start = ++i;
    while (i < length && !std::isspace(static_cast<unsigned char>(line[i])))
        ++i;
    return std::string(line + std::min(start, length), line + std::min(i, length));
}

// One line of a segmented font's text, ended by CR or LF: false at the end
// of the file or on a line longer than kLineMax.
bool readTextLine(FileStream* file, std::string& line)
{
    line.clear();
    for (;;) {
        int c = file->getc();
        // A last line without a terminator still counts; the call after it answers false. A CR LF
        // pair gives an extra empty line, which the name search passes over.
        if (c < 0)
            return !line.empty();
        if (c == '\r' || c == '\n')
            return true;
        if (line.size() == std::size_t(kLineMax))
            return false;
        line.push_back(char(c));
    }
}

} // namespace

int FirstFontSeg(FileStream* file, FontFileInfo* info)
{
    info->segStart = info->nextSegStart = 0;
    info->segLength = 0;
    return NextFontSeg(file, info);
}

int NextFontSeg(FileStream* file, FontFileInfo* info)
{
    // The record is set to an end segment before any reading, so every early return leaves it
    // consistent.
    info->segStart = info->nextSegStart;
    info->segLength = 0;
    info->segStoredLength = 0;
    info->segType = 3;
    info->segMark = 0;
    if (file->seek(info->segStart, 0) != 0)
        return 3;
    int mark = file->getc();
    if (mark != 0x80) {
        info->nextSegStart = info->segStart;
        return 3;
    }
    info->segMark = 0x80;
    int type = file->getc();
    if (type < 0)
        return 3;
    info->segType = static_cast<unsigned char>(type);
    if (type == 1 || type == 2) {
        unsigned char b[4];
        if (file->read(b, 1, 4) != 4) {
            info->segType = 3;
            return 3;
        }
        // Stored least significant byte first; the board is big-endian.
        std::uint32_t stored = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        std::uint32_t length = Is68K() ? fliplong(stored) : stored;
        info->segStoredLength = length;
        // The top bit is dropped so that the signed length can't be negative; segStoredLength
        // keeps all 32 bits.
        info->segLength = std::int32_t(length & 0x7FFFFFFF);
        // A segment at 0 with 950 data bytes puts the next header at 0 + 6 + 950 = 956.
        info->nextSegStart = info->segStart + kFontSegHeader + info->segLength;
    } else {
        // The position stays put for any type but 1 or 2, so a further call gives the same answer.
        // A loop over segments must stop on anything else, not just on 3.
        info->nextSegStart = info->segStart;
    }
    return info->segType;
}

void psfont_free(FontFileInfo* info)
{
    if (!info)
        return;
    // The name is released with free, so whoever sets it must allocate it with malloc or its kin.
    std::free(info->name);
    delete info;
}

int psfont_fopen(FileStream* file, FontFileInfo** out)
{
    auto* info = new (std::nothrow) FontFileInfo;
    if (!info)
        return -1;
    char line[kLineMax + 1];
    file->seek(0, 0);
    int n = dscPSRead(file, line, kLineMax);
    file->seek(0, 0);
    DSCJobInfo job;
    DSCCheckJob(line, n < 0 ? 0 : n, &job);
    info->kind = job.kind;
    info->major = job.major;
    info->minor = job.minor;
    if (S_FileSize(file, &info->size) != 0)
        info->size = 0;
    if (isSegmented(info->kind)) {
        // A font whose first segment isn't text is still opened, but with kind 0 and handled as
        // unsegmented.
        if (FirstFontSeg(file, info) != 1)
            info->kind = 0;
    }
    if (!isSegmented(info->kind)) {
        file->seek(0, 0);
        *out = info;
        return 0;
    }
    long data = info->segStart + kFontSegHeader;
    file->seek(data, 0);
    n = dscPSRead(file, line, 128);
    if (n < int(sizeof kAdobeFont - 1) || !startsWith(line, std::size_t(n), kAdobeFont)) {
        // On this failure the record is already gone and *out is untouched, so the caller has
        // nothing to free.
        psfont_free(info);
        return -1;
    }
    line[n] = 0;
    // "%!PS-AdobeFont-1.0: Name" gives 1 and 0. If only one number is read, both are reset, so no
    // half version remains.
    if (std::sscanf(line + sizeof kAdobeFont - 1, "%d.%d ", &info->major, &info->minor) != 2)
        info->major = info->minor = -1;
    file->seek(data, 0);
    *out = info;
    return 0;
}

char* psfont_name(FileStream* file, char* nameOut)
{
    nameOut[0] = 0;
    FontFileInfo* info = nullptr;
    if (psfont_fopen(file, &info) != 0)
        return nullptr;
    std::string name;
    bool found = false;
    if (info->name) {
        name = info->name;
        found = true;
    } else if (isSegmented(info->kind)) {
        long at = file->tell();
        file->seek(8, 0);
        std::string line;
        while (!found && readTextLine(file, line)) {
            std::size_t i = line.find_first_not_of(" \t");
            if (i != std::string::npos && line.compare(i, 9, "/FontName") == 0) {
                name = fontNameOf(line.c_str() + i, line.size() - i);
                // Set even when the line gave no name: the search ends there and the empty name is
                // refused at the end.
                found = true;
            }
        }
        file->seek(at, 0);
    } else {
        file->seek(0, 0);
        char line[kLineMax + 1];
        // This read consumes the first line whatever it holds; the loop below goes on from the
        // second.
        int n = dscPSRead(file, line, kLineMax);
        DSCSplitLine split;
        if (n > 0 && (startsWith(line, std::size_t(n), kFontType1) || startsWith(line, std::size_t(n), kAdobeFont))) {
            info->kind = 0x803;
            if (DSCBufSplit(&split, line, n) && DSCGetArg(&split, 0)) {
                name = DSCGetArg(&split, 0);
                found = true;
            }
        }
        while (!found && (n = dscPSRead(file, line, kLineMax)) > 0) {
            if (startsWith(line, std::size_t(n), "/FontName")) {
                name = fontNameOf(line, std::size_t(n));
                found = true;
                break;
            }
            const char* key = DSCBufSplit(&split, line, n);
            if (!key)
                continue;
            const char* first = DSCGetArg(&split, 0);
            // The splitter's mode belongs to the calling task, and the default 11 (8 + 2 + 1)
            // includes translation of DSC 2 resource comments to DSC 3. Both forms are therefore
            // accepted: the name is the first argument here, the second after "font" in the other.
            if (std::strcmp(key, "%%BeginFont:") == 0 && first) {
                name = first;
                found = true;
            } else if (std::strcmp(key, "%%BeginResource:") == 0 && first && strcasecmp(first, "font") == 0 &&
                       DSCGetArg(&split, 1)) {
                name = DSCGetArg(&split, 1);
                found = true;
            }
            if (found)
                info->kind = (info->kind & ~0xFF) | 3;
        }
    }
    psfont_free(info);
    if (!found || name.empty())
        return nullptr;
    // Cut to 255 characters so that the copy with its NUL fits the 256 bytes the caller must
    // provide.
    name.resize(std::min<std::size_t>(name.size(), kFontNameMax));
    std::memcpy(nameOut, name.c_str(), name.size() + 1);
    return nameOut;
}
