#include "server/resLib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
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

// The index read line by line, each line split as it comes.
class IndexReader {
public:
    explicit IndexReader(const char* path) : file_(given(path) ? FileStream::open(path, "r") : nullptr) {}
    ~IndexReader()
    {
        if (file_)
            FileStream::close(file_);
    }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // The next line's length (0 or less at the end); the line is in line().
    int next() { return file_ ? dscPSRead(file_, line_, kLineMax) : 0; }
    const char* line() const { return line_; }
    // The line of length n split: its keyword, or null.
    const char* split(int n) { return DSCBufSplit(&split_, line_, n); }
    const DSCSplitLine& parts() const { return split_; }

private:
    SplitMode mode_;
    FileStream* file_;
    char line_[kLineMax + 1] = {};
    DSCSplitLine split_;
};

// The lookup without the lock: the first matching entry's path into out.
bool lookup(const char* indexPath, const char* category, const char* name, const char* version, const char* revision,
            std::string& out)
{
    if (!given(indexPath) || !given(category) || !given(name))
        return false;
    IndexReader index(indexPath);
    int n;
    while ((n = index.next()) > 0) {
        if (n < int(sizeof kKeyword - 1) || std::memcmp(index.line(), kKeyword, sizeof kKeyword - 1) != 0)
            continue;
        if (!index.split(n))
            continue;
        auto argIs = [&](int i, const char* want) {
            const char* a = DSCGetArg(&index.parts(), i);
            return a && std::strcmp(a, want) == 0;
        };
        if (!argIs(0, category) || !argIs(1, name))
            continue;
        if (given(version) && !argIs(2, version))
            continue;
        if (given(revision) && !argIs(3, revision))
            continue;
        n = index.next();
        if (n > 0 && index.split(n) && DSCArgCount(&index.parts()) == 1) {
            out = DSCGetArg(&index.parts(), 0);
            return true;
        }
        return false;
    }
    return false;
}

int appendEntry(const char* indexPath, const char* keyLine, const char* path)
{
    FileStream* f = FileStream::open(indexPath, "a");
    if (!f)
        return -1;
    std::string text = std::string(keyLine) + "\n\t" + kFileKeyword + " " + path + "\n";
    bool ok = f->write(text.data(), 1, text.size()) == text.size();
    return FileStream::close(f) == 0 && ok ? 0 : -1;
}

void appendFontName(const char* indexPath, const char* name)
{
    char listPath[kResPathSize];
    FileStream* f = FileStream::open(RESFontListPath(indexPath, listPath), "a");
    if (!f)
        return;
    std::string line = std::string(name) + "\n";
    f->write(line.data(), 1, line.size());
    FileStream::close(f);
}

// Enters a resource under its key line unless it is indexed already (a
// second copy at another path is deleted): 1 when entered.
int enter(const char* path, const char* indexPath, const std::string& keyLine, const char* category, const char* name,
          const char* version)
{
    std::string present;
    if (lookup(indexPath, category, name, version, nullptr, present)) {
        if (strcasecmp(present.c_str(), path) != 0)
            S_FileDelete(path);
        return 0;
    }
    if (appendEntry(indexPath, keyLine.c_str(), path) != 0)
        return 0;
    if (std::strcmp(category, "font") == 0)
        appendFontName(indexPath, name);
    return 1;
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
    SemLock lk(libraryLock());
    return appendEntry(indexPath, keyLine, path);
}

std::optional<std::string> RESLookup(const char* indexPath, const char* category, const char* name,
                                     const char* version, const char* revision)
{
    std::string result;
    SemLock lk(libraryLock());
    if (!lookup(indexPath, category, name, version, revision, result))
        return std::nullopt;
    return result;
}

int RESAddResourceFile(const char* path, const char* indexPath)
{
    FileStream* f = FileStream::open(path, "r");
    if (!f)
        return 0;
    SplitMode mode;
    char line[kLineMax + 1];
    int n = dscPSRead(f, line, kLineMax);
    DSCJobInfo job;
    DSCCheckJob(line, n < 0 ? 0 : n, &job);
    int format = (job.kind >> 8) & 0xFF;
    if (format == kDSCFmtExitServer || format == kDSCFmtResource) {
        DSCSplitLine split;
        const char* key = nullptr;
        while ((n = dscPSRead(f, line, kLineMax)) > 0)
            if ((key = DSCBufSplit(&split, line, n)) && std::strcmp(key, kKeyword) == 0)
                break;
        FileStream::close(f);
        if (n <= 0 || !key || std::strcmp(key, kKeyword) != 0)
            return 0;
        const char* category = DSCGetArg(&split, 0);
        const char* name = DSCGetArg(&split, 1);
        if (!given(category) || !given(name))
            return 0;
        const char* version = DSCGetArg(&split, 2);
        const char* revision = DSCGetArg(&split, 3);
        std::string keyLine = std::string(kKeyword) + " " + category + " " + name;
        if (version)
            keyLine += std::string(" ") + version;
        if (version && revision)
            keyLine += std::string(" ") + revision;
        std::string cat = category, nm = name, ver = version ? version : "";
        SemLock lk(libraryLock());
        return enter(path, indexPath, keyLine, cat.c_str(), nm.c_str(), ver.c_str());
    }
    if (format == kDSCFmtFontBinary || format == kDSCFmtType1) {
        char name[kFontNameMax + 1];
        f->seek(0, 0);
        const char* found = psfont_name(f, name);
        FileStream::close(f);
        if (!found)
            return 0;
        std::string keyLine = std::string(kKeyword) + " font " + name;
        SemLock lk(libraryLock());
        return enter(path, indexPath, keyLine, "font", name, nullptr);
    }
    FileStream::close(f);
    return 0;
}

int RESMoveIntoLibrary(const char* directory, const char* from, char* out)
{
    SemLock lk(libraryLock());
    NewLibFilePath(directory, out);
    return S_FileRename(out, from) == 0 ? 0 : -1;
}

int RESKeepResourceFile(const char* path, const char* indexPath)
{
    if (RESAddResourceFile(path, indexPath) == 1)
        return 1;
    // A second copy of an indexed resource went with the registration.
    if (S_FileIdentify(path) != 1)
        return 0;
    // Nothing would ever read a file the index does not name (an
    // ExitServer job's body without a "%%BeginResource:" section, a
    // resource without a name): it is not kept.
    std::printf("RESLIB: %s holds no resource the library can name: not kept\n", path);
    std::fflush(stdout);
    S_FileDelete(path);
    return 0;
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

namespace {

// The paths the index's entries name.
std::vector<std::string> indexedPaths(const char* indexPath)
{
    std::vector<std::string> paths;
    IndexReader index(indexPath);
    int n;
    while ((n = index.next()) > 0) {
        const char* key = index.split(n);
        if (key && std::strcmp(key, kFileKeyword) == 0 && DSCArgCount(&index.parts()) == 1)
            paths.emplace_back(DSCGetArg(&index.parts(), 0));
    }
    return paths;
}

} // namespace

void RESTidyLibrary(const char* directory)
{
    char index[kResPathSize];
    char listPath[kResPathSize];
    MakePSIndexFile(directory, index);
    RESFontListPath(index, listPath);
    std::vector<std::string> files;
    FileForAll(directory, "*", [&](const char* path, const char*, long) {
        if (strcasecmp(path, index) != 0 && strcasecmp(path, listPath) != 0)
            files.emplace_back(path);
        return 0;
    });
    if (files.empty())
        return;
    const std::vector<std::string> named = indexedPaths(index);
    for (const std::string& path : files) {
        const bool indexed = std::any_of(named.begin(), named.end(),
                                         [&](const std::string& p) { return strcasecmp(p.c_str(), path.c_str()) == 0; });
        if (indexed)
            continue;
        RESKeepResourceFile(path.c_str(), index);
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

// The comments that name a resource a document needs; DSC 2 forms arrive
// translated.
constexpr char kIncludeKeyword[] = "%%IncludeResource:";
constexpr char kResourceQueryKeyword[] = "%%?BeginResourceQuery:";
constexpr char kFontQueryKeyword[] = "%%?BeginFontQuery:";
// The distinct names of one document looked up in the index at most: a
// document that names a hundred thousand resources costs no more.
constexpr std::size_t kNamedLookups = 256;

// Whether a line that begins so may still be a naming comment.
bool mayName(const std::string& line)
{
    for (const char* start : {"%%Include", "%%?Begin"}) {
        std::size_t n = std::min(line.size(), std::strlen(start));
        if (line.compare(0, n, start, n) == 0)
            return true;
    }
    return false;
}

// Looks one named resource up and lists the file the index gives for it.
class NamedResources {
public:
    NamedResources(const char* indexPath, JobResourceList* list, int job) : index_(indexPath), list_(list), job_(job)
    {
    }
    void line(const std::string& text)
    {
        DSCSplitLine split;
        const char* key = DSCBufSplitMode(&split, text.data(), int(text.size()), kDSCModeTranslate);
        if (!key)
            return;
        if (std::strcmp(key, kIncludeKeyword) == 0 || std::strcmp(key, kResourceQueryKeyword) == 0) {
            named(DSCGetArg(&split, 0), DSCGetArg(&split, 1), DSCGetArg(&split, 2), DSCGetArg(&split, 3));
        } else if (std::strcmp(key, kFontQueryKeyword) == 0) {
            for (int i = 0; i < DSCArgCount(&split); ++i)
                named("font", DSCGetArg(&split, i), nullptr, nullptr);
        }
    }

private:
    void named(const char* category, const char* name, const char* version, const char* revision)
    {
        if (!given(category) || !given(name))
            return;
        std::string key = std::string(category) + ' ' + name + ' ' + (version ? version : "") + ' ' +
                          (version && revision ? revision : "");
        for (const std::string& k : tried_)
            if (k == key)
                return;
        if (tried_.size() >= kNamedLookups)
            return;
        tried_.push_back(key);
        std::optional<std::string> path = RESLookup(index_, category, name, version, version ? revision : nullptr);
        if (!path)
            return;
        long n = GetResourceIndex(path->c_str());
        if (n < 0)
            return;
        for (int i = 0; i < list_->count; ++i)
            if (list_->numbers[i] == n)
                return;
        RememberResQuery(list_, path->c_str(), job_);
    }

    const char* index_;
    JobResourceList* list_;
    int job_;
    std::vector<std::string> tried_;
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
    document->seek(0, 0);
    // The document is read a block at a time, from line end to line end
    // (the next LF and the next CR each looked for once); only the lines
    // that begin as a naming comment are kept, at most a comment's length.
    std::vector<char> block(65536);
    std::string line;
    bool atStart = true, keeping = false;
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
            if (atStart && lineEnd > p) {
                atStart = false;
                keeping = *p == '%';
            }
            if (keeping) {
                line.append(p, std::min(std::size_t(lineEnd - p), std::size_t(kLineMax) - line.size()));
                // Longer than any comment of interest, or none of them.
                if (line.size() >= std::size_t(kLineMax) || !mayName(line))
                    keeping = false;
            }
            if (lineEnd == end)
                break; // the line goes on in the next block
            if (keeping)
                found.line(line);
            line.clear();
            atStart = true;
            keeping = false;
            p = lineEnd + 1;
        }
    }
    if (keeping)
        found.line(line);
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
