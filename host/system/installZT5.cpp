/*
 * Installs software from one volume to another by following a script of file names and "@"
 * commands. The script is walked twice with the same parser: first to add up the space needed in
 * whole clusters, then, if the target has room, to make directories and copy files. The two walks
 * must read each command alike and charge the same clusters, or the progress shown would drift
 * from the total. Totals, progress and the count of skipped files are shared globals that
 * installZT5sw resets, so one installation runs at a time.
 */
#include "host/system/installZT5.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "panel/lcdLib.h"
#include "platform/ios.h"
#include "platform/kernel.h"

std::string srcRootDir;
std::string targetRootDir;
// The expected total and the bytes done so far, both in whole clusters, then the last percentage
// shown (-1 before the first) and the number of files that could not be copied.
std::int64_t totalInstallBytes = 0;
std::int64_t currentInstallBytes = 0;
int currentInstallValue = -1;
int installSkippedFiles = 0;

namespace {

// Reading stops once the script text has reached this size, 1 MiB.
constexpr std::size_t kMaxScript = 1 << 20;
// Limits the recursion of the counting walk; a deeper directory is charged its own cluster and not
// entered.
constexpr int kMaxDepth = 64;

// With -1 there is no panel, and progress goes to the console alone.
int lcdId = -1;
int lcdLineNumber = 0;
// Written by one task and polled by another, hence volatile: the waiting loop must read the flag
// afresh on every turn.
volatile bool flyWheelDone = true;
volatile bool flyWheelTaskDone = true;
std::string flyWheelMsg, flyWheelMsg2;

std::int64_t roundUp(std::int64_t n, int clusterBytes)
{
    // With clusters of 512 bytes, 1000 becomes (1000 + 511) / 512 = 2 clusters, or 1024; 0 stays
    // 0. A cluster size of 0 turns rounding off.
    return clusterBytes > 0 ? (n + clusterBytes - 1) / clusterBytes * clusterBytes : n;
}

bool endsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// The whole script, or false when it cannot be read.
bool readScript(const std::string& path, std::string& text)
{
    int fd = ios::open(path.c_str(), ios::RDONLY, 0);
    if (fd == ERROR)
        return false;
    text.clear();
    char buf[4096];
    int n;
    while ((n = ios::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxScript)
        text.append(buf, std::size_t(n));
    ios::close(fd);
    // A negative count means a read error, and then the text gathered so far must not be used.
    // Reaching the end or the size limit counts as success.
    return n >= 0;
}

// A device name ends in "/" before names are put after it: "/scsi2" and
// "0/x" must not make "/scsi20/x", a name of another disk.
std::string deviceRoot(const std::string& device) { return endsWith(device, '/') ? device : device + "/"; }

// Takes the number after the five characters of "/scsi", so "/scsi2" gives 2; shorter or null
// names give 0. The result appears in console messages only.
int unitOf(const char* device) { return device && std::strlen(device) > 5 ? std::atoi(device + 5) : 0; }

bool isDirectory(const std::string& path)
{
    ios::Stat st;
    // A path that cannot be examined counts as no directory, so the copying walk passes it to
    // copyZT5file, which reports and skips it.
    return ios::stat(path.c_str(), &st) == OK && (st.mode & ios::S_IFMT_) == ios::S_IFDIR_;
}

void addProgress(std::int64_t n, bool show)
{
    currentInstallBytes += n;
    if (show)
        showCopyProgress();
}

} // namespace

// Steps over blanks, then takes everything up to the next one. At the end of the text it returns
// false and leaves the caller's word unchanged, which copyZT5sw relies on for an incomplete rename
// pair.
bool InstallScript::nextWord(std::string& word)
{
    // A NUL byte separates words too: no name on a disk holds one.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (at_ < text_.size() && blank(text_[at_]))
        ++at_;
    if (at_ >= text_.size())
        return false;
    std::size_t start = at_;
    while (at_ < text_.size() && !blank(text_[at_]))
        ++at_;
    word = text_.substr(start, at_ - start);
    return true;
}

bool InstallScript::nextArgument(std::string& argument)
{
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n' ||
                                  text_[at_] == '\0'))
        ++at_;
    if (at_ < text_.size() && text_[at_] == '"') {
        // The length 2 is given explicitly so that the NUL belongs to the search set; a plain
        // literal would end before it.
        std::size_t end = text_.find_first_of(std::string("\"\0", 2), at_ + 1);
        if (end == std::string::npos)
            end = text_.size(); // an unclosed quote runs to the end
        argument = text_.substr(at_ + 1, end - at_ - 1);
        // Moves past the closing quote, but never beyond the text when the quote was not closed.
        at_ = std::min(end + 1, text_.size());
        return true;
    }
    return nextWord(argument);
}

int showCopyProgress()
{
    // Under 100 bytes in all (empty files only) there is nothing to divide.
    std::int64_t hundredth = totalInstallBytes / 100;
    // For a total of 250000 a hundredth is 2500, so 100000 bytes done show 40. Dividing the total
    // first rounds down, so small totals can overshoot: with 199 in all, 120 done would give 120,
    // and the limit holds it at 100.
    int percent = hundredth > 0 ? int(std::min<std::int64_t>(currentInstallBytes / hundredth, 100)) : 100;
    // Called after each block copied, but prints and draws only when the percentage changes.
    if (percent != currentInstallValue) {
        currentInstallValue = percent;
        std::printf("%d%% copied\n", percent);
        if (lcdId != -1)
            UpdateProgressPrimitive(percent);
    }
    return percent;
}

void runFlyWheel()
{
    flyWheelDone = false;
    // Cleared before the task is spawned; afterwards it could overwrite the task's own report that
    // it has ended.
    flyWheelTaskDone = false;
    // The progress task draws nothing on this panel: it only says it ended.
    if (taskSpawn("fWheel", 200, 0, 20000, [] { flyWheelTaskDone = true; }) == 0)
        flyWheelTaskDone = true;
}

void finishFlyWheel()
{
    flyWheelDone = true;
    // Waits until the task has reported its end before the messages are cleared.
    while (!flyWheelTaskDone)
        taskDelay(5);
    flyWheelMsg.clear();
    flyWheelMsg2.clear();
}

namespace {

// The directories a walk has entered, by device and number: a damaged disk
// whose directory holds one of its own ancestors is walked once, not for ever.
using Visited = std::set<std::pair<std::uint32_t, std::uint32_t>>;

bool firstVisit(const std::string& path, Visited& visited)
{
    ios::Stat st;
    // A path that cannot be examined is let through as new; opening it then decides what happens.
    if (ios::stat(path.c_str(), &st) == ERROR)
        return true;
    return visited.insert({st.dev, st.ino}).second;
}

std::int64_t countDirectory(const std::string& path, int depth, int clusterBytes, Visited& visited);

} // namespace

// Starts a fresh visited set per call, so the guard covers one tree, and a directory named twice
// in a script is counted both times.
std::int64_t countZT5directory(const std::string& path, int depth, int clusterBytes)
{
    Visited visited;
    return countDirectory(path, depth, clusterBytes, visited);
}

namespace {

std::int64_t countDirectory(const std::string& path, int depth, int clusterBytes, Visited& visited)
{
    // The directory's own cluster is charged even when it is not entered. With 512-byte clusters,
    // a directory holding one file of 1000 bytes comes to 512 + 1024 for the two dot entries +
    // 1024 for the file, 2560 in all.
    std::int64_t total = clusterBytes;
    if (depth > kMaxDepth || !firstVisit(path, visited))
        return total;
    int fd = ios::opendir(path.c_str());
    if (fd == ERROR)
        return total;
    total += 2 * std::int64_t(clusterBytes); // "." and ".."
    // Names are gathered and the directory closed before descending, so a deep tree does not hold
    // one open directory per level.
    std::vector<std::string> names;
    ios::DirEntry e;
    while (ios::readdir(fd, &e))
        names.push_back(e.name);
    ios::closedir(fd);
    for (const std::string& n : names) {
        std::string p = path + "/" + n;
        ios::Stat st;
        if (ios::stat(p.c_str(), &st) == ERROR) {
            std::printf("1 stat() fail on |%s|\n", p.c_str());
            continue;
        }
        if ((st.mode & ios::S_IFMT_) == ios::S_IFDIR_)
            total += countDirectory(p, depth + 1, clusterBytes, visited);
        else
            total += roundUp(st.size, clusterBytes);
    }
    return total;
}

} // namespace

// Runs through the script as copyZT5sw does but touches nothing. Files that cannot be examined are
// reported and add nothing; a script that cannot be read gives 0.
std::int64_t countZT5sw(const char* sourceDevice, int clusterBytes, const char* scriptName)
{
    if (!sourceDevice || !scriptName)
        return 0;
    std::printf("countZT5sw:  source \"%s\"  disk unit %d\n", sourceDevice, unitOf(sourceDevice));
    std::string text;
    if (!readScript(deviceRoot(sourceDevice) + scriptName, text))
        return 0;
    InstallScript script(text);
    std::string device = deviceRoot(sourceDevice), root = device, word, arg;
    bool pairs = false;
    std::int64_t total = 0;
    while (script.nextWord(word)) {
        if (word == "@COPY_RENAME") {
            pairs = true;
        } else if (word == "@COPY_END") {
            pairs = false;
        } else if (word == "@RUN" || word == "@SET_TARGET_ROOT_DIR" || word == "@DEL") {
            // The argument has to be consumed although it costs no space; otherwise it would be
            // taken for a file name on the next turn.
            script.nextArgument(arg);
        } else if (word == "@SET_SOURCE_DEV") {
            if (script.nextArgument(arg))
                device = deviceRoot(arg);
        } else if (word == "@SET_SOURCE_ROOT_DIR") {
            if (script.nextArgument(arg))
                root = device + arg;
        } else if (endsWith(word, '*')) {
            std::string path = root + word.substr(0, word.size() - 1);
            std::printf("Counting |%s|\n", path.c_str());
            total += countZT5directory(path, 0, clusterBytes);
        } else if (endsWith(word, '/')) {
            total += clusterBytes;
        } else {
            std::string path = root + word;
            ios::Stat st;
            if (ios::stat(path.c_str(), &st) == ERROR)
                std::printf("3 stat() fail on |%s|\n", path.c_str());
            else
                total += roundUp(st.size, clusterBytes);
            if (pairs)
                script.nextWord(arg);
        }
    }
    return total;
}

int makeZT5directory(const std::string& root, const std::string& path, int clusterBytes)
{
    std::string full = root + path;
    ios::Stat st;
    // An existing directory is fine and adds no progress; anything else of that name is an error,
    // since files could not be put below it.
    if (ios::stat(full.c_str(), &st) == OK)
        return (st.mode & ios::S_IFMT_) == ios::S_IFDIR_ ? 0 : -1;
    addProgress(clusterBytes, clusterBytes != 0);
    // The trailing slashes are cut because mkdir gets the bare name: "/scsi2/fonts/" becomes
    // "/scsi2/fonts".
    while (endsWith(full, '/'))
        full.pop_back();
    return ios::mkdir(full.c_str()) == OK ? 0 : -1;
}

int copyZT5file(const std::string& srcRoot, const std::string& dstRoot, const std::string& srcName,
                const std::string& dstName, int clusterBytes)
{
    std::size_t size = 1 << 20;
    // A twentieth of the whole installation, between 512 bytes and 1 MiB, so that progress moves
    // in small steps: a total of 4000000 gives 200000-byte blocks. Without a cluster size the
    // buffer starts at 1 MiB.
    if (clusterBytes)
        size = std::size_t(std::clamp<std::int64_t>(totalInstallBytes / 20, 512, 1 << 20));
    std::unique_ptr<char[]> buffer;
    // Halves the request until memory is found, and gives up below 4 bytes.
    while (size >= 4 && !(buffer = std::unique_ptr<char[]>(new (std::nothrow) char[size])))
        size /= 2;
    if (!buffer)
        return -1;
    std::string from = srcRoot + srcName, to = dstRoot + dstName;
    std::printf("copyZT5file(): %s -> %s\n", from.c_str(), to.c_str());
    if (srcName.empty())
        return -1;
    // The copy is made under a name of its own and replaces the target only
    // when it is whole: a failed copy leaves the old file as it was.
    std::string temporary = to + ".inst~";
    int in = ios::open(from.c_str(), ios::RDONLY, 0);
    if (in == ERROR) {
        std::printf("Can't open |%s|\n", from.c_str());
        // A file that cannot be opened or copied is counted but returns 0, so the rest of the
        // installation goes on. Only a missing buffer or an empty source name returns -1 and stops
        // it.
        ++installSkippedFiles;
        return 0;
    }
    int out = ios::open(temporary.c_str(), ios::WRONLY | ios::CREAT | ios::TRUNC, 0644);
    if (out == ERROR) {
        std::printf("Can't write to |%s|\n", to.c_str());
        ios::close(in);
        ++installSkippedFiles;
        return 0;
    }
    std::int64_t copied = 0;
    bool whole = true;
    for (;;) {
        int n = ios::read(in, buffer.get(), int(size));
        if (n < 0) {
            std::printf("copy: error reading file after copying %d bytes.\n", int(copied));
            whole = false;
            break;
        }
        if (n == 0)
            break;
        if (ios::write(out, buffer.get(), n) != n) {
            std::printf("copy: error writing file.\n");
            whole = false;
            break;
        }
        copied += n;
        addProgress(n, true);
        // A short block is taken as the end of the file, which saves one more read.
        if (n < int(size))
            break;
    }
    ios::close(in);
    // Closing can be the moment when the last data reaches the disk, so its failure spoils the
    // copy as a write error does.
    if (ios::close(out) == ERROR)
        whole = false;
    // Adds the unused rest of the last cluster, as the count did: after 1000 bytes with 512-byte
    // clusters this is 24.
    addProgress(roundUp(copied, clusterBytes) - copied, true);
    if (whole) {
        ios::Stat st;
        if (ios::stat(to.c_str(), &st) == OK && ios::unlink(to.c_str()) == ERROR)
            whole = false;
        else if (ios::rename(temporary.c_str(), to.c_str()) == ERROR)
            whole = false;
        if (!whole)
            std::printf("Can't write to |%s|\n", to.c_str());
    }
    if (!whole) {
        ios::unlink(temporary.c_str());
        ++installSkippedFiles;
    }
    return 0;
}

namespace {

int copyDirectory(const std::string& srcRoot, const std::string& dstRoot, const std::string& dir, int clusterBytes,
                  Visited& visited);

} // namespace

int copyZT5directory(const std::string& srcRoot, const std::string& dstRoot, const std::string& dir, int clusterBytes)
{
    Visited visited;
    return copyDirectory(srcRoot, dstRoot, dir, clusterBytes, visited);
}

namespace {

int copyDirectory(const std::string& srcRoot, const std::string& dstRoot, const std::string& dir, int clusterBytes,
                  Visited& visited)
{
    // The target directory is made before the visited test, so a source seen earlier still gets
    // its directory, only without contents. It also has to exist before any file is copied into
    // it.
    if (makeZT5directory(dstRoot, dir, clusterBytes) != 0)
        return -1;
    std::string from = srcRoot + dir;
    if (!firstVisit(from, visited))
        return 0;
    int fd = ios::opendir(from.c_str());
    if (fd == ERROR) {
        std::printf("opendir() |%s| fail\n", from.c_str());
        return -1;
    }
    std::vector<std::string> names;
    ios::DirEntry e;
    while (ios::readdir(fd, &e))
        names.push_back(e.name);
    ios::closedir(fd);
    addProgress(2 * std::int64_t(clusterBytes), clusterBytes != 0); // "." and ".."
    // Names are joined below the directory with exactly one slash added where needed, so "fonts"
    // and "fonts/" both give "fonts/a".
    std::string base = endsWith(dir, '/') ? dir : dir + "/";
    for (const std::string& n : names) {
        std::string name = base + n;
        if (isDirectory(srcRoot + name)) {
            // A directory that holds itself (a damaged disk) ends at the
            // longest name the disk takes.
            if (copyDirectory(srcRoot, dstRoot, name + "/", clusterBytes, visited) != 0) {
                std::printf("copyZT5dirctory() fail\n");
                return -1;
            }
        } else if (copyZT5file(srcRoot, dstRoot, name, name, clusterBytes) != 0) {
            std::printf("copyZT5file() fail\n");
            return -1;
        }
    }
    return 0;
}

} // namespace

// Carries out the script in order, so a root setting applies to the entries after it. It returns
// -1 at the first entry that fails outright; skipped files show only in installSkippedFiles.
int copyZT5sw(const char* sourceDevice, const char* targetDevice, int clusterBytes, const char* scriptName)
{
    if (!sourceDevice || !targetDevice || !scriptName)
        return -1;
    std::printf("copyZT5sw:  source \"%s\"  target \"%s\"  diskUnit %d\n", sourceDevice, targetDevice,
                unitOf(targetDevice));
    std::string scriptPath = deviceRoot(sourceDevice) + scriptName;
    std::string text;
    if (!readScript(scriptPath, text)) {
        std::printf("copyZT5sw(): open |%s| fail\n", scriptPath.c_str());
        return -1;
    }
    InstallScript script(text);
    std::string device = deviceRoot(sourceDevice), srcRoot = device, target = deviceRoot(targetDevice);
    std::string dstRoot = target, word, arg;
    bool pairs = false;
    while (script.nextWord(word)) {
        int r = 0;
        if (word == "@SET_SOURCE_DEV") {
            if (script.nextArgument(arg)) {
                device = deviceRoot(arg);
                std::printf("SOURCE changes to |%s|\n", arg.c_str());
            }
        } else if (word == "@SET_SOURCE_ROOT_DIR") {
            if (script.nextArgument(arg)) {
                srcRootDir = arg;
                srcRoot = device + arg;
                std::printf("srcRootDir: |%s|, src: |%s|\n", srcRootDir.c_str(), srcRoot.c_str());
            }
        } else if (word == "@SET_TARGET_ROOT_DIR") {
            if (script.nextArgument(arg)) {
                targetRootDir = arg;
                dstRoot = target + arg;
                std::printf("targetRootDir: |%s|, dst: |%s|\n", targetRootDir.c_str(), dstRoot.c_str());
            }
        } else if (word == "@COPY_RENAME") {
            pairs = true;
        } else if (word == "@COPY_END") {
            pairs = false;
        } else if (word == "@DEL") {
            if (script.nextArgument(arg))
                ios::unlink((dstRoot + arg).c_str());
        } else if (word == "@RUN") {
            // The argument is read and dropped; nothing is run.
            script.nextArgument(arg);
        } else if (endsWith(word, '*')) {
            r = copyZT5directory(srcRoot, dstRoot, word.substr(0, word.size() - 1), clusterBytes);
        } else if (endsWith(word, '/')) {
            r = makeZT5directory(dstRoot, word, clusterBytes);
        } else {
            std::string name = word;
            // In a rename block the next word is the target name; if the script ends there, the
            // file keeps its own name.
            if (pairs && !script.nextWord(name))
                name = word;
            r = copyZT5file(srcRoot, dstRoot, word, name, clusterBytes);
        }
        if (r != 0)
            return -1;
    }
    return 0;
}

// Counts, checks the free space, then copies. Each step needs the one before: the cluster size
// shapes the count, and the count is both the space required and the base for the percentage.
int installZT5sw(const char* sourceDevice, const char* targetDevice, int panelId, int panelLine,
                 const char* scriptName)
{
    if (!sourceDevice || !targetDevice || !scriptName)
        return -1;
    srcRootDir.clear();
    targetRootDir.clear();
    lcdId = panelId;
    lcdLineNumber = panelLine;
    installSkippedFiles = 0;
    std::printf("target: %d\n", unitOf(targetDevice));

    flyWheelMsg = "Scanning";
    flyWheelMsg2 = std::string("directories") + char(0xC9);
    runFlyWheel();
    // Used when the target's configuration cannot be read: one sector per cluster, the smallest
    // unit.
    int clusterBytes = 512;
    ios::DosVolConfig config;
    std::string targetName = targetDevice;
    // The device is looked up by its bare name, so "/scsi2/" is cut to "/scsi2".
    while (targetName.size() > 1 && endsWith(targetName, '/'))
        targetName.pop_back();
    if (ios::dosFsConfigGet(ios::iosDevFind(targetName.c_str(), nullptr), &config) == OK)
        clusterBytes = config.secPerClust * 512;
    std::int64_t total = countZT5sw(sourceDevice, clusterBytes, scriptName);
    finishFlyWheel();
    if (lcdId != -1)
        LCDDisplayScreen("");

    int fd = ios::open(targetDevice, ios::RDONLY, 0);
    if (fd == ERROR) {
        std::printf("unable to open \"%s\"\n", targetDevice);
        return -1;
    }
    std::int64_t freeBytes = 0;
    int r = ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&freeBytes));
    ios::close(fd);
    if (r == ERROR) {
        std::printf("unable to get free bytes on \"%s\"\n", targetDevice);
        return -1;
    }
    // Files that would be replaced are not credited, so the target needs room for the whole new
    // set. Equal sizes are accepted.
    if (freeBytes < total) {
        std::printf("source will require %lld bytes, while only %lld bytes are free on target\n",
                    static_cast<long long>(total), static_cast<long long>(freeBytes));
        return -1;
    }
    // Set before copying starts, because each block copied works out its percentage from these
    // values; the -1 makes the first percentage differ and so be shown.
    totalInstallBytes = total;
    currentInstallBytes = 0;
    currentInstallValue = -1;
    std::printf("TotalInstallBytes: %lld\n", static_cast<long long>(total));
    if (copyZT5sw(sourceDevice, targetDevice, clusterBytes, scriptName) == -1) {
        std::printf("copyZT5sw(\"%s\", \"%s\", %d) failed\n", sourceDevice, targetDevice, clusterBytes);
        return -1;
    }
    // Brings the panel to 100 at the end, since skipped files may have left the running percentage
    // short of it.
    if (lcdId != -1)
        UpdateProgressPrimitive(100);
    lcdId = -1;
    // Any skipped file makes the result -1, although everything else has been copied by then.
    return installSkippedFiles ? -1 : 0;
}
