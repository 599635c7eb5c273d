/*
 * Serves FAT12 and FAT16 volumes on block devices of 512-byte sectors as a driver of the I/O
 * system, and formats new ones. Mounting turns the boot sector into a Geometry, reads the first
 * FAT copy into memory and registers the volume; calls by path find it there, calls by handle
 * through their FatFile. A call takes the volume's lock, loads the directories it needs whole,
 * changes the FAT in memory and writes it out with flushFat. Handles on one file share a Node with
 * its first cluster and size. A deleted volume is marked dead, so handles still open get errors
 * instead of the device.
 */
#include "platform/dosFat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ios {
namespace {

// The one sector size supported: mount and dosFatMkfs refuse devices with any other, so offsets
// everywhere can be worked out from this constant.
constexpr int kSector = 512;
constexpr int kEntry = 32;
// The long-name mark is read-only, hidden, system and volume label together, so it contains
// kAttrVolume. listDir therefore has to test for a long-name entry before it tests for a label.
constexpr std::uint8_t kAttrReadOnly = 0x01, kAttrVolume = 0x08, kAttrDir = 0x10, kAttrArchive = 0x20,
                       kAttrLfn = 0x0F;
// At 32 bytes each this is 2 MB. loadDir refuses a longer chain and freeEntries stops growing a
// directory there.
constexpr std::uint32_t kMaxDirEntries = 65536; // the format's own limit for a directory

// ---- little-endian fields of the on-disk structures ------------------------

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before it is shifted: a plain byte would be promoted to int, and 0x80 or
// more shifted by 24 would run into the sign bit.
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
// Stores the low 16 bits of v and drops the rest, which put32 relies on when it passes its whole
// value for the lower half.
void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Sets the error number and gives ERROR in one expression, so that a refusal is a single return
// statement in functions returning a status or a file handle.
int fail(int e)
{
    errnoSet(e);
    return ERROR;
}

// Made at first use and never destroyed, so the hook can be set or asked for at any time, whatever
// the order in which other static objects come and go.
std::function<void(DosTime*)>& dateHook()
{
    static auto* h = new std::function<void(DosTime*)>;
    return *h;
}

// Packs the time as FAT stores it: 7 bits of years since 1980, 4 of month, 5 of day; 5 bits of
// hour, 6 of minute, 5 of two-second steps. 2024-03-15 10:30:45 gives date 0x586F (44, 3, 15) and
// time 0x53D6 (10, 30, 22).
void now(std::uint16_t& date, std::uint16_t& time)
{
    DosTime t{};
    if (dateHook()) {
        dateHook()(&t);
    } else {
        std::time_t s = std::time(nullptr);
        std::tm tm{};
        localtime_r(&s, &tm);
        t = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    }
    // The clamps keep each value inside its bit field, whatever the hook or the host clock says; a
    // year before 1980 would otherwise turn negative and spill over the other fields.
    int year = std::clamp(t.year, 1980, 2107);
    date = std::uint16_t(((year - 1980) << 9) | (std::clamp(t.month, 1, 12) << 5) | std::clamp(t.day, 1, 31));
    time = std::uint16_t((std::clamp(t.hour, 0, 23) << 11) | (std::clamp(t.minute, 0, 59) << 5) |
                         (std::clamp(t.second, 0, 59) / 2));
}

// The reverse of now(), read as local time. Seconds come back even, so 45 becomes 44.
std::int64_t toTime(std::uint16_t date, std::uint16_t time)
{
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    // An entry without a date holds 0 for month and day; both are raised to the lowest valid
    // value, so a zero date reads as 1 January 1980.
    tm.tm_mon = std::max(((date >> 5) & 15) - 1, 0);
    tm.tm_mday = std::max(date & 31, 1);
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    // Leaves it to mktime to find out whether daylight saving time applied at that date.
    tm.tm_isdst = -1;
    return std::int64_t(std::mktime(&tm));
}

// ---- the volume ------------------------------------------------------------

struct Geometry {
    std::uint32_t spc = 0;         // sectors per cluster
    // Sectors before the first FAT, the boot sector among them.
    std::uint32_t reserved = 0;
    std::uint32_t nFats = 0;
    std::uint32_t rootEntries = 0;
    std::uint32_t totalSectors = 0;
    std::uint32_t fatSectors = 0;
    std::uint32_t hidden = 0;
    std::uint8_t media = 0;
    int bits = 0;                  // 12 or 16
    // Sectors counted from the start of the volume. Data clusters are numbered from 2, so
    // dataStart is the first sector of cluster 2 and the last valid number is clusters + 1.
    std::uint32_t rootStart = 0, rootSectors = 0, dataStart = 0, clusters = 0;
};

// A file or directory that is open, shared by its handles.
struct Node {
    std::uint32_t entrySector = 0; // the sector and offset of its short entry
    std::uint32_t entryOffset = 0;
    // 0 while the file has no cluster, as a newly created file has until its first write.
    std::uint32_t first = 0;
    std::uint32_t size = 0;
    std::uint8_t attr = 0;
    // The root directory has no short entry, so the entry position means nothing here and
    // storeNode writes nothing.
    bool root = false;
    // Set by forgetNode when the name goes away. From then on handles are refused by alive() and
    // storeNode keeps off the entry, which may already belong to another file.
    bool removed = false;
};

// One mounted volume, which is at the same time the device header given to the I/O system; volOf
// gets from the header back to the volume. Except for the registry, the state of a mounted volume
// is guarded by its lock.
struct FatVol : DevHeader {
    SemId lock = 0;
    BlkDev* blk = nullptr;
    // Set when the device is taken away; blk is null from then on, so this has to be checked
    // before the device is used.
    bool dead = false;
    Geometry g;
    std::vector<std::uint8_t> fat; // the first FAT copy
    // Numbers of changed FAT sectors, counted from the start of a FAT, not of the volume. A set,
    // so that many changes in one sector cost one write per copy.
    std::set<std::uint32_t> dirtyFat;
    // Counted once at mount and kept in step by allocCluster and freeChain, so that FIONFREE need
    // not scan the FAT.
    std::uint32_t freeClusters = 0;
    // Where the next search for a free cluster begins; stays between 2 and clusters + 1.
    std::uint32_t nextFree = 2;
    // Weak, since the handles own the nodes: when the last handle closes, the node goes and its
    // expired place here is filled anew by the next nodeFor.
    std::map<std::uint32_t, std::weak_ptr<Node>> nodes; // by entry position (sector * 16 + slot)
    // Runs when the last owner lets go, be it the registry, an open file or a call in progress, so
    // the semaphore outlives those who may still take it.
    ~FatVol() { semDelete(lock); }
};

// Guards the list of volumes only; what is inside a volume is guarded by the volume's own lock.
std::mutex registryLock;
std::vector<std::shared_ptr<FatVol>>& registry()
{
    static auto* v = new std::vector<std::shared_ptr<FatVol>>;
    return *v;
}

int gFatDrv = ERROR;

// Compares addresses without reading through dev. The shared pointer it returns keeps the volume
// in memory for the length of the caller's work, even if another task deletes the device
// meanwhile.
std::shared_ptr<FatVol> volOf(const DevHeader* dev)
{
    std::lock_guard<std::mutex> lk(registryLock);
    for (auto& v : registry())
        if (v.get() == dev)
            return v;
    return nullptr;
}

// Holds the volume's lock for a scope, so that each early return gives it back. It does not own
// the volume: the caller's shared pointer has to outlive it.
struct Lock {
    explicit Lock(FatVol* v) : v_(v) { semTake(v_->lock, WAIT_FOREVER); }
    ~Lock() { semGive(v_->lock); }
    FatVol* v_;
};

// ---- sectors ---------------------------------------------------------------

int readSectors(FatVol* v, std::uint32_t sector, std::uint32_t n, std::uint8_t* out)
{
    if (v->dead)
        return fail(kErrNoDev);
    // Written as a subtraction because sector + n could wrap: sector 10 with n 0xFFFFFFFF would
    // add up to 9 and pass.
    if (sector >= v->g.totalSectors || n > v->g.totalSectors - sector)
        return fail(kErrIO);
    // A device failure leaves the error number alone here, so callers can pick it up with
    // errnoGet.
    return v->blk->bd_blkRd(v->blk, sector, n, out) == ERROR ? ERROR : OK;
}

// Writes go straight to the device. Only the FAT is held back in memory, until flushFat.
int writeSectors(FatVol* v, std::uint32_t sector, std::uint32_t n, const std::uint8_t* in)
{
    if (v->dead)
        return fail(kErrNoDev);
    if (sector >= v->g.totalSectors || n > v->g.totalSectors - sector)
        return fail(kErrIO);
    return v->blk->bd_blkWrt(v->blk, sector, n, in) == ERROR ? ERROR : OK;
}

// ---- the FAT ---------------------------------------------------------------

bool inVolume(const Geometry& g, std::uint32_t c) { return c >= 2 && c < g.clusters + 2; }
std::uint32_t endOfChain(const Geometry& g) { return g.bits == 12 ? 0xFFF : 0xFFFF; }
// A range of values counts as an end mark, not just the one written by endOfChain. The bad-cluster
// mark, 0xFF7 or 0xFFF7, is below it and also beyond the highest cluster number, so chainOf fails
// on it.
bool isEnd(const Geometry& g, std::uint32_t v) { return v >= (g.bits == 12 ? 0xFF8u : 0xFFF8u); }

// FAT12 packs two entries into three bytes. Cluster 4 starts at byte 6 and takes the low 12 bits
// of the word there; cluster 5 starts at byte 7 and takes the high 12 bits. A number beyond the
// table reads as an end mark.
std::uint32_t fatGet(const FatVol* v, std::uint32_t c)
{
    if (v->g.bits == 16) {
        std::size_t o = std::size_t(c) * 2;
        return o + 1 < v->fat.size() ? le16(&v->fat[o]) : 0xFFFF;
    }
    std::size_t o = std::size_t(c) * 3 / 2;
    if (o + 1 >= v->fat.size())
        return 0xFFF;
    std::uint32_t w = le16(&v->fat[o]);
    return (c & 1) ? w >> 4 : w & 0xFFF;
}

// Changes the copy in memory only. The cluster number must be one of the volume's, whose entries
// parseBootSector has checked to fit in the table.
void fatSet(FatVol* v, std::uint32_t c, std::uint32_t value)
{
    std::size_t o;
    if (v->g.bits == 16) {
        o = std::size_t(c) * 2;
        put16(&v->fat[o], value);
    } else {
        o = std::size_t(c) * 3 / 2;
        std::uint32_t w = le16(&v->fat[o]);
        // A FAT12 word also holds four bits of the neighbouring entry, which have to survive.
        w = (c & 1) ? ((w & 0x000F) | ((value & 0xFFF) << 4)) : ((w & 0xF000) | (value & 0xFFF));
        put16(&v->fat[o], w);
    }
    v->dirtyFat.insert(std::uint32_t(o / kSector));
    // A FAT12 entry can lie across two sectors: cluster 341 starts at byte 511, so sectors 0 and 1
    // both have to be written.
    v->dirtyFat.insert(std::uint32_t((o + 1) / kSector));
}

// Writes the FAT sectors changed since the last flush to every copy.
int flushFat(FatVol* v)
{
    int r = OK;
    for (std::uint32_t s : v->dirtyFat) {
        if (s >= v->g.fatSectors)
            continue;
        // Copy k starts k whole FATs after the first. A failed write does not stop the loop: the
        // other copies and sectors are still tried, and ERROR is reported at the end.
        for (std::uint32_t k = 0; k < v->g.nFats; ++k)
            if (writeSectors(v, v->g.reserved + k * v->g.fatSectors + s, 1, &v->fat[std::size_t(s) * kSector]) ==
                ERROR)
                r = ERROR;
    }
    v->dirtyFat.clear();
    return r;
}

// The clusters of a chain; false (kErrIO) for one that loops, leaves the
// volume or ends on a free or bad cluster.
bool chainOf(const FatVol* v, std::uint32_t first, std::vector<std::uint32_t>& out)
{
    out.clear();
    // First cluster 0 means an empty file: a valid chain with nothing in it.
    if (first == 0)
        return true;
    std::uint32_t c = first;
    while (true) {
        // No sound chain has more members than the volume has clusters, so the length limit is
        // what ends a loop such as 5, 6, 5, 6.
        if (!inVolume(v->g, c) || out.size() >= v->g.clusters) {
            errnoSet(kErrIO);
            return false;
        }
        out.push_back(c);
        std::uint32_t n = fatGet(v, c);
        if (isEnd(v->g, n))
            return true;
        c = n;
    }
}

// Takes a free cluster, marks it as the end of a chain and hangs it behind prev (0 starts a new
// chain). Returns 0 when the volume is full. Nothing reaches the disk until the caller runs
// flushFat.
std::uint32_t allocCluster(FatVol* v, std::uint32_t prev)
{
    for (std::uint32_t i = 0; i < v->g.clusters; ++i) {
        // The search starts at the hint and wraps round once. With 12 clusters (2 to 13) and the
        // hint at 10 it tries 10, 11, 12, 13, then 2 and so on up to 9.
        std::uint32_t c = 2 + (v->nextFree - 2 + i) % v->g.clusters;
        if (fatGet(v, c) == 0) {
            fatSet(v, c, endOfChain(v->g));
            if (prev)
                fatSet(v, prev, c);
            if (v->freeClusters)
                --v->freeClusters;
            v->nextFree = c + 1 < v->g.clusters + 2 ? c + 1 : 2;
            return c;
        }
    }
    return 0;
}

// Needs the chain gathered beforehand by chainOf, as clearing an entry loses the link to the next
// one. The caller flushes the FAT.
void freeChain(FatVol* v, const std::vector<std::uint32_t>& chain)
{
    for (std::uint32_t c : chain) {
        fatSet(v, c, 0);
        ++v->freeClusters;
    }
}

// With data from sector 33 and 4 sectors per cluster, cluster 5 starts at 33 + 3 * 4 = 45. Cluster
// numbers below 2 must not get here.
std::uint32_t clusterSector(const Geometry& g, std::uint32_t c) { return g.dataStart + (c - 2) * g.spc; }
std::uint32_t clusterBytes(const Geometry& g) { return g.spc * kSector; }

// ---- directories -------------------------------------------------------------

// A directory read whole: its bytes and the sector of each 512 of them.
struct Dir {
    // Loading a directory whole keeps its bytes and their places on the disk side by side: bytes
    // from s * 512 on belong to sectors[s], which is how a changed entry finds its way back.
    std::uint32_t cluster = 0; // 0: the root directory
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> sectors;
    // Empty for the root directory, which lies in a fixed area outside the clusters and cannot
    // grow.
    std::vector<std::uint32_t> chain;
    std::uint32_t entries() const { return std::uint32_t(bytes.size() / kEntry); }
    // The pointer goes stale when freeEntries makes the directory longer, so it has to be fetched
    // again after that.
    std::uint8_t* at(std::uint32_t i) { return &bytes[std::size_t(i) * kEntry]; }
};

// Reads a directory into d, replacing what was there. Cluster 0 selects the fixed root area; any
// other number is followed through the FAT in memory, so clusters added but not yet flushed are
// seen too.
int loadDir(FatVol* v, std::uint32_t cluster, Dir& d)
{
    d.cluster = cluster;
    d.sectors.clear();
    if (cluster == 0) {
        for (std::uint32_t s = 0; s < v->g.rootSectors; ++s)
            d.sectors.push_back(v->g.rootStart + s);
        d.chain.clear();
    } else {
        if (!chainOf(v, cluster, d.chain))
            return ERROR;
        // Checked before the buffer is made, so that a damaged chain cannot ask for a huge one.
        if (std::uint64_t(d.chain.size()) * clusterBytes(v->g) > std::uint64_t(kMaxDirEntries) * kEntry)
            return fail(kErrIO);
        for (std::uint32_t c : d.chain)
            for (std::uint32_t s = 0; s < v->g.spc; ++s)
                d.sectors.push_back(clusterSector(v->g, c) + s);
    }
    d.bytes.assign(d.sectors.size() * kSector, 0);
    // Runs of consecutive sectors in one read each.
    for (std::size_t i = 0; i < d.sectors.size();) {
        std::size_t j = i + 1;
        // Sectors 40, 41, 42, 90 become one read of three sectors and one of a single sector.
        while (j < d.sectors.size() && d.sectors[j] == d.sectors[j - 1] + 1)
            ++j;
        if (readSectors(v, d.sectors[i], std::uint32_t(j - i), &d.bytes[i * kSector]) == ERROR)
            return ERROR;
        i = j;
    }
    return OK;
}

// Writes back the whole sectors that hold the entries, so the other entries in d must be up to
// date as well.
int writeDirEntries(FatVol* v, Dir& d, std::uint32_t from, std::uint32_t count)
{
    if (count == 0)
        return OK;
    // Entries 15 and 16 occupy bytes 480 to 543, so both sector 0 and sector 1 of the directory
    // are written.
    std::uint32_t s0 = from * kEntry / kSector, s1 = ((from + count) * kEntry - 1) / kSector;
    for (std::uint32_t s = s0; s <= s1; ++s)
        if (writeSectors(v, d.sectors[s], 1, &d.bytes[std::size_t(s) * kSector]) == ERROR)
            return ERROR;
    return OK;
}

// Takes a 16-bit unit, so three bytes are enough: 0xE9 becomes C3 A9. The halves of a surrogate
// pair are encoded one by one, and toUcs2 turns them back the same way.
void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Each step checks that the following bytes exist and are continuation bytes before it uses them.
// A byte that starts no one-, two- or three-byte sequence is passed on by itself.
std::vector<std::uint16_t> toUcs2(const std::string& s)
{
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = std::uint8_t(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (std::uint8_t(s[i + 1]) & 0xC0) == 0x80) {
            out.push_back(std::uint16_t(((c & 0x1F) << 6) | (std::uint8_t(s[i + 1]) & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (std::uint8_t(s[i + 1]) & 0xC0) == 0x80 &&
                   (std::uint8_t(s[i + 2]) & 0xC0) == 0x80) {
            out.push_back(std::uint16_t(((c & 0x0F) << 12) | ((std::uint8_t(s[i + 1]) & 0x3F) << 6) |
                                        (std::uint8_t(s[i + 2]) & 0x3F)));
            i += 3;
        } else {
            out.push_back(c); // not UTF-8: taken as Latin-1
            ++i;
        }
    }
    return out;
}

// Turns the sum right by one bit and adds the next byte, over the 11 bytes as stored, padding
// included. Each long-name entry carries the result, which ties it to its short entry.
std::uint8_t shortChecksum(const std::uint8_t* name11)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = std::uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// The 8.3 name of a short entry as shown, its case flags applied.
std::string shortDisplay(const std::uint8_t* e)
{
    std::string base, ext;
    // 0xE5 as a first byte marks a deleted entry, so a name that really begins with it is stored
    // with 0x05 instead.
    for (int i = 0; i < 8; ++i)
        base += char(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    for (int i = 8; i < 11; ++i)
        ext += char(e[i]);
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    while (!ext.empty() && ext.back() == ' ')
        ext.pop_back();
    auto lower = [](std::string& s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
    };
    // Stored names are in capitals; these two bits say that the base or the extension is shown in
    // small letters. "README  TXT" with 0x18 is shown as readme.txt.
    if (e[12] & 0x08)
        lower(base);
    if (e[12] & 0x10)
        lower(ext);
    std::string out;
    // Bytes of 0x80 and above are taken as Latin-1 and come out as two bytes of UTF-8.
    for (char c : base + (ext.empty() ? "" : "." + ext))
        appendUtf8(out, std::uint8_t(c));
    return out;
}

// One name of a directory: its short entry and the entries before it.
struct Item {
    std::string name;
    std::uint32_t index = 0; // the short entry
    std::uint32_t first = 0; // the first of its long-name entries (index when none)
    std::uint8_t attr = 0;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
    std::uint16_t date = 0, time = 0;
    bool dotEntry = false;
};

// Every name of a directory in order ("." and ".." marked, labels left out).
std::vector<Item> listDir(Dir& d)
{
    std::vector<Item> items;
    std::vector<std::uint16_t> lfn;
    // The number of the long-name piece that should come next; it counts down, since the pieces
    // stand in reverse order before the short entry.
    int expect = 0;
    std::uint8_t sum = 0;
    std::uint32_t lfnStart = 0;
    for (std::uint32_t i = 0; i < d.entries(); ++i) {
        const std::uint8_t* e = d.at(i);
        // A zero first byte marks the end of the directory: nothing after it is in use.
        if (e[0] == 0x00)
            break;
        if (e[0] == 0xE5) {
            expect = 0;
            continue;
        }
        // Long-name pieces. The one flagged 0x40 comes first on the disk and holds the end of the
        // name, so its number tells how many pieces there are; the buffer is sized from it.
        if ((e[11] & 0x3F) == kAttrLfn) {
            int ord = e[0] & 0x1F;
            if (e[0] & 0x40) {
                expect = ord;
                sum = e[13];
                // Filled with 0xFFFF, the padding value, at which the name is cut off below.
                lfn.assign(std::size_t(ord) * 13, 0xFFFF);
                lfnStart = i;
            } else if (ord != expect || e[13] != sum) {
                expect = 0;
                continue;
            }
            // 20 pieces of 13 characters hold 260, enough for the longest name of 255.
            if (ord < 1 || ord > 20 || expect == 0) {
                expect = 0;
                continue;
            }
            // The 13 characters sit in groups of 5, 6 and 2, around the attribute, the checksum
            // and the cluster field, which is kept free for programs that know only short names.
            static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; ++k)
                lfn[std::size_t(ord - 1) * 13 + std::size_t(k)] = le16(e + offsets[k]);
            --expect;
            continue;
        }
        // The long name is used only if the checksum of this short entry equals the one its pieces
        // carry; otherwise the short name is shown.
        bool haveLong = expect == 0 && !lfn.empty() && shortChecksum(e) == sum;
        if (e[11] & kAttrVolume) {
            lfn.clear();
            expect = 0;
            continue;
        }
        Item it;
        it.index = i;
        // Removing the name later clears everything from first to index, so the long-name pieces
        // go together with the short entry.
        it.first = haveLong ? lfnStart : i;
        it.attr = e[11];
        it.cluster = le16(e + 26);
        it.size = le32(e + 28);
        it.time = le16(e + 22);
        it.date = le16(e + 24);
        if (haveLong) {
            for (std::uint16_t c : lfn) {
                // A name shorter than its pieces ends in one 0 and is padded with 0xFFFF; a name
                // of exactly 13 or 26 characters has neither and ends with the buffer.
                if (c == 0 || c == 0xFFFF)
                    break;
                appendUtf8(it.name, c);
            }
        }
        if (it.name.empty())
            it.name = shortDisplay(e);
        it.dotEntry = e[0] == '.';
        items.push_back(it);
        lfn.clear();
        expect = 0;
    }
    return items;
}

// Ignores case for the letters A to Z alone; other characters have to match byte for byte.
bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = char(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// A name matches by its long or its short form, so "LONGFI~1.TXT" finds the file too. The result
// points into items and is good only as long as that vector is.
const Item* findItem(const std::vector<Item>& items, const std::string& name, Dir& d)
{
    for (const Item& it : items) {
        if (it.dotEntry)
            continue;
        if (sameName(it.name, name) || sameName(shortDisplay(d.at(it.index)), name))
            return &it;
    }
    return nullptr;
}

// Where a path leads: its parent directory and the item in it (none for
// the root or a name not there).
struct Where {
    bool root = false;
    std::uint32_t parentCluster = 0;
    // Filled in also when the name is not there, as the calls that create a name need it together
    // with the parent.
    std::string last;
    bool found = false;
    Item item;
};

// Walks from the root, loading one directory for each part of the path: a/b/c reads the root, a
// and b. A missing last part is no error, just found left false, while a missing or non-directory
// part on the way fails. Call with the volume locked.
int resolve(FatVol* v, const char* tail, Where& w)
{
    std::vector<std::string> comps;
    if (!splitDiskPath(tail, comps))
        return ERROR;
    w = Where{};
    if (comps.empty()) {
        w.root = true;
        return OK;
    }
    std::uint32_t dir = 0;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        Dir d;
        if (loadDir(v, dir, d) == ERROR)
            return ERROR;
        std::vector<Item> items = listDir(d);
        const Item* it = findItem(items, comps[i], d);
        if (i + 1 == comps.size()) {
            w.parentCluster = dir;
            w.last = comps[i];
            if (it) {
                w.found = true;
                // Copied, because the list it points into ends with this turn of the loop.
                w.item = *it;
            }
            return OK;
        }
        if (!it)
            return fail(kErrNoEnt);
        if (!(it->attr & kAttrDir))
            return fail(kErrNotDir);
        dir = it->cluster;
        if (dir == 0)
            return fail(kErrIO); // a sub-directory at cluster 0 is the root: damaged
    }
    return OK;
}

// ---- making names --------------------------------------------------------------

bool validLongName(const std::string& name)
{
    // The limit counts bytes of the name as given, so a name with characters outside ASCII reaches
    // it with fewer characters.
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (std::uint8_t(c) < 0x20 || std::strchr("\"*/:<>?\\|", c))
            return false;
    // Blanks and dots at the end are refused, as FAT systems commonly drop them and the name would
    // then not be found again.
    return name.back() != ' ' && name.back() != '.';
}

// Small letters are not accepted, so callers raise them first. strchr would also find the closing
// 0 of its list, but validLongName has already refused control characters.
bool shortChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("$%'-_@~`!(){}^#&", c);
}

// Fills name11 with the 8.3 form of name and the case flags when the name
// is one as it stands (each part in one case); false otherwise.
bool asShortName(const std::string& name, std::uint8_t* name11, std::uint8_t& caseFlags)
{
    auto dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    // The split is at the first dot, so a.b.c leaves "b.c" as extension and needs a long name, as
    // does .profile with its empty base.
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
        return false;
    caseFlags = 0;
    auto part = [&](const std::string& p, std::uint8_t* out, int width, std::uint8_t lowerFlag) {
        bool lower = false, upper = false;
        for (char c : p) {
            if (c == ' ')
                return false; // a blank would end the name: a long name keeps it
            lower |= c >= 'a' && c <= 'z';
            upper |= c >= 'A' && c <= 'Z';
        }
        // One flag covers a whole part, so readme.TXT can be stored short with flag 0x08 but
        // ReadMe.txt cannot.
        if (lower && upper)
            return false;
        if (lower)
            caseFlags |= lowerFlag;
        for (int i = 0; i < width; ++i) {
            char c = i < int(p.size()) ? p[std::size_t(i)] : ' ';
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c != ' ' && !shortChar(c))
                return false;
            out[i] = std::uint8_t(c);
        }
        return true;
    };
    // The parts set their own flags: readme.txt gives 0x18. On false name11 may be partly filled;
    // addName then has generateShortName write it afresh.
    return part(base, name11, 8, 0x08) && part(ext, name11 + 8, 3, 0x10);
}

// A short name for a long one that no entry of the directory has.
bool generateShortName(Dir& d, const std::string& name, std::uint8_t* name11)
{
    // Here the last dot splits the name. One that is the first character does not count, so
    // .profile is all base and becomes PROFIL~1.
    auto dot = name.rfind('.');
    std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    // Raises letters, drops blanks and dots and puts an underscore for what a short name cannot
    // hold, up to the given width.
    auto clean = [](const std::string& s, std::size_t width) {
        std::string out;
        for (char c : s) {
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c == ' ' || c == '.')
                continue;
            out += shortChar(c) ? c : '_';
            if (out.size() == width)
                break;
        }
        return out;
    };
    std::string b = clean(base, 8), e = clean(ext, 3);
    // Happens for a name like ..a, whose base consists of dots only.
    if (b.empty())
        b = "_";
    // "Long File Name.text" is tried as LONGFI~1.TEX first; from number 10 on the base gives up
    // another character, LONGF~10. Even 999999 leaves room for one.
    for (int n = 1; n < 1000000; ++n) {
        std::string tail = "~" + std::to_string(n);
        std::string nb = b.substr(0, std::min<std::size_t>(b.size(), 8 - tail.size())) + tail;
        std::memset(name11, ' ', 11);
        std::memcpy(name11, nb.data(), nb.size());
        std::memcpy(name11 + 8, e.data(), e.size());
        bool taken = false;
        for (std::uint32_t i = 0; i < d.entries() && !taken; ++i) {
            const std::uint8_t* x = d.at(i);
            if (x[0] == 0)
                break;
            // Only live short entries can clash; deleted ones and long-name pieces are passed
            // over.
            taken = x[0] != 0xE5 && (x[11] & 0x3F) != kAttrLfn && std::memcmp(x, name11, 11) == 0;
        }
        if (!taken)
            return true;
    }
    return false;
}

// Finds `count` free entries in a row, growing a sub-directory by a
// cluster when needed; the first index or ERROR.
int freeEntries(FatVol* v, Dir& d, std::uint32_t count, std::uint32_t& at)
{
    // Length of the current stretch of free entries. It is carried over into the growing loop
    // below, so free entries at the end of the directory join up with those of a new cluster.
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < d.entries(); ++i) {
        std::uint8_t b = d.at(i)[0];
        if (b == 0x00 || b == 0xE5) {
            if (++run == count) {
                // For three entries with 5, 6 and 7 free, the count is reached at 7 and the first
                // index is 7 + 1 - 3 = 5.
                at = i + 1 - count;
                return OK;
            }
        } else {
            run = 0;
        }
    }
    // The root directory has a fixed size, so it can be full while the volume still has free
    // clusters.
    if (d.cluster == 0)
        return fail(kErrNoSpc);
    while (d.entries() < kMaxDirEntries) {
        std::uint32_t c = allocCluster(v, d.chain.empty() ? 0 : d.chain.back());
        if (!c)
            return fail(kErrNoSpc);
        std::vector<std::uint8_t> zeros(clusterBytes(v->g), 0);
        // The cluster is cleared on the disk before anything uses it: left-over file data would be
        // read as entries. The FAT link is still only in memory, and callers of addName flush it.
        if (writeSectors(v, clusterSector(v->g, c), v->g.spc, zeros.data()) == ERROR)
            return ERROR;
        d.chain.push_back(c);
        for (std::uint32_t s = 0; s < v->g.spc; ++s)
            d.sectors.push_back(clusterSector(v->g, c) + s);
        d.bytes.insert(d.bytes.end(), zeros.begin(), zeros.end());
        for (std::uint32_t i = d.entries() - clusterBytes(v->g) / kEntry; i < d.entries(); ++i) {
            if (++run == count) {
                at = i + 1 - count;
                return OK;
            }
        }
    }
    return fail(kErrNoSpc);
}

void fillShortEntry(std::uint8_t* e, const std::uint8_t* name11, std::uint8_t caseFlags, std::uint8_t attr,
                    std::uint32_t cluster, std::uint32_t size)
{
    std::memset(e, 0, kEntry);
    std::memcpy(e, name11, 11);
    // Keeps the entry from being taken for a deleted one; shortDisplay turns it back.
    if (e[0] == 0xE5)
        e[0] = 0x05;
    e[11] = attr;
    e[12] = caseFlags;
    std::uint16_t date, time;
    now(date, time);
    // Creation time and date at 14 and 16, last access date at 18, last change at 22 and 24.
    put16(e + 14, time);
    put16(e + 16, date);
    put16(e + 18, date);
    put16(e + 22, time);
    put16(e + 24, date);
    put16(e + 26, cluster);
    put32(e + 28, size);
}

// Writes the entries of a new name into the directory; the short entry's
// index, or ERROR.
int addName(FatVol* v, Dir& d, const std::string& name, std::uint8_t attr, std::uint32_t cluster,
            std::uint32_t size, std::uint32_t& index)
{
    // May grow the directory and so change the FAT, even when it fails later on; callers therefore
    // run flushFat in either case.
    if (!validLongName(name))
        return fail(kErrInval);
    std::uint8_t name11[11];
    std::uint8_t caseFlags = 0;
    std::vector<std::uint16_t> ucs;
    std::uint32_t longEntries = 0;
    // A name that fits 8.3 as it stands takes one entry. Any other gets a generated short name
    // plus the long-name entries in front.
    if (!asShortName(name, name11, caseFlags)) {
        caseFlags = 0;
        if (!generateShortName(d, name, name11))
            return fail(kErrExist);
        ucs = toUcs2(name);
        // Rounded up to 13 characters an entry: 30 characters take (30 + 12) / 13 = 3 entries.
        longEntries = std::uint32_t((ucs.size() + 12) / 13);
        if (longEntries > 20)
            return fail(kErrNameTooLong);
    }
    std::uint32_t at = 0;
    if (freeEntries(v, d, longEntries + 1, at) == ERROR)
        return ERROR;
    std::uint8_t sum = shortChecksum(name11);
    for (std::uint32_t k = 0; k < longEntries; ++k) {
        // Pieces are laid down last first: for three, numbers 3 (with 0x40), 2 and 1, then the
        // short entry, which is the order listDir expects.
        std::uint32_t ord = longEntries - k;
        std::uint8_t* e = d.at(at + k);
        std::memset(e, 0, kEntry);
        e[0] = std::uint8_t(ord | (k == 0 ? 0x40 : 0));
        e[11] = kAttrLfn;
        e[13] = sum;
        static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int j = 0; j < 13; ++j) {
            std::size_t ci = std::size_t(ord - 1) * 13 + std::size_t(j);
            // One 0 ends the name and 0xFFFF fills the rest. When the length is a multiple of 13
            // there is no room for the 0 and none is needed.
            std::uint16_t ch = ci < ucs.size() ? ucs[ci] : ci == ucs.size() ? 0 : 0xFFFF;
            put16(e + offsets[j], ch);
        }
    }
    index = at + longEntries;
    fillShortEntry(d.at(index), name11, caseFlags, attr, cluster, size);
    return writeDirEntries(v, d, at, longEntries + 1);
}

// Marks the short entry and its long-name entries as deleted. The clusters are left alone, for the
// caller to free.
int removeEntries(FatVol* v, Dir& d, const Item& it)
{
    for (std::uint32_t i = it.first; i <= it.index; ++i)
        d.at(i)[0] = 0xE5;
    return writeDirEntries(v, d, it.first, it.index - it.first + 1);
}

// ---- open files ------------------------------------------------------------------

struct FatFile {
    // Keeps the volume in memory while the handle is open, also after the device was deleted.
    std::shared_ptr<FatVol> vol;
    // Shared with the other handles on the same file, while the position below is this handle's
    // own.
    std::shared_ptr<Node> node;
    int flags = 0;
    std::uint32_t pos = 0;
    std::vector<std::string> listing; // a directory's names, read at the first FIOREADDIR
    std::size_t listed = 0;
    bool listingRead = false;
};

// A sector holds 16 entries, so each entry has a number of its own: sector 20, offset 64 gives 20
// * 16 + 2 = 322.
std::uint32_t nodeKey(std::uint32_t sector, std::uint32_t offset) { return sector * 16 + offset / kEntry; }

// Gives the live node of an entry if there is one, else makes it from the item. Sharing it is what
// lets one handle see at once that another has made the file longer or cut it.
std::shared_ptr<Node> nodeFor(FatVol* v, Dir& d, const Item& it)
{
    std::uint32_t sector = d.sectors[std::size_t(it.index) * kEntry / kSector];
    std::uint32_t offset = it.index * kEntry % kSector;
    std::uint32_t key = nodeKey(sector, offset);
    if (auto n = v->nodes[key].lock())
        return n;
    auto n = std::make_shared<Node>();
    n->entrySector = sector;
    n->entryOffset = offset;
    n->first = it.cluster;
    n->size = it.size;
    n->attr = it.attr;
    v->nodes[key] = n;
    return n;
}

// Not entered in the volume's nodes: nothing in it changes, so each open of the root can have its
// own.
std::shared_ptr<Node> rootNode()
{
    auto n = std::make_shared<Node>();
    n->root = true;
    n->attr = kAttrDir;
    return n;
}

// Writes a node's cluster, size and time into its short entry.
int storeNode(FatVol* v, Node& n, bool touch)
{
    if (n.root || n.removed)
        return OK;
    std::uint8_t s[kSector];
    // Read fresh from the disk, because the other 15 entries of the sector may have changed since
    // the file was opened.
    if (readSectors(v, n.entrySector, 1, s) == ERROR)
        return ERROR;
    std::uint8_t* e = s + n.entryOffset;
    put16(e + 26, n.first);
    // FAT stores size 0 for directories; their length follows from the chain.
    put32(e + 28, (n.attr & kAttrDir) ? 0 : n.size);
    if (touch) {
        std::uint16_t date, time;
        now(date, time);
        put16(e + 22, time);
        put16(e + 24, date);
        put16(e + 18, date);
        e[11] |= kAttrArchive;
    }
    return writeSectors(v, n.entrySector, 1, s);
}

FatFile* fileOf(FileHandle h) { return reinterpret_cast<FatFile*>(h); }

// The volume of a handle, or an error when it was taken away.
bool alive(FatFile* f)
{
    if (f->vol->dead) {
        errnoSet(kErrNoDev);
        return false;
    }
    if (f->node->removed) {
        errnoSet(kErrIO);
        return false;
    }
    return true;
}

// Makes the first cluster of a new directory, with its "." and ".." entries; the zeros after them
// mark its end. A parent in the root is stored as cluster 0. The cluster number is handed back
// even if the write fails, so that fatMkdir can free it.
int makeDirCluster(FatVol* v, std::uint32_t parent, std::uint32_t& cluster)
{
    cluster = allocCluster(v, 0);
    if (!cluster)
        return fail(kErrNoSpc);
    std::vector<std::uint8_t> c(clusterBytes(v->g), 0);
    std::uint8_t dot[11], dotdot[11];
    std::memset(dot, ' ', 11);
    std::memset(dotdot, ' ', 11);
    dot[0] = '.';
    dotdot[0] = dotdot[1] = '.';
    fillShortEntry(&c[0], dot, 0, kAttrDir, cluster, 0);
    fillShortEntry(&c[kEntry], dotdot, 0, kAttrDir, parent, 0);
    return writeSectors(v, clusterSector(v->g, cluster), v->g.spc, c.data());
}

FileHandle fatOpen(DevHeader* hdr, const char* tail, int flags, int)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where w;
    if (resolve(v, tail, w) == ERROR)
        return ERROR;
    int acc = flags & ACCMODE;
    // TRUNC counts as writing even with read-only access, so it is refused for directories and
    // read-only files.
    bool writing = acc == WRONLY || acc == RDWR || (flags & TRUNC);
    auto f = std::make_unique<FatFile>();
    f->vol = vol;
    f->flags = flags;
    if (w.root) {
        if (writing)
            return fail(kErrIsDir);
        f->node = rootNode();
        // The handle is the address of the FatFile, owned by whoever holds the handle until
        // fatClose deletes it.
        return reinterpret_cast<FileHandle>(f.release());
    }
    Dir d;
    if (loadDir(v, w.parentCluster, d) == ERROR)
        return ERROR;
    if (w.found) {
        if ((flags & CREAT) && (flags & EXCL))
            return fail(kErrExist);
        // A directory may be opened for reading only, which is what FIOREADDIR works on.
        if (w.item.attr & kAttrDir) {
            if (writing)
                return fail(kErrIsDir);
        } else if (writing && (w.item.attr & kAttrReadOnly)) {
            return fail(kErrROFS);
        }
        f->node = nodeFor(v, d, w.item);
        // Asks the shared node, so other handles on the file see it empty at once. A file that is
        // empty already is not written.
        if ((flags & TRUNC) && !(w.item.attr & kAttrDir) && f->node->size) {
            std::vector<std::uint32_t> chain;
            if (!chainOf(v, f->node->first, chain))
                return ERROR;
            freeChain(v, chain);
            f->node->first = 0;
            f->node->size = 0;
            if (flushFat(v) == ERROR || storeNode(v, *f->node, true) == ERROR)
                return ERROR;
        }
        return reinterpret_cast<FileHandle>(f.release());
    }
    if (!(flags & CREAT))
        return fail(kErrNoEnt);
    std::uint32_t index = 0;
    if (addName(v, d, w.last, kAttrArchive, 0, 0, index) == ERROR) {
        // addName may have added a cluster to the directory before it failed, and that change has
        // to reach the disk.
        flushFat(v);
        return ERROR;
    }
    if (flushFat(v) == ERROR)
        return ERROR;
    // The new file has no cluster and no size yet, so index and attribute are all that nodeFor
    // needs.
    Item it;
    it.index = index;
    it.attr = kAttrArchive;
    f->node = nodeFor(v, d, it);
    return reinterpret_cast<FileHandle>(f.release());
}

FileHandle fatCreate(DevHeader* hdr, const char* tail, int flags)
{
    return fatOpen(hdr, tail, (flags & ACCMODE) | CREAT | TRUNC, 0644);
}

int fatClose(FileHandle h)
{
    FatFile* f = fileOf(h);
    // Own reference to the volume: deleting f drops the handle's, and the lock must still exist
    // when it is given back.
    auto vol = f->vol;
    {
        // The handle goes under the volume's lock: its node may be shared.
        if (!vol->dead) {
            Lock lk(vol.get());
            delete f;
        } else {
            delete f;
        }
    }
    return OK;
}

// What a read or a write checks first, with the volume locked: the file is
// still open, is no folder, was opened for this way of transfer (not only for
// the other) and the count is not negative.
bool transferRefused(FatFile* f, int otherWayOnly, int count)
{
    if (!alive(f))
        return true;
    // The comma sets the error number and then yields true.
    if (f->node->attr & kAttrDir)
        return fail(kErrIsDir), true;
    // fatRead passes WRONLY and fatWrite RDONLY, so a file opened RDWR passes both.
    if ((f->flags & ACCMODE) == otherWayOnly)
        return fail(kErrBadF), true;
    if (count < 0)
        return fail(kErrInval), true;
    return false;
}

int fatRead(FileHandle h, char* buffer, int count)
{
    FatFile* f = fileOf(h);
    FatVol* v = f->vol.get();
    Lock lk(v);
    if (transferRefused(f, WRONLY, count))
        return ERROR;
    Node& n = *f->node;
    if (f->pos >= n.size || count == 0)
        return 0;
    // Reading stops at the end of the file; position and size are both 32 bits, and the test above
    // rules out a negative difference.
    std::uint32_t want = std::min<std::uint32_t>(std::uint32_t(count), n.size - f->pos);
    std::vector<std::uint32_t> chain;
    if (!chainOf(v, n.first, chain))
        return ERROR;
    std::uint32_t cb = clusterBytes(v->g);
    if (std::uint64_t(chain.size()) * cb < std::uint64_t(f->pos) + want)
        return fail(kErrIO); // the chain is shorter than the file
    std::uint32_t done = 0;
    std::vector<std::uint8_t> sector(kSector);
    while (done < want) {
        std::uint32_t at = f->pos + done;
        // With clusters of 2048 bytes, position 5000 is in cluster index 2 at byte 904, that is
        // sector 1 of the cluster at byte 392.
        std::uint32_t ci = at / cb, inCluster = at % cb;
        // A run of clusters that follow each other on the disk.
        std::uint32_t runEnd = ci + 1;
        while (runEnd < chain.size() && chain[runEnd] == chain[runEnd - 1] + 1 &&
               std::uint64_t(runEnd - ci) * cb < std::uint64_t(want - done) + inCluster)
            ++runEnd;
        std::uint32_t startSector = clusterSector(v->g, chain[ci]) + inCluster / kSector;
        std::uint32_t inSector = inCluster % kSector;
        std::uint32_t avail = (runEnd - ci) * cb - inCluster;
        std::uint32_t k = std::min(avail, want - done);
        // Whole sectors go straight into the caller's buffer, as many as the run allows. A partial
        // sector at either end takes the way through the sector buffer.
        if (inSector == 0 && k >= std::uint32_t(kSector)) {
            std::uint32_t whole = k / kSector;
            if (readSectors(v, startSector, whole, reinterpret_cast<std::uint8_t*>(buffer) + done) == ERROR)
                return done ? int(done) : ERROR;
            done += whole * kSector;
        } else {
            if (readSectors(v, startSector, 1, sector.data()) == ERROR)
                return done ? int(done) : ERROR;
            std::uint32_t part = std::min<std::uint32_t>(k, kSector - inSector);
            std::memcpy(buffer + done, sector.data() + inSector, part);
            done += part;
        }
    }
    f->pos += done;
    return int(done);
}

int fatWrite(FileHandle h, const char* buffer, int count)
{
    FatFile* f = fileOf(h);
    FatVol* v = f->vol.get();
    Lock lk(v);
    if (transferRefused(f, RDONLY, count))
        return ERROR;
    if (count == 0)
        return 0;
    Node& n = *f->node;
    // Moved to the current end at each write, so data another handle has appended since is not
    // overwritten.
    if (f->flags & APPEND)
        f->pos = n.size;
    // Added in 64 bits, as position plus count can pass the 32 bits a FAT file size has.
    std::uint64_t end = std::uint64_t(f->pos) + std::uint32_t(count);
    if (end > 0xFFFFFFFFull)
        return fail(kErrNoSpc);
    std::vector<std::uint32_t> chain;
    if (!chainOf(v, n.first, chain))
        return ERROR;
    std::uint32_t cb = clusterBytes(v->g);
    // The clusters the write needs, added now; what does not fit is not written.
    while (std::uint64_t(chain.size()) * cb < end) {
        std::uint32_t c = allocCluster(v, chain.empty() ? 0 : chain.back());
        if (!c)
            break;
        if (chain.empty())
            n.first = c;
        chain.push_back(c);
    }
    std::uint64_t room = std::uint64_t(chain.size()) * cb;
    if (room <= f->pos) {
        flushFat(v);
        return fail(kErrNoSpc);
    }
    // A gap from the old end to the position reads as zeros.
    std::uint32_t from = std::min(n.size, f->pos);
    // When the disk filled up, room is less than end and the write stops there: the caller gets a
    // short count.
    std::uint32_t limit = std::uint32_t(std::min<std::uint64_t>(end, room));
    std::vector<std::uint8_t> sector(kSector);
    // Starts at the old end if the position is beyond it. Size 100, position 600, count 50: the
    // first sector keeps bytes 0 to 99 and gets zeros up to 511, the second gets zeros to 599 and
    // data from 600 to 649.
    std::uint32_t at = from;
    int error = 0;
    while (at < limit) {
        std::uint32_t ci = at / cb, inCluster = at % cb;
        std::uint32_t s = clusterSector(v->g, chain[ci]) + inCluster / kSector;
        std::uint32_t inSector = inCluster % kSector;
        // Only once the position is reached, since the gap before it has no bytes in the caller's
        // buffer.
        if (inSector == 0 && at >= f->pos && limit - at >= std::uint32_t(kSector)) {
            // Whole sectors of the caller's bytes, over clusters that follow each other.
            std::uint32_t runEnd = ci + 1;
            while (runEnd < chain.size() && chain[runEnd] == chain[runEnd - 1] + 1 &&
                   std::uint64_t(runEnd - ci) * cb < std::uint64_t(limit - at) + inCluster)
                ++runEnd;
            std::uint32_t sectors = std::min((runEnd - ci) * cb - inCluster, limit - at) / kSector;
            if (writeSectors(v, s, sectors, reinterpret_cast<const std::uint8_t*>(buffer) + (at - f->pos)) == ERROR) {
                // Kept aside, because the flush and the entry update below may set an error number
                // of their own.
                error = errnoGet();
                break;
            }
            at += sectors * kSector;
            continue;
        }
        std::uint32_t part = std::min<std::uint32_t>(kSector - inSector, limit - at);
        bool whole = inSector == 0 && part == std::uint32_t(kSector);
        // A sector partly written keeps the file's bytes around the part.
        bool keep = !whole && at - inSector < n.size;
        if (keep && readSectors(v, s, 1, sector.data()) == ERROR) {
            error = errnoGet();
            break;
        }
        // Past the old end nothing on the disk is worth keeping, and the buffer may still hold an
        // earlier sector.
        if (!whole && !keep)
            std::fill(sector.begin(), sector.end(), 0);
        for (std::uint32_t i = 0; i < part; ++i) {
            std::uint32_t p = at + i;
            sector[inSector + i] = p >= f->pos ? std::uint8_t(buffer[p - f->pos]) : 0;
        }
        if (writeSectors(v, s, 1, sector.data()) == ERROR) {
            error = errnoGet();
            break;
        }
        at += part;
    }
    // What reached the disk counts, also when the device failed part way.
    std::uint32_t written = at > f->pos ? at - f->pos : 0;
    f->pos += written;
    // Writing inside the file does not change its size.
    n.size = std::max(n.size, f->pos);
    // The data is out by now; the FAT follows, and the entry with the new size comes last, so that
    // it does not point at clusters the disk still shows as free.
    if (flushFat(v) == ERROR || storeNode(v, n, true) == ERROR)
        return ERROR;
    if (error && written == 0)
        return fail(error);
    if (written == 0)
        return fail(kErrNoSpc);
    return int(written);
}

void fillStat(const FatVol* v, const Node& n, Stat* out)
{
    bool dir = n.attr & kAttrDir;
    *out = Stat{};
    out->mode = std::uint16_t((dir ? S_IFDIR_ : S_IFREG_) | ((n.attr & kAttrReadOnly) ? 0555 : 0777));
    out->size = dir ? 0 : n.size;
    out->blksize = int(clusterBytes(v->g));
    out->blocks = std::int32_t((out->size + kSector - 1) / kSector);
    out->attrib = n.attr;
    // The first cluster serves as file number, so all files without a cluster share 0.
    out->ino = n.first;
}

int statNode(FatVol* v, const Node& n, Stat* out)
{
    fillStat(v, n, out);
    if (n.root)
        return OK;
    // A node holds no times, so they are taken from the entry on the disk. The root has none and
    // returned above.
    std::uint8_t s[kSector];
    if (readSectors(v, n.entrySector, 1, s) == ERROR)
        return ERROR;
    const std::uint8_t* e = s + n.entryOffset;
    out->mtime = out->atime = out->ctime = toTime(le16(e + 24), le16(e + 22));
    return OK;
}

int fatIoctl(FileHandle h, int request, std::intptr_t arg)
{
    FatFile* f = fileOf(h);
    FatVol* v = f->vol.get();
    Lock lk(v);
    if (!alive(f))
        return ERROR;
    Node& n = *f->node;
    bool dir = n.attr & kAttrDir;
    switch (request) {
    case FIONREAD:
        if (dir || !arg)
            return fail(kErrInval);
        *reinterpret_cast<int*>(arg) = int(n.size > f->pos ? n.size - f->pos : 0);
        return OK;
    case FIOFLUSH:
    case FIOSYNC: return OK; // every call has written through already
    case FIOSEEK:
        if (dir)
            return fail(kErrIsDir);
        // A position past the end is accepted: reading there gives 0 bytes, and writing fills the
        // gap with zeros.
        if (arg < 0 || std::uint64_t(arg) > 0xFFFFFFFFull)
            return fail(kErrInval);
        f->pos = std::uint32_t(arg);
        return OK;
    case FIOWHERE: return dir ? 0 : int(f->pos);
    case FIONFREE:
        if (!arg)
            return fail(kErrInval);
        *reinterpret_cast<std::int64_t*>(arg) = std::int64_t(v->freeClusters) * clusterBytes(v->g);
        return OK;
    case FIOATTRIBSET:
        if (n.root)
            return fail(kErrInval);
        // Read-only, hidden, system and archive can be changed. The directory bit stays as it was,
        // and a label bit in arg is ignored.
        n.attr = std::uint8_t((n.attr & kAttrDir) | (arg & (kAttrReadOnly | kAttrArchive | 0x06)));
        {
            std::uint8_t s[kSector];
            if (readSectors(v, n.entrySector, 1, s) == ERROR)
                return ERROR;
            s[n.entryOffset + 11] = n.attr;
            return writeSectors(v, n.entrySector, 1, s);
        }
    case FIOREADDIR: {
        if (!dir)
            return fail(kErrNotDir);
        // The names are taken once, at the first call, and handed out one per call; files added or
        // removed later do not show in this handle's listing.
        if (!f->listingRead) {
            Dir d;
            if (loadDir(v, n.root ? 0 : n.first, d) == ERROR)
                return ERROR;
            for (const Item& it : listDir(d))
                if (!it.dotEntry)
                    f->listing.push_back(it.name);
            f->listingRead = true;
        }
        if (f->listed >= f->listing.size())
            return ERROR; // the end: the error number is left as it was
        auto* out = reinterpret_cast<DirEntry*>(arg);
        std::snprintf(out->name, sizeof out->name, "%s", f->listing[f->listed++].c_str());
        return OK;
    }
    case FIOFSTATGET: return statNode(v, n, reinterpret_cast<Stat*>(arg));
    case FIOTRUNC: {
        if (dir)
            return fail(kErrIsDir);
        if ((f->flags & ACCMODE) == RDONLY)
            return fail(kErrBadF);
        if (arg < 0 || std::uint64_t(arg) > n.size)
            return fail(kErrInval); // the disk truncates; it does not extend
        std::vector<std::uint32_t> chain;
        if (!chainOf(v, n.first, chain))
            return ERROR;
        std::uint32_t cb = clusterBytes(v->g);
        // Rounded up: cutting to 4097 bytes with clusters of 2048 keeps 3 of them, cutting to 0
        // keeps none.
        std::size_t keep = std::size_t((std::uint64_t(arg) + cb - 1) / cb);
        if (keep < chain.size()) {
            // Frees the tail, then gives the last kept cluster a new end mark; without it the
            // chain would run into a freed cluster and chainOf would fail.
            freeChain(v, std::vector<std::uint32_t>(chain.begin() + std::ptrdiff_t(keep), chain.end()));
            if (keep)
                fatSet(v, chain[keep - 1], endOfChain(v->g));
            else
                n.first = 0;
        }
        n.size = std::uint32_t(arg);
        if (flushFat(v) == ERROR)
            return ERROR;
        return storeNode(v, n, true);
    }
    default: return fail(kErrNotSup);
    }
}

// The item a path names and its directory, for the calls by name.
int findExisting(FatVol* v, const char* tail, Where& w, Dir& d)
{
    // Leaves in d the parent directory, which removeEntries and forgetNode need. The root itself
    // is refused, as it has no entry to remove or rename.
    if (resolve(v, tail, w) == ERROR)
        return ERROR;
    if (w.root)
        return fail(kErrAcces);
    if (!w.found)
        return fail(kErrNoEnt);
    return loadDir(v, w.parentCluster, d);
}

// Cuts open handles off from a name that is gone. The key must go too: a new file may reuse the
// entry, and nodeFor would otherwise give it the old file's node.
void forgetNode(FatVol* v, Dir& d, const Item& it)
{
    std::uint32_t sector = d.sectors[std::size_t(it.index) * kEntry / kSector];
    std::uint32_t key = nodeKey(sector, it.index * kEntry % kSector);
    auto found = v->nodes.find(key);
    if (found == v->nodes.end())
        return;
    if (auto n = found->second.lock())
        n->removed = true;
    v->nodes.erase(found);
}

int fatRemove(DevHeader* hdr, const char* tail)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where w;
    Dir d;
    if (findExisting(v, tail, w, d) == ERROR)
        return ERROR;
    if (w.item.attr & kAttrDir)
        return fail(kErrIsDir);
    if (w.item.attr & kAttrReadOnly)
        return fail(kErrROFS);
    std::vector<std::uint32_t> chain;
    // Gathered before anything changes. The entry is removed first and the clusters freed after
    // it, so a failure between the two leaves unused clusters rather than a name whose clusters
    // get a second owner.
    bool chainOk = chainOf(v, w.item.cluster, chain);
    if (removeEntries(v, d, w.item) == ERROR)
        return ERROR;
    forgetNode(v, d, w.item);
    // A damaged chain is left as it is: freeing it could free others' clusters.
    if (chainOk)
        freeChain(v, chain);
    return flushFat(v);
}

int fatMkdir(DevHeader* hdr, const char* tail)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where w;
    if (resolve(v, tail, w) == ERROR)
        return ERROR;
    if (w.root || w.found)
        return fail(kErrExist);
    Dir d;
    if (loadDir(v, w.parentCluster, d) == ERROR)
        return ERROR;
    std::uint32_t c = 0, index = 0;
    // The cluster is filled before a name points to it. If the name cannot be added, the cluster
    // is given back; c is still 0 when none was free.
    if (makeDirCluster(v, w.parentCluster, c) == ERROR || addName(v, d, w.last, kAttrDir, c, 0, index) == ERROR) {
        if (c)
            freeChain(v, {c});
        flushFat(v);
        return ERROR;
    }
    return flushFat(v);
}

int fatRmdir(DevHeader* hdr, const char* tail)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where w;
    Dir d;
    if (findExisting(v, tail, w, d) == ERROR)
        return ERROR;
    if (!(w.item.attr & kAttrDir))
        return fail(kErrNotDir);
    Dir inner;
    if (loadDir(v, w.item.cluster, inner) == ERROR)
        return ERROR;
    // Only "." and ".." may be left in a directory that is removed.
    for (const Item& it : listDir(inner))
        if (!it.dotEntry)
            return fail(S_dosFsLib_DIR_NOT_EMPTY);
    if (removeEntries(v, d, w.item) == ERROR)
        return ERROR;
    forgetNode(v, d, w.item);
    // loadDir has already gathered and checked the directory's chain.
    freeChain(v, inner.chain);
    return flushFat(v);
}

int fatRename(DevHeader* hdr, const char* oldTail, const char* newTail)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where from, to;
    Dir fromDir;
    if (findExisting(v, oldTail, from, fromDir) == ERROR)
        return ERROR;
    if (resolve(v, newTail, to) == ERROR)
        return ERROR;
    if (to.root)
        return fail(kErrAcces);
    if (to.found)
        return fail(kErrExist); // the disk does not replace a file by renaming
    // A directory may not move into itself or below itself.
    if (from.item.attr & kAttrDir) {
        std::vector<std::string> a, b;
        splitDiskPath(oldTail, a);
        splitDiskPath(newTail, b);
        // Moving a to a/b gives the parts {a} and {a, b}: the old path is the start of the new
        // one, ignoring case, so the directory would end up inside itself.
        if (b.size() > a.size() && std::equal(a.begin(), a.end(), b.begin(), sameName))
            return fail(kErrInval);
    }
    Dir toDir;
    if (loadDir(v, to.parentCluster, toDir) == ERROR)
        return ERROR;
    std::uint8_t saved[kEntry];
    std::memcpy(saved, fromDir.at(from.item.index), kEntry);
    std::uint32_t index = 0;
    // The new name is written before the old one is removed, so a failure between leaves two names
    // for the data rather than none. Both point to the same first cluster; no file data is copied.
    if (addName(v, toDir, to.last, from.item.attr, from.item.cluster, from.item.size, index) == ERROR) {
        flushFat(v);
        return ERROR;
    }
    // The new short entry keeps the old one's times.
    std::memcpy(toDir.at(index) + 13, saved + 13, 13);
    // The 13 bytes from 13 on reach up to the first cluster at 26, which stays as addName wrote
    // it, and so do the case flags at 12, which belong to the new name.
    if (writeDirEntries(v, toDir, index, 1) == ERROR)
        return ERROR;
    // The same directory read again: the new entries may share its sectors.
    if (loadDir(v, from.parentCluster, fromDir) == ERROR)
        return ERROR;
    // The old index still holds after the reload, because addName uses free entries or adds new
    // ones at the end and moves none. Without the reload, stale bytes would wipe out a new name in
    // the same sector.
    if (removeEntries(v, fromDir, from.item) == ERROR)
        return ERROR;
    // Handles opened under the old name fail from here on.
    forgetNode(v, fromDir, from.item);
    // A directory moved to another parent has to name it in its ".." entry, the second one; 0
    // stands for the root.
    if ((from.item.attr & kAttrDir) && from.parentCluster != to.parentCluster && from.item.cluster) {
        Dir moved;
        if (loadDir(v, from.item.cluster, moved) == OK && moved.entries() > 1 && moved.at(1)[0] == '.') {
            put16(moved.at(1) + 26, to.parentCluster);
            writeDirEntries(v, moved, 1, 1);
        }
    }
    return flushFat(v);
}

int fatStat(DevHeader* hdr, const char* tail, Stat* out)
{
    auto vol = volOf(hdr);
    if (!vol)
        return fail(kErrNoDev);
    FatVol* v = vol.get();
    Lock lk(v);
    Where w;
    if (resolve(v, tail, w) == ERROR)
        return ERROR;
    if (w.root) {
        fillStat(v, *rootNode(), out);
        return OK;
    }
    if (!w.found)
        return fail(kErrNoEnt);
    // A node for this call only, so that fillStat serves open files and paths alike; the times
    // come from the directory entry just read.
    Node n;
    n.first = w.item.cluster;
    n.size = w.item.size;
    n.attr = w.item.attr;
    fillStat(v, n, out);
    out->mtime = out->atime = out->ctime = toTime(w.item.date, w.item.time);
    return OK;
}

int installDriver()
{
    DriverProcs p;
    p.create = fatCreate;
    p.remove = fatRemove;
    p.open = fatOpen;
    p.close = fatClose;
    p.read = fatRead;
    p.write = fatWrite;
    p.ioctl = fatIoctl;
    p.rename = fatRename;
    p.mkdir = fatMkdir;
    p.rmdir = fatRmdir;
    p.stat = fatStat;
    // mount passes this driver number to iosDevAdd for each volume, so all volumes share one
    // driver.
    gFatDrv = iosDrvInstallOnce(p);
    return gFatDrv;
}

// ---- boot sectors ----------------------------------------------------------------

bool parseBootSector(const std::uint8_t* b, std::uint32_t deviceBlocks, Geometry& g, std::string& why)
{
    auto bad = [&](const std::string& s) {
        why = s;
        return false;
    };
    std::uint32_t bps = le16(b + 11);
    if (bps != kSector)
        return bad("bytes per sector " + std::to_string(bps) + " (not 512)");
    g.spc = b[13];
    // The middle test clears the lowest set bit: 4 & 3 is 0, while 6 & 5 is 4, so only powers of
    // two pass.
    if (g.spc == 0 || (g.spc & (g.spc - 1)) || g.spc > 128)
        return bad("sectors per cluster " + std::to_string(g.spc));
    g.reserved = le16(b + 14);
    g.nFats = b[16];
    g.rootEntries = le16(b + 17);
    std::uint32_t total16 = le16(b + 19);
    g.media = b[21];
    g.fatSectors = le16(b + 22);
    g.hidden = le32(b + 28);
    // The 16-bit count is 0 when the volume has 65536 sectors or more; the 32-bit field then holds
    // the number.
    g.totalSectors = total16 ? total16 : le32(b + 32);
    if (g.reserved == 0 || g.nFats == 0 || g.nFats > 4)
        return bad("reserved sectors or FAT count");
    if (g.fatSectors == 0)
        return bad("no FAT16 or FAT12 size (a FAT32 volume?)");
    if (g.rootEntries == 0)
        return bad("no root directory entries (a FAT32 volume?)");
    if (g.totalSectors == 0 || g.totalSectors > deviceBlocks)
        return bad("volume of " + std::to_string(g.totalSectors) + " sectors on a device of " +
                   std::to_string(deviceBlocks));
    // The order on the disk is reserved sectors, the FAT copies, the root directory, the data.
    g.rootStart = g.reserved + g.nFats * g.fatSectors;
    // Rounded up to whole sectors: 224 entries of 32 bytes take 14.
    g.rootSectors = (g.rootEntries * kEntry + kSector - 1) / kSector;
    g.dataStart = g.rootStart + g.rootSectors;
    // Has to come before the subtraction below, which would wrap if the tables were larger than
    // the volume.
    if (std::uint64_t(g.reserved) + std::uint64_t(g.nFats) * g.fatSectors + g.rootSectors >= g.totalSectors)
        return bad("no room for data");
    g.clusters = (g.totalSectors - g.dataStart) / g.spc;
    if (g.clusters == 0)
        return bad("no clusters");
    if (g.clusters >= 65525)
        return bad("too many clusters for FAT16 (a FAT32 volume?)");
    // The number of clusters alone decides between 12 and 16 bits; the type text in the boot
    // sector is not looked at.
    g.bits = g.clusters < 4085 ? 12 : 16;
    // Two more entries than clusters, as numbers 0 and 1 belong to no cluster. 2847 clusters of 12
    // bits need 2849 * 12 = 34188 bits, and a FAT of 9 sectors has 36864.
    if (std::uint64_t(g.fatSectors) * kSector * 8 < std::uint64_t(g.clusters + 2) * std::uint64_t(g.bits))
        return bad("FAT too small for its clusters");
    return true;
}

int mount(const char* name, BlkDev* blk, std::string* why)
{
    auto say = [&](const std::string& s) {
        if (why)
            *why = s;
        return fail(kErrIO);
    };
    if (!blk || !blk->bd_blkRd || blk->bd_bytesPerBlk != std::uint32_t(kSector) || blk->bd_nBlocks == 0)
        return say("not a device of 512-byte blocks");
    std::uint8_t boot[kSector];
    // Read from the device directly: readSectors checks against the volume's size, which is known
    // only after this sector is parsed.
    if (blk->bd_blkRd(blk, 0, 1, boot) == ERROR) {
        int e = errnoGet();
        if (why)
            *why = "boot sector unreadable";
        return fail(e);
    }
    auto v = std::make_shared<FatVol>();
    std::string reason;
    if (!parseBootSector(boot, blk->bd_nBlocks, v->g, reason))
        return say("not a FAT12 or FAT16 volume: " + reason);
    v->blk = blk;
    v->lock = semMCreate(SEM_Q_PRIORITY);
    v->fat.assign(std::size_t(v->g.fatSectors) * kSector, 0);
    if (readSectors(v.get(), v->g.reserved, v->g.fatSectors, v->fat.data()) == ERROR) {
        int e = errnoGet();
        if (why)
            *why = "FAT unreadable";
        return fail(e);
    }
    // The comparison adds 1 for each free cluster and 0 for the others.
    for (std::uint32_t c = 2; c < v->g.clusters + 2; ++c)
        v->freeClusters += fatGet(v.get(), c) == 0;
    if (installDriver() == ERROR)
        return say("no room for another driver");
    if (iosDevAdd(v.get(), name, gFatDrv) == ERROR)
        return say(std::string("a device named ") + name + " exists");
    // Driver calls by path find a volume through the registry, so it enters fully set up. On the
    // failures above, dropping v also deletes its lock.
    std::lock_guard<std::mutex> lk(registryLock);
    registry().push_back(v);
    return OK;
}

// The layout of a new volume of n sectors: FAT16, or FAT12 when even one
// sector per cluster gives too few clusters for FAT16.
bool layout(std::uint32_t n, Geometry& g)
{
    g = Geometry{};
    g.reserved = 1;
    g.nFats = 2;
    g.media = 0xF8;
    // Lays out the tables for one choice of FAT type, cluster size and root size; false when they
    // leave no room for a cluster.
    auto fit = [&](int bits, std::uint32_t spc, std::uint32_t rootEntries) {
        g.bits = bits;
        g.spc = spc;
        g.rootEntries = rootEntries;
        g.rootSectors = (rootEntries * kEntry + kSector - 1) / kSector;
        g.fatSectors = 1;
        // FAT size and cluster count depend on each other: more clusters need a larger FAT, which
        // leaves fewer sectors for clusters. Starting from one FAT sector, repeating the two steps
        // brings them together.
        for (int round = 0; round < 8; ++round) {
            std::uint64_t meta = g.reserved + std::uint64_t(g.nFats) * g.fatSectors + g.rootSectors;
            if (meta >= n)
                return false;
            g.clusters = std::uint32_t((n - meta) / spc);
            g.fatSectors =
                std::uint32_t((std::uint64_t(g.clusters + 2) * std::uint64_t(bits) + 8 * kSector - 1) / (8 * kSector));
        }
        std::uint64_t meta = g.reserved + std::uint64_t(g.nFats) * g.fatSectors + g.rootSectors;
        if (meta >= n)
            return false;
        g.clusters = std::uint32_t((n - meta) / spc);
        return g.clusters > 0;
    };
    if (n >= 2048 * 4) {
        // Takes the smallest cluster size whose count fits FAT16. For 100000 sectors, one per
        // cluster gives too many, and two give just under 50000.
        for (std::uint32_t spc = 1; spc <= 64; spc *= 2)
            if (fit(16, spc, 512) && g.clusters >= 4085 && g.clusters < 65525)
                break;
        if (g.bits == 16 && g.clusters >= 4085 && g.clusters < 65525) {
            g.totalSectors = n;
        } else {
            // Larger than FAT16 holds: the volume takes what it can.
            fit(16, 64, 512);
            // Caps the data area at 65524 clusters of 64 sectors, just under 2 GB.
            g.totalSectors = std::min<std::uint64_t>(n, g.reserved + 2ull * g.fatSectors + g.rootSectors +
                                                            65524ull * 64);
            fit(16, 64, 512);
            g.clusters = std::min<std::uint32_t>(g.clusters, 65524);
        }
    } else {
        // 112 root entries take 7 sectors and 224 take 14, so very small volumes keep more room
        // for data.
        std::uint32_t root = n < 720 ? 112 : 224;
        for (std::uint32_t spc = 1; spc <= 64; spc *= 2)
            if (fit(12, spc, root) && g.clusters < 4085)
                break;
        g.totalSectors = n;
        if (g.clusters == 0 || g.clusters >= 4085)
            return false;
    }
    g.rootStart = g.reserved + g.nFats * g.fatSectors;
    g.dataStart = g.rootStart + g.rootSectors;
    return true;
}

} // namespace

bool isDosFatDevice(const DevHeader* dev) { return dev && volOf(dev) != nullptr; }

int dosFatConfigGet(DevHeader* dev, DosVolConfig* out)
{
    auto v = volOf(dev);
    if (!v || !out)
        return fail(kErrInval);
    // Read without the volume's lock: the geometry is set before the volume is registered and does
    // not change afterwards.
    const Geometry& g = v->g;
    out->bytesPerSec = kSector;
    out->secPerClust = int(g.spc);
    out->nSectors = g.totalSectors;
    out->mediaByte = g.media;
    out->nResrvd = int(g.reserved);
    out->nFats = int(g.nFats);
    out->secPerFat = g.fatSectors;
    out->maxRootEnts = int(g.rootEntries);
    out->nHidden = g.hidden;
    out->options = 0x4;
    out->reserved = 0;
    return OK;
}

int dosFatDevCreate(const char* name, BlkDev* blk, std::string* why) { return mount(name, blk, why); }

int dosFatMkfs(const char* name, BlkDev* blk)
{
    if (!blk || !blk->bd_blkWrt || blk->bd_bytesPerBlk != std::uint32_t(kSector))
        return fail(kErrInval);
    Geometry g;
    if (!layout(blk->bd_nBlocks, g))
        return fail(kErrNoSpc);
    std::uint8_t b[kSector] = {};
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "VZT5DOS ", 8);
    put16(b + 11, kSector);
    b[13] = std::uint8_t(g.spc);
    put16(b + 14, g.reserved);
    b[16] = std::uint8_t(g.nFats);
    put16(b + 17, g.rootEntries);
    // One of the two sector counts is 0, and parseBootSector takes the other.
    put16(b + 19, g.totalSectors < 0x10000 ? g.totalSectors : 0);
    b[21] = g.media;
    put16(b + 22, g.fatSectors);
    put16(b + 24, 32); // sectors per track
    put16(b + 26, 64); // heads
    put32(b + 28, 0);
    put32(b + 32, g.totalSectors < 0x10000 ? 0 : g.totalSectors);
    b[36] = 0x80;
    // Says that the serial number, label and type text that follow are present.
    b[38] = 0x29;
    std::uint16_t date, time;
    now(date, time);
    put32(b + 39, (std::uint32_t(date) << 16) | time); // volume serial number
    std::memcpy(b + 43, "NO NAME    ", 11);
    std::memcpy(b + 54, g.bits == 12 ? "FAT12   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    // The FATs and the root directory, cleared in runs of up to 64 sectors.
    std::vector<std::uint8_t> zeros(64 * kSector, 0);
    // Zeros in the FATs mean free clusters, and in the root directory its end, so old contents of
    // the device cannot show up as files.
    for (std::uint32_t s = g.reserved; s < g.dataStart;) {
        std::uint32_t k = std::min<std::uint32_t>(64, g.dataStart - s);
        if (blk->bd_blkWrt(blk, s, k, zeros.data()) == ERROR)
            return ERROR;
        s += k;
    }
    // Entries 0 and 1 belong to no cluster: the first carries the media byte with the other bits
    // set, the second is all ones. That is three bytes for FAT12 (0xFF8, 0xFFF) and four for FAT16
    // (0xFFF8, 0xFFFF).
    std::uint8_t first[kSector] = {};
    if (g.bits == 12) {
        first[0] = g.media;
        first[1] = 0xFF;
        first[2] = 0xFF;
    } else {
        first[0] = g.media;
        first[1] = 0xFF;
        first[2] = 0xFF;
        first[3] = 0xFF;
    }
    for (std::uint32_t k = 0; k < g.nFats; ++k)
        if (blk->bd_blkWrt(blk, g.reserved + k * g.fatSectors, 1, first) == ERROR)
            return ERROR;
    // Written after the tables it describes. mount then reads it back and checks it like that of
    // any other volume.
    if (blk->bd_blkWrt(blk, 0, 1, b) == ERROR)
        return ERROR;
    return mount(name, blk, nullptr);
}

int dosFatDevDelete(DevHeader* dev)
{
    auto v = volOf(dev);
    if (!v)
        return fail(kErrNoDev);
    {
        // Waits for a call in progress to finish. Calls that get the lock afterwards find the
        // volume dead and do not touch the device.
        Lock lk(v.get());
        v->dead = true;
        v->blk = nullptr;
    }
    iosDevDelete(v.get());
    std::lock_guard<std::mutex> lk(registryLock);
    auto& r = registry();
    // Drops the registry's reference; with handles still open the volume stays in memory until the
    // last one is closed.
    r.erase(std::remove(r.begin(), r.end(), v), r.end());
    return OK;
}

void dosFsDateTimeInstall(std::function<void(DosTime*)> hook) { dateHook() = std::move(hook); }

void dosFatForgetAll()
{
    std::vector<std::shared_ptr<FatVol>> old;
    {
        std::lock_guard<std::mutex> lk(registryLock);
        // Swapped out under the registry's lock, so that the volumes are destroyed after it has
        // been given back, when old goes out of scope.
        old.swap(registry());
    }
    for (auto& v : old) {
        v->dead = true;
        v->blk = nullptr;
    }
}

} // namespace ios
