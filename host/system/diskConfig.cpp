/*
 * Keeps one table entry per SCSI id for the device, its block device, its DOS volume and that
 * volume's configuration, and builds, tears down, formats and lists them. Configuration frees
 * every id first and then fills the tables upwards, from device to block device to volume,
 * stopping at the first layer that fails. The listing functions only read these tables, so what
 * they show is as fresh as the last configuration or format. Id 0 is the exception throughout: its
 * volume is found rather than created, and it gets no block device here.
 */
#include "host/system/diskConfig.h"

#include <cstdio>
#include <cstring>

#include "board/orvScsi.h"
#include "host/system/console.h"
#include "host/system/installZT5.h"
#include "panel/panel.h"
#include "platform/dosFat.h"
#include "platform/rtc.h"

// These four arrays are indexed by SCSI id and belong together. For ids other than 0, a volume
// implies a block device, and a block device implies a physical device.
ScsiPhysDev* physDev[kScsiIds] = {};
BlkDev* blockDev[kScsiIds] = {};
ios::DevHeader* dosDev[kScsiIds] = {};
ios::DosVolConfig dosConfig[kScsiIds];
// Maps a row of the last panel list to its SCSI id; rows from devListSize on hold -1.
int devList[kScsiIds] = {-1, -1, -1, -1, -1, -1, -1, -1};
int devListSize = 0;

namespace {

// The files that make a volume a source of the system software.
const char* const zt5RequiredFiles[] = {"/vzt5.st", "/morvosw.lst", ""};

std::string volumeName(int id) { return "/scsi" + std::to_string(id); }

// The controller's own id on the bus, taken as 7 when there is no controller; scans skip it
// because the initiator does not address itself.
int ownId() { return pSysScsiCtrl ? pSysScsiCtrl->scsiCtrlBusId : 7; }

bool validId(int id) { return id >= 0 && id < kScsiIds; }

// Expects a valid id and criterion. Device type 5 is the SCSI type of a CD-ROM.
bool meets(int id, int criterion)
{
    switch (criterion) {
    case 0: return physDev[id] != nullptr;
    case 1: return blockDev[id] != nullptr;
    case 2: return blockDev[id] && physDev[id] && physDev[id]->devType != 5;
    case 3: return dosDev[id] != nullptr;
    // A volume without a physical device still counts, which lets the disk folder at id 0 qualify
    // when nothing answers on the bus at that id.
    case 4: return dosDev[id] && (!physDev[id] || physDev[id]->devType != 5);
    case 5: return isZT5BootDev(id) == 1;
    default: return false;
    }
}

std::string identification(int id)
{
    if (!physDev[id])
        return id == 0 ? "disk folder" : "";
    // SCSI inquiry strings are padded with blanks to a fixed width, so the trailing ones are cut
    // before the two are joined.
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    };
    return trimmed(physDev[id]->vendor) + " " + trimmed(physDev[id]->product);
}

} // namespace

int usrScsiConfig()
{
    // The clock is installed before any volume is mounted, so that the file system has its time
    // source from the first access on.
    ios::dosFsDateTimeInstall([](DosTime* t) { fillDate(t); });
    return diskConfig();
}

// Releases in the reverse order of creation, because the volume uses the block device and the
// block device uses the physical one. Empty entries are skipped, so calling it twice for one id
// does no harm, and an id out of range is ignored.
void diskFree(int id)
{
    if (!validId(id))
        return;
    if (id == 0) {
        // The disk folder stays the system's disk; only its SCSI target goes.
        if (physDev[0] && scsiPhysDevDelete(physDev[0]) == OK)
            physDev[0] = nullptr;
        return;
    }
    if (dosDev[id]) {
        ios::dosFatDevDelete(dosDev[id]);
        dosDev[id] = nullptr;
    }
    if (blockDev[id]) {
        scsiBlkDevDelete(blockDev[id]);
        blockDev[id] = nullptr;
    }
    if (physDev[id]) {
        scsiPhysDevDelete(physDev[id]);
        physDev[id] = nullptr;
    }
    dosConfig[id] = ios::DosVolConfig{};
}

int diskConfig()
{
    // Everything is released before the scan begins, so no entry from an earlier configuration
    // survives for a device that has since gone.
    for (int id = 0; id < kScsiIds; ++id)
        diskFree(id);
    for (int id = 0; id < kScsiIds; ++id) {
        if (id == ownId())
            continue;
        // The folder's volume already exists under "/scsi0", so it is looked up and its
        // configuration copied even when no controller is present.
        if (id == 0) {
            dosDev[0] = ios::iosDevFind("/scsi0", nullptr);
            if (dosDev[0])
                ios::dosFsConfigGet(dosDev[0], &dosConfig[0]);
        }
        physDev[id] = pSysScsiCtrl ? orvScsiGetDevByID(id, 0) : nullptr;
        // Id 0 stops here: a target that answers there is recorded as a device only, and the
        // folder stays its volume.
        if (!physDev[id] || id == 0)
            continue;
        blockDev[id] = scsiBlkDevCreate(physDev[id], 0, 0);
        if (!blockDev[id])
            continue;
        std::string name = volumeName(id);
        std::string why;
        // A disk without a readable volume keeps its device and block device entries, so it still
        // appears in the lists and can be formatted.
        if (ios::dosFatDevCreate(name.c_str(), blockDev[id], &why) == ERROR) {
            std::printf("scsi id %d holds no dos volume: %s\n", id, why.c_str());
            continue;
        }
        dosDev[id] = ios::iosDevFind(name.c_str(), nullptr);
        ios::dosFsConfigGet(dosDev[id], &dosConfig[id]);
    }
    return 0;
}

int diskFormatId(int id, int lowLevel)
{
    // The disk folder is the running system's disk: never formatted.
    if (!validId(id) || id == 0)
        return -1;
    // The old volume and devices go first, since formatting builds all layers anew on a freshly
    // created device.
    diskFree(id);
    ScsiPhysDev* dev = scsiPhysDevCreate(pSysScsiCtrl, id, 0, 0, -1, -1, 0, 0);
    if (!dev) {
        std::printf("scsiPhysDevCreate (id %d) failed!  errno = 0x%x\n", id, unsigned(errnoGet()));
        return -1;
    }
    // Each layer is entered in its table as soon as it exists. After a later failure the entries
    // made so far remain, and the next diskFree or diskConfig releases them.
    physDev[id] = dev;
    BlkDev* blk = scsiBlkDevCreate(dev, 0, 0);
    if (!blk) {
        std::printf("scsiBlkDevCreate (id %d) failed!  errno = 0x%x\n", id, unsigned(errnoGet()));
        return -1;
    }
    blockDev[id] = blk;
    // The low-level format comes before the file system is made, because it wipes the medium.
    if (lowLevel && scsiIoctl(dev, ios::FIODISKFORMAT, 0) == ERROR) {
        std::printf("scsiIoctl(FIODISKFORMAT) failed!  errno = 0x%x\n", unsigned(errnoGet()));
        return -1;
    }
    std::string name = volumeName(id) + "/";
    if (ios::dosFatMkfs(volumeName(id).c_str(), blk) == ERROR) {
        std::printf("dosFsMkfs (name \"%s\" id %d) failed!  errno = 0x%x\n", name.c_str(), id, unsigned(errnoGet()));
        return -1;
    }
    dosDev[id] = ios::iosDevFind(volumeName(id).c_str(), nullptr);
    if (ios::dosFsConfigGet(dosDev[id], &dosConfig[id]) == ERROR) {
        std::printf("dosFsConfigGet returned errno 0x%x\n", unsigned(errnoGet()));
        return -1;
    }
    return 0;
}

void diskShow()
{
    // Tests from the highest layer down, so each id is shown once by the most it has become: a
    // mounted disk reads "dos device", not "block device". Ids with nothing on them print no line.
    for (int id = 0; id < kScsiIds; ++id) {
        if (id == ownId())
            std::printf("%d:  initiator\n", id);
        else if (dosDev[id])
            std::printf("%d:  dos device\n", id);
        else if (blockDev[id])
            std::printf("%d:  block device\n", id);
        else if (physDev[id])
            std::printf("%d:  non-disk scsi device\n", id);
    }
}

void diskDosShow(int id)
{
    if (!validId(id) || !dosDev[id]) {
        std::printf("scsi id %d is not a valid dos device\n", id);
        return;
    }
    // Shows the copy taken when the volume was mounted or formatted; the disk itself is not read.
    const ios::DosVolConfig& c = dosConfig[id];
    std::printf("media descriptor byte  0x%02x\n", unsigned(c.mediaByte));
    std::printf("sectors per cluster  %d\n", c.secPerClust);
    std::printf("number of reserved sectors  %d\n", c.nResrvd);
    std::printf("number of FAT copies  %d\n", c.nFats);
    std::printf("number of sectors per FAT copy  %d\n", int(c.secPerFat));
    std::printf("max number of entries in root dir  %d\n", c.maxRootEnts);
    std::printf("number of hidden sectors  %u\n", unsigned(c.nHidden));
    std::printf("volume options  0x%x\n", c.options);
    std::printf("reserved for future use  0x%x\n", c.reserved);
}

int isZT5BootDev(int id)
{
    if (!validId(id) || !dosDev[id])
        return 0;
    for (const char* const* f = zt5RequiredFiles; **f; ++f) {
        std::string path = volumeName(id) + *f;
        // Opening for reading is the whole test: the contents are not looked at, and the first
        // file that will not open settles the answer as 0.
        int fd = ios::open(path.c_str(), ios::RDONLY, 0);
        if (fd == ERROR)
            return 0;
        ios::close(fd);
    }
    return 1;
}

int checkSrcDisk(int id)
{
    if (!validId(id) || !dosDev[id]) {
        std::printf("scsi id %d does not contain a dos device\n", id);
        return -1;
    }
    if (!isZT5BootDev(id)) {
        std::printf("device /scsi%d does not contain a proper Morvo software image\n", id);
        return -1;
    }
    return 0;
}

std::string diskLcdList(int criterion, const char* title, const char* screen, int exclude)
{
    if (criterion < 0 || criterion > 5) {
        std::printf("criteria %d is invalid\n", criterion);
        return "";
    }
    // Rescanning replaces the device pointers in the tables, so pointers taken from them before
    // this call must not be used after it.
    if (exclude == -1)
        diskConfig();
    std::string out = std::string(title ? title : "") + "\n";
    // The row map is reset with every list, so a row number is good only until the next call.
    devListSize = 0;
    for (int& d : devList)
        d = -1;
    for (int id = 0; id < kScsiIds; ++id) {
        if (id == exclude || !meets(id, criterion))
            continue;
        char line[128];
        // The row number starts the line and the SCSI id follows the screen name. With ids 0 and 2
        // matching, the rows are 0 and 2's row is 1, and devList begins 0, 2.
        std::snprintf(line, sizeof line, "@n%d;%s@%d:%s\n", devListSize, screen ? screen : "", id,
                      identification(id).c_str());
        out += line;
        devList[devListSize++] = id;
    }
    return out;
}

std::string diskLcdErrorState(const char* screen, const char* message)
{
    char text[512];
    const char* s = screen ? screen : "";
    std::snprintf(text, sizeof text,
                  "@n0;%s@Installation error:\n@n0;%s@%s\n@n0;%s@  press any key to  \n@n0;%s@   continue\n", s, s,
                  message ? message : "", s, s);
    TLCDSetWaitMode(4);
    return text;
}

std::vector<int> getDiskList(int exclude)
{
    std::vector<int> ids;
    for (int id = 0; id < kScsiIds; ++id) {
        if (id == exclude || !dosDev[id])
            continue;
        std::printf("id: %d\n", id);
        ids.push_back(id);
    }
    return ids;
}

unsigned getPhysDiskList()
{
    unsigned mask = 0;
    // Type 0 is a direct-access device, a disk. One bit is set per id: disks at 1 and 3 give
    // binary 1010, which is 10.
    for (int id = 0; id < kScsiIds; ++id)
        if (physDev[id] && physDev[id]->devType == 0)
            mask |= 1u << id;
    return mask;
}

std::vector<ScriptEntry> ls_scripts(const char* directory, const char* subdirectory, const char* extension)
{
    std::vector<ScriptEntry> list;
    std::string dir = std::string(directory ? directory : "") + (subdirectory ? subdirectory : "");
    int fd = ios::opendir(dir.c_str());
    if (fd == ERROR) {
        std::printf("Can't open %s\n", dir.c_str());
        return list;
    }
    std::string ext = extension ? extension : "";
    ios::DirEntry e;
    while (ios::readdir(fd, &e)) {
        std::string name = e.name;
        std::printf("ls_script(): pDirEnt->d_name %s\n", name.c_str());
        // The length is compared first; without that the subtraction would wrap round for a name
        // shorter than the extension. "a.st" with ".st" is compared from position 1. An empty
        // extension accepts every name.
        if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
            std::printf("%s skipped\n", name.c_str());
            continue;
        }
        std::printf("ls_scripts(): %s\n", name.c_str());
        list.push_back({dir, name});
    }
    ios::closedir(fd);
    return list;
}

void diskRegisterCommands()
{
    using Args = std::vector<std::string>;
    // A missing argument becomes an empty string. The pointer returned belongs to the argument
    // list, so it is good only while that list lives.
    auto text = [](const Args& a, std::size_t i) { return i < a.size() ? a[i].c_str() : ""; };
    consoleRegisterCommand("diskConfig", [](const Args&) { return diskConfig(); });
    consoleRegisterCommand("diskShow", [](const Args&) {
        diskShow();
        return 0;
    });
    // The fallback id -1 lies outside the valid range, so diskDosShow, diskFormatId, isZT5BootDev
    // and checkSrcDisk turn it away rather than act on disk 0.
    consoleRegisterCommand("diskDosShow", [](const Args& a) {
        diskDosShow(consoleIntArg(a, 0, -1));
        return 0;
    });
    consoleRegisterCommand("diskFormatId",
                           [](const Args& a) { return diskFormatId(consoleIntArg(a, 0, -1), consoleIntArg(a, 1)); });
    consoleRegisterCommand("isZT5BootDev", [](const Args& a) { return isZT5BootDev(consoleIntArg(a, 0, -1)); });
    consoleRegisterCommand("checkSrcDisk", [](const Args& a) { return checkSrcDisk(consoleIntArg(a, 0, -1)); });
    consoleRegisterCommand("installZT5sw", [text](const Args& a) {
        return installZT5sw(text(a, 0), text(a, 1), consoleIntArg(a, 2, -1), consoleIntArg(a, 3), text(a, 4));
    });
    consoleRegisterCommand("scsiShow", [](const Args&) {
        scsiShow(nullptr);
        return 0;
    });
    consoleRegisterCommand("scsiStat", [](const Args&) {
        scsiStat();
        return 0;
    });
    consoleRegisterCommand("scsiStatReset", [](const Args&) {
        scsiStatReset();
        return 0;
    });
    consoleRegisterCommand("orvScsiTest",
                           [](const Args& a) { return orvScsiTest(consoleIntArg(a, 0, -1), consoleIntArg(a, 1, 1)); });
    consoleRegisterCommand("testScsi",
                           [](const Args& a) { return testScsi(consoleIntArg(a, 0, -1), consoleIntArg(a, 1, 1)); });
    consoleRegisterCommand("ascShow", [](const Args&) {
        ascShow(static_cast<Ncr5390Ctrl*>(pSysScsiCtrl));
        return 0;
    });
    consoleRegisterSwitch("scsiDebug", &scsiDebug);
}
