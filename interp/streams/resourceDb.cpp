// The resource-location database.
#include "interp/streams/resourceDb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "interp/error/error.h"
#include "interp/os/osLayer.h"
#include "interp/streams/hostFile.h"

const char* const ResourceCategoryList[11] = {
    "FontOutline", "FontPrebuilt", "FontAFM", "FontBDF", "FontFamily", "FontBDFSizes",
    "Form",        "Pattern",      "Encoding", "ProcSet", nullptr,
};

namespace {

// Logical lines keep at most this many characters.
constexpr std::size_t kLineMax = 255;

[[noreturn]] void warnIoError(const char*, const char*) { raisePSError(kErrCodeIoError); }

ResourceDbWarningProc warningProc = warnIoError;

void warn(const std::string& file, const std::string& message)
{
    warningProc(file.c_str(), message.c_str());
    // A replaced procedure may return: the caller gives up as if it raised.
    raisePSError(kErrCodeIoError);
}

struct DbEntry {
    std::string name;
    std::string value;
};

struct DbCategory {
    std::string name;
    std::int32_t offset = 0;  // 0 not yet known, -1 no section
    std::vector<DbEntry> entries;
    bool complete = false;
};

struct DbFile {
    std::string path;
    std::vector<DbCategory> categories;
    std::string prefix;
    std::int32_t sectionStart = 0;
    bool exclusive = false;
};

// What a walk over a file's categories is for.
enum class WalkKind { None, Load, ForAll };

struct WalkContext {
    WalkKind kind = WalkKind::None;
    const char* category = nullptr;
    const char* keyTemplate = nullptr;
    // Enumerations.
    const char* namePrefix = nullptr;
    int (*callback)(const char*, void*) = nullptr;
    void* data = nullptr;
    int stop = 0;
};

struct DbState {
    std::string mainName = "PSres.dir";
    std::string extension = ".dir";
    bool rootsStored = false;
    std::vector<std::string> roots;
    std::string defaultDirectory;
    std::vector<DbFile> files;
    std::int32_t loadTime = 0;
    int depth = 0;
    // What a lookup loads besides the requested entries (see
    // resourceDbSetPolicy).
    int policy = 1;
    std::vector<std::string> alwaysLoad;
};
DbState db;

// ---- Streams ---------------------------------------------------------------------

// Closes the stream when it goes out of scope, errors included.
struct StreamGuard {
    StreamRecord* s;
    ~StreamGuard()
    {
        if (s)
            s->streamClass->close(s);
    }
};

std::int32_t tell(StreamRecord* s) { return s->streamClass->getPosition(s); }
bool seek(StreamRecord* s, std::int32_t position) { return position >= 0 && s->streamClass->setPosition(s, position, 0) >= 0; }

bool special(const std::string& category)
{
    return category == "FontFamily" || category == "FontBDFSizes" || category == "mkpsresPrivate";
}

// ---- Lines ---------------------------------------------------------------------------

// The next logical line (not empty), or false at the end of the file.  A
// line the file ends inside is dropped.
bool readLine(StreamRecord* s, std::string& line)
{
    for (;;) {
        line.clear();
        bool comment = false;
        for (;;) {
            int c = streamGetc(s);
            if (c < 0)
                return false;
            if (c == '\n' || c == '\r') {
                if (!comment && !line.empty() && line.back() == '\\') {
                    // The line goes on with the next physical line.
                    line.pop_back();
                    if (c == '\r') {
                        int next = streamGetc(s);
                        if (next >= 0 && next != '\n')
                            s->streamClass->ungetc(next, s);
                    }
                    continue;
                }
                break;
            }
            if (comment)
                continue;
            if (c == '%' && !(!line.empty() && line.back() == '\\')) {
                comment = true;
                continue;
            }
            if (line.size() < kLineMax)
                line.push_back(char(c));
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty())
            return true;
    }
}

// Removes the backslashes of a line; true when it ends with one (the text
// goes on with the next logical line).
bool unescape(const std::string& line, std::string& text)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            text.push_back(line[i]);
            continue;
        }
        if (i + 1 == line.size())
            return true;
        text.push_back(line[++i]);
    }
    return false;
}

// A logical line unescaped, with its continuations joined; false at the end
// of the file.
bool readJoined(StreamRecord* s, std::string& text)
{
    text.clear();
    std::string line;
    for (;;) {
        if (!readLine(s, line))
            return false;
        if (!unescape(line, text))
            return true;
    }
}

// Whether the next logical line, unescaped and joined, is the text.
bool matchLine(StreamRecord* s, const std::string& text)
{
    std::string line;
    return readJoined(s, line) && line == text;
}

// ---- Sections --------------------------------------------------------------------------

// Goes past the category's section: to the next known section when there is
// one, else line by line.  0, or 1 when the section does not parse.
int skipSection(StreamRecord* s, DbFile& f, std::size_t index, bool checkFirst)
{
    for (std::size_t i = index + 1; i < f.categories.size(); ++i)
        if (f.categories[i].offset > 0) {
            if (seek(s, f.categories[i].offset))
                return 0;
            break;
        }
    if (checkFirst && !matchLine(s, f.categories[index].name))
        return 1;
    std::string line;
    while (readLine(s, line))
        if (line[0] == '.')
            return 0;
    return 1;
}

// Splits an entry line into name and value; false for a line to ignore.
bool entryOf(const std::string& line, const DbFile& f, bool prefixed, DbEntry& e)
{
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    e.name.assign(line, 0, eq);
    std::string rest = line.substr(eq + 1);
    if (!rest.empty() && rest[0] == '=')
        e.value = rest.substr(1);
    else if ((!rest.empty() && rest[0] == '/') || !prefixed)
        e.value = rest;
    else
        e.value = f.prefix + rest;
    return true;
}

// Reads the category's entries (those matching the template, every one for
// null).  0, or 1 when the file ends before the section does.
int readSection(StreamRecord* s, DbFile& f, DbCategory& c, const char* keyTemplate)
{
    bool prefixed = !special(c.name);
    std::vector<DbEntry> kept;
    std::string line;
    while (readLine(s, line)) {
        os_giveWay();
        if (line[0] == '.') {
            c.entries = std::move(kept);
            if (!keyTemplate)
                c.complete = true;
            return 0;
        }
        DbEntry e;
        if (entryOf(line, f, prefixed, e) && (!keyTemplate || wildcardMatch(e.name.c_str(), keyTemplate)))
            kept.push_back(std::move(e));
    }
    return 1;
}

bool holdsMatch(const DbCategory& c, const char* keyTemplate)
{
    if (!keyTemplate)
        return false;
    for (const DbEntry& e : c.entries)
        if (wildcardMatch(e.name.c_str(), keyTemplate))
            return true;
    return false;
}

int loadSection(StreamRecord* s, DbFile& f, std::size_t index, const char* keyTemplate, bool checkFirst)
{
    DbCategory& c = f.categories[index];
    if (checkFirst && !matchLine(s, c.name))
        return 1;
    if (c.complete || holdsMatch(c, keyTemplate))
        return skipSection(s, f, index, false);
    return readSection(s, f, c, keyTemplate);
}

// Hands each entry of the section that matches the enumeration's template
// to its callback.  0, or 1 when the section does not parse.
int forAllSection(StreamRecord* s, DbFile& f, std::size_t index, WalkContext& w, bool checkFirst)
{
    if (checkFirst && !matchLine(s, f.categories[index].name))
        return 1;
    std::string line;
    while (readLine(s, line)) {
        os_giveWay();
        if (line[0] == '.')
            return 0;
        std::string::size_type eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string name = line.substr(0, eq);
        if (w.keyTemplate && !wildcardMatch(name.c_str(), w.keyTemplate))
            continue;
        std::string shown = (w.namePrefix ? std::string(w.namePrefix) : std::string()) + name;
        if (int stop = w.callback(shown.c_str(), w.data)) {
            w.stop = stop;
            return 0;
        }
    }
    return 1;
}

// Whether a load reads the category: the requested one; with policy 1 also
// those of the always-load list, with policy 2 every one.
bool loadWanted(const WalkContext& w, const DbCategory& c)
{
    if (db.policy == 2 || (w.category && c.name == w.category))
        return true;
    return db.policy == 1 && std::find(db.alwaysLoad.begin(), db.alwaysLoad.end(), c.name) != db.alwaysLoad.end();
}

// Walks the file's categories from the stream's position: each wanted one
// is loaded (or enumerated), the others skipped, and the positions of the
// sections are noted on the way.
void walkCategories(StreamRecord* s, DbFile& f, WalkContext& w)
{
    if (w.kind == WalkKind::None || (w.kind == WalkKind::ForAll && w.stop))
        return;
    for (std::size_t i = 0; i < f.categories.size(); ++i) {
        DbCategory& c = f.categories[i];
        if (c.offset == -1)
            continue;
        bool wanted = w.kind == WalkKind::ForAll ? c.name == w.category : loadWanted(w, c);
        auto step = [&](bool checkFirst) {
            if (w.kind == WalkKind::ForAll)
                return wanted ? forAllSection(s, f, i, w, checkFirst) : skipSection(s, f, i, checkFirst);
            // Policy 0 holds the requested entries, the others whole sections.
            const char* keyTemplate = db.policy == 0 ? w.keyTemplate : nullptr;
            return wanted && !c.complete ? loadSection(s, f, i, keyTemplate, checkFirst)
                                         : skipSection(s, f, i, checkFirst);
        };
        if (c.offset > 0 && seek(s, c.offset)) {
            if (step(true) != 0)
                warn(f.path, "Trouble parsing resource type " + c.name);
        } else {
            std::int32_t noted = tell(s);
            if (!matchLine(s, c.name)) {
                c.offset = -1;
                if (!seek(s, noted)) {
                    if (w.kind == WalkKind::ForAll)
                        return;
                    warn(f.path, "File changed during execution");
                }
                continue;
            }
            c.offset = noted;
            if (step(false) != 0) {
                if (w.kind == WalkKind::ForAll)
                    return;
                warn(f.path, "Trouble parsing resource type " + c.name);
            }
        }
        if (w.kind == WalkKind::ForAll && wanted && w.stop)
            return;
    }
}

// ---- Files ---------------------------------------------------------------------------

// The header's version after the text, or a negative number.
double versionAfter(const std::string& line, const char* head)
{
    std::size_t n = std::strlen(head);
    if (line.compare(0, n, head) != 0)
        return -1;
    const char* start = line.c_str() + n;
    char* end = nullptr;
    double v = std::strtod(start, &end);
    return end == start ? -1 : v;
}

// Reads a file's head into f; false when the header is malformed.
bool readHead(StreamRecord* s, const std::string& directory, DbFile& f)
{
    if (!seek(s, 0))
        return false;
    std::string line;
    if (!readLine(s, line))
        return false;
    double version = versionAfter(line, "PS-Resources-Exclusive-");
    f.exclusive = version >= 0;
    if (!f.exclusive)
        version = versionAfter(line, "PS-Resources-");
    if (!(version >= 1.0))
        return false;
    std::string text;
    bool listEnded = false;
    while (readJoined(s, text)) {
        if (text == ".") {
            listEnded = true;
            break;
        }
        DbCategory c;
        c.name = text;
        f.categories.push_back(std::move(c));
    }
    // A list that runs to the end of the file gives no categories.
    if (!listEnded) {
        f.categories.clear();
        return true;
    }
    std::int32_t noted = tell(s);
    std::string raw;
    if (!readLine(s, raw)) {
        f.sectionStart = 0;
        return true;
    }
    if (raw[0] == '/') {
        std::string dir;
        bool more = unescape(raw.substr(1), dir);
        while (more && readLine(s, raw))
            more = unescape(raw, dir);
        if (!dir.empty() && dir.back() != '/')
            dir.push_back('/');
        f.prefix = dir;
        f.sectionStart = tell(s);
        return true;
    }
    if (!seek(s, noted))
        return false;
    f.prefix = directory.empty() ? std::string("/") : directory;
    if (f.prefix.back() != '/')
        f.prefix.push_back('/');
    f.sectionStart = noted;
    return true;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// Reads the head of one database file, adds it to the list and walks it;
// answers whether it was exclusive.  A file that does not open is passed
// over.
bool openFile(const std::string& directory, const std::string& name, WalkContext& w)
{
    std::string path = joinPath(directory, name);
    StreamGuard guard{unixStreamOpen(path.c_str(), "r")};
    if (!guard.s)
        return false;
    DbFile f;
    f.path = path;
    if (!readHead(guard.s, directory, f))
        warn(path, "Malformed header");
    db.files.push_back(std::move(f));
    DbFile& added = db.files.back();
    walkCategories(guard.s, added, w);
    return added.exclusive;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::int32_t scanDirectory(const std::string& directory, WalkContext& w)
{
    PsFileStatus st{};
    std::int32_t time = psFileStat(directory.c_str(), &st) == 0 ? st.created : 0;
    // Without an extension no other file can be told for a database file:
    // the main file is the only one.
    if (openFile(directory, db.mainName, w) || db.extension.empty())
        return time;
    HostDirHandle* dir = hostOpenDir(directory.c_str());
    if (!dir)
        return time;
    struct DirGuard {
        HostDirHandle* d;
        ~DirGuard() { hostCloseDir(d); }
    } dirGuard{dir};
    // The names first: the walk reads files while the directory stays open.
    std::vector<std::string> names;
    while (const char* entry = hostReadDir(dir)) {
        std::string name = entry;
        if (endsWith(name, db.extension) && name != db.mainName)
            names.push_back(name);
    }
    for (const std::string& name : names)
        openFile(directory, name, w);
    return time;
}

std::int32_t walkRoots(WalkContext& w)
{
    std::int32_t newest = 0;
    if (db.roots.empty()) {
        newest = scanDirectory(db.defaultDirectory, w);
    } else {
        for (const std::string& root : db.roots) {
            std::int32_t t = scanDirectory(root.empty() ? db.defaultDirectory : root, w);
            if (t > newest)
                newest = t;
        }
    }
    return newest;
}

// ---- Synchronising with the directories ----------------------------------------------

std::vector<std::string> rootTexts(const ResourceRoot* roots)
{
    std::vector<std::string> texts;
    for (const ResourceRoot* r = roots; r; r = r->next)
        texts.push_back(r->directory ? r->directory : "");
    return texts;
}

// Whether the roots and default directory differ from the stored ones (an
// empty list on either side counts as different).
bool rootsDiffer(const std::vector<std::string>& roots, const std::string& defaultDirectory)
{
    if (!db.rootsStored || roots.empty() || db.roots.empty())
        return true;
    std::size_t n = std::min(roots.size(), db.roots.size());
    for (std::size_t i = 0; i < n; ++i)
        if (roots[i] != db.roots[i])
            return true;
    return defaultDirectory != db.defaultDirectory;
}

// True when everything was dropped.
bool setRoots(const ResourceRoot* roots, const char* defaultDirectory, bool force)
{
    std::vector<std::string> texts = rootTexts(roots);
    std::string dir = defaultDirectory ? defaultDirectory : "";
    if (!force && !rootsDiffer(texts, dir))
        return false;
    db.roots = std::move(texts);
    db.defaultDirectory = dir;
    db.rootsStored = true;
    db.files.clear();
    return true;
}

void loadFresh(const char* category, const char* keyTemplate)
{
    WalkContext w;
    w.kind = WalkKind::Load;
    w.category = category;
    w.keyTemplate = keyTemplate;
    db.loadTime = walkRoots(w);
}

void loadMore(const char* category, const char* keyTemplate)
{
    WalkContext w;
    w.kind = WalkKind::Load;
    w.category = category;
    w.keyTemplate = keyTemplate;
    // Files added while walking are not in the index range.
    std::size_t count = db.files.size();
    for (std::size_t i = 0; i < count; ++i) {
        bool needed = false;
        for (const DbCategory& c : db.files[i].categories)
            if (c.name == category && !c.complete && !holdsMatch(c, keyTemplate)) {
                needed = true;
                break;
            }
        if (!needed)
            continue;
        StreamGuard guard{unixStreamOpen(db.files[i].path.c_str(), "r")};
        if (!guard.s)
            continue;
        if (!seek(guard.s, db.files[i].sectionStart))
            warn(db.files[i].path, "File changed during execution");
        walkCategories(guard.s, db.files[i], w);
    }
}

std::vector<ResourceDbResult> collect(const char* category, const char* keyTemplate)
{
    std::vector<ResourceDbResult> out;
    for (const DbFile& f : db.files)
        for (const DbCategory& c : f.categories) {
            if (c.name != category)
                continue;
            for (const DbEntry& e : c.entries)
                if (!keyTemplate || wildcardMatch(e.name.c_str(), keyTemplate))
                    out.push_back(ResourceDbResult{e.name, e.value});
        }
    return out;
}

// The newest created time of the stored directories (0 for one whose
// status fails).
std::int32_t newestTime()
{
    std::vector<std::string> directories = db.roots;
    if (directories.empty())
        directories.push_back(db.defaultDirectory);
    std::int32_t newest = 0;
    for (const std::string& root : directories) {
        PsFileStatus st{};
        const std::string& dir = root.empty() ? db.defaultDirectory : root;
        if (psFileStat(dir.c_str(), &st) == 0 && st.created > newest)
            newest = st.created;
    }
    return newest;
}

} // namespace

ResourceDbWarningProc resourceDbWarningSet(ResourceDbWarningProc proc)
{
    ResourceDbWarningProc previous = warningProc;
    warningProc = proc ? proc : warnIoError;
    return previous;
}

void resourceDbInit(const char* mainFileName)
{
    db = DbState{};
    db.mainName = mainFileName ? mainFileName : "PSres.dir";
    std::string::size_type dot = db.mainName.find('.');
    db.extension = dot == std::string::npos ? std::string() : db.mainName.substr(dot);
}

void resourceDbFreeAll() { db.files.clear(); }

void resourceDbSetPolicy(int policy, const char* const* alwaysLoad)
{
    db.policy = policy;
    db.alwaysLoad.clear();
    for (const char* const* name = alwaysLoad; name && *name; ++name)
        db.alwaysLoad.emplace_back(*name);
}

std::vector<ResourceDbResult> resourceDbLookup(const ResourceRoot* roots, const char* defaultDirectory,
                                               const char* category, const char* keyTemplate)
{
    // Inside an enumeration nothing is dropped: the walk holds the files.
    if (db.depth == 0 && setRoots(roots, defaultDirectory, false))
        loadFresh(category, keyTemplate);
    else
        loadMore(category, keyTemplate);
    std::vector<ResourceDbResult> found = collect(category, keyTemplate);
    if (!found.empty() || db.depth > 0)
        return found;
    setRoots(roots, defaultDirectory, true);
    loadFresh(category, keyTemplate);
    return collect(category, keyTemplate);
}

int resourceDbForAll(const ResourceRoot* roots, const char* defaultDirectory, const char* category,
                     const char* nameTemplate, const char* namePrefix, int (*callback)(const char* name, void* data),
                     void* data)
{
    std::string prefix = namePrefix ? namePrefix : "";
    WalkContext w;
    w.kind = WalkKind::ForAll;
    w.category = category;
    w.keyTemplate = nameTemplate;
    w.namePrefix = prefix.c_str();
    w.callback = callback;
    w.data = data;
    struct Depth {
        Depth() { ++db.depth; }
        ~Depth() { --db.depth; }
    } depth;
    if (db.depth == 1) {
        setRoots(roots, defaultDirectory, true);
        db.loadTime = walkRoots(w);
        return w.stop;
    }
    // From inside a callback: the files already read, without dropping them.
    std::size_t count = db.files.size();
    for (std::size_t i = 0; i < count && !w.stop; ++i) {
        std::string path = db.files[i].path;
        StreamGuard guard{unixStreamOpen(path.c_str(), "r")};
        if (!guard.s)
            continue;
        if (seek(guard.s, db.files[i].sectionStart))
            walkCategories(guard.s, db.files[i], w);
    }
    return w.stop;
}

std::vector<std::string> resourceDbTypes(const ResourceRoot* roots, const char* defaultDirectory)
{
    // Inside an enumeration nothing is dropped: the walk holds the files.
    if (db.depth == 0 && setRoots(roots, defaultDirectory, false)) {
        // Only the heads of the files, but every section with policy 2.
        WalkContext w;
        if (db.policy == 2)
            w.kind = WalkKind::Load;
        db.loadTime = walkRoots(w);
    }
    std::vector<std::string> names;
    for (const DbFile& f : db.files)
        for (const DbCategory& c : f.categories)
            if (std::find(names.begin(), names.end(), c.name) == names.end())
                names.push_back(c.name);
    return names;
}

int resourceDbChanged(const ResourceRoot* roots, const char* defaultDirectory)
{
    if (rootsDiffer(rootTexts(roots), defaultDirectory ? defaultDirectory : ""))
        return 1;
    return newestTime() > db.loadTime ? 1 : 0;
}
