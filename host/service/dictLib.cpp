#include "host/service/dictLib.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/sysKeys.h"
#include "platform/kernel.h"

namespace {

// What a missing system dictionary is made from.
constexpr const char* kInitdictPath = "/scsi0/initdict";


SemId dictSem = 0;
char systemName[kDictNameMax + 1] = "DA_Zuraru";

constexpr int kLineBuffer = 100;

// "/scsi0/" followed by the name; false when the name is too long.
bool dictPath(const char* dict, char (&path)[64])
{
    if (!dict || std::strlen(dict) > static_cast<std::size_t>(kDictNameMax))
        return false;
    std::snprintf(path, sizeof path, "/scsi0/%s", dict);
    return true;
}

// Holds dictSem for a scope.  The lock is recursive for its owner.
class DictLock {
public:
    DictLock() : held_(dictSem != 0 && semTake(dictSem, WAIT_FOREVER) == OK) {}
    ~DictLock()
    {
        if (held_)
            semGive(dictSem);
    }
    DictLock(const DictLock&) = delete;
    DictLock& operator=(const DictLock&) = delete;

private:
    bool held_;
};

// The record's text: byte 59 is the end whatever it holds.
void recordText(char (&record)[kDictRecordSize])
{
    record[kDictRecordSize - 1] = '\0';
}

// Whether the record is the record of `key`: its text begins with the whole
// key followed by "=".
bool recordMatches(const char* text, const char* key, std::size_t keyLength)
{
    return std::strncmp(text, key, keyLength) == 0 && text[keyLength] == '=';
}

bool trailingJunk(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
}

// The value of a record's text: after the first "=", trailing blanks and
// line ends dropped, cut to 39 characters.
void recordValue(const char* text, char* value)
{
    const char* eq = std::strchr(text, '=');
    const char* v = eq ? eq + 1 : text + std::strlen(text);
    std::size_t n = std::strlen(v);
    while (n > 0 && trailingJunk(v[n - 1]))
        --n;
    if (n > static_cast<std::size_t>(kDictValueMax))
        n = kDictValueMax;
    std::memcpy(value, v, n);
    value[n] = '\0';
}

// A record as dictWrite makes it: blanks, the text, its NUL, a newline last.
void freshRecord(char (&record)[kDictRecordSize], const char* key, const char* value)
{
    std::memset(record, ' ', sizeof record);
    std::string text = std::string(key) + "=" + value;
    std::size_t n = text.size() < static_cast<std::size_t>(kDictTextMax) ? text.size() : kDictTextMax;
    std::memcpy(record, text.data(), n);
    if (n < static_cast<std::size_t>(kDictTextMax))
        record[n] = '\0';
    record[kDictRecordSize - 1] = '\n';
}

// Finds the first record of the key in an open file; its record number, or
// -1 when none.  The value goes to `value` when that is not null.
long findRecord(FileStream* f, const char* key, char* value)
{
    std::size_t keyLength = std::strlen(key);
    char record[kDictRecordSize];
    for (long n = 0; f->read(record, sizeof record, 1) == 1; ++n) {
        recordText(record);
        if (recordMatches(record, key, keyLength)) {
            if (value)
                recordValue(record, value);
            return n;
        }
    }
    return -1;
}

// Opens a dictionary's file for reading; null with the console message when
// it can't be opened.
FileStream* openForReading(const char* path)
{
    FileStream* f = FileStream::open(path, "r");
    if (!f)
        std::printf("dr:could not open dict file %s\n", path);
    return f;
}

// Copies a dictionary's file over another file, which is the old file or
// the whole copy at every moment.
int copyWhole(const char* destination, const char* source)
{
    std::string bytes;
    if (S_FileReadWhole(source, &bytes) != 0)
        return -1;
    return S_FileReplaceWhole(destination, bytes.data(), bytes.size());
}

// The records of a text file of "KEY=value" lines, as dictLoad lays them
// out (the text, NUL padding, a newline last); false when it can't be read.
bool textRecords(const char* textPath, std::string* bytes)
{
    FileStream* in = FileStream::open(textPath, "r");
    if (!in)
        return false;
    char line[kLineBuffer];
    while (in->gets(line, sizeof line)) {
        line[std::strcspn(line, "\n")] = '\0';
        char record[kDictRecordSize] = {};
        std::size_t n = std::strlen(line);
        std::memcpy(record, line, n < static_cast<std::size_t>(kDictTextMax) ? n : kDictTextMax);
        record[kDictRecordSize - 1] = '\n';
        bytes->append(record, sizeof record);
    }
    FileStream::close(in);
    return true;
}

// The key of the record at `at` in bytes: its text up to the first "=".
std::string recordKey(const std::string& bytes, std::size_t at)
{
    char text[kDictRecordSize];
    std::memcpy(text, bytes.data() + at, sizeof text);
    recordText(text);
    return std::string(text, std::strcspn(text, "="));
}

// A system dictionary cut short (every whole record read as written, the
// last one short): the short record is dropped and the settings it and
// the records after it held are taken from the initial dictionary, the
// keys the file still holds keeping their values.  Put in place whole.
void mendCutSystemDictionary(const char* path, std::string bytes)
{
    bytes.resize(bytes.size() - bytes.size() % kDictRecordSize);
    const std::size_t kept = bytes.size() / kDictRecordSize;
    std::string initial;
    if (!textRecords(kInitdictPath, &initial)) {
        std::printf("startup: the initial dictionary %s cannot be read: the settings the system dictionary lost "
                    "are missing\n",
                    kInitdictPath);
        return;
    }
    std::size_t taken = 0;
    for (std::size_t n = 0; n + kDictRecordSize <= initial.size(); n += kDictRecordSize) {
        std::string key = recordKey(initial, n);
        bool held = key.empty();
        for (std::size_t k = 0; !held && k < kept * kDictRecordSize; k += kDictRecordSize)
            held = recordKey(bytes, k) == key;
        if (!held) {
            bytes.append(initial, n, kDictRecordSize);
            ++taken;
        }
    }
    if (S_FileReplaceWhole(path, bytes.data(), bytes.size()) != 0) {
        std::printf("startup: the system dictionary %s cannot be mended: settings stored from its cut on are "
                    "missing\n",
                    path);
        return;
    }
    std::printf("startup: the system dictionary %s keeps its %zu whole records; %zu settings it lost are taken from "
                "%s\n",
                path, kept, taken, kInitdictPath);
}

// The system dictionary as the start finds it: a file whose records are
// not all whole (cut, shifted or holding something else) cannot be read as
// it was written, and is named on the console.  One only cut short is
// mended (mendCutSystemDictionary); one damaged before its end is left as
// it is, for whoever mends it by hand.
// bytes: the file as read, or null when it could not be read.
void checkSystemDictionary(const char* path, const std::string* read)
{
    if (!read) {
        std::printf("startup: the system dictionary %s cannot be read: the settings it holds are not used\n", path);
        return;
    }
    const std::string& bytes = *read;
    std::size_t bad = bytes.size() - bytes.size() % kDictRecordSize;
    for (std::size_t n = 0; n + kDictRecordSize <= bytes.size(); n += kDictRecordSize)
        if (bytes[n + kDictRecordSize - 1] != '\n') {
            bad = n;
            break;
        }
    if (bad >= bytes.size())
        return;
    std::printf("startup: the system dictionary %s is damaged from byte %zu on (%zu bytes): settings stored from "
                "there on are not read\n",
                path, bad, bytes.size());
    if (bad == bytes.size() - bytes.size() % kDictRecordSize)
        mendCutSystemDictionary(path, bytes);
}

} // namespace

void dictSetSystemName(const char* name)
{
    if (!name || !*name)
        name = "DA_Zuraru";
    std::snprintf(systemName, sizeof systemName, "%s", name);
}

const char* dictSystemName()
{
    return systemName;
}

int dictInit()
{
    dictSem = semMCreate(SEM_Q_FIFO);
    if (dictSem == 0 || dictSem == ERROR) {
        dictSem = 0;
        return -1;
    }
    char path[64];
    if (!dictPath(SYSDICT, path))
        return -1;
    if (S_FileExists(path) != 0) {
        // The settings are lost: the first-time setup follows.
        std::printf("startup: the system dictionary %s is missing: made anew from %s\n", path, kInitdictPath);
        return dictLoad(SYSDICT, kInitdictPath);
    }
    std::string bytes;
    const bool read = S_FileReadWhole(path, &bytes) == 0;
    if (read && bytes.empty()) {
        std::printf("startup: the system dictionary %s is empty: made anew from %s\n", path, kInitdictPath);
        return dictLoad(SYSDICT, kInitdictPath);
    }
    checkSystemDictionary(path, read ? &bytes : nullptr);
    if (S_FileExists(kInitdictPath) != 0)
        std::printf("startup: the initial dictionary %s is missing: a lost system dictionary cannot be made anew\n",
                    kInitdictPath);
    sysKeysCarryOver();
    return 0;
}

int dictRead(const char* dict, const char* key, char* value)
{
    if (value)
        value[0] = '\0';
    if (!key || !value)
        return -1;
    DictLock lock;
    char path[64];
    if (!dictPath(dict, path))
        return -1;
    FileStream* f = openForReading(path);
    if (!f)
        return -1;
    long n = findRecord(f, key, value);
    FileStream::close(f);
    return n >= 0 ? 0 : -1;
}

int dictReadInt(const char* dict, const char* key, int* value)
{
    char text[kDictValueSize];
    if (!value || dictRead(dict, key, text) != 0)
        return -1;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    *value = static_cast<int>(v);
    return 0;
}

int dictWrite(const char* dict, const char* key, const char* value)
{
    // A key holding "=" would be stored as another key with another value;
    // one too long for "=" to fit in the record could never be found again,
    // and every write would add another record.
    if (!key || !*key || std::strchr(key, '=') || std::strlen(key) >= static_cast<std::size_t>(kDictTextMax) || !value)
        return -1;
    DictLock lock;
    char path[64];
    if (!dictPath(dict, path))
        return -1;
    char stored[kDictValueSize];
    bool found = dictRead(dict, key, stored) == 0;
    if (found && std::strcmp(stored, value) == 0)
        return 0;

    char record[kDictRecordSize];
    freshRecord(record, key, value);
    // The file is replaced whole with the record changed or added, so that
    // a crash leaves it as it was or as it is to be.
    std::string bytes;
    if (S_FileExists(path) == 0 && S_FileReadWhole(path, &bytes) != 0) {
        std::printf("dw:Could not open file %s\n", path);
        return -1;
    }
    std::size_t at = bytes.size() - bytes.size() % kDictRecordSize;
    if (found) {
        std::size_t keyLength = std::strlen(key);
        for (std::size_t n = 0; n + kDictRecordSize <= bytes.size(); n += kDictRecordSize) {
            char text[kDictRecordSize];
            std::memcpy(text, bytes.data() + n, sizeof text);
            recordText(text);
            if (recordMatches(text, key, keyLength)) {
                at = n;
                break;
            }
        }
    }
    // A short last record (a torn file) ends every reader's scan: a new
    // record goes over it, on a record boundary, or it could never be read.
    if (at + kDictRecordSize > bytes.size())
        bytes.resize(at + kDictRecordSize);
    bytes.replace(at, sizeof record, record, sizeof record);
    if (S_FileReplaceWhole(path, bytes.data(), bytes.size()) != 0) {
        std::printf("dw:Could not open file %s\n", path);
        return -1;
    }
    return 0;
}

int dictWriteInt(const char* dict, const char* key, int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return dictWrite(dict, key, text);
}

int dictReadIndex(const char* dict, int n, char* key, char* value)
{
    if (key)
        key[0] = '\0';
    if (value)
        value[0] = '\0';
    if (!key || !value || n < 0)
        return -1;
    DictLock lock;
    char path[64];
    if (!dictPath(dict, path))
        return -1;
    FileStream* f = openForReading(path);
    if (!f)
        return -1;
    char record[kDictRecordSize];
    bool got = f->seek(static_cast<long>(n) * kDictRecordSize, 0) == 0 && f->read(record, sizeof record, 1) == 1;
    FileStream::close(f);
    if (!got)
        return -1;
    recordText(record);
    const char* eq = std::strchr(record, '=');
    std::size_t keyLength = eq ? static_cast<std::size_t>(eq - record) : std::strlen(record);
    std::memcpy(key, record, keyLength);
    key[keyLength] = '\0';
    recordValue(record, value);
    return 0;
}

int dictLoad(const char* dict, const char* textPath)
{
    DictLock lock;
    char path[64];
    if (!dictPath(dict, path) || !textPath)
        return -1;
    std::string bytes;
    if (!textRecords(textPath, &bytes)) {
        std::printf("Couldnot open file %s\n", textPath);
        return -1;
    }
    // Made beside and put in place whole: the old dictionary stays until
    // the new one is complete.
    int r = S_FileReplaceWhole(path, bytes.data(), bytes.size());
    if (r != 0)
        std::printf("could not open file %s\n", path);
    if (r == 0 && std::strcmp(dict, SYSDICT) == 0)
        sysKeysCarryOver();
    return r;
}

int dictDelete(const char* dict)
{
    DictLock lock;
    char path[64];
    if (dictPath(dict, path))
        S_FileDelete(path);
    return 0;
}

int dictCopy(const char* source, const char* destination)
{
    DictLock lock;
    char from[64], to[64];
    if (dictPath(source, from) && dictPath(destination, to))
        copyWhole(to, from);
    return 0;
}

int dictSave(const char* dict, const char* destinationPath)
{
    DictLock lock;
    char path[64];
    if (!dictPath(dict, path) || !destinationPath || S_FileExists(path) != 0)
        return -1;
    copyWhole(destinationPath, path);
    return 0;
}
