#include "server/lpdKept.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "server/pqm.h"

namespace {

// The lines of a mark: "q" its queue, then "d" each data file (the client's
// name) with "b" the bytes the client sent of it (a mark of an earlier
// version has one "b" line for all), and last, once the spooler is about
// to commit the job, "s" the queue manager's job number and creation time
// (once more for each start that spools the job again).  The lines of a
// file come after the mark was made: a last line cut short by a crash
// names nothing, and is ended as cut before the next line is added.
constexpr char kQueueLine = 'q';
constexpr char kBytesLine = 'b';
constexpr char kDataLine = 'd';
constexpr char kSpoolingLine = 's';
// The control-file lines the job task prints a data file for.
constexpr char kPrintLines[] = "fol";

std::string tmpPath(const std::string& name) { return kLpdTmpDir + name; }

// "lpd<N>_<name>": the length of the tag "lpd<N>" and N; 0 when the name
// has no tag followed by `after`.
std::size_t tagLength(const std::string& name, char after, unsigned* number)
{
    const std::size_t prefix = std::strlen(kLpdStoredPrefix);
    if (name.compare(0, prefix, kLpdStoredPrefix) != 0)
        return 0;
    std::size_t end = prefix;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
        ++end;
    if (end == prefix || end > prefix + 9 || end + 1 >= name.size() || name[end] != after)
        return 0;
    *number = unsigned(std::strtoul(name.c_str() + prefix, nullptr, 10));
    return end;
}

// The mark of the job whose control file is kept as `stored`, and the name
// it is written under first.
std::string markOf(const std::string& stored, char separator = '.')
{
    unsigned n = 0;
    std::size_t tag = tagLength(stored, '_', &n);
    if (!tag)
        return "";
    std::string mark = stored;
    mark[tag] = separator;
    return mark;
}

// Tests: called before each change the marks' writing makes on the disk,
// where a crash may come.
void (*gKeepingHook)() = nullptr;
void keepingStep()
{
    if (gKeepingHook)
        gKeepingHook();
}

// The lines of a mark for one data file: its name and its bytes.
std::string fileLines(const LpdFile& f)
{
    return std::string(1, kDataLine) + " " + f.name + "\n" + kBytesLine + " " + std::to_string(f.bytes) + "\n";
}

bool writeWhole(const std::string& path, const std::string& text, const char* mode)
{
    FileStream* f = FileStream::open(path.c_str(), mode);
    if (!f)
        return false;
    bool ok = f->write(text.data(), 1, text.size()) == text.size();
    return FileStream::close(f) == 0 && ok;
}

// What a file holds; false when it cannot be read.
bool fileText(const std::string& path, std::string* text)
{
    FileStream* f = FileStream::open(path.c_str(), "r");
    if (!f)
        return false;
    char buf[512];
    for (std::size_t n; (n = f->read(buf, 1, sizeof buf)) > 0;)
        text->append(buf, n);
    FileStream::close(f);
    return true;
}

// What ends a line a crash cut short before another line is added after
// it: no line written whole holds it.
constexpr char kCutLineEnd[] = {'\0', '\n'};

// The whole lines of a file: a last line without its newline was cut
// short, and so was one ended as cut.
std::vector<std::string> wholeLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text;
    fileText(path, &text);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        if (text.find(kCutLineEnd[0], at) >= nl)
            lines.push_back(text.substr(at, nl - at));
    return lines;
}

bool fileThere(const std::string& name) { return S_FileIdentify(tmpPath(name).c_str()) == 1; }

// Whether a file's last byte is a newline (an empty file counts as whole).
bool endsWhole(const std::string& path)
{
    FileStream* f = FileStream::open(path.c_str(), "r");
    if (!f)
        return false;
    char last = '\n';
    if (f->seek(-1, 2) == 0 && f->read(&last, 1, 1) != 1)
        last = '\n';
    FileStream::close(f);
    return last == '\n';
}

// Adds whole lines to a mark.  A last line a crash cut short (no newline)
// names nothing and must stay so: the lines added after it would join it,
// and what they say would be lost.  It is ended as cut first, in the same
// write.
bool addToMark(const std::string& mark, const std::string& lines)
{
    std::string text = lines;
    if (!endsWhole(tmpPath(mark)))
        text.insert(0, kCutLineEnd, sizeof kCutLineEnd);
    return writeWhole(tmpPath(mark), text, "a");
}

// Whether the queue manager holds the job a mark's spooling line names: in
// a queue, the one made at that time.
bool committed(const std::string& line)
{
    int job = -1;
    long created = 0;
    if (std::sscanf(line.c_str(), "%d %ld", &job, &created) != 2 || job < 0)
        return false;
    PQMJobInfo info;
    if (PQMGetJobInfo(job, &info) != 0)
        return false;
    return info.state != kJobFree && info.state != kJobSpooling && info.created == created;
}

// A control file's lines, the last one with or without its newline.
std::vector<std::string> controlLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The names of a control file's lines that name a data file: RFC 1179's
// lines in lower case print one, 'U' deletes one.
std::vector<std::string> dataNames(const std::string& text)
{
    std::vector<std::string> names;
    for (const std::string& line : controlLines(text))
        if (line.size() > 1 && ((line[0] >= 'a' && line[0] <= 'z') || line[0] == 'U'))
            names.push_back(line.substr(1));
    return names;
}

// Whether every file the control file prints from came: a mark is
// written as each file comes, so one of a job cut short lacks some.
bool printsOnlyReceived(const LpdJobNode& node)
{
    for (const std::string& name : lpdControlNames(node.stored).printed)
        if (!node.file(name))
            return false;
    return true;
}

struct KeptJob {
    unsigned tag = 0;
    LpdJobNode* node = nullptr;
};

// The job a mark keeps, or null when it is not whole or already spooled.
LpdJobNode* jobOfMark(const std::string& mark)
{
    unsigned n = 0;
    std::size_t tag = tagLength(mark, '.', &n);
    auto* node = new LpdJobNode;
    node->name = mark.substr(tag + 1);
    node->stored = mark.substr(0, tag) + "_" + node->name;
    bool whole = fileThere(node->stored), spooled = false;
    for (const std::string& line : wholeLines(tmpPath(mark))) {
        if (line.size() < 2 || line[1] != ' ')
            continue;
        std::string rest = line.substr(2);
        if (line[0] == kQueueLine) {
            node->queueName = rest;
        } else if (line[0] == kBytesLine) {
            node->bytes += std::atol(rest.c_str());
        } else if (line[0] == kDataLine) {
            node->files.push_back({rest, mark.substr(0, tag) + "_" + rest});
        } else if (line[0] == kSpoolingLine) {
            spooled = spooled || committed(rest); // one line for each try
        }
    }
    // Only the job's own files: another job of the same connection keeps
    // its own (a mark of an earlier version names them all).
    node->files = lpdFilesOfJob(node->stored, node->files);
    for (const LpdFile& f : node->files)
        whole = whole && fileThere(f.stored);
    whole = whole && printsOnlyReceived(*node);
    if (whole && !spooled && !node->queueName.empty())
        return node;
    if (spooled)
        std::printf("tcpserver: job %s, received before the controller stopped, is in its queue already\n",
                    node->name.c_str());
    delete node;
    return nullptr;
}

} // namespace

LpdControlNames lpdControlNames(const std::string& stored)
{
    std::string text;
    fileText(tmpPath(stored), &text);
    LpdControlNames names;
    names.named = dataNames(text);
    for (const std::string& line : controlLines(text))
        if (!line.empty() && std::strchr(kPrintLines, line[0]))
            names.printed.push_back(line.substr(1));
    return names;
}

std::vector<LpdFile> lpdFilesOfJob(const std::string& stored, const std::vector<LpdFile>& dataFiles)
{
    std::string text;
    fileText(tmpPath(stored), &text);
    const std::vector<std::string> names = dataNames(text);
    std::vector<LpdFile> files;
    for (const LpdFile& f : dataFiles)
        if (std::find(names.begin(), names.end(), f.name) != names.end())
            files.push_back(f);
    return files;
}

bool lpdKeepJob(const std::string& queueName, const LpdFile& control, const std::vector<LpdFile>& files)
{
    std::string mark = markOf(control.stored), part = markOf(control.stored, '-');
    if (mark.empty())
        return false;
    std::string text = std::string(1, kQueueLine) + " " + queueName + "\n";
    for (const LpdFile& f : files)
        text += fileLines(f);
    keepingStep();
    if (writeWhole(tmpPath(part), text, "w")) {
        keepingStep();
        if (S_FileRename(tmpPath(mark).c_str(), tmpPath(part).c_str()) == 0)
            return true;
    }
    S_FileDelete(tmpPath(part).c_str());
    std::printf("tcpserver: job %s cannot be kept over a stop\n", control.name.c_str());
    return false;
}

bool lpdKeepFile(const LpdFile& control, const LpdFile& file)
{
    std::string mark = markOf(control.stored);
    if (mark.empty())
        return false;
    keepingStep();
    if (addToMark(mark, fileLines(file)))
        return true;
    // A line cut short would join the next: the job is kept no more.
    lpdKeptDrop(control.stored);
    std::printf("tcpserver: job %s cannot be kept over a stop\n", control.name.c_str());
    return false;
}

void lpdSetKeepingHook(void (*hook)()) { gKeepingHook = hook; }

void lpdKeptSpooling(const std::string& stored, int pqmJob)
{
    std::string mark = markOf(stored);
    PQMJobInfo info;
    if (mark.empty() || !fileThere(mark) || PQMGetJobInfo(pqmJob, &info) != 0)
        return;
    addToMark(mark, std::string(1, kSpoolingLine) + " " + std::to_string(pqmJob) + " " +
                        std::to_string(info.created) + "\n");
}

void lpdKeptDrop(const std::string& stored)
{
    std::string mark = markOf(stored);
    if (!mark.empty())
        S_FileDelete(tmpPath(mark).c_str());
}

std::vector<LpdJobNode*> lpdKeptJobsAtStart(unsigned* lastTag)
{
    std::vector<std::string> names;
    for (const std::string& pattern : {std::string(kLpdStoredPrefix) + "*", std::string("cf*"), std::string("df*")}) {
        DirectoryScan* scan = nullptr;
        if (S_DirectoryWCScanStart("/scsi0/tmp", pattern.c_str(), kScanFiles, &scan) != 0)
            continue;
        char entry[kScanNameSize];
        long size = 0;
        while (S_DirectoryNextEntry(scan, entry, &size) == 0 && entry[0])
            names.emplace_back(entry);
        S_DirectoryScanEnd(scan);
    }
    std::vector<KeptJob> kept;
    std::set<std::string> keep;
    *lastTag = 0;
    for (const std::string& name : names) {
        unsigned n = 0;
        if (!tagLength(name, '.', &n))
            continue;
        if (LpdJobNode* node = jobOfMark(name)) {
            kept.push_back({n, node});
            keep.insert(name);
            keep.insert(node->stored);
            for (const LpdFile& f : node->files)
                keep.insert(f.stored);
            *lastTag = std::max(*lastTag, n);
        }
    }
    // Files of earlier versions, under the client's names alone, are named
    // "cf..." and "df..." by every client.
    for (const std::string& name : names) {
        if (keep.count(name))
            continue;
        S_FileDelete(tmpPath(name).c_str());
        std::printf("tcpserver: removed %s of a job received before the controller stopped\n", name.c_str());
    }
    // In the order they came; the jobs of one connection by their control
    // files' names, which clients number up.
    std::stable_sort(kept.begin(), kept.end(), [](const KeptJob& a, const KeptJob& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.node->name < b.node->name;
    });
    std::vector<LpdJobNode*> jobs;
    for (const KeptJob& k : kept) {
        std::printf("tcpserver: job %s for queue %s, received before the controller stopped, goes to its queue\n",
                    k.node->name.c_str(), k.node->queueName.c_str());
        jobs.push_back(k.node);
    }
    return jobs;
}
