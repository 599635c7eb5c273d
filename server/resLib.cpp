#include "server/resLib.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/semLock.h"
#include "host/service/sysKeys.h"
#include "platform/kernel.h"
#include "server/dsc.h"
#include "server/fileForAll.h"
#include "server/fontFile.h"
#include "server/pqm.h"
#include "host/service/psReader.h"

namespace {

constexpr int kLineMax = 256;
constexpr char kKeyword[] = "%%BeginResource:";
constexpr char kFileKeyword[] = "%%VAZResourceFile:";

// The library's lock: a kernel mutex, since the index's file calls may let
// other tasks run while it is held.
SemId lock = 0;

SemId libraryLock()
{
    if (!lock)
        lock = semMCreate(SEM_Q_PRIORITY);
    return lock;
}

bool firstCallDone = false;

// The splitter in mode 8 for as long as this lives.
class SplitMode {
public:
    SplitMode() : old_(DSCSetMode(kDSCModeTranslate)) {}
    ~SplitMode() { DSCSetMode(old_); }

private:
    int old_;
};

bool given(const char* s) { return s && s[0]; }

// A resource as the index names it: category, name, and the version and
// revision when it has them.
struct ResourceKey {
    std::vector<std::string> words; // 2 to 4 words

    const std::string& category() const { return words[0]; }
    const std::string& name() const { return words[1]; }
    // The key line of its index entry.
    std::string keyLine() const
    {
        std::string line = kKeyword;
        for (const std::string& w : words)
            line += " " + w;
        return line;
    }
    // Category and name as a reader of the console sees them.
    std::string shown() const
    {
        std::string out;
        for (std::size_t i = 0; i < 2; ++i) {
            if (i)
                out += ' ';
            for (char c : words[i]) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "\\%03o", unsigned(static_cast<unsigned char>(c)));
                out += c > ' ' && c < 0x7F && c != '\\' ? std::string(1, c) : std::string(octal);
            }
        }
        return out;
    }
};

// The words of a line as the index is read in (mode 8), null when the
// line is no comment or its keyword is not the one wanted.
bool splitIndexLine(const std::string& line, const char* keyword, DSCSplitLine& split)
{
    const char* key = DSCBufSplitMode(&split, line.data(), int(line.size()), kDSCModeTranslate);
    return key && std::strcmp(key, keyword) == 0;
}

// Whether the index holds a line whole: its reader takes lines of less
// than kLineMax bytes, line end included, and splits them as they were
// made.
bool holdsLine(const std::string& line, const char* keyword, const std::vector<std::string>& words)
{
    if (line.size() + 1 >= std::size_t(kLineMax))
        return false;
    DSCSplitLine split;
    if (!splitIndexLine(line, keyword, split) || DSCArgCount(&split) != int(words.size()))
        return false;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] != DSCGetArg(&split, int(i)))
            return false;
    return true;
}

std::string fileLine(const std::string& path) { return std::string("\t") + kFileKeyword + " " + path; }

// Why the index cannot hold a resource at a path whole (empty: it can).
std::string unholdable(const ResourceKey& key, const std::string& path)
{
    for (const std::string& w : key.words)
        if (w.find('\0') != std::string::npos)
            return "the name of " + key.shown() + " holds a NUL";
    if (!holdsLine(key.keyLine(), kKeyword, key.words))
        return "the name of " + key.shown() + " is longer than an index line holds";
    if (!holdsLine(fileLine(path), kFileKeyword, {path}))
        return "its path is longer than an index line holds";
    return {};
}

// One whole entry of the index: both lines, each ended.
struct IndexEntry {
    ResourceKey key;
    std::string path;

    std::string text() const { return key.keyLine() + "\n" + fileLine(path) + "\n"; }
    bool matches(const char* category, const char* name, const char* version, const char* revision) const
    {
        auto wordIs = [&](std::size_t i, const char* want) { return i < key.words.size() && key.words[i] == want; };
        return wordIs(0, category) && wordIs(1, name) && (!given(version) || wordIs(2, version)) &&
               (!given(revision) || wordIs(3, revision));
    }
};

// The index as read: its whole entries in order, and whether anything else
// was in it (the torn last entry a crash inside a write left, or a line that
// entry's write was joined to).
struct IndexContents {
    std::vector<IndexEntry> entries;
    bool torn = false;

    const IndexEntry* find(const char* category, const char* name, const char* version, const char* revision) const
    {
        for (const IndexEntry& e : entries)
            if (e.matches(category, name, version, revision))
                return &e;
        return nullptr;
    }
    bool names(const std::string& path) const
    {
        for (const IndexEntry& e : entries)
            if (strcasecmp(e.path.c_str(), path.c_str()) == 0)
                return true;
        return false;
    }
};

// Reads the index (none: empty).  An entry is whole when its key line and
// its file line each end and each is what a write makes; a key line that
// holds the keyword again is a torn line that a later entry was written on.
IndexContents readIndex(const char* indexPath)
{
    IndexContents index;
    std::string bytes;
    if (!given(indexPath) || S_FileReadWhole(indexPath, &bytes) != 0)
        return index;
    std::vector<std::pair<std::string, bool>> lines; // a line, and whether it ends
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t nl = bytes.find('\n', at);
        bool ended = nl != std::string::npos;
        lines.emplace_back(bytes.substr(at, (ended ? nl : bytes.size()) - at), ended);
        at = ended ? nl + 1 : bytes.size();
    }
    for (std::size_t i = 0; i < lines.size();) {
        const auto& [keyLine, keyEnded] = lines[i];
        DSCSplitLine split;
        IndexEntry entry;
        bool whole = keyEnded && i + 1 < lines.size() && lines[i + 1].second &&
                     keyLine.compare(0, sizeof kKeyword - 1, kKeyword) == 0 &&
                     keyLine.find(kKeyword, 1) == std::string::npos && splitIndexLine(keyLine, kKeyword, split) &&
                     DSCArgCount(&split) >= 2;
        if (whole) {
            for (int a = 0; a < DSCArgCount(&split) && a < 4; ++a)
                entry.key.words.emplace_back(DSCGetArg(&split, a));
            whole = holdsLine(keyLine, kKeyword, entry.key.words) && splitIndexLine(lines[i + 1].first, kFileKeyword, split) &&
                    DSCArgCount(&split) == 1;
        }
        if (whole) {
            entry.path = DSCGetArg(&split, 0);
            whole = holdsLine(lines[i + 1].first, kFileKeyword, {entry.path});
        }
        if (!whole) {
            index.torn = true;
            ++i;
            continue;
        }
        index.entries.push_back(std::move(entry));
        i += 2;
    }
    return index;
}

std::string fontListText(const IndexContents& index)
{
    std::string text;
    for (const IndexEntry& e : index.entries)
        if (e.key.category() == "font")
            text += e.key.name() + "\n";
    return text;
}

// Replaces the index whole with its entries, then the font list with the
// names of its fonts: a crash at any moment leaves each the old or the new
// one, and a font list behind its index is made again at the next start.
int writeIndex(const char* indexPath, const IndexContents& index)
{
    std::string text;
    for (const IndexEntry& e : index.entries)
        text += e.text();
    if (S_FileReplaceWhole(indexPath, text.data(), text.size()) != 0)
        return -1;
    char listPath[kResPathSize];
    RESFontListPath(indexPath, listPath);
    const std::string list = fontListText(index);
    if (!list.empty() || S_FileIdentify(listPath) == 1)
        S_FileReplaceWhole(listPath, list.data(), list.size());
    return 0;
}

void say(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Reads the index to change it: what followed its last whole entry is left
// out, and the console says so.
IndexContents indexToChange(const char* indexPath)
{
    IndexContents index = readIndex(indexPath);
    if (index.torn)
        say(std::string("RESLIB: ") + indexPath + ": a torn entry left out, the index ends with its last whole one\n");
    return index;
}

// What keeping a library file came to.
enum class Kept {
    Entered,      // a new entry names it
    Present,      // an entry named it already
    SecondCopy,   // another file holds its resource: deleted
    NoResource,   // it names no resource the library can name
    Unholdable,   // its name is more than an index entry holds
    Unwritten,    // the index could not be written
};

struct KeptFile {
    Kept kept = Kept::NoResource;
    std::string what; // the resource, or why it cannot be kept
    std::string other; // the file of which it is a second copy
};

// Enters a resource under its key unless it is indexed already: a second
// copy at another path whose file is there is deleted; an entry whose file
// is gone names this one from now on.
KeptFile enter(const char* path, const char* indexPath, const ResourceKey& key)
{
    KeptFile result;
    result.what = key.shown();
    if (std::string why = unholdable(key, path); !why.empty()) {
        result.kept = Kept::Unholdable;
        result.what = why;
        return result;
    }
    IndexContents index = indexToChange(indexPath);
    const char* version = key.words.size() > 2 ? key.words[2].c_str() : nullptr;
    auto present = std::find_if(index.entries.begin(), index.entries.end(), [&](const IndexEntry& e) {
        return e.matches(key.category().c_str(), key.name().c_str(), version, nullptr);
    });
    if (present != index.entries.end() && strcasecmp(present->path.c_str(), path) == 0) {
        result.kept = Kept::Present;
    } else if (present != index.entries.end() && S_FileIdentify(present->path.c_str()) == 1) {
        S_FileDelete(path);
        result.kept = Kept::SecondCopy;
        result.other = present->path;
    } else if (present != index.entries.end()) {
        say("RESLIB: " + key.shown() + " was indexed as " + present->path + ", which is gone: now " + path + "\n");
        present->path = path;
        result.kept = Kept::Entered;
    } else {
        index.entries.push_back(IndexEntry{key, path});
        result.kept = Kept::Entered;
    }
    if ((result.kept == Kept::Entered || index.torn) && writeIndex(indexPath, index) != 0 &&
        result.kept == Kept::Entered)
        result.kept = Kept::Unwritten;
    return result;
}

// The resource a library file holds: its key, or none (NoResource).
KeptFile readResource(const char* path, ResourceKey& key)
{
    KeptFile result;
    FileStream* f = FileStream::open(path, "r");
    if (!f)
        return result;
    SplitMode mode;
    char line[kLineMax + 1];
    int n = dscPSRead(f, line, kLineMax);
    DSCJobInfo job;
    DSCCheckJob(line, n < 0 ? 0 : n, &job);
    const int format = (job.kind >> 8) & 0xFF;
    auto ends = [&](int m) { return m > 0 && (line[m - 1] == '\n' || line[m - 1] == '\r'); };
    if (format == kDSCFmtExitServer || format == kDSCFmtResource) {
        // The first line that begins with "%%BeginResource:" (or a DSC 2
        // form of it), read whole however long it is.
        bool atStart = ends(n);
        while ((n = dscPSRead(f, line, kLineMax)) > 0) {
            DSCSplitLine split;
            const char* keyword = atStart ? DSCBufSplit(&split, line, n) : nullptr;
            atStart = ends(n);
            if (!keyword || std::strcmp(keyword, kKeyword) != 0)
                continue;
            // A DSC 2 form ("%%BeginFont:") puts its category first.
            const int offset = DSCTextOffset(line, n);
            int from = 0;
            while (from < offset && (static_cast<unsigned char>(line[from]) <= ' ' || line[from] == 0x7F))
                ++from;
            const char* inserted = nullptr;
            DSCTranslatedKeyword(std::string(line + from, std::size_t(offset - from)).c_str(), &inserted);
            DSCWordList words(4, kLineMax);
            if (inserted)
                words.words.emplace_back(inserted);
            DSCWordReader reader(kDSCModeTranslate, true);
            bool reading = reader.read(line + offset, std::size_t(n - offset), words);
            while (reading && !atStart && (n = dscPSRead(f, line, kLineMax)) > 0) {
                atStart = ends(n);
                reading = reader.read(line, std::size_t(n), words);
            }
            if (reading)
                reader.finish(words);
            FileStream::close(f);
            if (words.words.size() < 2 || words.words[0].empty() || words.words[1].empty())
                return result;
            key.words = std::move(words.words);
            result.kept = Kept::Entered;
            return result;
        }
        FileStream::close(f);
        return result;
    }
    if (format == kDSCFmtFontBinary || format == kDSCFmtType1) {
        char name[kFontNameMax + 1];
        f->seek(0, 0);
        const char* found = psfont_name(f, name);
        FileStream::close(f);
        if (!found || !name[0])
            return result;
        key.words = {"font", name};
        result.kept = Kept::Entered;
        return result;
    }
    FileStream::close(f);
    return result;
}

// Keeps a library file as an entry of the index when it can (the caller
// holds the library's lock).
KeptFile keepFile(const char* path, const char* indexPath)
{
    ResourceKey key;
    KeptFile read = readResource(path, key);
    if (read.kept != Kept::Entered)
        return read;
    return enter(path, indexPath, key);
}
} // namespace

const char* memstrstr(const char* buffer, std::size_t length, const char* pattern)
{
    std::size_t n = std::strlen(pattern);
    if (!buffer || n == 0)
        return nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer[i] != pattern[0])
            continue;
        if (length - i >= n && std::memcmp(buffer + i, pattern, n) == 0)
            return buffer + i;
    }
    return nullptr;
}

char* MakePSIndexFile(const char* directory, char* out)
{
    std::snprintf(out, kResPathSize, "%s/pslib.map", directory);
    return out;
}

char* ResourceFilePath(const char* directory, long n, char* out)
{
    std::snprintf(out, kResPathSize, "%s/lib%05lx.ps", directory, n);
    return out;
}

char* NewLibFilePath(const char* directory, char* out)
{
    for (long n = 0; n < kResNumberLimit; ++n)
        if (S_FileExists(ResourceFilePath(directory, n, out)) != 0)
            return out;
    std::snprintf(out, kResPathSize, "%s/badname.ps", directory);
    return out;
}

long GetResourceIndex(const char* path)
{
    // "lib" and five hexadecimal digits before ".ps", as the files are named.
    std::size_t n = path ? std::strlen(path) : 0;
    if (n < 11 || std::strcmp(path + n - 3, ".ps") != 0 || std::memcmp(path + n - 11, "lib", 3) != 0)
        return -1;
    long v = 0;
    for (const char* p = path + n - 8; p < path + n - 3; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else
            return -1;
        v = v * 16 + d;
    }
    return v;
}

char* RESFontListPath(const char* indexPath, char* out)
{
    std::string p(indexPath ? indexPath : "");
    std::size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::snprintf(out, kResPathSize, "%sfontlist.lib", dir.c_str());
    return out;
}

int RESAddIndexEntry(const char* indexPath, const char* keyLine, const char* path)
{
    DSCSplitLine split;
    if (!given(keyLine) || !given(path) || !splitIndexLine(keyLine, kKeyword, split) || DSCArgCount(&split) < 2)
        return -1;
    ResourceKey key;
    for (int a = 0; a < DSCArgCount(&split) && a < 4; ++a)
        key.words.emplace_back(DSCGetArg(&split, a));
    if (!unholdable(key, path).empty())
        return -1;
    SemLock lk(libraryLock());
    IndexContents index = indexToChange(indexPath);
    index.entries.push_back(IndexEntry{key, path});
    return writeIndex(indexPath, index);
}

std::optional<std::string> RESLookup(const char* indexPath, const char* category, const char* name,
                                     const char* version, const char* revision)
{
    if (!given(indexPath) || !given(category) || !given(name))
        return std::nullopt;
    SemLock lk(libraryLock());
    const IndexContents index = readIndex(indexPath);
    const IndexEntry* e = index.find(category, name, version, revision);
    if (!e)
        return std::nullopt;
    return e->path;
}

int RESAddResourceFile(const char* path, const char* indexPath)
{
    if (!given(path) || !given(indexPath))
        return 0;
    SemLock lk(libraryLock());
    return keepFile(path, indexPath).kept == Kept::Entered ? 1 : 0;
}

int RESMoveIntoLibrary(const char* directory, const char* from, char* out)
{
    SemLock lk(libraryLock());
    NewLibFilePath(directory, out);
    return S_FileRename(out, from) == 0 ? 0 : -1;
}

namespace {

// Keeps a library file as an entry of the index and says on the console
// what came of it, except of a plain store; a file that names no resource
// the index can hold goes.  At a start a file the index cannot be written
// for stays for the next.  True when the index names the file.
bool keepAndSay(const char* path, const char* indexPath, bool atStart)
{
    const KeptFile k = keepFile(path, indexPath);
    switch (k.kept) {
    case Kept::Entered:
        if (atStart)
            say(std::string("RESLIB: ") + path + " was in no whole entry of the index: entered as " + k.what + "\n");
        return true;
    case Kept::Present:
        return true;
    case Kept::SecondCopy:
        if (atStart)
            say(std::string("RESLIB: ") + path + " held " + k.what + " again (" + k.other + "): deleted\n");
        return false;
    case Kept::Unwritten:
        if (atStart) {
            say(std::string("RESLIB: ") + path + " holds " + k.what +
                ", but the index cannot be written: left for the next start\n");
            return false;
        }
        say(std::string("RESLIB: ") + path + " holds " + k.what + ", but the index cannot be written: not kept\n");
        break;
    case Kept::Unholdable:
        say(std::string("RESLIB: ") + path + ": " + k.what + ": not kept\n");
        break;
    case Kept::NoResource:
        if (S_FileIdentify(path) != 1)
            return false;
        // Nothing would ever read a file the index does not name (an
        // ExitServer job's body without a "%%BeginResource:" section, a
        // resource without a name): it is not kept.
        say(std::string("RESLIB: ") + path + " holds no resource the library can name: not kept\n");
        break;
    }
    S_FileDelete(path);
    return false;
}

} // namespace

int RESKeepResourceFile(const char* path, const char* indexPath)
{
    SemLock lk(libraryLock());
    return keepAndSay(path, indexPath, false) ? 1 : 0;
}

int RESMakeDirIndex(const char* indexPath, const char* directory)
{
    if (S_FileIdentify(directory) != 0 && S_DirectoryCreate(directory) != 0)
        return -1;
    if (!firstCallDone) {
        char listPath[kResPathSize];
        S_FileDelete(indexPath);
        S_FileDelete(RESFontListPath(indexPath, listPath));
    }
    FileForAll(directory, "*", [indexPath](const char* path, const char*, long) {
        RESAddResourceFile(path, indexPath);
        return 0;
    });
    firstCallDone = true;
    return 0;
}

void RESTidyLibrary(const char* directory)
{
    char index[kResPathSize];
    char listPath[kResPathSize];
    MakePSIndexFile(directory, index);
    RESFontListPath(index, listPath);
    // What a write of the index or the font list left unfinished: the file
    // itself is whole, the old or the new one.
    const std::string unfinished[] = {std::string(directory) + "/.pslib.map.part",
                                      std::string(directory) + "/.fontlist.lib.part"};
    std::vector<std::string> files;
    FileForAll(directory, "*", [&](const char* path, const char*, long) {
        if (strcasecmp(path, index) != 0 && strcasecmp(path, listPath) != 0)
            files.emplace_back(path);
        return 0;
    });
    std::sort(files.begin(), files.end());
    SemLock lk(libraryLock());
    IndexContents named = readIndex(index);
    if (named.torn) {
        named = indexToChange(index);
        writeIndex(index, named);
    }
    // A crash between the index's write and the font list's leaves the
    // list behind.
    const std::string fonts = fontListText(named);
    std::string list;
    const bool listed = S_FileReadWhole(listPath, &list) == 0;
    if (listed ? list != fonts : !fonts.empty()) {
        say(std::string("RESLIB: ") + listPath + " made again from the index\n");
        writeIndex(index, named);
    }
    for (const std::string& path : files) {
        if (std::find(std::begin(unfinished), std::end(unfinished), path) != std::end(unfinished)) {
            say("RESLIB: " + path + ", a write that never finished, deleted\n");
            S_FileDelete(path.c_str());
            continue;
        }
        if (!named.names(path))
            keepAndSay(path.c_str(), index, true);
    }
}

void RESLibraryReset()
{
    if (lock)
        semDelete(lock);
    lock = 0;
    firstCallDone = false;
}

char* RESLibraryDir(char* out)
{
    char v[kResPathSize];
    if (dictRead(SYSDICT, kSysKeyLibraryDir, v) == 0 && v[0])
        std::snprintf(out, kResPathSize, "%s", v);
    else
        std::snprintf(out, kResPathSize, "%s", kResDefaultDir);
    return out;
}

void RememberResQuery(JobResourceList* list, const char* path, int job)
{
    if (list->count >= kJobResources) {
        std::fputs("RememberResQuery: Too many resources\n", stdout);
        std::fflush(stdout);
        return;
    }
    list->numbers[list->count++] = std::int32_t(GetResourceIndex(path));
    AddResourceToJobRec(job, list);
}

int AddResourceToJobRec(int job, const JobResourceList* list)
{
    if (job == -1 || list->count > kJobResources)
        return 0;
    // In one moment: the rest of the record is the queue manager's.
    return PQMChangeJobRecord(job, [&](JOBINFO& r) {
        for (int i = 0; i < list->count; ++i)
            r.resources[i] = list->numbers[i];
    });
}

namespace {

// The comments that name resources a document needs; DSC 2 forms arrive
// translated.
constexpr char kIncludeKeyword[] = "%%IncludeResource:";
constexpr char kResourceQueryKeyword[] = "%%?BeginResourceQuery:";
constexpr char kFontQueryKeyword[] = "%%?BeginFontQuery:";
constexpr char kNeededResourcesKeyword[] = "%%DocumentNeededResources:";
constexpr char kContinuedKeyword[] = "%%+";
// The categories of resources a document's list may name, besides those
// the library holds.
const char* const kCategories[] = {"font", "procset", "file", "pattern", "form", "encoding"};

// Whether a line that begins so may still be a naming comment.
bool mayName(const std::string& line)
{
    // Every one begins "%%": most lines of a document are out at once.
    if (line.size() >= 2 && line[1] != '%')
        return false;
    for (const char* start : {"%%Include", "%%?Begin", "%%Document", kContinuedKeyword}) {
        std::size_t n = std::min(line.size(), std::strlen(start));
        if (line.compare(0, n, start, n) == 0)
            return true;
    }
    return false;
}

// The index read once, for every name of one document.
class IndexTable {
public:
    explicit IndexTable(const char* indexPath)
    {
        SemLock lk(libraryLock());
        index_ = readIndex(indexPath);
        for (std::size_t i = 0; i < index_.entries.size(); ++i) {
            const ResourceKey& k = index_.entries[i].key;
            byName_[k.category() + '\0' + k.name()].push_back(i);
            categories_.insert(k.category());
        }
    }
    const std::string* find(const std::string& category, const std::string& name, const char* version,
                            const char* revision) const
    {
        auto it = byName_.find(category + '\0' + name);
        if (it == byName_.end())
            return nullptr;
        for (std::size_t i : it->second)
            if (index_.entries[i].matches(category.c_str(), name.c_str(), version, revision))
                return &index_.entries[i].path;
        return nullptr;
    }
    bool isCategory(const std::string& word) const
    {
        return categories_.count(word) || std::find(std::begin(kCategories), std::end(kCategories), word) !=
                                              std::end(kCategories);
    }

private:
    IndexContents index_;
    std::unordered_map<std::string, std::vector<std::size_t>> byName_;
    std::unordered_set<std::string> categories_;
};

// What one comment names, and how its words are read.
enum class Naming {
    None,
    One,       // category, name, version, revision: "%%IncludeResource:", a resource query
    Fonts,     // every word a font: a font query, the document's fonts
    Resources, // categories each followed by their names (a ProcSet's name
               // by its version and revision)
};

// Each resource a document names is looked up in the index, read once at
// the first name, and the file of each one found goes on the job's list.
class NamedResources final : public DSCWordReader::Sink {
public:
    NamedResources(const char* indexPath, JobResourceList* list, int job)
        : indexPath_(indexPath), list_(list), job_(job)
    {
    }

    // A line that begins as a naming comment (at most a line's length of
    // it, or all of it): the words of its text from here on go to the
    // comment it is.  Any other line ends a list that "%%+" lines continue.
    void lineStart(const std::string& start)
    {
        DSCSplitLine split;
        const char* key = DSCBufSplitMode(&split, start.data(), int(start.size()), kDSCModeTranslate);
        const Naming before = continued_;
        naming_ = Naming::None;
        continued_ = Naming::None;
        words_.clear();
        if (!key)
            return;
        if (std::strcmp(key, kContinuedKeyword) == 0) {
            naming_ = before;
        } else if (std::strcmp(key, kIncludeKeyword) == 0 || std::strcmp(key, kResourceQueryKeyword) == 0) {
            naming_ = Naming::One;
            // A DSC 2 form puts its category first.
            const int offset = DSCTextOffset(start.data(), int(start.size()));
            const char* inserted = nullptr;
            DSCTranslatedKeyword(start.substr(0, std::size_t(offset > 0 ? offset : 0)).c_str(), &inserted);
            if (inserted)
                words_.emplace_back(inserted);
        } else if (std::strcmp(key, kFontQueryKeyword) == 0 || std::strcmp(key, "%%DocumentNeededFonts:") == 0 ||
                   std::strcmp(key, "%%DocumentFonts:") == 0) {
            naming_ = Naming::Fonts;
            category_ = "font";
        } else if (std::strcmp(key, kNeededResourcesKeyword) == 0) {
            naming_ = Naming::Resources;
            category_.clear();
        }
        if (naming_ != Naming::One)
            continued_ = naming_;
        pending_.clear();
    }
    Naming naming() const { return naming_; }
    // The line ends.
    void lineEnd()
    {
        if (naming_ == Naming::One && words_.size() >= 2) {
            const char* version = words_.size() > 2 ? words_[2].c_str() : nullptr;
            const char* revision = words_.size() > 3 ? words_[3].c_str() : nullptr;
            look(words_[0], words_[1], version, version ? revision : nullptr);
        }
        flushProcSet();
        naming_ = Naming::None;
    }
    // A line that ends a list: anything but an empty line (the LF after a
    // CR) or a "%%+" line.
    void otherLine() { continued_ = Naming::None; }

    bool begin() override
    {
        word_.clear();
        tooLong_ = false;
        return naming_ != Naming::One || words_.size() < 4;
    }
    void put(char c) override
    {
        // A word longer than a line is no name the index holds.
        if (word_.size() < std::size_t(kLineMax))
            word_.push_back(c);
        else
            tooLong_ = true;
    }
    void end() override
    {
        switch (naming_) {
        case Naming::One:
            words_.push_back(tooLong_ ? std::string() : word_);
            break;
        case Naming::Fonts:
            if (!tooLong_)
                look("font", word_, nullptr, nullptr);
            break;
        case Naming::Resources:
            resourceWord();
            break;
        case Naming::None:
            break;
        }
    }

private:
    static bool isNumber(const std::string& w)
    {
        return !w.empty() && w.find_first_not_of("0123456789.+-") == std::string::npos;
    }

    // A word of a list of resources: a category, a name, or a ProcSet's
    // version or revision.
    void resourceWord()
    {
        if (tooLong_) {
            flushProcSet();
            return;
        }
        if (table().isCategory(word_)) {
            flushProcSet();
            category_ = word_;
            return;
        }
        if (category_.empty())
            return;
        if (category_ != "procset") {
            look(category_, word_, nullptr, nullptr);
            return;
        }
        if (!pending_.empty() && pending_.size() < 3 && isNumber(word_)) {
            pending_.push_back(word_);
            return;
        }
        flushProcSet();
        pending_.push_back(word_);
    }
    void flushProcSet()
    {
        if (!pending_.empty()) {
            const char* version = pending_.size() > 1 ? pending_[1].c_str() : nullptr;
            const char* revision = pending_.size() > 2 ? pending_[2].c_str() : nullptr;
            look("procset", pending_[0], version, revision);
        }
        pending_.clear();
    }

    const IndexTable& table()
    {
        if (!table_)
            table_ = std::make_unique<IndexTable>(indexPath_);
        return *table_;
    }

    void look(const std::string& category, const std::string& name, const char* version, const char* revision)
    {
        if (category.empty() || name.empty() || full_)
            return;
        const std::string* path = table().find(category, name, version, revision);
        if (!path)
            return;
        long n = GetResourceIndex(path->c_str());
        if (n < 0)
            return;
        for (int i = 0; i < list_->count; ++i)
            if (list_->numbers[i] == n)
                return;
        // A full list says so once.
        full_ = list_->count >= kJobResources;
        RememberResQuery(list_, path->c_str(), job_);
    }

    const char* indexPath_;
    JobResourceList* list_;
    int job_;
    std::unique_ptr<IndexTable> table_;
    Naming naming_ = Naming::None;
    Naming continued_ = Naming::None; // the list a "%%+" line continues
    std::string category_;
    std::vector<std::string> words_;   // of a comment that names one
    std::vector<std::string> pending_; // a ProcSet's name, version and revision
    std::string word_;
    bool tooLong_ = false;
    bool full_ = false;
};

} // namespace

void RESRememberNamedResources(FileStream* document, JobResourceList* list, int job)
{
    if (!document || !list)
        return;
    char dir[kResPathSize];
    char index[kResPathSize];
    MakePSIndexFile(RESLibraryDir(dir), index);
    if (S_FileIdentify(index) != 1)
        return; // an empty library: nothing to find
    NamedResources found(index, list, job);
    DSCWordReader words(kDSCModeTranslate, true);
    document->seek(0, 0);
    // The document is read a block at a time, from line end to line end
    // (the next LF and the next CR each looked for once).  Of a line that
    // begins as a naming comment, the first line's length is kept to learn
    // the comment; the words of its text are then read as they come,
    // however long the line.
    std::vector<char> block(65536);
    std::string start;
    enum { AtStart, Keeping, Reading, Passing } state = AtStart;
    // The kept start of a line is a naming comment: its words so far.
    auto begin = [&] {
        found.lineStart(start);
        if (found.naming() == Naming::None) {
            state = Passing;
            return;
        }
        state = Reading;
        const int offset = DSCTextOffset(start.data(), int(start.size()));
        if (offset > 0)
            words.read(start.data() + offset, start.size() - std::size_t(offset), found);
    };
    std::size_t n;
    while ((n = document->read(block.data(), 1, block.size())) > 0) {
        const char* const end = block.data() + n;
        const char* lf = nullptr;
        const char* cr = nullptr;
        auto next = [end](const char* from, char c, const char*& cached) {
            if (!cached || cached < from) {
                cached = static_cast<const char*>(std::memchr(from, c, std::size_t(end - from)));
                if (!cached)
                    cached = end;
            }
            return cached;
        };
        for (const char* p = block.data(); p < end;) {
            const char* lineEnd = std::min(next(p, '\n', lf), next(p, '\r', cr));
            if (state == AtStart && lineEnd > p) {
                state = *p == '%' ? Keeping : Passing;
                if (state == Passing)
                    found.otherLine();
            }
            if (state == Keeping) {
                const std::size_t taken = std::min(std::size_t(lineEnd - p), std::size_t(kLineMax) - start.size());
                start.append(p, taken);
                if (!mayName(start)) {
                    found.otherLine();
                    state = Passing;
                } else if (start.size() >= std::size_t(kLineMax)) {
                    // Longer than a line: its keyword is in what is kept.
                    begin();
                    if (state == Reading && std::size_t(lineEnd - p) > taken)
                        words.read(p + taken, std::size_t(lineEnd - p) - taken, found);
                }
            } else if (state == Reading) {
                words.read(p, std::size_t(lineEnd - p), found);
            }
            if (lineEnd == end)
                break; // the line goes on in the next block
            if (state == Keeping)
                begin();
            if (state == Reading) {
                words.finish(found);
                found.lineEnd();
            }
            start.clear();
            state = AtStart;
            p = lineEnd + 1;
        }
    }
    if (state == Keeping)
        begin();
    if (state == Reading) {
        words.finish(found);
        found.lineEnd();
    }
}

int GetNextResourceFile(int job, char* out, int* cursor)
{
    if (job == -1)
        return 0;
    JOBINFO r;
    int e = PQMReadJobRecord(job, &r);
    if (e != NoError)
        return e;
    if (*cursor >= 0 && *cursor < kJobResources && r.resources[*cursor] >= 0) {
        char dir[kResPathSize];
        ResourceFilePath(RESLibraryDir(dir), r.resources[*cursor], out);
        ++*cursor;
        return 1;
    }
    *cursor = 0;
    return 0;
}

namespace {

constexpr char kBeginExit[] = "%%BeginExitServer:";
constexpr char kEndExit[] = "%%EndExitServer";
constexpr std::size_t kEndExitLength = sizeof kEndExit - 1; // 15

// Whether a block begins an ExitServer job: "%!PS-Adobe-" and, after the
// first blank or newline, "ExitServer".
bool beginsExitServer(const char* data, std::size_t length)
{
    if (length < 11 || std::memcmp(data, "%!PS-Adobe-", 11) != 0)
        return false;
    std::size_t i = 11;
    while (i < length && data[i] != ' ' && data[i] != '\n' && data[i] != '\r')
        ++i;
    ++i;
    return i + 10 <= length && std::memcmp(data + i, "ExitServer", 10) == 0;
}

// The last 15 bytes of what has been skipped so far.
void keepTail(std::string& tail, const char* data, std::size_t length)
{
    tail.append(data, length);
    if (tail.size() > kEndExitLength)
        tail.erase(0, tail.size() - kEndExitLength);
}

bool writeAll(FileStream* file, const std::string& text)
{
    return text.empty() || file->write(text.data(), 1, text.size()) == text.size();
}

} // namespace

int HandleResource(ExitServerSkip* state, const char* data, int length, FileStream* file)
{
    if (length <= 0)
        return 0;
    auto n = std::size_t(length);
    std::string out;
    if (!state->inside) {
        const char* begin = beginsExitServer(data, n) ? memstrstr(data, n, kBeginExit) : nullptr;
        if (!begin) {
            out.assign(data, n);
        } else {
            std::size_t b = std::size_t(begin - data);
            const char* end = memstrstr(begin, n - b, kEndExit);
            out.assign(data, b);
            if (end) {
                std::size_t e = std::size_t(end - data) + kEndExitLength;
                out.append(data + e, n - e);
            } else {
                state->inside = true;
                state->tail.clear();
                keepTail(state->tail, data + b, n - b);
            }
        }
    } else if (const char* end = memstrstr(data, n, kEndExit)) {
        std::size_t e = std::size_t(end - data) + kEndExitLength;
        out.assign(data + e, n - e);
        state->inside = false;
    } else {
        // The marker may begin in the bytes skipped before this block.
        std::string window = state->tail;
        std::size_t fromBlock = std::min(n, kEndExitLength);
        window.append(data, fromBlock);
        const char* w = memstrstr(window.data(), window.size(), kEndExit);
        if (w) {
            std::size_t e = std::size_t(w - window.data()) + kEndExitLength - state->tail.size();
            out.assign(data + e, n - e);
            state->inside = false;
        } else {
            keepTail(state->tail, data, n);
        }
    }
    return writeAll(file, out) ? 0 : -1;
}
