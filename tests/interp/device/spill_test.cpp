// Display-list spill files: limits, the big-endian slot image, files that
// grow in 1024-slot steps and read back through the caches, files of an
// earlier run cleared at start-up, and the name guard.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bandFixture.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/os/diskBudget.h"
#include "interp/params/param.h"
#include "interp/params/sysParams.h"
#include "interp/device/bandDevice.h"
#include "interp/device/blockStore.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"
#include "interp/device/rasterStores.h"
#include "interp/device/region.h"
#include "interp/device/sourceList.h"
#include "interp/os/osLayer.h"
#include "interp/device/spill.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/hostFile.h"
#include "support/interpMemory.h"
#include "support/osDiskFixture.h"

namespace spillTest {
namespace {

// A device "spilldev" over the disk folder "spill/".
std::string hostName(const char* name)
{
    return std::string("/scsi0/spill/") + name;
}
StreamRecord* devOpen(FileSystemDevice*, const char* name, const char* access)
{
    return unixStreamOpen(hostName(name).c_str(), access);
}
void devRemove(FileSystemDevice*, const char* name)
{
    hostUnlink(hostName(name).c_str());
}
int devEnumerate(FileSystemDevice*, const char* pattern, FileEnumerateProc proc, void* data)
{
    HostDirHandle* dir = hostOpenDir("/scsi0/spill");
    if (!dir)
        return 0;
    std::vector<std::string> names;
    while (const char* n = hostReadDir(dir))
        names.push_back(n);
    hostCloseDir(dir);
    for (const std::string& n : names)
        if (wildcardMatch(n.c_str(), pattern))
            if (int r = proc(n.c_str(), data))
                return r;
    return 0;
}
const FileDeviceProcs devProcs = {nullptr, nullptr, devOpen, devRemove, nullptr, nullptr, devEnumerate,
                                  nullptr, nullptr, nullptr, nullptr};

class SpillTest : public OsDiskFixture {
protected:
    void SetUp() override
    {
        OsDiskFixture::SetUp();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(std::int64_t(2048) * kPageSize)), nullptr);
        pagesNoteInitContext();
        monitorReset();
        streamListInit();
        deviceListReset();
        paramRegistryReset();
        blockStoreModuleReset();
        spillModuleReset();
        rasterStoresReset();
        std::filesystem::create_directories(host("spill"));
        device = FileSystemDevice{nullptr, kDeviceHasNames | kDeviceWriteable, 0, "spilldev", {}, &devProcs};
        deviceInsert(&device);
    }
    void TearDown() override
    {
        streamsCloseAll();
        deviceListReset();
        OsDiskFixture::TearDown();
    }

    // Data files left in the spill folder: not the source list's reserve
    // file, nor a source file opened ahead of need (one byte).
    std::vector<std::string> dataLeftOnDisk()
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(host("spill"))) {
            std::string name = e.path().filename().string();
            if (name != "PSslist.999" && !(name.rfind("PSslist.", 0) == 0 && e.file_size() <= 1))
                out.push_back(name);
        }
        return out;
    }

    // Takes every byte the interpreter's heap will give; handed back by
    // memoryGiveBack.
    void memoryExhaust()
    {
        for (std::uint32_t size : {1u << 20, 1u << 16, 1u << 13, 1u << 10, 64u})
            while (void* p = memAlloc(size))
                hoard.push_back(p);
    }
    void memoryGiveBack()
    {
        for (void* p : hoard)
            memFree(p);
        hoard.clear();
    }
    std::vector<void*> hoard;

    const BlockStoreProcs* start()
    {
        setSpillDirectories("%spilldev%PSdlist", "%spilldev%PSslist");
        // The spill files are the interpreter's own, as its start names them.
        os_workingName("/scsi0/spill/PSdlist*");
        os_workingName("/scsi0/spill/PSslist*");
        return spillModuleInit();
    }

    // Appends `blocks` full blocks of words to the stream; when memory runs
    // short the largest stream goes to disk, as the band device does.
    static void writeBlocks(BlockStream* st, std::uint16_t first, int blocks)
    {
        std::uint16_t w = first;
        for (int i = 0; i < blocks; ++i) {
            if (!blockStoreAppendBlock(st)) {
                ASSERT_EQ(blockStoreSpillLargest(st->store), 1) << "block " << i;
                ASSERT_EQ(blockStoreAppendBlock(st), 1) << "block " << i;
            }
            for (int k = 0; k < kStoreBlockWords; ++k)
                *st->cursor++ = w++ | 1;
        }
    }

    FileSystemDevice device{};
};

TEST_F(SpillTest, MaxDisplayListIsClampedAndBoundsGetBlock)
{
    const BlockStoreProcs* procs = start();
    ASSERT_NE(procs, nullptr);
    struct Case {
        std::int32_t written, read;
    };
    for (Case c : {Case{-5, 0}, Case{0, 0}, Case{4096, 4096}, Case{0x7FFFFFFF, kMaxDisplayListBound}}) {
        spillSetMaxDisplayList(c.written);
        EXPECT_EQ(spillMaxDisplayList(), c.read) << c.written;
    }
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    spillSetMaxDisplayList(0);
    EXPECT_EQ(procs->getBlock(s), nullptr);
    // With dlUsed = dlMax - 1023 one more block would pass the limit.
    spillSetMaxDisplayList(2 * 1024 + 1023);
    StoreBlock* a = procs->getBlock(s);
    StoreBlock* b = procs->getBlock(s);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(spillCurDisplayList(), 2048);
    EXPECT_EQ(procs->getBlock(s), nullptr);
    procs->freeBlock(s, a, 0);
    procs->freeBlock(s, b, 0);
    EXPECT_EQ(spillCurDisplayList(), 0);
    blockStoreDestroy(s);
}

TEST_F(SpillTest, SlotsAreBigEndianWithThePositiveId)
{
    StoreBlock b{};
    b.serial = 0x01020304;
    b.spillId = -0x0A0B0C0D;
    b.nextSpillId = 7;
    b.data[0] = 0x1234;
    std::uint8_t slot[1020] = {};
    spillSlotFromBlock(&b, slot);
    const std::uint8_t head[] = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 7};
    EXPECT_EQ(std::vector<std::uint8_t>(slot, slot + 12), std::vector<std::uint8_t>(head, head + 12));
    StoreBlock back{};
    spillSlotToBlock(slot, &back);
    EXPECT_EQ(back.serial, b.serial);
    EXPECT_EQ(back.spillId, 0x0A0B0C0D);
    EXPECT_EQ(back.nextSpillId, 7);
    EXPECT_EQ(back.data[0], 0x1234);
}

TEST_F(SpillTest, AStreamSpillsGrowsItsFileAndReadsBack)
{
    const BlockStoreProcs* procs = start();
    ASSERT_TRUE(spillDiskEnabled());
    spillSetMaxDisplayList(4096);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 2, 0, 1);
    BlockStream* a = blockStoreStream(s, 0);
    BlockStream* b = blockStoreStream(s, 1);
    writeBlocks(a, 2, 1);
    EXPECT_EQ(spillFileSlots(s), 1024);
    std::string file = spillFileName(s);
    EXPECT_EQ(file, "PSdlist.0");
    // The file is as long as its slots as soon as it has them: the disk
    // counts them before the first block goes in.
    EXPECT_EQ(std::filesystem::file_size(host("spill/" + file)), 1024u * 1024);
    writeBlocks(b, 40001, 3);
    writeBlocks(a, 2 + 504, 1024);  // the 1025th block of the store passes 1024 slots
    EXPECT_EQ(spillFileSlots(s), 2048);
    EXPECT_EQ(std::filesystem::file_size(host("spill/" + file)), 2048u * 1024);
    EXPECT_LE(spillCurDisplayList(), 4096);

    // Read both streams back: every word in order, from disk and memory.
    // The reader needs a block of its own: make room first.
    while (blockStoreSpillLargest(s)) {
    }
    auto check = [](BlockStream* st, std::uint16_t first, int blocks) {
        ASSERT_EQ(blockStoreReleaseRead(st), 1);
        std::uint16_t w = first;
        int seen = 0;
        do {
            for (int k = 0; k < kStoreBlockWords; ++k, ++w)
                ASSERT_EQ(st->cursor[k], std::uint16_t(w | 1)) << "block " << seen << " word " << k;
            ++seen;
        } while (blockStoreNextBlock(st, 1));
        EXPECT_EQ(seen, blocks);
    };
    check(b, 40001, 3);
    check(a, 2, 1025);
    EXPECT_EQ(spillCurDisplayList(), 0);
    // The store gone, so is its file.
    blockStoreDestroy(s);
    EXPECT_FALSE(std::filesystem::exists(host("spill/" + file)));
}

// A block written again after the read-ahead took its slot reads back as
// written, whichever cache or the file it comes from.
TEST_F(SpillTest, ReadsNeverServeAStaleSlot)
{
    const BlockStoreProcs* procs = start();
    ASSERT_TRUE(spillDiskEnabled());
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    ASSERT_EQ(procs->prepareSpill(s), 1);
    auto block = [](std::int32_t id, std::uint16_t word) {
        StoreBlock b{};
        b.serial = id;
        b.spillId = id;
        for (auto& w : b.data)
            w = word;
        return b;
    };
    auto readWord = [&](std::int32_t id) {
        StoreBlock b{};
        b.next = 77;
        procs->readBlock(s, id, &b);
        EXPECT_EQ(b.next, 0u);
        EXPECT_EQ(b.serial, id);
        return b.data[100];
    };
    StoreBlock b1 = block(1, 0x1111), b2 = block(2, 0x2222), b5 = block(5, 0x5555), b7 = block(7, 0x7777);
    procs->writeBlock(s, 1, &b1);
    procs->writeBlock(s, 2, &b2);
    EXPECT_EQ(readWord(2), 0x2222);  // from the write cache
    procs->writeBlock(s, 5, &b5);    // not consecutive: 1 and 2 reach the file
    EXPECT_EQ(readWord(1), 0x1111);  // read-ahead from the file: slots 1 .. 8
    StoreBlock b2new = block(2, 0xA2A2);
    procs->writeBlock(s, 2, &b2new);
    procs->writeBlock(s, 7, &b7);  // 2 leaves the write cache
    EXPECT_EQ(readWord(2), 0xA2A2);
    EXPECT_EQ(readWord(5), 0x5555);
    EXPECT_EQ(readWord(7), 0x7777);
    blockStoreDestroy(s);
}

// Twenty stores may spill at once; the next one keeps to memory.  A read
// that cannot be served fails the page with limitcheck, nothing more.
TEST_F(SpillTest, FilesRunOutAndFailedReadsFailThePageOnly)
{
    const BlockStoreProcs* procs = start();
    std::vector<BlockStore*> stores;
    for (int i = 0; i < kSpillFileEntries + 1; ++i) {
        stores.push_back(blockStoreCreate(procs, 0, 0, 1, 0, 1));
        ASSERT_EQ(blockStoreAppendBlock(blockStoreStream(stores.back(), 0)), 1) << i;
        EXPECT_EQ(stores.back()->spillFile, i < kSpillFileEntries ? i : -2) << i;
    }
    for (int i = 0; i < kSpillFileEntries; ++i)
        EXPECT_TRUE(std::filesystem::exists(host("spill/PSdlist." + std::to_string(i)))) << i;
    StoreBlock b{};
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { procs->readBlock(stores.back(), 1, &b); }));
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
    EXPECT_EQ(monitorEntryCount(), 0);
    for (BlockStore* st : stores) {
        while (blockStoreNextBlock(blockStoreStream(st, 0), 1)) {
        }
        blockStoreDestroy(st);
    }
    EXPECT_EQ(spillCurDisplayList(), 0);
    for (int i = 0; i < kSpillFileEntries; ++i)
        EXPECT_FALSE(std::filesystem::exists(host("spill/PSdlist." + std::to_string(i)))) << i;
}

// The free space a disk reports: what it had less what the spill files now
// take (their size, as a host disk counts a file it is told to extend).
std::int64_t diskFreeBytes = 0;
std::filesystem::path diskFolder;
void diskParams(FileSystemDevice*, std::int32_t out[2])
{
    std::int64_t used = 0;
    for (const auto& e : std::filesystem::directory_iterator(diskFolder))
        used += std::int64_t(e.file_size());
    out[0] = 1 << 30;
    out[1] = std::int32_t((diskFreeBytes - used) / 1024);
}

// A page whose display list would fill the disk fails once the disk's
// margin would be touched, and its file goes with it: the disk is left as
// it was.
TEST_F(SpillTest, SpillingStopsShortOfTheDisksMarginAndTheFileGoesWithItsStore)
{
    FileDeviceProcs procs = devProcs;
    procs.params = diskParams;
    device.procs = &procs;
    diskFolder = host("spill");
    const BlockStoreProcs* base = start();
    ASSERT_TRUE(spillDiskEnabled());
    std::int64_t before = 0;
    for (const auto& e : std::filesystem::directory_iterator(diskFolder))
        before += std::int64_t(e.file_size());
    // Room for two steps of growth beyond the margin, not three.
    diskFreeBytes = before + kSpillDiskMarginBytes + std::int64_t(5) * kSpillGrowSlots * 1024 / 2;
    spillSetMaxDisplayList(4096);
    BlockStore* s = blockStoreCreate(base, 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(s, 0);
    int blocks = 0;
    for (; blocks < 4 * kSpillGrowSlots; ++blocks) {
        if (!blockStoreAppendBlock(st) && !(blockStoreSpillLargest(s) && blockStoreAppendBlock(st)))
            break;
        st->cursor[0] = 1;
        st->cursor += kStoreBlockWords;
    }
    // (A block that had to wait for memory counted twice against the file.)
    EXPECT_GT(blocks, kSpillGrowSlots);
    EXPECT_LT(blocks, 2 * kSpillGrowSlots);
    EXPECT_EQ(spillFileSlots(s), 2 * kSpillGrowSlots);
    // Room made on the disk: the page may go on, once the room promised to
    // the jobs the print server took (their spool copies) is theirs no more.
    diskFreeBytes += std::int64_t(2) * kSpillGrowSlots * 1024;
    S_DiskPromise(std::int64_t(2) * kSpillGrowSlots * 1024);
    EXPECT_FALSE(blockStoreAppendBlock(st) || (blockStoreSpillLargest(s) && blockStoreAppendBlock(st)));
    S_DiskPromise(-std::int64_t(2) * kSpillGrowSlots * 1024);
    EXPECT_TRUE(blockStoreAppendBlock(st) || (blockStoreSpillLargest(s) && blockStoreAppendBlock(st)));
    EXPECT_EQ(spillFileSlots(s), 3 * kSpillGrowSlots);
    std::string file = spillFileName(s);
    EXPECT_TRUE(std::filesystem::exists(host("spill/" + file)));
    while (blockStoreNextBlock(st, 1)) {
    }
    blockStoreDestroy(s);
    EXPECT_FALSE(std::filesystem::exists(host("spill/" + file)));
    EXPECT_EQ(spillCurDisplayList(), 0);
    EXPECT_EQ(monitorEntryCount(), 0);
    device.procs = &devProcs;
}

TEST_F(SpillTest, ALimitWrittenWhileAFileIsOpenWaitsForItsRelease)
{
    const BlockStoreProcs* procs = start();
    spillSetMaxDisplayList(4096);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    writeBlocks(blockStoreStream(s, 0), 1, 2);
    spillSetMaxDisplayList(8192);
    EXPECT_EQ(spillMaxDisplayList(), 4096);
    blockStoreDestroy(s);
    EXPECT_EQ(spillMaxDisplayList(), 8192);
}

TEST_F(SpillTest, FilesOfAnEarlierRunAreClearedAtStartUp)
{
    put("spill/PSdlist.3", "old");
    put("spill/PSslist.0", "old");
    put("spill/keep.txt", "mine");
    start();
    EXPECT_FALSE(std::filesystem::exists(host("spill/PSdlist.3")));
    EXPECT_FALSE(std::filesystem::exists(host("spill/PSslist.0")));
    EXPECT_TRUE(std::filesystem::exists(host("spill/keep.txt")));
}

TEST_F(SpillTest, WithoutAWritableDirectoryStoresKeepToMemory)
{
    setSpillDirectories("%nodev%PSdlist", "%nodev%PSslist");
    const BlockStoreProcs* procs = spillModuleInit();
    ASSERT_NE(procs, nullptr);
    EXPECT_FALSE(spillDiskEnabled());
    spillSetMaxDisplayList(2048);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(s, 0);
    EXPECT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(s->spillFile, -2);
    EXPECT_EQ(blockStoreAppendBlock(st), 1);
    EXPECT_EQ(blockStoreAppendBlock(st), 0);
    EXPECT_EQ(blockStoreSpillLargest(s), 0);
    blockStoreDestroy(s);
}

// Spill files lie under the scratch prefix and screens beside them: no
// spelling of such a name may reach them without the password.
TEST_F(SpillTest, EverySpellingOfASpillOrScreenNameIsGuarded)
{
    setSpillDirectories("%spilldev%scratch/PSdlist", "%spilldev%scratch/PSslist");
    spillModuleInit();
    struct Case {
        const char* name;
        int want;
    };
    for (Case c : {Case{"DB/x", 2}, Case{"/disk0/DB/x", 2}, Case{"xDB/y", 0}, Case{"scratch/PSdlist.0", 2},
                   Case{"./scratch/PSdlist.0", 2}, Case{"scratch//PSdlist.1", 2}, Case{"SCRATCH/psDLIST.2", 2},
                   Case{"scratch/PSslist.0", 2}, Case{"scratch/PSscreen", 2}, Case{"scratch/x/../PSscreen.4", 2},
                   Case{"/disk0/scratch/PSdlist.0", 2}, Case{"scratch/notes", 0}, Case{"fonts/Times", 0}}) {
        EXPECT_EQ(spillNameGuard(c.name), c.want) << c.name;
        EXPECT_EQ(fileNameHooksCheck(c.name), c.want) << c.name;
    }
}

std::int32_t systemParam(const char* name)
{
    std::int32_t v = -1;
    EXPECT_TRUE(paramGet("system", name, &v)) << name;
    return v;
}

void setSystemParam(const char* name, std::int32_t v)
{
    ParamItem item{name, {}};
    item.value.integer = v;
    paramSetOne("system", &item, 1, 0);
}

// What setsystemparams asks: a display list that could hold no page is
// refused with rangecheck and the limit stays; the parameters file of an
// earlier run, read at start-up, is raised to the least instead.
TEST_F(SpillTest, NoJobSetsADisplayListThatHoldsNoPage)
{
    start();
    spillStoreInit();
    bool startup = paramStartup();
    auto request = [](std::int32_t bytes) {
        ParamItem item{"MaxDisplayList", {}};
        item.value.integer = bytes;
        ErrorFrame frame;
        if (!frame.protect([&] { paramSetOne("system", &item, 1, kParamByOperator); }))
            return std::string("taken");
        bool rangecheck = frame.code() == kErrCodeRecorded &&
                          recordedErrorName().value == ErrorNameTable[kErrNameRangeCheck].value;
        return rangecheck ? std::string("rangecheck") : "error " + std::to_string(frame.code());
    };
    paramStartupSet(false);
    for (std::int32_t asked : {-1, 0, 4096, kMaxDisplayListLeast - 1}) {
        EXPECT_EQ(request(asked), "rangecheck") << asked;
        EXPECT_EQ(systemParam("MaxDisplayList"), kMaxDisplayListDefault) << asked;
    }
    EXPECT_EQ(request(kMaxDisplayListLeast), "taken");
    EXPECT_EQ(systemParam("MaxDisplayList"), kMaxDisplayListLeast);
    paramStartupSet(true);
    EXPECT_EQ(request(0), "taken");
    EXPECT_EQ(systemParam("MaxDisplayList"), kMaxDisplayListLeast);
    paramStartupSet(startup);
}

TEST_F(SpillTest, ParametersReadBackAsKept)
{
    start();
    spillStoreInit();
    EXPECT_EQ(systemParam("MaxDisplayList"), kMaxDisplayListDefault);
    EXPECT_EQ(systemParam("MaxImageBuffer"), 65536);
    EXPECT_EQ(pagedBufferBudget(), sourcePageBytes()) << "the page size in force caps paged buffers";
    setSystemParam("MaxDisplayList", -5);
    EXPECT_EQ(systemParam("MaxDisplayList"), 0);
    setSystemParam("CurDisplayList", 5000);
    EXPECT_EQ(systemParam("CurDisplayList"), 0);
    for (auto [written, kept] : {std::pair{1000, 32768}, std::pair{100000, 98304}, std::pair{20000000, 16777216},
                                 std::pair{-1, 32768}}) {
        setSystemParam("MaxImageBuffer", written);
        EXPECT_EQ(systemParam("MaxImageBuffer"), kept) << written;
        EXPECT_EQ(pagedBufferBudget(), sourcePageBytes()) << written;
    }
}

int waits = 0;
int reclaims = 0;

// The page table spills on its own when memory runs short, and when it can
// neither spill nor wait the page fails with limitcheck.
TEST_F(SpillTest, ThePageTableSpillsAndWaitsBeforeFailingThePage)
{
    start();
    spillStoreInit();
    waits = reclaims = 0;
    pageStoreHooksSet([](BlockStore*) { return ++waits, 0; }, [](BlockStore*) { return ++reclaims, 0; });
    // The first page table reserves two region blocks (its template's and
    // its own), later ones nothing.
    std::int32_t pooled = blockPoolFreeCount();
    const BlockStoreProcs* procs = pageStoreProcs();
    ASSERT_NE(procs, nullptr);
    EXPECT_EQ(blockPoolFreeCount(), pooled + 2);
    EXPECT_EQ(pageStoreProcs(), procs);
    EXPECT_EQ(blockPoolFreeCount(), pooled + 2);
    spillSetMaxDisplayList(4096);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 2, 0, 1);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(blockStoreAppendBlock(blockStoreStream(s, i % 2)), 1) << i;
    EXPECT_GT(reclaims, 0);
    EXPECT_EQ(waits, 0);
    EXPECT_LE(spillCurDisplayList(), 4096);
    blockStoreDestroy(s);

    // Without a disk nothing can be spilled: the wait is asked, then the page fails.
    spillModuleReset();
    rasterStoresReset();
    paramRegistryReset();
    setSpillDirectories("%nodev%PSdlist", "%nodev%PSslist");
    spillStoreInit();
    pageStoreHooksSet([](BlockStore*) { return ++waits, 0; }, [](BlockStore*) { return ++reclaims, 0; });
    spillSetMaxDisplayList(2048);
    BlockStore* t = blockStoreCreate(pageStoreProcs(), 0, 0, 1, 0, 1);
    BlockStream* st = blockStoreStream(t, 0);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    ASSERT_EQ(blockStoreAppendBlock(st), 1);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { blockStoreAppendBlock(st); }));
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(monitorEntryCount(), 0);
    blockStoreDestroy(t);
}

TEST_F(SpillTest, TrimmingThePatternPoolFreesDownToTheCount)
{
    for (int i = 0; i < 5; ++i)
        patternBlockGive(memAlloc(kStoreBlockBytes));
    statePoolTrim(7);
    EXPECT_EQ(patternBlockCount(), 5);
    statePoolTrim(2);
    EXPECT_EQ(patternBlockCount(), 2);
    statePoolTrim(0);
    EXPECT_EQ(patternBlockCount(), 0);
    EXPECT_EQ(patternBlockTake(), nullptr);
}

}  // namespace

namespace {

// ---- The source list ----

class SourceListTest : public SpillTest {
protected:
    // The module spilling to disk with 8192-byte pages within `limit`.
    const BlockStoreProcs* startPaging(std::int32_t limit)
    {
        const BlockStoreProcs* procs = start();
        EXPECT_TRUE(spillDiskEnabled());
        spillConfigure(8192, 8192, nullptr);
        sourceMaxSet(limit);
        EXPECT_EQ(sourcePageBytes(), 8192);
        return procs;
    }
};

TEST_F(SourceListTest, MaxSourceListKeepsWholePagesAndTwoLeastPagesWhileSpilling)
{
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(spillDiskEnabled());
    spillConfigure(65536, 32768, nullptr);
    struct Case {
        std::int32_t written, read;
    } cases[] = {{100000, 98304}, {1000, 65536}, {-5, 65536}, {65536 + 8191, 65536}};
    for (const Case& c : cases) {
        sourceMaxSet(c.written);
        EXPECT_EQ(sourceMax(), c.read) << c.written;
    }
    ParamValue v{};
    ASSERT_TRUE(paramGet("system", "MaxSourceList", &v));
    EXPECT_EQ(v.integer, 65536);
}

// Writes `count` pieces of `words` words into the store's source list,
// every other one aligned to 4 bytes (each word names its piece); the
// handles.
std::vector<std::int32_t> piecesWrite(const BlockStoreProcs* procs, BlockStore* s, int count, std::int32_t words)
{
    std::vector<std::int32_t> handles;
    for (int i = 0; i < count; ++i) {
        std::int32_t h = procs->sourceReserve(s, words, i % 2 ? 4 : 0);
        EXPECT_GE(h, 0) << "piece " << i;
        if (h < 0)
            break;
        auto* p = static_cast<std::uint16_t*>(procs->sourcePointer(s, h, words, 1));
        for (std::int32_t k = 0; k < words; ++k)
            p[k] = std::uint16_t(i * 1000 + k);
        procs->sourceRelease(s);
        handles.push_back(h);
        if (i % 2) {
            EXPECT_EQ(h % 2, 0) << "aligned to 4 bytes";
        }
    }
    return handles;
}

// Reads the pieces back, newest first.
void piecesReadBack(const BlockStoreProcs* procs, BlockStore* s, const std::vector<std::int32_t>& handles,
                    std::int32_t words)
{
    for (int i = int(handles.size()) - 1; i >= 0; --i) {
        auto* p = static_cast<const std::uint16_t*>(procs->sourcePointer(s, handles[std::size_t(i)], words, 0));
        bool same = true;
        for (std::int32_t k = 0; k < words; ++k)
            same = same && p[k] == std::uint16_t(i * 1000 + k);
        EXPECT_TRUE(same) << "piece " << i;
        procs->sourceRelease(s);
    }
}

// Pieces of a store go to its source file when the limit is reached and
// read back whole; releasing the store deletes the file.  A piece larger
// than a page or a limit of 0 is refused.
TEST_F(SourceListTest, PagesGoToDiskAndReadBack)
{
    const BlockStoreProcs* procs = startPaging(2 * 8192);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    const std::int32_t pieceWords = 2500;
    std::vector<std::int32_t> handles = piecesWrite(procs, s, 12, pieceWords);
    ASSERT_EQ(handles.size(), 12u);
    EXPECT_LE(sourcePagesInMemory(), 2);
    EXPECT_GT(sourcePagesOnDisk(), 0);
    EXPECT_FALSE(dataLeftOnDisk().empty());
    piecesReadBack(procs, s, handles, pieceWords);
    EXPECT_EQ(procs->sourceReserve(s, 4097, 0), -1) << "larger than a page";
    blockStoreDestroy(s);
    EXPECT_TRUE(dataLeftOnDisk().empty()) << "the source file goes with its store";
    EXPECT_EQ(sourceCurrent(), 0);
}

// With the heap given out to the last byte, a store still fills its pages,
// sends them to disk and reads them back: two pages of memory are kept
// back for it while spilling.
TEST_F(SourceListTest, PagesAreHadWhenMemoryHasRunOut)
{
    const BlockStoreProcs* procs = startPaging(4 * 8192);
    EXPECT_EQ(sourceReservePages(), 2);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    memoryExhaust();
    ASSERT_EQ(memAlloc(8192), nullptr);
    piecesReadBack(procs, s, piecesWrite(procs, s, 12, 2500), 2500);
    EXPECT_GT(sourcePagesOnDisk(), 0);
    EXPECT_LE(sourcePagesInMemory(), 2);
    memoryGiveBack();
    blockStoreDestroy(s);
    // The pages are back in the reserve for the next page.
    EXPECT_EQ(sourceReservePages(), 2);
    EXPECT_EQ(sourceCurrent(), 0);
    EXPECT_TRUE(dataLeftOnDisk().empty());
}

// While spilling, the reserve file keeps one page of disk room; it follows
// the page size and outlives the lists.
TEST_F(SourceListTest, TheReserveFileHoldsOnePageOfDisk)
{
    const BlockStoreProcs* procs = startPaging(4 * 8192);
    const std::filesystem::path reserve = host("spill/PSslist.999");
    ASSERT_TRUE(std::filesystem::exists(reserve));
    EXPECT_EQ(std::filesystem::file_size(reserve), 8192u + 1);
    EXPECT_EQ(sourceReserveFileBytes(), 8192);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    piecesReadBack(procs, s, piecesWrite(procs, s, 6, 3000), 3000);
    blockStoreDestroy(s);
    EXPECT_EQ(std::filesystem::file_size(reserve), 8192u + 1);
    spillConfigure(16384, 8192, nullptr);
    EXPECT_EQ(sourcePageBytes(), 16384);
    EXPECT_EQ(std::filesystem::file_size(reserve), 16384u + 1);
    // A page size MaxSourceList holds down follows it up again.
    spillConfigure(65536, 8192, nullptr);
    EXPECT_EQ(sourcePageBytes(), 32768);
    sourceMaxSet(8 * 8192);
    EXPECT_EQ(sourcePageBytes(), 65536);
    EXPECT_EQ(std::filesystem::file_size(reserve), 65536u + 1);
    EXPECT_EQ(sourceReservePages(), 2);
    // The interpreter stops: nothing of the source list stays on the disk.
    sourceListStop();
    EXPECT_EQ(sourceReservePages(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(host("spill")));
}

// Without a disk and with room for less than two pages, every store
// writes into the one page the first store took; the page stays while any
// store uses it.
TEST_F(SourceListTest, WithoutDiskSmallListsShareOnePage)
{
    std::filesystem::remove_all(host("spill"));
    const BlockStoreProcs* procs = start();
    ASSERT_FALSE(spillDiskEnabled());
    spillConfigure(8192, 8192, nullptr);
    sourceMaxSet(8192);
    BlockStore* a = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    BlockStore* b = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    std::int32_t ha = procs->sourceReserve(a, 1000, 0);
    ASSERT_GE(ha, 0);
    std::memset(procs->sourcePointer(a, ha, 1000, 1), 0xAA, 2000);
    procs->sourceRelease(a);
    std::int32_t hb = procs->sourceReserve(b, 1000, 0);
    ASSERT_GE(hb, 0) << "the second store finds room in the first one's page";
    EXPECT_EQ(hb, ha + 1000);
    std::memset(procs->sourcePointer(b, hb, 1000, 1), 0xBB, 2000);
    procs->sourceRelease(b);
    EXPECT_EQ(sourcePagesInMemory(), 1);
    EXPECT_EQ(sourceCurrent(), 4000);
    EXPECT_EQ(procs->sourceReserve(b, 2100, 0), -1) << "no second page";
    blockStoreDestroy(a);
    auto* p = static_cast<const std::uint8_t*>(procs->sourcePointer(b, hb, 1000, 0));
    EXPECT_EQ(p[0], 0xBB);
    EXPECT_EQ(p[1999], 0xBB);
    procs->sourceRelease(b);
    blockStoreDestroy(b);
    EXPECT_EQ(sourcePagesInMemory(), 0);
}

TEST_F(SourceListTest, WithoutDiskTheLimitRefusesPieces)
{
    // No directory: spilling is off and pages stay within MaxSourceList.
    std::filesystem::remove_all(host("spill"));
    const BlockStoreProcs* procs = start();
    ASSERT_FALSE(spillDiskEnabled());
    spillConfigure(8192, 8192, nullptr);
    sourceMaxSet(8192);
    BlockStore* s = blockStoreCreate(procs, 0, 0, 1, 0, 1);
    EXPECT_GE(procs->sourceReserve(s, 3000, 0), 0);
    procs->sourceRelease(s);
    EXPECT_EQ(procs->sourceReserve(s, 3000, 0), -1) << "a second page passes the limit";
    sourceMaxSet(0);
    EXPECT_EQ(procs->sourceReserve(s, 1, 0), -1);
    blockStoreDestroy(s);
}

}  // namespace

// ---- A band device's page on disk ----

namespace {

class BandSpillTest : public SpillTest {
protected:
    void SetUp() override
    {
        SpillTest::SetUp();
        regionModuleReset();
        polyModuleReset();
        markModuleReset();
        deviceModuleReset();
        markingModuleInit();
        rasterDevicesReset();
        bandDeviceModuleReset();
        markCacheReset();
        markCacheCreate(256 * 1024, 1024);
        dlReferenceHooksSet(nullptr);
    }
    void pageMostlyOnDisk(bool starved);
};

struct PageHost {
    BandPage* page = nullptr;
};
PageHost* pageHost = nullptr;

// A page of trapezoids and masks (cached and copied) recorded with
// MaxDisplayList 4096 and the least MaxSourceList renders as on a frame;
// the list and its bulk data went to disk, and nothing is left there once
// the page is released.  Starved, the heap has nothing left to give once
// the page has begun.
TEST_F(BandSpillTest, APageMostlyOnDiskRendersAsTheFrameAndLeavesNoFile)
{
    pageMostlyOnDisk(false);
}

TEST_F(BandSpillTest, APageFillingTheSourceListFinishesWhenMemoryHasRunOut)
{
    pageMostlyOnDisk(true);
}

void BandSpillTest::pageMostlyOnDisk(bool starved)
{
    start();
    spillStoreInit();
    pageStoreHooksSet([](BlockStore*) { return 0; }, [](BlockStore* s) { return bandDevicesSpillOne(s); });
    spillSetMaxDisplayList(4096);
    // MaxImageBuffer at its least, MaxSourceList raised to its least: two
    // pages of the least size.
    spillConfigure(kMaxImageBufferLeast, kMaxImageBufferLeast, nullptr);
    sourceMaxSet(0);
    EXPECT_EQ(sourceMax(), 2 * kMaxImageBufferLeast);
    EXPECT_EQ(sourcePageBytes(), kMaxImageBufferLeast);
    ASSERT_TRUE(spillDiskEnabled());

    const std::int32_t w = 200, h = 150, band = 128;
    std::mt19937 rng(4096);
    std::vector<regionRecord*> marks;
    std::vector<std::unique_ptr<ArenaColour>> colours;
    std::vector<std::vector<std::uint32_t>> bits;
    std::vector<MaskBitmap> bitmaps;
    bits.reserve(80);
    bitmaps.reserve(80);
    for (int i = 0; i < 80; ++i) {
        std::int32_t mw = 60 + i % 40, mh = 80 + i % 40;
        bits.emplace_back(std::size_t((mw + 31) / 32 * mh));
        for (auto& word : bits.back())
            word = rng();
        bitmaps.push_back(MaskBitmap{std::uint16_t(mw), std::uint16_t(mh), bits.back().data(), 0, 0});
    }
    for (int i = 0; i < 240; ++i) {
        colours.push_back(std::make_unique<ArenaColour>(std::uint8_t(0x11 * (1 + i % 14))));
        if (i % 3 == 2) {
            const MaskBitmap& mb = bitmaps[std::size_t(i / 3)];
            MaskItem m{std::int32_t(rng() % 60) - 95, std::int32_t(rng() % 20) - 72, &mb};
            regionRecord* r = regionInit(regionAlloc(), nullptr);
            Box16 b;
            maskItemBounds(&b, m);
            marks.push_back(regionAddItems(r, kRegionMasks, &m, sizeof m, &b));
            continue;
        }
        std::vector<Trapezoid> ts;
        for (int k = 0; k < 8; ++k) {
            std::int32_t rows = 1 + std::int32_t(rng() % 60), y0 = std::int32_t(rng() % 80) - 70;
            double x0 = double(rng() % 120) - 95;
            Trapezoid t{};
            t.y0 = std::int16_t(y0);
            t.y1 = std::int16_t(y0 + rows);
            t.left = edgeAlong(x0, k % 2 ? 0.3 : 0, rows);
            t.right = edgeAlong(x0 + 8 + double(rng() % 40), k % 3 ? -0.2 : 0, rows);
            ts.push_back(t);
        }
        marks.push_back(trapRegion(ts, 0, 0));
    }

    ByteRaster frame(w, h, 8);
    static DeviceImageRecord image{};
    EXPECT_EQ(bandProcsInitOnce(), 1);
    Matrix identity{1, 0, 0, 1, 0, 0};
    Device* f = frameDeviceInit(nullptr, &identity, w, h, 0, 0, &frame.d, &image, 0, nullptr, nullptr, nullptr, 0);
    for (std::size_t i = 0; i < marks.size(); ++i)
        f->procs->mark(f, marks[i], nullptr, &colours[i]->c);
    f->procs->destroy(f, 0);

    PageHost ph;
    pageHost = &ph;
    BandDeviceSpec s{};
    s.matrix = identity;
    s.bandHeight = band;
    s.width = w;
    s.height = h;
    s.imageRecord = &image;
    s.mode = kBandModeRecorded;
    s.getRaster = [](void*, PaintDescriptor**, PaintDescriptor***) { return 0; };
    s.render = [](const BandRenderRequest* r) {
        pageHost->page = r->page;
        return 1;
    };
    s.releaseFrame = [](void*, PaintDescriptor*) {};
    s.releaseRasters = [](void*, PaintDescriptor**) {};
    Device* d = pageRasterDeviceCreate(&s);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bandDeviceOf(d)->storeProcs, pageStoreProcs());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        d->procs->mark(d, marks[i], nullptr, &colours[i]->c);
        if (starved && i == 0) {
            memoryExhaust();
            ASSERT_EQ(memAlloc(kMaxImageBufferLeast), nullptr);
        }
    }
    memoryGiveBack();
    EXPECT_FALSE(bandDeviceOf(d)->aborted);
    EXPECT_LE(spillCurDisplayList(), 4096);
    EXPECT_FALSE(dataLeftOnDisk().empty()) << "the list and its bulk data went to disk";
    EXPECT_GT(sourcePagesOnDisk(), 0);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_NE(ph.page, nullptr);
    std::vector<std::uint8_t> got;
    for (std::int32_t i = 0; i < ph.page->list->bandCount; ++i) {
        BandStream* b = displayListBand(ph.page->list, i);
        ByteRaster r(w, b->y1 - b->y0, 8);
        bandRender(ph.page, i, 0, &r.d, 1, nullptr);
        std::vector<std::uint8_t> bytes = r.bytes();
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(got == frame.bytes());
    bandPageRelease(ph.page);
    d->procs->destroy(d, 0);
    EXPECT_TRUE(dataLeftOnDisk().empty()) << "no spill or source file is left";
    pageHost = nullptr;
}

}  // namespace
} // namespace spillTest
