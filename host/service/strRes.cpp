/*
 * Loads two tables of user-visible strings from disk in the configured language and hands them out
 * by index. Each load reads the file several times: strGetLMask finds the language's 4-character
 * line code, strGetTotalCount measures the matching lines, and strLoadStringTable copies them into
 * a single block. The block belongs to the table's first entry, through which it is later freed. A
 * reload retires the old block for one more round, so a string pointer outlives one reload but not
 * two.
 */
#include "host/service/strRes.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/misc.h"
#include "host/service/sysKeys.h"
#include "platform/memPart.h"

const char* sysLCDStrs[kStringTableSize] = {};
const char* sysRegularStrs[kStringTableSize] = {};

namespace {

constexpr int kLineBuffer = 100;
constexpr char kCommonCode[] = "%UN:";

// Storage of the tables before the last reload: kept until the reload after
// it, so a string a task obtained just before a reload stays readable.
const char* retiredStatus = nullptr;
const char* retiredRegular = nullptr;

long storageOf(std::size_t length)
{
    // Room for the text and its NUL, rounded up to a multiple of 4: length 3 needs 4 bytes, length
    // 4 needs 8.
    return static_cast<long>((length + 1 + 3) & ~static_cast<std::size_t>(3));
}

// A line as read: its length without the line end.
std::size_t textLength(const char* line)
{
    std::size_t n = std::strcspn(line, "\n");
    if (n > 0 && line[n - 1] == '\r')
        --n;
    return n;
}

bool isStringLine(const char* line, const char* code)
{
    // The code is 4 bytes without a NUL, so the comparison must stay bounded. Lines marked with
    // the common code belong to each language.
    return std::strncmp(line, code, 4) == 0 || std::strncmp(line, kCommonCode, 4) == 0;
}

// Whether the line has at least the 4 code characters.
bool hasCode(const char* line)
{
    // Callers subtract 4 from the unsigned length, which would wrap round on a shorter line.
    return textLength(line) >= 4;
}

void retire(const char** table, const char*& retired)
{
    sysFree(const_cast<char*>(retired));
    // The first string lies at the start of the block, so this pointer stands for all of it. The
    // entries are then cleared, and lookups give "" until the new load fills them.
    retired = table[0];
    for (int i = 0; i < kStringTableSize; ++i)
        table[i] = nullptr;
}

int loadTable(const char* path, const char* language, const char** table)
{
    if (S_FileExists(path) != 0) {
        std::printf("startup: the string table %s is missing\n", path);
        std::fflush(stdout);
        return -1;
    }
    char code[4];
    if (strGetLMask(path, language, code) != 0)
        return -1;
    int count = 0;
    long size = strGetTotalCount(path, code, &count);
    // An index is just a line's position among the matching ones, so a missing or extra line would
    // shift the strings after it; such a file is refused whole.
    if (count != kStringTableSize) {
        std::printf("File does not have required number of strings.\n");
        return -1;
    }
    return strLoadStringTable(path, code, size, count, table);
}

// Returns an empty string, not null, for a bad index or an unloaded entry, so callers can use the
// result directly.
const char* lookup(const char* const* table, int index)
{
    if (index < 0 || index >= kStringTableSize || !table[index])
        return "";
    return table[index];
}

} // namespace

int initString()
{
    return strResetStringTable();
}

int strResetStringTable()
{
    // Both tables are emptied before either is loaded. If the status table then fails, the regular
    // one stays empty as well.
    retire(sysLCDStrs, retiredStatus);
    retire(sysRegularStrs, retiredRegular);

    char language[kDictValueSize];
    if (dictRead(SYSDICT, kSysKeyLanguage, language) != 0)
        std::strcpy(language, "ENGLISH");
    if (loadTable("/scsi0/lcdstr/sysstatus", language, sysLCDStrs) != 0)
        return -1;

    char local[kDictValueSize];
    const char* regular = "/scsi0/lcdstr/regularstrs";
    // This setting switches only the regular table to the .eng file; the status table follows the
    // language either way.
    if (dictRead(SYSDICT, kSysKeyLocalMessages, local) == 0 && std::strcmp(local, "No") == 0)
        regular = "/scsi0/lcdstr/regularstrs.eng";
    if (loadTable(regular, language, sysRegularStrs) != 0)
        return -1;
    return 0;
}

const char* GetStringforIndex(int index)
{
    return lookup(sysLCDStrs, index);
}

const char* GetRegularStringforIndex(int index)
{
    return lookup(sysRegularStrs, index);
}

// Checks that a string from disk can serve as a printf format for the arguments the caller passes.
// "%02d/%02d/%02d" matches "ddd": each 0 is skipped as a flag, each 2 counted as a width, and each
// d compared in turn. Length modifiers and a "*" width are refused, since they would change which
// arguments printf reads.
bool strFormatMatches(const char* format, const char* conversions)
{
    if (!format || !conversions)
        return false;
    const char* want = conversions;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p, ++digits;
        if (*p == '.') {
            ++p;
            while (std::isdigit(static_cast<unsigned char>(*p)))
                ++p, ++digits;
        }
        // Widths and precisions stay small so the text fits its buffer.
        if (digits > 4 || !*p || !*want || *p != *want || !std::strchr("diouxXcsfeEgG", *p))
            return false;
        ++want;
    }
    // Letters left over mean the format has too few conversions, as "%d/%d" has for "ddd".
    return *want == '\0';
}

const char* GetStringFormat(int index, const char* conversions, const char* fallback)
{
    const char* s = GetStringforIndex(index);
    // A missing string arrives as "", which fails the match whenever conversions are expected, so
    // the fallback is used.
    return strFormatMatches(s, conversions) ? s : fallback;
}

const char* GetRegularStringFormat(int index, const char* conversions, const char* fallback)
{
    const char* s = GetRegularStringforIndex(index);
    return strFormatMatches(s, conversions) ? s : fallback;
}

int strGetLMask(const char* path, const char* language, char code[4])
{
    if (!path || !language || !code)
        return -1;
    FileStream* f = FileStream::open(path, "r");
    if (!f)
        return -1;
    int r = -1;
    char line[kLineBuffer];
    while (r != 0 && f->gets(line, sizeof line)) {
        line[textLength(line)] = '\0';
        if (std::strncmp(line, "%CL:", 4) != 0 || !std::strstr(line, language))
            continue;
        // The code is the 4 characters after the first "=", so "%CL:ENGLISH=%EN:" yields "%EN:". A
        // line without them is passed over and the search goes on.
        const char* eq = std::strchr(line, '=');
        if (!eq || std::strlen(eq + 1) < 4)
            continue;
        std::memcpy(code, eq + 1, 4);
        r = 0;
    }
    FileStream::close(f);
    return r;
}

long strGetTotalCount(const char* path, const char code[4], int* count)
{
    int n = 0;
    long size = 0;
    FileStream* f = path && code ? FileStream::open(path, "r") : nullptr;
    if (f) {
        char line[kLineBuffer];
        while (f->gets(line, sizeof line)) {
            // strLoadStringTable must select lines by this same test, or the size and count found
            // here would not fit what it stores.
            if (!hasCode(line) || !isStringLine(line, code))
                continue;
            ++n;
            size += storageOf(textLength(line) - 4);
        }
        FileStream::close(f);
    }
    if (count)
        *count = n;
    return size;
}

// On success the block belongs to the table and is released through table[0]. The caller passes
// the size and count that strGetTotalCount found for the same path and code.
int strLoadStringTable(const char* path, const char code[4], long size, int count, const char** table)
{
    if (!path || !code || !table || size <= 0 || count < 0)
        return -1;
    auto* storage = static_cast<char*>(sysMalloc(static_cast<std::size_t>(size)));
    if (!storage)
        return -1;
    FileStream* f = FileStream::open(path, "r");
    if (!f) {
        sysFree(storage);
        return -1;
    }
    long pos = 0;
    int filled = 0;
    char line[kLineBuffer];
    while (filled < count && f->gets(line, sizeof line)) {
        if (!hasCode(line) || !isStringLine(line, code))
            continue;
        std::size_t n = textLength(line) - 4;
        long need = storageOf(n);
        // The file is opened afresh after being measured, so the room is checked again before each
        // copy.
        if (pos + need > size) {
            std::printf("Bad Things are happening.\n");
            break;
        }
        // With "%UN:Yes" first, 3 characters go to offset 0 with a NUL behind them, and the next
        // string starts at offset 4.
        std::memcpy(storage + pos, line + 4, n);
        storage[pos + static_cast<long>(n)] = '\0';
        table[filled++] = storage + pos;
        pos += need;
        if (pos >= size && filled < count) {
            std::printf("Bad Things are happening.\n");
            break;
        }
    }
    FileStream::close(f);
    if (filled == 0)
        sysFree(storage); // nothing points into it
    return 0;
}

void strFreeStringTable(const char** table, int entries)
{
    if (!table)
        return;
    // Frees all the strings at once, so it has to come before the loop clears entry 0.
    sysFree(const_cast<char*>(table[0]));
    for (int i = 0; i < entries; ++i)
        table[i] = nullptr;
}
